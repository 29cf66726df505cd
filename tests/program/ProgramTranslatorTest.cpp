// The whole-program translator on its own, without the command line: services built directly over
// the guest fixture program, the result record against what the run wrote and printed, and the walk
// budgets of the run with the advice a function over them gets.

#include "core/program/ProgramTranslator.h"

#include "core/Text.h"
#include "core/disassembly/PpcDecoder.h"
#include "core/disassembly/PpcDisassembler.h"
#include "core/image/FunctionMap.h"
#include "core/image/ProgramImageBuilder.h"
#include "core/output/BaseTranslationOutputMetadataFile.h"
#include "support/GuestFixture.h"
#include "support/ProcessRunner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <span>
#include <ostream>
#include <sstream>
#include <string>

namespace kavrel::core::program {

void PrintTo(const ProgramTranslationResult& r, std::ostream* out) {
    *out << "{translated " << r.TranslatedCount << ", unsupported " << r.UnsupportedInstructionCount << ", pruned "
         << (r.PrunedFileCount ? std::to_string(*r.PrunedFileCount) : "-") << ", metadata "
         << (r.MetadataWritten ? (*r.MetadataWritten ? "written" : "unchanged") : "-") << ", files " << r.FilesUpdated
         << " updated, " << r.FilesUnchanged << " unchanged}";
}

namespace {

namespace fs = std::filesystem;
using kavrel::testing::GuestFixture;
using kavrel::testing::TempDirectory;

constexpr std::uint32_t Start = 0x80003100u;

// The services of a project without a runtime over a program (the guest fixture unless given): no
// native contracts, registrations or blocked targets, and the inferred ABI over the run's own store.
class FixtureServices final : public IProgramServices {
public:
    explicit FixtureServices(const fs::path& dol = GuestFixture::DolPath(),
                             analysis::native::RuntimeNativeIndex index = {})
        : index_(std::make_shared<const analysis::native::RuntimeNativeIndex>(std::move(index))),
          dol_(image::DolFile::Load(dol)),
          image_(std::make_shared<const image::ProgramImage>(
              image::ProgramImageBuilder::Build(dol_, 0x80000000u, 0x1800000))),
          store_(std::make_shared<translation::CanonicalIrStore>()),
          inferred_(std::make_shared<const analysis::abi::InferredGuestFunctionAbiProvider>(*image_, store_)),
          translator_(std::make_shared<const driver::FunctionTranslator>(image_, inferred_)) {}

    const image::DolFile& GuestDol() const override { return dol_; }
    const std::shared_ptr<const image::ProgramImage>& GuestImage() const override { return image_; }
    const std::shared_ptr<translation::CanonicalIrStore>& Store() const override { return store_; }
    const std::shared_ptr<const analysis::abi::InferredGuestFunctionAbiProvider>& InferredAbiProvider()
        const override {
        return inferred_;
    }
    const std::shared_ptr<const driver::FunctionTranslator>& Translator() const override { return translator_; }
    const std::shared_ptr<const analysis::native::RuntimeNativeIndex>& NativeIndex() const override { return index_; }
    const std::shared_ptr<const analysis::native::RuntimeNativeGuestEffectSet>& NativeGuestEffects() const override {
        return effects_;
    }
    const std::shared_ptr<const std::set<std::uint32_t>>& RegisteredNativeAddresses() const override {
        return registered_;
    }
    const std::shared_ptr<const translation::TranslationOptions::AddressSet>& LeafInliningBlockedTargets()
        const override {
        return blocked_;
    }

private:
    std::shared_ptr<const analysis::native::RuntimeNativeIndex> index_;
    image::DolFile dol_;
    std::shared_ptr<const image::ProgramImage> image_;
    std::shared_ptr<translation::CanonicalIrStore> store_;
    std::shared_ptr<const analysis::abi::InferredGuestFunctionAbiProvider> inferred_;
    std::shared_ptr<const driver::FunctionTranslator> translator_;
    std::shared_ptr<const analysis::native::RuntimeNativeGuestEffectSet> effects_ =
        std::make_shared<const analysis::native::RuntimeNativeGuestEffectSet>();
    std::shared_ptr<const std::set<std::uint32_t>> registered_ = std::make_shared<const std::set<std::uint32_t>>();
    std::shared_ptr<const translation::TranslationOptions::AddressSet> blocked_ =
        std::make_shared<const translation::TranslationOptions::AddressSet>();
};

ProgramTranslationSettings Settings(const fs::path& root) {
    ProgramTranslationSettings settings;
    settings.StartAddress = Start;
    settings.EntryPoints = {Start};
    settings.OutputDirectory = root / "functions";
    settings.MetadataPath = root / "base_translation_output.json";
    settings.PruneStale = true;
    settings.Threads = 4;
    settings.StartClock = std::chrono::steady_clock::now();
    return settings;
}

TEST(ProgramTranslator, ResultRecordsWhatTheRunWroteAndPrinted) {
    const TempDirectory temp;
    std::ostringstream out;
    std::ostringstream err;
    const FixtureServices first;
    const ProgramTranslationResult written = ProgramTranslator(first, Settings(temp.Path()), out, err).Run();
    const auto metadata = output::BaseTranslationOutputMetadataFile::Read(temp.Path() / "base_translation_output.json");
    const auto count = static_cast<std::int64_t>(metadata.Functions.size());
    EXPECT_GT(count, 50);
    EXPECT_EQ(written, (ProgramTranslationResult{count, 0, 0, true, count, 0}));
    EXPECT_NE(out.str().find("Recursively translated " + std::to_string(count) + " functions.\n"), std::string::npos);
    // apply's tail call through a pointer (see IndirectJumpsTheWalkCouldNotResolveAreNamedInOneWarning).
    EXPECT_EQ(err.str(),
              "[kavrel] Warning: 1 indirect jump(s) through CTR with targets the walk could not determine: "
              "func_80003C20 at 0x80003C2C. A switch among them needs its cases in the function map (see "
              "\"Troubleshooting\" in the README).\n");

    // A second run over fresh services finds everything in place.
    const FixtureServices second;
    const ProgramTranslationResult unchanged = ProgramTranslator(second, Settings(temp.Path()), out, err).Run();
    EXPECT_EQ(unchanged, (ProgramTranslationResult{count, 0, 0, false, 0, count}));
}

// A map seed longer than the run's budget is skipped with the walk's message, ending in the advice
// the caller gave (or the walk's own without one); what fits is translated.
TEST(ProgramTranslator, AFunctionOverTheBudgetSaysHowToRaiseIt) {
    const image::FunctionMap map = image::FunctionMap::Load(GuestFixture::FunctionMapPath());
    for (const std::string advice : {"", "Raise the test budget"}) {
        SCOPED_TRACE(advice);
        const TempDirectory temp;
        ProgramTranslationSettings settings = Settings(temp.Path());
        settings.StartAddress = 0x8000382Cu;  // add2, two instructions
        settings.FunctionMap = &map;
        settings.MaxFunctionInstructions = 16;
        settings.BudgetAdvice = advice;
        std::ostringstream out;
        std::ostringstream err;
        const FixtureServices services;
        const ProgramTranslationResult result = ProgramTranslator(services, settings, out, err).Run();
        EXPECT_GT(result.TranslatedCount, 10);
        // _start: 24 instructions.
        EXPECT_NE(out.str().find("[kavrel]   skipped map entry 0x80003100: Disassembly budget exhausted for 0x80003100 "
                                 "after 16 reachable instructions; next reachable address was 0x80003140 "
                                 "(maxInstructions=16, maxBytes=0x10000). " +
                                 (advice.empty() ? std::string("Increase the disassembly budget") : advice) +
                                 " before trusting the generated control flow. (function map line 3)\n"),
                  std::string::npos)
            << out.str();
    }
}

// Each skipped seed's line ends with where it came from: its map line, or, for an address the map
// does not hold, the function it was found in and how.
TEST(ProgramTranslator, ASkippedSeedSaysWhereItCameFrom) {
    const std::vector<std::string> lines{"# seeds", "80003A8C udiv64", "", "80005B50 __divdi3"};
    const image::FunctionMap map = image::FunctionMap::Parse(std::span<const std::string>(lines), "seeds.map");
    const TempDirectory temp;
    ProgramTranslationSettings settings = Settings(temp.Path());
    settings.StartAddress = 0x8000382Cu;  // add2
    settings.FunctionMap = &map;
    settings.MaxFunctionInstructions = 100;
    std::ostringstream out;
    std::ostringstream err;
    const FixtureServices services;
    ProgramTranslator(services, settings, out, err).Run();
    const auto budget = [](const std::string& entry, const std::string& next) {
        return "Disassembly budget exhausted for 0x" + entry +
               " after 100 reachable instructions; next reachable address was 0x" + next +
               " (maxInstructions=100, maxBytes=0x10000). Increase the disassembly budget before trusting the "
               "generated control flow.";
    };
    // udiv64 fits and calls __udivdi3, which the map does not list and which does not.
    EXPECT_NE(out.str().find("[kavrel]   skipped map entry 0x80005B50: " + budget("80005B50", "80005CB0") +
                             " (function map line 4)\n[kavrel]   skipped map entry 0x80005F90: " +
                             budget("80005F90", "800060F8") + " (not in the map: called by func_80003A8C)\n"),
              std::string::npos)
        << out.str();
}

// A seed whose walk runs through what is not code says so, and where, instead of blaming the
// budget (or giving the run's advice for raising it): an address outside the text sections, or one
// that reaches a word decoding to no instruction. (The command refuses such map entries before
// it starts; the translator on its own takes them.)
TEST(ProgramTranslator, AWalkThroughWhatIsNotCodeSaysWhere) {
    const std::vector<std::string> lines{"80006EA0 zeroed", "80003162 inside_guest_park"};
    const image::FunctionMap map = image::FunctionMap::Parse(std::span<const std::string>(lines), "stray.map");
    const TempDirectory temp;
    ProgramTranslationSettings settings = Settings(temp.Path());
    settings.StartAddress = 0x8000382Cu;  // add2
    settings.FunctionMap = &map;
    settings.MaxFunctionInstructions = 16;
    settings.BudgetAdvice = "Raise the test budget";
    std::ostringstream out;
    std::ostringstream err;
    const FixtureServices services;
    ProgramTranslator(services, settings, out, err).Run();
    // The misaligned entry reads the end of guest_park's "b ." and the zero fill after .init.
    EXPECT_NE(out.str().find("[kavrel]   skipped map entry 0x80003162: Function walk from 0x80003162, whose word "
                             "0x00000000 decodes to no instruction, did not end within 16 reachable instructions; "
                             "0x80003162 is not the start of a function. (function map line 2)\n"
                             "[kavrel]   skipped map entry 0x80006EA0: Function walk from 0x80006EA0, outside the text "
                             "sections, did not end within 16 reachable instructions; 0x80006EA0 is not the start "
                             "of a function. (function map line 1)\n"),
              std::string::npos)
        << out.str();
}

// A map entry inside another function's code is translated too, and the metadata marks it as
// interior to another translation; the function around it is not.
TEST(ProgramTranslator, AnEntryInsideAnotherFunctionIsMarkedInterior) {
    std::vector<std::string> lines{"80003108 inside_start"};
    const image::FunctionMap fixtureMap = image::FunctionMap::Load(GuestFixture::FunctionMapPath());
    for (const auto& [address, name] : fixtureMap.NamesByAddress()) {
        lines.push_back(FormatHex8(address) + " " + name);
    }
    const image::FunctionMap map = image::FunctionMap::Parse(std::span<const std::string>(lines), "inside.map");
    const TempDirectory temp;
    ProgramTranslationSettings settings = Settings(temp.Path());
    settings.FunctionMap = &map;
    std::ostringstream out;
    std::ostringstream err;
    const FixtureServices services;
    ProgramTranslator(services, settings, out, err).Run();
    const auto metadata = output::BaseTranslationOutputMetadataFile::Read(temp.Path() / "base_translation_output.json");
    std::set<std::uint32_t> interior;
    for (const auto& function : metadata.Functions) {
        if (function.InteriorToOtherTranslation) interior.insert(function.EntryPoint);
    }
    EXPECT_TRUE(interior.contains(0x80003108u)) << out.str();
    EXPECT_FALSE(interior.contains(Start));
}

// A native registration where no function starts replaces nothing: one line each, before the
// discovery for an address no function can start at, after it for one inside a function the walk
// found (a registration at a function's start, or at an entry of its own, is none of these).
TEST(ProgramTranslator, RegistrationsThatReplaceNothingAreSaidOnce) {
    const TempDirectory temp;
    analysis::native::RuntimeNativeIndex index;
    index.Registrations = {{0x80003400, "AtStart", "a.cpp", false, true},
                           {0x80003404, "Inside", "a.cpp", false, true},
                           {0x80003406, "Misaligned", "a.cpp", false, true},
                           {0x80006EA0, "InBss", "a.cpp", false, true}};
    const FixtureServices services(GuestFixture::DolPath(), index);
    ProgramTranslationSettings settings = Settings(temp.Path());
    settings.DolPath = GuestFixture::DolPath();
    std::ostringstream out;
    std::ostringstream err;
    ProgramTranslator(services, settings, out, err).Run();
    std::vector<std::string> said;
    std::istringstream lines(err.str());
    for (std::string line; std::getline(lines, line);) {
        if (line.find("native registration") != std::string::npos) said.push_back(line);
    }
    ASSERT_EQ(said.size(), 3u) << err.str();
    EXPECT_TRUE(said[0].starts_with("[kavrel] Warning: native registration 0x80003406 (Misaligned in a.cpp) is not "
                                    "4-byte aligned;"))
        << said[0];
    EXPECT_TRUE(said[1].starts_with("[kavrel] Warning: native registration 0x80006EA0 (InBss in a.cpp) is in .bss,"))
        << said[1];
    EXPECT_EQ(said[2], "[kavrel] Warning: native registration 0x80003404 (Inside in a.cpp) is inside func_80003400, "
                       "not the start of a function: func_80003400 runs that code itself, and no call reaches the "
                       "address. It replaces nothing.");
}

// The indirect jumps through CTR whose targets the walk could not determine, in the functions the
// run emits, are named in one warning on the error stream, the same at any thread count; a table the
// walk recognised and a call through CTR are not among them. The objdump of each program shows the
// jumps: mix's `bctr` after lwzx/add (GCC's table of offsets from itself), abs_switch's after its
// lwzx of absolute addresses, fold_ops's `bctrl`, apply's `bctr` to the pointer it is given, and
// pic_switch's after its PC-relative table, read with a `bl` to the next instruction and `mflr`
// (which starts no function there, so no walk meets that jump without the code that finds the table),
// and select_step's in the position-independent program, whose `bcl 20,31` to the next instruction
// has its `mflr` one instruction later (so no function starts after it either, and the jump is named
// once, in the function that holds it).
TEST(ProgramTranslator, IndirectJumpsTheWalkCouldNotResolveAreNamedInOneWarning) {
    const fs::path relativeSwitch = fs::path(KAVREL_SOURCE_DIR) / "tests/fixtures/relative_switch/guest.dol";
    const fs::path positionIndependent =
        fs::path(KAVREL_SOURCE_DIR) / "tests/fixtures/position_independent/guest.dol";
    const std::string advice =
        ". A switch among them needs its cases in the function map (see \"Troubleshooting\" in the README).\n";
    const std::string prefix = "[kavrel] Warning: 1 indirect jump(s) through CTR with targets the walk could not "
                               "determine: ";
    struct Case {
        const char* Name;
        fs::path Dol;
        std::uint32_t Start;
        std::string Err;
    };
    const Case cases[] = {
        {"GccTableOfOffsets", relativeSwitch, Start, prefix + "func_80003400 at 0x80003420" + advice},
        {"AbsoluteTable", GuestFixture::DolPath(), 0x80005628u, ""},
        {"CallThroughCtr", GuestFixture::DolPath(), 0x80003C30u, ""},
        {"TailCallThroughAPointer", GuestFixture::DolPath(), 0x80003C20u,
         prefix + "func_80003C20 at 0x80003C2C" + advice},
        {"PcRelativeTable", GuestFixture::DolPath(), 0x800056B4u, ""},
        {"PositionIndependentSwitch", positionIndependent, 0x80003418u, prefix + "func_80003418 at 0x80003454" + advice},
    };
    for (const Case& c : cases) {
        for (const int threads : {1, 4}) {
            SCOPED_TRACE(std::string(c.Name) + ", " + std::to_string(threads) + " thread(s)");
            const TempDirectory temp;
            ProgramTranslationSettings settings = Settings(temp.Path());
            settings.StartAddress = c.Start;
            settings.EntryPoints = {c.Start};
            settings.Threads = threads;
            std::ostringstream out;
            std::ostringstream err;
            const FixtureServices services(c.Dol);
            ProgramTranslator(services, settings, out, err).Run();
            EXPECT_EQ(err.str(), c.Err);
        }
    }
}

// A hand-written fixture translated with its map: its image, to decode any word, and the entries
// of the functions the metadata lists.
struct TranslatedFixture {
    explicit TranslatedFixture(const fs::path& folder)
        : Map(image::FunctionMap::Load(folder / "guest.map")), Services(folder / "guest.dol") {
        ProgramTranslationSettings settings = Settings(Temp.Path());
        settings.FunctionMap = &Map;
        std::ostringstream out;
        std::ostringstream err;
        ProgramTranslator(Services, settings, out, err).Run();
        const auto metadata =
            output::BaseTranslationOutputMetadataFile::Read(Temp.Path() / "base_translation_output.json");
        for (const auto& function : metadata.Functions) Entries.insert(function.EntryPoint);
    }

    const image::ProgramImage& Image() const { return *Services.GuestImage(); }

    disassembly::PpcInstruction Decode(std::uint32_t address) const {
        const auto bytes = Image().Memory().subspan(static_cast<std::size_t>(Image().GetOffset(address, 4)), 4);
        return disassembly::PpcDecoder::Decode(address, (std::uint32_t{bytes[0]} << 24) |
                                                            (std::uint32_t{bytes[1]} << 16) |
                                                            (std::uint32_t{bytes[2]} << 8) | bytes[3]);
    }

    const image::FunctionMap Map;
    const TempDirectory Temp;
    const FixtureServices Services;
    std::set<std::uint32_t> Entries;
};

// A branch and link to its own next instruction only sets LR, so no function starts after one unless
// the map lists one there: in the hand-written shapes (tests/fixtures/link_next, where mflr follows
// at once, later or never, and once the next instruction is a map entry) and in GCC's
// position-independent code (tests/fixtures/position_independent: `bcl 20,31` with the mflr one or
// two instructions later).
TEST(ProgramTranslator, NoFunctionStartsAfterALinkToTheNextInstruction) {
    struct Case {
        const char* Fixture;
        std::size_t Links;        // links to the next instruction in the translated code
        std::size_t ListedAfter;  // of them, those whose next instruction the map lists
    };
    const Case cases[] = {{"link_next", 7, 1}, {"position_independent", 7, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Fixture);
        const TranslatedFixture fixture(fs::path(KAVREL_SOURCE_DIR) / "tests/fixtures" / c.Fixture);
        const image::FunctionMap& map = fixture.Map;
        const std::set<std::uint32_t>& entries = fixture.Entries;
        const auto decode = [&fixture](std::uint32_t address) { return fixture.Decode(address); };
        std::size_t links = 0;
        std::size_t listedAfter = 0;
        for (const image::AddressRange& text : fixture.Image().TextRanges()) {
            for (std::uint32_t address = text.Start; address + 4 < text.End; address += 4) {
                if (!decode(address).LinksToNextInstruction()) continue;
                ++links;
                const std::uint32_t next = address + 4;
                if (map.TryGetName(next)) {
                    ++listedAfter;
                    EXPECT_TRUE(entries.contains(next)) << "0x" << FormatHex8(next);
                } else {
                    EXPECT_FALSE(entries.contains(next)) << "a function starts at 0x" << FormatHex8(next);
                }
            }
        }
        EXPECT_EQ(links, c.Links);
        EXPECT_EQ(listedAfter, c.ListedAfter);
    }
}

// A branch and link whose target reads the link as a value and runs on only sets LR, so no function
// starts there; one to code that returns through the link is a call, and its target is a function
// (tests/fixtures/link_read, whose targets that no map entry names start with mflr where the link is
// read, by bl, beql or bcl 20,31, and not in its local subroutines: a leaf called twice with bl and
// once with beql, one with a frame).
TEST(ProgramTranslator, AFunctionStartsAtALinkTargetOnlyWhereTheCodeReturnsThroughIt) {
    const TranslatedFixture fixture(fs::path(KAVREL_SOURCE_DIR) / "tests/fixtures/link_read");
    const image::FunctionMap& map = fixture.Map;
    const std::set<std::uint32_t>& entries = fixture.Entries;
    const auto decode = [&fixture](std::uint32_t address) { return fixture.Decode(address); };
    std::size_t read = 0;
    std::size_t localCalls = 0;
    for (const image::AddressRange& text : fixture.Image().TextRanges()) {
        for (std::uint32_t address = text.Start; address + 4 < text.End; address += 4) {
            const disassembly::PpcInstruction link = decode(address);
            // Links to the functions of the map (which start with mflr r0 too) are calls of them.
            if (!link.IsCall || link.BranchTargets.size() != 1 || link.LinksToNextInstruction() ||
                map.TryGetName(link.BranchTargets[0])) {
                continue;
            }
            const std::uint32_t target = link.BranchTargets[0];
            if (decode(target).Mnemonic == "mflr") {
                ++read;
                EXPECT_FALSE(entries.contains(target)) << "a function starts at 0x" << FormatHex8(target);
            } else {
                ++localCalls;
                EXPECT_TRUE(entries.contains(target)) << "no function starts at 0x" << FormatHex8(target);
            }
        }
    }
    EXPECT_EQ(read, 7u);
    EXPECT_EQ(localCalls, 4u);
}

// Functions that read or save their own return address and still return through it are called:
// GCC's code at -O0 to -Os (a frame over 32 KiB saving LR through r12, __builtin_return_address(0)
// read before the frame's save, stored through an argument, kept across calls, in leaves) and hand
// shapes (tests/fixtures/link_return). Walked as discovery walks them, every branch and link of
// every function of the map stays a call.
TEST(ProgramTranslator, ALinkToAFunctionThatReadsItsReturnAddressIsACall) {
    const TranslatedFixture fixture(fs::path(KAVREL_SOURCE_DIR) / "tests/fixtures/link_return");
    const std::set<std::uint32_t> known(fixture.Map.Addresses().begin(), fixture.Map.Addresses().end());
    std::size_t links = 0;
    for (const std::uint32_t entry : fixture.Map.Addresses()) {
        EXPECT_TRUE(fixture.Entries.contains(entry)) << "0x" << FormatHex8(entry);
        const auto walked = disassembly::PpcDisassembler::DisassembleFunctionCore(
            fixture.Image(), entry, 4096, 0x10000, disassembly::KnownEntryView(&known));
        ASSERT_TRUE(walked.has_value()) << "0x" << FormatHex8(entry);
        for (const disassembly::PpcInstruction& instruction : *walked) {
            const std::uint32_t primary = instruction.Word >> 26;
            if ((primary != 16 && primary != 18) || (instruction.Word & 1u) == 0 || instruction.LinksToNextInstruction()) {
                continue;
            }
            ++links;
            EXPECT_TRUE(instruction.IsCall) << instruction.ToString() << " in " << *fixture.Map.TryGetName(entry);
        }
    }
    EXPECT_EQ(links, 215u);
}

}  // namespace
}  // namespace kavrel::core::program
