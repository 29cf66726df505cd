// Guest ABI contracts of the committed guest program, checked against two independent sources:
// the prototype list (which argument registers each C function receives) and GNU objdump's
// decoding of each function (which registers its own code names).

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/Text.h"
#include "core/analysis/contracts/GuestAbiContractAnalyzer.h"
#include "core/analysis/contracts/GuestSaveRestoreThunks.h"
#include "core/analysis/ssa/SsaTransformer.h"
#include "core/image/FunctionMap.h"
#include "translation/GuestLinearIr.h"
#include <iostream>
#include "support/GuestFixture.h"
#include "support/ObjdumpOracle.h"
#include "support/PpcAssembler.h"

namespace {

using namespace kavrel::core;
using namespace kavrel::core::analysis::ssa;
using namespace kavrel::core::analysis::contracts;

using kavrel::testing::GuestFixture;
using kavrel::testing::GuestValueClass;

constexpr uint32_t ArgumentGprs = 0x7F8;    // r3..r10
constexpr uint32_t ArgumentFprs = 0x3FFE;   // f1..f13
constexpr uint32_t CalleeSaved = 0xFFFFC000u;  // r14..r31 / f14..f31

// The registers the prototype passes: integers in r3.., a 64-bit integer in an aligned pair
// (r3:r4, r5:r6, ...), floats and doubles in f1...
void PrototypeRegisters(const kavrel::testing::GuestPrototype& prototype, uint32_t& gprs, uint32_t& fprs) {
    gprs = fprs = 0;
    int gpr = 3;
    int fpr = 1;
    for (GuestValueClass argument : prototype.Arguments) {
        switch (argument) {
            case GuestValueClass::Integer: gprs |= 1u << gpr++; break;
            case GuestValueClass::Integer64:
                if (gpr % 2 == 0) ++gpr;
                gprs |= 3u << gpr;
                gpr += 2;
                break;
            case GuestValueClass::Float:
            case GuestValueClass::Double: fprs |= 1u << fpr++; break;
            case GuestValueClass::Void: break;
        }
    }
}

// Registers named in objdump's operands ("r31", "8(r31)", "f14").
void NamedRegisters(const kavrel::testing::ObjdumpLine& line, uint32_t& gprs, uint32_t& fprs) {
    for (const std::string& operand : line.Operands) {
        for (std::size_t i = 0; i < operand.size(); ++i) {
            const char c = operand[i];
            if ((c != 'r' && c != 'f') || (i > 0 && std::isalnum(static_cast<unsigned char>(operand[i - 1])))) continue;
            std::size_t end = i + 1;
            while (end < operand.size() && std::isdigit(static_cast<unsigned char>(operand[end]))) ++end;
            if (end == i + 1 || end - i > 3) continue;
            const int number = std::stoi(operand.substr(i + 1, end - i - 1));
            if (number > 31) continue;
            (c == 'r' ? gprs : fprs) |= 1u << number;
        }
    }
}

TEST(GuestAbiContractFixtureOracleTest, ArgumentReadsAndCalleeSavedWritesMatchThePrograms) {
    if (!kavrel::testing::PpcToolsAvailable()) GTEST_SKIP() << "GNU binutils for PowerPC not installed";
    const GuestFixture& fixture = GuestFixture::Get();
    const image::FunctionMap map = image::FunctionMap::Load(GuestFixture::FunctionMapPath());
    const GuestSaveRestoreThunks thunks = GuestSaveRestoreThunks::FromFunctionMap(map);
    ASSERT_TRUE(thunks.SaveGpr && thunks.RestoreGpr && thunks.SaveFpr && thunks.RestoreFpr);

    const auto guest = translation::testing::GuestLinearIr::Load();

    std::map<uint32_t, ir::IrFunction> functions;
    for (const auto& entry : fixture.FunctionMap()) {
        GuestThunkKind kind{};
        int32_t first = 0;
        if (thunks.TryFind(entry.Address, kind, first)) continue;
        auto linear = guest.Build(entry.Address);
        ASSERT_TRUE(linear.has_value()) << entry.Name;
        // Contracts are computed on the SSA form, as the whole-program driver does.
        analysis::ssa::SsaResult ssa = analysis::ssa::SsaTransformer().Convert(*linear);
        functions.emplace(entry.Address, std::move(ssa.Function));
    }

    // Callee contracts from the least fixpoint: every function starts as reading and writing
    // nothing, and contracts only grow, so recursion does not inflate the reads.
    std::map<uint32_t, GuestAbiContract> contracts;
    for (const auto& [address, function] : functions) contracts.emplace(address, GuestAbiContract{});
    for (int round = 0;; ++round) {
        ASSERT_LT(round, 50) << "contracts do not settle";
        bool changed = false;
        std::map<uint32_t, GuestAbiContract> next;
        for (const auto& [address, function] : functions) {
            GuestAbiContract contract = GuestAbiContractAnalyzer::Analyze(function, contracts, thunks);
            const GuestAbiContract& previous = contracts.at(address);
            contract.DirectCallTargets = previous.DirectCallTargets;  // content of targets does not change reads
            changed |= !(contract == previous);
            next.emplace(address, contract);
        }
        contracts = std::move(next);
        if (!changed) break;
    }

    std::size_t checked = 0;
    std::size_t exact = 0;
    for (const auto& prototype : fixture.Prototypes()) {
        SCOPED_TRACE(prototype.Name);
        ASSERT_TRUE(contracts.contains(prototype.Address));
        uint32_t gprs = 0;
        uint32_t fprs = 0;
        PrototypeRegisters(prototype, gprs, fprs);
        const GuestAbiContract& contract = contracts.at(prototype.Address);
        // Every passed register is read. Extra argument registers come from the analysis's safe
        // side: definite writes do not survive into loops, and indirect calls read everything.
        EXPECT_EQ(contract.GprReadBeforeWriteMask & gprs, gprs);
        EXPECT_EQ(contract.FprReadBeforeWriteMask & fprs, fprs);
        if ((contract.GprReadBeforeWriteMask & ArgumentGprs) == gprs &&
            (contract.FprReadBeforeWriteMask & ArgumentFprs) == fprs) {
            ++exact;
        }

        // Without callee contracts a call writes nothing, so a callee-saved register in the write
        // masks must be one the function's own code names, or one its restore-thunk call reloads.
        const GuestAbiContract own = GuestAbiContractAnalyzer::Analyze(functions.at(prototype.Address), {}, thunks);
        const auto& symbol = fixture.Symbol(prototype.Name);
        uint32_t namedGprs = 0;
        uint32_t namedFprs = 0;
        for (const auto& line : kavrel::testing::ObjdumpDisassemble(fixture.FunctionWords(prototype.Name),
                                                                     symbol.Address)) {
            NamedRegisters(line, namedGprs, namedFprs);
            if (line.Mnemonic == "bl" && !line.Operands.empty()) {
                uint32_t target = 0;
                const std::string_view operand = line.Operands[0];
                if (operand.starts_with("0x") && TryParseHexUInt32(operand.substr(2), target)) {
                    const auto name = map.TryGetName(target);
                    if (name && name->starts_with("_rest_gpr_")) namedGprs |= 0xFFFFFFFFu << (ParseInt32(name->substr(10)) & 31);
                    if (name && name->starts_with("_rest_fpr_")) namedFprs |= 0xFFFFFFFFu << (ParseInt32(name->substr(10)) & 31);
                }
            }
        }
        // An indirect call may write anything, so only fence-free functions are held to this.
        if (!own.HasFullSynchronizationFence()) {
            EXPECT_EQ(own.GprPossibleWriteMask & CalleeSaved & ~namedGprs, 0u);
            EXPECT_EQ(own.FprPossibleWriteMask & CalleeSaved & ~namedFprs, 0u);
        }
        EXPECT_EQ(own.GprDefiniteWriteMask & ~own.GprPossibleWriteMask, 0u);
        ++checked;
    }
    EXPECT_EQ(checked, fixture.Prototypes().size());
    std::cout << "[ contract ] argument reads exactly the prototype's registers: " << exact << " of " << checked
              << " functions\n";
}

}  // namespace
