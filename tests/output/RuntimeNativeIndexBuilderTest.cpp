#include "core/output/RuntimeNativeIndexBuilder.h"

#include "core/Errors.h"
#include "core/analysis/native/NativeSourceParsing.h"
#include "core/analysis/native/RuntimeNativeGuestEffectAnalyzer.h"
#include "core/image/DolFile.h"
#include "core/output/RuntimeNativeIndexFile.h"
#include "support/ErrorAssertions.h"
#include "support/ProcessRunner.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace kavrel::core::output {
namespace {

namespace fs = std::filesystem;
using analysis::contracts::GuestAbiContract;
using analysis::native::NativeSourceFile;
using analysis::native::NativeSourceParsing;
using analysis::native::RuntimeNativeGuestEffectAnalyzer;
using analysis::native::RuntimeNativeIndex;
using analysis::native::RuntimeNativeRegistration;
using kavrel::testing::ReadTextFile;
using kavrel::testing::TempDirectory;
using kavrel::testing::WriteTextFile;

// A small runtime source tree: registrations in every form, comments, literals, raw strings, digit
// separators, void stubs and context forms. Its index is committed beside it for review.
const fs::path kFixture = fs::path(KAVREL_FIXTURES_DIR) / "native_runtime";
const fs::path kSources = kFixture / "src";

NativeSourceFile Source(const std::string& relativePath, const std::string& text) {
    return {"/nonexistent/" + relativePath, relativePath, NativeSourceParsing::StripCommentsAndLiterals(text)};
}

const RuntimeNativeIndex& FixtureIndex() {
    static const RuntimeNativeIndex index = RuntimeNativeIndexBuilder::Build(kSources);
    return index;
}

// Regenerate after changing the fixture sources (from the repository root, after a build):
//   build/kavrel emit-native-index --native-source-dir tests/fixtures/native_runtime/src
//       --out tests/fixtures/native_runtime/native-index.json
TEST(RuntimeNativeIndexBuilder, FixtureTreeGivesTheCommittedIndexFile) {
    // The tree's runtime header includes the snippets' stub from outside the tree.
    EXPECT_EQ(FixtureIndex().IncludedFiles, std::vector<std::string>{"../../runtime_snippets/runtime_stub.h"});
    const std::string digest =
        RuntimeNativeIndexFile::ComputeSourceDigest(kSources, std::nullopt, FixtureIndex().IncludedFiles);
    EXPECT_EQ(RuntimeNativeIndexFile::Serialize(FixtureIndex(), digest), ReadTextFile(kFixture / "native-index.json"));
}

TEST(RuntimeNativeIndexBuilder, FixtureRegistrationsAreExactlyTheLiveOnes) {
    // Nothing from comments, string literals, raw strings, macro definitions or non-source files;
    // the split registration with a digit separator and the one after a raw string are found.
    const std::vector<RuntimeNativeRegistration> expected{
        {0x80003000, "OSGetTick", "registry.cpp", false, true},
        {0x80003010, "CopyNative", "registry.cpp", false, false},
        {0x80003020, "FlushRange", "registry.cpp", false, false},
        {0x80003030, "SplitRegistration", "registry.cpp", false, true},
        {0x80003040, "func_80003040_alt", "registry.cpp", true, true},
        {0x80003060, "AfterRawString", "registry.cpp", false, true},
        {0x80004000, "GXSetBlendColor", "gx/GXStubs.cpp", false, true},
        {0x80004010, "GXLoadCurve", "gx/GXStubs.cpp", false, true},
        {0x80004020, "SumFourteen", "gx/GXStubs.cpp", false, true},
        {0x80004030, "SpacedEnd", "gx/GXStubs.cpp", false, true},
        {0x80005000, "ReadsR3", "gx/Contexts.cpp", false, true},
        {0x80005010, "ByReference", "gx/Contexts.cpp", false, true},
        {0x80005020, "Restricted", "gx/Contexts.cpp", false, true},
        {0x80005030, "Renamed", "gx/Contexts.cpp", false, true},
        {0x80005040, "Dereferenced", "gx/Contexts.cpp", false, true},
        // The same stub from a header and a source: once per file, the digits as written.
        {0x8000ABCD, "GX_FATAL_STUB_8000abcd", "gx/Tables.HPP", false, true},
        {0x8000ABCD, "GX_FATAL_STUB_8000abcd", "registry.cpp", false, true},
    };
    EXPECT_EQ(FixtureIndex().Registrations, expected);
}

TEST(RuntimeNativeIndexBuilder, FixtureEffectsAndVoidStubAbis) {
    std::map<uint32_t, analysis::native::RuntimeNativeEffectEntry> effects;
    for (const auto& effect : FixtureIndex().Effects) effects.emplace(effect.Address, effect);
    // Every registered address has an effect entry.
    for (const auto& registration : FixtureIndex().Registrations) {
        EXPECT_TRUE(effects.contains(registration.Address)) << std::hex << registration.Address;
    }
    const GuestAbiContract complete =
        RuntimeNativeGuestEffectAnalyzer::CompleteContextContract(analysis::contracts::GuestCallBoundaryFlags::None);
    // Conservative: no readable definition, a translated replacement, an override the effect scan
    // does not read, and every context form the body scan cannot follow.
    for (const uint32_t address :
         {0x80003030u, 0x80003040u, 0x80003060u, 0x80004030u, 0x80005010u, 0x80005020u, 0x80005040u, 0x8000ABCDu}) {
        SCOPED_TRACE(std::to_string(address));
        ASSERT_TRUE(effects.contains(address));
        EXPECT_FALSE(effects.at(address).IsPrecise);
        EXPECT_EQ(effects.at(address).Contract, complete);
    }
    struct Precise {
        uint32_t Address;
        uint32_t GprRead;
        uint32_t GprWrite;
        uint32_t FprRead;
        uint32_t FprWrite;
    };
    const Precise precise[] = {
        {0x80004000, 1u << 3, 0, 0x6, 0},                    // r3, f1, f2
        {0x80004010, 1u << 3, 0, 0x2, 0},                    // the vector in r3, the float in f1
        {0x80004020, 1u << 1, 0, 0x3FFE, 0x2},               // f1..f13, the fourteenth through r1
        {0x80005000, 1u << 3, 1u << 3, 0, 0},                // ctx->gpr[3], and the result to r3
        {0x80005030, 1u << 9, 1u << 8, 0, 0},                // the definition's own name
    };
    for (const Precise& p : precise) {
        SCOPED_TRACE(std::to_string(p.Address));
        ASSERT_TRUE(effects.contains(p.Address));
        const auto& entry = effects.at(p.Address);
        EXPECT_TRUE(entry.IsPrecise);
        EXPECT_EQ(entry.Contract.GprReadBeforeWriteMask, p.GprRead);
        EXPECT_EQ(entry.Contract.GprPossibleWriteMask, p.GprWrite);
        EXPECT_EQ(entry.Contract.FprReadBeforeWriteMask, p.FprRead);
        EXPECT_EQ(entry.Contract.FprPossibleWriteMask, p.FprWrite);
    }
    const std::vector<analysis::native::RuntimeNativeAbiEntry> abis{
        {0x80004000, {"f1", "f2", "r3"}, {"f1", "f2"}},
        {0x80004010, {"f1", "r3"}, {"f1"}},
        {0x80004030, {"r3"}, {}},
    };
    EXPECT_EQ(FixtureIndex().VoidStubAbis, abis);
}

TEST(RuntimeNativeIndexBuilder, UnreadableRegistrationsAreReportedWithFileAndLine) {
    std::ostringstream warnings;
    RuntimeNativeIndexBuilder::Build(kSources, std::nullopt, &warnings);
    EXPECT_EQ(warnings.str(),
              "[kavrel] Warning: could not read the native registration REGISTER_NATIVE_FUNCTION(kNamedAddress, "
              "NamedAddress) at registry.cpp:39: the address 'kNamedAddress' is a name, not a number; the scan reads "
              "only an address written as 0x and eight hex digits. It is not in the native index.\n");
}

TEST(RuntimeNativeIndexBuilder, ScanRegistrationsFormsAndTheirFlags) {
    const std::vector<NativeSourceFile> files{
        Source("a.cpp",
               "REGISTER_NATIVE_FUNCTION(0x80000010, Plain);\n"
               "REGISTER_NATIVE_FUNCTION_AS(0x80000020, PlainAs);\n"
               "REGISTER_NATIVE_WRAPPER_AS(0x80000030, WrapperAs);\n"
               "REGISTER_NATIVE_REPLACEMENT_AS( 0x80000040 , ReplacementAs );\n"
               "REGISTER_NATIVE_WRAPPER(0x80000050, WrapperIsNoRegistration);\n"
               "REGISTER_NATIVE_REPLACEMENT(0x80000060, NorReplacement);\n"
               "REGISTER_TRANSLATED_FUNCTION(0x80000070, Translated);\n"
               "PPC_NATIVE_OVERRIDE(80000080, Override, int, (int a), (a));\n"
               "PPC_NATIVE_OVERRIDE_VOID(0x80000090, PrefixedOverride, (int a), (a));\n"
               "GX_FATAL_STUB(800000aA);\n"
               "#define REGISTER_NATIVE_FUNCTION(address, symbol) \\\n"
               "    REGISTER_NATIVE_FUNCTION_AS(address, symbol)\n"
               "REGISTER_NATIVE_FUNCTION(0x80000010, Plain);\n"),
        Source("b.h", "REGISTER_NATIVE_FUNCTION(0x80000010, Plain)"),
    };
    std::vector<std::string> warnings;
    const std::vector<RuntimeNativeRegistration> expected{
        {0x80000010, "Plain", "a.cpp", false, true},
        {0x80000010, "Plain", "b.h", false, true},
        {0x80000020, "PlainAs", "a.cpp", false, false},
        {0x80000030, "WrapperAs", "a.cpp", false, false},
        {0x80000040, "ReplacementAs", "a.cpp", false, false},
        {0x80000070, "Translated", "a.cpp", true, true},
        {0x80000080, "Override", "a.cpp", false, true},
        {0x800000AA, "GX_FATAL_STUB_800000aA", "a.cpp", false, true},
    };
    EXPECT_EQ(RuntimeNativeIndexBuilder::ScanRegistrations(files, &warnings), expected);
    // The override written with "0x" is a macro call the patterns cannot read; the macro's own
    // definition (a directive, continued over two lines) is none.
    EXPECT_EQ(warnings, std::vector<std::string>{"could not read the native registration "
                                                 "PPC_NATIVE_OVERRIDE_VOID(0x80000090, PrefixedOverride, (int a), (a)) "
                                                 "at a.cpp: the address '0x80000090' is written with 0x; write its "
                                                 "eight hex digits without 0x (80000090). It is not in the native "
                                                 "index."});
}

TEST(RuntimeNativeIndexBuilder, MissingDirectoryGivesTheEmptyIndex) {
    TempDirectory dir;
    EXPECT_EQ(RuntimeNativeIndexBuilder::Build(dir.Path() / "absent"), RuntimeNativeIndex{});
}

// A tree copied from the fixture (with the header it includes from outside, where it finds it),
// with its index written by the same steps as emit-native-index.
struct ResolveFixture {
    TempDirectory Dir;
    fs::path Sources = Dir.Path() / "fixtures" / "native_runtime" / "src";
    fs::path IndexPath = Dir.Path() / "native-index.json";

    ResolveFixture() {
        fs::create_directories(Sources.parent_path());
        fs::copy(kSources, Sources, fs::copy_options::recursive);
        fs::create_directories(Dir.Path() / "fixtures" / "runtime_snippets");
        fs::copy_file(kFixture.parent_path() / "runtime_snippets" / "runtime_stub.h",
                      Dir.Path() / "fixtures" / "runtime_snippets" / "runtime_stub.h");
        Write();
    }

    void Write() {
        std::string digest;
        const RuntimeNativeIndex index = RuntimeNativeIndexBuilder::Build(Sources, std::nullopt, nullptr, &digest);
        WriteTextFile(IndexPath, RuntimeNativeIndexFile::Serialize(index, digest));
    }

    // Marks the stored index so that using it can be told from a fresh scan (written whole, with
    // the content digest of what it holds).
    void MarkStoredIndex() {
        std::string digest;
        RuntimeNativeIndex index = RuntimeNativeIndexBuilder::Build(Sources, std::nullopt, nullptr, &digest);
        for (auto& registration : index.Registrations) {
            if (registration.Symbol == "OSGetTick") registration.Symbol = "StoredOSGetTick";
        }
        WriteTextFile(IndexPath, RuntimeNativeIndexFile::Serialize(index, digest));
    }
};

// Edits of the runtime's sources as a porter makes them, scanned again: the content digest (what a
// translation reads) changes with what a body reads and with a registration removed, not with a
// comment, while the sources' digest changes with each.
TEST(RuntimeNativeIndexBuilder, TheContentDigestChangesWithEffectsAndRegistrationsOnly) {
    struct Case {
        const char* Name;
        std::string From;
        std::string To;
        bool ContentChanges;
    };
    const Case cases[] = {
        {"CommentAdded", "// The definition's own parameter name", "// Reworded.\n// The definition's own parameter name",
         false},
        {"BodyReadsAnotherRegister", "return ctx->gpr[3] + 1;", "return ctx->gpr[31] + 1;", true},
        {"RegistrationRemoved", "PPC_NATIVE_OVERRIDE(80005000, ReadsR3, uint32_t, (CpuContext* ctx), (ctx));", "",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ResolveFixture fixture;
        const auto digests = [&fixture] {
            return std::pair(RuntimeNativeIndexFile::ComputeSourceDigest(fixture.Sources),
                             RuntimeNativeIndexFile::ComputeContentDigest(RuntimeNativeIndexBuilder::Build(fixture.Sources)));
        };
        const auto before = digests();
        const fs::path file = fixture.Sources / "gx" / "Contexts.cpp";
        std::string text = ReadTextFile(file);
        ASSERT_NE(text.find(c.From), std::string::npos);
        text.replace(text.find(c.From), c.From.size(), c.To);
        WriteTextFile(file, text);
        const auto after = digests();
        EXPECT_NE(after.first, before.first);
        EXPECT_EQ(after.second != before.second, c.ContentChanges);
    }
}

TEST(RuntimeNativeIndexBuilder, ResolveReusesACurrentIndexAndRescansWhenContentChanges) {
    ResolveFixture fixture;
    fixture.MarkStoredIndex();
    std::ostringstream log;
    EXPECT_EQ(RuntimeNativeIndexBuilder::Resolve(fixture.Sources, fixture.IndexPath, &log).Registrations[0].Symbol,
              "StoredOSGetTick");
    EXPECT_EQ(log.str(), "");

    // A new modification time alone keeps the stored index.
    const fs::path registry = fixture.Sources / "registry.cpp";
    fs::last_write_time(registry, fs::last_write_time(registry) + std::chrono::hours(2));
    EXPECT_EQ(RuntimeNativeIndexBuilder::Resolve(fixture.Sources, fixture.IndexPath, &log).Registrations[0].Symbol,
              "StoredOSGetTick");
    EXPECT_EQ(log.str(), "");

    // Edited content: one line naming the reason, then a fresh scan; nothing is written back.
    WriteTextFile(registry, ReadTextFile(registry) + "\nREGISTER_NATIVE_FUNCTION(0x80000004, Added);\n");
    const RuntimeNativeIndex rescanned = RuntimeNativeIndexBuilder::Resolve(fixture.Sources, fixture.IndexPath, &log);
    EXPECT_EQ(rescanned.Registrations[0].Symbol, "Added");
    EXPECT_EQ(log.str(), "[kavrel] ignoring native index " + fixture.IndexPath.string() +
                             " (native sources changed); scanning " + fixture.Sources.string() +
                             "\n[kavrel] Warning: could not read the native registration "
                             "REGISTER_NATIVE_FUNCTION(kNamedAddress, NamedAddress) at registry.cpp:39: the address "
                             "'kNamedAddress' is a name, not a number; the scan reads only an address written as 0x "
                             "and eight hex digits. It is not in the native index.\n");
    EXPECT_NE(ReadTextFile(fixture.IndexPath).find("StoredOSGetTick"), std::string::npos);

    // So does an edit of a header the sources include from outside their folder.
    fixture.Write();
    fixture.MarkStoredIndex();
    std::ostringstream again;
    EXPECT_EQ(RuntimeNativeIndexBuilder::Resolve(fixture.Sources, fixture.IndexPath, &again).Registrations[1].Symbol,
              "StoredOSGetTick");
    const fs::path stub = fixture.Dir.Path() / "fixtures" / "runtime_snippets" / "runtime_stub.h";
    WriteTextFile(stub, ReadTextFile(stub) + "\n#define R(n) ctx->gpr[n]\n");
    EXPECT_EQ(RuntimeNativeIndexBuilder::Resolve(fixture.Sources, fixture.IndexPath, &again).Registrations[1].Symbol,
              "OSGetTick");
    EXPECT_TRUE(again.str().starts_with("[kavrel] ignoring native index " + fixture.IndexPath.string() +
                                        " (native sources changed)"))
        << again.str();
}

TEST(RuntimeNativeIndexBuilder, ResolveWithoutSourcesUsesTheStoredIndexOrFails) {
    ResolveFixture fixture;
    fixture.MarkStoredIndex();
    fs::remove_all(fixture.Sources);
    std::ostringstream log;
    EXPECT_EQ(RuntimeNativeIndexBuilder::Resolve(fixture.Sources, fixture.IndexPath, &log).Registrations[0].Symbol,
              "StoredOSGetTick");
    WriteTextFile(fixture.IndexPath, "[]");
    EXPECT_TRUE(kavrel::testing::ThrowsWithMessage<InvalidOperationError>(
        [&] { RuntimeNativeIndexBuilder::Resolve(fixture.Sources, fixture.IndexPath, &log); },
        "The native index " + fixture.IndexPath.string() +
            " is unusable (not a runtime native index) and the native sources it describes are missing: " +
            fixture.Sources.string()));
    EXPECT_EQ(log.str(), "");
    // Neither an index nor sources: the empty index.
    EXPECT_EQ(RuntimeNativeIndexBuilder::Resolve(fixture.Sources, "", &log), RuntimeNativeIndex{});
    EXPECT_EQ(RuntimeNativeIndexBuilder::Resolve(fixture.Sources, fixture.Dir.Path() / "none.json", &log),
              RuntimeNativeIndex{});
}

TEST(RuntimeNativeIndexBuilder, ResolveRescansADamagedIndexWhileTheSourcesExist) {
    ResolveFixture fixture;
    WriteTextFile(fixture.IndexPath, ReadTextFile(fixture.IndexPath).substr(0, 40));
    std::ostringstream log;
    EXPECT_EQ(RuntimeNativeIndexBuilder::Resolve(fixture.Sources, fixture.IndexPath, &log), FixtureIndex());
    EXPECT_TRUE(log.str().starts_with("[kavrel] ignoring native index " + fixture.IndexPath.string() +
                                      " (unreadable: [json.exception.parse_error.101]"))
        << log.str();
}

// An index written inside the source tree (under a source name) settles: scanning it again gives
// the same digest and the same index.
TEST(RuntimeNativeIndexBuilder, AnIndexInsideTheSourceTreeIsNoSourceOfItself) {
    ResolveFixture fixture;
    const fs::path inside = fixture.Sources / "native-index.h";
    const auto emit = [&] {
        std::string digest;
        const RuntimeNativeIndex index = RuntimeNativeIndexBuilder::Build(fixture.Sources, inside, nullptr, &digest);
        EXPECT_EQ(digest, RuntimeNativeIndexFile::ComputeSourceDigest(fixture.Sources, inside, index.IncludedFiles));
        WriteTextFile(inside, RuntimeNativeIndexFile::Serialize(index, digest));
        return ReadTextFile(inside);
    };
    const std::string first = emit();
    EXPECT_EQ(emit(), first);
    std::ostringstream log;
    EXPECT_EQ(RuntimeNativeIndexBuilder::Resolve(fixture.Sources, inside, &log), FixtureIndex());
    EXPECT_EQ(log.str(), "");
}

// Entries that are named like sources but are not regular files are skipped alike, each with a
// warning, by the scan and the source digest: a link whose target is gone no longer aborts the
// scan, and a FIFO (which would block the read) is no longer skipped silently.
TEST(RuntimeNativeIndexBuilder, OddSourceEntriesAreSkippedWithAWarning) {
    ResolveFixture fixture;
    const std::string digest = RuntimeNativeIndexFile::ComputeSourceDigest(fixture.Sources);
    fs::create_symlink(fixture.Dir.Path() / "missing-target.cpp", fixture.Sources / "gx" / "gone.cpp");
    ASSERT_EQ(::mkfifo((fixture.Sources / "pipe.cpp").c_str(), 0600), 0);
    std::ostringstream warnings;
    EXPECT_EQ(RuntimeNativeIndexBuilder::Build(fixture.Sources, std::nullopt, &warnings), FixtureIndex());
    const std::string text = warnings.str();
    EXPECT_NE(text.find("[kavrel] Warning: skipped the native source gx/gone.cpp: not a regular file.\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("[kavrel] Warning: skipped the native source pipe.cpp: not a regular file.\n"), std::string::npos)
        << text;
    EXPECT_EQ(RuntimeNativeIndexFile::ComputeSourceDigest(fixture.Sources), digest);
}

// A registration at an address where no function of the program can start replaces nothing: one
// line each, worded as the function map's entries are, naming the section the address is in.
TEST(RuntimeNativeIndexBuilder, RegistrationsWhereNoFunctionCanStartAreSaid) {
    const fs::path dolPath = fs::path(KAVREL_FIXTURES_DIR) / "guest" / "guest.dol";
    const image::DolFile dol = image::DolFile::Load(dolPath);
    const std::string sections = "of " + dolPath.string() + " (.init 0x80003100-0x80003163, .text 0x80003400-0x8000678F).";
    std::string data;
    for (const image::DolSection& section : dol.Sections) {
        if (section.Address == 0x800067A0u) data = section.Name;
    }
    ASSERT_FALSE(data.empty());
    RuntimeNativeIndex index;
    index.Registrations = {{0x80003400, "Start", "a.cpp", false, true},
                           {0x80003402, "Misaligned", "a.cpp", false, true},
                           {0x800067A0, "InData", "b/c.cpp", false, false},
                           {0x80006EA0, "InBss", "a.cpp", true, true},
                           {0x10000000, "Outside", "a.cpp", false, true},
                           {0x80003160, "Park", "a.cpp", false, true}};
    EXPECT_EQ(RuntimeNativeIndexBuilder::RegistrationsThatCannotWork(index, dol, dolPath),
              (std::vector<std::string>{
                  "native registration 0x80003402 (Misaligned in a.cpp) is not 4-byte aligned; functions start at "
                  "multiples of 4 in the text sections " + sections + " It replaces nothing.",
                  "native registration 0x800067A0 (InData in b/c.cpp) is in " + data + ", not in a text section " +
                      sections + " It replaces nothing.",
                  "native registration 0x80006EA0 (InBss in a.cpp) is in .bss, not in a text section " + sections +
                      " It replaces nothing.",
                  "native registration 0x10000000 (Outside in a.cpp) is not in a text section " + sections +
                      " It replaces nothing.",
              }));
}

// A registration cut off by the end of its file registers nothing (it once registered its symbol)
// and is reported like any registration that cannot be read; its effect is not described either.
TEST(RuntimeNativeIndexBuilder, ARegistrationCutOffByTheEndOfTheFileRegistersNothing) {
    const std::vector<NativeSourceFile> files{
        Source("a.cpp", "REGISTER_NATIVE_FUNCTION(\n  0x80000010,\n  Split\n);\nREGISTER_NATIVE_FUNCTION(0x80004000, F"),
        Source("b.cpp", "GX_FATAL_STUB(80004010"),
        Source("c.cpp", "void G(CpuContext* ctx) {}\nREGISTER_NATIVE_FUNCTION(0x80004020, G, (a(b)"),
    };
    std::vector<std::string> warnings;
    EXPECT_EQ(RuntimeNativeIndexBuilder::ScanRegistrations(files, &warnings),
              (std::vector<RuntimeNativeRegistration>{{0x80000010, "Split", "a.cpp", false, true}}));
    EXPECT_EQ(warnings.size(), 3u);
    const auto effects = analysis::native::RuntimeNativeGuestEffectAnalyzer::AnalyzeSources(files);
    EXPECT_EQ(effects.Contracts->size(), 1u);
    EXPECT_TRUE(effects.Contracts->contains(0x80000010));
}

// A registration the compiler makes and the scan never reads is said, one line each: one inside
// the definition of a macro of the port's own (never expanded by the scan) and one in a file the
// sources include from outside them (read for its macros only). A runtime header's definition of
// a registering macro through another registers nothing and is said by nobody.
TEST(RuntimeNativeIndexBuilder, RegistrationsTheScanDoesNotReadAreSaid) {
    const std::vector<NativeSourceFile> files{
        Source("a.cpp",
               "#define REPLACE(address, function) \\\n    REGISTER_NATIVE_FUNCTION(address, function)\n"
               "REPLACE(0x80000010, F);\n"
               "#define REGISTER_NATIVE_WRAPPER_AS(a, f) REGISTER_NATIVE_FUNCTION_AS(a, f)\n"),
    };
    const std::vector<NativeSourceFile> included{Source("../regs.h", "REGISTER_NATIVE_FUNCTION(0x80000020, G);\n")};
    std::ostringstream warnings;
    const RuntimeNativeIndex index = RuntimeNativeIndexBuilder::Build(files, &warnings, included);
    EXPECT_TRUE(index.Registrations.empty());
    EXPECT_EQ(warnings.str(),
              "[kavrel] Warning: could not read the native registration REGISTER_NATIVE_FUNCTION(address, function) "
              "at a.cpp, in the definition of the macro REPLACE, which the scan does not expand: nothing registered "
              "through REPLACE is in the native index; write each registration out in a runtime source, as "
              "REGISTER_NATIVE_FUNCTION(...) with its address and name.\n"
              "[kavrel] Warning: the native registration REGISTER_NATIVE_FUNCTION(0x80000020, G) at ../regs.h is in a "
              "file the runtime's sources include from outside them, which the scan reads for its macros only; it is "
              "not in the native index: move it into one of the runtime's sources.\n");
}

// A registration the compiler never sees (in a group #if 0 skips) is no registration: the guest's
// own function stays translated, and a warning names it. One in a group whose condition the scan
// cannot decide is listed as if compiled, and warned of; one in a group #if 1 takes is plain.
TEST(RuntimeNativeIndexBuilder, RegistrationsInIfGroupsAreReadAsTheCompilerReadsThem) {
    TempDirectory dir;
    WriteTextFile(dir.Path() / "a.cpp",
                  "void F(CpuContext* ctx) { ctx->gpr[3] = 0; }\n"
                  "#if 0\nREGISTER_NATIVE_FUNCTION(0x80000010, F);\nGX_FATAL_STUB(80000030);\n#endif\n"
                  "#ifdef OTHER_PLATFORM\nREGISTER_NATIVE_FUNCTION(0x80000020, F);\n#endif\n"
                  "#if 1\nREGISTER_NATIVE_FUNCTION(0x80000040, F);\n#endif\n");
    std::ostringstream warnings;
    const RuntimeNativeIndex index = RuntimeNativeIndexBuilder::Build(dir.Path(), std::nullopt, &warnings);
    EXPECT_EQ(index.Registrations, (std::vector<RuntimeNativeRegistration>{{0x80000020, "F", "a.cpp", false, true},
                                                                          {0x80000040, "F", "a.cpp", false, true}}));
    std::vector<uint32_t> described;
    for (const auto& effect : index.Effects) described.push_back(effect.Address);
    EXPECT_EQ(described, (std::vector<uint32_t>{0x80000020, 0x80000040}));
    EXPECT_EQ(warnings.str(),
              "[kavrel] Warning: the native registration REGISTER_NATIVE_FUNCTION(0x80000010, F) at a.cpp:3 is in a "
              "group of #if that the compiler skips (its condition is 0): it registers nothing and is not in the "
              "native index.\n"
              "[kavrel] Warning: the native registration GX_FATAL_STUB(80000030) at a.cpp:4 is in a group of #if that "
              "the compiler skips (its condition is 0): it registers nothing and is not in the native index.\n"
              "[kavrel] Warning: the native registration REGISTER_NATIVE_FUNCTION(0x80000020, F) at a.cpp:7 is in a "
              "group of #if, #ifdef or #elif whose condition the scan cannot decide: the native index lists it, so "
              "the guest's function at its address is not translated; if the build leaves it out, the test runtime's "
              "program stops at start, before the guest runs, naming it (a runtime of your own finds nothing at the "
              "address when the guest calls it). Write it outside the group, or under #if 0 where it is not "
              "wanted.\n");
}

// The program refuses to start when the runtime's sources register one address twice; the index
// refuses first where the build certainly compiles both: in two ".cpp" files or one file, outside
// every #if group whose condition the scan cannot decide, or in one branch of such a group in one
// file. Every form of registration counts. Branches of one group, independent conditions (one
// could be off), a header (included by nothing, perhaps) and a macro's definition are left to the
// program's own check at start.
TEST(RuntimeNativeIndexBuilder, AnAddressRegisteredTwiceWhereTheBuildCompilesBothIsRefused) {
    TempDirectory dir;
    const auto twice = [&dir](const std::string& first, const std::string& second, const std::string& more = "") {
        return "guest address 0x80004000 is registered twice by the runtime's sources in " + dir.Path().string() +
               ": " + first + " and " + second +
               ", which the build compiles together: which one runs would depend on the order the program starts "
               "them in" + more +
               "; keep one of the two, or put them in the branches of one #if (#ifdef X ... #else ... #endif) so "
               "that only one is compiled.";
    };
    struct Case {
        const char* Name;
        std::vector<std::pair<std::string, std::string>> Files;
        std::string Error;  // empty: the index is built
    };
    const std::string f = "void F(CpuContext* ctx) { ctx->gpr[3] = 1; }\n";
    const std::vector<Case> cases = {
        {"TwoFiles",
         {{"a.cpp", f + "REGISTER_NATIVE_FUNCTION(0x80004000, F);\n"},
          {"gx/b.cpp", "\n\nREGISTER_NATIVE_FUNCTION(0x80004000, G);\n"}},
         twice("F (a.cpp:2)", "G (gx/b.cpp:3)")},
        // A wrapper beside the translation takes the address from any other registration.
        {"AWrapperAndAFatalStub",
         {{"a.cpp", "REGISTER_NATIVE_WRAPPER_AS(0x80004000, W);\n"}, {"b.CPP", "GX_FATAL_STUB(80004000);\n"}},
         twice("W (a.cpp:1)", "GX_FATAL_STUB_80004000 (b.CPP:1)")},
        {"AnOverrideAndATranslationInOneFile",
         {{"a.cpp", "REGISTER_TRANSLATED_FUNCTION(0x80004000, T);\n"
                    "PPC_NATIVE_OVERRIDE(80004000, Round, int, (int a), (a));\n"}},
         twice("T (a.cpp:1)", "Round (a.cpp:2)")},
        // The index lists the two as one; the program registers both.
        {"OneRegistrationWrittenTwice",
         {{"a.cpp", f + "REGISTER_NATIVE_FUNCTION_AS(0x80004000, F);\n/* again */ REGISTER_NATIVE_FUNCTION_AS(\n"
                        "    0x80004000, F);\n"}},
         twice("F (a.cpp:2)", "F (a.cpp:3)")},
        {"InOneBranchOfAGroup",
         {{"a.cpp", "#ifdef FAST\nREGISTER_NATIVE_FUNCTION(0x80004000, F);\n#define X 1\n"
                    "REGISTER_NATIVE_FUNCTION(0x80004000, G);\n#else\n#endif\n"}},
         twice("F (a.cpp:2)", "G (a.cpp:4)")},
        {"TwiceInOneHeader",
         {{"regs.h", "#pragma once\nREGISTER_NATIVE_FUNCTION(0x80004000, F);\nREGISTER_NATIVE_FUNCTION(0x80004000, G);\n"}},
         twice("F (regs.h:2)", "G (regs.h:3)")},
        // A condition the scan decides is as good as none.
        {"InGroupsThatAreTaken",
         {{"a.cpp", "#if 1\nREGISTER_NATIVE_FUNCTION(0x80004000, F);\n#endif\n"},
          {"b.cpp", "#if 0\n#else\nREGISTER_NATIVE_FUNCTION(0x80004000, G);\n#endif\n"}},
         twice("F (a.cpp:2)", "G (b.cpp:3)")},
        // The first address is named (the lowest), the others counted.
        {"SeveralAddresses",
         {{"a.cpp", "GX_FATAL_STUB(80004010);\nGX_FATAL_STUB(80004008);\nREGISTER_NATIVE_FUNCTION(0x80004000, F);\n"},
          {"b.cpp", "GX_FATAL_STUB(80004010);\nGX_FATAL_STUB(80004008);\nREGISTER_NATIVE_FUNCTION(0x80004000, G);\n"}},
         twice("F (a.cpp:3)", "G (b.cpp:3)", ", and 2 other guest addresses are registered twice likewise")},

        {"BranchesOfOneGroup",
         {{"a.cpp", "#ifdef FAST\nREGISTER_NATIVE_FUNCTION(0x80004000, F);\n#else\n"
                    "REGISTER_NATIVE_FUNCTION(0x80004000, G);\n#endif\n"}},
         ""},
        {"BranchesOfAnIfElifChain",
         {{"a.cpp", "#if defined(A)\nGX_FATAL_STUB(80004000);\n#elif B\nREGISTER_NATIVE_FUNCTION(0x80004000, F);\n"
                    "#elif 1\nREGISTER_NATIVE_FUNCTION(0x80004000, G);\n#endif\n"}},
         ""},
        // Each could be on without the other: the program checks what the build compiled.
        {"IndependentGroupsInTwoFiles",
         {{"a.cpp", "#ifdef PLATFORM_A\nREGISTER_NATIVE_FUNCTION(0x80004000, F);\n#endif\n"},
          {"b.cpp", "#ifdef PLATFORM_B\nREGISTER_NATIVE_FUNCTION(0x80004000, G);\n#endif\n"}},
         ""},
        {"OneUnderACondition",
         {{"a.cpp", "REGISTER_NATIVE_FUNCTION(0x80004000, F);\n"},
          {"b.cpp", "#ifndef NO_FAST\nREGISTER_NATIVE_FUNCTION(0x80004000, G);\n#endif\n"}},
         ""},
        {"TwoGroupsOfOneConditionInOneFile",
         {{"a.cpp", "#ifdef FAST\nREGISTER_NATIVE_FUNCTION(0x80004000, F);\n#endif\n"
                    "#ifdef FAST\nREGISTER_NATIVE_FUNCTION(0x80004000, G);\n#endif\n"}},
         ""},
        {"OneInAGroupInsideTheOthers",
         {{"a.cpp", "#ifdef FAST\nREGISTER_NATIVE_FUNCTION(0x80004000, F);\n#ifdef FASTER\n"
                    "REGISTER_NATIVE_FUNCTION(0x80004000, G);\n#endif\n#endif\n"}},
         ""},
        {"AHeaderAndASource",
         {{"a.cpp", "REGISTER_NATIVE_FUNCTION(0x80004000, F);\n"}, {"b.h", "REGISTER_NATIVE_FUNCTION(0x80004000, G);\n"}},
         ""},
        {"OneSkippedByIf0",
         {{"a.cpp", "REGISTER_NATIVE_FUNCTION(0x80004000, F);\n"},
          {"b.cpp", "#if 0\nREGISTER_NATIVE_FUNCTION(0x80004000, G);\n#endif\n"}},
         ""},
        // Compiled wherever the macro is used, which may be nowhere.
        {"OneInAMacroDefinition",
         {{"a.cpp", "#define REPLACE_F REGISTER_NATIVE_FUNCTION(0x80004000, F)\nREGISTER_NATIVE_FUNCTION(0x80004000, F);\n"}},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        fs::remove_all(dir.Path());
        for (const auto& [path, text] : c.Files) {
            fs::create_directories((dir.Path() / path).parent_path());
            WriteTextFile(dir.Path() / path, text);
        }
        EXPECT_EQ(kavrel::testing::ThrownMessage<InvalidDataError>([&] { RuntimeNativeIndexBuilder::Build(dir.Path()); }),
                  c.Error.empty() ? "<none>" : c.Error);
    }
}

// translate-recursive and emit-build-shards resolve the index: a rescan refuses as emit-native-index
// does, and so does a stored index that lists an address twice (as an earlier kavrel wrote it) over
// sources that register it twice; one of branches that exclude each other is used as it is.
TEST(RuntimeNativeIndexBuilder, ResolveRefusesAnAddressRegisteredTwiceAsBuildDoes) {
    TempDirectory dir;
    const fs::path sources = dir.Path() / "src";
    const fs::path indexPath = dir.Path() / "native-index.json";
    const std::string error =
        "guest address 0x80004000 is registered twice by the runtime's sources in " + sources.string() +
        ": F (a.cpp:1) and G (b.cpp:1), which the build compiles together: which one runs would depend on the order "
        "the program starts them in; keep one of the two, or put them in the branches of one #if (#ifdef X ... #else "
        "... #endif) so that only one is compiled.";
    const auto store = [&](const RuntimeNativeIndex& index) {
        WriteTextFile(indexPath, RuntimeNativeIndexFile::Serialize(
                                     index, RuntimeNativeIndexFile::ComputeSourceDigest(sources, indexPath)));
    };
    fs::create_directories(sources);
    WriteTextFile(sources / "a.cpp", "REGISTER_NATIVE_FUNCTION(0x80004000, F);\n");
    WriteTextFile(sources / "b.cpp", "#ifdef B\nREGISTER_NATIVE_FUNCTION(0x80004000, G);\n#endif\n");
    store(RuntimeNativeIndexBuilder::Build(sources));
    std::ostringstream log;
    EXPECT_EQ(RuntimeNativeIndexBuilder::Resolve(sources, indexPath, &log).Registrations.size(), 2u);
    EXPECT_EQ(log.str(), "");

    // The condition taken out after emit-native-index: the stale index is rescanned.
    WriteTextFile(sources / "b.cpp", "REGISTER_NATIVE_FUNCTION(0x80004000, G);\n");
    EXPECT_TRUE(kavrel::testing::ThrowsWithMessage<InvalidDataError>(
        [&] { RuntimeNativeIndexBuilder::Resolve(sources, indexPath, nullptr); }, error));
    // No index file at all.
    EXPECT_TRUE(kavrel::testing::ThrowsWithMessage<InvalidDataError>(
        [&] { RuntimeNativeIndexBuilder::Resolve(sources, "", nullptr); }, error));
    // A current index file that lists both.
    store({{{0x80004000, "F", "a.cpp", false, true}, {0x80004000, "G", "b.cpp", false, true}}, {}, {}});
    EXPECT_TRUE(kavrel::testing::ThrowsWithMessage<InvalidDataError>(
        [&] { RuntimeNativeIndexBuilder::Resolve(sources, indexPath, nullptr); }, error));
}

}  // namespace
}  // namespace kavrel::core::output
