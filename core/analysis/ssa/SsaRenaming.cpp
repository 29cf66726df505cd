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

#include <algorithm>
#include <charconv>
#include <deque>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/Errors.h"
#include "core/Text.h"
#include "core/analysis/ssa/FixedRegisterNames.h"
#include "core/analysis/ssa/FlatNameTable.h"
#include "core/analysis/ssa/SsaTransformer.h"
#include "core/ir/IrRegisterDataFlow.h"
#include "core/ir/RegisterNameUtils.h"

namespace kavrel::core::analysis::ssa {

namespace {

// A version on a base's stack: where its name (the spelling of the name it was made from, "_" and
// its number, composed once) lies in the renamer's character buffer, and the version under it (-1
// for none). Every base's stack is a chain through one array of versions, so pushing allocates
// nothing per base, and every name lives in one buffer.
struct Version {
    std::uint32_t Offset;
    std::uint32_t Length;
    int Below;
};


class Renamer {
public:
    // Forgets the previous function; the tables keep their capacity, so a thread that renames
    // function after function allocates only when a function needs more room than any before.
    void Reset(std::size_t expectedVersions) {
        bases_.Clear();
        top_.assign(kFixedRegisterNames, -1);
        next_.assign(kFixedRegisterNames, 0);
        versions_.clear();
        versions_.reserve(expectedVersions);
        used_ = 0;
        if (chars_.size() < expectedVersions * 8) chars_.resize(expectedVersions * 8);
        pushes_.clear();
        pushes_.reserve(expectedVersions);
        abiList_.reset();
        abiTops_.clear();
    }

    // The stack of a base name (bases equal ignoring case share one), made on first sight.
    int StackOf(std::string_view base) {
        if (const int fixed = FixedRegisterNumber(base); fixed >= 0) return fixed;
        const int id = bases_.Intern(base);
        if (static_cast<std::size_t>(id) == top_.size()) {
            top_.push_back(-1);
            next_.push_back(0);
        }
        return id;
    }

    // The base of a name and its stack.
    std::pair<std::string_view, int> BaseOf(std::string_view name) {
        if (const int fixed = FixedRegisterNumber(name); fixed >= 0) return {name, fixed};
        const std::string_view base = ir::RegisterNameUtils::StripNumericSuffixSpan(name);
        return {base, StackOf(base)};
    }

    // A new version of `base`, whose stack is `id`, spelled like `base`; returns its name, which
    // stays valid until the next version is made.
    std::string_view NewVersion(std::string_view base, int id) {
        const std::size_t stack = static_cast<std::size_t>(id);
        // The buffer only grows; `used_` is how much of it holds names, so writing a name neither
        // clears bytes nor shrinks anything.
        const std::size_t offset = used_;
        const std::size_t room = offset + base.size() + 21;
        if (chars_.size() < room) chars_.resize(std::max(chars_.size() * 2, room));
        char* out = chars_.data() + offset;
        for (std::size_t i = 0; i < base.size(); ++i) out[i] = base[i];
        char* digits = out + base.size();
        *digits++ = '_';
        const std::uint64_t number = next_[stack]++;
        char* end = number < 10 ? (*digits = static_cast<char>('0' + number), digits + 1)
                                : std::to_chars(digits, chars_.data() + chars_.size(), number).ptr;
        const std::size_t length = static_cast<std::size_t>(end - out);
        used_ = offset + length;
        versions_.push_back(Version{static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(length), top_[stack]});
        top_[stack] = static_cast<int>(versions_.size() - 1);
        return std::string_view(out, length);
    }

    std::string_view NameOf(int version) const noexcept {
        const Version& v = versions_[static_cast<std::size_t>(version)];
        return std::string_view(chars_.data() + v.Offset, v.Length);
    }

    // Where the current block's definitions start on the push list; leaving the block pops them.
    std::size_t Mark() const noexcept { return pushes_.size(); }
    void PopTo(std::size_t mark) {
        while (pushes_.size() > mark) {
            const std::size_t stack = static_cast<std::size_t>(pushes_.back());
            top_[stack] = versions_[static_cast<std::size_t>(top_[stack])].Below;
            pushes_.pop_back();
        }
    }

    // A new version that leaving the current block pops again.
    std::string_view Push(std::string_view base, int id) {
        pushes_.push_back(id);
        return NewVersion(base, id);
    }

    // The version a read of a base whose stack is known sees (a fresh entry version when none is
    // current; it stays on the stack for the rest of the walk). Valid until the next version.
    std::string_view CurrentView(std::string_view base, int id) {
        const int top = top_[static_cast<std::size_t>(id)];
        return top < 0 ? NewVersion(base, id) : NameOf(top);
    }
    std::string Current(std::string_view base, int id) { return std::string(CurrentView(base, id)); }

    // The renaming rewrites a copy of each record in place: the record's own strings take the new
    // names (short names fit their inline buffers), so nothing is built twice or moved.

    // A definition: a new version, popped when the walk leaves the block.
    void DefineInPlace(std::string& name) {
        const auto [base, id] = BaseOf(name);
        name.assign(Push(base, id));
    }

    // A read of a name gets the version current there.
    void UseInPlace(std::string& name) {
        const auto [base, id] = BaseOf(name);
        name.assign(CurrentView(base, id));
    }

    // A register operand gets the current version of its name and, as a value made by
    // IrValue::Register, no constant.
    void UseInPlace(ir::IrValue& value) {
        if (!value.IsRegister() || !value.RegisterName.has_value()) return;
        UseInPlace(*value.RegisterName);
        value.Constant.reset();
    }

    ir::IrValueList RenameArguments(const ir::IrValueList& arguments) {
        if (arguments == ir::AbiCallArguments() && AbiArgumentsHaveFixedStacks()) return RenameAbiArguments();
        std::vector<ir::IrValue> renamed(arguments->begin(), arguments->end());
        for (ir::IrValue& argument : renamed) UseInPlace(argument);
        return ir::MakeIrValueList(std::move(renamed));
    }

    // The shared argument list of guest calls (21 registers, on every call). Consecutive calls
    // mostly differ in a few of them (the arguments just set up), so each renamed list starts as
    // a copy of the one before and only the registers whose current version changed since are
    // renamed again; when none changed, the calls share the list.
    ir::IrValueList RenameAbiArguments() {
        const std::vector<ir::IrValue>& arguments = *ir::AbiCallArguments();
        const std::vector<int>& stacks = AbiArgumentStacks();
        auto changed = [this, &stacks](std::size_t k) {
            const int top = top_[static_cast<std::size_t>(stacks[k])];
            return top < 0 || top != abiTops_[k];
        };
        if (abiList_ != nullptr) {
            bool any = false;
            for (std::size_t k = 0; k < stacks.size() && !any; ++k) any = changed(k);
            if (!any) return abiList_;
        } else {
            abiTops_.assign(stacks.size(), -1);
        }
        std::vector<ir::IrValue> renamed(abiList_ != nullptr ? *abiList_ : arguments);
        // In argument order, so that entry versions made here are numbered as before.
        for (std::size_t k = 0; k < stacks.size(); ++k) {
            if (!changed(k)) continue;
            renamed[k].RegisterName->assign(CurrentView(*arguments[k].RegisterName, stacks[k]));
            abiTops_[k] = top_[static_cast<std::size_t>(stacks[k])];
        }
        abiList_ = ir::MakeIrValueList(std::move(renamed));
        return abiList_;
    }

    static bool AbiArgumentsHaveFixedStacks() {
        static const bool fixed = [] {
            for (const ir::IrValue& argument : *ir::AbiCallArguments()) {
                if (!argument.IsRegister() || argument.Constant.has_value() ||
                    FixedRegisterNumber(argument.RegisterName.value_or("")) < 0) {
                    return false;
                }
            }
            return true;
        }();
        return fixed;
    }

    // The stacks of the guest-call argument registers, all common registers with fixed stacks.
    static const std::vector<int>& AbiArgumentStacks() {
        static const std::vector<int> stacks = [] {
            std::vector<int> numbers;
            for (const ir::IrValue& argument : *ir::AbiCallArguments()) {
                numbers.push_back(FixedRegisterNumber(argument.RegisterName.value_or("")));
            }
            return numbers;
        }();
        return stacks;
    }

    // A call's result, when it has one; a blank destination becomes empty.
    void DefineCallResultInPlace(std::string& destination) {
        if (IsNullOrWhiteSpace(destination)) {
            destination.clear();
        } else {
            DefineInPlace(destination);
        }
    }

    // Appends the renamed instruction to `out`. Uses are rewritten before the definition gets its
    // version, so "r3 = r3 + 1" reads the old version and defines a new one.
    void RenameInto(const ir::IrInstruction& instruction, std::vector<ir::IrInstruction>& out) {
        using namespace ir;
        IrInstruction& copy = out.emplace_back(instruction);
        switch (KindOf(copy)) {
            case IrInstructionKind::Assign: {
                auto& r = std::get<IrAssign>(copy);
                UseInPlace(r.Value);
                DefineInPlace(r.Destination);
                return;
            }
            case IrInstructionKind::Binary: {
                auto& r = std::get<IrBinary>(copy);
                UseInPlace(r.Left);
                UseInPlace(r.Right);
                DefineInPlace(r.Destination);
                return;
            }
            case IrInstructionKind::Load: {
                auto& r = std::get<IrLoad>(copy);
                UseInPlace(r.Address.Base);
                DefineInPlace(r.Destination);
                return;
            }
            case IrInstructionKind::Store: {
                auto& r = std::get<IrStore>(copy);
                UseInPlace(r.Address.Base);
                UseInPlace(r.Source);
                return;
            }
            case IrInstructionKind::Call: {
                auto& r = std::get<IrCall>(copy);
                r.Arguments = RenameArguments(r.Arguments);
                DefineCallResultInPlace(r.Destination);
                return;
            }
            case IrInstructionKind::IndirectCall: {
                auto& r = std::get<IrIndirectCall>(copy);
                UseInPlace(r.Target);
                r.Arguments = RenameArguments(r.Arguments);
                DefineCallResultInPlace(r.Destination);
                return;
            }
            case IrInstructionKind::SetCrField: {
                // The field it writes is named by its index and is not versioned.
                auto& r = std::get<IrSetCrField>(copy);
                UseInPlace(r.Left);
                UseInPlace(r.Right);
                return;
            }
            case IrInstructionKind::Branch: {
                // A "raw" branch carries C++ text in ConditionRegister, which is not a name.
                auto& r = std::get<IrBranch>(copy);
                if (ir::IrRegisterDataFlow::IsRegisterName(r.ConditionRegister)) UseInPlace(r.ConditionRegister);
                return;
            }
            case IrInstructionKind::IndirectJump:
                UseInPlace(std::get<IrIndirectJump>(copy).Target);
                return;
            case IrInstructionKind::JumpTable:
                UseInPlace(std::get<IrJumpTable>(copy).Selector);
                return;
            case IrInstructionKind::Return: {
                auto& r = std::get<IrReturn>(copy);
                if (r.Value.has_value()) UseInPlace(*r.Value);
                return;
            }
            default:
                // Phis are handled by the walk; jumps, comments, traces and the rest carry no names.
                return;
        }
    }

private:
    FlatNameTable<true> bases_{kFixedRegisterNames, 64};
    std::vector<int> top_;             // by base number: its current version, or -1
    std::vector<std::uint64_t> next_;  // by base number: the number its next version gets
    std::vector<Version> versions_;
    std::vector<char> chars_;  // every version's name, in its first `used_` bytes
    std::size_t used_ = 0;
    std::vector<int> pushes_;  // the bases of the versions pushed on the walk's current path
    ir::IrValueList abiList_;   // the last renamed guest-call argument list, or null
    std::vector<int> abiTops_;  // the versions it was made from, by argument
};

// A phi of a block being renamed: its stack is looked up once, its sources gathered in place
// as predecessors are walked, and the instruction is built once at the end.
struct PendingPhi {
    std::size_t Position;
    std::string_view Base;
    int Stack;
    std::string Destination;
    ir::IrPhiSourceMap Sources;
};

struct WorkItem {
    int Block;
    // -1 for an enter request; for a leave marker, where the block's pushes start.
    std::ptrdiff_t Mark;
};

// The renaming's per-function tables, kept by each thread from one function to the next so that
// renaming a function allocates little more than its result; every renaming resets them first.
struct RenameWorkspace {
    Renamer Names;
    std::vector<const ir::IrBasicBlock*> Source;
    std::vector<std::size_t> Prefix;
    std::vector<std::vector<PendingPhi>> Phis;
    std::vector<std::vector<ir::IrInstruction>> Working;
    std::deque<std::vector<ir::IrInstruction>> RenamedBefore;
    std::vector<char> OnPath;
    std::vector<char> Entered;
    std::vector<WorkItem> Work;

    void Reset(std::size_t blocks, std::size_t instructions) {
        Names.Reset(instructions / 2 + 16);
        Source.assign(blocks, nullptr);
        Prefix.assign(blocks, 0);
        if (Phis.size() < blocks) Phis.resize(blocks);
        for (std::size_t i = 0; i < blocks; ++i) Phis[i].clear();
        Working.resize(blocks);
        for (std::vector<ir::IrInstruction>& list : Working) list.clear();
        RenamedBefore.clear();
        OnPath.assign(blocks, 0);
        Entered.assign(blocks, 0);
        Work.clear();
    }
};

RenameWorkspace& ThreadRenameWorkspace() {
    thread_local RenameWorkspace workspace;
    return workspace;
}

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
    return RenameToSsa(function, cfg, children, nullptr);
}

ir::IrFunction SsaTransformer::RenameToSsa(const ir::IrFunction& function, const IrCfg& cfg,
                                           const std::vector<std::vector<int>>& children,
                                           const PhiVariables* newPhis) {
    const std::vector<ir::IrBasicBlock>& blocks = *function.Blocks;
    const std::size_t n = cfg.BlockCount();

    // Source blocks, the new phis standing first in them, and pending phis, by graph index (the
    // function's blocks are the graph's).
    std::size_t instructionCount = 0;
    for (const ir::IrBasicBlock& block : blocks) instructionCount += block.Instructions->size();
    RenameWorkspace& ws = ThreadRenameWorkspace();
    ws.Reset(n, instructionCount);
    Renamer& renamer = ws.Names;
    std::vector<const ir::IrBasicBlock*>& source = ws.Source;
    std::vector<std::size_t>& prefix = ws.Prefix;
    std::vector<std::vector<PendingPhi>>& phis = ws.Phis;
    for (std::size_t position = 0; position < blocks.size(); ++position) {
        const ir::IrBasicBlock& block = blocks[position];
        const std::size_t index = static_cast<std::size_t>(cfg.IndexOf(block.Label, position));
        source[index] = &block;
        if (newPhis != nullptr) {
            const std::vector<std::string_view>& variables = (*newPhis)[index];
            prefix[index] = variables.size();
            for (std::size_t k = 0; k < variables.size(); ++k) {
                const std::string_view variable = variables[variables.size() - 1 - k];
                const std::string_view base = ir::RegisterNameUtils::StripNumericSuffixSpan(variable);
                phis[index].push_back(PendingPhi{k, base, renamer.StackOf(base), std::string(variable), {}});
            }
        }
        const std::vector<ir::IrInstruction>& list = *block.Instructions;
        for (std::size_t k = 0; k < list.size(); ++k) {
            const ir::IrPhi* phi = ir::IrGetIf<ir::IrPhi>(list[k]);
            if (phi == nullptr) continue;
            const std::string_view base = ir::RegisterNameUtils::StripNumericSuffixSpan(phi->Destination);
            phis[index].push_back(
                PendingPhi{prefix[index] + k, base, renamer.StackOf(base), phi->Destination, *phi->Sources});
        }
    }

    const int entry = cfg.IndexOf(cfg.EntryLabel());
    if (entry < 0) {
        throw KeyNotFoundError("The given key '" + cfg.EntryLabel() + "' was not present in the dictionary.");
    }

    std::vector<std::vector<ir::IrInstruction>>& working = ws.Working;
    std::deque<std::vector<ir::IrInstruction>>& renamedBefore = ws.RenamedBefore;
    std::vector<char>& onPath = ws.OnPath;
    std::vector<char>& entered = ws.Entered;
    std::vector<WorkItem>& work = ws.Work;
    work.push_back({entry, -1});

    while (!work.empty()) {
        const WorkItem item = work.back();
        work.pop_back();
        const std::size_t block = static_cast<std::size_t>(item.Block);

        if (item.Mark >= 0) {
            renamer.PopTo(static_cast<std::size_t>(item.Mark));
            onPath[block] = 0;
            continue;
        }

        // The entry is entered under the entry label as the function spells it, every other block
        // under its own label; phi sources are keyed by that spelling.
        const std::string& label = item.Block == entry ? cfg.EntryLabel() : cfg.LabelAt(item.Block);
        if (onPath[block]) {
            throw InvalidOperationError("Cycle in dominator tree while renaming block " + label + ".");
        }
        onPath[block] = 1;
        // A dominator map that lists a block under two parents enters it twice; the second visit
        // renames what the first produced. A graph block the function lacks renames nothing.
        // What the first visit produced stays alive: versions made now point at its names.
        std::vector<ir::IrInstruction>& list = working[block];
        const bool again = entered[block];
        if (again) renamedBefore.push_back(std::move(list));
        static const std::vector<ir::IrInstruction> kNone;
        const std::vector<ir::IrInstruction>& original = again                     ? renamedBefore.back()
                                                         : source[block] == nullptr ? kNone
                                                                                    : *source[block]->Instructions;
        list.clear();
        entered[block] = 1;
        const std::ptrdiff_t mark = static_cast<std::ptrdiff_t>(renamer.Mark());

        for (PendingPhi& phi : phis[block]) phi.Destination = std::string(renamer.Push(phi.Base, phi.Stack));
        // A phi keeps its slot here and is built from its pending record at the end; the new phis
        // of a first visit are not in `original` and get empty slots.
        const std::size_t slots = again ? 0 : prefix[block];
        list.reserve(slots + original.size());
        list.resize(slots, ir::IrInstruction(std::in_place_type<ir::IrComment>));
        for (const ir::IrInstruction& instruction : original) {
            if (ir::IrIs<ir::IrPhi>(instruction)) {
                list.push_back(instruction);
            } else {
                renamer.RenameInto(instruction, list);
            }
        }

        for (int successor : cfg.SuccessorIndices(item.Block)) {
            for (PendingPhi& phi : phis[static_cast<std::size_t>(successor)]) {
                phi.Sources.Set(label, renamer.Current(phi.Base, phi.Stack));
            }
        }

        work.push_back({item.Block, mark});
        const std::vector<int>& kids = children[block];
        for (auto it = kids.rbegin(); it != kids.rend(); ++it) work.push_back({*it, -1});
    }

    std::vector<ir::IrBasicBlock> result;
    result.reserve(blocks.size());
    for (std::size_t position = 0; position < blocks.size(); ++position) {
        const ir::IrBasicBlock& block = blocks[position];
        const std::size_t index = static_cast<std::size_t>(cfg.IndexOf(block.Label, position));
        if (!entered[index]) {
            // Not renamed: the block as phi placement left it.
            if (prefix[index] == 0) {
                result.push_back(block);
                continue;
            }
            const std::vector<std::string_view>& variables = (*newPhis)[index];
            std::vector<ir::IrInstruction> instructions;
            instructions.reserve(variables.size() + block.Instructions->size());
            for (auto it = variables.rbegin(); it != variables.rend(); ++it) {
                instructions.emplace_back(ir::IrPhi{std::string(*it), ir::EmptyIrPhiSources()});
            }
            instructions.insert(instructions.end(), block.Instructions->begin(), block.Instructions->end());
            result.push_back(ir::IrBasicBlock{block.Label, ir::MakeIrInstructionList(std::move(instructions))});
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
