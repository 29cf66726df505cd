/*
 * Tests GuestStateMask, a set of guest state bits: one per GPR and FPR, eight CR fields, flags for
 * XER, CTR, LR and FPSCR, and eight-bit GQR and HID members. ForRegister turns one register name
 * into its bits, and Full sets everything. Union, Intersect and Except combine masks member by
 * member, and the results must agree between run time and constant evaluation. The contract
 * projections build masks from a GuestAbiContract's read, possible-write and definite-write
 * members. Hashing and ToString are checked as well.
 */
#include "core/analysis/contracts/GuestAbiContract.h"
#include "core/analysis/contracts/GuestStateMask.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <unordered_set>

namespace kavrel::core::analysis::contracts {
namespace {

struct RegisterCase {
    std::string Name;
    GuestStateMask Expected;
};

// One-member masks for the GPR, FPR and CR cases below.
GuestStateMask Gpr(uint32_t bits) { return {.Gpr = bits}; }
GuestStateMask Fpr(uint32_t bits) { return {.Fpr = bits}; }
GuestStateMask Cr(uint8_t bits) { return {.Cr = bits}; }

TEST(GuestStateMaskTest, RegisterNamesMapToTheirStateBits) {
    // The r and f prefixes match lower case only, and their digits are read as a decimal integer,
    // so r03, r+3 and r 3 all mean r3; other names ignore case. crbN sets the field holding bit N,
    // N / 4: crb6 gives field 1 (0x02) and CRB31 gives field 7 (0x80). A bare cr means all eight
    // fields. Numbers out of range and names outside the model, such as msr and srr0, give an
    // empty mask.
    const RegisterCase cases[] = {
        {"r3", Gpr(0x8)},
        {"r0", Gpr(0x1)},
        {"r31", Gpr(0x80000000u)},
        {"r03", Gpr(0x8)},  // the digits are read as a decimal integer field
        {"r+3", Gpr(0x8)},
        {"r 3", Gpr(0x8)},
        {"r32", {}},
        {"r-1", {}},
        {"R3", {}},  // register prefixes are lower case only
        {"r", {}},
        {"r3_0", {}},  // SSA suffixes are stripped by the caller, never here
        {"f1", Fpr(0x2)},
        {"f31", Fpr(0x80000000u)},
        {"F1", {}},
        {"fpscr", {.Fpscr = true}},
        {"FPSCR", {.Fpscr = true}},
        {"cr0", Cr(0x01)},
        {"CR2", Cr(0x04)},
        {"cr7", Cr(0x80)},
        {"cr8", {}},
        {"crb0", Cr(0x01)},
        {"crb6", Cr(0x02)},
        {"CRB31", Cr(0x80)},
        {"crb32", {}},
        {"crb", {}},
        {"crb100", {}},
        {"cr", Cr(0xFF)},
        {"Cr", Cr(0xFF)},
        {"xer", {.Xer = true}},
        {"Xer", {.Xer = true}},
        {"ctr", {.Ctr = true}},
        {"LR", {.Lr = true}},
        {"gqr0", {.Gqr = 0x01}},
        {"GQR3", {.Gqr = 0x08}},
        {"gqr8", {}},
        {"hid0", {.Hid = 0x1}},
        {"HID1", {.Hid = 0x2}},
        {"hid2", {.Hid = 0x4}},
        {"hid3", {}},
        {"msr", {}},
        {"srr0", {}},
        {"", {}},
        {"   ", {}},
        {"r3_ca", {}},
    };
    for (const RegisterCase& c : cases) {
        // The name is quoted so empty and blank names are visible in a failure.
        EXPECT_EQ(GuestStateMask::ForRegister(c.Name), c.Expected) << "'" << c.Name << "'";
    }
}

TEST(GuestStateMaskTest, GqrIndicesOutsideZeroToSevenContributeNothing) {
    // Index n sets GQR bit n, so 7 gives 0x80.
    EXPECT_EQ(GuestStateMask::ForGqrIndex(0), GuestStateMask{.Gqr = 0x01});
    EXPECT_EQ(GuestStateMask::ForGqrIndex(7), GuestStateMask{.Gqr = 0x80});
    EXPECT_TRUE(GuestStateMask::ForGqrIndex(8).IsEmpty());
    EXPECT_TRUE(GuestStateMask::ForGqrIndex(-1).IsEmpty());
}

TEST(GuestStateMaskTest, FullStateHasEveryBitIncludingAllEightHidBits) {
    constexpr GuestStateMask full = GuestStateMask::Full();
    EXPECT_EQ(full.Gpr, 0xFFFFFFFFu);
    EXPECT_EQ(full.Fpr, 0xFFFFFFFFu);
    EXPECT_EQ(full.Cr, 0xFF);
    EXPECT_TRUE(full.Xer && full.Ctr && full.Lr && full.Fpscr);
    EXPECT_EQ(full.Gqr, 0xFF);
    // Full sets all eight HID bits although ForRegister names only hid0..hid2; removing hid2
    // (0x04) leaves 0xFB.
    EXPECT_EQ(full.Hid, 0xFF);
    EXPECT_TRUE(full.Except(GuestStateMask::ForRegister("hid2")).Hid == 0xFB);
}

TEST(GuestStateMaskTest, SetOperationsWorkMemberByMember) {
    const GuestStateMask a{.Gpr = 0x18, .Fpr = 0x2, .Cr = 0x1, .Xer = true, .Lr = true, .Gqr = 0x3, .Hid = 0x1};
    const GuestStateMask b{.Gpr = 0x08, .Fpr = 0x6, .Cr = 0x3, .Xer = true, .Ctr = true, .Gqr = 0x2};

    EXPECT_EQ(a.Union(b),
              (GuestStateMask{.Gpr = 0x18, .Fpr = 0x6, .Cr = 0x3, .Xer = true, .Ctr = true, .Lr = true, .Gqr = 0x3,
                              .Hid = 0x1}));
    EXPECT_EQ(a.Intersect(b), (GuestStateMask{.Gpr = 0x08, .Fpr = 0x2, .Cr = 0x1, .Xer = true, .Gqr = 0x2}));
    // Except keeps what a has and b lacks: Gpr 0x18 & ~0x08 = 0x10, Fpr 0x2 & ~0x6 = 0, Xer true
    // minus true is false, and Gqr 0x3 & ~0x2 = 0x1; Lr and Hid appear only in a and stay.
    EXPECT_EQ(a.Except(b), (GuestStateMask{.Gpr = 0x10, .Cr = 0x0, .Lr = true, .Gqr = 0x1, .Hid = 0x1}));

    EXPECT_TRUE(a.Except(a).IsEmpty());
    EXPECT_EQ(a.Union(GuestStateMask{}), a);
    EXPECT_TRUE(GuestStateMask{}.IsEmpty());
    EXPECT_FALSE(GuestStateMask{.Fpscr = true}.IsEmpty());
    // Equal masks hash equal, also when one of them comes from a set operation.
    EXPECT_EQ(std::hash<GuestStateMask>{}(a), std::hash<GuestStateMask>{}(a.Union(GuestStateMask{})));
}

// The operations run on two words at run time and member by member in constant evaluation; both
// give the same masks for every pair of masks that differ from the empty one in one member.
TEST(GuestStateMaskTest, RunTimeSetOperationsAgreeWithConstantEvaluation) {
    // Each variant sets one member, at its lowest and highest bit where it has several, so both
    // edges of every member are exercised; the empty and full masks bound the table.
    static constexpr GuestStateMask Variants[] = {
        {},           {.Gpr = 0x80000001u}, {.Fpr = 0x80000001u}, {.Cr = 0x81}, {.Xer = true},
        {.Ctr = true}, {.Lr = true},        {.Fpscr = true},       {.Gqr = 0x81}, {.Hid = 0x81},
        GuestStateMask::Full(),
    };
    constexpr std::size_t N = std::size(Variants);
    struct Results {
        GuestStateMask Union, Intersect, Except;
    };
    // Being static constexpr, this table is filled by constant evaluation, while the loop below
    // calls the same operations at run time.
    static constexpr auto Expected = [] {
        std::array<std::array<Results, N>, N> table{};
        for (std::size_t i = 0; i < N; ++i) {
            for (std::size_t j = 0; j < N; ++j) {
                table[i][j] = {Variants[i].Union(Variants[j]), Variants[i].Intersect(Variants[j]),
                               Variants[i].Except(Variants[j])};
            }
        }
        return table;
    }();
    for (std::size_t i = 0; i < N; ++i) {
        for (std::size_t j = 0; j < N; ++j) {
            SCOPED_TRACE(Variants[i].ToString() + " with " + Variants[j].ToString());
            EXPECT_EQ(Variants[i].Union(Variants[j]), Expected[i][j].Union);
            EXPECT_EQ(Variants[i].Intersect(Variants[j]), Expected[i][j].Intersect);
            EXPECT_EQ(Variants[i].Except(Variants[j]), Expected[i][j].Except);
        }
    }
}

TEST(GuestStateMaskTest, HashSeparatesMasksThatDifferInOneMember) {
    std::unordered_set<GuestStateMask> masks;
    const GuestStateMask variants[] = {
        {}, {.Gpr = 1}, {.Fpr = 1}, {.Cr = 1}, {.Xer = true}, {.Ctr = true},
        {.Lr = true}, {.Fpscr = true}, {.Gqr = 1}, {.Hid = 1},
    };
    for (const GuestStateMask& mask : variants) {
        masks.insert(mask);
    }
    // The empty mask plus one mask per member: ten masks, all kept apart.
    EXPECT_EQ(masks.size(), std::size(variants));
}

TEST(GuestStateMaskTest, ContractProjectionsPickTheirNineMembers) {
    const GuestAbiContract contract{
        .GprReadBeforeWriteMask = 0x8,
        .GprPossibleWriteMask = 0x18,
        .FprReadBeforeWriteMask = 0x2,
        .FprPossibleWriteMask = 0x4,
        .CrReadBeforeWriteMask = 0x1,
        .CrPossibleWriteMask = 0x2,
        .ReadsXerBeforeWrite = true,
        .MayWriteCtr = true,
        .ReadsLrBeforeWrite = true,
        .ReadsFpscrBeforeWrite = true,
        .MayWriteFpscr = true,
        .GqrReadBeforeWriteMask = 0x4,
        .GqrPossibleWriteMask = 0x8,
        .HidReadBeforeWriteMask = 0x1,
        .HidPossibleWriteMask = 0x2,
        .GprDefiniteWriteMask = 0x10,
        .FprDefiniteWriteMask = 0x4,
        .CrDefiniteWriteMask = 0x2,
        .DefinitelyWritesCtr = true,
        .GqrDefiniteWriteMask = 0x8,
        .HidDefiniteWriteMask = 0x2,
    };
    // Reads take the ReadBeforeWrite masks and flags; MayWriteCtr stays out.
    EXPECT_EQ(GuestStateMask::FromContractReads(contract),
              (GuestStateMask{.Gpr = 0x8, .Fpr = 0x2, .Cr = 0x1, .Xer = true, .Lr = true, .Fpscr = true, .Gqr = 0x4,
                              .Hid = 0x1}));
    // Possible writes take the PossibleWrite masks and the May flags; the read flags for XER and
    // LR stay out.
    EXPECT_EQ(GuestStateMask::FromContractWrites(contract),
              (GuestStateMask{.Gpr = 0x18, .Fpr = 0x4, .Cr = 0x2, .Ctr = true, .Fpscr = true, .Gqr = 0x8, .Hid = 0x2}));
    // Definite writes take the Definite masks and DefinitelyWritesCtr; MayWriteFpscr does not make
    // Fpscr definite.
    EXPECT_EQ(GuestStateMask::FromContractDefiniteWrites(contract),
              (GuestStateMask{.Gpr = 0x10, .Fpr = 0x4, .Cr = 0x2, .Ctr = true, .Gqr = 0x8, .Hid = 0x2}));
}

TEST(GuestStateMaskTest, TextListsEveryMemberAndIsEmpty) {
    // Every member is listed in a fixed order, masks in decimal and flags as False or True,
    // followed by IsEmpty.
    EXPECT_EQ(GuestStateMask::ForRegister("r3").ToString(),
              "GuestStateMask { Gpr = 8, Fpr = 0, Cr = 0, Xer = False, Ctr = False, Lr = False, Fpscr = False, "
              "Gqr = 0, Hid = 0, IsEmpty = False }");
}

}  // namespace
}  // namespace kavrel::core::analysis::contracts
