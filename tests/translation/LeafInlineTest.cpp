/*
 * Tests the leaf-function inliner in three stages: judging whether a callee can become a candidate
 * and why it is refused, recognising a call site in a caller's instruction list, and splicing
 * candidate bodies into a caller. Callees are built by hand as lifted-looking IR, with one trace
 * record per guest instruction, so expected guest counts are counts of traces. Splicing tests get
 * candidates from a resolver lambda that can record every entry point asked for, which exposes
 * both the growth budget and the order sites are visited in. Spliced functions are also converted
 * to SSA to show they stay well-formed.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/Errors.h"
#include "core/Text.h"
#include "core/analysis/ssa/SsaTransformer.h"
#include "core/ir/GuestTargetParser.h"
#include "core/ir/IrText.h"
#include "core/translation/LeafFunctionInliner.h"

namespace kavrel::core::translation {
namespace {

using namespace kavrel::core::ir;
using Reason = LeafInlineRejectReason;

// Every candidate test passes E as the callee entry, and callee labels are built from it.
constexpr std::uint32_t E = 0x80001000;  // callee entry
constexpr std::uint32_t Caller = 0x80000000;

// Block labels and call targets are "0x" followed by FormatHex8 of the address. This is the text
// the candidate and call-site checks parse back into addresses.
std::string L(std::uint32_t address) { return "0x" + FormatHex8(address); }

// Lifted-looking records: a trace follows plain instructions and calls, and precedes control transfers.
IrInstruction T(std::uint32_t address) { return IrTracePpc{address, "insn", "0x60000000"}; }
// Li and Mr are plain assignments. Using "lr" as destination or source is how these tests spell
// mtlr and mflr.
IrInstruction Li(std::string reg, std::int64_t value) { return IrAssign{std::move(reg), IrValue::Imm(value)}; }
IrInstruction Mr(std::string reg, std::string from) { return IrAssign{std::move(reg), IrValue::Register(std::move(from))}; }
IrInstruction Ret() { return IrReturn{}; }
IrInstruction Jmp(std::uint32_t target) { return IrJump{L(target)}; }
IrInstruction Beq(std::string onTrue, std::string onFalse) { return IrBranch{"beq", std::move(onTrue), std::move(onFalse), "cr0"}; }
// Sets CR field 0 from r3 compared with 0, the field Beq then tests.
IrInstruction Cmp() { return IrSetCrField{0, IrValue::Register("r3"), IrValue::Imm(0), false}; }
IrInstruction Call(std::string target, IrValueList args = EmptyIrValueList()) {
    return IrCall{"", std::move(target), std::move(args)};
}
// The return address is narrowed to int32 before becoming an immediate. For example, 0x80000014
// becomes -2147483628; the call-site row lr_constant_as_unsigned_bits checks that the unsigned
// spelling matches as well.
IrInstruction SetLr(std::uint32_t returnAddress) { return Li("lr", static_cast<std::int32_t>(returnAddress)); }

IrBasicBlock B(std::string label, std::vector<IrInstruction> instructions) {
    return IrBasicBlock{std::move(label), MakeIrInstructionList(std::move(instructions))};
}
IrFunction F(std::vector<IrBasicBlock> blocks, std::string entry = L(E)) {
    return IrFunction{"func_callee", std::move(entry), MakeIrBlockList(std::move(blocks))};
}

// `count` guest instructions "li r3,i" from the entry, then blr.
IrFunction StraightLeaf(int count, std::uint32_t entry = E) {
    std::vector<IrInstruction> body;
    for (int i = 0; i < count; ++i) {
        body.push_back(Li("r3", i));
        body.push_back(T(entry + 4u * static_cast<std::uint32_t>(i)));
    }
    // One trace per li, then a final trace for the blr at entry + 4*count, so the callee has count
    // + 1 guest instructions. StraightLeaf(55) therefore has 56 and StraightLeaf(56) has 57.
    body.push_back(T(entry + 4u * static_cast<std::uint32_t>(count)));
    body.push_back(Ret());
    return F({B(L(entry), std::move(body))}, L(entry));
}

// cmpwi r3,0 / beq +12 / li r3,1 / blr / li r3,2 / blr: a branch to two returning blocks.
IrFunction Diamond(std::uint32_t entry = E) {
    // A taken beq goes to entry + 16, otherwise to entry + 8, and both arms return. Six traces
    // over three blocks give the six guest instructions the multi-block splice test reports.
    return F({B(L(entry), {Cmp(), T(entry), T(entry + 4), Beq(L(entry + 16), L(entry + 8))}),
              B(L(entry + 8), {Li("r3", 1), T(entry + 8), T(entry + 12), Ret()}),
              B(L(entry + 16), {Li("r3", 2), T(entry + 16), T(entry + 20), Ret()})},
             L(entry));
}

LeafInliningPolicy DefaultPolicy() { return LeafInliningPolicy{}; }

// Turns off acyclic multi-block callees. Under this policy the diamond and the five-block
// fall-through chain below are both refused.
LeafInliningPolicy WithoutMultiBlock() {
    LeafInliningPolicy policy;
    policy.AllowAcyclicMultiBlockCallees = false;
    return policy;
}

// Blocks a single guest address. The cases below show it is refused both as the entry and as an
// address in the walk.
LeafInliningPolicy Blocking(std::uint32_t address) {
    LeafInliningPolicy policy;
    policy.BlockedTargets = std::make_shared<const std::unordered_set<std::uint32_t>>(std::unordered_set<std::uint32_t>{address});
    return policy;
}

// ---- Candidates -------------------------------------------------------------------------------

struct CandidateCase {
    const char* Name;
    // Stored as a factory, so each case builds its own fresh callee.
    std::function<IrFunction()> Callee;
    LeafInliningPolicy Policy;
    Reason Expected;
    // Addresses of the walk handed to TryCreateCandidate; the test fills in only the Address field
    // of each instruction.
    std::vector<std::uint32_t> WalkAddresses{};
};

std::vector<CandidateCase> CandidateCases() {
    std::vector<CandidateCase> cases;
    // Policy and walk have defaults, so most cases give only a name, a callee and the expected
    // reason.
    const auto add = [&cases](const char* name, std::function<IrFunction()> callee, Reason expected,
                              LeafInliningPolicy policy = DefaultPolicy(), std::vector<std::uint32_t> walk = {}) {
        cases.push_back(CandidateCase{name, std::move(callee), std::move(policy), expected, std::move(walk)});
    };

    add("li_blr", [] { return StraightLeaf(1); }, Reason::None);
    // Sits at the limit: 55 li plus the blr make 56 and pass, while the next case, with 56 li plus
    // blr, makes 57 and is refused.
    add("fifty_six_instructions", [] { return StraightLeaf(55); }, Reason::None);
    add("fifty_seven_instructions", [] { return StraightLeaf(56); }, Reason::TooManyGuestInstructions);
    add("fifty_seven_in_blocks",
        [] {
            // The same 57 instructions behind a branch, so that only the block form can take them.
            std::vector<IrInstruction> tail;
            // The entry block holds two traces, the tail holds 54 traces (i = 2 through 55), and
            // the blr trace is at E + 224. That makes 57 in all, so the same limit holds in block
            // form.
            for (std::uint32_t i = 2; i < 56; ++i) {
                tail.push_back(Li("r4", i));
                tail.push_back(T(E + 4 * i));
            }
            tail.push_back(T(E + 4 * 56));
            tail.push_back(Ret());
            return F({B(L(E), {Cmp(), T(E), T(E + 4), Beq(L(E + 8), L(E + 8))}), B(L(E + 8), tail)});
        },
        Reason::TooManyGuestInstructions);
    add("blocked_entry", [] { return StraightLeaf(1); }, Reason::BlockedTarget, Blocking(E));
    // The walk includes E + 4, so blocking an address other than the entry is caught through the
    // walked instructions.
    add("blocked_walked_instruction", [] { return StraightLeaf(1); }, Reason::BlockedTarget, Blocking(E + 4),
        {E, E + 4});
    // No blocks at all, while the entry label still names E.
    add("no_blocks", [] { return F({}); }, Reason::UnsupportedShape);
    add("first_block_not_entry",
        [] {
            IrFunction f = StraightLeaf(1);
            // The entry label names E + 4 but the only block is at E, so the first block is not
            // the entry.
            f.EntryLabel = L(E + 4);
            return f;
        },
        Reason::UnsupportedShape);
    // The block label differs from the entry label only in the case of the x in the prefix, and
    // the callee is still accepted.
    add("entry_label_other_case", [] { return F({B("0X80001000", {T(E), Ret()})}, "0x80001000"); }, Reason::None);
    add("five_blocks_straight_only",
        [] {
            // Five blocks that only fall through, each holding one trace, are refused once
            // multi-block callees are off.
            return F({B(L(E), {T(E)}), B(L(E + 4), {T(E + 4)}), B(L(E + 8), {T(E + 8)}), B(L(E + 12), {T(E + 12)}),
                      B(L(E + 16), {T(E + 16), Ret()})});
        },
        Reason::UnsupportedShape, WithoutMultiBlock());
    // The only block ends without a return.
    add("no_final_return", [] { return F({B(L(E), {Li("r3", 0), T(E)})}); }, Reason::MissingFinalReturn);
    add("blocks_fall_off_the_end",
        [] {
            // The taken arm at E + 12 is the last block and has no return, so control would run
            // past the end of the callee.
            return F({B(L(E), {Cmp(), T(E), T(E + 4), Beq(L(E + 12), L(E + 8))}), B(L(E + 8), {T(E + 8), Ret()}),
                      B(L(E + 12), {Li("r3", 1), T(E + 12)})});
        },
        Reason::MissingFinalReturn);
    // The traces go from E straight to E + 8, skipping E + 4. The next case shows a skipped
    // address is refused in block form as well.
    add("gap_in_trace_addresses", [] { return F({B(L(E), {Li("r3", 0), T(E), T(E + 8), Ret()})}); },
        Reason::UnsupportedControlFlow);
    add("gap_in_trace_addresses_blocks",
        [] {
            // The block labelled E + 12 traces E + 16, so the addresses skip E + 12.
            return F({B(L(E), {Cmp(), T(E), T(E + 4), Beq(L(E + 12), L(E + 8))}), B(L(E + 8), {T(E + 8), Ret()}),
                      B(L(E + 12), {T(E + 16), Ret()})});
        },
        Reason::UnsupportedControlFlow);
    // A return that carries a value is refused.
    add("return_with_value", [] { return F({B(L(E), {T(E), IrReturn{IrValue::Register("r3")}})}); },
        Reason::UnsupportedControlFlow);
    // A return before the last instruction is refused even though the body also ends in one.
    add("return_mid_body", [] { return F({B(L(E), {T(E), Ret(), T(E + 4), Ret()})}); },
        Reason::UnsupportedControlFlow);
    add("jump_table",
        [] {
            // A jump table in the callee is refused.
            return F({B(L(E), {T(E), IrJumpTable{"ctr", EmptyIrJumpTableCaseList()}}), B(L(E + 4), {T(E + 4), Ret()})});
        },
        Reason::UnsupportedControlFlow);
    // The taken target 0x90000000 is not a block of the callee.
    add("branch_to_unknown_label",
        [] { return F({B(L(E), {Cmp(), T(E), Beq("0x90000000", L(E + 4))}), B(L(E + 4), {T(E + 4), Ret()})}); },
        Reason::UnsupportedControlFlow);
    add("unreachable_block",
        [] {
            // The entry jumps over E + 4, so that block has no predecessor.
            return F({B(L(E), {T(E), Jmp(E + 8)}), B(L(E + 4), {T(E + 4), Ret()}), B(L(E + 8), {T(E + 8), Ret()})});
        },
        Reason::UnsupportedControlFlow);
    // The block form's control-flow verdict says less than the straight-line one, which stands.
    add("lr_use_then_branch_out",
        [] {
            // This callee both reads lr and branches to a label outside itself, and the expected
            // reason is the link-register one.
            return F({B(L(E), {Mr("r0", "lr"), T(E), T(E + 4), Beq("0x90000000", L(E + 8))}),
                      B(L(E + 8), {T(E + 8), Ret()})});
        },
        Reason::LinkRegisterUse);
    // The same diamond is refused as control flow when multi-block callees are off and accepted by
    // default in the next case. Its reason differs from the five-block chain's shape refusal.
    add("diamond_single_block_only", [] { return Diamond(); }, Reason::UnsupportedControlFlow, WithoutMultiBlock());
    add("diamond", [] { return Diamond(); }, Reason::None);
    // Direct guest calls and indirect calls are refused for the same reason, while the helper in
    // the next case that has no effects is accepted.
    add("guest_call", [] { return F({B(L(E), {Call("0x80002000"), T(E), T(E + 4), Ret()})}); },
        Reason::ContainsCall);
    add("indirect_call",
        [] { return F({B(L(E), {IrIndirectCall{"", IrValue::Register("ctr"), EmptyIrValueList()}, T(E), T(E + 4), Ret()})}); },
        Reason::ContainsCall);
    add("helper_without_effects", [] { return F({B(L(E), {Call("PPC_Cntlzw"), T(E), T(E + 4), Ret()})}); },
        Reason::None);
    // A system-call helper is a boundary even though it is a call to a named helper.
    add("system_call_helper", [] { return F({B(L(E), {Call("OSSystemCall"), T(E), T(E + 4), Ret()})}); },
        Reason::HelperBoundary);
    add("mflr", [] { return F({B(L(E), {Mr("r0", "lr"), T(E), T(E + 4), Ret()})}); }, Reason::LinkRegisterUse);
    add("mfspr_lr_helper",
        [] {
            // Reading special register 8 through the helper counts as a use of the link register,
            // like a plain read of lr.
            return F({B(L(E),
                        {IrCall{"r0", "PPC_ReadSpr", MakeIrValueList({IrValue::Imm(8)})}, T(E), T(E + 4), Ret()})});
        },
        Reason::LinkRegisterUse);
    add("stw_through_r1",
        [] { return F({B(L(E), {IrStore{IrAddress{"r1", 8}, IrValue::Register("r31"), 4}, T(E), T(E + 4), Ret()})}); },
        Reason::None);
    add("stwu_r1_frame_push",
        [] {
            // The stwu form writes r1 as well as storing through it, and it is refused. A store
            // through r1 that leaves r1 unchanged, in the previous case, is accepted.
            return F({B(L(E), {IrStore{IrAddress{"r1", -16}, IrValue::Register("r1"), 4},
                               IrBinary{"r1", IrValue::Register("r1"), IrValue::Imm(-16), "add"}, T(E), T(E + 4),
                               Ret()})});
        },
        Reason::WritesStackPointer);
    // An undefined record is refused whether it sits mid-body or, in the next case, ends a block.
    add("undefined_mid_body",
        [] { return F({B(L(E), {T(E), IrUndefined{E + 4, 0, "bad", std::nullopt}, T(E + 4), T(E + 8), Ret()})}); },
        Reason::ContainsUndefined);
    add("undefined_ends_a_block",
        [] {
            return F({B(L(E), {Cmp(), T(E), T(E + 4), Beq(L(E + 12), L(E + 8))}),
                      B(L(E + 8), {T(E + 8), IrUndefined{E + 8, 0, "bad", std::nullopt}}),
                      B(L(E + 12), {T(E + 12), Ret()})});
        },
        Reason::ContainsUndefined);
    add("loop_to_entry",
        [] {
            // The branch back to the entry makes the body cyclic, and this is refused with its own
            // reason.
            return F({B(L(E), {Li("r3", 1), T(E), Cmp(), T(E + 4), T(E + 8), Beq(L(E), L(E + 12))}),
                      B(L(E + 12), {T(E + 12), Ret()})});
        },
        Reason::CyclicControlFlow);
    add("repeated_address_in_blocks",
        [] {
            // The block at E + 8 traces E + 4 again, an address the entry already traced, and the
            // block labelled "return" has no trace.
            return F({B(L(E), {Cmp(), T(E), T(E + 4), Beq(L(E + 8), "return")}), B(L(E + 8), {T(E + 4), Ret()}),
                      B("return", {Ret()})});
        },
        Reason::UnsupportedControlFlow);
    add("duplicate_block_labels",
        [] {
            // Two blocks carry the same label E + 8.
            return F({B(L(E), {Cmp(), T(E), T(E + 4), Beq(L(E + 8), L(E + 8))}), B(L(E + 8), {T(E + 8), Ret()}),
                      B(L(E + 8), {T(E + 12), Ret()})});
        },
        Reason::UnsupportedControlFlow);
    add("nine_blocks",
        [] {
            // The entry plus eight chained blocks (i = 2 to 9) make nine blocks. The callee is
            // acyclic and has only ten guest instructions, so the refusal is about the block
            // count.
            std::vector<IrBasicBlock> blocks{B(L(E), {Cmp(), T(E), T(E + 4), Beq(L(E + 8), L(E + 8))})};
            for (std::uint32_t i = 2; i < 10; ++i) {
                blocks.push_back(B(L(E + 4 * i), {T(E + 4 * i), i == 9 ? Ret() : Jmp(E + 4 * (i + 1))}));
            }
            return F(std::move(blocks));
        },
        Reason::UnsupportedShape);
    return cases;
}

TEST(LeafInlineCandidate, RejectReasonsAndAcceptance) {
    // For each case, the walk addresses become bare instruction records, and the check is that a
    // candidate exists exactly when the expected reason is None. Reasons are compared through
    // ToString, so a failure prints readable names.
    for (const CandidateCase& c : CandidateCases()) {
        SCOPED_TRACE(c.Name);
        const IrFunction callee = c.Callee();
        std::vector<disassembly::PpcInstruction> walk;
        for (const std::uint32_t address : c.WalkAddresses) {
            disassembly::PpcInstruction instruction;
            instruction.Address = address;
            walk.push_back(instruction);
        }
        Reason reason = Reason::None;
        const auto candidate = LeafFunctionInliner::TryCreateCandidate(E, callee, walk, c.Policy, reason);
        EXPECT_EQ(ToString(reason), ToString(c.Expected));
        EXPECT_EQ(candidate.has_value(), c.Expected == Reason::None);
    }
}

TEST(LeafInlineCandidate, StraightLineBodyKeepsTracesAndDropsTheReturn) {
    // reason starts at a value other than None, so the test shows that a successful
    // TryCreateCandidate resets it.
    Reason reason = Reason::BlockedTarget;
    const auto candidate = LeafFunctionInliner::TryCreateCandidate(E, StraightLeaf(1), {}, DefaultPolicy(), reason);
    ASSERT_TRUE(candidate);
    EXPECT_EQ(reason, Reason::None);
    EXPECT_EQ(candidate->EntryPoint, E);
    // One li trace plus the blr trace make two guest instructions. The body keeps the li and both
    // traces but drops the return, so three instructions are spliced.
    EXPECT_EQ(candidate->GuestInstructionCount, 2);
    EXPECT_FALSE(candidate->Blocks.has_value());
    EXPECT_TRUE(IrStructurallyEqual(candidate->Body, MakeIrInstructionList({Li("r3", 0), T(E), T(E + 4)})));
    EXPECT_EQ(candidate->SplicedInstructionCount, 3);
}

TEST(LeafInlineCandidate, FallThroughIntoSecondBlockIsStraightLine) {
    // Falling through into a second block with no branch still counts as straight-line. Blocks
    // stays empty, and the body has the li and two traces.
    const IrFunction callee = F({B(L(E), {Li("r3", 0), T(E)}), B(L(E + 4), {T(E + 4), Ret()})});
    Reason reason = Reason::BlockedTarget;
    const auto candidate = LeafFunctionInliner::TryCreateCandidate(E, callee, {}, DefaultPolicy(), reason);
    ASSERT_TRUE(candidate);
    EXPECT_FALSE(candidate->Blocks.has_value());
    EXPECT_EQ(candidate->GuestInstructionCount, 2);
    EXPECT_EQ(candidate->Body->size(), 3u);
}

TEST(LeafInlineCandidate, BlockFormMakesFallThroughsExplicit) {
    // cmpwi / beq +12 / li r3,1 / blr: the "li" block falls into the shared blr.
    const IrFunction callee = F({B(L(E), {Cmp(), T(E), T(E + 4), Beq(L(E + 12), L(E + 8))}),
                                 B(L(E + 8), {Li("r3", 1), T(E + 8)}), B(L(E + 12), {T(E + 12), Ret()})});
    Reason reason = Reason::BlockedTarget;
    const auto candidate = LeafFunctionInliner::TryCreateCandidate(E, callee, {}, DefaultPolicy(), reason);
    ASSERT_TRUE(candidate);
    ASSERT_TRUE(candidate->Blocks.has_value());
    const auto& blocks = **candidate->Blocks;
    ASSERT_EQ(blocks.size(), 3u);
    // The li block, which fell through, gains an explicit jump to E + 12, while the entry block
    // comes back unchanged.
    EXPECT_TRUE(IrStructurallyEqual(blocks[1], B(L(E + 8), {Li("r3", 1), T(E + 8), Jmp(E + 12)})));
    EXPECT_EQ(blocks[0], (*callee.Blocks)[0]);
    // In block form the straight-line body stays empty, and the blocks carry everything.
    EXPECT_TRUE(candidate->Body->empty());
    EXPECT_EQ(candidate->GuestInstructionCount, 4);
    // The spliced count is 4 instructions in the entry block, 3 in the li block including its new
    // jump, and 2 in the last block counting its return, making 9. The guest count is the four
    // traces.
    EXPECT_EQ(candidate->SplicedInstructionCount, 4 + 3 + 2);
}

TEST(LeafInlineCandidate, FenceComesFromTheWholeBodyContract) {
    // Every fence source is refused earlier instruction by instruction; the contract check is the
    // backstop when the callee is judged as a whole.
    const IrFunction undefined = F({B(L(E), {T(E), IrUndefined{E, 0, "bad", std::nullopt}})});
    // An undefined record shows up as a synchronization fence when the whole body is classified; a
    // plain leaf gets None.
    EXPECT_EQ(LeafFunctionInliner::ClassifyWholeBody(undefined), Reason::SynchronizationFence);
    const IrFunction plain = StraightLeaf(2);
    EXPECT_EQ(LeafFunctionInliner::ClassifyWholeBody(plain), Reason::None);
}

// A register touches the link register when its hardware base (the name without an SSA version,
// then up to its first "_") is "lr" in any case.
TEST(LeafInlineCandidate, LinkRegisterNames) {
    const struct {
        const char* Name;
        bool Link;
    } cases[] = {
        {"lr", true},       {"LR", true},        {"lR", true},       {"Lr_12", true},   {"lr_", true},
        {"lr_tmp", true},   {"lr_tmp_3", true},  {"LR_ca_7", true},  {"lrx", false},    {"lrx_2", false},
        {"l", false},       {"", false},         {"_lr", false},     {"xlr", false},    {"r3_lr", false},
        {"ctr", false},     {"lt", false},       {"kr", false},      {"mr", false},     {"l\xd2", false},
    };
    // Each name is tried as an assignment destination and as a source register, and both must
    // agree with the table.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // As a definition and as a use.
        EXPECT_EQ(LeafFunctionInliner::TouchesLinkRegister(Li(c.Name, 1)), c.Link);
        EXPECT_EQ(LeafFunctionInliner::TouchesLinkRegister(Mr("r3", c.Name)), c.Link);
    }
}

TEST(LeafInlineCandidate, GuestAddressTexts) {
    struct Row {
        const char* Text;
        bool Ok;
        std::uint32_t Address;
    };
    // Either case of the 0x prefix is accepted, as are spaces after it. A leading space, a missing
    // prefix, no digits, a non-hex digit or a value wider than 32 bits are refused.
    for (const Row& row : {Row{"0x80001000", true, 0x80001000}, Row{"0X1f", true, 0x1F}, Row{"0x 1F ", true, 0x1F},
                           Row{"0x", false, 0}, Row{"1x10", false, 0}, Row{"func_80001000", false, 0},
                           Row{" 0x10", false, 0}, Row{"0x100000000", false, 0}, Row{"0xg", false, 0}}) {
        SCOPED_TRACE(row.Text);
        // address starts at 7, and every failing row expects 0, so a failed parse writes zero
        // instead of leaving the old value.
        std::uint32_t address = 7;
        EXPECT_EQ(ir::GuestTargetParser::TryParseHexPrefixedAddress(row.Text, address), row.Ok);
        EXPECT_EQ(address, row.Address);
    }
}

// ---- Call sites -------------------------------------------------------------------------------

TEST(LeafInlineCallSite, Matching) {
    struct Row {
        const char* Name;
        std::vector<IrInstruction> Instructions;
        std::size_t Index;
        bool Matches;
        bool TailCall;
    };
    // Rows put the call at Index. A linked call needs lr set just before it to the trace address +
    // 4, with that trace right after the call. A call with no lr constant before it and a return
    // after its trace is a tail call.
    const std::uint32_t site = 0x80000010;
    // The failing rows show that a matching site needs a trace after the call, no result register,
    // and a "0x" address target rather than a helper or func_ name. A wrong lr constant fails even
    // with a return after it.
    const std::vector<Row> rows{
        {"linked", {SetLr(site + 4), Call(L(E)), T(site)}, 1, true, false},
        {"linked_low_address", {Li("lr", 0x1014), Call(L(E)), T(0x1010)}, 1, true, false},
        {"wrong_lr_constant", {SetLr(site + 8), Call(L(E)), T(site), Ret()}, 1, false, false},
        {"lr_constant_as_unsigned_bits", {Li("lr", 0x80000014), Call(L(E)), T(site)}, 1, true, false},
        {"tail_call", {Call(L(E)), T(site), Ret()}, 0, true, true},
        {"lr_from_register_then_tail", {Mr("lr", "r0"), Call(L(E)), T(site), Ret()}, 1, true, true},
        {"no_trace", {SetLr(site + 4), Call(L(E)), Ret()}, 1, false, false},
        {"trace_but_no_link_or_return", {Call(L(E)), T(site), Li("r3", 0)}, 0, false, false},
        {"call_with_result", {SetLr(site + 4), IrCall{"r3", L(E), EmptyIrValueList()}, T(site)}, 1, false, false},
        {"helper_call", {Call("PPC_Cntlzw"), T(site), Ret()}, 0, false, false},
        {"func_name_target", {Call("func_80001000"), T(site), Ret()}, 0, false, false},
        {"last_instruction", {SetLr(site + 4), Call(L(E))}, 1, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        // Both outputs start at values no outcome produces, so each row shows they are always
        // written: callee is E on a match and 0 otherwise, and tail is true only for a tail call.
        std::uint32_t callee = 1;
        bool tail = true;
        EXPECT_EQ(LeafFunctionInliner::TryMatchCallSite(row.Instructions, row.Index, callee, tail), row.Matches);
        EXPECT_EQ(callee, row.Matches ? E : 0u);
        EXPECT_EQ(tail, row.TailCall);
    }
}

// ---- Splicing ---------------------------------------------------------------------------------

// A caller block: `padding` plain instructions, then a linked call of `callee` at `site`, then blr.
std::vector<IrInstruction> LinkedSite(std::uint32_t site, std::uint32_t callee) {
    // Three instructions: lr set to site + 4, the call carrying the ABI argument list, and the
    // trace at site.
    return {SetLr(site + 4), Call(L(callee), AbiCallArguments()), T(site)};
}

// The body is traces only, one per guest instruction, so spliced is at once the guest count and
// the number of body instructions added.
LeafInlineCandidate StraightCandidate(std::uint32_t entry, int spliced) {
    std::vector<IrInstruction> body;
    for (int i = 0; i < spliced; ++i) {
        body.push_back(T(entry + 4u * static_cast<std::uint32_t>(i)));
    }
    return LeafInlineCandidate(entry, MakeIrInstructionList(std::move(body)), spliced, std::nullopt);
}

LeafFunctionInliner::CandidateResolver ResolverOf(std::vector<LeafInlineCandidate> candidates,
                                                  std::vector<std::uint32_t>* asked = nullptr) {
    // Returns the first candidate whose entry matches. When asked is given, every address looked
    // up is recorded, misses included, in order.
    return [candidates = std::move(candidates), asked](std::uint32_t address) -> std::optional<LeafInlineCandidate> {
        if (asked != nullptr) {
            asked->push_back(address);
        }
        for (const auto& candidate : candidates) {
            if (candidate.EntryPoint == address) {
                return candidate;
            }
        }
        return std::nullopt;
    };
}

TEST(LeafInlineSplice, CallerGrowthBudget) {
    struct Row {
        int CallerInstructions;
        int Spliced;
        bool Inlined;
    };
    // Budget max(48, C * 50 / 100).
    for (const Row& row : {Row{40, 48, true}, Row{40, 49, false}, Row{200, 100, true}, Row{200, 101, false},
                           Row{97, 48, true}, Row{99, 49, true}, Row{99, 50, false}}) {
        // Worked limits: 40 gives 20, below 48, so 48 applies. 97 gives 48 by integer division, 99
        // gives 49, and 200 gives 100, each fitting exactly at its limit.
        SCOPED_TRACE(std::to_string(row.CallerInstructions) + " / " + std::to_string(row.Spliced));
        // The filler leaves room for the three-instruction site and the final return, so the
        // caller has exactly CallerInstructions instructions.
        std::vector<IrInstruction> instructions(static_cast<std::size_t>(row.CallerInstructions - 4), Li("r5", 0));
        for (IrInstruction& i : LinkedSite(Caller + 0x100, E)) {
            instructions.push_back(std::move(i));
        }
        instructions.push_back(Ret());
        const IrFunction caller{"func_caller", L(Caller), MakeIrBlockList({B(L(Caller), std::move(instructions))})};
        const auto result =
            LeafFunctionInliner::Inline(caller, DefaultPolicy(), ResolverOf({StraightCandidate(E, row.Spliced)}));
        EXPECT_EQ(result.InlinedCallSites, row.Inlined ? 1 : 0);
        EXPECT_EQ(result.InlinedGuestInstructions, row.Inlined ? row.Spliced : 0);
        // A refused splice must hand back a caller equal to the input.
        EXPECT_EQ(result.Function == caller, !row.Inlined);
    }
}

TEST(LeafInlineSplice, BudgetIsSpentInOrderAndSmallerLaterCandidatesStillFit) {
    // C = 4 sites * 3 + 1 = 13, so B = 48: 40 fits, 20 would reach 60 and is skipped, 8 reaches 48
    // exactly; then the budget is spent and the last site is not even resolved.
    std::vector<IrInstruction> instructions;
    const std::uint32_t callees[] = {0x80002000, 0x80003000, 0x80004000, 0x80005000};
    for (std::uint32_t i = 0; i < 4; ++i) {
        for (IrInstruction& r : LinkedSite(Caller + 8 * i, callees[i])) {
            instructions.push_back(std::move(r));
        }
    }
    instructions.push_back(Ret());
    const IrFunction caller{"func_caller", L(Caller), MakeIrBlockList({B(L(Caller), instructions)})};
    std::vector<std::uint32_t> asked;
    const auto result = LeafFunctionInliner::Inline(
        caller, DefaultPolicy(),
        ResolverOf({StraightCandidate(callees[0], 40), StraightCandidate(callees[1], 20),
                    StraightCandidate(callees[2], 8), StraightCandidate(callees[3], 1)},
                   &asked));
    EXPECT_EQ(result.InlinedCallSites, 2);
    EXPECT_EQ(result.InlinedGuestInstructions, 48);
    EXPECT_EQ(asked, (std::vector<std::uint32_t>{callees[0], callees[1], callees[2]}));
    // The skipped and the unresolved sites stay calls, with their "lr" assignments.
    const auto& out = *(*result.Function.Blocks)[0].Instructions;
    int calls = 0;
    for (const IrInstruction& i : out) {
        calls += IrIs<IrCall>(i) ? 1 : 0;
    }
    EXPECT_EQ(calls, 2);
    // The 13 caller instructions lose 4, the call and the now-dead lr assignment at each of the
    // two spliced sites. They gain the 40 and 8 body instructions plus a begin and an end comment
    // per splice.
    EXPECT_EQ(out.size(), 13u - 4u + 40u + 8u + 4u);
}

TEST(LeafInlineSplice, LinkedAndTailCallSitesInStraightLineForm) {
    const std::uint32_t site = 0x80000008;
    // The two-instruction leaf is used at a linked site and then at a tail-call site, so the
    // splices add 2 + 2 = 4 guest instructions.
    const LeafInlineCandidate leaf(E, MakeIrInstructionList({Li("r3", 7), T(E), T(E + 4)}), 2, std::nullopt);
    const IrFunction caller{"func_caller", L(Caller),
                            MakeIrBlockList({B(L(Caller), {Li("r4", 1), T(Caller), SetLr(site + 4), Call(L(E)), T(site),
                                                           Mr("r5", "r3"), T(site + 4), Call(L(E)), T(site + 8),
                                                           Ret()})})};
    const auto result = LeafFunctionInliner::Inline(caller, DefaultPolicy(), ResolverOf({leaf}));
    EXPECT_EQ(result.InlinedCallSites, 2);
    EXPECT_EQ(result.InlinedGuestInstructions, 4);
    EXPECT_EQ(result.Function.Name, "func_caller");
    EXPECT_EQ(result.Function.EntryLabel, L(Caller));
    // Each splice is bracketed by these comments naming the callee and its guest count. The call
    // is removed, and its trace follows the end comment.
    const IrInstruction begin = IrComment{"inline leaf 0x80001000 (2 guest instruction(s))"};
    const IrInstruction end = IrComment{"end of inlined leaf 0x80001000"};
    // The linked site keeps its "lr" assignment: the tail-called callee returns through LR.
    const IrFunction expected{
        "func_caller", L(Caller),
        MakeIrBlockList({B(L(Caller), {Li("r4", 1), T(Caller), SetLr(site + 4), begin, Li("r3", 7), T(E), T(E + 4), end, T(site),
                                       Mr("r5", "r3"), T(site + 4), begin, Li("r3", 7), T(E), T(E + 4), end,
                                       T(site + 8), Ret()})})};
    EXPECT_TRUE(IrStructurallyEqual(result.Function, expected)) << ToListing(result.Function);
}

// A spliced linked call keeps its "lr" <- return address wherever the caller may read LR before
// writing it again, for the call would have left LR holding that address; it drops it only where
// every path writes LR first. Each row lists, per spliced site in order, whether the assignment
// stays in front of the spliced body.
TEST(LeafInlineSplice, LinkRegisterAfterASplicedCallIsKeptWhereTheCallerReadsIt) {
    struct Row {
        const char* Name;
        std::vector<IrBasicBlock> Blocks;
        std::vector<bool> Kept;
        bool BlockForm = false;
    };
    const std::uint32_t s = Caller + 0x10;   // the spliced site
    const std::uint32_t a = Caller + 0x40;   // a second block
    const std::uint32_t b = Caller + 0x60;   // a third block
    // site(at) is a linked call at address at: lr set to at + 4, the call, and the trace at at.
    const auto site = [](std::uint32_t at) { return std::vector<IrInstruction>{SetLr(at + 4), Call(L(E)), T(at)}; };
    // Joins instruction parts, in order, into one block labelled with the given address.
    const auto block = [](std::uint32_t label, std::vector<std::vector<IrInstruction>> parts) {
        std::vector<IrInstruction> instructions;
        for (auto& part : parts) instructions.insert(instructions.end(), part.begin(), part.end());
        return B(L(label), std::move(instructions));
    };
    // mtlr r0 / blr: the epilogue that restores the caller's own LR.
    const std::vector<IrInstruction> epilogue{Mr("lr", "r0"), T(b + 0x10), T(b + 0x14), Ret()};
    // Reads lr into r4, the read several rows place after a spliced site.
    const std::vector<IrInstruction> mflr{Mr("r4", "lr"), T(b + 0x20)};
    // Every row must splice each of its sites. In rows that end in epilogue, lr is written from r0
    // before the return, so that path does not carry the spliced site's address onward.
    const std::vector<Row> rows{
        // bl leaf / mflr r4.
        {"mflr_after", {block(Caller, {site(s), mflr, epilogue})}, {true}},
        // bl bare_blr / mflr r4: a callee of one blr splices to its trace alone.
        {"mflr_after_bare_blr", {block(Caller, {site(s), mflr, epilogue})}, {true}},
        // bl next / bl leaf / mflr r5: the link to the next instruction only sets LR.
        {"link_to_next_then_spliced_call",
         {block(Caller, {{SetLr(s), T(s - 4)}, site(s), {Mr("r5", "lr"), T(s + 4)}, epilogue})},
         {true}},
        // bl leaf / bl leaf / mflr r5: the first site's LR is overwritten by the second's.
        {"read_after_a_second_spliced_call",
         {block(Caller, {site(s), site(s + 4), {Mr("r5", "lr"), T(s + 8)}, epilogue})},
         {false, true}},
        {"read_on_one_of_two_paths",
         {block(Caller, {site(s), {Cmp(), T(s + 4), T(s + 8), Beq(L(a), L(b))}}), block(a, {mflr, {Jmp(b)}}),
          block(b, {epilogue})},
         {true}},
        {"read_after_a_fall_through", {block(Caller, {site(s)}), block(a, {mflr, epilogue})}, {true}},
        {"read_through_a_loop_back_edge",
         {block(Caller, {{T(Caller)}}), block(a, {mflr, site(s), {Cmp(), T(s + 4), T(s + 8), Beq(L(a), L(b))}}),
          block(b, {epilogue})},
         {true}},
        // The callee of a tail call returns through LR; blrl reads it as the target.
        {"tail_call_after", {block(Caller, {site(s), {Call(L(0x80009000)), T(s + 4), Ret()}})}, {true}},
        {"blrl_after",
         {block(Caller, {site(s),
                         {Mr("addr_blrl_loc", "lr"), SetLr(s + 8), IrIndirectCall{"", IrValue::Register("addr_blrl_loc")},
                          T(s + 4)},
                         epilogue})},
         {true}},
        {"mfspr_helper_after",
         {block(Caller, {site(s), {IrCall{"r4", "PPC_ReadSpr", MakeIrValueList({IrValue::Imm(8)})}, T(s + 4)}, epilogue})},
         {true}},
        // A return hands LR to the caller's caller as it is.
        {"return_after", {block(Caller, {site(s), {T(s + 4), Ret()}})}, {true}},
        {"branch_to_a_label_outside", {block(Caller, {site(s), {Cmp(), T(s + 4), Beq("0x90000000", L(b))}}),
                                       block(b, {epilogue})},
         {true}},
        {"block_form_callee_mflr_after", {block(Caller, {site(s), mflr, epilogue})}, {true}, true},
        // Controls: LR is written before any read on every path.
        {"epilogue_restores_it", {block(Caller, {site(s), {Li("r3", 1), T(s + 4)}, epilogue})}, {false}},
        {"mtlr_before_mflr", {block(Caller, {site(s), {Mr("lr", "r0"), T(s + 4)}, mflr, {T(s + 8), Ret()}})}, {false}},
        {"next_call_sets_it",
         {block(Caller, {site(s), {SetLr(s + 8), Call(L(0x80009000)), T(s + 4)}, mflr, epilogue})}, {false}},
        {"written_on_both_paths",
         {block(Caller, {site(s), {Cmp(), T(s + 4), T(s + 8), Beq(L(a), L(b))}}),
          block(a, {{Mr("lr", "r31"), T(a)}, mflr, {Jmp(b)}}), block(b, {epilogue})},
         {false}},
        {"written_after_a_fall_through", {block(Caller, {site(s)}), block(a, {epilogue})}, {false}},
        {"block_form_callee_epilogue_after", {block(Caller, {site(s), epilogue})}, {false}, true},
    };

    Reason reason = Reason::None;
    // The diamond candidate comes from TryCreateCandidate, so its blocks are in the form the
    // inliner produces for block-form callees.
    const auto diamond = LeafFunctionInliner::TryCreateCandidate(E, Diamond(), {}, DefaultPolicy(), reason);
    ASSERT_TRUE(diamond && diamond->Blocks);
    const LeafInlineCandidate straight(E, MakeIrInstructionList({Li("r3", 7), T(E), T(E + 4)}), 2, std::nullopt);
    const LeafInlineCandidate bareBlr(E, MakeIrInstructionList({T(E)}), 1, std::nullopt);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        const IrFunction caller{"func_caller", L(Caller), MakeIrBlockList(row.Blocks)};
        const LeafInlineCandidate& leaf =
            row.BlockForm ? *diamond : std::string_view(row.Name) == "mflr_after_bare_blr" ? bareBlr : straight;
        const auto result = LeafFunctionInliner::Inline(caller, DefaultPolicy(), ResolverOf({leaf}));
        // There is one kept flag per site, so this also requires every site in the row to be
        // spliced.
        ASSERT_EQ(result.InlinedCallSites, static_cast<int>(row.Kept.size())) << ToListing(result.Function);
        std::vector<bool> kept;
        for (const IrBasicBlock& out : *result.Function.Blocks) {
            const auto& instructions = *out.Instructions;
            for (std::size_t i = 0; i < instructions.size(); ++i) {
                const auto* comment = IrGetIf<IrComment>(instructions[i]);
                if (comment == nullptr || !comment->Text.starts_with("inline leaf")) continue;
                // A site counts as kept when the instruction right before its begin comment is a
                // constant assignment to lr. This holds in block form too, where the begin comment
                // follows the lr assignment in the caller block.
                const auto* assign = i > 0 ? IrGetIf<IrAssign>(instructions[i - 1]) : nullptr;
                kept.push_back(assign != nullptr && assign->Destination == "lr" && assign->Value.IsConst());
            }
        }
        EXPECT_EQ(kept, row.Kept) << ToListing(result.Function);
        // Still a well-formed function.
        EXPECT_NO_THROW(analysis::ssa::SsaTransformer().Convert(result.Function).ValidateUseDef());
    }
}

TEST(LeafInlineSplice, NoSiteReturnsTheCallerItself) {
    // lr is set to Caller + 8 but the trace is at Caller, so the call is not a linked site. As the
    // wrong_lr_constant row shows, the return after it does not make it a tail call.
    const IrFunction caller{"func_caller", L(Caller),
                            MakeIrBlockList({B(L(Caller), {SetLr(Caller + 8), Call(L(E)), T(Caller), Ret()})})};
    const auto result = LeafFunctionInliner::Inline(caller, DefaultPolicy(), ResolverOf({StraightCandidate(E, 2)}));
    EXPECT_EQ(result.InlinedCallSites, 0);
    EXPECT_EQ(result.InlinedGuestInstructions, 0);
    EXPECT_EQ(result.Function.Blocks, caller.Blocks);

    // A null resolver is refused with ArgumentNullError.
    EXPECT_THROW(LeafFunctionInliner::Inline(caller, DefaultPolicy(), nullptr), ArgumentNullError);
}

TEST(LeafInlineSplice, MultiBlockSplicesAreNumberedPerSite) {
    Reason reason = Reason::None;
    const auto diamond = LeafFunctionInliner::TryCreateCandidate(E, Diamond(), {}, DefaultPolicy(), reason);
    ASSERT_TRUE(diamond && diamond->Blocks);
    const std::uint32_t second = Caller + 0x20;
    // A linked site in the entry block, a tail call in the next block and a linked site in a third:
    // the numbering runs over the whole function (C = 15, B = 48, each splice costs 12).
    const IrFunction caller{
        "func_caller", L(Caller),
        MakeIrBlockList({B(L(Caller), {SetLr(Caller + 4), Call(L(E)), T(Caller), Li("r3", 5), T(Caller + 4),
                                       T(Caller + 8), Beq(L(second), L(Caller + 12))}),
                         B(L(Caller + 12), {Call(L(E)), T(Caller + 12), Ret()}),
                         B(L(second), {SetLr(second + 4), Call(L(E)), T(second), T(second + 4), Ret()})})};
    const auto result = LeafFunctionInliner::Inline(caller, DefaultPolicy(), ResolverOf({*diamond}));
    EXPECT_EQ(result.InlinedCallSites, 3);
    // Three splices of the six-instruction diamond give 18 guest instructions and cost 36 of the
    // 48 budget.
    EXPECT_EQ(result.InlinedGuestInstructions, 18);

    std::vector<std::string> labels;
    for (const IrBasicBlock& block : *result.Function.Blocks) {
        labels.push_back(block.Label);
    }
    // Spliced blocks get the prefix inl<N>_, where N counts sites over the whole function. Each
    // site also gets a continuation block, inl<N>_cont_ plus the callee address in hex, which
    // holds the rest of the caller block.
    EXPECT_EQ(labels, (std::vector<std::string>{
                          L(Caller), "inl0_" + L(E), "inl0_" + L(E + 8), "inl0_" + L(E + 16), "inl0_cont_80001000",
                          L(Caller + 12), "inl1_" + L(E), "inl1_" + L(E + 8), "inl1_" + L(E + 16),
                          "inl1_cont_80001000", L(second), "inl2_" + L(E), "inl2_" + L(E + 8),
                          "inl2_" + L(E + 16), "inl2_cont_80001000"}));

    const IrInstruction begin = IrComment{"inline leaf 0x80001000 (6 guest instruction(s))"};
    const IrInstruction end = IrComment{"end of inlined leaf 0x80001000"};
    const auto& blocks = *result.Function.Blocks;
    // LR is read after the first site (the tail call returns through it), so its assignment stays.
    EXPECT_TRUE(IrStructurallyEqual(blocks[0], B(L(Caller), {SetLr(Caller + 4), begin, IrJump{"inl0_" + L(E)}})));
    // Branch targets inside the copied body are renamed with the same per-site prefix.
    EXPECT_TRUE(IrStructurallyEqual(
        blocks[1], B("inl0_" + L(E), {Cmp(), T(E), T(E + 4), IrBranch{"beq", "inl0_" + L(E + 16), "inl0_" + L(E + 8), "cr0"}})));
    // The callee's return becomes a jump to the site's continuation block.
    EXPECT_TRUE(IrStructurallyEqual(
        blocks[2], B("inl0_" + L(E + 8), {Li("r3", 1), T(E + 8), T(E + 12), IrJump{"inl0_cont_80001000"}})));
    // The continuation starts with the end comment, then carries the site's trace and the rest of
    // the original entry block, including its branch.
    EXPECT_TRUE(IrStructurallyEqual(
        blocks[4], B("inl0_cont_80001000",
                     {end, T(Caller), Li("r3", 5), T(Caller + 4), T(Caller + 8), Beq(L(second), L(Caller + 12))})));
    // The tail call keeps its trace and return after the body.
    EXPECT_TRUE(IrStructurallyEqual(blocks[5], B(L(Caller + 12), {begin, IrJump{"inl1_" + L(E)}})));
    // The tail-call site had no lr assignment, so its block holds only the begin comment and the
    // jump into the copy.
    EXPECT_TRUE(IrStructurallyEqual(blocks[9], B("inl1_cont_80001000", {end, T(Caller + 12), Ret()})));

    // The spliced function is still a well-formed function: it converts to valid SSA.
    const analysis::ssa::SsaResult ssa = analysis::ssa::SsaTransformer().Convert(result.Function);
    EXPECT_NO_THROW(ssa.ValidateUseDef());
}

}  // namespace
}  // namespace kavrel::core::translation
