#pragma once

// The PowerPC lifter: turns the decoded instructions of one guest function into IR, one
// instruction at a time. Each instruction's IR depends only on that instruction, the set of the
// function's instruction addresses and the map from those addresses to their instructions; no
// state is carried between instructions, so lifting runs on many threads at once.
//
// Dispatch: the paired-single and floating-point families are offered the instruction first,
// then the case table of the other families (LifterCases.h) is searched by lower-case mnemonic.
// A decoded instruction's opcode leads to the same entries through one table built once; other
// mnemonics (fallback names, hand-built instructions) are looked up by their text.
// Failure policy: an unrecognised mnemonic becomes `IrUndefined` ("UNIMPLEMENTED 0x...") when
// unsupported instructions are allowed and an InvalidOperationError otherwise; an error raised by
// a case handler becomes `IrUndefined` carrying its message when allowed and propagates unchanged
// otherwise; errors of the paired-single and floating-point families always propagate.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/OrderedContainers.h"
#include "core/disassembly/PpcInstruction.h"
#include "core/ir/IrFunction.h"
#include "core/ir/IrInstruction.h"

namespace kavrel::core::lifting {

// Lookup-only sets and maps (never iterated into output).
using AddressSet = std::unordered_set<std::uint32_t>;
using InstructionMap = std::unordered_map<std::uint32_t, const disassembly::PpcInstruction*>;

// The instructions of the function being lifted, for the few lifts that look past their own
// instruction (is a branch target inside the function, what follows a "bl"): either the walk's
// instructions in strictly ascending address order, searched by bisection (no tables to build per
// function), or a caller's own lookup tables. A view: the instructions or tables must outlive it.
class FunctionInstructions {
public:
    explicit FunctionInstructions(std::span<const disassembly::PpcInstruction> ascending) noexcept
        : ascending_(ascending) {}
    FunctionInstructions(const AddressSet& addresses, const InstructionMap& instructions) noexcept
        : addresses_(&addresses), instructions_(&instructions) {}

    bool contains(std::uint32_t address) const;
    // The instruction at the address, or null.
    const disassembly::PpcInstruction* Find(std::uint32_t address) const;

private:
    std::span<const disassembly::PpcInstruction> ascending_{};
    const AddressSet* addresses_ = nullptr;
    const InstructionMap* instructions_ = nullptr;
};

// One decoded instruction and the IR it lifts to (possibly empty).
struct LiftedInstruction {
    disassembly::PpcInstruction Origin{};
    ir::IrInstructionList Ir = ir::EmptyIrInstructionList();

    bool operator==(const LiftedInstruction&) const = default;
};

class PpcLifter {
public:
    // Lifts every instruction, in input order. Two instructions at one address fail with
    // DuplicateKeyError before anything is lifted. `knownEntries` may be null.
    std::vector<LiftedInstruction> Lift(std::span<const disassembly::PpcInstruction> instructions,
                                        bool allowUnsupported,
                                        std::optional<std::uint32_t> entryAddress = std::nullopt,
                                        const AddressSet* knownEntries = nullptr) const;
    // The same records as Lift, one list per instruction in input order, owned by the caller (who
    // may move them into its blocks instead of copying them out of shared lists).
    std::vector<std::vector<ir::IrInstruction>> LiftRecords(std::span<const disassembly::PpcInstruction> instructions,
                                                            bool allowUnsupported,
                                                            std::optional<std::uint32_t> entryAddress = std::nullopt,
                                                            const AddressSet* knownEntries = nullptr) const;

    static ir::IrInstructionList LiftInstruction(const disassembly::PpcInstruction& instruction,
                                                 const AddressSet& functionAddresses,
                                                 const InstructionMap& instructions, bool allowUnsupported,
                                                 std::optional<std::uint32_t> entryAddress = std::nullopt,
                                                 const AddressSet* knownEntries = nullptr);
    static std::vector<ir::IrInstruction> LiftRecordsOf(const disassembly::PpcInstruction& instruction,
                                                        const FunctionInstructions& function, bool allowUnsupported,
                                                        std::optional<std::uint32_t> entryAddress = std::nullopt,
                                                        const AddressSet* knownEntries = nullptr);
    // The same records appended to `out` (a caller's list, e.g. the block being built). When the
    // lift fails, `out` is as it was.
    static void LiftRecordsInto(const disassembly::PpcInstruction& instruction, const FunctionInstructions& function,
                                bool allowUnsupported, std::optional<std::uint32_t> entryAddress,
                                const AddressSet* knownEntries, std::vector<ir::IrInstruction>& out);
    // The same over a view of the function's instructions.
    static ir::IrInstructionList LiftWith(const disassembly::PpcInstruction& instruction,
                                          const FunctionInstructions& function, bool allowUnsupported,
                                          std::optional<std::uint32_t> entryAddress = std::nullopt,
                                          const AddressSet* knownEntries = nullptr);

    // ---- Operand access and small parsers shared by every family ----

    // The normalised name of register-operand record `index`; FormatError "Operand i is not a
    // register" for another kind, ArgumentOutOfRangeError past the end.
    static std::string RegisterOperandName(std::span<const disassembly::PpcOperand> operands, std::size_t index);
    // The value of immediate-operand record `index`; FormatError "Operand i is not an immediate".
    static std::int32_t ImmediateOperandValue(std::span<const disassembly::PpcOperand> operands, std::size_t index);
    // Folds a CR bit number written as a field ("cr8", "CR31") into its field ("cr2", "cr7").
    static std::string NormalizeRegister(std::string_view name);
    // Decimal or 0x-hexadecimal, optional leading "-" (negation wraps); FormatError / OverflowError.
    static std::int32_t ParseImmediate(std::string_view text);
    static std::int32_t SignExtend16(std::int32_t value) noexcept;
    static std::int32_t MaskUimm(std::int32_t value) noexcept;
    // "cr0".."cr7" (an SSA suffix after "_" is ignored) give 0-7; anything else gives 0.
    static std::int32_t ParseCrFieldIndex(std::string_view name);
    // "r"/"R" + decimal; FormatError "Invalid register: <name>" otherwise.
    static std::int32_t ParseRegisterNumber(std::string_view name);
    static std::uint32_t ReadRawInstruction(const disassembly::PpcInstruction& instruction) noexcept;
    static ir::IrInstructionList LiftUndefined(const disassembly::PpcInstruction& instruction, std::string reason);
    static ir::IrUndefined UndefinedRecord(const disassembly::PpcInstruction& instruction, std::string reason);

    // The one shared argument list of every lifted guest call: r3..r10, then f1..f13.
    static const ir::IrValueList& AbiCallArguments() noexcept;
    static const ir::IrValueList& BuildAbiCallArguments() noexcept { return AbiCallArguments(); }
    // "cr0lt" -> 0 ... "cr7so" -> 31, keys compared ignoring case.
    static const IgnoreCaseOrderedMap<std::int32_t>& CrBitNames();

    // ---- Builders shared between families ----

    // Imm(0) for the base names "r0" and "0" (rA = 0 reads as the value 0), else the register.
    static ir::IrValue BaseOrZero(const std::string& name);
    // One IrSetCrField into ParseCrFieldIndex(fieldName).
    static ir::IrInstruction LiftCompare(std::string_view fieldName, ir::IrValue left, ir::IrValue right,
                                         bool isUnsigned);
    // The rotate mask with bits mb..me set (bit 0 most significant), wrapping when me < mb.
    static std::uint32_t GetMask(std::int32_t mb, std::int32_t me) noexcept;
    // IrBinary(destination, left, right, op), then the CR0 update when `record` is set.
    static std::vector<ir::IrInstruction> BinWithCrFlag(const std::string& destination, ir::IrValue left,
                                                        ir::IrValue right, std::string_view op, bool record);
    // IrCall(destination, helper, [R(a), R(b)]) / [R(a)], then the CR0 update when `record` is set.
    static std::vector<ir::IrInstruction> CallBinaryWithCr(const std::string& destination, std::string_view helper,
                                                           const std::string& a, const std::string& b, bool record);
    static std::vector<ir::IrInstruction> CallUnaryWithCr(const std::string& destination, std::string_view helper,
                                                          const std::string& a, bool record);
    // When `source` names the destination (ignoring case), appends a copy source + "_" + tag to
    // `ir` and returns the copy's name, so the instruction can still read the old value after
    // writing the destination; otherwise returns `source` and appends nothing.
    static std::string PreserveIfAliased(const std::string& destination, const std::string& source,
                                         std::string_view tag, std::vector<ir::IrInstruction>& ir);

    // "0x" + the first branch target, or the fall-through "0x" + (A + 4) when
    // `fallThroughWhenOutside` is set and the target is not an instruction of the function.
    // InvalidOperationError "Branch target missing for instruction at 0x..." without a target.
    static std::string TargetLabel(const disassembly::PpcInstruction& instruction, const FunctionInstructions& function,
                                   bool fallThroughWhenOutside);
    static std::string TargetLabel(const disassembly::PpcInstruction& instruction, const AddressSet& functionAddresses,
                                   bool fallThroughWhenOutside);
    // "link_branch_" + E + "_" + E, E = the next instruction's address: set LR, continue there.
    static std::string LinkedFallthroughLabel(const disassembly::PpcInstruction& instruction);
    // The C++ condition of a conditional branch, from its BO and BI fields alone.
    static std::string BuildBoConditionExpression(std::uint32_t bo, std::uint32_t bi, bool allowCounter);
};

}  // namespace kavrel::core::lifting
