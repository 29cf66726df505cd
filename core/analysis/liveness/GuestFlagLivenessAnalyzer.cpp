/*
 * Computes which condition-register fields and whether XER's carry are live at each block's entry
 * and exit. Reads and Kills give each instruction's effect. AnalyzeBlocks turns the control-flow
 * graph into index edges and records every block's steps. It then runs a backward union solve
 * whose boundary value is the caller's exit flags. Analyze wraps that into label-keyed maps. Both
 * keep their working state in thread_local objects that are reused across functions, so results
 * must be copied out before the next call on the same thread.
 */
#include "core/analysis/liveness/GuestFlagLivenessAnalyzer.h"

#include "core/OrderedContainers.h"
#include "core/Regex.h"
#include "core/Text.h"
#include "core/analysis/dataflow/FlowGraph.h"
#include "core/analysis/dataflow/MonotoneSolver.h"
#include "core/ir/GuestTargetParser.h"
#include "core/ir/IrRegisterDataFlow.h"
#include "core/ir/RegisterNameUtils.h"
#include "core/analysis/contracts/GuestHelperEffectCatalog.h"

#include <string>
#include <vector>

namespace kavrel::core::analysis::liveness {

using namespace kavrel::core::ir;

namespace {

// The conservative answer for calls and jumps whose effects cannot be known.
constexpr GuestFlagState AllFlags = GuestFlagState::All();

// Only literal digit arguments match; the call count at 603 sends any other GetCRBit form to all
// fields.
const Regex& CrBitCallPattern() {
    static const Regex pattern(R"(GetCRBit\(\s*ctx\s*,\s*(?<field>\d+)\s*,\s*(?<bit>\d+)\s*\))",
                               RegexOptions::CultureInvariant);
    return pattern;
}

// These helpers compute the new carry from their arguments alone; the XER they read is only the
// rest of the register, which the carry's liveness does not care about.
bool IsCarryUpdateHelper(std::string_view target) noexcept {
    return EqualsOrdinalIgnoreCase(target, "PPC_UpdateCarryAdd") ||
           EqualsOrdinalIgnoreCase(target, "PPC_UpdateCarrySub") ||
           EqualsOrdinalIgnoreCase(target, "PPC_UpdateCarryShiftRight");
}

// Counts non-overlapping occurrences; the search resumes just past each match.
std::size_t CountOrdinal(std::string_view text, std::string_view needle) noexcept {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

// A call to a guest address uses the callee's contract, and a missing contract or one with a full
// synchronization fence reads everything. A helper call reads what the effect catalog reports,
// plus the flags of any register passed as an argument.
GuestFlagState CallReads(const IrCall& call, const GuestFlagLivenessContext& context) {
    uint32_t address = 0;
    if (GuestTargetParser::TryParseAddress(call.Target, address)) {
        const auto& contracts = *context.CalleeContracts;
        const auto found = contracts.find(address);
        if (found != contracts.end() && !found->second.HasFullSynchronizationFence()) {
            return {found->second.CrReadBeforeWriteMask, found->second.ReadsXerBeforeWrite};
        }
        return AllFlags;
    }
    const contracts::GuestHelperEffect effect = contracts::GuestHelperEffectCatalog::Analyze(call);
    // A carry-update helper's XER read does not keep the carry live, so the XER part of its effect
    // is dropped.
    GuestFlagState reads{effect.CrReadMask, effect.ReadsXer && !IsCarryUpdateHelper(call.Target)};
    if (call.Arguments) {
        for (const IrValue& argument : *call.Arguments) {
            if (const auto name = IrRegisterDataFlow::TryRegister(argument)) {
                reads = reads.Union(GuestFlagLivenessAnalyzer::RegisterFlags(*name));
            }
        }
    }
    return reads;
}

// An analysis's working lists, kept per thread so that a function allocates only its results.
struct FlagWork {
    std::vector<dataflow::FlowGraph::Edge> Edges;
    dataflow::FlowGraph Graph;
    dataflow::SolverBuffers Buffers;
    dataflow::FlowValues<GuestFlagState> Live;
};

}  // namespace

// For example "cr3" gives field bit 0x08, "crb13" gives field 13 / 4 = 3 and so also 0x08, "cr"
// gives 0xFF and "xer" gives the carry.
GuestFlagState GuestFlagLivenessAnalyzer::RegisterFlags(std::string_view name) noexcept {
    // The hardware base starts the name, and every flag register's starts with c or x: most names
    // (GPRs, FPRs, temporaries) end here.
    if (name.empty() || ((name[0] | 0x20) != 'c' && (name[0] | 0x20) != 'x') || IsNullOrWhiteSpace(name)) {
        return {};
    }
    const std::string_view base = RegisterNameUtils::HardwareBaseSpan(name);
    if (base.size() == 3 && StartsWithOrdinalIgnoreCase(base, "cr") && base[2] >= '0' && base[2] <= '7') {
        return {static_cast<uint8_t>(1u << static_cast<unsigned>(base[2] - '0')), false};
    }
    // The lengths cover "crb0" to "crb31"; "crb40" parses but fails the range check and maps to
    // nothing.
    if ((base.size() == 4 || base.size() == 5) && StartsWithOrdinalIgnoreCase(base, "crb")) {
        int32_t bit = 0;
        if (TryParseInt32(base.substr(3), bit) && bit >= 0 && bit <= 31) {
            return {static_cast<uint8_t>(1u << ((static_cast<unsigned>(bit) / 4u) & 7u)), false};
        }
        return {};
    }
    if (EqualsOrdinalIgnoreCase(base, "cr")) {
        return {0xFF, false};
    }
    if (EqualsOrdinalIgnoreCase(base, "xer")) {
        return {0, true};
    }
    return {};
}

// The condition text is treated as a register name unless it mentions GetCRBit or the context's
// CR. A context CR read counts as every field. GetCRBit calls count their fields only when every
// occurrence matches the strict pattern, so "GetCRBit(ctx, 2, 1) && GetCRBit(ctx, 6, 0)" gives
// 0x44.
uint8_t GuestFlagLivenessAnalyzer::BranchCrFields(std::string_view text) {
    if (text.empty()) {
        return 0;
    }
    const bool callsGetCrBit = text.find("GetCRBit") != std::string_view::npos;
    const bool readsContextCr =
        text.find("ctx->cr") != std::string_view::npos || text.find("cached_cr") != std::string_view::npos;
    if (!callsGetCrBit && !readsContextCr) {
        return RegisterFlags(text).CrFields;
    }
    // Checked first, so a text that mixes GetCRBit with a context CR read still yields all fields.
    if (readsContextCr) {
        return 0xFF;
    }
    const std::vector<RegexMatch> matches = CrBitCallPattern().Matches(text);
    if (matches.size() != CountOrdinal(text, "GetCRBit")) {
        return 0xFF;
    }
    uint8_t fields = 0;
    for (const RegexMatch& match : matches) {
        const int32_t field = ParseInt32(match.Group("field").Value());
        fields = static_cast<uint8_t>(fields | (1u << (static_cast<uint32_t>(field) & 7u)));
    }
    return fields;
}

// The order of the checks matters. A field set reads nothing, and a branch reads only its
// condition. Indirect transfers and undefined instructions read everything. Only the remaining
// instructions fall through to their register uses.
GuestFlagState GuestFlagLivenessAnalyzer::Reads(const IrInstruction& instruction,
                                                const GuestFlagLivenessContext& context) {
    if (IrIs<IrSetCrField>(instruction)) {
        return {};
    }
    if (const auto* branch = IrGetIf<IrBranch>(instruction)) {
        return {BranchCrFields(branch->ConditionRegister), false};
    }
    if (IrIs<IrIndirectCall>(instruction) || IrIs<IrIndirectJump>(instruction) || IrIs<IrUndefined>(instruction)) {
        return AllFlags;
    }
    if (const auto* call = IrGetIf<IrCall>(instruction)) {
        return CallReads(*call, context);
    }
    GuestFlagState reads;
    IrRegisterDataFlow::ForEachUse(instruction, [&reads](std::string_view name) { reads = reads.Union(RegisterFlags(name)); });
    return reads;
}

// Only an IrSetCrField kills a CR field here. A register definition named after a CR field kills
// nothing, which keeps the field live longer rather than shorter.
GuestFlagState GuestFlagLivenessAnalyzer::Kills(const IrInstruction& instruction) noexcept {
    if (const auto* set = IrGetIf<IrSetCrField>(instruction)) {
        return {static_cast<uint8_t>(1u << (static_cast<uint32_t>(set->FieldIndex) & 7u)), false};
    }
    // Only a definition of XER itself (any SSA version) ends the carry's life; a temporary merely
    // named after XER ("xer_saved") leaves the register alone.
    bool killsCarry = false;
    IrRegisterDataFlow::ForEachDefinition(instruction, [&killsCarry](std::string_view name) {
        if (!name.empty() && (name[0] | 0x20) == 'x' &&
            EqualsOrdinalIgnoreCase(RegisterNameUtils::StripNumericSuffixSpan(name), "xer")) {
            killsCarry = true;
        }
    });
    return {0, killsCarry};
}

GuestFlagLivenessResult GuestFlagLivenessAnalyzer::Analyze(const IrFunction& function, const ssa::IrCfg& cfg,
                                                           const GuestFlagLivenessContext& context,
                                                           GuestFlagState exitFlags) {
    // Reused per thread; the loop below copies its values into fresh maps, so the result does not
    // depend on later calls.
    thread_local GuestFlagBlockFlows flows;
    AnalyzeBlocks(function, cfg, context, exitFlags, flows);
    const std::vector<IrBasicBlock>& blocks = *function.Blocks;
    auto in = std::make_shared<GuestFlagLivenessResult::FlagMap>();
    auto out = std::make_shared<GuestFlagLivenessResult::FlagMap>();
    in->reserve(blocks.size());
    out->reserve(blocks.size());
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        in->emplace(blocks[i].Label, flows.LiveIn[i]);
        out->emplace(blocks[i].Label, flows.LiveOut[i]);
    }
    return GuestFlagLivenessResult{std::move(in), std::move(out)};
}

void GuestFlagLivenessAnalyzer::AnalyzeBlocks(const IrFunction& function, const ssa::IrCfg& cfg,
                                              const GuestFlagLivenessContext& context, GuestFlagState exitFlags,
                                              GuestFlagBlockFlows& flows) {
    const std::vector<IrBasicBlock>& blocks = *function.Blocks;
    const std::size_t count = blocks.size();

    // A graph built from this very block list numbers the blocks as the function does (and has
    // already refused labels equal ignoring case); any other graph is matched by label.
    const bool ownGraph = count != 0 && cfg.BlockCount() == count && &cfg.BlockAt(0) == &blocks.front();
    IgnoreCaseOrderedMap<std::size_t> indexOf;
    if (!ownGraph) {
        indexOf.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            AddUnique(indexOf, blocks[i].Label, i);
        }
    }

    // Edges by block index; a label outside the function is an edge leaving the graph, which
    // behaves as the exit. The lists are kept per thread between functions.
    thread_local FlagWork work;
    work.Edges.clear();
    flows.Steps.clear();
    // The leading 0 makes block i's steps the range StepStart[i] to StepStart[i + 1].
    flows.StepStart.assign(1, 0);
    for (std::size_t i = 0; i < count; ++i) {
        const int from = static_cast<int>(i);
        if (ownGraph) {
            for (const int target : cfg.SuccessorIndices(from)) {
                work.Edges.push_back({from, target});
            }
        } else if (const int node = cfg.IndexOf(blocks[i].Label); node >= 0) {
            for (const int successor : cfg.SuccessorIndices(node)) {
                // A successor label outside this function becomes an Outside edge, which marks the
                // block as leaving the graph, so exitFlags is joined into its live-out.
                const auto target = indexOf.find(cfg.LabelAt(successor));
                work.Edges.push_back({from, target == indexOf.end() ? dataflow::FlowGraph::Outside
                                                                    : static_cast<int>(target->second)});
            }
        }
        for (const IrInstruction& instruction : *blocks[i].Instructions) {
            flows.Steps.push_back({Kills(instruction), Reads(instruction, context)});
        }
        flows.StepStart.push_back(flows.Steps.size());
    }
    work.Graph.Assign(count, work.Edges);

    // A may-problem: the live flags grow from nothing through each block's kills and reads, block
    // order first (the entry is the first block).
    const std::vector<GuestFlagBlockFlows::Step>& steps = flows.Steps;
    const std::vector<std::size_t>& stepStart = flows.StepStart;
    // No roots are given, so the search starts from each block in index order, with block 0 first.
    // Values start empty, and the union join makes this a may-problem.
    dataflow::SolveValues(
        work.Graph, dataflow::Direction::Backward, {}, GuestFlagState{}, exitFlags,
        [](const GuestFlagState& a, const GuestFlagState& b) { return a.Union(b); },
        [&steps, &stepStart](int block, const GuestFlagState& out) {
            GuestFlagState state = out;
            const std::size_t first = stepStart[static_cast<std::size_t>(block)];
            // The loop walks backward, and k-- > first stops cleanly when first is 0. Each step
            // applies live = (live minus kills) plus reads. For example, live fields 0x04 with a
            // step that kills 0x04 and reads 0x01 give 0x01.
            for (std::size_t k = stepStart[static_cast<std::size_t>(block) + 1]; k-- > first;) {
                const GuestFlagBlockFlows::Step& step = steps[k];
                state.CrFields = static_cast<uint8_t>((state.CrFields & ~step.Kills.CrFields) | step.Reads.CrFields);
                state.Carry = (state.Carry && !step.Kills.Carry) || step.Reads.Carry;
            }
            return state;
        },
        work.Live, work.Buffers);
    // For a backward problem the solver's Output is each block's live-in and its Input the
    // live-out.
    flows.LiveIn.assign(work.Live.Output.begin(), work.Live.Output.end());
    flows.LiveOut.assign(work.Live.Input.begin(), work.Live.Input.end());
}

}  // namespace kavrel::core::analysis::liveness
