/*
 * Recognises calls of the guest's register save/restore runs and writes their stores or loads
 * straight into the function body against r11. TryGetInlineGuestThunkSpec translates the run
 * registry's lookup into a spec. TryEmitInlineGuestThunk then writes one access per register from
 * the entered register through 31. HasLocallyProvenStackFrameBase decides which of two shapes is
 * written: one resolved host range addressed by relative offsets, or separate flat accesses. It
 * answers by walking back from the call to the block's last r11 definition.
 */
#include "core/codegen/SaveRestoreThunkWriter.h"

#include "core/analysis/contracts/GuestSaveRestoreThunks.h"
#include "core/codegen/EmissionText.h"
#include "core/codegen/RegisterAccess.h"

namespace kavrel::core::codegen {

namespace {

// The destination of the instruction kinds that can set r11; empty for any other kind.
std::string_view DefinedName(const ir::IrInstruction& instruction) {
    // Only these kinds are looked at. Any other kind yields an empty name, and the backward scan
    // passes over it.
    if (const auto* assign = ir::IrGetIf<ir::IrAssign>(instruction)) return assign->Destination;
    if (const auto* binary = ir::IrGetIf<ir::IrBinary>(instruction)) return binary->Destination;
    if (const auto* load = ir::IrGetIf<ir::IrLoad>(instruction)) return load->Destination;
    if (const auto* call = ir::IrGetIf<ir::IrCall>(instruction)) return call->Destination;
    if (const auto* call = ir::IrGetIf<ir::IrIndirectCall>(instruction)) return call->Destination;
    if (const auto* phi = ir::IrGetIf<ir::IrPhi>(instruction)) return phi->Destination;
    return {};
}

bool IsR11(std::string_view name) noexcept {
    const std::string_view base = RegisterAccess::GetRegisterBaseName(name);
    // After the base-name step, the check is exact except for case on the letter: "r11" and "R11"
    // match, while "r1", "r110" and "r12" do not.
    return base.size() == 3 && (base[0] == 'r' || base[0] == 'R') && base[1] == '1' && base[2] == '1';
}

}  // namespace

bool SaveRestoreThunkWriter::TryGetInlineGuestThunkSpec(std::uint32_t address, InlineGuestThunkSpec& spec) noexcept {
    analysis::contracts::GuestThunkKind kind{};
    std::int32_t first = 0;
    if (!analysis::contracts::GuestSaveRestoreThunks::Current().TryFind(address, kind, first)) {
        spec = InlineGuestThunkSpec{};
        return false;
    }
    // The kind crosses between the two enumerations by integer value, so the registry's kinds must
    // number like InlineGuestThunkKind, 0 through 3.
    spec = InlineGuestThunkSpec{static_cast<InlineGuestThunkKind>(static_cast<std::int32_t>(kind)), first, address};
    return true;
}

bool SaveRestoreThunkWriter::TryEmitInlineGuestThunk(EmissionContext& context, std::uint32_t address,
                                                     std::string& body, std::string_view indent,
                                                     bool provenFrameBase) {
    InlineGuestThunkSpec spec;
    if (!TryGetInlineGuestThunkSpec(address, spec)) {
        return false;
    }
    const bool fpr = spec.Kind == InlineGuestThunkKind::SaveFpr || spec.Kind == InlineGuestThunkKind::RestoreFpr;
    const bool save = spec.Kind == InlineGuestThunkKind::SaveGpr || spec.Kind == InlineGuestThunkKind::SaveFpr;
    const std::int32_t size = fpr ? 8 : 4;
    const std::string base = RegisterAccess::RegisterToCtxRead("r11", context);
    // Register i sits at (i - 32) × size from r11, so register 31 is just below r11. For a GPR run
    // from r29, start is -12, and r29, r30 and r31 sit at -12, -8 and -4.
    const std::int32_t start = (spec.FirstRegister - 32) * size;
    const auto name = [fpr](std::int32_t i) {
        return std::string(fpr ? RegisterAccess::FprRegisterName(i) : RegisterAccess::GprRegisterName(i));
    };
    const auto guestAddress = [&base](std::int32_t offset) {
        return "(" + base + " + " + std::to_string(offset) + ")";
    };
    // With no proven base, every register gets its own flat read or write at its own r11-relative
    // address.
    if (!provenFrameBase) {
        for (std::int32_t i = spec.FirstRegister; i <= 31; ++i) {
            const std::string address = guestAddress((i - 32) * size);
            if (save) {
                const std::string value = RegisterAccess::RegisterToCtxRead(name(i), context);
                if (fpr) {
                    AppendLine(body, indent, "MemoryInline::FlatWriteFloat64(", address, ", ", value, ");");
                } else {
                    AppendLine(body, indent, "MemoryInline::FlatWrite32(", address, ", static_cast<uint32_t>(", value,
                               "));");
                }
            } else {
                AppendLine(body, indent, RegisterAccess::RegisterToCtxWrite(name(i), context), " = ",
                           fpr ? "MemoryInline::FlatReadFloat64(" : "MemoryInline::FlatRead32(", address, ");");
            }
        }
        return true;
    }
    // The braces keep guest_thunk_stack local, so two inline runs in one body do not declare the
    // same name twice.
    AppendLine(body, indent, "{");
    // The range spans the whole run, (32 - first) × size bytes ending at r11. For f14 that is 18 ×
    // 8 = 144 bytes from r11 - 144. A save asks for write access and a restore for read access.
    AppendLine(body, indent, "    uint8_t* const guest_thunk_stack = MemoryInline::ResolveRangeHost(", guestAddress(start),
               ", 0, ", std::to_string((32 - spec.FirstRegister) * size), "u, ", save ? "false, true" : "true, false",
               ");");
    for (std::int32_t i = spec.FirstRegister; i <= 31; ++i) {
        const std::int32_t offset = (i - 32) * size;
        // The relative offset is the byte position inside the resolved range. For the r29 example
        // it is 0, 4 and 8.
        const std::string relative = std::to_string(offset - start);
        const std::string address = guestAddress(offset);
        if (save) {
            const std::string value = RegisterAccess::RegisterToCtxRead(name(i), context);
            if (fpr) {
                AppendLine(body, indent, "    MemoryInline::WriteResolvedFloat64(guest_thunk_stack, ", relative, "u, ",
                           address, ", ", value, ");");
            } else {
                AppendLine(body, indent, "    MemoryInline::WriteResolved32(guest_thunk_stack, ", relative, "u, ",
                           address, ", static_cast<uint32_t>(", value, "));");
            }
        } else {
            AppendLine(body, indent, "    ", RegisterAccess::RegisterToCtxWrite(name(i), context), " = MemoryInline::",
                       fpr ? "ReadResolvedFloat64" : "ReadResolved32", "(guest_thunk_stack, ", relative, "u, ",
                       address, ");");
        }
    }
    AppendLine(body, indent, "}");
    return true;
}

bool SaveRestoreThunkWriter::HasLocallyProvenStackFrameBase(const std::vector<ir::IrInstruction>& instructions,
                                                            std::size_t callIndex,
                                                            const analysis::representation::StackAddressFacts& facts) {
    // The scan runs from just before the call back to the block's start. The nearest definition of
    // r11 alone decides, and a block with none answers false.
    for (std::size_t i = callIndex; i > 0; --i) {
        const std::string_view defined = DefinedName(instructions[i - 1]);
        if (!defined.empty() && IsR11(defined)) {
            std::int32_t offset = 0;
            // Only whether the register resolves matters here. The offset found is not used.
            return facts.TryResolveRegister(defined, offset);
        }
    }
    return false;
}

}  // namespace kavrel::core::codegen
