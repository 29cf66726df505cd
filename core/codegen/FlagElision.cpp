/*
 * Decides, once per function, which flag-producing instructions are left out of the emitted code
 * and which conditional branches test a compare's operands directly, then turns that decision into
 * per-block masks and C++ branch conditions. PlanFlagElision runs guest flag liveness once and
 * then makes three passes that all add to one set of (block label, index) keys. The fusion pass
 * runs first: it records each fused compare's site, and the backward dead-flag pass treats those
 * sites as already removed. The last pass drops constant link-register setups before calls whose
 * contract shows lr unused. The emitter reads FusedBranches when writing a branch, and reads the
 * masks built by BuildSuppressedInstructionMasks when skipping instructions.
 */
#include "core/codegen/FlagElision.h"

#include <algorithm>
#include <array>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "core/Regex.h"
#include "core/Text.h"
#include "core/analysis/liveness/GuestFlagLivenessAnalyzer.h"
#include "core/codegen/PairedValues.h"
#include "core/codegen/RegisterAccess.h"
#include "core/ir/GuestTargetParser.h"
#include "core/ir/IrRegisterDataFlow.h"
#include "core/ir/RegisterNameUtils.h"

namespace kavrel::core::codegen {

namespace {

using analysis::liveness::GuestFlagBlockFlows;
using analysis::liveness::GuestFlagLivenessAnalyzer;
using analysis::liveness::GuestFlagLivenessContext;
using analysis::liveness::GuestFlagState;
using ir::IrRegisterDataFlow;
using ir::RegisterNameUtils;

// Fusion looks at most this many blocks back from the branch block.
constexpr int MaxFusionHops = 4;

// Matches only the exact raw condition text "((true) && ((GetCRBit(ctx, F, B) == true|false)))"
// and captures the field, the bit and the polarity. The pattern is allocated once and never
// destroyed, so it stays usable even during static destruction.
const Regex& CrBitPattern() {
    static const auto* const pattern =
        new Regex(R"(^\(\(true\) && \(\(GetCRBit\(ctx, (?<field>\d+), (?<bit>\d+)\) == (?<polarity>true|false)\)\)\)$)",
                  RegexOptions::CultureInvariant);
    return *pattern;
}

// The three carry helpers whose only flag effect is the XER carry; names are compared ignoring
// case.
bool IsCarryUpdateHelper(std::string_view target) noexcept {
    return EqualsOrdinalIgnoreCase(target, "PPC_UpdateCarryAdd") ||
           EqualsOrdinalIgnoreCase(target, "PPC_UpdateCarrySub") ||
           EqualsOrdinalIgnoreCase(target, "PPC_UpdateCarryShiftRight");
}

bool IsLinkRegister(std::string_view name) noexcept {
    return EqualsOrdinalIgnoreCase(RegisterAccess::GetRegisterBaseName(name), "lr");
}

// Whether the link register a call sets up is dead once the callee returns: the rest of the block
// writes it before anything reads it, or the callee itself always writes it. (A callee that leaves
// lr alone returns with lr = the return address, which code after the call may read.)
bool LinkRegisterDeadAfterCall(const std::vector<ir::IrInstruction>& instructions, std::size_t callIndex,
                               const analysis::contracts::GuestAbiContract& callee) {
    // Scans forward from the call to the end of the block; the first instruction that reads lr, or
    // writes it, decides the answer.
    for (std::size_t k = callIndex + 1; k < instructions.size(); ++k) {
        const ir::IrInstruction& instruction = instructions[k];
        bool reads = false;
        bool writes = false;
        IrRegisterDataFlow::ForEachUse(instruction, [&](std::string_view name) { reads = reads || IsLinkRegister(name); });
        IrRegisterDataFlow::ForEachDefinition(instruction,
                                              [&](std::string_view name) { writes = writes || IsLinkRegister(name); });
        if (const auto* call = ir::IrGetIf<ir::IrCall>(instruction)) {
            // Special-purpose register reads are helpers; anything a guest call does starts with lr.
            reads = reads || EqualsOrdinalIgnoreCase(call->Target, "PPC_ReadSpr");
        }
        // Indirect calls, indirect jumps and undefined instructions may read lr in ways the data
        // flow cannot show, so they count as reads.
        if (reads || ir::IrIs<ir::IrIndirectCall>(instruction) || ir::IrIs<ir::IrIndirectJump>(instruction) ||
            ir::IrIs<ir::IrUndefined>(instruction)) {
            return false;
        }
        // Written before any read, so the value the call left in lr is never observed.
        if (writes) {
            return true;
        }
    }
    // The block ended with no read or write, so only a callee that always overwrites lr makes the
    // setup dead.
    return callee.DefinitelyWritesLr;
}

bool IsBlockEnd(const ir::IrInstruction& instruction) {
    return ir::IrIs<ir::IrBranch>(instruction) || ir::IrIs<ir::IrJumpTable>(instruction) ||
           ir::IrIs<ir::IrIndirectJump>(instruction) || ir::IrIs<ir::IrReturn>(instruction) ||
           ir::IrIs<ir::IrUndefined>(instruction);
}

}  // namespace

std::shared_ptr<const FlagElisionPlan> FlagElision::PlanFlagElision(
    const ir::IrFunction& function, const analysis::ssa::IrCfg& cfg,
    const analysis::representation::RepresentationEnvironment& representations,
    const analysis::contracts::SharedGuestAbiContractMap& contracts) {
    // Keys are (block label, index in block); fused is keyed by the label of the block whose
    // branch is fused.
    std::set<InstructionKey> suppressed;
    IgnoreCaseOrderedMap<FusedCompare> fused;

    GuestFlagLivenessContext livenessContext;
    // Without caller contracts, the context keeps its own default map, which the lr pass below
    // reads.
    if (contracts) {
        livenessContext.CalleeContracts = contracts;
    }
    const analysis::contracts::GuestAbiContractMap& contractMap = *livenessContext.CalleeContracts;
    // By block position, with each instruction's reads and kills, kept per thread.
    thread_local GuestFlagBlockFlows flows;
    // Fills flows for this function; LiveOut and StepStart are indexed by a block's position in
    // function.Blocks, and the loops below rely on that order.
    GuestFlagLivenessAnalyzer::AnalyzeBlocks(function, cfg, livenessContext, GuestFlagState::All(), flows);
    const std::vector<ir::IrBasicBlock>& blocks = *function.Blocks;

    // Fusion.
    std::vector<InstructionKey> fusedSites;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        const ir::IrBasicBlock& block = blocks[b];
        // Passing the live-out CR mask lets fusion refuse a branch whose tested field is still
        // read after the block.
        if (auto fusion = TryPlanCompareBranchFusion(function, cfg, block, flows.LiveOut[b].CrFields, representations)) {
            // The compare may sit in a predecessor block, so the key uses the compare's block and
            // not the branch's.
            InstructionKey key{fusion->CompareBlockLabel, fusion->CompareIndex};
            suppressed.insert(key);
            fusedSites.push_back(std::move(key));
            fused.insert_or_assign(block.Label, std::move(fusion->Compare));
        }
    }

    // Dead flags, backwards through every block.
    std::vector<int> fusedHere;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        const ir::IrBasicBlock& block = blocks[b];
        const auto& instructions = *block.Instructions;
        fusedHere.clear();
        for (const auto& [label, index] : fusedSites) {
            if (label == block.Label) fusedHere.push_back(index);
        }
        const GuestFlagBlockFlows::Step* const steps = flows.Steps.data() + flows.StepStart[b];
        GuestFlagState live = flows.LiveOut[b];
        // The n-- > 0 form visits indices size-1 down to 0 without unsigned wraparound, and it
        // does nothing for an empty block.
        for (std::size_t n = instructions.size(); n-- > 0;) {
            const ir::IrInstruction& instruction = instructions[n];
            const GuestFlagState kills = steps[n].Kills;
            // A fused compare is not emitted, so its reads are not added. Its kills still apply,
            // so earlier setters of the same field are seen as dead.
            if (std::find(fusedHere.begin(), fusedHere.end(), static_cast<int>(n)) != fusedHere.end()) {
                live.CrFields = static_cast<std::uint8_t>(live.CrFields & ~kills.CrFields);
                live.Carry = live.Carry && !kills.Carry;
                continue;
            }
            if (const auto* set = ir::IrGetIf<ir::IrSetCrField>(instruction)) {
                // For example, FieldIndex 2 tests mask bit 0b100. The & 7 keeps the shift within
                // the eight CR fields.
                const auto field = static_cast<std::uint32_t>(set->FieldIndex) & 7u;
                if ((live.CrFields & (1u << field)) == 0) {
                    suppressed.emplace(block.Label, static_cast<int>(n));
                    // Skipping the liveness update means a dropped instruction's reads keep
                    // nothing earlier alive.
                    continue;
                }
            } else if (const auto* call = ir::IrGetIf<ir::IrCall>(instruction);
                       call != nullptr && !live.Carry && IsCarryUpdateHelper(call->Target) &&
                       !IsNullOrWhiteSpace(call->Destination) &&
                       EqualsOrdinalIgnoreCase(RegisterAccess::GetRegisterBaseName(call->Destination), "xer")) {
                suppressed.emplace(block.Label, static_cast<int>(n));
                continue;
            }
            const GuestFlagState reads = steps[n].Reads;
            // live = (live minus kills) plus reads. For example, live 0b0001 with kills 0b0001 and
            // reads 0b0100 gives 0b0100.
            live.CrFields = static_cast<std::uint8_t>((live.CrFields & ~kills.CrFields) | reads.CrFields);
            live.Carry = (live.Carry && !kills.Carry) || reads.Carry;
        }
    }

    // A constant link register set up for a callee that never looks at it.
    for (const ir::IrBasicBlock& block : *function.Blocks) {
        const auto& instructions = *block.Instructions;
        // Looks at each adjacent pair: the assignment at i and the call at i + 1.
        for (std::size_t i = 0; i + 1 < instructions.size(); ++i) {
            const auto* assign = ir::IrGetIf<ir::IrAssign>(instructions[i]);
            const auto* call = ir::IrGetIf<ir::IrCall>(instructions[i + 1]);
            if (assign == nullptr || call == nullptr || !assign->Value.IsConst() || !IsLinkRegister(assign->Destination) ||
                !CalleeIgnoresLinkRegister(*call, contractMap)) {
                continue;
            }
            std::uint32_t address = 0;
            // The parse is not checked here, because CalleeIgnoresLinkRegister already parsed this
            // target and found it in contractMap, so at() finds it.
            ir::GuestTargetParser::TryParseAddress(call->Target, address);
            if (LinkRegisterDeadAfterCall(instructions, i + 1, contractMap.at(address))) {
                // Only the lr assignment is suppressed; the call itself is still emitted.
                suppressed.emplace(block.Label, static_cast<int>(i));
            }
        }
    }

    // An empty result shares the single Empty plan instead of allocating a new one.
    if (suppressed.empty() && fused.empty()) {
        return FlagElisionPlan::Empty();
    }
    auto plan = std::make_shared<FlagElisionPlan>();
    plan->SuppressedInstructions = std::move(suppressed);
    plan->FusedBranches = std::move(fused);
    return plan;
}

SuppressedInstructionMasks FlagElision::BuildSuppressedInstructionMasks(const ir::IrFunction& function,
                                                                        const FlagElisionPlan& plan) {
    SuppressedInstructionMasks masks;
    if (plan.SuppressedInstructions.empty()) {
        return masks;
    }
    // Block sizes let each mask span its whole block, so callers can index it by any instruction
    // position.
    OrdinalOrderedMap<std::size_t> blockSizes;
    for (const ir::IrBasicBlock& block : *function.Blocks) {
        blockSizes.emplace(block.Label, block.Instructions->size());
    }
    for (const auto& [label, index] : plan.SuppressedInstructions) {
        // Negative indices, such as PlannedFusion's default -1, mark no instruction and are
        // skipped.
        if (index < 0) {
            continue;
        }
        const auto position = static_cast<std::size_t>(index);
        auto found = masks.find(label);
        if (found == masks.end()) {
            const auto size = blockSizes.find(label);
            // For example, a 5-instruction block with index 7 gets 8 entries, and an unknown label
            // gets index + 1 entries.
            const std::size_t length = std::max(size == blockSizes.end() ? 0 : size->second, position + 1);
            found = masks.emplace(label, std::vector<bool>(length, false)).first;
        } else if (found.value().size() < position + 1) {
            found.value().resize(position + 1, false);
        }
        found.value()[position] = true;
    }
    return masks;
}

std::optional<PlannedFusion> FlagElision::TryPlanCompareBranchFusion(
    const ir::IrFunction& function, const analysis::ssa::IrCfg& cfg, const ir::IrBasicBlock& block,
    std::uint8_t liveOutCrMask, const analysis::representation::RepresentationEnvironment& representations) {
    const auto* instructions = &*block.Instructions;
    if (instructions->empty()) {
        return std::nullopt;
    }
    const auto* branch = ir::IrGetIf<ir::IrBranch>(instructions->back());
    if (branch == nullptr) {
        return std::nullopt;
    }
    const auto test = TryParseSingleCrBitTest(*branch);
    // Rejects a branch with no single-bit test, one testing SO (bit 3), or one whose field is live
    // after the block. For example, field 2 with liveOutCrMask 0b100 is rejected.
    if (!test || test->Bit == 3 || (liveOutCrMask & (1u << test->Field)) != 0) {
        return std::nullopt;
    }

    // Collects the instructions passed between the compare and the branch, to check later that
    // none of them changes a compared operand.
    std::vector<const ir::IrInstruction*> between;
    IgnoreCaseOrderedSet visited;
    visited.insert(block.Label);
    int hops = 0;
    std::string label = block.Label;
    // Starting at size - 1 skips the branch itself.
    std::size_t index = instructions->size() - 1;  // one past the next instruction to look at
    for (;;) {
        while (index > 0) {
            --index;
            const ir::IrInstruction& instruction = (*instructions)[index];
            // The nearest earlier setter of the tested field is the compare whose result the
            // branch reads.
            if (const auto* compare = ir::IrGetIf<ir::IrSetCrField>(instruction);
                compare != nullptr && (static_cast<std::uint32_t>(compare->FieldIndex) & 7u) ==
                                          static_cast<std::uint32_t>(test->Field)) {
                // If an instruction in between writes an operand register, the branch would see
                // values different from those compared.
                for (const ir::IrInstruction* passed : between) {
                    if (RedefinesFusedOperand(*passed, *compare)) {
                        return std::nullopt;
                    }
                }
                auto fused = BuildFusedCompare(*compare, test->Bit, test->Polarity, representations);
                // A float compare fuses only within the branch's own block.
                if (!fused || (fused->IsFloat && hops != 0)) {
                    return std::nullopt;
                }
                // label is the block where the compare was found, which may be a predecessor.
                return PlannedFusion{std::move(*fused), label, static_cast<int>(index)};
            }
            // Anything that touches CR or may have unknown effects ends the search without fusion.
            if (!IsFusionTransparent(instruction, test->Field)) {
                return std::nullopt;
            }
            between.push_back(&instruction);
        }
        // The start of a block: continue in its only predecessor, if that leads only here.
        if (EqualsOrdinalIgnoreCase(label, function.EntryLabel)) {
            return std::nullopt;
        }
        const auto& predecessors = cfg.Predecessors(label);
        // The walk continues only through a single predecessor that leads only here and has not
        // been visited yet, which stops it on cycles.
        if (predecessors.size() != 1 || visited.contains(predecessors.front()) ||
            cfg.SuccessorsOf(predecessors.front()).size() != 1) {
            return std::nullopt;
        }
        const auto found = cfg.Blocks().find(predecessors.front());
        // IrJump is not in IsBlockEnd, so a predecessor may end in an unconditional jump or fall
        // through, but not in a branch, return or table.
        if (found == cfg.Blocks().end() || found->second.Instructions->empty() ||
            IsBlockEnd(found->second.Instructions->back())) {
            return std::nullopt;
        }
        visited.insert(predecessors.front());
        label = found->second.Label;
        instructions = &*found->second.Instructions;
        index = instructions->size();
        // A trailing jump is skipped as if it were the branch, so the scan starts just before it.
        if (ir::IrIs<ir::IrJump>(instructions->back())) {
            --index;
        }
        // hops reaches 4 on entering the fourth predecessor, so the search covers the branch's
        // block plus at most three predecessors.
        if (++hops >= MaxFusionHops) {
            return std::nullopt;
        }
    }
}

std::optional<CrBitTest> FlagElision::TryParseSingleCrBitTest(const ir::IrBranch& branch) {
    // The raw GetCRBit form is tried first; the mnemonic form needs a cr0 to cr7 register.
    if (auto raw = TryParseRawCrBitTest(branch.ConditionRegister)) {
        return raw;
    }
    const std::string_view base = RegisterAccess::GetRegisterBaseName(branch.ConditionRegister);
    // The base name must be exactly three characters, "cr" followed by a digit 0 to 7, compared
    // ignoring case.
    if (base.size() != 3 || !StartsWithOrdinalIgnoreCase(base, "cr") || base[2] < '0' || base[2] > '7') {
        return std::nullopt;
    }
    const int field = base[2] - '0';
    // Each mnemonic gives a bit and a polarity. For example, "bge" on cr3 gives {3, 0, false}: the
    // branch is taken when LT is clear.
    static constexpr std::array<std::tuple<std::string_view, int, bool>, 6> Tests{{
        {"blt", 0, true},
        {"bge", 0, false},
        {"bgt", 1, true},
        {"ble", 1, false},
        {"beq", 2, true},
        {"bne", 2, false},
    }};
    for (const auto& [mnemonic, bit, polarity] : Tests) {
        if (EqualsOrdinalIgnoreCase(branch.Condition, mnemonic)) {
            return CrBitTest{field, bit, polarity};
        }
    }
    return std::nullopt;
}

std::optional<CrBitTest> FlagElision::TryParseRawCrBitTest(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    const RegexMatch match = CrBitPattern().Match(text);
    if (!match.Success()) {
        return std::nullopt;
    }
    std::int32_t field = 0;
    std::int32_t bit = 0;
    // Bits outside 0 to 3 are rejected. The field is reduced to 3 bits, so 9 becomes field 1.
    if (!TryParseInt32(match.Group("field").Value(), field) || !TryParseInt32(match.Group("bit").Value(), bit) ||
        bit < 0 || bit > 3) {
        return std::nullopt;
    }
    return CrBitTest{static_cast<int>(static_cast<std::uint32_t>(field) & 7u), bit, match.Group("polarity").Value() == "true"};
}

std::optional<FusedCompare> FlagElision::BuildFusedCompare(
    const ir::IrSetCrField& compare, int bit, bool polarity,
    const analysis::representation::RepresentationEnvironment& representations) {
    FusedComparison comparison{};
    // A set bit gives the direct comparison, and a clear bit gives its complement. For example,
    // bit 1 with polarity false gives LessOrEqual.
    switch (bit) {
        case 0: comparison = polarity ? FusedComparison::Less : FusedComparison::GreaterOrEqual; break;
        case 1: comparison = polarity ? FusedComparison::Greater : FusedComparison::LessOrEqual; break;
        case 2: comparison = polarity ? FusedComparison::Equal : FusedComparison::NotEqual; break;
        default: return std::nullopt;
    }
    // The compare counts as float when either operand is a float value, and then it is written
    // with float expressions.
    const bool isFloat =
        RegisterAccess::IsFloatValue(compare.Left, representations) || RegisterAccess::IsFloatValue(compare.Right, representations);
    return FusedCompare{compare.Left, compare.Right, compare.IsUnsigned, isFloat, comparison};
}

bool FlagElision::IsFusionTransparent(const ir::IrInstruction& instruction, int field) {
    // Traces and comments emit no guest effects, so the search passes them.
    if (ir::IrIs<ir::IrTracePpc>(instruction) || ir::IrIs<ir::IrComment>(instruction)) {
        return true;
    }
    // A compare of another field does not disturb the tested one.
    if (const auto* set = ir::IrGetIf<ir::IrSetCrField>(instruction)) {
        return (static_cast<std::uint32_t>(set->FieldIndex) & 7u) != static_cast<std::uint32_t>(field);
    }
    // Calls, jumps, phis and undefined instructions may touch CR or operands invisibly, so they
    // stop fusion.
    if (ir::IrIs<ir::IrCall>(instruction) || ir::IrIs<ir::IrIndirectCall>(instruction) ||
        ir::IrIs<ir::IrIndirectJump>(instruction) || ir::IrIs<ir::IrJumpTable>(instruction) ||
        ir::IrIs<ir::IrUndefined>(instruction) || ir::IrIs<ir::IrPhi>(instruction)) {
        return false;
    }
    // For example, field 6 gives "cr6". Callers mask field to 0 to 7, so one digit suffices.
    const char fieldName[4] = {'c', 'r', static_cast<char>('0' + field), '\0'};
    bool touchesCr = false;
    const auto check = [&](std::string_view name) {
        const std::string_view base = RegisterNameUtils::HardwareBaseSpan(name);
        // Uses or definitions of the whole CR, of the tested field, or of any name starting with
        // "crb" count as touching it.
        touchesCr = touchesCr || EqualsOrdinalIgnoreCase(base, "cr") || EqualsOrdinalIgnoreCase(base, fieldName) ||
                    StartsWithOrdinalIgnoreCase(base, "crb");
    };
    IrRegisterDataFlow::ForEachUse(instruction, check);
    IrRegisterDataFlow::ForEachDefinition(instruction, check);
    return !touchesCr;
}

bool FlagElision::RedefinesFusedOperand(const ir::IrInstruction& instruction, const ir::IrSetCrField& compare) {
    bool redefines = false;
    IrRegisterDataFlow::ForEachDefinition(instruction, [&](std::string_view name) {
        const std::string_view written = RegisterNameUtils::HardwareBaseSpan(name);
        // Operands are matched by hardware base name, ignoring case; constant operands can never
        // be redefined.
        for (const ir::IrValue* operand : {&compare.Left, &compare.Right}) {
            if (operand->IsRegister() && operand->RegisterName &&
                EqualsOrdinalIgnoreCase(RegisterNameUtils::HardwareBaseSpan(*operand->RegisterName), written)) {
                redefines = true;
            }
        }
    });
    return redefines;
}

bool FlagElision::CalleeIgnoresLinkRegister(const ir::IrCall& call,
                                            const analysis::contracts::GuestAbiContractMap& contracts) {
    std::uint32_t address = 0;
    if (!ir::GuestTargetParser::TryParseAddress(call.Target, address)) {
        return false;
    }
    const auto found = contracts.find(address);
    if (found == contracts.end()) {
        return false;
    }
    // For example, BoundaryFlags 0x10 passes, while 0x2 fails.
    return !found->second.ReadsLrBeforeWrite && (static_cast<std::uint32_t>(found->second.BoundaryFlags) & 0xFu) == 0;
}

std::string FlagElision::FusedConditionExpression(const FusedCompare& compare, EmissionContext& context,
                                                  const PairedState& paired) {
    // Complement forms negate the direct test. For example, GreaterOrEqual comes from a clear LT
    // bit, so it is written !(l < r), which is also true when either operand is NaN, where l >= r
    // would be false.
    if (compare.IsFloat) {
        const std::string l = PairedValues::ToScalarFloatExpression(compare.Left, paired, context);
        const std::string r = PairedValues::ToScalarFloatExpression(compare.Right, paired, context);
        switch (compare.Comparison) {
            case FusedComparison::Equal: return "(" + l + " == " + r + ")";
            case FusedComparison::NotEqual: return "(!(" + l + " == " + r + "))";
            case FusedComparison::Less: return "(" + l + " < " + r + ")";
            case FusedComparison::GreaterOrEqual: return "(!(" + l + " < " + r + "))";
            case FusedComparison::Greater: return "(" + l + " > " + r + ")";
            case FusedComparison::LessOrEqual: return "(!(" + l + " > " + r + "))";
        }
    }
    // Both sides are cast to one width and signedness. For example, 0xFFFFFFFF < 1 is false as
    // uint32_t but true as int32_t.
    const std::string_view type = compare.IsUnsigned ? "uint32_t" : "int32_t";
    const std::string l = "static_cast<" + std::string(type) + ">(" + RegisterAccess::ToExpression(compare.Left, context) + ")";
    const std::string r = "static_cast<" + std::string(type) + ">(" + RegisterAccess::ToExpression(compare.Right, context) + ")";
    std::string_view op = "==";
    switch (compare.Comparison) {
        case FusedComparison::Equal: op = "=="; break;
        case FusedComparison::NotEqual: op = "!="; break;
        case FusedComparison::Less: op = "<"; break;
        case FusedComparison::GreaterOrEqual: op = ">="; break;
        case FusedComparison::Greater: op = ">"; break;
        case FusedComparison::LessOrEqual: op = "<="; break;
    }
    // For example, this gives "(static_cast<int32_t>(a) < static_cast<int32_t>(b))".
    return "(" + l + " " + std::string(op) + " " + r + ")";
}

}  // namespace kavrel::core::codegen
