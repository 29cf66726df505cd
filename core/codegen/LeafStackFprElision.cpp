/*
 * Two IR-to-IR rewrites that remove stack traffic for nonvolatile FPRs, each returning a new
 * function built by Rebuild or the input unchanged. ElideLeafStackFprSaveRestore works on an
 * eligible leaf with exactly one return. It finds an 8-byte store of an FPR in the entry block and
 * its matching load in the return block, optionally joined by a paired-single save and restore of
 * the 8 bytes above. The store goes away, the load becomes a copy from a local, and the local is
 * filled by a prologue at the start of the entry block. ElideOverwrittenPsqStackLoads drops
 * paired-single loads whose register is reloaded at once by a scalar load from the slot below.
 * Both rewrites also drop address temporaries that only fed a removed access.
 */
#include "core/codegen/LeafStackFprElision.h"

#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "core/Text.h"
#include "core/codegen/LeafRegisterCacheEligibility.h"
#include "core/codegen/PreEmissionIrFacts.h"
#include "core/codegen/RegisterAccess.h"
#include "core/ir/IrRegisterDataFlow.h"

namespace kavrel::core::codegen {

namespace {

using analysis::representation::StackAddressFacts;

// Block label and index: labels compare ordinally.
using InstructionKey = std::pair<std::string, int>;

// The key leaves out Order and names an instruction by its label and its position in its own block
// in the unmodified function, which is how Rebuild matches removals and replacements.
InstructionKey KeyOf(const LeafInstructionSite& site) { return {site.BlockLabel, site.Index}; }

// Every load, store or paired-single access that resolves to a frame offset. The list is used only
// to prove that nothing else touches a slot being elided.
struct StackAccess {
    LeafInstructionSite Site;
    int Offset = 0;
    int SizeBytes = 0;
};

// Accesses grouped under an (FPR, offset) key. Direct entries are 8-byte scalar stores and loads
// at that offset. Paired entries are paired-single accesses whose own offset is the key offset
// plus 8, so they touch the 8 bytes just above.
struct FprStackSaveSlot {
    std::vector<LeafInstructionSite> DirectStores;
    std::vector<LeafInstructionSite> DirectLoads;
    std::vector<LeafInstructionSite> PairedStores;
    std::vector<LeafInstructionSite> PairedLoads;
};

std::string FprName(int fpr) { return "f" + std::to_string(fpr); }

// Skips the excluded sites, then reports whether any other access overlaps the range that starts
// at offset and spans length bytes. For example, with a slot at 16 and length 16, a 4-byte store
// at 28 overlaps and blocks the elision.
bool HasOverlappingStackAccess(const std::vector<StackAccess>& accesses, const std::set<InstructionKey>& excluded,
                               int offset, int length) {
    for (const StackAccess& access : accesses) {
        if (excluded.contains(KeyOf(access.Site))) continue;
        if (PreEmissionIrFacts::Overlaps(StackAccessInfo{access.Offset, access.SizeBytes, false}, offset, length)) {
            return true;
        }
    }
    return false;
}

// Removes the instructions of `removed` and puts `replacements` in place; `prologue` opens the
// entry block.
ir::IrFunction Rebuild(const ir::IrFunction& function, const std::set<InstructionKey>& removed,
                       const std::map<InstructionKey, ir::IrInstruction>& replacements,
                       const std::vector<ir::IrInstruction>& prologue) {
    std::vector<ir::IrBasicBlock> blocks;
    blocks.reserve(function.Blocks->size());
    for (const auto& block : *function.Blocks) {
        std::vector<ir::IrInstruction> rebuilt;
        // The entry block is found by a case-insensitive label match, and the prologue is placed
        // before its first original instruction.
        if (EqualsOrdinalIgnoreCase(block.Label, function.EntryLabel)) {
            rebuilt.insert(rebuilt.end(), prologue.begin(), prologue.end());
        }
        const auto& instructions = *block.Instructions;
        // The index walks the original instruction list. Keys made against the unmodified function
        // therefore stay valid even though removals shorten the rebuilt block.
        for (int index = 0; index < static_cast<int>(instructions.size()); ++index) {
            const InstructionKey key{block.Label, index};
            if (removed.contains(key)) continue;
            const auto replaced = replacements.find(key);
            // A replacement takes the exact position of the instruction it stands for, so program
            // order is kept.
            rebuilt.push_back(replaced != replacements.end() ? replaced->second
                                                             : instructions[static_cast<std::size_t>(index)]);
        }
        blocks.push_back(ir::IrBasicBlock{block.Label, ir::MakeIrInstructionList(std::move(rebuilt))});
    }
    return ir::IrFunction{function.Name, function.EntryLabel, ir::MakeIrBlockList(std::move(blocks))};
}

// The address temporary of a removed paired-single access goes with it when the access was its only
// reader. Only compiler temporaries qualify: a guest register keeps its value for whoever reads
// the context later.
void RemoveSingleUseAddressTemporary(const std::string& name, const IgnoreCaseOrderedMap<int>& uses,
                                     const IgnoreCaseOrderedMap<LeafInstructionSite>& temporaries,
                                     std::set<InstructionKey>& removed) {
    const auto count = uses.find(name);
    const auto definition = temporaries.find(name);
    // Removal needs three things: exactly one reader in the whole function, a recorded
    // stack-address definition, and a name that PreEmissionIrFacts::IsPureLocal accepts.
    if (count != uses.end() && count->second == 1 && definition != temporaries.end() &&
        PreEmissionIrFacts::IsPureLocal(name)) {
        removed.insert(KeyOf(definition->second));
    }
}

// Whether some call names `target` (spelled exactly, as the stack-access reader compares it).
bool CallsHelper(const ir::IrFunction& function, std::string_view target) {
    for (const auto& block : *function.Blocks) {
        for (const auto& instruction : *block.Instructions) {
            const auto* call = ir::IrGetIf<ir::IrCall>(instruction);
            // The target is matched exactly and case-sensitively, unlike the label and register
            // comparisons elsewhere in this file.
            if (call != nullptr && call->Target == target) return true;
        }
    }
    return false;
}

}  // namespace

std::string LeafStackFprElision::LeafStackSavedFprName(int fpr) {
    // For example, fpr 31 gives "leaf_stack_saved_f31_entry".
    return "leaf_stack_saved_f" + std::to_string(fpr) + "_entry";
}

IgnoreCaseOrderedMap<int> LeafStackFprElision::CountRegisterUses(const ir::IrFunction& function) {
    IgnoreCaseOrderedMap<int> uses;
    for (const auto& block : *function.Blocks) {
        for (const auto& instruction : *block.Instructions) {
            ir::IrRegisterDataFlow::ForEachUse(instruction, [&](std::string_view name) {
                // Counts each reported read of a non-blank name, with keys that ignore case;
                // RemoveSingleUseAddressTemporary relies on a count of exactly 1.
                if (!IsNullOrWhiteSpace(name)) ++uses[std::string(name)];
            });
        }
    }
    return uses;
}

// Records only assignments and binaries whose destination resolves to a stack offset. A later
// definition of the same name replaces an earlier one, so the last one wins. Order counts across
// blocks in list order.
IgnoreCaseOrderedMap<LeafInstructionSite> LeafStackFprElision::CollectStackAddressTemporaryDefinitions(
    const ir::IrFunction& function, const StackAddressFacts& facts) {
    IgnoreCaseOrderedMap<LeafInstructionSite> definitions;
    int order = 0;
    for (const auto& block : *function.Blocks) {
        int index = 0;
        for (const auto& instruction : *block.Instructions) {
            const std::string* destination = nullptr;
            if (const auto* assign = ir::IrGetIf<ir::IrAssign>(instruction)) destination = &assign->Destination;
            if (const auto* binary = ir::IrGetIf<ir::IrBinary>(instruction)) destination = &binary->Destination;
            std::int32_t offset = 0;
            if (destination != nullptr && facts.TryResolveRegister(*destination, offset)) {
                definitions.insert_or_assign(*destination, LeafInstructionSite{block.Label, index, order});
            }
            ++index;
            ++order;
        }
    }
    return definitions;
}

bool LeafStackFprElision::InstructionUsesRegister(const ir::IrInstruction& instruction, std::string_view name) {
    // Compares register bases from RegisterAccess::RegisterBaseSpan, ignoring case, so any
    // spelling with the same base counts as the same register.
    const std::string_view base = RegisterAccess::RegisterBaseSpan(name);
    bool found = false;
    ir::IrRegisterDataFlow::ForEachUse(instruction, [&](std::string_view use) {
        found = found || EqualsOrdinalIgnoreCase(RegisterAccess::RegisterBaseSpan(use), base);
    });
    return found;
}

bool LeafStackFprElision::InstructionDefinesRegister(const ir::IrInstruction& instruction, std::string_view name) {
    const std::string_view base = RegisterAccess::RegisterBaseSpan(name);
    bool found = false;
    ir::IrRegisterDataFlow::ForEachDefinition(instruction, [&](std::string_view definition) {
        found = found || EqualsOrdinalIgnoreCase(RegisterAccess::RegisterBaseSpan(definition), base);
    });
    return found;
}

ir::IrFunction LeafStackFprElision::ElideLeafStackFprSaveRestore(
    const ir::IrFunction& function, analysis::representation::RepresentationEnvironment& representations) {
    // Only functions that pass the leaf check are rewritten; all others are returned as they are.
    if (!LeafRegisterCacheEligibility::FunctionEligibleForLeafRegisterCache(function)) return function;
    const StackAddressFacts facts = StackAddressFacts::Build(function);

    // A single pass records a global Order over all blocks, the return sites, the save and restore
    // candidates per slot, every resolved stack access, and the address register of each paired
    // candidate.
    std::vector<std::pair<const ir::IrInstruction*, LeafInstructionSite>> ordered;
    std::vector<LeafInstructionSite> returns;
    std::map<std::pair<int, int>, FprStackSaveSlot> slots;
    std::vector<StackAccess> accesses;
    std::map<InstructionKey, std::string> psqAddressRegisters;
    int order = 0;
    for (const auto& block : *function.Blocks) {
        int index = 0;
        for (const auto& instruction : *block.Instructions) {
            const LeafInstructionSite site{block.Label, index, order};
            ordered.emplace_back(&instruction, site);
            std::int32_t offset = 0;
            int fpr = -1;
            if (ir::IrIs<ir::IrReturn>(instruction)) {
                returns.push_back(site);
            } else if (const auto* store = ir::IrGetIf<ir::IrStore>(instruction)) {
                if (facts.TryResolve(store->Address, offset)) {
                    accesses.push_back({site, offset, store->SizeBytes});
                    // Every resolved store counts toward the overlap check, but only an 8-byte
                    // store from a nonvolatile FPR becomes a direct save candidate.
                    if (store->SizeBytes == 8 && store->Source.IsRegister() && store->Source.RegisterName &&
                        PreEmissionIrFacts::TryParseNonvolatileFpr(*store->Source.RegisterName, fpr)) {
                        slots[{fpr, offset}].DirectStores.push_back(site);
                    }
                }
            } else if (const auto* load = ir::IrGetIf<ir::IrLoad>(instruction)) {
                if (facts.TryResolve(load->Address, offset)) {
                    accesses.push_back({site, offset, load->SizeBytes});
                    if (load->SizeBytes == 8 && PreEmissionIrFacts::TryParseNonvolatileFpr(load->Destination, fpr)) {
                        slots[{fpr, offset}].DirectLoads.push_back(site);
                    }
                }
            } else if (const auto* call = ir::IrGetIf<ir::IrCall>(instruction)) {
                PsqStackAccess psq;
                if (PreEmissionIrFacts::TryGetPsqStackAccess(*call, facts, psq)) {
                    accesses.push_back({site, psq.Offset, psq.SizeBytes});
                    // Offset > 7 keeps the key offset psq.Offset - 8 non-negative. For example, a
                    // paired access at 24 files under (fpr, 16), next to the scalar slot at 16.
                    if (psq.IsSaveRestoreCandidate && psq.SizeBytes == 8 && psq.Offset > 7) {
                        FprStackSaveSlot& slot = slots[{psq.Fpr, psq.Offset - 8}];
                        // The first argument is taken as the address; only a register address is
                        // remembered for the later temporary cleanup.
                        const ir::IrValue& address = (*call->Arguments)[0];
                        if (address.IsRegister() && address.RegisterName) {
                            psqAddressRegisters[KeyOf(site)] = *address.RegisterName;
                        }
                        (psq.IsStore ? slot.PairedStores : slot.PairedLoads).push_back(site);
                    }
                }
            }
            ++index;
            ++order;
        }
    }
    // The restore has to sit in the one return block before its return, so functions with several
    // returns or no candidate slot are left as they are.
    if (returns.size() != 1 || slots.empty()) return function;
    const LeafInstructionSite& ret = returns.front();
    // The use counts and temporary definitions are made for the first paired slot elided (most
    // functions have none).
    std::optional<IgnoreCaseOrderedMap<int>> uses;
    std::optional<IgnoreCaseOrderedMap<LeafInstructionSite>> temporaries;

    // True when any instruction earlier in global order writes the FPR. The prologue copies the
    // register at the start of the entry block, so a write before the save would make the saved
    // value differ from the copy.
    const auto hasFprDefinitionBefore = [&](int fpr, int before) {
        const std::string name = FprName(fpr);
        for (const auto& [instruction, site] : ordered) {
            if (site.Order >= before) break;
            if (InstructionDefinesRegister(*instruction, name)) return true;
        }
        return false;
    };
    // Both bounds are exclusive. Any read or write of the FPR between the paired restore and the
    // scalar restore rejects the slot, because the removed paired load's value could be observed
    // there.
    const auto hasFprAccessBetween = [&](int fpr, int from, int to) {
        const std::string name = FprName(fpr);
        for (const auto& [instruction, site] : ordered) {
            if (site.Order <= from) continue;
            if (site.Order >= to) break;
            if (InstructionUsesRegister(*instruction, name) || InstructionDefinesRegister(*instruction, name)) return true;
        }
        return false;
    };
    const auto inEntry = [&](const LeafInstructionSite& site) {
        return EqualsOrdinalIgnoreCase(site.BlockLabel, function.EntryLabel);
    };
    const auto inReturnBlock = [&](const LeafInstructionSite& site) {
        return EqualsOrdinalIgnoreCase(site.BlockLabel, ret.BlockLabel);
    };

    std::set<InstructionKey> removed;
    std::map<InstructionKey, ir::IrInstruction> replacements;
    std::set<int> saved;
    for (const auto& [slotKey, slot] : slots) {
        const auto [fpr, offset] = slotKey;
        // A slot needs exactly one scalar save and one scalar restore; duplicates leave the slot
        // in memory.
        if (slot.DirectStores.size() != 1 || slot.DirectLoads.size() != 1) continue;
        const LeafInstructionSite& s = slot.DirectStores.front();
        const LeafInstructionSite& l = slot.DirectLoads.front();
        // The save must be in the entry block and the restore in the return block, ordered save <
        // restore < return in global order.
        if (!inEntry(s) || !inReturnBlock(l) || !(s.Order < l.Order && l.Order < ret.Order)) continue;
        if (hasFprDefinitionBefore(fpr, s.Order)) continue;
        std::set<InstructionKey> excluded{KeyOf(s), KeyOf(l)};
        int length = 8;
        // The paired half is taken only with exactly one store and one load, ordered save < paired
        // store < paired load < restore. Any other mix of paired accesses skips the slot.
        const bool paired = slot.PairedStores.size() == 1 && slot.PairedLoads.size() == 1;
        if (paired) {
            const LeafInstructionSite& ps = slot.PairedStores.front();
            const LeafInstructionSite& pl = slot.PairedLoads.front();
            if (!inEntry(ps) || !inReturnBlock(pl) ||
                !(s.Order < ps.Order && ps.Order < pl.Order && pl.Order < l.Order) ||
                hasFprAccessBetween(fpr, pl.Order, l.Order)) {
                continue;
            }
            excluded.insert(KeyOf(ps));
            excluded.insert(KeyOf(pl));
            // 16 bytes cover the scalar slot and the paired half directly above it.
            length = 16;
        } else if (!slot.PairedStores.empty() || !slot.PairedLoads.empty()) {
            continue;
        }
        // Any access to the covered range other than the elided ones keeps the slot on the stack.
        if (HasOverlappingStackAccess(accesses, excluded, offset, length)) continue;
        saved.insert(fpr);
        removed.insert(KeyOf(s));
        // The save is dropped and the restore becomes a copy from the local. Keys are unique per
        // instruction, so insert_or_assign only ever adds.
        replacements.insert_or_assign(
            KeyOf(l), ir::IrAssign{FprName(fpr), ir::IrValue::Register(LeafStackSavedFprName(fpr))});
        if (paired) {
            // The paired save and restore are removed with no replacement, along with address
            // temporaries that only they read.
            for (const LeafInstructionSite& site : {slot.PairedStores.front(), slot.PairedLoads.front()}) {
                removed.insert(KeyOf(site));
                if (const auto address = psqAddressRegisters.find(KeyOf(site)); address != psqAddressRegisters.end()) {
                    // The use counts and temporary definitions are computed once, from the
                    // unmodified function, the first time they are needed.
                    if (!uses) {
                        uses.emplace(CountRegisterUses(function));
                        temporaries.emplace(CollectStackAddressTemporaryDefinitions(function, facts));
                    }
                    RemoveSingleUseAddressTemporary(address->second, *uses, *temporaries, removed);
                }
            }
        }
    }
    // No slot qualified, so the function is returned unchanged and no representation is added.
    if (saved.empty()) return function;

    std::vector<ir::IrInstruction> prologue;
    for (const int fpr : saved) {
        // Each local is given a Double representation before its prologue copy. The set yields
        // ascending FPR numbers, which fixes the order of the prologue.
        representations.Unify(LeafStackSavedFprName(fpr), analysis::representation::ValueRepresentation::Double());
        prologue.push_back(ir::IrAssign{LeafStackSavedFprName(fpr), ir::IrValue::Register(FprName(fpr) + "_0")});
    }
    return Rebuild(function, removed, replacements, prologue);
}

ir::IrFunction LeafStackFprElision::ElideOverwrittenPsqStackLoads(const ir::IrFunction& function) {
    // Only a paired-single load can be overwritten; a function without one skips the stack facts.
    if (!CallsHelper(function, "PPC_PsqL")) return function;
    const StackAddressFacts facts = StackAddressFacts::Build(function);
    // The use counts and temporary definitions are made for the first overwritten load (most
    // functions have none).
    std::optional<IgnoreCaseOrderedMap<int>> uses;
    std::optional<IgnoreCaseOrderedMap<LeafInstructionSite>> temporaries;
    std::set<InstructionKey> removed;
    for (const auto& block : *function.Blocks) {
        const auto& instructions = *block.Instructions;
        // The loop stops one short of the end because the last instruction has no follower that
        // could overwrite it.
        for (std::size_t index = 0; index + 1 < instructions.size(); ++index) {
            const auto* call = ir::IrGetIf<ir::IrCall>(instructions[index]);
            PsqStackAccess psq;
            if (call == nullptr || !PreEmissionIrFacts::TryGetPsqStackAccess(*call, facts, psq) || psq.IsStore ||
                !psq.IsSaveRestoreCandidate || psq.SizeBytes != 8 || psq.Offset <= 7) {
                continue;
            }
            // TryFindOverwritingScalarFprLoad: the 8-byte scalar restore of the same register from
            // the slot below must follow before anything reads, writes or leaves.
            const std::string name = FprName(psq.Fpr);
            bool overwritten = false;
            // Comments and traces are skipped. The overwriting-load test runs before the stop
            // test, so the scalar load, which defines the register, is accepted rather than ending
            // the scan.
            for (std::size_t next = index + 1; next < instructions.size(); ++next) {
                const ir::IrInstruction& instruction = instructions[next];
                if (ir::IrIs<ir::IrComment>(instruction) || ir::IrIs<ir::IrTracePpc>(instruction)) continue;
                if (const auto* load = ir::IrGetIf<ir::IrLoad>(instruction)) {
                    std::int32_t offset = 0;
                    int fpr = -1;
                    if (load->SizeBytes == 8 && PreEmissionIrFacts::TryParseNonvolatileFpr(load->Destination, fpr) &&
                        fpr == psq.Fpr && facts.TryResolve(load->Address, offset) && offset == psq.Offset - 8) {
                        overwritten = true;
                        break;
                    }
                }
                if (ir::IrIs<ir::IrCall>(instruction) || ir::IrIs<ir::IrIndirectCall>(instruction) ||
                    ir::IrIs<ir::IrBranch>(instruction) || ir::IrIs<ir::IrJump>(instruction) ||
                    ir::IrIs<ir::IrIndirectJump>(instruction) || ir::IrIs<ir::IrJumpTable>(instruction) ||
                    ir::IrIs<ir::IrReturn>(instruction) || InstructionUsesRegister(instruction, name) ||
                    InstructionDefinesRegister(instruction, name)) {
                    break;
                }
            }
            if (!overwritten) continue;
            // Only the paired load is removed; the scalar load stays and gives the register its
            // value.
            removed.insert({block.Label, static_cast<int>(index)});
            const ir::IrValue& address = (*call->Arguments)[0];
            if (address.IsRegister() && address.RegisterName) {
                if (!uses) {
                    uses.emplace(CountRegisterUses(function));
                    temporaries.emplace(CollectStackAddressTemporaryDefinitions(function, facts));
                }
                RemoveSingleUseAddressTemporary(*address.RegisterName, *uses, *temporaries, removed);
            }
        }
    }
    if (removed.empty()) return function;
    // This pass removes instructions only, so no replacements and no prologue are passed.
    return Rebuild(function, removed, {}, {});
}

}  // namespace kavrel::core::codegen
