/*
 * Rewrites the guest's convert, store, reload idiom block by block. While walking a block it
 * tracks which FPRs currently hold fctiw/fctiwz results. When an 8-byte store of such an FPR to a
 * resolvable stack slot is followed by a load of the slot's low word, it inserts a binary that
 * extracts that word and turns the load into an assignment from it. CanRemoveFctiwStackStore then
 * searches the graph from just after the load to decide whether the store can go. A block is
 * rebuilt from three index-keyed maps only when one of them is non-empty.
 */
#include "core/codegen/FctiwStackLowWordElision.h"

#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/Text.h"
#include "core/codegen/PreEmissionIrFacts.h"
#include "core/codegen/RegisterAccess.h"
#include "core/ir/GuestTargetParser.h"

namespace kavrel::core::codegen {

namespace {

using analysis::representation::StackAddressFacts;

bool IsFprName(std::string_view name) {
    return !IsNullOrWhiteSpace(name) && RegisterAccess::ClassifyName(name).Kind == RegisterKind::Fpr;
}

std::string FprBase(std::string_view name) { return std::string(RegisterAccess::RegisterBaseSpan(name)); }

// Whether each FPR (by base name) holds the result of a conversion to integer.
using ConvertedFprState = IgnoreCaseOrderedMap<bool>;

// A binary marks its FPR by whether its op is a conversion, and any other write to an FPR unmarks
// it. A guest call with no destination, or any indirect call, forgets every FPR. A call whose
// destination is not an FPR, or whose target is not a guest call, leaves the map unchanged.
void UpdateConvertedFprState(const ir::IrInstruction& instruction, ConvertedFprState& state) {
    if (const auto* binary = ir::IrGetIf<ir::IrBinary>(instruction)) {
        if (IsFprName(binary->Destination))
            state[FprBase(binary->Destination)] = FctiwStackLowWordElision::IsFctiwOp(binary->Op);
    } else if (const auto* assign = ir::IrGetIf<ir::IrAssign>(instruction)) {
        if (IsFprName(assign->Destination)) state[FprBase(assign->Destination)] = false;
    } else if (const auto* load = ir::IrGetIf<ir::IrLoad>(instruction)) {
        if (IsFprName(load->Destination)) state[FprBase(load->Destination)] = false;
    } else if (const auto* call = ir::IrGetIf<ir::IrCall>(instruction)) {
        if (IsFprName(call->Destination)) {
            state[FprBase(call->Destination)] = false;
        } else if (IsNullOrWhiteSpace(call->Destination) && ir::GuestTargetParser::IsGuestCallTarget(call->Target)) {
            state.clear();
        }
    } else if (ir::IrIs<ir::IrIndirectCall>(instruction)) {
        state.clear();
    }
}

// The first later access of the block to the slot's bytes, when it is an unclaimed 4-byte load of
// the low word; -1 otherwise.
int TryFindFctiwLowWordLoad(const ir::IrBasicBlock& block, int from, const StackAddressFacts& facts, int offset,
                            const std::set<int>& claimed) {
    const auto& instructions = *block.Instructions;
    // Stops at the first access that overlaps the 8-byte slot. If that access is not the
    // qualifying load, an earlier store or partial read stands in the way, so the answer is -1.
    for (int index = from; index < static_cast<int>(instructions.size()); ++index) {
        StackAccessInfo info;
        if (!PreEmissionIrFacts::TryGetStackAccessInfo(instructions[static_cast<std::size_t>(index)], facts, info) ||
            !PreEmissionIrFacts::Overlaps(info, offset, 8)) {
            continue;
        }
        // Example: for a slot at offset 16, only a 4-byte load at offset 20 qualifies, and a load
        // at 16 ends the search with -1. Claimed loads were already taken by an earlier store of
        // this block.
        const bool qualifies = !info.IsStore && info.SizeBytes == 4 &&
                               static_cast<std::int64_t>(info.Offset) == static_cast<std::int64_t>(offset) + 4 &&
                               !claimed.contains(index) &&
                               ir::IrIs<ir::IrLoad>(instructions[static_cast<std::size_t>(index)]);
        return qualifies ? index : -1;
    }
    return -1;
}

bool HasFprConversion(const ir::IrFunction& function) {
    for (const auto& block : *function.Blocks) {
        for (const auto& instruction : *block.Instructions) {
            const auto* binary = ir::IrGetIf<ir::IrBinary>(instruction);
            if (binary != nullptr && FctiwStackLowWordElision::IsFctiwOp(binary->Op) && IsFprName(binary->Destination)) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

bool FctiwStackLowWordElision::IsFctiwOp(std::string_view op) noexcept {
    return EqualsOrdinalIgnoreCase(op, "fctiw") || EqualsOrdinalIgnoreCase(op, "fctiwz");
}

// Breadth-first search over (block index, start index) states. A path ends at the first access
// that overlaps the slot, so any store overlapping the 8 bytes shields what follows it.
bool FctiwStackLowWordElision::CanRemoveFctiwStackStore(const analysis::ssa::IrCfg& cfg, std::string_view blockLabel,
                                                        int startIndex, const StackAddressFacts& facts, int offset) {
    std::set<std::pair<int, int>> visited;
    std::deque<std::pair<int, int>> queue;
    const int first = cfg.IndexOf(blockLabel);
    // An unknown label leaves no path to follow, so the store counts as removable.
    if (first < 0) return true;
    queue.emplace_back(first, startIndex);
    while (!queue.empty()) {
        const auto state = queue.front();
        queue.pop_front();
        if (!visited.insert(state).second) continue;
        const auto& instructions = *cfg.BlockAt(state.first).Instructions;
        bool pathEnded = false;
        for (std::size_t index = state.second < 0 ? 0 : static_cast<std::size_t>(state.second);
             index < instructions.size(); ++index) {
            const ir::IrInstruction& instruction = instructions[index];
            // A barrier may observe memory, so the store must stay.
            if (PreEmissionIrFacts::IsGuestMemoryBarrier(instruction)) return false;
            StackAccessInfo info;
            if (PreEmissionIrFacts::TryGetStackAccessInfo(instruction, facts, info) &&
                PreEmissionIrFacts::Overlaps(info, offset, 8)) {
                if (!info.IsStore) return false;
                pathEnded = true;
                break;
            }
        }
        // A path that runs off a block's end goes on to each successor from index 0. A block
        // without successors ends the path with no read.
        if (!pathEnded) {
            for (const int successor : cfg.SuccessorIndices(state.first)) queue.emplace_back(successor, 0);
        }
    }
    return true;
}

ir::IrFunction FctiwStackLowWordElision::ElideFctiwStackLowWordLoads(
    const ir::IrFunction& function, analysis::representation::RepresentationEnvironment& representations) {
    // Only a store of a converted FPR starts a rewrite, and most functions convert none: those
    // skip the stack facts and the graph.
    if (!HasFprConversion(function)) return function;
    // The facts and the graph describe the unmodified function, so every index found below refers
    // to the original block contents.
    const StackAddressFacts facts = StackAddressFacts::Build(function);
    const auto cfg = analysis::ssa::IrCfg::Build(function);
    int counter = 0;
    bool changed = false;
    std::vector<ir::IrBasicBlock> blocks;
    blocks.reserve(function.Blocks->size());
    for (const auto& block : *function.Blocks) {
        ConvertedFprState state;
        std::map<int, std::vector<ir::IrInstruction>> insertions;
        std::map<int, ir::IrInstruction> replacements;
        std::set<int> removed;
        std::set<int> claimed;
        const auto& instructions = *block.Instructions;
        for (int index = 0; index < static_cast<int>(instructions.size()); ++index) {
            const ir::IrInstruction& instruction = instructions[static_cast<std::size_t>(index)];
            const auto* store = ir::IrGetIf<ir::IrStore>(instruction);
            std::int32_t offset = 0;
            // Candidates are 8-byte stores whose source FPR currently holds a conversion result
            // and whose address resolves to a stack offset.
            if (store != nullptr && store->SizeBytes == 8 && store->Source.IsRegister() && store->Source.RegisterName &&
                IsFprName(*store->Source.RegisterName)) {
                const auto converted = state.find(FprBase(*store->Source.RegisterName));
                if (converted != state.end() && converted->second && facts.TryResolve(store->Address, offset)) {
                    const int load = TryFindFctiwLowWordLoad(block, index + 1, facts, offset, claimed);
                    if (load >= 0) {
                        // The extraction is placed before the store, where the FPR still holds the
                        // converted value. The counter runs across all blocks, so names stay
                        // unique within the function.
                        const std::string word = "fctiwzword" + std::to_string(counter);
                        insertions[index].push_back(
                            ir::IrBinary{word, store->Source, ir::IrValue::Imm(0), "fpr_low_word"});
                        const auto& original = *ir::IrGetIf<ir::IrLoad>(instructions[static_cast<std::size_t>(load)]);
                        replacements.insert_or_assign(load, ir::IrAssign{original.Destination, ir::IrValue::Register(word)});
                        // The search starts just after the reload, since the replaced load no
                        // longer reads the slot. The store is kept whenever a later read might
                        // still see it.
                        if (CanRemoveFctiwStackStore(*cfg, block.Label, load + 1, facts, offset)) removed.insert(index);
                        claimed.insert(load);
                        representations.Unify(word, analysis::representation::ValueRepresentation::UInt32());
                        ++counter;
                    }
                }
            }
            // State is updated after the candidate check, so a store sees its FPR as set by
            // earlier instructions only.
            UpdateConvertedFprState(instruction, state);
        }
        if (insertions.empty() && replacements.empty() && removed.empty()) {
            blocks.push_back(block);
            continue;
        }
        changed = true;
        std::vector<ir::IrInstruction> rebuilt;
        rebuilt.reserve(instructions.size() + insertions.size());
        // Insertions go in before the instruction at their index even when that store is removed,
        // so the extracted word still comes before the replaced load.
        for (int index = 0; index < static_cast<int>(instructions.size()); ++index) {
            if (const auto inserted = insertions.find(index); inserted != insertions.end()) {
                rebuilt.insert(rebuilt.end(), inserted->second.begin(), inserted->second.end());
            }
            if (removed.contains(index)) continue;
            const auto replaced = replacements.find(index);
            rebuilt.push_back(replaced != replacements.end() ? replaced->second
                                                             : instructions[static_cast<std::size_t>(index)]);
        }
        blocks.push_back(ir::IrBasicBlock{block.Label, ir::MakeIrInstructionList(std::move(rebuilt))});
    }
    if (!changed) return function;
    return ir::IrFunction{function.Name, function.EntryLabel, ir::MakeIrBlockList(std::move(blocks))};
}

}  // namespace kavrel::core::codegen
