/*
 * Tests the IR records: equality, hashing, debug text, shared lists and shared trace text, and the
 * member descriptions that later checks rely on. SampleOfEveryKind builds one record of each kind
 * in variant order, and most tests walk that list. OneMemberChanges derives, for each kind, copies
 * that each alter one member, and the first test checks that every such change breaks equality.
 * List members (arguments, phi sources, jump table cases, instructions, blocks) compare by
 * identity under ==, while IrStructurallyEqual compares their contents. The last tests count
 * aggregate members at compile time and check that IrVisitMembers and testing::ChangeEachMember
 * reach each declared member.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/Errors.h"
#include "core/ir/IrFunction.h"
#include "core/ir/IrText.h"
#include "ir/IrMemberChanges.h"

namespace kavrel::core::ir {
namespace {

// Shorthand for a register operand and an immediate operand, keeping the sample tables below to
// one line per record.
IrValue R(const char* name) { return IrValue::Register(name); }
IrValue C(std::int64_t value) { return IrValue::Imm(value); }

// One record of every kind, with every member set to a non-default value.
std::vector<IrInstruction> SampleOfEveryKind(const IrValueList& args, const IrJumpTableCaseList& cases,
                                             const IrPhiSources& sources) {
    // The order must match the IrInstruction variant order: the first test asserts
    // samples[i].index() == i, and the kind-table test reads samples[22] as IrResolvedStorePair.
    // The three lists are taken from the caller, so two calls with the same lists give records
    // that compare equal even though lists compare by identity.
    return {
        IrAssign{"r3", R("r4")},
        IrBinary{"r3", R("r4"), C(5), "add"},
        IrLoad{"r3", IrAddress{"r1", 8}, 4},
        IrStore{IrAddress{"r1", 8}, R("r3"), 4},
        IrCall{"r3", "0x80001000", args},
        IrIndirectCall{"r3", R("ctr"), args},
        IrSetCrField{6, R("r3"), C(0), true},
        IrPhi{"r3_2", sources},
        IrBranch{"beq", "0x80000010", "0x80000020", "cr0"},
        IrJump{"0x80000010"},
        IrIndirectJump{R("ctr")},
        IrJumpTable{"ctr", cases},
        IrReturn{R("r3")},
        IrComment{"note"},
        IrTracePpc{0x80000000u, "addi r3, r3, 1", "0x38630001"},
        IrUndefined{0x80000004u, 0x7C0004ACu, "sync", std::string("unsupported")},
        IrResolveGuestMemoryRange{"range0", R("r1"), -16, 32, true, false},
        IrResolvedLoad{"r3", "range0", IrAddress{"r1", 8}, 24, 4},
        IrResolvedStore{"range0", IrAddress{"r1", 8}, 24, R("r3"), 4},
        IrResolvedPsqLoad{"f1", "range0", R("r5"), 4, 1, 2, 0x00040004u, true},
        IrResolvedPsqStore{"range0", R("r5"), 4, R("f1"), 1, 2, 0x00040004u, true},
        IrResolvedLoadPair{"r3", "r4", "range0", IrAddress{"r1", 8}, IrAddress{"r1", 12}, 8, 4, true},
        IrResolvedStorePair{"range0", IrAddress{"r1", 8}, IrAddress{"r1", 12}, 8, R("r3"), R("r4"), 4, true},
    };
}

// The record type a one-argument lambda takes by reference.
template <class F>
struct ChangedRecord;
// Matches the type of a non-generic lambda's const call operator and reads the record type off its
// single reference parameter; a generic or mutable lambda matches no specialization and fails to
// compile.
template <class L, class T>
struct ChangedRecord<void (L::*)(T&) const> {
    using type = T;
};

// Copies the T held by base, applies change to the copy and returns it wrapped as an instruction
// of the same kind. T must be the kind base holds, which OneMemberChanges keeps by choosing the
// lambdas from a switch on KindOf(base).
template <class T>
IrInstruction With(const IrInstruction& base, const std::function<void(T&)>& change) {
    T copy = *IrGetIf<T>(base);
    change(copy);
    return copy;
}

// Copies of `base` that each differ from it in exactly one member.
std::vector<IrInstruction> OneMemberChanges(const IrInstruction& base) {
    // A fresh one-element list whose identity differs from any list the samples use, so assigning
    // it always counts as a change under identity equality.
    const IrValueList otherArgs = MakeIrValueList({R("r3")});
    std::vector<IrInstruction> out;
    // Each lambda states only the member it alters; add finds the record type through
    // ChangedRecord and converts the lambda to the std::function that With takes.
    auto add = [&out, &base](auto change) {
        using T = typename ChangedRecord<decltype(&decltype(change)::operator())>::type;
        out.push_back(With<T>(base, change));
    };
    // Values are chosen to differ from those in SampleOfEveryKind, and each entry starts again
    // from base, so each entry changes exactly one member. A kind missing from this switch would
    // give an empty vector, which the first test rejects.
    switch (KindOf(base)) {
        case IrInstructionKind::Assign:
            add([](IrAssign& r) { r.Destination = "r5"; });
            add([](IrAssign& r) { r.Value = R("r5"); });
            add([](IrAssign& r) { r.Value = C(0); });
            break;
        case IrInstructionKind::Binary:
            // Differs from "r3" only in letter case, so destinations must be compared
            // case-sensitively.
            add([](IrBinary& r) { r.Destination = "R3"; });
            add([](IrBinary& r) { r.Left = R("r5"); });
            add([](IrBinary& r) { r.Right = C(6); });
            add([](IrBinary& r) { r.Op = "sub"; });
            break;
        case IrInstructionKind::Load:
            add([](IrLoad& r) { r.Destination = "r5"; });
            add([](IrLoad& r) { r.Address.Base = "r2"; });
            add([](IrLoad& r) { r.Address.Offset = -8; });
            add([](IrLoad& r) { r.SizeBytes = 2; });
            break;
        case IrInstructionKind::Store:
            add([](IrStore& r) { r.Address.Offset = 12; });
            add([](IrStore& r) { r.Source = R("r31"); });
            add([](IrStore& r) { r.SizeBytes = 1; });
            break;
        case IrInstructionKind::Call:
            add([](IrCall& r) { r.Destination = ""; });
            add([](IrCall& r) { r.Target = "PPC_Divw"; });
            add([&otherArgs](IrCall& r) { r.Arguments = otherArgs; });
            // Rebuilds a list with the same contents: the new identity makes it unequal to base,
            // and a second call builds yet another list, so the first test checks this entry
            // through IrStructurallyEqual instead of ==.
            add([](IrCall& r) { r.Arguments = MakeIrValueList(std::vector<IrValue>(*r.Arguments)); });
            break;
        case IrInstructionKind::IndirectCall:
            // A single space is a destination of its own, distinct from the sample's "r3".
            add([](IrIndirectCall& r) { r.Destination = " "; });
            add([](IrIndirectCall& r) { r.Target = R("lr"); });
            add([](IrIndirectCall& r) { r.Arguments = EmptyIrValueList(); });
            break;
        case IrInstructionKind::SetCrField:
            add([](IrSetCrField& r) { r.FieldIndex = 7; });
            add([](IrSetCrField& r) { r.Left = R("r4"); });
            add([](IrSetCrField& r) { r.Right = C(1); });
            add([](IrSetCrField& r) { r.IsUnsigned = false; });
            break;
        case IrInstructionKind::Phi:
            add([](IrPhi& r) { r.Destination = "r3_3"; });
            // Same contents in a new list, so this change is visible only through list identity.
            add([](IrPhi& r) { r.Sources = MakeIrPhiSources(*r.Sources); });
            break;
        case IrInstructionKind::Branch:
            add([](IrBranch& r) { r.Condition = "bne"; });
            add([](IrBranch& r) { r.TrueLabel = "return"; });
            add([](IrBranch& r) { r.FalseLabel = "0x80000030"; });
            add([](IrBranch& r) { r.ConditionRegister = "cr1"; });
            break;
        case IrInstructionKind::Jump:
            add([](IrJump& r) { r.TargetLabel = "0x80000014"; });
            break;
        case IrInstructionKind::IndirectJump:
            add([](IrIndirectJump& r) { r.Target = R("lr"); });
            break;
        case IrInstructionKind::JumpTable:
            add([](IrJumpTable& r) { r.Selector = "r12"; });
            // Same contents in a new case list; like the phi sources above, only identity changes.
            add([](IrJumpTable& r) { r.Cases = MakeIrJumpTableCaseList(*r.Cases); });
            break;
        case IrInstructionKind::Return:
            // Both the absent value and a different present value must count as changes to the
            // optional operand.
            add([](IrReturn& r) { r.Value.reset(); });
            add([](IrReturn& r) { r.Value = R("f1"); });
            break;
        case IrInstructionKind::Comment:
            // Differs from "note" only in case, so comment text is compared case-sensitively.
            add([](IrComment& r) { r.Text = "Note"; });
            break;
        case IrInstructionKind::TracePpc:
            add([](IrTracePpc& r) { r.Address = 0x80000004u; });
            add([](IrTracePpc& r) { r.Disassembly = "addi r3, r3, 2"; });
            add([](IrTracePpc& r) { r.RawHex = "0x38630002"; });
            break;
        case IrInstructionKind::Undefined:
            add([](IrUndefined& r) { r.Address = 0; });
            add([](IrUndefined& r) { r.RawInstruction = 0; });
            add([](IrUndefined& r) { r.Disassembly = "eieio"; });
            // Absent and present-but-empty reasons are separate entries: an empty string must not
            // compare equal to no string.
            add([](IrUndefined& r) { r.Reason.reset(); });
            add([](IrUndefined& r) { r.Reason = std::string(); });
            break;
        case IrInstructionKind::ResolveGuestMemoryRange:
            add([](IrResolveGuestMemoryRange& r) { r.Destination = "range1"; });
            add([](IrResolveGuestMemoryRange& r) { r.Base = R("r2"); });
            add([](IrResolveGuestMemoryRange& r) { r.MinOffset = 0; });
            // Length 31 against the sample's 32: a one-unit difference must still be seen.
            add([](IrResolveGuestMemoryRange& r) { r.Length = 31; });
            add([](IrResolveGuestMemoryRange& r) { r.NeedsReadAccess = false; });
            // The read and write flags are flipped separately so that neither can be left out of
            // equality.
            add([](IrResolveGuestMemoryRange& r) { r.NeedsWriteAccess = true; });
            break;
        case IrInstructionKind::ResolvedLoad:
            add([](IrResolvedLoad& r) { r.Destination = "r4"; });
            add([](IrResolvedLoad& r) { r.Range = "range1"; });
            add([](IrResolvedLoad& r) { r.OriginalAddress.Offset = 9; });
            add([](IrResolvedLoad& r) { r.RangeOffset = 25; });
            add([](IrResolvedLoad& r) { r.SizeBytes = 8; });
            break;
        case IrInstructionKind::ResolvedStore:
            add([](IrResolvedStore& r) { r.Range = "range1"; });
            add([](IrResolvedStore& r) { r.OriginalAddress.Base = "r2"; });
            add([](IrResolvedStore& r) { r.RangeOffset = 0; });
            add([](IrResolvedStore& r) { r.Source = C(0); });
            add([](IrResolvedStore& r) { r.SizeBytes = 2; });
            break;
        case IrInstructionKind::ResolvedPsqLoad:
            add([](IrResolvedPsqLoad& r) { r.Destination = "f2"; });
            add([](IrResolvedPsqLoad& r) { r.Range = "range1"; });
            add([](IrResolvedPsqLoad& r) { r.OriginalAddress = R("r6"); });
            add([](IrResolvedPsqLoad& r) { r.RangeOffset = 0; });
            add([](IrResolvedPsqLoad& r) { r.W = 0; });
            add([](IrResolvedPsqLoad& r) { r.I = 3; });
            // Here KnownGqr loses its value; in the store case it keeps a value that changes to
            // zero, so both optional transitions are covered.
            add([](IrResolvedPsqLoad& r) { r.KnownGqr.reset(); });
            add([](IrResolvedPsqLoad& r) { r.GuardKnownGqr = false; });
            break;
        case IrInstructionKind::ResolvedPsqStore:
            add([](IrResolvedPsqStore& r) { r.Range = "range1"; });
            add([](IrResolvedPsqStore& r) { r.OriginalAddress = R("r6"); });
            add([](IrResolvedPsqStore& r) { r.RangeOffset = 0; });
            add([](IrResolvedPsqStore& r) { r.Source = R("f2"); });
            add([](IrResolvedPsqStore& r) { r.W = 0; });
            add([](IrResolvedPsqStore& r) { r.I = 0; });
            add([](IrResolvedPsqStore& r) { r.KnownGqr = 0u; });
            add([](IrResolvedPsqStore& r) { r.GuardKnownGqr = false; });
            break;
        case IrInstructionKind::ResolvedLoadPair:
            add([](IrResolvedLoadPair& r) { r.FirstDestination = "r5"; });
            // Both destinations change to "r5", but each from base, giving (r5, r4) and (r3, r5);
            // equality must tell which member moved, not only which values appear.
            add([](IrResolvedLoadPair& r) { r.SecondDestination = "r5"; });
            add([](IrResolvedLoadPair& r) { r.Range = "range1"; });
            add([](IrResolvedLoadPair& r) { r.FirstOriginalAddress.Offset = 0; });
            // Only the base of the second address changes; the first address stays as in the
            // sample, so the two addresses are compared separately.
            add([](IrResolvedLoadPair& r) { r.SecondOriginalAddress.Base = "r2"; });
            add([](IrResolvedLoadPair& r) { r.RangeOffset = 0; });
            add([](IrResolvedLoadPair& r) { r.ElementSizeBytes = 2; });
            add([](IrResolvedLoadPair& r) { r.Descending = false; });
            break;
        case IrInstructionKind::ResolvedStorePair:
            add([](IrResolvedStorePair& r) { r.Range = "range1"; });
            add([](IrResolvedStorePair& r) { r.FirstOriginalAddress.Base = "r2"; });
            add([](IrResolvedStorePair& r) { r.SecondOriginalAddress.Offset = 0; });
            add([](IrResolvedStorePair& r) { r.RangeOffset = 0; });
            add([](IrResolvedStorePair& r) { r.FirstSource = C(3); });
            add([](IrResolvedStorePair& r) { r.SecondSource = R("r3"); });
            add([](IrResolvedStorePair& r) { r.ElementSizeBytes = 2; });
            add([](IrResolvedStorePair& r) { r.Descending = false; });
            break;
    }
    return out;
}

// For each sample, a copy and a rebuild from the same lists equal it with the same hash, every
// one-member change differs from it, and no record of another kind equals it.
TEST(IrRecordsTest, EveryMemberTakesPartInEqualityAndHashFollowsEquality) {
    const IrValueList args = MakeIrValueList({R("r3"), C(0)});
    const IrJumpTableCaseList cases = MakeIrJumpTableCaseList({{0x80000010u, "0x80000010"}});
    const IrPhiSources sources = MakeIrPhiSources({{"0x80000000", "r3_0"}, {"0x80000010", "r3_1"}});
    const auto samples = SampleOfEveryKind(args, cases, sources);
    // IrInstructionKindCount ties the sample count to the variant, so a new kind without a sample
    // fails here before the loop runs.
    ASSERT_EQ(samples.size(), IrInstructionKindCount);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const IrInstruction& base = samples[i];
        SCOPED_TRACE(std::string(TypeName(base)));
        // SCOPED_TRACE names the kind so any failure below points at the record being checked.
        ASSERT_EQ(base.index(), i) << "samples follow the variant order";
        const IrInstruction copy = base;
        EXPECT_EQ(copy, base);
        EXPECT_EQ(HashValue(copy), HashValue(base));
        // A rebuilt (not copied) sample shares the lists and is equal too.
        const IrInstruction rebuilt = SampleOfEveryKind(args, cases, sources)[i];
        EXPECT_EQ(rebuilt, base);
        EXPECT_EQ(HashValue(rebuilt), HashValue(base));

        // Changes are made once here and remade per k below, which is how the fresh-list entries
        // end up with distinct identities.
        const auto changes = OneMemberChanges(base);
        EXPECT_FALSE(changes.empty());
        for (std::size_t k = 0; k < changes.size(); ++k) {
            SCOPED_TRACE("change " + std::to_string(k) + ": " + ToString(changes[k]));
            EXPECT_NE(changes[k], base);
            // Recomputing the change gives an equal record with an equal hash, except where the
            // change itself builds a fresh list (identity differs, contents agree).
            const IrInstruction again = OneMemberChanges(base)[k];
            // A hash match is asserted only where == holds, since a hash need only follow
            // equality.
            if (again == changes[k]) {
                EXPECT_EQ(HashValue(again), HashValue(changes[k]));
            } else {
                EXPECT_TRUE(IrStructurallyEqual(again, changes[k]));
            }
        }
        // Records of different kinds never compare equal, including pairs built from the same
        // strings and registers.
        for (std::size_t j = 0; j < samples.size(); ++j) {
            if (j != i) {
                EXPECT_NE(samples[j], base);
            }
        }
    }
}

// The set is filled from one run of SampleOfEveryKind and probed with a second; with the shared
// singleton lists each rebuilt record equals a stored one and is found once, and the set size
// shows no two samples collapse.
TEST(IrRecordsTest, HashedSetsFindEqualRecords) {
    const auto samples = SampleOfEveryKind(AbiCallArguments(), EmptyIrJumpTableCaseList(), EmptyIrPhiSources());
    std::unordered_set<IrInstruction, IrInstructionHash> set(samples.begin(), samples.end());
    EXPECT_EQ(set.size(), samples.size());
    for (const auto& sample : SampleOfEveryKind(AbiCallArguments(), EmptyIrJumpTableCaseList(), EmptyIrPhiSources())) {
        EXPECT_EQ(set.count(sample), 1u) << ToString(sample);
    }
}

TEST(IrRecordsTest, ListMembersCompareByIdentity) {
    const IrInstruction shared1 = IrCall{"", "0x80001000", AbiCallArguments()};
    const IrInstruction shared2 = IrCall{"", "0x80001000", AbiCallArguments()};
    // Both records use the AbiCallArguments singleton, so the same list object makes them equal.
    EXPECT_EQ(shared1, shared2);
    const IrInstruction separate1 = IrCall{"", "PPC_X", MakeIrValueList({R("r3"), C(0)})};
    const IrInstruction separate2 = IrCall{"", "PPC_X", MakeIrValueList({R("r3"), C(0)})};
    // Two MakeIrValueList calls make distinct lists, so == fails although the contents match; a
    // record still equals itself.
    EXPECT_NE(separate1, separate2);
    EXPECT_EQ(separate1, separate1);
    EXPECT_TRUE(IrStructurallyEqual(separate1, separate2));
    // Structural comparison still sees differing contents: [r3, 0] against [r3].
    EXPECT_FALSE(IrStructurallyEqual(separate1, IrInstruction(IrCall{"", "PPC_X", MakeIrValueList({R("r3")})})));

    // Default-constructed records share the empty singletons, so they compare equal.
    EXPECT_EQ(IrInstruction(IrCall{}), IrInstruction(IrCall{}));
    EXPECT_EQ(IrInstruction(IrPhi{}), IrInstruction(IrPhi{}));
    EXPECT_EQ(IrFunction{}, IrFunction{});

    const IrInstruction phi1 = IrPhi{"r3_2", MakeIrPhiSources({{"a", "r3_0"}, {"b", "r3_1"}})};
    const IrInstruction phi2 = IrPhi{"r3_2", MakeIrPhiSources({{"a", "r3_0"}, {"b", "r3_1"}})};
    const IrInstruction phiReordered = IrPhi{"r3_2", MakeIrPhiSources({{"b", "r3_1"}, {"a", "r3_0"}})};
    EXPECT_NE(phi1, phi2);
    EXPECT_TRUE(IrStructurallyEqual(phi1, phi2));
    // Phi sources are compared in insertion order, so the same pairs in reverse order are
    // structurally different.
    EXPECT_FALSE(IrStructurallyEqual(phi1, phiReordered));

    const IrInstruction table1 = IrJumpTable{"ctr", MakeIrJumpTableCaseList({{1u, "0x00000001"}})};
    const IrInstruction table2 = IrJumpTable{"ctr", MakeIrJumpTableCaseList({{1u, "0x00000001"}})};
    EXPECT_NE(table1, table2);
    EXPECT_TRUE(IrStructurallyEqual(table1, table2));

    // Each call builds a new block list, so f1 and f2 differ under == yet match structurally,
    // while a copy of f1 keeps its list and stays equal.
    auto makeFunction = [&] {
        return IrFunction{"func_80000000", "0x80000000",
                          MakeIrBlockList({IrBasicBlock{"0x80000000", MakeIrInstructionList({separate1, phi1})}})};
    };
    const IrFunction f1 = makeFunction();
    const IrFunction f2 = makeFunction();
    EXPECT_NE(f1, f2);
    EXPECT_EQ(f1, IrFunction(f1));
    EXPECT_TRUE(IrStructurallyEqual(f1, f2));
    IrFunction renamed = f2;
    renamed.EntryLabel = "0x80000004";
    // EntryLabel takes part in structural comparison of functions.
    EXPECT_FALSE(IrStructurallyEqual(f1, renamed));
    const IrFunction changedInstruction{
        "func_80000000", "0x80000000",
        MakeIrBlockList({IrBasicBlock{"0x80000000", MakeIrInstructionList({separate1, table1})}})};
    // Structural comparison reaches into each block's instructions: swapping phi1 for table1 makes
    // the functions differ.
    EXPECT_FALSE(IrStructurallyEqual(f1, changedInstruction));
}

// Covers the two factories, the kind text and Make, which builds a value from kind text plus
// optional register name and constant.
TEST(IrRecordsTest, ValueKindsAndFactories) {
    EXPECT_EQ(C(0), IrValue::Imm(0));
    EXPECT_NE(C(0), R("0"));
    EXPECT_EQ(R("r3").KindText(), "register");
    // A register value has no constant and a constant value has no register name; the empty side
    // is absent, not defaulted.
    EXPECT_FALSE(R("r3").Constant.has_value());
    EXPECT_EQ(C(-2147483648LL).KindText(), "const");
    EXPECT_FALSE(C(1).RegisterName.has_value());

    // Make with the exact text "register" maps to IrValueKind::Register and equals the
    // factory-built value.
    const IrValue madeRegister = IrValue::Make("register", std::string("r3"), std::nullopt);
    EXPECT_EQ(madeRegister, R("r3"));
    EXPECT_EQ(madeRegister.Kind(), IrValueKind::Register);
    // A register that also carries a constant is a different value, so Constant is compared even
    // for register kind.
    const IrValue registerWithConstant = IrValue::Make("register", std::string("r3"), 7);
    EXPECT_NE(registerWithConstant, R("r3"));

    // Kind text is matched case-sensitively: "Register" falls to IrValueKind::Other and keeps its
    // text, and values built from const char* and from std::string compare and hash alike.
    const IrValue other1 = IrValue::Make("Register", std::string("r3"), std::nullopt);
    const IrValue other2 = IrValue::Make(std::string("Register"), std::string("r3"), std::nullopt);
    EXPECT_EQ(other1.Kind(), IrValueKind::Other);
    EXPECT_EQ(other1.KindText(), "Register");
    EXPECT_EQ(other1, other2);
    EXPECT_EQ(HashValue(other1), HashValue(other2));
    EXPECT_NE(other1, R("r3"));
    // For Other kinds the text itself is compared, so "" and "x" differ.
    EXPECT_NE(IrValue::Make("", std::nullopt, std::nullopt), IrValue::Make("x", std::nullopt, std::nullopt));

    // An absent string never equals a present one, even an empty one.
    EXPECT_NE(IrValue::Make("sym", std::nullopt, 1), IrValue::Make("sym", std::string(), 1));
}

TEST(IrRecordsTest, ReturnCommentTraceAndPsqCopies) {
    // Two returns without a value compare equal, so an absent optional equals another absent one.
    EXPECT_EQ(IrInstruction(IrReturn{}), IrInstruction(IrReturn{}));
    // A comment and a trace built from matching text are still different kinds and so unequal,
    // even when every string is empty.
    EXPECT_NE(IrInstruction(IrComment{"x"}), IrInstruction(IrTracePpc{0, "x", "x"}));
    EXPECT_NE(IrInstruction(IrComment{""}), IrInstruction(IrTracePpc{}));

    // Only KnownGqr differs: setting it on a copy breaks equality with the original, and setting
    // the same value on two copies keeps them equal.
    const IrResolvedPsqLoad original{"f1", "range0", R("r5"), 4, 0, 2, std::nullopt, false};
    IrResolvedPsqLoad copy1 = original;
    copy1.KnownGqr = 0x00070007u;
    IrResolvedPsqLoad copy2 = original;
    copy2.KnownGqr = 0x00070007u;
    EXPECT_NE(IrInstruction(copy1), IrInstruction(original));
    EXPECT_EQ(IrInstruction(copy1), IrInstruction(copy2));
}

// Pins the type name and the kind text of each kind, in the order the variant declares them.
TEST(IrRecordsTest, KindTableFollowsCodecOpcodeOrder) {
    const std::vector<std::pair<std::string_view, std::string_view>> expected = {
        {"IrAssign", "assign"},
        {"IrBinary", "binary"},
        {"IrLoad", "load"},
        {"IrStore", "store"},
        {"IrCall", "call"},
        {"IrIndirectCall", "indirect_call"},
        {"IrSetCrField", "set_cr_field"},
        {"IrPhi", "phi"},
        {"IrBranch", "branch"},
        {"IrJump", "jump"},
        {"IrIndirectJump", "indirect_jump"},
        {"IrJumpTable", "jump_table"},
        {"IrReturn", "return"},
        {"IrComment", "comment"},
        {"IrTracePpc", "trace_ppc"},
        {"IrUndefined", "undefined"},
        {"IrResolveGuestMemoryRange", "resolve_guest_memory_range"},
        {"IrResolvedLoad", "resolved_load"},
        {"IrResolvedStore", "resolved_store"},
        {"IrResolvedPsqLoad", "resolved_psq_load"},
        {"IrResolvedPsqStore", "resolved_psq_store"},
        {"IrResolvedLoadPair", "resolved_load_pair"},
        {"IrResolvedStorePair", "resolved_store_pair"},
    };
    // Empty lists are enough here because only names and kinds are checked.
    const auto samples = SampleOfEveryKind(EmptyIrValueList(), EmptyIrJumpTableCaseList(), EmptyIrPhiSources());
    ASSERT_EQ(expected.size(), samples.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(TypeName(samples[i]), expected[i].first);
        EXPECT_EQ(KindName(samples[i]), expected[i].second);
        // Exactly the first 16 kinds, Assign through Undefined, count as front-end kinds; the
        // range and resolved kinds after them do not.
        EXPECT_EQ(IsFrontEndKind(KindOf(samples[i])), i < 16) << i;
    }
    // IrIndexOf gives the variant index, 22 for the last of 23 kinds.
    EXPECT_EQ(IrIndexOf<IrResolvedStorePair>, 22u);
    EXPECT_TRUE(IrIs<IrResolvedStorePair>(samples[22]));
    EXPECT_EQ(IrGetIf<IrResolvedStorePair>(samples[22])->Range, "range0");
    // IrGetIf returns nullptr for a record of another kind; samples[21] holds IrResolvedLoadPair.
    EXPECT_EQ(IrGetIf<IrResolvedStorePair>(samples[21]), nullptr);
    // Each record has a Kind member equal to its KindName text; IrVisit calls the lambda with the
    // concrete record and returns its result.
    EXPECT_EQ(IrVisit([](const auto& r) { return r.Kind; }, samples[22]), "resolved_store_pair");
}

TEST(IrRecordsTest, SharedListsAreImmortalSingletons) {
    const IrValueList& abi = AbiCallArguments();
    // The list holds 21 register values, r3 to r10 and then f1 to f13, in that order.
    ASSERT_EQ(abi->size(), 21u);
    std::vector<std::string> names;
    for (const IrValue& v : *abi) {
        ASSERT_EQ(v.Kind(), IrValueKind::Register);
        names.push_back(*v.RegisterName);
    }
    const std::vector<std::string> expected = {"r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "f1", "f2", "f3",
                                               "f4", "f5", "f6", "f7", "f8", "f9", "f10", "f11", "f12", "f13"};
    EXPECT_EQ(names, expected);
    // Every call returns the same object, so lists taken from AbiCallArguments compare equal by
    // identity.
    EXPECT_EQ(abi.get(), AbiCallArguments().get());
    EXPECT_EQ(abi.use_count(), 0) << "singletons carry no reference count";
    EXPECT_EQ(EmptyIrValueList().use_count(), 0);
    // The empty singletons really are empty, so records built with them hold no instructions,
    // blocks or values.
    EXPECT_TRUE(EmptyIrValueList()->empty());
    EXPECT_TRUE(EmptyIrInstructionList()->empty());
    EXPECT_TRUE(EmptyIrBlockList()->empty());
}

TEST(IrRecordsTest, PhiSourcesKeepInsertionOrderAndReplaceInPlace) {
    IrPhiSourceMap map;
    map.Set("0x80000020", "r3_1");
    map.Set("0x80000010", "r3_2");
    // Setting a label already present replaces its register in place and keeps its first position;
    // the map still holds two entries.
    map.Set("0x80000020", "r3_3");
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map.Entries()[0], (IrPhiSourceMap::Entry{"0x80000020", "r3_3"}));
    EXPECT_EQ(map.Entries()[1], (IrPhiSourceMap::Entry{"0x80000010", "r3_2"}));
    EXPECT_EQ(*map.TryGet("0x80000010"), "r3_2");
    // Lookup needs an exact label: one differing only in letter case is not found and yields
    // nullptr.
    EXPECT_EQ(map.TryGet("0X80000010"), nullptr) << "labels are ordinal";
    try {
        // Add, unlike Set, refuses a label already present and throws DuplicateKeyError whose
        // message ends with the key.
        map.Add("0x80000010", "r3_4");
        FAIL() << "expected a duplicate-key error";
    } catch (const DuplicateKeyError& error) {
        EXPECT_STREQ(error.what(), "An item with the same key has already been added. Key: 0x80000010");
    }
    // Remove reports whether the label was present; the second call finds nothing and the size
    // drops to one.
    EXPECT_TRUE(map.Remove("0x80000020"));
    EXPECT_FALSE(map.Remove("0x80000020"));
    EXPECT_EQ(map.size(), 1u);
    // The initializer-list constructor also rejects a repeated label.
    EXPECT_THROW((IrPhiSourceMap{{"a", "x"}, {"a", "y"}}), DuplicateKeyError);
}

TEST(IrRecordsTest, DebugText) {
    // An absent optional member prints as nothing after " = ", as RegisterName does for a
    // constant.
    EXPECT_EQ(ToString(IrInstruction(IrAssign{"r3", C(1)})),
              "IrAssign { Kind = assign, Destination = r3, Value = IrValue { Kind = const, RegisterName = , "
              "Constant = 1 } }");
    EXPECT_EQ(ToString(IrInstruction(IrReturn{})), "IrReturn { Kind = return, Value =  }");
    EXPECT_EQ(ToString(IrInstruction(IrResolveGuestMemoryRange{"rg", R("r1"), -4, 8, true, false})),
              "IrResolveGuestMemoryRange { Kind = resolve_guest_memory_range, Destination = rg, Base = IrValue { "
              "Kind = register, RegisterName = r1, Constant =  }, MinOffset = -4, Length = 8, NeedsReadAccess = "
              "True, NeedsWriteAccess = False }");
    // Phi sources print in insertion order as label: register pairs inside brackets.
    EXPECT_EQ(ToString(IrInstruction(IrPhi{"r3_2", MakeIrPhiSources({{"0x1", "r3_0"}, {"0x2", "r3_1"}})})),
              "IrPhi { Kind = phi, Destination = r3_2, Sources = [0x1: r3_0, 0x2: r3_1] }");
    const IrFunction function{
        "func_80000000", "0x80000000",
        MakeIrBlockList({IrBasicBlock{"0x80000000", MakeIrInstructionList({IrJump{"return"}})},
                         IrBasicBlock{"return", MakeIrInstructionList({IrReturn{}})}})};
    // ToListing prints a header line, then for each block its label line and its instructions
    // indented two spaces, each line ending in a newline.
    EXPECT_EQ(ToListing(function),
              "function func_80000000 entry 0x80000000\n"
              "block 0x80000000:\n"
              "  IrJump { Kind = jump, TargetLabel = return }\n"
              "block return:\n"
              "  IrReturn { Kind = return, Value =  }\n");
}

}  // namespace
}  // namespace kavrel::core::ir

namespace kavrel::core::ir {
namespace {

// Blocks hold instructions by value, so the variant's size is the size of every IR element.
// The bound is the largest common record (IrBinary: two operands and two strings) plus the tag;
// larger rare records must be boxed.
TEST(IrRecordsTest, InstructionStaysCompact) {
    // Checked only with 8-byte pointers, where the variant may add at most 8 bytes of tag and
    // padding over IrBinary.
    if constexpr (sizeof(void*) == 8) {
        EXPECT_LE(sizeof(IrInstruction), sizeof(IrBinary) + 8);
        EXPECT_LE(sizeof(IrValue), 64u);
    }
}


// Passes copy unchanged records (renaming, splicing); a trace's text is then shared, not copied.
// The shared text still behaves like a string value: equality by characters, an empty text, the
// copies living on after the original is gone, and from several threads at once.
TEST(IrRecordsTest, TraceTextIsSharedBetweenCopies) {
    // Long enough to leave a short-string buffer, so the pointer comparison below shows shared
    // heap text.
    const std::string longText = "addi r3, r3, 1 # a text past a string's inline buffer";
    const IrInstruction trace = IrTracePpc{0x80000000u, longText, "0x38630001"};
    const IrInstruction copy = trace;  // NOLINT(performance-unnecessary-copy-initialization)
    // Copying the instruction shares the text: both Disassembly members point at the same
    // characters.
    EXPECT_EQ(IrGetIf<IrTracePpc>(copy)->Disassembly.data(), IrGetIf<IrTracePpc>(trace)->Disassembly.data());
    EXPECT_EQ(copy, trace);

    // Separately made equal texts are equal records with equal hashes; one character apart is not.
    const IrInstruction made = IrTracePpc{0x80000000u, std::string_view(longText), "0x38630001"};
    EXPECT_NE(IrGetIf<IrTracePpc>(made)->Disassembly.data(), IrGetIf<IrTracePpc>(trace)->Disassembly.data());
    EXPECT_EQ(made, trace);
    EXPECT_EQ(HashValue(made), HashValue(trace));
    // A changed last character and a text one character shorter both differ, so comparison checks
    // length as well as every character.
    std::string other = longText;
    other.back() = 'g';
    EXPECT_NE(IrInstruction(IrTracePpc{0x80000000u, other, "0x38630001"}), trace);
    EXPECT_NE(IrInstruction(IrTracePpc{0x80000000u, longText.substr(0, longText.size() - 1), "0x38630001"}), trace);

    // A default text is empty, and data() still gives a NUL-terminated empty string that equals
    // both "" and an empty std::string.
    const IrSharedText empty;
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_STREQ(empty.data(), "");
    EXPECT_EQ(empty, IrSharedText(""));
    EXPECT_EQ(empty, std::string());
    EXPECT_NE(empty, IrSharedText(" "));
    // The length is counted, not found by NUL, so the embedded NUL is kept, the text differs from
    // "a", and a terminator still follows the third character.
    const IrSharedText withNul(std::string_view("a\0b", 3));
    EXPECT_EQ(withNul.size(), 3u);
    EXPECT_NE(withNul, IrSharedText("a"));
    EXPECT_EQ(withNul.data()[3], '\0');

    // Copies outlive the original; assignment, self-assignment and moves keep the count right
    // (AddressSanitizer and the leak checker see a fault here).
    IrSharedText moved;
    {
        IrSharedText original(longText);
        IrSharedText assigned = "x";
        // Copy assignment over a held text, then self-assignment through an alias, must leave the
        // count balanced.
        assigned = original;
        const IrSharedText& alias = assigned;
        assigned = alias;
        // After the move the source is empty and moved owns the text, which then outlives the
        // scope that made it.
        moved = std::move(original);
        EXPECT_TRUE(original.empty());  // NOLINT(bugprone-use-after-move): a moved-from text is empty
        EXPECT_EQ(assigned, longText);
    }
    EXPECT_EQ(moved, longText);
    EXPECT_EQ(std::string(moved), longText);

    // Four threads each copy the same trace 20000 times and drop all but one copy, so the shared
    // text's count rises and falls concurrently; the copies left must still equal trace.
    std::vector<std::thread> threads;
    std::vector<std::vector<IrInstruction>> lists(4);
    for (auto& list : lists) {
        threads.emplace_back([&list, &trace] {
            for (int i = 0; i < 20000; ++i) list.push_back(trace);
            list.resize(1);
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& list : lists) EXPECT_EQ(list.front(), trace);
}

}  // namespace
}  // namespace kavrel::core::ir

namespace kavrel::core::ir {
namespace {

// Detects std::optional so that AnyMember can decline to convert to it.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Converts to any member type (an optional is built from its value type instead, which would
// otherwise be a second, ambiguous way). Only ever asked about, never called.
struct AnyMember {
    // The conversion is a template, so one AnyMember can stand in for a member of any non-optional
    // type within a brace initializer.
    template <class U>
        requires(!IsOptional<U>::value)
    operator U() const {
        std::abort();
    }
};

template <class T, std::size_t... I>
constexpr bool InitializableWith(std::index_sequence<I...>) {
    return requires { T{((void)I, AnyMember{})...}; };
}

// The number of members of an aggregate: the most initializers its braces accept.
template <class T, std::size_t N = 0>
constexpr std::size_t AggregateMemberCount() {
    // Tries one more initializer and recurses while it compiles: for IrAddress one and two compile
    // and three does not, so the result is 2.
    if constexpr (InitializableWith<T>(std::make_index_sequence<N + 1>())) {
        return AggregateMemberCount<T, N + 1>();
    } else {
        return N;
    }
}

// Pins the counter at compile time on a two-member and an eight-member record.
static_assert(AggregateMemberCount<IrAddress>() == 2 && AggregateMemberCount<IrResolvedPsqLoad>() == 8);

// The description walks the members in declaration order and misses none: it names as many members
// as the record has, each described member sits where the previous one ends (after alignment) and
// the last one ends the record.
template <class T>
void ExpectDescriptionCoversTheLayout(const T& record) {
    // Every type passed here must have a static TypeName.
    SCOPED_TRACE(std::string(T::TypeName));
    const auto* start = reinterpret_cast<const unsigned char*>(&record);
    std::size_t end = 0;
    std::size_t count = 0;
    IrVisitMembers(
        [&](std::string_view name, const auto& member) {
            using M = std::decay_t<decltype(member)>;
            // The member's byte offset inside the record, from the two addresses.
            const auto offset = static_cast<std::size_t>(reinterpret_cast<const unsigned char*>(&member) - start);
            // The expected offset is end rounded up to the member's alignment, for example end 4
            // with alignment 8 gives 8; a member described out of order or after a skipped one
            // lands elsewhere and fails.
            EXPECT_EQ(offset, (end + alignof(M) - 1) / alignof(M) * alignof(M))
                << name << " is not the member declared after the previous described one";
            end = offset + sizeof(M);
            ++count;
        },
        record);
    // The number of described members must equal the count AggregateMemberCount finds, so no
    // member is left out.
    EXPECT_EQ(count, AggregateMemberCount<T>());
    // The end of the last described member, rounded up to T's alignment, must equal sizeof(T): for
    // example an end of 41 with alignment 8 rounds to 48.
    EXPECT_EQ((end + alignof(T) - 1) / alignof(T) * alignof(T), sizeof(T)) << "a member follows the last described one";
}

TEST(IrRecordsTest, DescriptionsFollowTheDeclaredMembers) {
    for (const IrInstruction& sample : SampleOfEveryKind(EmptyIrValueList(), EmptyIrJumpTableCaseList(),
                                                         EmptyIrPhiSources())) {
        // IrVisit passes each record as its concrete type, so its own layout is checked.
        IrVisit([](const auto& record) { ExpectDescriptionCoversTheLayout(record); }, sample);
    }
    // Block, function and the small helper aggregates are checked too, default-constructed since
    // only layout matters.
    ExpectDescriptionCoversTheLayout(IrAddress{});
    ExpectDescriptionCoversTheLayout(IrJumpTableCase{});
    ExpectDescriptionCoversTheLayout(IrBasicBlock{});
    ExpectDescriptionCoversTheLayout(IrFunction{});
}

// Driven by the descriptions: whatever member of whatever record changes, equality, structural
// equality, the hash and the text all see it, and a copy of the change is equal to it.
template <class T>
void ExpectEveryMemberIsSeen(const T& base) {
    // Each entry names a member (Member) and holds a copy of base with that member changed
    // (Changed).
    const auto changes = testing::ChangeEachMember(base);
    ASSERT_FALSE(changes.empty());
    for (const auto& change : changes) {
        SCOPED_TRACE(change.Member + ": " + ToString(change.Changed));
        EXPECT_NE(change.Changed, base);
        // Structural equality is asserted only for instructions, blocks and functions.
        if constexpr (std::is_same_v<T, IrInstruction> || std::is_same_v<T, IrBasicBlock> ||
                      std::is_same_v<T, IrFunction>) {
            EXPECT_FALSE(IrStructurallyEqual(change.Changed, base));
        }
        // A differing hash is required for every change, stricter than a hash that only follows
        // equality: each member must feed the hash.
        EXPECT_NE(HashValue(change.Changed), HashValue(base));
        EXPECT_NE(ToString(change.Changed), ToString(base));
        // The text must name the changed member as it is described, followed by " = ".
        EXPECT_NE(ToString(change.Changed).find(change.Member + " = "), std::string::npos);
        const auto copy = change.Changed;
        EXPECT_EQ(copy, change.Changed);
        EXPECT_EQ(HashValue(copy), HashValue(change.Changed));
    }
}

TEST(IrRecordsTest, EveryDescribedMemberReachesEqualityHashAndText) {
    const IrValueList args = MakeIrValueList({R("r3"), C(0)});
    const IrJumpTableCaseList cases = MakeIrJumpTableCaseList({{0x80000010u, "0x80000010"}});
    const IrPhiSources sources = MakeIrPhiSources({{"0x80000000", "r3_0"}});
    for (const IrInstruction& sample : SampleOfEveryKind(args, cases, sources)) {
        SCOPED_TRACE(std::string(TypeName(sample)));
        ExpectEveryMemberIsSeen(sample);
        // Optional members also change from absent to present.
        IrVisit(
            [](const auto& record) {
                // Each changed record is checked again as a base, so a member that a first change
                // left absent is then changed back to present; wrapping it in IrInstruction runs
                // the instruction checks.
                for (const auto& change : testing::ChangeEachMember(record)) {
                    ExpectEveryMemberIsSeen(IrInstruction(change.Changed));
                }
            },
            sample);
    }
    // Blocks and functions are checked over their own members, including the instruction and block
    // lists they hold.
    const IrBasicBlock block{"0x80000000", MakeIrInstructionList({IrJump{"return"}})};
    ExpectEveryMemberIsSeen(block);
    ExpectEveryMemberIsSeen(IrFunction{"func_80000000", "0x80000000", MakeIrBlockList({block})});
    ExpectEveryMemberIsSeen(IrJumpTableCase{0x80000010u, "0x80000010"});
    ExpectEveryMemberIsSeen(IrAddress{"r1", -8});
}

}  // namespace
}  // namespace kavrel::core::ir
