#pragma once

// Writes the C++ statements of one IR instruction into the body text: assignments, binary
// operations (through the operator table), CR-field sets, comments and the run-time trap of an
// undefined instruction here; memory accesses and calls through their own writers; phis and
// traces write nothing, and terminators are the body writer's. Also the C++ condition of a
// conditional branch.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/codegen/EmissionContext.h"
#include "core/ir/IrInstruction.h"

namespace kavrel::core::codegen {

// Where an instruction sits and what the body writer knows about it.
struct InstructionSite {
    // IR label of the block.
    std::string_view BlockLabel{};
    // For an IrCall: the number of earlier calls with the same target in the block; else -1.
    int CallOrdinal = -1;
    // Indentation level of the statements (the body writer passes 1).
    int IndentLevel = 1;
    // For a call: the stack frame base is proven locally.
    bool ProvenStackFrameBase = false;
    // The link-register value a preceding constant assignment established, if any.
    std::optional<std::uint32_t> KnownLinkRegister{};
};

class InstructionWriter {
public:
    InstructionWriter() = delete;

    static void EmitInstruction(EmissionContext& context, const InstructionSite& site,
                                const ir::IrInstruction& instruction, std::string& body, PairedState& paired);

    // The C++ expression of a binary operation over two operand texts; ArgumentOutOfRangeError
    // (parameter "Op") for an operator outside the table.
    static std::string BinaryExpressionWithOperands(const ir::IrBinary& binary, std::string_view left,
                                                    std::string_view right);

    // The condition of a conditional branch (`condition` is its mnemonic, `conditionRegister` a
    // CR field, "ctr", or raw C++ condition text).
    static std::string ToCondition(std::string_view condition, std::string_view conditionRegister,
                                   EmissionContext& context);

    // The CR-field bit a branch mnemonic tests and whether it must be set; false for others.
    static bool CrFieldConditionTest(std::string_view mnemonic, std::uint32_t& bit, bool& mustBeSet) noexcept;

    // Raw condition text, adjusted to the active register residency.
    static std::string ResidentRawCondition(std::string_view text, EmissionContext& context);
};

}  // namespace kavrel::core::codegen
