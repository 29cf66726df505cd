#include "core/translation/GqrFunctionSummary.h"

#include <algorithm>
#include <string>
#include <utility>

#include "core/OrderedContainers.h"
#include "core/Text.h"
#include "core/analysis/ssa/IrCfg.h"
#include "core/ir/GuestTargetParser.h"
#include "core/translation/GqrConstantPropagation.h"

namespace kavrel::core::translation {

using ir::IrAssign;
using ir::IrBinary;
using ir::IrCall;
using ir::IrIndirectCall;
using ir::IrLoad;
using ir::IrPhi;
using ir::IrValue;

namespace {

// Hands out variable numbers: 0-7 for the registers' own names, 8 upward for every other name.
// Kept per thread and cleared between functions, so its buckets and storage are not allocated
// again for every function; its keys view the names of the function being summarised.
class VariableTable {
public:
    void Reset() {
        numbers_.clear();
        gqrIndices_.assign({0, 1, 2, 3, 4, 5, 6, 7});
    }

    std::int32_t Exact(std::string_view name) {
        if (name.size() == 4 && StartsWithOrdinalIgnoreCase(name, "gqr") && name[3] >= '0' && name[3] <= '7') {
            return name[3] - '0';
        }
        const auto number = static_cast<std::int32_t>(gqrIndices_.size());
        const auto [it, inserted] = numbers_.try_emplace(name, number);
        if (inserted) {
            gqrIndices_.push_back(static_cast<std::int8_t>(GqrConstantPropagation::GqrIndex(name)));
        }
        return it->second;
    }

    GqrSummaryValue Value(const IrValue& value) {
        if (value.IsConst() && value.Constant) {
            return GqrSummaryValue::OfConstant(static_cast<std::uint32_t>(*value.Constant));
        }
        if (value.IsRegister() && value.RegisterName) return GqrSummaryValue::OfVariable(Exact(*value.RegisterName));
        return GqrSummaryValue::Unknown();
    }

    const std::vector<std::int8_t>& GqrIndices() const noexcept { return gqrIndices_; }

private:
    tsl::ordered_map<std::string_view, std::int32_t, OrdinalIgnoreCaseHash, OrdinalIgnoreCaseEqual,
                     std::allocator<std::pair<std::string_view, std::int32_t>>,
                     std::vector<std::pair<std::string_view, std::int32_t>>>
        numbers_;
    std::vector<std::int8_t> gqrIndices_;
};

}  // namespace

GqrSummaryInstruction GqrSummaryInstruction::Assign(std::int32_t destination, GqrSummaryValue value) noexcept {
    GqrSummaryInstruction instruction;
    instruction.Operation = GqrSummaryOperation::Assign;
    instruction.Destination = destination;
    instruction.Left = value;
    return instruction;
}

GqrSummaryInstruction GqrSummaryInstruction::Binary(std::int32_t destination, GqrSummaryValue left,
                                                    GqrSummaryValue right, GqrBinaryOperation operation) noexcept {
    GqrSummaryInstruction instruction;
    instruction.Operation = GqrSummaryOperation::Binary;
    instruction.Destination = destination;
    instruction.Left = left;
    instruction.Right = right;
    instruction.BinaryOperation = operation;
    return instruction;
}

GqrSummaryInstruction GqrSummaryInstruction::Phi(std::int32_t destination, GqrPhiSourceList sources) noexcept {
    GqrSummaryInstruction instruction;
    instruction.Operation = GqrSummaryOperation::Phi;
    instruction.Destination = destination;
    instruction.PhiSources = std::move(sources);
    return instruction;
}

GqrSummaryInstruction GqrSummaryInstruction::Kill(std::int32_t destination) noexcept {
    GqrSummaryInstruction instruction;
    instruction.Operation = GqrSummaryOperation::Kill;
    instruction.Destination = destination;
    return instruction;
}

GqrSummaryInstruction GqrSummaryInstruction::GuestCall(std::uint32_t target, bool known) noexcept {
    GqrSummaryInstruction instruction;
    instruction.Operation = GqrSummaryOperation::GuestCall;
    instruction.CallTarget = target;
    instruction.CallTargetKnown = known;
    return instruction;
}

GqrSummaryInstruction GqrSummaryInstruction::IndirectCall() noexcept {
    GqrSummaryInstruction instruction;
    instruction.Operation = GqrSummaryOperation::IndirectCall;
    return instruction;
}

GqrSummaryInstruction GqrSummaryInstruction::Fence() noexcept {
    GqrSummaryInstruction instruction;
    instruction.Operation = GqrSummaryOperation::Fence;
    return instruction;
}

GqrSummaryInstruction GqrSummaryInstruction::ForgetGqrs(std::uint8_t mask) noexcept {
    GqrSummaryInstruction instruction;
    instruction.Operation = GqrSummaryOperation::ForgetGqrs;
    instruction.GqrMask = mask;
    return instruction;
}

GqrFunctionSummary::GqrFunctionSummary(PrivateTag, std::vector<GqrSummaryBlock> blocks,
                                       std::vector<std::uint32_t> callees, std::vector<std::int8_t> variableGqrIndices,
                                       std::int32_t entryBlock, std::uint8_t directWriteMask, bool hasUnknownCall)
    : blocks_(std::move(blocks)),
      callees_(std::move(callees)),
      variableGqrIndices_(std::move(variableGqrIndices)),
      entryBlock_(entryBlock),
      directWriteMask_(directWriteMask),
      hasUnknownCall_(hasUnknownCall) {}

GqrBinaryOperation GqrFunctionSummary::ParseBinary(std::string_view operation) {
    const std::string name = ToLowerInvariant(operation);
    if (name == "add" || name == "add_u") return GqrBinaryOperation::Add;
    if (name == "sub" || name == "sub_u") return GqrBinaryOperation::Subtract;
    if (name == "or") return GqrBinaryOperation::Or;
    if (name == "and") return GqrBinaryOperation::And;
    if (name == "xor") return GqrBinaryOperation::Xor;
    if (name == "shl") return GqrBinaryOperation::ShiftLeft;
    if (name == "rotl") return GqrBinaryOperation::RotateLeft;
    if (name == "shr" || name == "shr_u") return GqrBinaryOperation::ShiftRight;
    return GqrBinaryOperation::None;
}

bool GqrFunctionSummary::IsGuestCall(std::string_view target) noexcept {
    return ir::GuestTargetParser::IsGuestOrDecimalCallTarget(target);
}

std::shared_ptr<const GqrFunctionSummary> GqrFunctionSummary::Create(const ir::IrFunction& ssa) {
    const auto cfg = analysis::ssa::IrCfg::Build(ssa);
    thread_local VariableTable kept;
    VariableTable& variables = kept;
    variables.Reset();
    std::vector<GqrSummaryBlock> blocks;
    blocks.reserve(cfg->BlockCount());
    std::vector<std::uint32_t> callees;
    std::uint8_t directWriteMask = 0;
    bool hasUnknownCall = false;

    for (std::size_t b = 0; b < cfg->BlockCount(); ++b) {
        const int index = static_cast<int>(b);
        std::vector<GqrSummaryInstruction> instructions;
        for (const auto& instruction : *cfg->BlockAt(index).Instructions) {
            if (const auto* assign = ir::IrGetIf<IrAssign>(instruction)) {
                const int gqr = GqrConstantPropagation::GqrIndex(assign->Destination);
                const std::int32_t destination = gqr >= 0 ? gqr : variables.Exact(assign->Destination);
                if (destination >= 0 && destination < 8) {
                    directWriteMask = static_cast<std::uint8_t>(directWriteMask | (1u << destination));
                }
                instructions.push_back(GqrSummaryInstruction::Assign(destination, variables.Value(assign->Value)));
            } else if (const auto* binary = ir::IrGetIf<IrBinary>(instruction)) {
                const std::int32_t destination = variables.Exact(binary->Destination);
                const GqrSummaryValue left = variables.Value(binary->Left);
                const GqrSummaryValue right = variables.Value(binary->Right);
                instructions.push_back(
                    GqrSummaryInstruction::Binary(destination, left, right, ParseBinary(binary->Op)));
            } else if (const auto* phi = ir::IrGetIf<IrPhi>(instruction)) {
                const std::int32_t destination = variables.Exact(phi->Destination);
                std::vector<GqrPhiSource> sources;
                sources.reserve(phi->Sources->size());
                for (const auto& [label, name] : *phi->Sources) {
                    const std::int32_t predecessor = cfg->IndexOf(label);
                    sources.push_back(GqrPhiSource{predecessor, variables.Exact(name)});
                }
                instructions.push_back(GqrSummaryInstruction::Phi(
                    destination, std::make_shared<const std::vector<GqrPhiSource>>(std::move(sources))));
            } else if (const auto* load = ir::IrGetIf<IrLoad>(instruction)) {
                instructions.push_back(GqrSummaryInstruction::Kill(variables.Exact(load->Destination)));
            } else if (const auto* call = ir::IrGetIf<IrCall>(instruction)) {
                if (IsGuestCall(call->Target)) {
                    const auto address = ir::GuestTargetParser::TryParseCallAddress(call->Target);
                    if (address) {
                        callees.push_back(*address);
                    } else {
                        hasUnknownCall = true;
                    }
                    instructions.push_back(GqrSummaryInstruction::GuestCall(address.value_or(0), address.has_value()));
                } else {
                    // The same rule as the local propagation: a helper that may change any state
                    // forgets everything, one that may write GQRs forgets those, and both count
                    // as the function's own writes for its callers.
                    const std::uint8_t written = GqrConstantPropagation::HelperCallGqrWriteMask(*call);
                    directWriteMask = static_cast<std::uint8_t>(directWriteMask | written);
                    if (GqrConstantPropagation::HelperCallIsFence(*call)) {
                        instructions.push_back(GqrSummaryInstruction::Fence());
                    } else if (written != 0) {
                        instructions.push_back(GqrSummaryInstruction::ForgetGqrs(written));
                    }
                    if (!IsNullOrWhiteSpace(call->Destination)) {
                        instructions.push_back(GqrSummaryInstruction::Kill(variables.Exact(call->Destination)));
                    }
                }
            } else if (ir::IrIs<IrIndirectCall>(instruction) || ir::IrIs<ir::IrIndirectJump>(instruction)) {
                // A computed jump is a tail call through a pointer (a switch the walk recovered is a
                // jump table): whatever it reaches may write any GQR before returning to our caller.
                hasUnknownCall = true;
                instructions.push_back(GqrSummaryInstruction::IndirectCall());
            }
        }
        blocks.push_back(GqrSummaryBlock{
            std::make_shared<const std::vector<std::int32_t>>(cfg->PredecessorIndices(index).begin(),
                                                              cfg->PredecessorIndices(index).end()),
            std::make_shared<const std::vector<GqrSummaryInstruction>>(std::move(instructions))});
    }

    std::sort(callees.begin(), callees.end());
    callees.erase(std::unique(callees.begin(), callees.end()), callees.end());
    const int entry = cfg->IndexOf(ssa.EntryLabel);
    return std::make_shared<const GqrFunctionSummary>(PrivateTag{}, std::move(blocks), std::move(callees),
                                                      variables.GqrIndices(), entry < 0 ? 0 : entry,
                                                      directWriteMask, hasUnknownCall);
}

}  // namespace kavrel::core::translation
