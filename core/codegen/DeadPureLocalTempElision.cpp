/*
 * Drops definitions of pure local temporaries that nothing later reads: assignments, binaries, and
 * calls to the handed-SP or handed-LR helpers. `Compiled` numbers the temporaries and turns each
 * instruction into an `Effect`, a kill plus a range of uses. `LiveTempProblem` feeds these to the
 * backward monotone solver, which fills a live-in and live-out bit row per block. Each block is
 * then walked backward from its live-out row. A droppable definition whose temporary is not live
 * is marked dead, and its reads never join the set. So within one block, a chain of temporaries
 * feeding only dead definitions goes in a single walk.
 */
#include "core/codegen/DeadPureLocalTempElision.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/analysis/dataflow/MonotoneSolver.h"
#include "core/analysis/ssa/CfgFlowGraph.h"
#include "core/analysis/ssa/FlatNameTable.h"
#include "core/analysis/ssa/IrCfg.h"
#include "core/codegen/PreEmissionIrFacts.h"
#include "core/lifting/ReturnCheckRecords.h"

namespace kavrel::core::codegen {

namespace {

// Marks an instruction that defines no temporary; names that are not pure locals also number to
// this.
constexpr int NotTemp = -1;

// One instruction's effect on the live temporaries, walking back: its definition (Kill) leaves
// the set, then its reads join it. An assignment or binary into a temporary may be dropped.
struct Effect {
    // Temporary number the instruction defines, or NotTemp; liveness clears this bit before adding
    // the uses.
    int Kill = NotTemp;
    // True only for assignments, binaries and the two handed-register helper calls into a
    // temporary; loads and other calls kill but are always kept.
    bool Droppable = false;
    // Half-open range [UsesBegin, UsesEnd) into `uses_` holding the temporaries this instruction
    // reads.
    std::uint32_t UsesBegin = 0;
    std::uint32_t UsesEnd = 0;
};

// The function's temporaries numbered once (ignoring case, as names compare) and every block's
// instructions compiled to their effects, so the liveness runs on bit rows. One per thread, reused.
class Compiled {
public:
    // Clears all state first, so the one thread-local instance can be recompiled for each
    // function.
    void Compile(const std::vector<ir::IrBasicBlock>& blocks) {
        names_.Clear();
        effects_.clear();
        uses_.clear();
        firstEffect_.clear();
        for (const ir::IrBasicBlock& block : blocks) {
            // Each block's first effect index is recorded before its instructions, plus one
            // sentinel after the loop, so `firstEffect_` has one more entry than there are blocks.
            firstEffect_.push_back(effects_.size());
            for (const ir::IrInstruction& instruction : *block.Instructions) effects_.push_back(Describe(instruction));
        }
        firstEffect_.push_back(effects_.size());
        // One bit per numbered temporary, rounded up to 64-bit words: 70 temporaries give (70 +
        // 63) / 64 = 2 words.
        words_ = (static_cast<std::size_t>(names_.End()) + 63) / 64;
    }

    std::size_t Words() const noexcept { return words_; }
    // The block's effects lie between its start index and the next block's (or the sentinel).
    std::span<const Effect> EffectsOf(std::size_t block) const noexcept {
        return std::span<const Effect>(effects_.data() + firstEffect_[block], firstEffect_[block + 1] - firstEffect_[block]);
    }

    // Name 70 is read from word 70 / 64 = 1, bit 70 % 64 = 6.
    static bool Test(std::span<const std::uint64_t> live, int name) noexcept {
        return (live[static_cast<std::size_t>(name) / 64] >> (static_cast<unsigned>(name) % 64)) & 1u;
    }

    // live = (live - kill) + uses.
    void Apply(const Effect& effect, std::span<std::uint64_t> live) const noexcept {
        // The kill is cleared before the uses are set, so an instruction reading its own
        // destination (t5 = t5 + 1) leaves t5 live.
        if (effect.Kill != NotTemp) {
            live[static_cast<std::size_t>(effect.Kill) / 64] &= ~(std::uint64_t{1} << (static_cast<unsigned>(effect.Kill) % 64));
        }
        for (std::uint32_t i = effect.UsesBegin; i < effect.UsesEnd; ++i) {
            const auto name = static_cast<unsigned>(uses_[i]);
            live[name / 64] |= std::uint64_t{1} << (name % 64);
        }
    }

private:
    int Number(std::string_view name) {
        // Only pure locals are numbered; every other register reads as NotTemp and is left out of
        // the bit rows.
        return PreEmissionIrFacts::IsPureLocal(name) ? names_.Intern(name) : NotTemp;
    }
    void Use(std::string_view name) {
        const int number = Number(name);
        if (number != NotTemp) uses_.push_back(number);
    }
    void Use(const ir::IrValue& value) {
        // Constants and values without a register name add no use.
        if (value.IsRegister() && value.RegisterName) Use(*value.RegisterName);
    }
    void UseAll(const ir::IrValueList& values) {
        // A null argument list counts as no arguments.
        if (!values) return;
        for (const auto& value : *values) Use(value);
    }

    Effect Describe(const ir::IrInstruction& instruction) {
        Effect effect;
        // Uses are appended to the shared `uses_` vector while describing, so this instruction's
        // range begins at its current end.
        effect.UsesBegin = static_cast<std::uint32_t>(uses_.size());
        if (const auto* r = ir::IrGetIf<ir::IrAssign>(instruction)) {
            effect.Kill = Number(r->Destination);
            effect.Droppable = effect.Kill != NotTemp;
            Use(r->Value);
        } else if (const auto* r = ir::IrGetIf<ir::IrBinary>(instruction)) {
            effect.Kill = Number(r->Destination);
            effect.Droppable = effect.Kill != NotTemp;
            Use(r->Left);
            Use(r->Right);
        } else if (const auto* r = ir::IrGetIf<ir::IrLoad>(instruction)) {
            // A load kills its temporary but leaves Droppable false, so it is never removed.
            effect.Kill = Number(r->Destination);
            Use(r->Address.Base);
        } else if (const auto* r = ir::IrGetIf<ir::IrStore>(instruction)) {
            Use(r->Address.Base);
            Use(r->Source);
        } else if (const auto* r = ir::IrGetIf<ir::IrCall>(instruction)) {
            effect.Kill = Number(r->Destination);
            // What a function was handed, read at its entry, has no effect of its own.
            effect.Droppable = effect.Kill != NotTemp && (r->Target == lifting::ReturnCheckRecords::HandedSpHelper ||
                                                          r->Target == lifting::ReturnCheckRecords::HandedLrHelper);
            UseAll(r->Arguments);
        } else if (const auto* r = ir::IrGetIf<ir::IrIndirectCall>(instruction)) {
            effect.Kill = Number(r->Destination);
            Use(r->Target);
            UseAll(r->Arguments);
        } else if (const auto* r = ir::IrGetIf<ir::IrSetCrField>(instruction)) {
            Use(r->Left);
            Use(r->Right);
        } else if (const auto* r = ir::IrGetIf<ir::IrPhi>(instruction)) {
            effect.Kill = Number(r->Destination);
            // Every incoming value of a phi counts as a use here, whichever predecessor it comes
            // from.
            for (const auto& [label, name] : *r->Sources) Use(name);
        } else if (const auto* r = ir::IrGetIf<ir::IrIndirectJump>(instruction)) {
            Use(r->Target);
        } else if (const auto* r = ir::IrGetIf<ir::IrJumpTable>(instruction)) {
            Use(r->Selector);
        } else if (const auto* r = ir::IrGetIf<ir::IrReturn>(instruction)) {
            if (r->Value) Use(*r->Value);
        } else if (const auto* r = ir::IrGetIf<ir::IrBranch>(instruction)) {
            // A temporary named as a branch condition is read there; keeping its definition is the
            // safe reading (the condition of a "raw" branch is C++ text, not a name, and matches nothing).
            if (r->Condition != "raw") Use(r->ConditionRegister);
        }
        effect.UsesEnd = static_cast<std::uint32_t>(uses_.size());
        return effect;
    }

    analysis::ssa::FlatNameTable<true> names_;
    std::vector<Effect> effects_;
    std::vector<int> uses_;
    std::vector<std::size_t> firstEffect_;
    std::size_t words_ = 0;
};

// The temporaries live into and out of each block (rows of `Words` words, one row per block),
// backward from nothing live at the exits.
struct LiveTempProblem {
    using Value = std::vector<std::uint64_t>;
    const Compiled& Code;
    std::vector<std::uint64_t>& In;
    std::vector<std::uint64_t>& Out;

    // Row `node` starts at node * Words() in the flat array; with 2 words, block 3 occupies
    // entries 6 and 7.
    std::span<std::uint64_t> Row(std::vector<std::uint64_t>& rows, int node) const noexcept {
        return std::span<std::uint64_t>(rows.data() + static_cast<std::size_t>(node) * Code.Words(), Code.Words());
    }

    // The first contribution zeroes the accumulator; a Boundary source adds nothing, so no
    // temporary is live at an exit.
    void Contribute(Value& acc, int source, bool first) {
        if (first) std::fill(acc.begin(), acc.end(), 0);
        if (source == analysis::dataflow::Boundary) return;
        const std::span<std::uint64_t> in = Row(In, source);
        for (std::size_t w = 0; w < acc.size(); ++w) acc[w] |= in[w];
    }

    // Stores the joined value as the block's live-out, then runs its effects last to first to get
    // live-in. It reports a change only when the live-in row differs, which is what ends the
    // solver's iteration.
    bool Update(int node, Value& acc) {
        std::copy(acc.begin(), acc.end(), Row(Out, node).begin());
        const std::span<const Effect> effects = Code.EffectsOf(static_cast<std::size_t>(node));
        for (auto it = effects.rbegin(); it != effects.rend(); ++it) Code.Apply(*it, acc);
        const std::span<std::uint64_t> in = Row(In, node);
        if (std::equal(acc.begin(), acc.end(), in.begin())) return false;
        std::copy(acc.begin(), acc.end(), in.begin());
        return true;
    }
};

}  // namespace

ir::IrFunction DeadPureLocalTempElision::ElideDeadPureLocalTemps(const ir::IrFunction& function) {
    const auto cfg = analysis::ssa::IrCfg::Build(function);
    const std::size_t count = cfg->BlockCount();
    // The graph numbers the function's blocks in order (it refuses a repeated label).
    thread_local Compiled code;
    code.Compile(*function.Blocks);
    const std::size_t words = code.Words();
    // Rows for every block, all zero at the start; the solver only grows them by union.
    std::vector<std::uint64_t> liveIn(count * words, 0);
    std::vector<std::uint64_t> liveOut(count * words, 0);
    LiveTempProblem problem{code, liveIn, liveOut};
    std::vector<std::uint64_t> scratch(words, 0);
    thread_local analysis::dataflow::SolverBuffers buffers;
    const int entry = cfg->IndexOf(cfg->EntryLabel());
    const int roots[] = {entry};
    // With no entry index (IndexOf below zero) the root span is empty.
    analysis::dataflow::SolveProblem(analysis::ssa::CfgFlowGraph{*cfg}, analysis::dataflow::Direction::Backward,
                                     std::span<const int>(roots, entry >= 0 ? 1 : 0), problem, scratch, buffers);

    bool dropped = false;
    std::vector<bool> dead;
    std::vector<ir::IrBasicBlock> blocks;
    blocks.reserve(function.Blocks->size());
    for (std::size_t position = 0; position < function.Blocks->size(); ++position) {
        const ir::IrBasicBlock& block = (*function.Blocks)[position];
        // The block's solved live-out seeds the backward walk.
        std::copy_n(liveOut.begin() + static_cast<std::ptrdiff_t>(position * words), words, scratch.begin());
        const auto& instructions = *block.Instructions;
        const std::span<const Effect> effects = code.EffectsOf(position);
        // Which instructions go, walking back; the block is copied only when one does.
        dead.assign(instructions.size(), false);
        bool any = false;
        for (std::size_t i = instructions.size(); i-- > 0;) {
            const Effect& effect = effects[i];
            // The definition is dead when it is droppable and its temporary is not live below it;
            // a dead instruction's uses are skipped, so they do not keep earlier definitions
            // alive.
            if (effect.Droppable && !Compiled::Test(scratch, effect.Kill)) {
                dead[i] = true;
                any = true;
                continue;
            }
            // Only kept instructions update the live set.
            code.Apply(effect, scratch);
        }
        if (!any) {
            // A block with nothing dropped is pushed back as it stands, keeping its instruction
            // list.
            blocks.push_back(block);
            continue;
        }
        dropped = true;
        std::vector<ir::IrInstruction> kept;
        kept.reserve(instructions.size());
        for (std::size_t i = 0; i < instructions.size(); ++i) {
            if (!dead[i]) kept.push_back(instructions[i]);
        }
        blocks.push_back(ir::IrBasicBlock{block.Label, ir::MakeIrInstructionList(std::move(kept))});
    }
    // With no drop anywhere, the input function is returned as it is.
    if (!dropped) return function;
    return ir::IrFunction{function.Name, function.EntryLabel, ir::MakeIrBlockList(std::move(blocks))};
}

}  // namespace kavrel::core::codegen
