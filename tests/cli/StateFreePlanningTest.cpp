// The state-free plan of "translate-recursive" over the example project: which functions get a
// state-free interface and with what contract, checked against a table worked out by hand from the
// disassembly of those leaves (binutils) and from what their callers read afterwards; and the plan
// is the same at 1 and 8 threads and in the bounded IR mode.

#include "cli/EntryPoint.h"
#include "support/GuestFixture.h"
#include "support/ProcessRunner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace kavrel::cli {
namespace {

namespace fs = std::filesystem;
using kavrel::testing::GuestFixture;
using kavrel::testing::ReadTextFile;
using kavrel::testing::TempDirectory;

fs::path ExampleProject() {
    // tests/fixtures/guest/guest.dol -> the repository root.
    return GuestFixture::DolPath().parent_path().parent_path().parent_path().parent_path() / "projects" / "dovra" /
           "recomp.yml";
}

struct Plan {
    std::string Out;
    // Address text -> the rest of its "// RECOMP_STATE_FREE_ABI" line.
    std::map<std::string, std::string> Lines;
    // Function file -> its state-free call-site lines.
    std::map<std::string, int> GuardedSites;
};

Plan Translate(const fs::path& root, int threads, std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments{"translate-recursive", "0x80003100", "--project", ExampleProject().string(),
                                       "--outdir", (root / "functions").string(), "--threads", std::to_string(threads)};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(EntryPoint::Run(arguments, out, err), 0) << err.str();
    Plan plan;
    plan.Out = out.str();
    for (const auto& entry : fs::directory_iterator(root / "functions")) {
        std::istringstream text(ReadTextFile(entry.path()));
        for (std::string line; std::getline(text, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.starts_with("// RECOMP_STATE_FREE_ABI address=")) {
                const std::string rest = line.substr(33);
                plan.Lines[rest.substr(0, 10)] = rest.substr(11);
            }
            if (line.find("if (ZulStateFreeAbiEnabled(") != std::string::npos) ++plan.GuardedSites[entry.path().filename().string()];
        }
    }
    return plan;
}

TEST(StateFreePlanning, TheExampleProjectsLeavesGetTheHandComputedInterfaces) {
    TempDirectory temp;
    const Plan one = Translate(temp.Path() / "one", 1);
    EXPECT_NE(one.Out.find("[kavrel] Automatic state-free region ABI: 9 directly called function(s) across "),
              std::string::npos)
        << one.Out;
    EXPECT_NE(one.Out.find("[kavrel] Derived 9 state-free interfaces and 0 compact call-site specialization(s) from "
                           "liveness.\n"),
              std::string::npos)
        << one.Out;
    const std::string rest = " cr_in=0x00 cr_out=0x00 gqr_in=0x00 hid_in=0x00 hid_out=0x00 xer_in=0 ctr_in=0 lr_in=0";
    // add2: add r3,r3,r4. mulhi_i: mulhw r3,r3,r4. rotl32: clrlwi r4,r4,27; rotlw r3,r3,r4 - r4 is
    // written too, but every caller overwrites r4 before reading it, so only r3 comes back.
    // i2f: stwu r1 / addi r1 around xoris r3, lis r9, lfs f0, lfd f12, fsub/frsp f1 - r1 and r3 in;
    // r1 and f1 out (r3, r9, f0 and f12 are dead at its callers).
    const std::map<std::string, std::string> expected{
        {"0x8000382C", "symbol=func_8000382C_statefree gpr_in=0x00000018 gpr_out=0x00000008 fpr_in=0x00000000 "
                       "fpr_out=0x00000000" + rest},
        {"0x80003934", "symbol=func_80003934_statefree gpr_in=0x00000018 gpr_out=0x00000008 fpr_in=0x00000000 "
                       "fpr_out=0x00000000" + rest},
        {"0x800038E0", "symbol=func_800038E0_statefree gpr_in=0x00000018 gpr_out=0x00000008 fpr_in=0x00000000 "
                       "fpr_out=0x00000000" + rest},
        {"0x80004648", "symbol=func_80004648_statefree gpr_in=0x0000000A gpr_out=0x00000002 fpr_in=0x00000000 "
                       "fpr_out=0x00000002" + rest},
    };
    for (const auto& [address, line] : expected) {
        ASSERT_TRUE(one.Lines.contains(address)) << address;
        EXPECT_EQ(one.Lines.at(address), line) << address;
    }
    EXPECT_EQ(one.Lines.size(), 9u);
    // The callers reach them through guarded state-free call sites.
    EXPECT_EQ(one.GuardedSites.at("func_800053CC.cpp"), 4);

    const Plan eight = Translate(temp.Path() / "eight", 8);
    EXPECT_EQ(eight.Lines, one.Lines);
    EXPECT_EQ(eight.GuardedSites, one.GuardedSites);
    const Plan bounded = Translate(temp.Path() / "bounded", 3, {"--bounded-ir"});
    EXPECT_EQ(bounded.Lines, one.Lines);
}

}  // namespace
}  // namespace kavrel::cli
