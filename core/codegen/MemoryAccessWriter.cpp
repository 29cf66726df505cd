/*
 * Turns IR memory instructions into lines of C++ source appended to a body string, one Emit
 * overload per instruction kind. Plain loads and stores pick a flat helper by family, width and
 * float-ness, steered by whether the address is a stack slot, a known constant, or lies in the
 * hardware window. Resolved forms read and write through a host range resolved earlier, using a
 * range offset and keeping the original guest address. Quantised paired-single forms choose
 * between a generic helper and one specialised on a known GQR value, optionally behind a runtime
 * guard. PairedState is shared across calls: loads record whether an FPR now holds a pair, and
 * stores read that flag to take only the first slot of a paired FPR.
 */
#include "core/codegen/MemoryAccessWriter.h"

#include <array>
#include <optional>

#include "core/Errors.h"
#include "core/Text.h"
#include "core/codegen/EmissionText.h"
#include "core/codegen/FifoBurstWriter.h"
#include "core/codegen/GqrEmission.h"
#include "core/codegen/PairedValues.h"
#include "core/codegen/RegisterAccess.h"

namespace kavrel::core::codegen {

namespace {

// Both bounds are inclusive. IsProvenRamStore checks whole ranges against them, while the load
// path compares only their top seven bits, which covers the same span.
constexpr std::uint32_t HardwareWindowStart = 0xCC000000u;
constexpr std::uint32_t HardwareWindowEnd = 0xCDFFFFFFu;

bool InHardwareWindow(std::uint32_t address) noexcept {
    return address >= HardwareWindowStart && address <= HardwareWindowEnd;
}

// Built once on first call, in the order family, then non-float before float, then width.
// FlatHelper indexes it as (family * 2 + float) * 4 + WidthIndex, so WriteRam (2), float, 64 bits
// gives (2*2+1)*4+3 = 23, "MemoryInline::FlatWriteRamFloat64", and Read, integer, 8 bits gives 0,
// "MemoryInline::FlatRead8".
const std::array<std::string, 24>& FlatHelpers() {
    static const std::array<std::string, 24> names = [] {
        std::array<std::string, 24> result;
        const std::array<std::string_view, 3> families{"Read", "Write", "WriteRam"};
        const std::array<std::string_view, 4> widths{"8", "16", "32", "64"};
        std::size_t i = 0;
        for (const auto family : families) {
            for (const bool isFloat : {false, true}) {
                for (const auto width : widths) {
                    result[i++] = "MemoryInline::Flat" + std::string(family) + (isFloat ? "Float" : "") +
                                  std::string(width);
                }
            }
        }
        return result;
    }();
    return names;
}

// Every width other than 8, 16 and 64 falls into the 32-bit slot, so an unexpected width such as
// 24 quietly selects a 32-bit helper.
int WidthIndex(int bits) noexcept {
    switch (bits) {
        case 8: return 0;
        case 16: return 1;
        case 64: return 3;
        default: return 2;
    }
}

// A destination holds a float when its representation is a float or it is an FPR.
bool IsFloatDestination(std::string_view destination, const EmissionContext& context) {
    // The FPR check runs first. For any other name, context.Representations is dereferenced, so it
    // must be set.
    return RegisterAccess::IsFloatRegister(destination) || context.Representations->Get(destination).IsFloat;
}

bool IsFprOperand(const ir::IrValue& value) {
    // Both the register kind and a present name are required before the name is dereferenced.
    return value.IsRegister() && value.RegisterName && RegisterAccess::IsFloatRegister(*value.RegisterName);
}

bool IsStackAddress(const ir::IrAddress& address, const EmissionContext& context) {
    // The resolved offset is discarded; only whether the address resolves to a stack slot matters.
    // A context without stack facts treats no address as stack.
    std::int32_t offset = 0;
    return context.StackFacts && context.StackFacts->TryResolve(address, offset);
}

// The value text of a stored FPR: a store of an FPR that holds a pair takes the first slot, as a
// single or as a double (stfd writes ps0's double, never the packed pair).
std::string StoredValue(const ir::IrValue& source, std::int32_t sizeBytes, const PairedState& paired,
                        EmissionContext& context) {
    // Only 4- and 8-byte stores of a paired FPR are wrapped. Other sizes, and any non-FPR source,
    // keep the plain expression.
    std::string value = RegisterAccess::ToExpression(source, context);
    if (IsFprOperand(source) && (sizeBytes == 4 || sizeBytes == 8) && paired.IsPaired(*source.RegisterName)) {
        value = "PPC_PsToScalarInline(" + value + ")";
    }
    return value;
}

// The template arguments of a resolved quantised access: W, I and, when known, the GQR value.
std::string QuantisedTemplate(std::uint32_t w, std::uint32_t i, std::optional<std::uint32_t> known) {
    // Without a known value, w=1 and i=3 give "<1u, 3u>". With one, a third hexadecimal argument
    // with a u suffix is added before the closing bracket.
    std::string text = "<" + std::to_string(w) + "u, " + std::to_string(i) + "u";
    if (known) {
        text.append(", 0x");
        AppendHex8(text, *known);
        text.push_back('u');
    }
    text.push_back('>');
    return text;
}

}  // namespace

// Sizes 1, 2 and 8 map to 8, 16 and 64 bits; every other size, including 4 but also 0 or 3, maps
// to 32.
int MemoryAccessWriter::Bits(std::int32_t sizeBytes) noexcept {
    switch (sizeBytes) {
        case 1: return 8;
        case 2: return 16;
        case 8: return 64;
        default: return 32;
    }
}

// The family is checked because it indexes the table directly. Bits is not checked and falls back
// to the 32-bit slot through WidthIndex.
std::string_view MemoryAccessWriter::FlatHelper(FlatMemoryHelperFamily family, int bits, bool isFloat) {
    const int f = static_cast<int>(family);
    if (f < 0 || f > 2) {
        throw ArgumentOutOfRangeError(std::string(ArgumentOutOfRangeError::DefaultMessage) +
                                      " (Parameter 'family')");
    }
    return FlatHelpers()[static_cast<std::size_t>((f * 2 + (isFloat ? 1 : 0)) * 4 + WidthIndex(bits))];
}

// Shares the fallback of Bits, so an odd size reads 32 bits.
std::string_view MemoryAccessWriter::CheckedMmioLoadHelper(std::int32_t sizeBytes) noexcept {
    switch (Bits(sizeBytes)) {
        case 8: return "Memory::Read8";
        case 16: return "Memory::Read16";
        case 64: return "Memory::Read64";
        default: return "Memory::Read32";
    }
}

// A base naming a register is read through the context, and any other base text is used as it is.
// Offset 0 returns the bare base; offset -8 gives "(base + -8)".
std::string MemoryAccessWriter::Address(const ir::IrAddress& address, EmissionContext& context) {
    std::string base = RegisterAccess::ClassifyName(address.Base).Kind != RegisterKind::None
                           ? RegisterAccess::RegisterToCtxRead(address.Base, context)
                           : address.Base;
    if (address.Offset == 0) {
        return base;
    }
    return "(" + base + " + " + std::to_string(address.Offset) + ")";
}

// Only the base name is looked up among known constants. The offset is cast to unsigned, so
// negative offsets wrap modulo 2^32: base 0x80001000 with offset -16 gives 0x80000FF0.
bool MemoryAccessWriter::TryGetKnownEffectiveAddress(const ir::IrAddress& address, const EmissionContext& context,
                                                     std::uint32_t& effectiveAddress) {
    const auto found = context.KnownConstants.find(address.Base);
    if (found == context.KnownConstants.end()) {
        effectiveAddress = 0;
        return false;
    }
    effectiveAddress = found->second + static_cast<std::uint32_t>(address.Offset);
    return true;
}

// Sizes outside 1..8 are rejected.
bool MemoryAccessWriter::IsProvenRamStore(std::uint32_t address, std::int32_t sizeBytes) noexcept {
    if (sizeBytes < 1 || sizeBytes > 8) {
        return false;
    }
    // The last byte is computed in 64 bits, so an access that would run past 0xFFFFFFFF is
    // rejected instead of wrapping to a low address.
    const std::uint64_t last = static_cast<std::uint64_t>(address) + static_cast<std::uint64_t>(sizeBytes) - 1;
    if (last > 0xFFFFFFFFull) {
        return false;
    }
    // Checking the first and last byte is enough, because an access of at most 8 bytes cannot
    // straddle the whole window.
    return !InHardwareWindow(address) && !InHardwareWindow(static_cast<std::uint32_t>(last));
}

// Helper choice runs in a fixed order: stack slots first, then 4- and 8-byte float loads, then
// known addresses in the hardware window, which get the checked Memory:: read. Everything else
// takes the flat integer reader. Float loads of other sizes fall to the integer helpers.
void MemoryAccessWriter::Emit(EmissionContext& context, const ir::IrLoad& load, std::string_view indent,
                              std::string& body, PairedState& paired) {
    const std::string place = RegisterAccess::ToDestination(load.Destination, context);
    const std::string address = Address(load.Address, context);
    const bool isFloat = IsFloatDestination(load.Destination, context);
    const bool floatWidth = isFloat && (load.SizeBytes == 8 || load.SizeBytes == 4);
    std::string_view helper;
    std::uint32_t known = 0;
    if (IsStackAddress(load.Address, context)) {
        helper = floatWidth ? FlatHelper(FlatMemoryHelperFamily::Read, load.SizeBytes == 8 ? 64 : 32, true)
                            : FlatHelper(FlatMemoryHelperFamily::Read, Bits(load.SizeBytes), false);
    } else if (floatWidth) {
        helper = FlatHelper(FlatMemoryHelperFamily::Read, load.SizeBytes == 8 ? 64 : 32, true);
    } else if (TryGetKnownEffectiveAddress(load.Address, context, known) &&
               (known & 0xFE000000u) == (HardwareWindowStart & 0xFE000000u)) {
        helper = CheckedMmioLoadHelper(load.SizeBytes);
    } else {
        helper = FlatHelper(FlatMemoryHelperFamily::Read, Bits(load.SizeBytes), false);
    }
    // Emits "place = helper(address);".
    AppendLine(body, indent, place, " = ", helper, "(", address, ");");
    // A scalar load into an FPR clears its paired flag, so later stores of that register are not
    // converted with PPC_PsToScalarInline.
    if (RegisterAccess::IsFloatRegister(load.Destination)) {
        paired.Set(load.Destination, false);
    }
}

void MemoryAccessWriter::Emit(EmissionContext& context, const ir::IrStore& store, std::string_view indent,
                              std::string& body, PairedState& paired) {
    // The value text is built before the FIFO attempt because the FIFO writer emits it.
    const std::string value = StoredValue(store.Source, store.SizeBytes, paired, context);
    const bool isFloat = IsFprOperand(store.Source);
    // A store proven to go to the write-gather pipe is a FIFO write, not a memory store.
    if (FifoBurstWriter::TryEmitKnownGpuFifoStore(context, store, value, isFloat, body, indent)) {
        return;
    }
    const std::string address = Address(store.Address, context);
    const bool floatWidth = isFloat && (store.SizeBytes == 8 || store.SizeBytes == 4);
    const int floatBits = store.SizeBytes == 8 ? 64 : 32;
    std::uint32_t known = 0;
    // Proven RAM needs a known constant base, and the whole access must lie outside the hardware
    // window.
    const bool provenRam = TryGetKnownEffectiveAddress(store.Address, context, known) &&
                           IsProvenRamStore(known, store.SizeBytes);
    const int bits = Bits(store.SizeBytes);
    const auto castTo = [&value](int width) {
        return "static_cast<uint" + std::to_string(width) + "_t>(" + value + ")";
    };
    // Stack stores always use the WriteRam family, whether or not the address is proven.
    if (IsStackAddress(store.Address, context)) {
        if (floatWidth) {
            AppendLine(body, indent, FlatHelper(FlatMemoryHelperFamily::WriteRam, floatBits, true), "(", address, ", ",
                       value, ");");
        } else {
            // Widths other than 32 are cast to uint8_t, uint16_t or uint64_t.
            AppendLine(body, indent, FlatHelper(FlatMemoryHelperFamily::WriteRam, bits, false), "(", address, ", ",
                       bits == 32 ? value : castTo(bits), ");");
        }
        return;
    }
    // Unknown addresses, and any address touching the window, go through the Write family.
    const FlatMemoryHelperFamily family = provenRam ? FlatMemoryHelperFamily::WriteRam : FlatMemoryHelperFamily::Write;
    if (floatWidth) {
        AppendLine(body, indent, FlatHelper(family, floatBits, true), "(", address, ", ", value, ");");
        return;
    }
    // Sizes other than 1, 2 and 4 (an 8-byte integer store) are cast to the access width, as the
    // stack and resolved forms do, so no bits are lost.
    const std::string cast = store.SizeBytes == 4 ? value : castTo(bits);
    AppendLine(body, indent, FlatHelper(family, bits, false), "(", address, ", ", cast, ");");
}

void MemoryAccessWriter::Emit(EmissionContext& context, const ir::IrResolveGuestMemoryRange& range,
                              std::string_view indent, std::string& body, PairedState& /*paired*/) {
    // A register base passes its name through Address so the register is read via the context. Any
    // other base is turned into an expression and offset by hand.
    const std::string base = range.Base.IsRegister() && range.Base.RegisterName ? *range.Base.RegisterName
                                                                                : RegisterAccess::ToExpression(range.Base, context);
    const std::string address = range.Base.IsRegister() ? Address(ir::IrAddress{base, range.MinOffset}, context)
                                                         : "(" + base + " + " + std::to_string(range.MinOffset) + ")";
    // MinOffset is already folded into the address, so the helper receives offset 0 along with the
    // range length and the access flags.
    AppendLine(body, indent, range.Destination, " = MemoryInline::ResolveRangeHost(", address, ", 0, ",
               std::to_string(range.Length), "u, ", range.NeedsReadAccess ? "true" : "false", ", ",
               range.NeedsWriteAccess ? "true" : "false", ");");
}

void MemoryAccessWriter::Emit(EmissionContext& context, const ir::IrResolvedLoad& load, std::string_view indent,
                              std::string& body, PairedState& paired) {
    const bool isFloat = IsFloatDestination(load.Destination, context);
    // The helper name is built from the suffix, for example "Float64" for an 8-byte float load
    // gives MemoryInline::ReadResolvedFloat64.
    const std::string suffix = (isFloat ? "Float" : "") + std::to_string(Bits(load.SizeBytes));
    AppendLine(body, indent, RegisterAccess::ToDestination(load.Destination, context), " = MemoryInline::ReadResolved",
               suffix, "(", load.Range, ", ", std::to_string(load.RangeOffset), "u, ",
               Address(load.OriginalAddress, context), ");");
    if (RegisterAccess::IsFloatRegister(load.Destination)) {
        paired.Set(load.Destination, false);
    }
}

void MemoryAccessWriter::Emit(EmissionContext& context, const ir::IrResolvedStore& store, std::string_view indent,
                              std::string& body, PairedState& paired) {
    const std::string value = StoredValue(store.Source, store.SizeBytes, paired, context);
    const bool isFloat = IsFprOperand(store.Source);
    const int bits = Bits(store.SizeBytes);
    const std::string suffix = (isFloat ? "Float" : "") + std::to_string(bits);
    // Float sources are passed as they are; integer sources other than 4 bytes are cast to the
    // access width.
    const std::string cast =
        isFloat || store.SizeBytes == 4 ? value : "static_cast<uint" + std::to_string(bits) + "_t>(" + value + ")";
    AppendLine(body, indent, "MemoryInline::WriteResolved", suffix, "(", store.Range, ", ",
               std::to_string(store.RangeOffset), "u, ", Address(store.OriginalAddress, context), ", ", cast, ");");
}

void MemoryAccessWriter::Emit(EmissionContext& context, const ir::IrResolvedPsqLoad& load, std::string_view indent,
                              std::string& body, PairedState& paired) {
    const std::string address = RegisterAccess::ToExpression(load.OriginalAddress, context);
    const std::string arguments =
        "(ctx, " + load.Range + ", " + std::to_string(load.RangeOffset) + "u, " + address + ")";
    const std::string generic = "PPC_PsqLResolvedInline" + QuantisedTemplate(load.W, load.I, std::nullopt) + arguments;
    // There are three shapes. With no known GQR only the generic helper is emitted. With a known,
    // unguarded GQR only the specialised helper is emitted. With a guarded one, a runtime branch
    // picks the specialised helper when the entry guard holds and the generic one otherwise, and
    // both branches assign the same destination.
    if (!load.KnownGqr) {
        AppendLine(body, indent, PairedValues::PairedAssignment(load.Destination, generic, context));
    } else {
        const std::string known =
            "PPC_PsqLKnownResolvedInline" + QuantisedTemplate(load.W, load.I, load.KnownGqr) + arguments;
        if (!load.GuardKnownGqr) {
            AppendLine(body, indent, PairedValues::PairedAssignment(load.Destination, known, context));
        } else {
            AppendLine(body, indent, "if (", GqrEmission::GqrEntryGuardName(load.I, *load.KnownGqr), ") {");
            AppendLine(body, indent, "    ", PairedValues::PairedAssignment(load.Destination, known, context));
            AppendLine(body, indent, "} else {");
            AppendLine(body, indent, "    ", PairedValues::PairedAssignment(load.Destination, generic, context));
            AppendLine(body, indent, "}");
        }
    }
    // After a quantised load the FPR holds a pair, so later 4- or 8-byte scalar stores of it take
    // the first slot.
    if (RegisterAccess::IsFloatRegister(load.Destination)) {
        paired.Set(load.Destination, true);
    }
}

void MemoryAccessWriter::Emit(EmissionContext& context, const ir::IrResolvedPsqStore& store, std::string_view indent,
                              std::string& body, PairedState& paired) {
    const std::string address = RegisterAccess::ToExpression(store.OriginalAddress, context);
    // A quantised store leaves the paired flags unchanged.
    const std::string source = PairedValues::ToPairedFloatExpression(store.Source, paired, false, context);
    const std::string arguments = "(ctx, " + store.Range + ", " + std::to_string(store.RangeOffset) + "u, " +
                                  address + ", " + source + ")";
    const std::string generic = "PPC_PsqStResolvedInline" + QuantisedTemplate(store.W, store.I, std::nullopt) + arguments;
    if (!store.KnownGqr) {
        AppendLine(body, indent, generic, ";");
        return;
    }
    const std::string known =
        "PPC_PsqStKnownResolvedInline" + QuantisedTemplate(store.W, store.I, store.KnownGqr) + arguments;
    if (!store.GuardKnownGqr) {
        AppendLine(body, indent, known, ";");
        return;
    }
    AppendLine(body, indent, "if (", GqrEmission::GqrEntryGuardName(store.I, *store.KnownGqr), ") {");
    AppendLine(body, indent, "    ", known, ";");
    AppendLine(body, indent, "} else {");
    AppendLine(body, indent, "    ", generic, ";");
    AppendLine(body, indent, "}");
}

void MemoryAccessWriter::Emit(EmissionContext& context, const ir::IrResolvedLoadPair& load, std::string_view indent,
                              std::string& body, PairedState& paired) {
    const std::int32_t size = load.ElementSizeBytes;
    // Element size 2 uses the 16-bit pair reader; every other size uses the 32-bit one.
    const std::string helper = size == 2 ? "MemoryInline::ReadResolvedPair16(" : "MemoryInline::ReadResolvedPair32(";
    struct Element {
        const std::string* Destination;
        const ir::IrAddress* Address;
        std::string_view Part;
        std::int64_t Offset;
    };
    const std::int64_t low = load.RangeOffset;
    const std::int64_t high = low + size;
    // Descending swaps which element sits at the lower offset. With RangeOffset 8, size 4 and
    // Descending, the first destination takes the "second" part and falls back to offset 12, while
    // the second takes "first" and offset 8.
    const Element first{&load.FirstDestination, &load.FirstOriginalAddress, load.Descending ? "second" : "first",
                        load.Descending ? high : low};
    const Element second{&load.SecondDestination, &load.SecondOriginalAddress, load.Descending ? "first" : "second",
                         load.Descending ? low : high};
    const std::string inner(indent);
    // The braces scope resolved_pair, so two pair loads in one body do not declare it twice.
    AppendLine(body, inner, "{");
    AppendLine(body, inner, "    const auto resolved_pair = ", helper, load.Range, ", ", std::to_string(load.RangeOffset),
               "u);");
    AppendLine(body, inner, "    if (resolved_pair.valid) {");
    for (const Element* element : {&first, &second}) {
        const std::string part = "resolved_pair." + std::string(element->Part);
        // Float destinations receive the raw part converted to double bits and then bit-cast;
        // integer destinations receive the part directly.
        const std::string value = IsFloatDestination(*element->Destination, context)
                                      ? "PpcBitCastToDoubleInline(PpcConvertToDoubleBitsInline(" + part + "))"
                                      : part;
        AppendLine(body, inner, "        ", RegisterAccess::ToDestination(*element->Destination, context), " = ",
                   value, ";");
    }
    // When the pair read is not valid, each element is read on its own at its range offset, with
    // its original address.
    AppendLine(body, inner, "    } else {");
    for (const Element* element : {&first, &second}) {
        const std::string suffix =
            (IsFloatDestination(*element->Destination, context) ? "Float" : "") + std::to_string(Bits(size));
        AppendLine(body, inner, "        ", RegisterAccess::ToDestination(*element->Destination, context),
                   " = MemoryInline::ReadResolved", suffix, "(", load.Range, ", ", std::to_string(element->Offset),
                   "u, ", Address(*element->Address, context), ");");
    }
    AppendLine(body, inner, "    }");
    AppendLine(body, inner, "}");
    // Both FPR destinations are cleared after the block, whichever branch runs at runtime.
    for (const std::string* destination : {&load.FirstDestination, &load.SecondDestination}) {
        if (RegisterAccess::IsFloatRegister(*destination)) {
            paired.Set(*destination, false);
        }
    }
}

void MemoryAccessWriter::Emit(EmissionContext& context, const ir::IrResolvedStorePair& store, std::string_view indent,
                              std::string& body, PairedState& paired) {
    const std::int32_t size = store.ElementSizeBytes;
    struct Element {
        const ir::IrAddress* Address;
        std::string Value;
        bool IsFloat;
        std::int64_t Offset;
    };
    const std::int64_t low = store.RangeOffset;
    const std::int64_t high = low + size;
    // Offsets follow the same rule as the pair load: Descending puts the first element at the
    // higher offset.
    const Element first{&store.FirstOriginalAddress, StoredValue(store.FirstSource, size, paired, context),
                        IsFprOperand(store.FirstSource), store.Descending ? high : low};
    const Element second{&store.SecondOriginalAddress, StoredValue(store.SecondSource, size, paired, context),
                         IsFprOperand(store.SecondSource), store.Descending ? low : high};
    const auto single = [&](const Element& element) {
        return "MemoryInline::WriteResolved" + std::string(element.IsFloat ? "Float" : "") +
               std::to_string(Bits(size)) + "(" + store.Range + ", " + std::to_string(element.Offset) + "u, " +
               Address(*element.Address, context) + ", " + element.Value + ")" + ";";
    };
    // A float element is narrowed the way a single-precision store narrows it (no rounding, a
    // signalling NaN kept), which a host float conversion would not do; such pairs are written as
    // their two single stores.
    if (first.IsFloat || second.IsFloat) {
        // Both writes are emitted unconditionally, so no packed pair write is tried.
        AppendLine(body, indent, single(first));
        AppendLine(body, indent, single(second));
        return;
    }
    // The element at the lower range offset is packed into the upper half. With size 2,
    // non-descending, first A at offset 8 and second B at 10, the result is (A << 16) | B.
    const Element& highElement = store.Descending ? second : first;
    const Element& lowElement = store.Descending ? first : second;
    std::string packed;
    if (size == 2) {
        packed = "((static_cast<uint32_t>(static_cast<uint16_t>(" + highElement.Value +
                 ")) << 16) | static_cast<uint16_t>(" + lowElement.Value + "))";
    } else {
        packed = "((static_cast<uint64_t>(static_cast<uint32_t>(" + highElement.Value +
                 ")) << 32) | static_cast<uint32_t>(" + lowElement.Value + "))";
    }
    const std::string helper = size == 2 ? "MemoryInline::WriteResolvedPair16(" : "MemoryInline::WriteResolvedPair32(";
    // If the packed pair write reports failure, the two elements are written one by one through
    // the single resolved writers.
    AppendLine(body, indent, "if (!", helper, store.Range, ", ", std::to_string(store.RangeOffset), "u, ", packed,
               ")) {");
    AppendLine(body, indent, "    ", single(first));
    AppendLine(body, indent, "    ", single(second));
    AppendLine(body, indent, "}");
}

}  // namespace kavrel::core::codegen
