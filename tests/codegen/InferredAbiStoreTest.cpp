// The inferred ABI provider wired the way the driver wires it: reading translated functions'
// SSA from the canonical store, and building the others with the driver's own front end.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "core/analysis/abi/InferredGuestFunctionAbiProvider.h"
#include "core/analysis/ssa/SsaTransformer.h"
#include "core/image/DolFile.h"
#include "core/image/ProgramImageBuilder.h"
#include "core/translation/CanonicalIrStore.h"
#include "core/translation/LinearIrBuilder.h"
#include "core/translation/TranslationOptions.h"
#include "support/GuestFixture.h"

namespace {

using namespace kavrel::core;
using namespace kavrel::core::analysis::ssa;
using namespace kavrel::core::analysis::abi;

using kavrel::testing::GuestFixture;
using Provider = InferredGuestFunctionAbiProvider;

// Builds a function's linear IR the way the driver does. Unsupported instructions are allowed
// instead of stopping the build. The instruction and block vectors are scratch outputs that are
// dropped on return. The result is dereferenced directly, so every fixture address used here must
// yield a build.
ir::IrFunction DriverFrontEnd(const image::ProgramImage& image, std::uint32_t entry) {
    translation::TranslationOptions options;
    options.AllowUnsupportedInstructions = true;
    std::vector<disassembly::PpcInstruction> instructions;
    std::vector<disassembly::BasicBlock> blocks;
    return *translation::LinearIrBuilder::Build(image, entry, options, nullptr, instructions, blocks, nullptr, false);
}

TEST(InferredAbiStoreTest, StoredSsaFirstThenTheInjectedFrontEnd) {
    const GuestFixture& fixture = GuestFixture::Get();
    const image::ProgramImage image =
        image::ProgramImageBuilder::Build(image::DolFile::Load(GuestFixture::DolPath()), 0x80000000, 0x10000);
    const std::uint32_t lerpf = fixture.Prototype("lerpf").Address;
    const std::uint32_t dmax3 = fixture.Prototype("dmax3").Address;
    const std::uint32_t mix = fixture.Prototype("mix").Address;

    // lerpf and dmax3 are put in the store as SSA before the provider exists. mix is left out, so
    // it is the one address that has to reach the injected front end.
    auto store = std::make_shared<translation::CanonicalIrStore>();
    store->Put(lerpf, SsaTransformer().Convert(DriverFrontEnd(image, lerpf)).Function);
    store->Put(dmax3, SsaTransformer().Convert(DriverFrontEnd(image, dmax3)).Function);

    // Counts the front end's invocations. Each row records how many builds must have happened by
    // the time its ABI has been read.
    std::atomic<int> built{0};
    const Provider provider(image, store, [&](std::uint32_t address) {
        ++built;
        return DriverFrontEnd(image, address);
    });
    struct Row {
        std::uint32_t Address;
        std::vector<std::string> Floats;
        int BuiltAfter;
    };
    // Rows run in order, so the expected count is cumulative. It stays 0 through the two stored
    // functions and becomes 1 after mix, which alone is missing from the store. mix takes only f1
    // and f2 as float arguments.
    for (const Row& row : {Row{lerpf, {"f1", "f2", "f3"}, 0}, Row{dmax3, {"f1", "f2", "f3"}, 0}, Row{mix, {"f1", "f2"}, 1}}) {
        std::shared_ptr<const GuestFunctionAbi> abi;
        ASSERT_TRUE(provider.TryGetGuestFunctionAbi(Provider::FunctionTargetName(row.Address), abi));
        for (const std::string& name : row.Floats) {
            EXPECT_TRUE(abi->TakesArgument(name)) << name;
            EXPECT_TRUE(abi->TakesScalarFloatArgument(name)) << name;
        }
        // Every row expects a scalar float return and never a paired one.
        EXPECT_TRUE(abi->ReturnsFloat());
        EXPECT_FALSE(abi->ReturnsPairedScalarFloat());
        EXPECT_EQ(built.load(), row.BuiltAfter);
    }
}

}  // namespace
