#pragma once

// Which guest addresses the call-graph walk visits after a function was discovered: direct call
// targets, tail branches that leave the function, function pointers the code builds in registers
// (callbacks), call targets named in the lifted IR, and the prologues of sibling functions the walk
// ran into. All of them read the discovery result only and never fail on odd input: missing
// operands, unknown mnemonics and unreadable words simply produce no address.
//
// The register-constant tracking is a straight-line approximation: one map from register to value
// follows the instructions in decoded order, with no merging at branches or joins.

#include "core/disassembly/PpcInstruction.h"
#include "core/image/DolFile.h"
#include "core/image/ProgramImage.h"
#include "core/ir/IrFunction.h"
#include "core/translation/FunctionDiscoveryResult.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kavrel::core::program {

class DiscoveryHeuristics {
public:
    // Register name (lower case) -> known value.
    using ConstantMap = std::map<std::string, std::uint32_t>;
    // [start, end) of one executable section.
    struct ExecutableRange {
        std::uint64_t Start = 0;
        std::uint64_t End = 0;
    };

    // `dol` is asked for once, on the first executable test; it returns null while the DOL is not
    // loaded (then no address is executable for the rest of the run). `image` may be null.
    DiscoveryHeuristics(std::function<const core::image::DolFile*()> dol,
                        std::shared_ptr<const core::image::ProgramImage> image);

    // How a target was found, for messages about it: a call (direct or named in the IR), a branch
    // that leaves the function, or a function pointer the code builds.
    enum class TargetKind : std::uint8_t { Call, Branch, Pointer };

    // Direct flow targets, callback constants, named call targets; each address once. `kinds`, when
    // given, receives how each was found (the first way, for one found several ways).
    std::vector<std::uint32_t> DiscoverDiscoveryTranslationTargets(
        const core::translation::FunctionDiscoveryResult& discovery, std::vector<TargetKind>* kinds = nullptr) const;
    std::vector<std::uint32_t> DiscoverTranslationTargetsCore(std::span<const core::disassembly::PpcInstruction> instructions,
                                                              const core::ir::IrFunction& linearIr,
                                                              std::vector<TargetKind>* kinds = nullptr) const;
    // Stored, returned and passed pointers that look like code (may repeat).
    std::vector<std::uint32_t> DiscoverCallbackTargetsCore(std::span<const core::disassembly::PpcInstruction> instructions,
                                                           std::span<const std::string> argumentRegisters,
                                                           bool requireFunctionStart) const;
    // Targets of unconditional branches that land on a "stwu r1, ..." of the function's own
    // instructions other than its entry: another function's prologue the walk ran into.
    static std::vector<std::uint32_t> DiscoverSwallowedSiblingEntries(
        const core::translation::FunctionDiscoveryResult& discovery);

    // 4-aligned and inside a text section of the DOL.
    bool LooksExecutable(std::uint32_t address) const;
    // The word there is neither 0 nor all ones and decodes to a known instruction.
    bool LooksLikeFunctionStart(std::uint32_t address) const;

    // "r3" to "r10", the guest's argument registers, in order.
    static const std::vector<std::string>& ArgumentRegisters();

    // The constant-tracking steps.
    static void TrackConstants(const core::disassembly::PpcInstruction& instruction, ConstantMap& map);
    static bool TryHandleMove(const core::disassembly::PpcInstruction& instruction, ConstantMap& map);
    static void ClearVolatileAfterCall(ConstantMap& map);
    static bool IsStoreMnemonic(std::string_view mnemonic) noexcept;

private:
    const std::vector<ExecutableRange>& ExecutableRanges() const;

    std::function<const core::image::DolFile*()> dol_;
    std::shared_ptr<const core::image::ProgramImage> image_;
    mutable std::once_flag rangesOnce_;
    mutable std::vector<ExecutableRange> ranges_;
};

}  // namespace kavrel::core::program
