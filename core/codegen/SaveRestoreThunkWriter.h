#pragma once

// Calls of the guest's register save/restore runs, written inline. Such a run is one store (or
// load) per register at a fixed offset from r11, entered at the first register a caller needs and
// running through register 31; a call of an entry is written as exactly those stores or loads
// against r11, never as a call. When the block itself set r11 to a known offset from the entry
// stack pointer, the whole run is resolved to a host pointer once and addressed by offset;
// otherwise every register goes through the flat helpers.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/analysis/representation/StackAddressFacts.h"
#include "core/codegen/EmissionContext.h"
#include "core/ir/IrInstruction.h"

namespace kavrel::core::codegen {

enum class InlineGuestThunkKind : std::int32_t { SaveGpr = 0, RestoreGpr = 1, SaveFpr = 2, RestoreFpr = 3 };

struct InlineGuestThunkSpec {
    InlineGuestThunkKind Kind = InlineGuestThunkKind::SaveGpr;
    // The register the entered instruction stores or loads (0 to 31).
    std::int32_t FirstRegister = 0;
    std::uint32_t Address = 0;

    bool operator==(const InlineGuestThunkSpec&) const = default;
};

class SaveRestoreThunkWriter {
public:
    SaveRestoreThunkWriter() = delete;

    // The entry of one of the runs installed for the process at `address`; the empty spec and
    // false when there is none.
    static bool TryGetInlineGuestThunkSpec(std::uint32_t address, InlineGuestThunkSpec& spec) noexcept;

    // Writes the run entered at `address` and answers true; false (nothing written) when the
    // address is no entry.
    static bool TryEmitInlineGuestThunk(EmissionContext& context, std::uint32_t address, std::string& body,
                                        std::string_view indent, bool provenFrameBase);

    // Whether the last definition of r11 in the block before the call at `callIndex` is a value
    // the stack facts place at a known offset from the entry stack pointer.
    static bool HasLocallyProvenStackFrameBase(const std::vector<ir::IrInstruction>& instructions, std::size_t callIndex,
                                               const analysis::representation::StackAddressFacts& facts);
};

}  // namespace kavrel::core::codegen
