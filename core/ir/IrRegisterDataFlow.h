#pragma once

// The names each IR instruction reads (uses) and writes (definitions). SSA validation, liveness,
// leaf inlining, the memory-range lowering and several emitter passes all build on these two
// lists, so they are deliberately literal: every named value (registers, SSA versions,
// temporaries, range names) in a fixed per-record order, duplicates kept, nothing filtered except
// where noted. Effects that are not members of the instruction (what a called helper or guest
// function touches, guest memory) are not listed here.
//
// ForEachUse / ForEachDefinition call `sink(std::string_view)` per name and allocate nothing; a
// name built on the fly ("cr6", "gqr2") lives only for the duration of the call. Uses /
// Definitions return the same sequences as owned strings.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/Text.h"
#include "core/ir/IrInstruction.h"

namespace kavrel::core::ir {

class IrRegisterDataFlow {
public:
    IrRegisterDataFlow() = delete;

    // The name of a value whose kind is exactly "register" and whose name is present and non-empty.
    static std::optional<std::string_view> TryRegister(const IrValue& value) noexcept {
        if (value.Kind() != IrValueKind::Register || !value.RegisterName || value.RegisterName->empty()) {
            return std::nullopt;
        }
        return std::string_view(*value.RegisterName);
    }

    // True for a guest register name, possibly SSA-versioned: r0-r31, f0-f31, cr0-cr7, crb0-crb31,
    // gqr0-gqr7, cr, lr, ctr, xer, fpscr, msr, dar, dsisr, iccr, tbr, tbl, tbu, hid0-hid2,
    // srr0, srr1. The r/f prefix must be lower case; the other letters may be in any case.
    static bool IsRegisterName(std::string_view name) noexcept;

    template <class Sink>
    static void ForEachDefinition(const IrInstruction& instruction, Sink&& sink);

    template <class Sink>
    static void ForEachUse(const IrInstruction& instruction, Sink&& sink);

    static std::vector<std::string> Definitions(const IrInstruction& instruction);
    static std::vector<std::string> Uses(const IrInstruction& instruction);

private:
    // "prefix" + decimal number in a caller-provided buffer.
    template <class Number>
    static std::string_view NumberedName(char (&buffer)[24], std::string_view prefix, Number number) noexcept {
        std::size_t length = prefix.size();
        for (std::size_t i = 0; i < length; ++i) {
            buffer[i] = prefix[i];
        }
        const auto result = std::to_chars(buffer + length, buffer + sizeof(buffer), number);
        return std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer));
    }

    template <class Sink>
    static void UseIfRegister(const IrValue& value, Sink& sink) {
        if (const auto name = TryRegister(value)) {
            sink(*name);
        }
    }

    // A quantised access reads its GQR unless the value is known and trusted without a guard.
    template <class Record, class Sink>
    static void UseGqr(const Record& record, Sink& sink) {
        if (record.KnownGqr.has_value() && !record.GuardKnownGqr) {
            return;
        }
        char buffer[24];
        sink(NumberedName(buffer, "gqr", record.I));
    }
};

template <class Sink>
void IrRegisterDataFlow::ForEachDefinition(const IrInstruction& instruction, Sink&& sink) {
    IrVisit(
        [&sink](const auto& r) {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, IrAssign> || std::is_same_v<T, IrBinary> || std::is_same_v<T, IrLoad> ||
                          std::is_same_v<T, IrResolveGuestMemoryRange> || std::is_same_v<T, IrResolvedLoad> ||
                          std::is_same_v<T, IrResolvedPsqLoad> || std::is_same_v<T, IrPhi>) {
                sink(std::string_view(r.Destination));
            } else if constexpr (std::is_same_v<T, IrResolvedLoadPair>) {
                sink(std::string_view(r.FirstDestination));
                sink(std::string_view(r.SecondDestination));
            } else if constexpr (std::is_same_v<T, IrCall> || std::is_same_v<T, IrIndirectCall>) {
                if (!IsNullOrWhiteSpace(r.Destination)) {
                    sink(std::string_view(r.Destination));
                }
            } else if constexpr (std::is_same_v<T, IrSetCrField>) {
                char buffer[24];
                sink(NumberedName(buffer, "cr", r.FieldIndex));
            }
        },
        instruction);
}

template <class Sink>
void IrRegisterDataFlow::ForEachUse(const IrInstruction& instruction, Sink&& sink) {
    IrVisit(
        [&sink](const auto& r) {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, IrAssign>) {
                UseIfRegister(r.Value, sink);
            } else if constexpr (std::is_same_v<T, IrBinary>) {
                UseIfRegister(r.Left, sink);
                UseIfRegister(r.Right, sink);
            } else if constexpr (std::is_same_v<T, IrLoad>) {
                sink(std::string_view(r.Address.Base));
            } else if constexpr (std::is_same_v<T, IrStore>) {
                sink(std::string_view(r.Address.Base));
                UseIfRegister(r.Source, sink);
            } else if constexpr (std::is_same_v<T, IrResolveGuestMemoryRange>) {
                UseIfRegister(r.Base, sink);
            } else if constexpr (std::is_same_v<T, IrResolvedLoad>) {
                sink(std::string_view(r.OriginalAddress.Base));
            } else if constexpr (std::is_same_v<T, IrResolvedStore>) {
                sink(std::string_view(r.OriginalAddress.Base));
                UseIfRegister(r.Source, sink);
            } else if constexpr (std::is_same_v<T, IrResolvedPsqLoad>) {
                UseIfRegister(r.OriginalAddress, sink);
                UseGqr(r, sink);
            } else if constexpr (std::is_same_v<T, IrResolvedPsqStore>) {
                UseIfRegister(r.OriginalAddress, sink);
                UseIfRegister(r.Source, sink);
                UseGqr(r, sink);
            } else if constexpr (std::is_same_v<T, IrResolvedLoadPair>) {
                sink(std::string_view(r.FirstOriginalAddress.Base));
                sink(std::string_view(r.SecondOriginalAddress.Base));
            } else if constexpr (std::is_same_v<T, IrResolvedStorePair>) {
                sink(std::string_view(r.FirstOriginalAddress.Base));
                sink(std::string_view(r.SecondOriginalAddress.Base));
                UseIfRegister(r.FirstSource, sink);
                UseIfRegister(r.SecondSource, sink);
            } else if constexpr (std::is_same_v<T, IrCall>) {
                if (r.Arguments) {
                    for (const IrValue& argument : *r.Arguments) {
                        UseIfRegister(argument, sink);
                    }
                }
            } else if constexpr (std::is_same_v<T, IrIndirectCall>) {
                UseIfRegister(r.Target, sink);
                if (r.Arguments) {
                    for (const IrValue& argument : *r.Arguments) {
                        UseIfRegister(argument, sink);
                    }
                }
            } else if constexpr (std::is_same_v<T, IrIndirectJump>) {
                UseIfRegister(r.Target, sink);
            } else if constexpr (std::is_same_v<T, IrReturn>) {
                if (r.Value) {
                    UseIfRegister(*r.Value, sink);
                }
            } else if constexpr (std::is_same_v<T, IrBranch>) {
                // A "raw" branch carries a C++ expression here, which IsRegisterName rejects.
                if (IsRegisterName(r.ConditionRegister)) {
                    sink(std::string_view(r.ConditionRegister));
                }
            } else if constexpr (std::is_same_v<T, IrPhi>) {
                if (r.Sources) {
                    for (const auto& source : *r.Sources) {
                        sink(std::string_view(source.second));
                    }
                }
            } else if constexpr (std::is_same_v<T, IrSetCrField>) {
                UseIfRegister(r.Left, sink);
                UseIfRegister(r.Right, sink);
                sink(std::string_view("xer"));
            } else if constexpr (std::is_same_v<T, IrJumpTable>) {
                sink(std::string_view(r.Selector));
            }
        },
        instruction);
}

}  // namespace kavrel::core::ir
