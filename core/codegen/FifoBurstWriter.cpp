/*
 * Finds and writes stores to the write-gather window. BuildGpuFifoBurstPlan scans each block for
 * runs of known window stores. For each run it records a buffer name and byte total, each store's
 * slot and offset within the run, and a completion at the run's last store. Slot and Completion
 * answer those lookups by block label and instruction index while the body is written.
 * TryEmitKnownGpuFifoStore writes a store into the buffer of the context's current slot, or else
 * as a direct FIFO call.
 */
#include "core/codegen/FifoBurstWriter.h"

#include "core/Errors.h"
#include "core/codegen/EmissionText.h"
#include "core/codegen/RegisterAccess.h"

namespace kavrel::core::codegen {

// Asked for every instruction written, and most functions have no burst: the key (a copy of the
// label) is built only when there is something to find.
const GpuFifoBurstSlot* GpuFifoBurstPlan::Slot(const std::string& block, std::size_t index) const {
    if (Slots.empty()) return nullptr;
    const auto found = Slots.find(Key{block, index});
    return found == Slots.end() ? nullptr : &found->second;
}

const GpuFifoBurstRun* GpuFifoBurstPlan::Completion(const std::string& block, std::size_t index) const {
    if (Completions.empty()) return nullptr;
    const auto found = Completions.find(Key{block, index});
    return found == Completions.end() ? nullptr : &found->second;
}

// One shared empty plan, built on first use, is returned wherever there are no bursts.
const std::shared_ptr<const GpuFifoBurstPlan>& GpuFifoBurstPlan::Empty() {
    static const std::shared_ptr<const GpuFifoBurstPlan> empty = std::make_shared<const GpuFifoBurstPlan>();
    return empty;
}

std::optional<GpuFifoStoreInfo> FifoBurstWriter::TryGetKnownGpuFifoStore(const ir::IrStore& store, bool isFloat,
                                                                         const KnownConstantMap& constants) {
    // Only a base whose value is a known constant counts. The offset is added modulo 2^32, so with
    // a base of WindowStart, offset 0 is accepted and offset 0x100 equals WindowEnd and is
    // rejected.
    const auto found = constants.find(store.Address.Base);
    if (found == constants.end()) {
        return std::nullopt;
    }
    const std::uint32_t address = found->second + static_cast<std::uint32_t>(store.Address.Offset);
    if (address < WindowStart || address >= WindowEnd) {
        return std::nullopt;
    }
    // Float stores qualify only at 4 bytes, so an 8-byte double store into the window is not a
    // pipe store.
    if (isFloat) {
        return store.SizeBytes == 4 ? std::optional<GpuFifoStoreInfo>(GpuFifoStoreInfo{true, 4}) : std::nullopt;
    }
    if (store.SizeBytes == 1 || store.SizeBytes == 2 || store.SizeBytes == 4) {
        return GpuFifoStoreInfo{false, store.SizeBytes};
    }
    return std::nullopt;
}

std::optional<GpuFifoStoreInfo> FifoBurstWriter::TryClassifyKnownGpuFifoStore(const ir::IrInstruction& instruction,
                                                                              const KnownConstantMap& constants) {
    const auto* store = ir::IrGetIf<ir::IrStore>(instruction);
    if (store == nullptr) {
        return std::nullopt;
    }
    // An immediate or integer-register source is classified as an integer store.
    const bool isFloat = store->Source.IsRegister() && store->Source.RegisterName &&
                         RegisterAccess::IsFloatRegister(*store->Source.RegisterName);
    return TryGetKnownGpuFifoStore(*store, isFloat, constants);
}

bool FifoBurstWriter::IsGpuFifoBurstTransparent(const ir::IrInstruction& instruction) noexcept {
    return ir::IrIs<ir::IrAssign>(instruction) || ir::IrIs<ir::IrBinary>(instruction) ||
           ir::IrIs<ir::IrComment>(instruction) || ir::IrIs<ir::IrTracePpc>(instruction) ||
           ir::IrIs<ir::IrPhi>(instruction) || ir::IrIs<ir::IrSetCrField>(instruction);
}

std::shared_ptr<const GpuFifoBurstPlan> FifoBurstWriter::BuildGpuFifoBurstPlan(const ir::IrFunction& function,
                                                                              const KnownConstantMap& constants,
                                                                              bool burstsEnabled) {
    if (!burstsEnabled) {
        return GpuFifoBurstPlan::Empty();
    }
    auto plan = std::make_shared<GpuFifoBurstPlan>();
    for (const auto& block : *function.Blocks) {
        const auto& instructions = *block.Instructions;
        std::size_t i = 0;
        while (i < instructions.size()) {
            const auto first = TryClassifyKnownGpuFifoStore(instructions[i], constants);
            if (!first) {
                ++i;
                continue;
            }
            // A candidate run starts at a pipe store and extends through later pipe stores and
            // transparent instructions until anything else appears.
            std::vector<std::pair<std::size_t, GpuFifoStoreInfo>> candidate{{i, *first}};
            std::size_t j = i + 1;
            for (; j < instructions.size(); ++j) {
                if (const auto next = TryClassifyKnownGpuFifoStore(instructions[j], constants)) {
                    candidate.emplace_back(j, *next);
                } else if (!IsGpuFifoBurstTransparent(instructions[j])) {
                    break;
                }
            }
            // Shorter runs are left to direct calls. Example: stores of 4, 4, 2 and 1 bytes give
            // TotalBytes 11 and slot offsets 0, 4, 8 and 10.
            if (candidate.size() >= 4) {
                GpuFifoBurstRun run{"zul_fifo_burst_" + std::to_string(plan->Runs.size()), 0};
                for (const auto& [index, info] : candidate) run.TotalBytes += info.ByteLength;
                plan->Runs.push_back(run);
                std::int32_t offset = 0;
                for (const auto& [index, info] : candidate) {
                    plan->Slots.insert_or_assign(GpuFifoBurstPlan::Key{block.Label, index},
                                                 GpuFifoBurstSlot{run, offset, info});
                    offset += info.ByteLength;
                }
                // Keyed at the last store's index, not at the instruction that ended the scan.
                plan->Completions.insert_or_assign(GpuFifoBurstPlan::Key{block.Label, candidate.back().first}, run);
            }
            // Scanning resumes where the run ended, so the stores of a run that was too short are
            // not tried again as run starts.
            i = j;
        }
    }
    if (plan->Runs.empty()) {
        return GpuFifoBurstPlan::Empty();
    }
    return plan;
}

void FifoBurstWriter::EmitGpuFifoBurstSlotStore(std::string& body, std::string_view indent,
                                                const GpuFifoBurstSlot& slot, std::string_view value) {
    const std::string& buffer = slot.Run.BufferName;
    const std::int32_t length = slot.Store.ByteLength;
    if (length != 1 && length != 2 && length != 4) {
        throw InvalidOperationError("Unexpected GPU FIFO width " + std::to_string(length) + ".");
    }
    if (!slot.Store.IsFloat && length == 1) {
        AppendLine(body, indent, buffer, "[", std::to_string(slot.ByteOffset), "] = static_cast<uint8_t>(", value, ");");
        return;
    }
    // A float is narrowed to single precision and its bit pattern is used, so it fills four bytes.
    const std::string word = slot.Store.IsFloat
                                 ? "PpcBitCastToU32Inline(static_cast<float>(" + std::string(value) + "))"
                                 : "static_cast<uint32_t>(" + std::string(value) + ")";
    AppendLine(body, indent, "{");
    AppendLine(body, indent, "    const uint32_t zul_fifo_word = ", word, ";");
    for (std::int32_t k = 0; k < length; ++k) {
        // Bytes are written most significant first. Example: a 2-byte store at offset 6 puts bits
        // 8 to 15 in byte 6 and bits 0 to 7 in byte 7.
        const std::int32_t shift = (length - 1 - k) * 8;
        const std::string byte = shift == 0 ? "zul_fifo_word" : "(zul_fifo_word >> " + std::to_string(shift) + ")";
        AppendLine(body, indent, "    ", buffer, "[", std::to_string(slot.ByteOffset + k), "] = static_cast<uint8_t>(",
                   byte, ");");
    }
    AppendLine(body, indent, "}");
}

bool FifoBurstWriter::TryEmitKnownGpuFifoStore(const EmissionContext& context, const ir::IrStore& store,
                                               std::string_view value, bool isFloat, std::string& body,
                                               std::string_view indent) {
    const auto info = TryGetKnownGpuFifoStore(store, isFloat, context.KnownConstants);
    if (!info) {
        return false;
    }
    // Inside a burst, the context's current slot decides where the bytes go, not this store's
    // address. Outside one, each store becomes one call named by its width, such as
    // GX_HLE_FIFO_Write16 for 2 bytes.
    if (context.CurrentFifoSlot != nullptr) {
        EmitGpuFifoBurstSlotStore(body, indent, *context.CurrentFifoSlot, value);
        return true;
    }
    if (info->IsFloat) {
        AppendLine(body, indent, "GX_HLE_FIFO_WriteFloat(static_cast<float>(", value, "));");
        return true;
    }
    const std::string bits = std::to_string(8 * info->ByteLength);
    AppendLine(body, indent, "GX_HLE_FIFO_Write", bits, "(static_cast<uint", bits, "_t>(", value, "));");
    return true;
}

}  // namespace kavrel::core::codegen
