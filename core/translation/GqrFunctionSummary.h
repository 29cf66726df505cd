#pragma once

// The compact form of one SSA function that the interprocedural GQR analysis evaluates many times:
// blocks of small value-type instructions over integer variable numbers, keeping only what can
// create, copy, combine or destroy a constant that may reach a GQR, plus the function's own GQR
// writes and its guest callees. Built once per function by the discovery wave; only read afterwards
// (safe to share).
//
// Variable numbers 0-7 are gqr0..gqr7 themselves; every other name gets the next number from 8 in
// order of first appearance (names and labels compare ignoring case). An assignment to any SSA
// version of gqrN writes variable N, as the intraprocedural propagation keys it.
//
// Only a variable that stands for a GQR, or whose value can flow into one through assignments,
// foldable operations and phis, is ever read where it matters (at a call, a variable counts only
// through its GQR), so the definitions of every other variable are left out: in most functions
// that is every instruction but the calls. The program's summaries are all held until the GQR
// phase, so blocks, instructions and phi sources each sit in one array per function.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/ir/IrFunction.h"

namespace kavrel::core::translation {

// Fence: a runtime helper that may change any guest state (the system call); ForgetGqrs: one that
// may write the GQRs in `GqrMask` (an mtspr the lifter left to the SPR helper).
enum class GqrSummaryOperation : std::uint8_t {
    Assign = 0,
    Binary = 1,
    Phi = 2,
    Kill = 3,
    GuestCall = 4,
    IndirectCall = 5,
    Fence = 6,
    ForgetGqrs = 7,
};

// None: the operation does not fold.
enum class GqrBinaryOperation : std::uint8_t {
    None = 0,
    Add = 1,
    Subtract = 2,
    Or = 3,
    And = 4,
    Xor = 5,
    ShiftLeft = 6,
    RotateLeft = 7,
    ShiftRight = 8,
};

// An operand: unknown (kind 0), a variable (1) or a constant (2).
struct GqrSummaryValue {
    static constexpr std::uint8_t UnknownKind = 0;
    static constexpr std::uint8_t VariableKind = 1;
    static constexpr std::uint8_t ConstantKind = 2;

    std::uint8_t Kind = UnknownKind;
    std::int32_t Variable = 0;
    std::uint32_t Constant = 0;

    static GqrSummaryValue Unknown() noexcept { return {}; }
    static GqrSummaryValue OfVariable(std::int32_t variable) noexcept { return {VariableKind, variable, 0}; }
    static GqrSummaryValue OfConstant(std::uint32_t constant) noexcept { return {ConstantKind, 0, constant}; }

    bool operator==(const GqrSummaryValue&) const = default;
};

// One incoming value of a phi: the predecessor's block index (-1 when its label is no block).
struct GqrPhiSource {
    std::int32_t Predecessor = -1;
    std::int32_t Variable = 0;

    bool operator==(const GqrPhiSource&) const = default;
};

// Fields not used by an operation are zero or false. A phi's sources are PhiSourceCount entries of
// its summary's phi source array from PhiSourceStart (GqrFunctionSummary::PhiSources).
struct GqrSummaryInstruction {
    GqrSummaryOperation Operation = GqrSummaryOperation::Assign;
    GqrBinaryOperation BinaryOperation = GqrBinaryOperation::None;
    std::uint8_t GqrMask = 0;
    bool CallTargetKnown = false;
    std::int32_t Destination = 0;
    GqrSummaryValue Left{};
    GqrSummaryValue Right{};
    std::uint32_t CallTarget = 0;
    std::uint32_t PhiSourceStart = 0;
    std::uint32_t PhiSourceCount = 0;

    static GqrSummaryInstruction Assign(std::int32_t destination, GqrSummaryValue value) noexcept;
    static GqrSummaryInstruction Binary(std::int32_t destination, GqrSummaryValue left, GqrSummaryValue right,
                                        GqrBinaryOperation operation) noexcept;
    static GqrSummaryInstruction Phi(std::int32_t destination, std::uint32_t sourceStart,
                                     std::uint32_t sourceCount) noexcept;
    static GqrSummaryInstruction Kill(std::int32_t destination) noexcept;
    static GqrSummaryInstruction GuestCall(std::uint32_t target, bool known) noexcept;
    static GqrSummaryInstruction IndirectCall() noexcept;
    static GqrSummaryInstruction Fence() noexcept;
    static GqrSummaryInstruction ForgetGqrs(std::uint8_t mask) noexcept;

    bool operator==(const GqrSummaryInstruction&) const = default;
};

// One block, viewing its summary's arrays (valid while the summary lives). Predecessors are block
// indices in the control-flow graph's predecessor order (labels that are no block left out).
struct GqrSummaryBlock {
    std::span<const std::int32_t> Predecessors;
    std::span<const GqrSummaryInstruction> Instructions;
};

class GqrFunctionSummary {
    struct PrivateTag {};

public:
    // The summary of an SSA function. Never fails on IR content (only a duplicate block label,
    // which no control-flow graph accepts, is a DuplicateKeyError).
    static std::shared_ptr<const GqrFunctionSummary> Create(const ir::IrFunction& ssa);

    // "add"/"add_u", "sub"/"sub_u", "or", "and", "xor", "shl", "rotl", "shr"/"shr_u" (compared in
    // lower case); anything else None.
    static GqrBinaryOperation ParseBinary(std::string_view operation);
    // A guest call as the GQR analyses read one (GuestTargetParser::IsGuestOrDecimalCallTarget).
    static bool IsGuestCall(std::string_view target) noexcept;

    // Where each block's instructions and predecessors start in the summary's arrays.
    struct BlockStart {
        std::uint32_t Instruction = 0;
        std::uint32_t Predecessor = 0;
    };

    // `blockStarts` holds one more entry than there are blocks: the ends of the last block.
    GqrFunctionSummary(PrivateTag, std::vector<BlockStart> blockStarts, std::vector<GqrSummaryInstruction> instructions,
                       std::vector<std::int32_t> predecessors, std::vector<GqrPhiSource> phiSources,
                       std::vector<std::uint32_t> callees, std::vector<std::int8_t> variableGqrIndices,
                       std::int32_t entryBlock, std::uint8_t directWriteMask, bool hasUnknownCall);

    // In the function's block order.
    std::size_t BlockCount() const noexcept { return blockStarts_.size() - 1; }
    GqrSummaryBlock Block(std::size_t index) const noexcept;
    // The incoming values of a phi of this summary.
    std::span<const GqrPhiSource> PhiSources(const GqrSummaryInstruction& phi) const noexcept {
        return std::span<const GqrPhiSource>(phiSources_).subspan(phi.PhiSourceStart, phi.PhiSourceCount);
    }
    // Every guest call target that reads as an address, ascending, without duplicates.
    const std::vector<std::uint32_t>& Callees() const noexcept { return callees_; }
    // Per variable number: the GQR (0-7) it stands for, or -1.
    const std::vector<std::int8_t>& VariableGqrIndices() const noexcept { return variableGqrIndices_; }
    // The block labelled with the entry label, 0 when there is none.
    std::int32_t EntryBlock() const noexcept { return entryBlock_; }
    // Bit n: the function assigns gqrN itself, or calls a runtime helper that may write it.
    std::uint8_t DirectWriteMask() const noexcept { return directWriteMask_; }
    // An indirect call or computed jump, or a guest call whose target is no address.
    bool HasUnknownCall() const noexcept { return hasUnknownCall_; }

private:
    std::vector<BlockStart> blockStarts_;
    std::vector<GqrSummaryInstruction> instructions_;
    std::vector<std::int32_t> predecessors_;
    std::vector<GqrPhiSource> phiSources_;
    std::vector<std::uint32_t> callees_;
    std::vector<std::int8_t> variableGqrIndices_;
    std::int32_t entryBlock_ = 0;
    std::uint8_t directWriteMask_ = 0;
    bool hasUnknownCall_ = false;
};

}  // namespace kavrel::core::translation
