/*
 * Tests CommandContext, which holds a command's project, output and error streams, and service
 * builders, and builds services such as the guest image, native index and translator when they are
 * first asked for. The fixture makes an "info" context whose streams the tests read back.
 * Swapped-in builders count their calls or throw, to check that a service is built once across
 * threads and that a failure is remembered and rethrown. Further tests cover how the native index
 * becomes registered, leaf-inlining-blocked and ABI-selected address sets.
 */
#include "cli/CommandContext.h"

#include "core/Errors.h"
#include "support/ErrorAssertions.h"
#include "support/GuestFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

namespace kavrel::cli {
namespace {

using core::analysis::native::RuntimeNativeIndex;
using core::analysis::native::RuntimeNativeRegistration;
namespace fs = std::filesystem;

// The example project's manifest in the source tree. Tests load it and then change single fields.
const fs::path ExampleManifest = fs::path(KAVREL_SOURCE_DIR) / "projects/dovra/recomp.yml";

// The example project's context, with the streams and builders a test chooses.
struct ContextFixture {
    // Captures what the context writes to its output stream, which tests compare exactly.
    std::ostringstream Out;
    std::ostringstream Err;
    // Created in the constructor body after Out and Err exist, because the context is handed both
    // streams.
    std::unique_ptr<CommandContext> Context;

    // Every fixture context is for "info" with an empty parsed command line; only the project and
    // the builders vary.
    explicit ContextFixture(std::optional<TranslationProjectConfig> project, CommandServiceBuilders builders) {
        Context = std::make_unique<CommandContext>("info", ParsedCommandLine{}, std::move(project), std::nullopt,
                                                   "/workspace", Out, Err, std::move(builders));
    }
};

// Builders that count their calls; the index has three registrations and one extra effect.
CommandServiceBuilders CountingBuilders(std::atomic<int>& indexResolutions) {
    // Only ResolveNativeIndex is replaced. Every other builder keeps the value of a
    // default-constructed CommandServiceBuilders.
    CommandServiceBuilders builders;
    // The counter is captured by reference, so a test can check how often the index was resolved.
    // The message line lets a test see where the context routes builder messages.
    builders.ResolveNativeIndex = [&indexResolutions](const fs::path&, const fs::path&, std::ostream& messages) {
        ++indexResolutions;
        messages << "index resolved\n";
        RuntimeNativeIndex index;
        // NativeServicesComeFromTheIndex expects 0x100 and 0x300 as the registered addresses, and
        // expects the effect at 0x400 to join them in the leaf-inlining-blocked set.
        index.Registrations = {{0x100, "A", "gx/a.cpp", false, true},
                               {0x200, "B", "GX/b.cpp", false, false},
                               {0x300, "C", "other/c.cpp", true, true}};
        index.Effects = {{0x400, core::analysis::contracts::GuestAbiContract{}, false}};
        return index;
    };
    return builders;
}

TEST(CommandContext, RequireProjectWithoutManifest) {
    // Without a manifest, every project-dependent request must fail with the one message below.
    ContextFixture fixture(std::nullopt, CommandServiceBuilders::Defaults());
    const std::string message =
        "This command requires --project <path>, a manifest as \"Porting your own DOL\" in kavrel's README writes "
        "one (every key under \"The manifest\").";
    // GuestDol fails with the same message, so it reaches the project check before doing any other
    // work.
    EXPECT_TRUE(kavrel::testing::ThrowsWithMessage<core::InvalidOperationError>(
        [&] { fixture.Context->RequireProject(); }, message));
    EXPECT_TRUE(kavrel::testing::ThrowsWithMessage<core::InvalidOperationError>(
        [&] { fixture.Context->GuestDol(); }, message));
    // The store stays empty: the failed requests built nothing.
    EXPECT_EQ(fixture.Context->Store()->Count(), 0u);
    // The argument registers are a static list, r3 through r10, that needs no project.
    EXPECT_EQ(CommandContext::ArgumentRegisters(),
              (std::vector<std::string>{"r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10"}));
}

// Eight threads ask for the image at once. All must receive the same object, and the base line
// must be printed exactly once.
TEST(CommandContext, TheGuestImageIsBuiltOnceFromAnyNumberOfThreads) {
    std::atomic<int> indexResolutions{0};
    ContextFixture fixture(TranslationProjectConfig::Load(ExampleManifest), CountingBuilders(indexResolutions));
    // Each slot is written only by its own thread and read only after every join, so the vector
    // needs no lock.
    std::vector<const core::image::ProgramImage*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < seen.size(); ++t) {
        threads.emplace_back([&, t] { seen[t] = fixture.Context->GuestImage().get(); });
    }
    for (auto& thread : threads) thread.join();
    for (const auto* image : seen) EXPECT_EQ(image, seen.front());
    // Exact equality with a single line shows the image was built once, since a second build would
    // print the line again.
    EXPECT_EQ(fixture.Out.str(),
              "[kavrel] SDA bases: r13 (_SDA_BASE_) 0x8000EE60, r2 (_SDA2_BASE_) 0x8000EE80 (entry 0x80003100).\n");

    const auto& image = *fixture.Context->GuestImage();
    EXPECT_EQ(image.BaseAddress(), 0x80000000u);
    // Comparing addresses shows GuestDol returns the same stored object on each call.
    EXPECT_EQ(&fixture.Context->GuestDol(), &fixture.Context->GuestDol());
    EXPECT_EQ(fixture.Context->GuestDol().EntryPoint, kavrel::testing::GuestFixture::TextAddress);

    // A project without native ABI directories translates without a native index.
    EXPECT_NE(fixture.Context->Translator(), nullptr);
    EXPECT_NE(fixture.Context->InferredAbiProvider(), nullptr);
    EXPECT_EQ(fixture.Context->NativeAbiProvider(), nullptr);
    // No index was resolved, because nothing needed native ABI directories.
    EXPECT_EQ(indexResolutions, 0);
}

// A failed service stays failed with the very same error, also for the services built on it; its
// builder is not run again.
TEST(CommandContext, AFailedServiceFailsAgainWithTheSameError) {
    // The builder throws on every call. The test checks that it runs only once and that each later
    // request rethrows the first failure.
    std::atomic<int> attempts{0};
    CommandServiceBuilders builders;
    builders.ResolveNativeIndex = [&attempts](const fs::path&, const fs::path&, std::ostream&) -> RuntimeNativeIndex {
        ++attempts;
        throw core::IoError("disk full");
    };
    ContextFixture fixture(TranslationProjectConfig::Load(ExampleManifest), builders);
    const core::Error* first = nullptr;
    // The first round asks NativeIndex directly. Later rounds ask RegisteredNativeAddresses, which
    // depends on the index, so a dependent service must fail with the index's error too.
    for (int i = 0; i < 3; ++i) {
        try {
            if (i == 0) {
                fixture.Context->NativeIndex();
            } else {
                fixture.Context->RegisteredNativeAddresses();
            }
            // Reached only if a request returned instead of throwing.
            ADD_FAILURE() << "built";
        } catch (const core::IoError& error) {
            if (first == nullptr) first = &error;
            // Comparing addresses means the very same exception object is rethrown, not a new one
            // carrying the same text.
            EXPECT_EQ(&error, first);
            EXPECT_STREQ(error.what(), "disk full");
        }
    }
    // Three requests produced a single builder call.
    EXPECT_EQ(attempts, 1);
}

TEST(CommandContext, NoRuntimeSourcesAndNoStoredIndexGiveTheEmptyIndex) {
    TranslationProjectConfig project = TranslationProjectConfig::Load(ExampleManifest);
    // Both the source root and the stored index point into a directory that does not exist. The
    // default builders must then give an empty index instead of throwing.
    project.Runtime.NativeRegistrationRoot = project.WorkspaceRoot / "no-such-runtime" / "src";
    project.Runtime.NativeIndex = project.WorkspaceRoot / "no-such-runtime" / "native-index.json";
    ContextFixture fixture(project, CommandServiceBuilders::Defaults());
    EXPECT_TRUE(fixture.Context->NativeIndex()->Registrations.empty());
    EXPECT_TRUE(fixture.Context->LeafInliningBlockedTargets()->empty());
}

// The default native index service scans the manifest's registration root when no stored index
// exists: registrations that replace guest code are the registered native addresses, and every
// address with an effect is kept out of leaf inlining. Scan warnings go to the error stream.
TEST(CommandContext, DefaultNativeIndexServiceScansTheRuntimeSources) {
    TranslationProjectConfig project = TranslationProjectConfig::Load(ExampleManifest);
    // Points at a fixture runtime and an index file that does not exist, so the default service
    // scans the sources.
    project.Runtime.NativeRegistrationRoot = fs::path(KAVREL_FIXTURES_DIR) / "native_runtime/src";
    project.Runtime.NativeIndex = fs::path(KAVREL_FIXTURES_DIR) / "native_runtime/absent-index.json";
    ContextFixture fixture(project, CommandServiceBuilders::Defaults());
    const RuntimeNativeIndex& index = *fixture.Context->NativeIndex();
    EXPECT_EQ(index.Registrations.size(), 17u);
    const auto& registered = *fixture.Context->RegisteredNativeAddresses();
    EXPECT_TRUE(registered.contains(0x80003000u));
    EXPECT_FALSE(registered.contains(0x80003010u));  // registered "_AS": the base translation stays
    const auto& blocked = *fixture.Context->LeafInliningBlockedTargets();
    EXPECT_TRUE(blocked.contains(0x80003010u));
    EXPECT_TRUE(blocked.contains(0x80003000u));
    EXPECT_EQ(fixture.Context->NativeGuestEffects()->Contracts->size(), index.Effects.size());
    // A registration the scanner cannot read produces a warning on the error stream, and the rest
    // of the scan still completes.
    EXPECT_NE(fixture.Err.str().find("[kavrel] Warning: could not read the native registration "
                                     "REGISTER_NATIVE_FUNCTION(kNamedAddress, NamedAddress) at registry.cpp:39"),
              std::string::npos)
        << fixture.Err.str();
}

// With the second SDA base removed, building the image throws, and nothing is written to the
// output stream.
TEST(CommandContext, ImageNeedsBothSdaBases) {
    std::atomic<int> indexResolutions{0};
    TranslationProjectConfig project = TranslationProjectConfig::Load(ExampleManifest);
    project.Memory.Sda2Base.reset();
    ContextFixture fixture(project, CountingBuilders(indexResolutions));
    EXPECT_THROW(fixture.Context->GuestImage(), core::InvalidDataError);
    EXPECT_EQ(fixture.Out.str(), "");  // the SDA line comes only with a built image
}

TEST(CommandContext, NativeServicesComeFromTheIndex) {
    std::atomic<int> indexResolutions{0};
    TranslationProjectConfig project = TranslationProjectConfig::Load(ExampleManifest);
    // Naming a native ABI directory is what makes the context resolve the index, unlike the image
    // test, where no resolution happens.
    project.Runtime.NativeAbiDirectories = {project.Runtime.NativeRegistrationRoot / "gx"};
    ContextFixture fixture(project, CountingBuilders(indexResolutions));

    EXPECT_EQ(*fixture.Context->RegisteredNativeAddresses(), (CommandContext::AddressSet{0x100, 0x300}));
    const auto& blocked = *fixture.Context->LeafInliningBlockedTargets();
    // Copied into a std::set so the comparison ignores the order of the blocked container.
    EXPECT_EQ(std::set<uint32_t>(blocked.begin(), blocked.end()), (std::set<uint32_t>{0x100, 0x300, 0x400}));
    EXPECT_EQ(fixture.Context->NativeGuestEffects()->Contracts->size(), 1u);
    EXPECT_NE(fixture.Context->NativeAbiProvider(), nullptr);
    EXPECT_NE(fixture.Context->Translator(), nullptr);
    // Four services read the index, but its builder ran once, and its message went to the error
    // stream.
    EXPECT_EQ(indexResolutions, 1);
    EXPECT_EQ(fixture.Err.str(), "index resolved\n");
}

// NativeAbiAddresses keeps each registration whose source path lies under any given directory,
// resolved against the root "/r". Case is ignored, and matching works on whole path segments, so
// "/r/g" selects nothing and "/r/gx" excludes "gxtra/c.cpp".
TEST(CommandContext, NativeAbiDirectoriesSelectRegistrationsByPrefix) {
    RuntimeNativeIndex index;
    index.Registrations = {{0x1, "a", "gx/a.cpp", false, false},
                           {0x2, "b", "GX/sub/b.cpp", false, false},
                           {0x3, "c", "gxtra/c.cpp", false, false},
                           {0x4, "d", "other/d.cpp", false, false},
                           {0x5, "e", "top.cpp", false, false}};
    struct Case {
        const char* Name;
        std::vector<fs::path> Directories;
        CommandContext::AddressSet Expected;
    };
    // Examples: Several is the union of "other" and "gx/sub", giving 0x4 and 0x2. DotSegments
    // reduces "/r/x/../other/." to "/r/other", giving 0x4.
    const Case cases[] = {
        {"RootAdmitsAll", {"/r"}, {0x1, 0x2, 0x3, 0x4, 0x5}},
        {"RootWithSeparator", {"/r/"}, {0x1, 0x2, 0x3, 0x4, 0x5}},
        {"SubdirectoryAnyCase", {"/r/gx"}, {0x1, 0x2}},
        {"TrailingSeparator", {"/r/gx/"}, {0x1, 0x2}},
        {"UpperCaseDirectory", {"/R/GX"}, {0x1, 0x2}},
        {"NestedDirectory", {"/r/gx/sub"}, {0x2}},
        {"NotAPrefixOfAName", {"/r/g"}, {}},
        {"Outside", {"/elsewhere"}, {}},
        {"Several", {"/r/other", "/r/gx/sub"}, {0x2, 0x4}},
        {"DotSegments", {"/r/x/../other/."}, {0x4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(CommandContext::NativeAbiAddresses(index, "/r", c.Directories), c.Expected);
    }
}

}  // namespace
}  // namespace kavrel::cli
