// Every function of the committed guest program, walked, lifted and assembled into linear IR as
// the driver does it, converts to SSA that passes the use-def check and the independent SSA
// property check. Also reports the use-def check's working set on the largest function.

#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "analysis/SsaPropertyCheck.h"
#include "core/Text.h"
#include "core/analysis/ssa/SsaTransformer.h"
#include "core/ir/IrRegisterDataFlow.h"
#include "translation/GuestLinearIr.h"
#include "support/GuestFixture.h"

namespace {

using namespace kavrel::core;
using kavrel::testing::GuestFixture;

TEST(SsaGuestFixtureTest, EveryFunctionConvertsToValidSsa) {
    const GuestFixture& fixture = GuestFixture::Get();
    const auto guest = translation::testing::GuestLinearIr::Load();

    std::size_t converted = 0;
    std::size_t largestBytes = 0;
    std::string largest;
    for (const auto& entry : fixture.FunctionMap()) {
        SCOPED_TRACE(entry.Name + " at 0x" + FormatHex8(entry.Address));
        const auto linear = guest.Build(entry.Address);
        ASSERT_TRUE(linear.has_value());
        const analysis::ssa::SsaResult result = analysis::ssa::SsaTransformer().Convert(*linear);
        ASSERT_NO_THROW(result.ValidateUseDef());
        kavrel::testing::CheckSsaProperties(*linear, result);
        ++converted;

        // The check keeps three bit sets (IN, OUT, definitions) of one bit per numbered name for
        // every block; names are the 194 register seeds, every definition and the entry's reads.
        std::set<std::string> names(analysis::ssa::SsaResult::AbiSeedNames().begin(),
                                    analysis::ssa::SsaResult::AbiSeedNames().end());
        for (const auto& block : *result.Function.Blocks) {
            for (const auto& instruction : *block.Instructions) {
                ir::IrRegisterDataFlow::ForEachDefinition(instruction, [&](std::string_view n) { names.emplace(n); });
                if (block.Label == result.Function.EntryLabel) {
                    ir::IrRegisterDataFlow::ForEachUse(instruction, [&](std::string_view n) { names.emplace(n); });
                }
            }
        }
        const std::size_t blockCount = result.Function.Blocks->size();
        const std::size_t words = (names.size() + 63) / 64;
        const std::size_t bytes = 3 * blockCount * words * 8;
        if (bytes > largestBytes) {
            largestBytes = bytes;
            largest = entry.Name + ": " + std::to_string(blockCount) + " blocks, " + std::to_string(names.size()) +
                      " names, " + std::to_string(words) + " words per set, " + std::to_string(bytes) + " bytes";
        }
    }
    EXPECT_GT(converted, 100u);
    std::cout << "[ memory   ] use-def working set of the largest guest function: " << largest << '\n';
    RecordProperty("LargestUseDefWorkingSet", largest);
}

}  // namespace
