#pragma once

// Internal to the lifter: the working values one instruction is lifted from, and the case table
// the dispatch looks mnemonics up in.
//
// How a family adds its cases: the family's .cpp file defines its `RegisterXxxCases(CaseTable&)`
// (declared below) and calls `table.Add(mnemonic(s), handler, guard)` for every mnemonic it lifts.
// A handler receives the `LiftContext` and returns the instruction's whole IR list (or appends it to
// the list it is given, see CaseAppender); it throws a
// core error (FormatError, InvalidOperationError, NotImplementedError, ...) when it cannot lift,
// and the dispatch turns that into `IrUndefined` when unsupported instructions are allowed. Cases
// of one mnemonic are tried in registration order and the first whose operand-count guard holds
// wins; when none holds the instruction is unrecognised. PpcLifter.cpp calls every registration
// function once, in a fixed order, the first time the table is needed.
// Helpers that one family shares with another belong in that family's own header
// (e.g. LiftConditionRegister.h), not here; the small builders every family uses are in
// LiftHelpers.h.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/disassembly/PpcInstruction.h"
#include "core/ir/IrInstruction.h"
#include "core/lifting/MnemonicIndex.h"
#include "core/lifting/PpcLifter.h"

namespace kavrel::core::lifting {

// The IR a handler builds for one instruction, in execution order.
using IrList = std::vector<ir::IrInstruction>;

// The operand texts of one instruction, each written on its first use: many handlers read some
// operands as records and never need their texts.
class OperandTexts {
public:
    // Text i of `operands`; i must be in range.
    const std::string& At(std::span<const disassembly::PpcOperand> operands, std::size_t i);

private:
    std::array<std::string, disassembly::PpcOperandList::Capacity> texts_;
    unsigned written_ = 0;  // bit i: texts_[i] is written
};

// Everything one `LiftInstruction` call works from. Views into the caller's data: valid only
// for the duration of the call.
struct LiftContext {
    const disassembly::PpcInstruction& Instruction;
    std::string_view Mnemonic;                           // lower-cased ("addic.", "xo_138")
    std::span<const disassembly::PpcOperand> Operands;  // the operand records
    // NormalizeRegister(ToOperandString) per record, or empty when LazyTexts writes them.
    std::span<const std::string> Texts;
    std::uint32_t Raw = 0;  // the instruction word
    const FunctionInstructions& Function;
    std::optional<std::uint32_t> EntryAddress;
    const AddressSet* KnownEntries = nullptr;
    OperandTexts* LazyTexts = nullptr;

    std::size_t Count() const noexcept { return Operands.size(); }
    // Operand text i; an index past the end throws ArgumentOutOfRangeError.
    const std::string& O(std::size_t i) const;
    // Checked accessors of operand record i (FormatError for the wrong kind).
    std::string Reg(std::size_t i) const { return PpcLifter::RegisterOperandName(Operands, i); }
    std::int32_t Imm(std::size_t i) const { return PpcLifter::ImmediateOperandValue(Operands, i); }

    // The same values as parsing the operand texts, taken from the operand record when its text
    // would say exactly that (the decoder's operands always do) and from the text otherwise:
    // PpcLifter::ParseImmediate(O(i)).
    std::int32_t ImmediateOf(std::size_t i) const;
    // Simm16(O(i)): the low 16 bits of ImmediateOf(i), sign-extended.
    std::int32_t Simm16Of(std::size_t i) const { return PpcLifter::SignExtend16(ImmediateOf(i) & 0xFFFF); }
    // ParseDisplacement(O(i)) (LiftLoadStore.h).
    std::pair<std::string, std::int32_t> DisplacementOf(std::size_t i) const;
    // The record spelling: the lower-case mnemonic ends with ".".
    bool Dot() const noexcept { return !Mnemonic.empty() && Mnemonic.back() == '.'; }
    // Raw-word fields: D = bits 21-25, A = 16-20, B = 11-15, Rc = bit 0.
    std::uint32_t D() const noexcept { return (Raw >> 21) & 31u; }
    std::uint32_t A() const noexcept { return (Raw >> 16) & 31u; }
    std::uint32_t B() const noexcept { return (Raw >> 11) & 31u; }
    bool Rc() const noexcept { return (Raw & 1u) != 0; }
};

using CaseHandler = IrList (*)(const LiftContext&);
// A handler that appends the instruction's records to the caller's list instead, so they are built
// in their final place (the most frequent instructions' handlers). Records it appended before
// throwing are removed by the dispatch.
using CaseAppender = void (*)(const LiftContext&, IrList&);
// A guard that needs more than the operand count (e.g. the kinds of the operand records).
using CasePredicate = bool (*)(const LiftContext&);

// Inclusive bounds on the number of operands a case accepts.
struct OperandCountGuard {
    std::size_t Min = 0;
    std::size_t Max = std::numeric_limits<std::size_t>::max();

    static constexpr OperandCountGuard Any() { return {}; }
    static constexpr OperandCountGuard Exactly(std::size_t n) { return {n, n}; }
    static constexpr OperandCountGuard AtLeast(std::size_t n) { return {n, std::numeric_limits<std::size_t>::max()}; }
    constexpr bool Accepts(std::size_t count) const { return count >= Min && count <= Max; }
};

class CaseTable {
public:
    // One of Handler and Appender is set.
    struct Case {
        CaseHandler Handler = nullptr;
        CaseAppender Appender = nullptr;
        OperandCountGuard Guard{};
        CasePredicate Predicate = nullptr;
    };
    using CaseList = std::vector<Case>;

    void Add(std::string_view mnemonic, CaseHandler handler, OperandCountGuard guard = OperandCountGuard::Any());
    void Add(std::initializer_list<std::string_view> mnemonics, CaseHandler handler,
             OperandCountGuard guard = OperandCountGuard::Any());
    void Add(std::initializer_list<std::string_view> mnemonics, CaseHandler handler, CasePredicate guard);
    void Add(std::string_view mnemonic, CaseAppender appender, OperandCountGuard guard = OperandCountGuard::Any());
    void Add(std::initializer_list<std::string_view> mnemonics, CaseAppender appender,
             OperandCountGuard guard = OperandCountGuard::Any());
    // The cases of a mnemonic in registration order, or null.
    const CaseList* FindCases(std::string_view mnemonic) const { return cases_.Find(mnemonic); }
    // The first of `cases` (may be null) whose guard accepts the context, or null.
    static const Case* Select(const CaseList* cases, const LiftContext& context);

private:
    void AddCase(std::string_view mnemonic, Case entry);
    MnemonicIndex<std::vector<Case>> cases_;
};

// Family registrations, called once in this order by the dispatch.
void RegisterIntegerArithmeticCases(CaseTable& table);  // LiftIntegerArithmetic.cpp
void RegisterLogicalCases(CaseTable& table);            // LiftLogical.cpp
void RegisterBranchCases(CaseTable& table);             // LiftBranches.cpp
void RegisterLoadStoreCases(CaseTable& table);          // LiftLoadStore.cpp
void RegisterConditionRegisterCases(CaseTable& table);  // LiftConditionRegister.cpp
void RegisterSystemCases(CaseTable& table);             // LiftSystem.cpp
void RegisterSpecialMemoryCases(CaseTable& table);      // LiftSpecialMemory.cpp

// Families tried before the case table, outside the dispatch's error conversion: they return
// nothing when the mnemonic is not theirs, and whatever they throw reaches the caller.
std::optional<IrList> TryLiftPairedSingle(const LiftContext& context);  // LiftPairedSingle.cpp
std::optional<IrList> TryLiftFloating(const LiftContext& context);      // LiftFloating.cpp

// The same in two steps, so a mnemonic's row is found once per opcode rather than per instruction:
// the family's row of a mnemonic whatever the operand count (or null), then the lift with it
// (TryLiftX(context) == TryLiftXRow(context, FindXRow(context.Mnemonic))).
struct PairedSingleRow;
struct FloatingRow;
const PairedSingleRow* FindPairedSingleRow(std::string_view mnemonic);
std::optional<IrList> TryLiftPairedSingleRow(const LiftContext& context, const PairedSingleRow* row);
const FloatingRow* FindFloatingRow(std::string_view mnemonic);
std::optional<IrList> TryLiftFloatingRow(const LiftContext& context, const FloatingRow* row);

// The CR0 update of a record form: CR field 0 from a signed comparison of `destination` with 0.
ir::IrInstruction Cr0Update(const std::string& destination);

}  // namespace kavrel::core::lifting
