#pragma once

// Writes a call of a runtime helper named by the lifter ("PPC_PsAdd", "PPC_GetCarry", ...) as
// inline C++ when it knows an equivalent form: the runtime's inline variants (which take operands
// already in the form they need and the constant GQR arguments as template arguments), plain
// expressions and short statement blocks. Anything it does not know, or whose inline form would
// not give the helper's result bit for bit, is left to the generic helper call.
//
// Four groups are tried in order: the quantised accesses specialised on a known GQR value, the
// paired table, the scalar table and a switch of eighteen helpers.

#include <string>
#include <string_view>
#include <vector>

#include "core/OrderedContainers.h"
#include "core/codegen/EmissionContext.h"
#include "core/ir/IrInstruction.h"

namespace kavrel::core::codegen {

// A paired-single helper replaced by a call of its inline runtime variant.
struct PairedInlineSpec {
    std::string Helper;
    // Scalar operands are widened with the no-denormal-flush conversion.
    bool NoNiVariant = false;
    // For each C++ argument position, the IR argument it takes.
    std::vector<int> ArgumentOrder;

    bool operator==(const PairedInlineSpec&) const = default;
};

enum class ScalarInlineKind : int {
    // Call `Helper` with the arguments.
    HelperCall = 0,
    // `Operator` between two operands, rounded to single precision.
    RoundedBinary = 1,
};

struct ScalarInlineSpec {
    ScalarInlineKind Kind = ScalarInlineKind::HelperCall;
    std::string Helper;
    std::string Operator;
    // RoundedBinary: round with a plain conversion to float instead of the runtime's rounding.
    bool NoNiVariant = false;
    std::vector<int> ArgumentOrder;

    bool operator==(const ScalarInlineSpec&) const = default;
};

class InlineHelperWriter {
public:
    InlineHelperWriter() = delete;

    // Writes the call's effect inline and answers true (also when a table helper without a
    // destination leaves nothing to write); answers false, having written nothing, when the
    // generic helper call must be emitted.
    static bool TryEmitInlinePpc(EmissionContext& context, const ir::IrCall& call, std::string& body,
                                 std::string_view indent, const PairedState& paired);

    // The stored spelling of a helper of the switch set (matched ignoring case), else "".
    static std::string_view InlineHelperSwitchKey(std::string_view helper) noexcept;

    // The two tables, keyed by helper name compared ignoring case.
    static IgnoreCaseOrderedMap<PairedInlineSpec> BuildPairedInlineCallSpecs();
    static IgnoreCaseOrderedMap<ScalarInlineSpec> BuildScalarInlineCallSpecs();

    // Whether a scalar row's inline form equals its helper bit for bit in every FPSCR rounding
    // mode. A binary operation done in host arithmetic and then rounded to single rounds twice
    // (1 + (2^-24 + 2^-60) gives 1, not 1 + 2^-23) and ignores FPSCR[RN]; the host's square root
    // ignores RN too and gives the host's NaN for negative operands. Those rows stay calls of
    // their helpers.
    static bool IsExactScalarInline(const ScalarInlineSpec& spec) noexcept;

    // The name of the entry guard of GQR `index` assumed to hold `value`.
    static std::string GqrEntryGuardName(std::uint32_t index, std::uint32_t value);
};

}  // namespace kavrel::core::codegen
