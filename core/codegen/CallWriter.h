#pragma once

// Calls: a guest address goes through the runtime's InvokeDirectCpu dispatcher (and is recorded
// among the emitted direct call targets), another guest function by its C symbol, a runtime
// helper by name with its float operands in the form the helper expects; indirect calls and jumps
// go through InvokeIndirectCpu and InvokeIndirectJump. FPRs holding paired values are made scalar
// where the callee's ABI reads a scalar, and f1 is scalar after every guest call.
//
// Calls of the save/restore runs are written inline (SaveRestoreThunkWriter).
//
// A call of a guest address whose callee has a state-free form is a guarded call
// (StateFreeCallSites).
//
// With a register residency, resident registers are written back before and refreshed after each
// call as far as the callee (by its contract) or the helper (by its hidden effects) can see or
// change them; indirect calls and guarded state-free calls synchronise everything.
//
// Not written here yet: inline expansion of helpers; its pass adds it.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/codegen/EmissionContext.h"
#include "core/codegen/InstructionWriter.h"
#include "core/ir/IrInstruction.h"

namespace kavrel::core::codegen {

class CallWriter {
public:
    CallWriter() = delete;

    static void Emit(EmissionContext& context, const InstructionSite& site, const ir::IrCall& call,
                     std::string_view indent, std::string& body, PairedState& paired);
    static void Emit(EmissionContext& context, const InstructionSite& site, const ir::IrIndirectCall& call,
                     std::string_view indent, std::string& body, PairedState& paired);
    static void Emit(EmissionContext& context, const InstructionSite& site, const ir::IrIndirectJump& jump,
                     std::string_view indent, std::string& body, PairedState& paired);

    // A guest address, "0x..." or "func_" + something: code of the guest program, not a helper
    // (the IR's own predicate, shared with the ABI inference).
    static bool IsGuestCallTarget(std::string_view target) noexcept;

    // Scalar conversions of the paired FPR arguments that the callee reads as scalars.
    static void EmitNormalizeGuestCallFloatArguments(std::string_view target, const ir::IrValueList& arguments,
                                                     std::string& text, std::string_view indent,
                                                     PairedState& paired, const EmissionContext& context);
};

}  // namespace kavrel::core::codegen
