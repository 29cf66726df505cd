/*
 * Tests how runs of save and restore thunks are recovered from a function map and looked up by
 * address. FromFunctionMap collects the _save_gpr_, _rest_gpr_, _save_fpr_ and _rest_fpr_ entries
 * into at most one range each: a base address with a first and last register, four bytes per
 * register. A run that breaks that spacing throws InvalidDataError, and an offset that does not
 * fit throws OverflowError. TryFind maps an address back to a kind and register. Install puts a
 * set into process-wide state that GuestAbiContractAnalyzer::TryGetInlineThunk reads, so a test
 * that installs one resets it afterwards.
 */
#include "core/analysis/contracts/GuestAbiContractAnalyzer.h"
#include "core/analysis/contracts/GuestSaveRestoreThunks.h"

#include "core/Errors.h"
#include "core/Text.h"
#include "core/image/FunctionMap.h"
#include "tests/support/GuestFixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavrel::core::analysis::contracts {
namespace {

using image::FunctionMap;

// Base address of the runs; register n of a run starting at first sits at B + 4 * (n - first).
constexpr uint32_t B = 0x80005000;

// Map lines "<address> <prefix><n>" for registers first..last, entry n at base + 4 * (n - first).
void AddRun(std::vector<std::string>& lines, const std::string& prefix, uint32_t base, int first, int last) {
    for (int n = first; n <= last; ++n) {
        lines.push_back(FormatHex8(base + 4u * static_cast<uint32_t>(n - first)) + " " + prefix + std::to_string(n));
    }
}

// Every map gets a __start entry first; the path given here appears in the error messages.
FunctionMap Map(std::vector<std::string> lines) {
    lines.insert(lines.begin(), "80003100 __start");
    return FunctionMap::Parse(lines, "maps/game.map");
}

TEST(GuestSaveRestoreThunksTest, ResolvesRunsAndLooksUpEntries) {
    std::vector<std::string> lines;
    AddRun(lines, "_save_gpr_", B, 14, 31);
    AddRun(lines, "_rest_fpr_", B + 0x100, 20, 31);
    // One named entry alone does not form a run, so SaveFpr stays empty.
    lines.push_back("80006000 _save_fpr_31");  // one member is no run
    const GuestSaveRestoreThunks thunks = GuestSaveRestoreThunks::FromFunctionMap(Map(lines));

    EXPECT_EQ(thunks.SaveGpr, (GuestSaveRestoreThunkRange{B, 14, 31}));
    EXPECT_EQ(thunks.RestoreGpr, std::nullopt);
    EXPECT_EQ(thunks.SaveFpr, std::nullopt);
    EXPECT_EQ(thunks.RestoreFpr, (GuestSaveRestoreThunkRange{B + 0x100, 20, 31}));

    struct Lookup {
        uint32_t Address;
        bool Found;
        GuestThunkKind Kind;
        int32_t First;
    };
    // Worked lookups: B + 0x20 is 8 entries in, 14 + 8 = 22; B + 0x44 gives 14 + 17 = 31; B +
    // 0x12C gives 20 + 11 = 31. An address that is off the four-byte grid or outside a run is a
    // miss.
    const Lookup lookups[] = {
        {B, true, GuestThunkKind::SaveGpr, 14},
        {B + 0x20, true, GuestThunkKind::SaveGpr, 22},
        {B + 0x44, true, GuestThunkKind::SaveGpr, 31},
        {B + 0x22, false, GuestThunkKind::SaveGpr, -1},  // between two entries
        {B + 0x48, false, GuestThunkKind::SaveGpr, -1},  // past the last entry
        {B - 4, false, GuestThunkKind::SaveGpr, -1},
        {B + 0x100, true, GuestThunkKind::RestoreFpr, 20},
        {B + 0x12C, true, GuestThunkKind::RestoreFpr, 31},
        {0x80006000, false, GuestThunkKind::SaveGpr, -1},  // the lone _save_fpr_31 is an ordinary function
    };
    for (const Lookup& lookup : lookups) {
        SCOPED_TRACE(FormatHex8(lookup.Address));
        // Start values differ from every expected result, so the test proves TryFind writes both
        // outputs; on a miss they come back as SaveGpr and -1.
        GuestThunkKind kind = GuestThunkKind::RestoreFpr;
        int32_t first = 99;
        EXPECT_EQ(thunks.TryFind(lookup.Address, kind, first), lookup.Found);
        EXPECT_EQ(kind, lookup.Kind);
        EXPECT_EQ(first, lookup.First);
    }
}

TEST(GuestSaveRestoreThunksTest, RunAtTheTopOfTheAddressSpaceDoesNotWrap) {
    std::vector<std::string> lines;
    // 0xFFFFFFB8 + 4 * 17 = 0xFFFFFFFC; one more step would wrap to 0, which must not count as
    // part of the run.
    AddRun(lines, "_rest_gpr_", 0xFFFFFFB8u, 14, 31);  // last entry at 0xFFFFFFFC
    const GuestSaveRestoreThunks thunks = GuestSaveRestoreThunks::FromFunctionMap(Map(lines));
    ASSERT_EQ(thunks.RestoreGpr, (GuestSaveRestoreThunkRange{0xFFFFFFB8u, 14, 31}));
    GuestThunkKind kind{};
    int32_t first = 0;
    EXPECT_TRUE(thunks.TryFind(0xFFFFFFFCu, kind, first));
    EXPECT_EQ(first, 31);
    EXPECT_FALSE(thunks.TryFind(0x00000000u, kind, first));
}

struct BadMapCase {
    std::string Label;
    std::vector<std::string> Lines;
    std::string Message;
};

TEST(GuestSaveRestoreThunksTest, RejectsRunsThatAreNotFourBytesPerRegister) {
    std::vector<std::string> endsApart;
    // Registers 14..30 are in place and 31 sits four bytes late, so the ends span 0x48 bytes where
    // 17 steps need 0x44.
    AddRun(endsApart, "_save_gpr_", B, 14, 30);
    endsApart.push_back("80005048 _save_gpr_31");

    std::vector<std::string> memberOff;
    AddRun(memberOff, "_save_gpr_", B, 14, 31);
    // Index 6 holds register 20, which belongs at B + 4 * 6 = 0x80005018.
    memberOff[6] = "80005100 _save_gpr_20";

    // The first violated run in the order save GPR, restore GPR, save FPR, restore FPR is reported.
    std::vector<std::string> twoBad;
    AddRun(twoBad, "_rest_fpr_", B + 0x200, 14, 31);
    // The restore-FPR run's last entry moves far away, which breaks that run's ends.
    twoBad.back() = "80006000 _rest_fpr_31";
    AddRun(twoBad, "_rest_gpr_", B, 14, 31);
    // The restore-GPR run keeps its ends, but register 29 moves off B + 4 * 15 = 0x8000503C; it is
    // reported even though its lines come second in the map.
    twoBad[twoBad.size() - 3] = "80005100 _rest_gpr_29";

    const BadMapCase cases[] = {
        {"ends apart", endsApart,
         "Function map maps/game.map describes '_save_gpr_' thunks at 0x80005000..0x80005048 for registers 14..31, "
         "which is not a four-byte-per-register run."},
        {"member off the run", memberOff,
         "Function map maps/game.map places '_save_gpr_20' at 0x80005100; the surrounding run requires "
         "0x80005018."},
        {"restore GPR before restore FPR", twoBad,
         "Function map maps/game.map places '_rest_gpr_29' at 0x80005100; the surrounding run requires "
         "0x8000503C."},
    };
    for (const BadMapCase& c : cases) {
        SCOPED_TRACE(c.Label);
        const FunctionMap map = Map(c.Lines);
        try {
            (void)GuestSaveRestoreThunks::FromFunctionMap(map);
            // Reached only when FromFunctionMap returns instead of throwing.
            ADD_FAILURE() << "no error";
        } catch (const InvalidDataError& error) {
            EXPECT_EQ(std::string(error.what()), c.Message);
        }
    }
}

TEST(GuestSaveRestoreThunksTest, OffsetsThatDoNotFitAreOverflowErrors) {
    // Entries 0 and 1000000000 form one run whose last offset, 4 * 1000000000 bytes, does not fit,
    // which is an OverflowError rather than a layout error.
    const FunctionMap map = Map({"80005000 _save_fpr_0", "80005004 _save_fpr_1000000000"});
    EXPECT_THROW((void)GuestSaveRestoreThunks::FromFunctionMap(map), OverflowError);
}

TEST(GuestSaveRestoreThunksTest, NoInstalledSetMeansNoThunks) {
    // Until a set is installed (and after an empty one is), every lookup fails.
    GuestSaveRestoreThunks::Install({});
    int32_t kind = 7;
    int32_t first = 7;
    // TryGetInlineThunk reports the kind as an integer; on a miss it overwrites the sevens with 0
    // and -1.
    EXPECT_FALSE(GuestAbiContractAnalyzer::TryGetInlineThunk(0x800056ECu, kind, first));
    EXPECT_EQ(kind, 0);
    EXPECT_EQ(first, -1);
}

TEST(GuestSaveRestoreThunksTest, FindsTheGuestProgramsFourRuns) {
    // The run bases come from the fixture's ELF symbol list, independently of the map.
    const auto& fixture = testing::GuestFixture::Get();
    const GuestSaveRestoreThunks thunks =
        GuestSaveRestoreThunks::FromFunctionMap(FunctionMap::Load(testing::GuestFixture::FunctionMapPath()));
    const auto run = [&](const char* prefix) {
        return GuestSaveRestoreThunkRange{fixture.Symbol(std::string(prefix) + "14").Address, 14, 31};
    };
    EXPECT_EQ(thunks.SaveGpr, run("_save_gpr_"));
    EXPECT_EQ(thunks.RestoreGpr, run("_rest_gpr_"));
    EXPECT_EQ(thunks.SaveFpr, run("_save_fpr_"));
    EXPECT_EQ(thunks.RestoreFpr, run("_rest_fpr_"));

    // Installed process-wide, every entry of every run resolves to its kind and register.
    GuestSaveRestoreThunks::Install(thunks);
    const char* prefixes[] = {"_save_gpr_", "_rest_gpr_", "_save_fpr_", "_rest_fpr_"};
    // Kind integers follow the prefix order above: 0 save GPR, 1 restore GPR, 2 save FPR, 3
    // restore FPR.
    for (int32_t k = 0; k < 4; ++k) {
        for (int32_t n = 14; n <= 31; ++n) {
            const std::string name = prefixes[k] + std::to_string(n);
            SCOPED_TRACE(name);
            int32_t kind = -1;
            int32_t first = -1;
            EXPECT_TRUE(GuestAbiContractAnalyzer::TryGetInlineThunk(fixture.Symbol(name).Address, kind, first));
            EXPECT_EQ(kind, k);
            EXPECT_EQ(first, n);
        }
    }
    // Clears the process-wide set so later tests start without thunks.
    GuestSaveRestoreThunks::Install({});
}

}  // namespace
}  // namespace kavrel::core::analysis::contracts
