/*
 * Builds a compact summary of one SSA function of everything that can bear on GQR values, so that
 * a whole-program analysis can run over it without the IR. Create walks the CFG block by block and
 * numbers every name, 0-7 for the registers' own names and 8 upward for others. It turns
 * assignments, binaries, phis, loads, helper calls, guest calls and indirect calls or jumps into
 * summary instructions, noting where each block's instructions and predecessors end. MarkRelevant
 * then finds the variables whose value can reach a GQR, and only their definitions are kept,
 * together with every call-like instruction, in arrays of exact size. The summary also carries the
 * sorted distinct known callee addresses, whether any call target is unknown, and the GQRs the
 * function writes itself.
 */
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
    // Pre-fills the entries for variables 0-7 with their own register numbers, so
    // gqrIndices_.size() starts at 8 and always equals the next free variable number.
    void Reset() {
        numbers_.clear();
        gqrIndices_.assign({0, 1, 2, 3, 4, 5, 6, 7});
    }

    // An exact register name such as "GQR3" is 3 and never enters the map. Any other name, an SSA
    // version like "gqr3_5" included, gets a new number the first time it is seen, ignoring case.
    // Example after Reset: "r4" and then "gqr3_5" get 8 and 9, and gqrIndices_ grows by -1 and 3.
    std::int32_t Exact(std::string_view name) {
        if (name.size() == 4 && StartsWithOrdinalIgnoreCase(name, "gqr") && name[3] >= '0' && name[3] <= '7') {
            return name[3] - '0';
        }
        const auto number = static_cast<std::int32_t>(gqrIndices_.size());
        // One entry is pushed to gqrIndices_ for each new key, so the size stays 8 plus the number
        // of keys, and the number handed out indexes that entry.
        const auto [it, inserted] = numbers_.try_emplace(name, number);
        if (inserted) {
            gqrIndices_.push_back(static_cast<std::int8_t>(GqrConstantPropagation::GqrIndex(name)));
        }
        return it->second;
    }

    // A constant is cut to the flow's 32-bit width, a named register becomes its variable number,
    // and any other operand is unknown.
    GqrSummaryValue Value(const IrValue& value) {
        if (value.IsConst() && value.Constant) {
            return GqrSummaryValue::OfConstant(static_cast<std::uint32_t>(*value.Constant));
        }
        if (value.IsRegister() && value.RegisterName) return GqrSummaryValue::OfVariable(Exact(*value.RegisterName));
        return GqrSummaryValue::Unknown();
    }

    // Indexed by variable number: the GQR the variable stands for (its own register or one of its
    // SSA versions), or -1.
    const std::vector<std::int8_t>& GqrIndices() const noexcept { return gqrIndices_; }

private:
    // The keys view the function's names without copying them, so they are only usable until the
    // next Reset.
    tsl::ordered_map<std::string_view, std::int32_t, OrdinalIgnoreCaseHash, OrdinalIgnoreCaseEqual,
                     std::allocator<std::pair<std::string_view, std::int32_t>>,
                     std::vector<std::pair<std::string_view, std::int32_t>>>
        numbers_;
    std::vector<std::int8_t> gqrIndices_;
};

// Whether a definition passes on what it reads: an assignment of a variable, a foldable operation,
// a phi. Anything else defines an unknown value.
bool ReadsVariables(const GqrSummaryInstruction& instruction) noexcept {
    // A constant assignment reads nothing, a binary whose operation ParseBinary did not know
    // (None) defines an unknown value, and so does a phi with no sources, so none of these mark
    // anything.
    switch (instruction.Operation) {
        case GqrSummaryOperation::Assign: return instruction.Left.Kind == GqrSummaryValue::VariableKind;
        case GqrSummaryOperation::Binary: return instruction.BinaryOperation != GqrBinaryOperation::None;
        case GqrSummaryOperation::Phi: return instruction.PhiSourceCount != 0;
        default: return false;
    }
}

// A Kill counts as a definition, so a load or helper result that lands in an irrelevant variable
// is dropped along with its other definitions.
bool DefinesVariable(const GqrSummaryInstruction& instruction) noexcept {
    return instruction.Operation == GqrSummaryOperation::Assign || instruction.Operation == GqrSummaryOperation::Binary ||
           instruction.Operation == GqrSummaryOperation::Phi || instruction.Operation == GqrSummaryOperation::Kill;
}

// One function's summary before its irrelevant definitions are cut, kept per thread so that its
// storage is not allocated again for every function.
struct SummaryScratch {
    VariableTable variables;
    std::vector<GqrSummaryInstruction> instructions;
    std::vector<GqrFunctionSummary::BlockStart> blockEnds;  // where each block ends
    std::vector<std::int32_t> predecessors;
    std::vector<GqrPhiSource> phiSources;
    // One flag per variable number, rebuilt by MarkRelevant and read by Kept.
    std::vector<std::uint8_t> relevant;
    // definitionStarts and definitions group the passing definitions by destination: those of
    // variable v are definitions[definitionStarts[v] .. definitionStarts[v + 1]).
    std::vector<std::uint32_t> definitionStarts;
    std::vector<std::uint32_t> definitions;
    std::vector<std::int32_t> worklist;

    // relevant, definitionStarts, definitions and worklist are left as they are, because
    // MarkRelevant resizes or reassigns each one before reading it.
    void Reset() {
        variables.Reset();
        instructions.clear();
        blockEnds.clear();
        predecessors.clear();
        phiSources.clear();
    }

    // A phi reads all of its sources' variables, while other instructions read Left and Right only
    // where those are variables; calls and fences read nothing.
    template <class F>
    void ForEachRead(const GqrSummaryInstruction& instruction, F&& read) const {
        if (instruction.Operation == GqrSummaryOperation::Phi) {
            for (std::uint32_t k = 0; k < instruction.PhiSourceCount; ++k) {
                read(phiSources[instruction.PhiSourceStart + k].Variable);
            }
            return;
        }
        if (instruction.Left.Kind == GqrSummaryValue::VariableKind) read(instruction.Left.Variable);
        if (instruction.Right.Kind == GqrSummaryValue::VariableKind) read(instruction.Right.Variable);
    }

    // Marks the variables whose value can reach a GQR: those that stand for one, then whatever a
    // passing definition of a marked variable reads, until nothing changes.
    void MarkRelevant() {
        const std::vector<std::int8_t>& gqrIndices = variables.GqrIndices();
        const std::size_t count = gqrIndices.size();
        // Every variable number, including the GQR versions added after 8, gets a flag; a variable
        // that stands for a GQR starts marked.
        relevant.resize(count);
        for (std::size_t v = 0; v < count; ++v) relevant[v] = gqrIndices[v] >= 0 ? 1 : 0;
        // Usually no passing definition writes a GQR variable, and then nothing else is marked.
        const auto passesToMarked = [this](const GqrSummaryInstruction& instruction) {
            // Only Assign, Binary and Phi pass, and each of these sets Destination, so the index
            // is a real variable number.
            return ReadsVariables(instruction) && relevant[static_cast<std::size_t>(instruction.Destination)] != 0;
        };
        // On this early return only the GQR variables stay marked, so Kept drops every definition
        // of any other variable.
        if (std::none_of(instructions.begin(), instructions.end(), passesToMarked)) return;

        // The passing definitions of each variable, grouped by variable.
        definitionStarts.assign(count + 1, 0);
        for (const GqrSummaryInstruction& instruction : instructions) {
            if (ReadsVariables(instruction)) ++definitionStarts[static_cast<std::size_t>(instruction.Destination) + 1];
        }
        // Counting sort. Example with counts 1, 0, 2 for variables 0-2: after the counting loop
        // the array is 0,1,0,2 and after this prefix sum it is 0,1,1,3. The fill below then moves
        // it to 1,1,3,3, and the shift restores 0,1,1,3.
        for (std::size_t v = 0; v < count; ++v) definitionStarts[v + 1] += definitionStarts[v];
        definitions.resize(definitionStarts[count]);
        for (std::uint32_t i = 0; i < instructions.size(); ++i) {
            if (ReadsVariables(instructions[i])) {
                definitions[definitionStarts[static_cast<std::size_t>(instructions[i].Destination)]++] = i;
            }
        }
        // The fill moved each start to the next variable's; shift them back.
        for (std::size_t v = count; v > 0; --v) definitionStarts[v] = definitionStarts[v - 1];
        definitionStarts[0] = 0;

        worklist.clear();
        for (std::size_t v = 0; v < count; ++v) {
            if (relevant[v] != 0) worklist.push_back(static_cast<std::int32_t>(v));
        }
        // A variable is pushed only when its flag is first set, so each one is popped at most once
        // and the loop ends.
        while (!worklist.empty()) {
            const auto v = static_cast<std::size_t>(worklist.back());
            worklist.pop_back();
            for (std::uint32_t d = definitionStarts[v]; d < definitionStarts[v + 1]; ++d) {
                ForEachRead(instructions[definitions[d]], [this](std::int32_t read) {
                    if (relevant[static_cast<std::size_t>(read)] == 0) {
                        relevant[static_cast<std::size_t>(read)] = 1;
                        worklist.push_back(read);
                    }
                });
            }
        }
    }

    // Instructions that define nothing (calls, fences, forgets) are always kept; a definition is
    // kept only when its destination is marked.
    bool Kept(const GqrSummaryInstruction& instruction) const noexcept {
        return !DefinesVariable(instruction) || relevant[static_cast<std::size_t>(instruction.Destination)] != 0;
    }
};

}  // namespace

// Each factory sets just the fields its operation uses; the others keep what a default-constructed
// instruction holds.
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

GqrSummaryInstruction GqrSummaryInstruction::Phi(std::int32_t destination, std::uint32_t sourceStart,
                                                 std::uint32_t sourceCount) noexcept {
    GqrSummaryInstruction instruction;
    instruction.Operation = GqrSummaryOperation::Phi;
    instruction.Destination = destination;
    instruction.PhiSourceStart = sourceStart;
    instruction.PhiSourceCount = sourceCount;
    return instruction;
}

GqrSummaryInstruction GqrSummaryInstruction::Kill(std::int32_t destination) noexcept {
    GqrSummaryInstruction instruction;
    instruction.Operation = GqrSummaryOperation::Kill;
    instruction.Destination = destination;
    return instruction;
}

// An unparsed target is stored as 0 with known false, so only the flag tells it apart from a real
// address of 0.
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

// Bit n of the mask stands for gqrN, as in the callee write masks.
GqrSummaryInstruction GqrSummaryInstruction::ForgetGqrs(std::uint8_t mask) noexcept {
    GqrSummaryInstruction instruction;
    instruction.Operation = GqrSummaryOperation::ForgetGqrs;
    instruction.GqrMask = mask;
    return instruction;
}

// Create builds summaries through make_shared with PrivateTag{}.
GqrFunctionSummary::GqrFunctionSummary(PrivateTag, std::vector<BlockStart> blockStarts,
                                       std::vector<GqrSummaryInstruction> instructions,
                                       std::vector<std::int32_t> predecessors, std::vector<GqrPhiSource> phiSources,
                                       std::vector<std::uint32_t> callees, std::vector<std::int8_t> variableGqrIndices,
                                       std::int32_t entryBlock, std::uint8_t directWriteMask, bool hasUnknownCall)
    : blockStarts_(std::move(blockStarts)),
      instructions_(std::move(instructions)),
      predecessors_(std::move(predecessors)),
      phiSources_(std::move(phiSources)),
      callees_(std::move(callees)),
      variableGqrIndices_(std::move(variableGqrIndices)),
      entryBlock_(entryBlock),
      directWriteMask_(directWriteMask),
      hasUnknownCall_(hasUnknownCall) {}

// index must be below the block count; blockStarts_ holds one entry more than there are blocks, so
// entry index + 1 is this block's end. The spans view the summary's own arrays.
GqrSummaryBlock GqrFunctionSummary::Block(std::size_t index) const noexcept {
    const BlockStart& start = blockStarts_[index];
    const BlockStart& end = blockStarts_[index + 1];
    return GqrSummaryBlock{
        std::span<const std::int32_t>(predecessors_).subspan(start.Predecessor, end.Predecessor - start.Predecessor),
        std::span<const GqrSummaryInstruction>(instructions_)
            .subspan(start.Instruction, end.Instruction - start.Instruction)};
}

// Lower-cased first, so "ADD" matches too; the "_u" forms share the signed operation, and any
// other name gives None, which ReadsVariables treats as defining an unknown value.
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
    // The scratch is per thread and reset before use; everything the summary keeps is copied or
    // moved out of it before returning.
    thread_local SummaryScratch kept;
    SummaryScratch& scratch = kept;
    scratch.Reset();
    VariableTable& variables = scratch.variables;
    std::vector<GqrSummaryInstruction>& instructions = scratch.instructions;
    std::vector<std::uint32_t> callees;
    std::uint8_t directWriteMask = 0;
    bool hasUnknownCall = false;

    for (std::size_t b = 0; b < cfg->BlockCount(); ++b) {
        const int index = static_cast<int>(b);
        for (const auto& instruction : *cfg->BlockAt(index).Instructions) {
            if (const auto* assign = ir::IrGetIf<IrAssign>(instruction)) {
                // An assignment to a register name or to any of its SSA versions goes to the
                // register's own number and counts as a direct write. Example: "gqr2_17 = ..."
                // gives destination 2 and bit 0x04.
                const int gqr = GqrConstantPropagation::GqrIndex(assign->Destination);
                const std::int32_t destination = gqr >= 0 ? gqr : variables.Exact(assign->Destination);
                if (destination >= 0 && destination < 8) {
                    directWriteMask = static_cast<std::uint8_t>(directWriteMask | (1u << destination));
                }
                instructions.push_back(GqrSummaryInstruction::Assign(destination, variables.Value(assign->Value)));
            } else if (const auto* binary = ir::IrGetIf<IrBinary>(instruction)) {
                // Unlike assignments, a binary into a GQR version keeps that version's own number
                // from 8 upward.
                const std::int32_t destination = variables.Exact(binary->Destination);
                const GqrSummaryValue left = variables.Value(binary->Left);
                const GqrSummaryValue right = variables.Value(binary->Right);
                instructions.push_back(
                    GqrSummaryInstruction::Binary(destination, left, right, ParseBinary(binary->Op)));
            } else if (const auto* phi = ir::IrGetIf<IrPhi>(instruction)) {
                const std::int32_t destination = variables.Exact(phi->Destination);
                const auto start = static_cast<std::uint32_t>(scratch.phiSources.size());
                for (const auto& [label, name] : *phi->Sources) {
                    // Each phi source's block label is turned into its CFG block index.
                    const std::int32_t predecessor = cfg->IndexOf(label);
                    scratch.phiSources.push_back(GqrPhiSource{predecessor, variables.Exact(name)});
                }
                instructions.push_back(GqrSummaryInstruction::Phi(
                    destination, start, static_cast<std::uint32_t>(scratch.phiSources.size()) - start));
            } else if (const auto* load = ir::IrGetIf<IrLoad>(instruction)) {
                // A loaded value comes from memory and is unknown here.
                instructions.push_back(GqrSummaryInstruction::Kill(variables.Exact(load->Destination)));
            } else if (const auto* call = ir::IrGetIf<IrCall>(instruction)) {
                // A known address joins the callee list; an unparsed guest target makes the
                // function count as having an unknown call.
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
                    // The helper's mask is added even when it is a fence, so callers see those
                    // GQRs as written by this function.
                    directWriteMask = static_cast<std::uint8_t>(directWriteMask | written);
                    if (GqrConstantPropagation::HelperCallIsFence(*call)) {
                        instructions.push_back(GqrSummaryInstruction::Fence());
                    } else if (written != 0) {
                        instructions.push_back(GqrSummaryInstruction::ForgetGqrs(written));
                    }
                    // A helper's result is unknown, whatever else the call does.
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
        // After each block's instructions its predecessors are appended, and the running totals of
        // both arrays mark where the block ends.
        const auto& predecessors = cfg->PredecessorIndices(index);
        scratch.predecessors.insert(scratch.predecessors.end(), predecessors.begin(), predecessors.end());
        scratch.blockEnds.push_back(BlockStart{static_cast<std::uint32_t>(instructions.size()),
                                               static_cast<std::uint32_t>(scratch.predecessors.size())});
    }

    // The kept instructions, their phi sources and the predecessors, each in an array of its size.
    scratch.MarkRelevant();
    // A first pass counts what is kept so that both arrays can be reserved at exactly their final
    // size.
    std::size_t keptInstructions = 0;
    std::size_t keptPhiSources = 0;
    for (const GqrSummaryInstruction& instruction : instructions) {
        if (!scratch.Kept(instruction)) continue;
        ++keptInstructions;
        if (instruction.Operation == GqrSummaryOperation::Phi) keptPhiSources += instruction.PhiSourceCount;
    }
    std::vector<BlockStart> blockStarts;
    blockStarts.reserve(scratch.blockEnds.size() + 1);
    std::vector<GqrSummaryInstruction> summaryInstructions;
    summaryInstructions.reserve(keptInstructions);
    std::vector<GqrPhiSource> phiSources;
    phiSources.reserve(keptPhiSources);
    // Each block starts at the kept count so far and at the previous block's predecessor end; i
    // walks the uncut instructions without restarting.
    std::uint32_t predecessorStart = 0;
    std::uint32_t i = 0;
    for (const BlockStart& end : scratch.blockEnds) {
        blockStarts.push_back(BlockStart{static_cast<std::uint32_t>(summaryInstructions.size()), predecessorStart});
        predecessorStart = end.Predecessor;
        for (; i < end.Instruction; ++i) {
            // A copy, because a kept phi gets its source start rebased into the compact array.
            GqrSummaryInstruction instruction = instructions[i];
            if (!scratch.Kept(instruction)) continue;
            if (instruction.Operation == GqrSummaryOperation::Phi) {
                const auto sources =
                    std::span<const GqrPhiSource>(scratch.phiSources).subspan(instruction.PhiSourceStart, instruction.PhiSourceCount);
                instruction.PhiSourceStart = static_cast<std::uint32_t>(phiSources.size());
                phiSources.insert(phiSources.end(), sources.begin(), sources.end());
            }
            summaryInstructions.push_back(instruction);
        }
    }
    // The closing entry, so Block can read the end of the last block.
    blockStarts.push_back(BlockStart{static_cast<std::uint32_t>(summaryInstructions.size()), predecessorStart});

    // Callees are sorted and duplicates removed, so a function called twice appears once.
    std::sort(callees.begin(), callees.end());
    callees.erase(std::unique(callees.begin(), callees.end()), callees.end());
    // If the entry label is not found, block 0 is taken as the entry.
    const int entry = cfg->IndexOf(ssa.EntryLabel);
    // The predecessors and the GQR index table are copied rather than moved, since the per-thread
    // scratch keeps its storage for the next function.
    return std::make_shared<const GqrFunctionSummary>(
        PrivateTag{}, std::move(blockStarts), std::move(summaryInstructions),
        std::vector<std::int32_t>(scratch.predecessors.begin(), scratch.predecessors.end()), std::move(phiSources),
        std::move(callees), variables.GqrIndices(), entry < 0 ? 0 : entry, directWriteMask, hasUnknownCall);
}

}  // namespace kavrel::core::translation
