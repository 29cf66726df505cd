#pragma once

// The front end of the per-function driver: walks one guest function, splits it into basic
// blocks, lifts every instruction and assembles one IrFunction whose blocks carry the guest
// addresses as labels and a trace record for every guest instruction. Then it closes the function:
// a fall-through out of the walked code into a known entry becomes a jump, every branch or jump to
// a label without a block gets a synthetic block (SyntheticBlockBuilder), and one shared "return"
// block is added when a branch needs it.
//
// The same routine serves the leaf-candidate probe, in probing mode: a walk that runs out of its
// budget then gives no function instead of an error, and fall-throughs into addresses that are not
// known entries are recorded in the probe log.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/disassembly/BasicBlock.h"
#include "core/disassembly/BoundaryProbeLog.h"
#include "core/disassembly/PpcInstruction.h"
#include "core/image/ProgramImage.h"
#include "core/ir/IrFunction.h"
#include "core/lifting/PpcLifter.h"
#include "core/translation/TranslationMetrics.h"
#include "core/translation/TranslationOptions.h"

namespace kavrel::core::translation {

class LinearIrBuilder {
public:
    LinearIrBuilder() = delete;

    // Lifts the walked instructions of one function (the PpcLifter, or a stand-in in tests):
    // instructions, allow-unsupported switch, function entry, known entries (may be null).
    using LiftFunction = std::function<std::vector<lifting::LiftedInstruction>(
        std::span<const disassembly::PpcInstruction>, bool, std::uint32_t, const TranslationOptions::AddressSet*)>;
    // True when `lift` is LiftWithPpcLifter itself (not a stand-in).
    static bool IsPpcLifter(const LiftFunction& lift) noexcept;

    // The PpcLifter with the function's entry as its start.
    static std::vector<lifting::LiftedInstruction> LiftWithPpcLifter(
        std::span<const disassembly::PpcInstruction> instructions, bool allowUnsupported, std::uint32_t entry,
        const TranslationOptions::AddressSet* knownEntries);

    // The linear IR of the function at `entry`. `instructions` receives the walk's instructions by
    // address and `blocks` its basic blocks. `metrics` and `probeLog` may be null. In probing mode
    // a walk over budget gives nothing (and two empty lists); otherwise it throws the walk's
    // error. A walked instruction without lifted IR is an InvalidOperationError "Failed to lift
    // instruction at 0x<X8>"; lifting errors propagate unchanged. `walkLeftWindow`, when given,
    // receives whether the walk ended a path at its window's end (see the disassembler).
    static std::optional<ir::IrFunction> Build(const image::ProgramImage& image, std::uint32_t entry,
                                               const TranslationOptions& options, TranslationMetrics* metrics,
                                               std::vector<disassembly::PpcInstruction>& instructions,
                                               std::vector<disassembly::BasicBlock>& blocks,
                                               disassembly::BoundaryProbeLog* probeLog, bool probing,
                                               const LiftFunction& lift = LiftWithPpcLifter,
                                               bool* walkLeftWindow = nullptr);

    // Build after its walk (steps from the blocks on): `instructions` are the walk's, by address.
    static ir::IrFunction BuildWalked(std::uint32_t entry, const TranslationOptions& options,
                                      TranslationMetrics* metrics,
                                      const std::vector<disassembly::PpcInstruction>& instructions,
                                      std::vector<disassembly::BasicBlock>& blocks,
                                      disassembly::BoundaryProbeLog* probeLog,
                                      const LiftFunction& lift = LiftWithPpcLifter);

    // Appends one instruction's lowered IR with its trace inserted before the first control
    // transfer (branch, jump, return, indirect jump, jump table, undefined), or after the whole
    // list when there is none. Calls are no control transfer: a call's trace follows it.
    static void AppendLoweredWithTrace(std::vector<ir::IrInstruction>& target, const ir::IrInstructionList& lowered,
                                       ir::IrTracePpc trace);

    // The trace record of one guest instruction: its address, "mnemonic operands" (the mnemonic
    // alone when the operand text is blank) and "0x" + the word as eight upper-case hex digits.
    static ir::IrTracePpc CreateTrace(const disassembly::PpcInstruction& instruction);

    static bool IsControlTransfer(const ir::IrInstruction& instruction) noexcept;

private:
    // AppendLoweredWithTrace over a plain list, copied or moved from.
    static void AppendWithTrace(std::vector<ir::IrInstruction>& target, const std::vector<ir::IrInstruction>& list,
                                ir::IrTracePpc trace);
    static void AppendWithTrace(std::vector<ir::IrInstruction>& target, const std::vector<ir::IrInstruction>& list,
                                const disassembly::PpcInstruction& instruction);
    // Puts the trace of `instruction` among the records its lift appended to `list` from `start` on:
    // before the first control transfer, or after them all.
    static void InsertTrace(std::vector<ir::IrInstruction>& list, std::size_t start,
                            const disassembly::PpcInstruction& instruction);
    // Sets every member of `trace` as CreateTrace gives them.
    static void FillTrace(ir::IrTracePpc& trace, const disassembly::PpcInstruction& instruction);
};

}  // namespace kavrel::core::translation
