// SSA conversion, renaming half: every definition gets its own version (base name, "_", a number
// counted per base from 0 in walk order), every use the version that reaches it down the
// dominator tree, and every phi the version flowing in from each predecessor.
//
// The walk over the dominator tree uses an explicit stack of enter and leave markers, so deep
// functions cannot exhaust the native stack. A base read before any definition of it gets a fresh
// version at that read which stays on its stack for the rest of the walk: it stands for the value
// the register held on entry. Base names share one stack and counter ignoring letter case; each
// version keeps the spelling of the name it was made from. Blocks the walk never enters (no chain
// of immediate dominators to the entry) keep their instructions as they were.

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/Errors.h"
#include "core/Text.h"
#include "core/analysis/ssa/SsaTransformer.h"
#include "core/ir/IrRegisterDataFlow.h"
#include "core/ir/RegisterNameUtils.h"

namespace kavrel::core::analysis::ssa {

namespace {

struct VersionStack {
    std::vector<std::string> Stack;
    std::size_t Next = 0;
};

class Renamer {
public:
    // A new version of the name's base, pushed on the base's stack.
    std::string NewVersion(std::string_view name) {
        const std::string_view base = ir::RegisterNameUtils::StripNumericSuffixSpan(name);
        return NewVersion(base, StackOf(base));
    }

    // A new version of `base`, whose stack is `versions`, spelled like `base`.
    static std::string NewVersion(std::string_view base, VersionStack& versions) {
        std::string version;
        version.reserve(base.size() + 4);
        version.append(base).append("_").append(std::to_string(versions.Next));
        ++versions.Next;
        versions.Stack.push_back(version);
        return version;
    }

    // A definition: a new version, recorded in the current block's push list so that leaving the
    // block pops it again.
    std::string Define(std::string_view name) {
        const std::string_view base = ir::RegisterNameUtils::StripNumericSuffixSpan(name);
        VersionStack& versions = StackOf(base);
        pushes_->push_back(&versions);
        return NewVersion(base, versions);
    }

    // The version a read of the name sees (a fresh entry version when none is current).
    std::string Current(std::string_view name) {
        const std::string_view base = ir::RegisterNameUtils::StripNumericSuffixSpan(name);
        auto it = stacks_.find(base);
        if (it != stacks_.end() && !it->second.Stack.empty()) return it->second.Stack.back();
        return NewVersion(base);
    }

    // Current for a base whose stack is already known.
    static std::string Current(std::string_view base, VersionStack& versions) {
        return versions.Stack.empty() ? NewVersion(base, versions) : versions.Stack.back();
    }

    void SetPushList(std::vector<VersionStack*>* pushes) noexcept { pushes_ = pushes; }
    VersionStack& StackOf(std::string_view base) {
        auto it = stacks_.find(base);
        if (it == stacks_.end()) it = stacks_.emplace(std::string(base), VersionStack{}).first;
        return it->second;
    }

    ir::IrValue RenameValue(const ir::IrValue& value) {
        if (!value.IsRegister() || !value.RegisterName.has_value()) return value;
        return ir::IrValue::Register(Current(*value.RegisterName));
    }

    ir::IrAddress RenameAddress(const ir::IrAddress& address) {
        return ir::IrAddress{Current(address.Base), address.Offset};
    }

    ir::IrValueList RenameArguments(const ir::IrValueList& arguments) {
        if (arguments == ir::AbiCallArguments()) return RenameAbiArguments();
        std::vector<ir::IrValue> renamed;
        renamed.reserve(arguments->size());
        for (const ir::IrValue& argument : *arguments) renamed.push_back(RenameValue(argument));
        return ir::MakeIrValueList(std::move(renamed));
    }

    // The shared argument list of guest calls (21 registers, on every call): its stacks are looked
    // up once per function rather than once per call. Stacks never move once made.
    ir::IrValueList RenameAbiArguments() {
        const std::vector<ir::IrValue>& arguments = *ir::AbiCallArguments();
        if (abiStacks_.empty()) {
            abiStacks_.reserve(arguments.size());
            for (const ir::IrValue& argument : arguments) {
                const std::string_view base = ir::RegisterNameUtils::StripNumericSuffixSpan(*argument.RegisterName);
                abiStacks_.emplace_back(base, &StackOf(base));
            }
        }
        std::vector<ir::IrValue> renamed;
        renamed.reserve(abiStacks_.size());
        for (const auto& [base, versions] : abiStacks_) renamed.push_back(ir::IrValue::Register(Current(base, *versions)));
        return ir::MakeIrValueList(std::move(renamed));
    }

    std::string DefineCallResult(const std::string& destination) {
        return IsNullOrWhiteSpace(destination) ? std::string() : Define(destination);
    }

    // Uses are rewritten before the definition gets its version, so "r3 = r3 + 1" reads the old
    // version and defines a new one.
    ir::IrInstruction RenameInstruction(const ir::IrInstruction& instruction) {
        using namespace ir;
        switch (KindOf(instruction)) {
            case IrInstructionKind::Assign: {
                const auto& r = *IrGetIf<IrAssign>(instruction);
                IrValue value = RenameValue(r.Value);
                return IrAssign{Define(r.Destination), std::move(value)};
            }
            case IrInstructionKind::Binary: {
                const auto& r = *IrGetIf<IrBinary>(instruction);
                IrValue left = RenameValue(r.Left);
                IrValue right = RenameValue(r.Right);
                return IrBinary{Define(r.Destination), std::move(left), std::move(right), r.Op};
            }
            case IrInstructionKind::Load: {
                const auto& r = *IrGetIf<IrLoad>(instruction);
                IrAddress address = RenameAddress(r.Address);
                return IrLoad{Define(r.Destination), std::move(address), r.SizeBytes};
            }
            case IrInstructionKind::Store: {
                const auto& r = *IrGetIf<IrStore>(instruction);
                IrAddress address = RenameAddress(r.Address);
                IrValue source = RenameValue(r.Source);
                return IrStore{std::move(address), std::move(source), r.SizeBytes};
            }
            case IrInstructionKind::Call: {
                const auto& r = *IrGetIf<IrCall>(instruction);
                IrValueList arguments = RenameArguments(r.Arguments);
                return IrCall{DefineCallResult(r.Destination), r.Target, std::move(arguments)};
            }
            case IrInstructionKind::IndirectCall: {
                const auto& r = *IrGetIf<IrIndirectCall>(instruction);
                IrValue target = RenameValue(r.Target);
                IrValueList arguments = RenameArguments(r.Arguments);
                return IrIndirectCall{DefineCallResult(r.Destination), std::move(target), std::move(arguments)};
            }
            case IrInstructionKind::SetCrField: {
                // The field it writes is named by its index and is not versioned.
                const auto& r = *IrGetIf<IrSetCrField>(instruction);
                IrValue left = RenameValue(r.Left);
                IrValue right = RenameValue(r.Right);
                return IrSetCrField{r.FieldIndex, std::move(left), std::move(right), r.IsUnsigned};
            }
            case IrInstructionKind::Branch: {
                // A "raw" branch carries C++ text in ConditionRegister, which is not a name.
                const auto& r = *IrGetIf<IrBranch>(instruction);
                if (!ir::IrRegisterDataFlow::IsRegisterName(r.ConditionRegister)) return instruction;
                return IrBranch{r.Condition, r.TrueLabel, r.FalseLabel, Current(r.ConditionRegister)};
            }
            case IrInstructionKind::IndirectJump: {
                const auto& r = *IrGetIf<IrIndirectJump>(instruction);
                return IrIndirectJump{RenameValue(r.Target)};
            }
            case IrInstructionKind::JumpTable: {
                const auto& r = *IrGetIf<IrJumpTable>(instruction);
                return IrJumpTable{Current(r.Selector), r.Cases};
            }
            case IrInstructionKind::Return: {
                const auto& r = *IrGetIf<IrReturn>(instruction);
                if (!r.Value.has_value()) return instruction;
                return IrReturn{RenameValue(*r.Value)};
            }
            default:
                // Phis are handled by the walk; jumps, comments, traces and the rest carry no names.
                return instruction;
        }
    }

private:
    std::unordered_map<std::string, VersionStack, OrdinalIgnoreCaseHash, OrdinalIgnoreCaseEqual> stacks_;
    std::vector<VersionStack*>* pushes_ = nullptr;
    std::vector<std::pair<std::string_view, VersionStack*>> abiStacks_;
};

// A phi of a block being renamed: its stack is looked up once, its sources gathered in place
// as predecessors are walked, and the instruction is rebuilt once at the end.
struct PendingPhi {
    std::size_t Position;
    std::string_view Base;
    VersionStack* Versions;
    std::string Destination;
    ir::IrPhiSourceMap Sources;
};

}  // namespace

ir::IrFunction SsaTransformer::RenameToSsa(const ir::IrFunction& function, const IrCfg& cfg,
                                           const ImmediateDominatorMap& immediateDominators) {
    std::vector<std::vector<int>> children(cfg.BlockCount());
    for (const auto& [label, dominator] : immediateDominators) {
        if (!dominator.has_value()) continue;
        const int block = cfg.IndexOf(label);
        const int parent = cfg.IndexOf(*dominator);
        if (block < 0) throw KeyNotFoundError("The given key '" + label + "' was not present in the dictionary.");
        if (parent < 0) throw KeyNotFoundError("The given key '" + *dominator + "' was not present in the dictionary.");
        children[static_cast<std::size_t>(parent)].push_back(block);
    }
    return RenameToSsa(function, cfg, children);
}

ir::IrFunction SsaTransformer::RenameToSsa(const ir::IrFunction& function, const IrCfg& cfg,
                                           const std::vector<std::vector<int>>& children) {
    const std::vector<ir::IrBasicBlock>& blocks = *function.Blocks;
    const std::size_t n = cfg.BlockCount();

    // Source blocks and pending phis by graph index (the function's blocks are the graph's).
    Renamer renamer;
    std::vector<const ir::IrBasicBlock*> source(n, nullptr);
    std::vector<std::vector<PendingPhi>> phis(n);
    for (const ir::IrBasicBlock& block : blocks) {
        const std::size_t index = static_cast<std::size_t>(cfg.IndexOf(block.Label));
        source[index] = &block;
        const std::vector<ir::IrInstruction>& list = *block.Instructions;
        for (std::size_t k = 0; k < list.size(); ++k) {
            const ir::IrPhi* phi = ir::IrGetIf<ir::IrPhi>(list[k]);
            if (phi == nullptr) continue;
            const std::string_view base = ir::RegisterNameUtils::StripNumericSuffixSpan(phi->Destination);
            phis[index].push_back(PendingPhi{k, base, &renamer.StackOf(base), phi->Destination, *phi->Sources});
        }
    }

    const int entry = cfg.IndexOf(cfg.EntryLabel());
    if (entry < 0) {
        throw KeyNotFoundError("The given key '" + cfg.EntryLabel() + "' was not present in the dictionary.");
    }

    struct WorkItem {
        int Block;
        // Empty for an enter request; the index of the block's push list for a leave marker.
        std::ptrdiff_t PushList;
    };
    std::vector<std::vector<ir::IrInstruction>> working(n);
    std::vector<std::vector<VersionStack*>> pushLists;
    std::vector<bool> onPath(n, false);
    std::vector<bool> entered(n, false);
    std::vector<WorkItem> work{{entry, -1}};

    while (!work.empty()) {
        const WorkItem item = work.back();
        work.pop_back();
        const std::size_t block = static_cast<std::size_t>(item.Block);

        if (item.PushList >= 0) {
            std::vector<VersionStack*>& pushes = pushLists[static_cast<std::size_t>(item.PushList)];
            for (auto it = pushes.rbegin(); it != pushes.rend(); ++it) (*it)->Stack.pop_back();
            pushes.clear();
            onPath[block] = false;
            continue;
        }

        // The entry is entered under the entry label as the function spells it, every other block
        // under its own label; phi sources are keyed by that spelling.
        const std::string& label = item.Block == entry ? cfg.EntryLabel() : cfg.LabelAt(item.Block);
        if (onPath[block]) {
            throw InvalidOperationError("Cycle in dominator tree while renaming block " + label + ".");
        }
        onPath[block] = true;
        // A dominator map that lists a block under two parents enters it twice; the second visit
        // renames what the first produced. A graph block the function lacks renames nothing.
        std::vector<ir::IrInstruction>& list = working[block];
        const std::vector<ir::IrInstruction> previous = std::move(list);
        const std::vector<ir::IrInstruction>& original =
            entered[block] || source[block] == nullptr ? previous : *source[block]->Instructions;
        list.clear();
        entered[block] = true;
        const std::ptrdiff_t pushIndex = static_cast<std::ptrdiff_t>(pushLists.size());
        pushLists.emplace_back();
        renamer.SetPushList(&pushLists.back());

        for (PendingPhi& phi : phis[block]) {
            phi.Destination = Renamer::NewVersion(phi.Base, *phi.Versions);
            pushLists.back().push_back(phi.Versions);
        }
        list.reserve(original.size());
        for (const ir::IrInstruction& instruction : original) {
            // A phi keeps its slot here and is rebuilt from its pending record at the end.
            list.push_back(ir::IrIs<ir::IrPhi>(instruction) ? instruction : renamer.RenameInstruction(instruction));
        }

        for (int successor : cfg.SuccessorIndices(item.Block)) {
            for (PendingPhi& phi : phis[static_cast<std::size_t>(successor)]) {
                phi.Sources.Set(label, Renamer::Current(phi.Base, *phi.Versions));
            }
        }

        work.push_back({item.Block, pushIndex});
        const std::vector<int>& kids = children[block];
        for (auto it = kids.rbegin(); it != kids.rend(); ++it) work.push_back({*it, -1});
    }

    std::vector<ir::IrBasicBlock> result;
    result.reserve(blocks.size());
    for (const ir::IrBasicBlock& block : blocks) {
        const std::size_t index = static_cast<std::size_t>(cfg.IndexOf(block.Label));
        if (!entered[index]) {
            result.push_back(block);
            continue;
        }
        std::vector<ir::IrInstruction>& list = working[index];
        for (PendingPhi& phi : phis[index]) {
            list[phi.Position] = ir::IrPhi{std::move(phi.Destination), ir::MakeIrPhiSources(std::move(phi.Sources))};
        }
        result.push_back(ir::IrBasicBlock{block.Label, ir::MakeIrInstructionList(std::move(list))});
    }
    return ir::IrFunction{function.Name, function.EntryLabel, ir::MakeIrBlockList(std::move(result))};
}

}  // namespace kavrel::core::analysis::ssa
