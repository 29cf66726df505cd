#pragma once

// Guest loads and stores as calls of the runtime's memory interface: flat accesses through
// MemoryInline::Flat..., checked loads of the hardware window through Memory::Read..., stores the
// stack facts or known constants prove to be RAM through the WriteRam forms, and accesses through
// the host pointers of resolved guest ranges.
//
// Resolved accesses come from the range lowering: single elements, adjacent pairs read or
// written at once (each falls back to the flat form at its own guest address when the range has
// no host pointer) and the quantised paired-single loads and stores.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/codegen/EmissionContext.h"
#include "core/ir/IrInstruction.h"

namespace kavrel::core::codegen {

enum class FlatMemoryHelperFamily : int { Read = 0, Write = 1, WriteRam = 2 };

class MemoryAccessWriter {
public:
    MemoryAccessWriter() = delete;

    static void Emit(EmissionContext& context, const ir::IrLoad& load, std::string_view indent, std::string& body,
                     PairedState& paired);
    static void Emit(EmissionContext& context, const ir::IrStore& store, std::string_view indent, std::string& body,
                     PairedState& paired);
    static void Emit(EmissionContext& context, const ir::IrResolveGuestMemoryRange& range, std::string_view indent,
                     std::string& body, PairedState& paired);
    static void Emit(EmissionContext& context, const ir::IrResolvedLoad& load, std::string_view indent,
                     std::string& body, PairedState& paired);
    static void Emit(EmissionContext& context, const ir::IrResolvedStore& store, std::string_view indent,
                     std::string& body, PairedState& paired);
    static void Emit(EmissionContext& context, const ir::IrResolvedPsqLoad& load, std::string_view indent,
                     std::string& body, PairedState& paired);
    static void Emit(EmissionContext& context, const ir::IrResolvedPsqStore& store, std::string_view indent,
                     std::string& body, PairedState& paired);
    static void Emit(EmissionContext& context, const ir::IrResolvedLoadPair& load, std::string_view indent,
                     std::string& body, PairedState& paired);
    static void Emit(EmissionContext& context, const ir::IrResolvedStorePair& store, std::string_view indent,
                     std::string& body, PairedState& paired);

    // 1 -> 8, 2 -> 16, 8 -> 64, anything else 32.
    static int Bits(std::int32_t sizeBytes) noexcept;
    // "MemoryInline::Flat" + family + ("Float") + bits; ArgumentOutOfRangeError for another family.
    static std::string_view FlatHelper(FlatMemoryHelperFamily family, int bits, bool isFloat);
    static std::string_view CheckedMmioLoadHelper(std::int32_t sizeBytes) noexcept;
    // The address expression: the base, plus the displacement when it is not 0.
    static std::string Address(const ir::IrAddress& address, EmissionContext& context);
    // The base's known value plus the displacement (wrapping), when the base is a known constant.
    static bool TryGetKnownEffectiveAddress(const ir::IrAddress& address, const EmissionContext& context,
                                            std::uint32_t& effectiveAddress);
    // 1 to 8 bytes that neither wrap nor touch the hardware window 0xCC000000..0xCDFFFFFF.
    static bool IsProvenRamStore(std::uint32_t address, std::int32_t sizeBytes) noexcept;
};

}  // namespace kavrel::core::codegen
