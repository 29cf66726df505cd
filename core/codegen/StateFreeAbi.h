#pragma once

// The state-free calling convention of a guest function, as text: a function whose effect on guest
// state is small and exactly known is also compiled as a plain C++ function that takes the
// registers it reads as value parameters and returns the registers it writes, without a
// CpuContext. Everything here follows from one GuestAbiContract and the function's address.
//
// Canonical order, used for parameters, arguments, result members and result stores alike: GPRs
// ascending, FPRs ascending, cr, xer, ctr, lr, fpscr, GQRs ascending, HIDs ascending.
//
// Inputs: a GPR only when read before written; every other register class also when it may be
// written, because a partial write (one CR field, one half of a paired register) needs the old
// value. Outputs: the possible writes.
//
// Results: one output is a uint64_t, two a ZulStateFreeResult2 indexed [0] and [1], three or more
// a structure "ZulStateFreeResult_" + X8 with one member per output. FPRs travel as their raw 64
// bits (a whole PPC_FPR in the structure), every other output as its 32-bit value.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/analysis/contracts/GuestAbiContract.h"

namespace kavrel::core::codegen {

enum class StateFreeSlotKind : std::uint8_t { Gpr, Fpr, Cr, Xer, Ctr, Lr, Fpscr, Gqr, Hid };

// One parameter or output: a register class and, for GPRs, FPRs, GQRs and HIDs, its number.
struct StateFreeSlot {
    StateFreeSlotKind Kind = StateFreeSlotKind::Gpr;
    int Index = 0;

    // "r3", "f1", "cr", "xer", "ctr", "lr", "fpscr", "gqr2", "hid0": the member name of the result
    // structure and the suffix of the parameter name ("native_" + it).
    std::string Name() const;
    // The context place: "ctx->gpr[3]", "ctx->fpr[1]", "ctx->cr", ..., "ctx->gqr[2]", "ctx->hid0".
    std::string ContextPlace() const;

    bool operator==(const StateFreeSlot&) const = default;
};

class StateFreeAbi {
public:
    StateFreeAbi() = delete;

    // In canonical order.
    static std::vector<StateFreeSlot> Inputs(const analysis::contracts::GuestAbiContract& contract);
    static std::vector<StateFreeSlot> Outputs(const analysis::contracts::GuestAbiContract& contract);

    static int InputCount(const analysis::contracts::GuestAbiContract& contract);
    static int OutputCount(const analysis::contracts::GuestAbiContract& contract);
    static bool HasOutputs(const analysis::contracts::GuestAbiContract& contract);
    // At most 4 inputs and at most 2 outputs: everything travels in host registers.
    static bool FitsNativeRegisterBudget(const analysis::contracts::GuestAbiContract& contract);
    // A function that crosses a full synchronisation fence needs the whole context.
    static bool IsCallSafe(const analysis::contracts::GuestAbiContract& contract);

    // "ZulStateFreeResult_" + X8.
    static std::string ResultType(std::uint32_t address);
    // "void", "uint64_t", "ZulStateFreeResult2" or ResultType, by the number of outputs.
    static std::string ReturnType(std::uint32_t address, const analysis::contracts::GuestAbiContract& contract);
    // The guarded result structure for three or more outputs; nothing otherwise.
    static void AppendResultDeclaration(std::string& text, std::uint32_t address,
                                        const analysis::contracts::GuestAbiContract& contract);
    // "uint32_t native_r3, PPC_FPR native_f1" or, types only, "uint32_t, PPC_FPR".
    static std::string ParameterList(const analysis::contracts::GuestAbiContract& contract, bool withNames);
    // The arguments read from the context; lr is the known return address when there is one.
    static std::string CallArguments(const analysis::contracts::GuestAbiContract& contract,
                                     std::optional<std::uint32_t> knownReturnAddress);
    // extern "C" <return type> <symbol>(<types>);
    static std::string ExternDeclaration(std::uint32_t address, std::string_view symbol,
                                         const analysis::contracts::GuestAbiContract& contract);
    // extern "C" <attribute> <return type> <symbol>(<named parameters>)
    static std::string DefinitionHead(std::uint32_t address, std::string_view symbol,
                                      const analysis::contracts::GuestAbiContract& contract, bool entryVariant);
    // The "// RECOMP_STATE_FREE_ABI ..." line (without its line end).
    static std::string AbiLine(std::uint32_t address, std::string_view symbol,
                               const analysis::contracts::GuestAbiContract& contract);
    // Bit n for each number n of 0 to 31 in the set.
    static std::uint32_t RegisterMask(const std::set<int>& registers);
};

}  // namespace kavrel::core::codegen
