#pragma once

// Stores proven to go to the write-gather pipe become calls of the runtime's FIFO entry points
// ("GX_HLE_FIFO_Write8" ... "GX_HLE_FIFO_WriteFloat"), in program order. A run of four or more
// such stores in a block, with only register arithmetic between them, instead fills a stack
// buffer (each value big-endian) that one "GX_HLE_FIFO_WriteBurst" call hands over after the
// run's last store; a load, call, branch or other store ends a run.

#include <optional>
#include <string>
#include <string_view>

#include "core/codegen/EmissionContext.h"
#include "core/codegen/GpuFifoBurstPlan.h"
#include "core/ir/IrFunction.h"

namespace kavrel::core::codegen {

class FifoBurstWriter {
public:
    FifoBurstWriter() = delete;

    static constexpr std::uint32_t WindowStart = 0xCC008000u;
    static constexpr std::uint32_t WindowEnd = 0xCC008100u;  // exclusive

    // The store when its effective address is a known constant inside the window and its width
    // is one the pipe takes (a 4-byte float, or an integer of 1, 2 or 4 bytes).
    static std::optional<GpuFifoStoreInfo> TryGetKnownGpuFifoStore(const ir::IrStore& store, bool isFloat,
                                                                   const KnownConstantMap& constants);
    // The same for any instruction; the float flag comes from the stored operand naming an FPR.
    static std::optional<GpuFifoStoreInfo> TryClassifyKnownGpuFifoStore(const ir::IrInstruction& instruction,
                                                                        const KnownConstantMap& constants);
    // Assignments, arithmetic, comments, traces, phis and CR field sets do not end a run.
    static bool IsGpuFifoBurstTransparent(const ir::IrInstruction& instruction) noexcept;

    static std::shared_ptr<const GpuFifoBurstPlan> BuildGpuFifoBurstPlan(const ir::IrFunction& function,
                                                                        const KnownConstantMap& constants,
                                                                        bool burstsEnabled);

    // Writes the store as a FIFO write (direct, or into the current burst's buffer) and answers
    // true; false, with nothing written, when it is no known pipe store.
    static bool TryEmitKnownGpuFifoStore(const EmissionContext& context, const ir::IrStore& store,
                                         std::string_view value, bool isFloat, std::string& body,
                                         std::string_view indent);
    static void EmitGpuFifoBurstSlotStore(std::string& body, std::string_view indent, const GpuFifoBurstSlot& slot,
                                          std::string_view value);
};

}  // namespace kavrel::core::codegen
