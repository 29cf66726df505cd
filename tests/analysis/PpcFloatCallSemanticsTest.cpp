// The four helper classifications as one table: each row is a helper name and what every
// predicate must answer for it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/analysis/abi/PpcFloatCallSemantics.h"

namespace {

using kavrel::core::analysis::abi::PpcFloatCallSemantics;

struct Row {
    std::string Name;
    bool Producer;
    bool Consumer;
    bool SinglePrecision;
    bool Scalar;
};

const std::vector<Row>& Rows() {
    static const std::vector<Row> rows = {
        // The paired-single family through its prefix, letters in any case.
        {"PPC_PsAdd", true, true, false, false},
        {"ppc_psadd", true, true, false, false},
        {"PPC_PSMERGE00", true, true, false, false},
        {"PPC_PsqSt", true, true, false, false},
        {"PPC_PsqLKnown_3", true, true, false, false},
        {"PPC_Ps", true, true, false, false},  // six characters: still the family
        {"PPC_P", false, false, false, false},
        {"PPC_Psx", true, true, false, false},
        // The exceptions named one by one.
        {"PPC_PsToScalar", false, true, false, false},
        {"ppc_pstoscalar", false, true, false, false},
        {"PPC_PsFromScalar", true, false, false, true},
        {"PPC_PSFROMSCALAR", true, false, false, true},
        {"PPC_PsqL", true, false, false, false},
        {"PPC_psql", true, false, false, false},
        {"PPC_StorePairedSingle", false, false, false, false},
        {"PPC_LoadPairedSingle", true, true, false, false},
        {"ppc_loadpairedsingle", true, true, false, false},
        {"PPC_Fres", true, true, false, false},
        {"PPC_FRES", true, true, false, false},
        // Scalar consumers; the single-precision ones are a subset.
        {"PPC_Fadds", false, false, true, true},
        {"PPC_Fsubs", false, false, true, true},
        {"PPC_Fmuls", false, false, true, true},
        {"PPC_Fdivs", false, false, true, true},
        {"PPC_Fmadds", false, false, true, true},
        {"PPC_Fmsubs", false, false, true, true},
        {"PPC_Fnmadds", false, false, true, true},
        {"ppc_fnmsubs", false, false, true, true},
        {"PPC_Fctiwz", false, false, false, true},
        {"PPC_Fsqrt", false, false, false, true},
        {"PPC_Frsqrte", false, false, false, true},
        {"PPC_Fsel", false, false, false, true},
        {"PPC_Fmadd", false, false, false, true},
        {"PPC_Fmsub", false, false, false, true},
        {"PPC_Fnmadd", false, false, false, true},
        {"PPC_Fnmsub", false, false, false, true},
        {"PPC_Fcmp", false, false, false, true},
        // They store or move the FPR's bits: a pair goes in as ps0's double.
        {"PPC_Stfiwx", false, false, false, true},
        {"PPC_Mtfsf", false, false, false, true},
        // Everything else: no float semantics.
        {"PPC_Fctiw", false, false, false, false},
        {"PPC_Fadd", false, false, false, false},
        {"PPC_Frsp", false, false, false, false},
        {"PPC_Fadds ", false, false, false, false},
        {"PPC_AddCarry", false, false, false, false},
        {"0x80003100", false, false, false, false},
        {"", false, false, false, false},
    };
    return rows;
}

TEST(PpcFloatCallSemanticsTest, EveryPredicateOnEveryRow) {
    for (const Row& row : Rows()) {
        SCOPED_TRACE("\"" + row.Name + "\"");
        EXPECT_EQ(PpcFloatCallSemantics::IsPairedProducerTarget(row.Name), row.Producer);
        EXPECT_EQ(PpcFloatCallSemantics::IsPairedConsumerTarget(row.Name), row.Consumer);
        EXPECT_EQ(PpcFloatCallSemantics::IsSinglePrecisionConsumerTarget(row.Name), row.SinglePrecision);
        EXPECT_EQ(PpcFloatCallSemantics::IsScalarFloatConsumerTarget(row.Name), row.Scalar);
    }
}

}  // namespace
