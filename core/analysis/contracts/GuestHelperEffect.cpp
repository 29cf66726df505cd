/*
 * Gives a helper effect its diagnostic text and its hash. ToString prints the register masks as
 * decimal numbers, the six flags as True/False and the boundary flags through the
 * contracts::ToString overload. The hash packs every member without overlap before mixing, so
 * effects that compare equal hash alike.
 */
#include "core/analysis/contracts/GuestHelperEffect.h"

#include <fmt/format.h>

namespace kavrel::core::analysis::contracts {

namespace {

// Same True/False spelling that GuestStateMask uses in its text.
const char* EffectBoolText(bool value) { return value ? "True" : "False"; }

}  // namespace

std::string GuestHelperEffect::ToString() const {
    return fmt::format(
        "GuestHelperEffect {{ GprReadMask = {}, GprWriteMask = {}, FprReadMask = {}, FprWriteMask = {}, "
        "CrReadMask = {}, CrWriteMask = {}, ReadsXer = {}, WritesXer = {}, ReadsCtr = {}, WritesCtr = {}, "
        "ReadsLr = {}, WritesLr = {}, BoundaryFlags = {} }}",
        GprReadMask, GprWriteMask, FprReadMask, FprWriteMask, CrReadMask, CrWriteMask, EffectBoolText(ReadsXer),
        EffectBoolText(WritesXer), EffectBoolText(ReadsCtr), EffectBoolText(WritesCtr), EffectBoolText(ReadsLr),
        EffectBoolText(WritesLr),
        contracts::ToString(BoundaryFlags));
}

}  // namespace kavrel::core::analysis::contracts

std::size_t std::hash<kavrel::core::analysis::contracts::GuestHelperEffect>::operator()(
    const kavrel::core::analysis::contracts::GuestHelperEffect& e) const noexcept {
    // CR read and write masks take bits 0..15, the six flags bits 16..21 and the boundary flags
    // bits 24..55, so no member overlaps another.
    const uint64_t small = uint64_t{e.CrReadMask} | (uint64_t{e.CrWriteMask} << 8) | (uint64_t{e.ReadsXer} << 16) |
                           (uint64_t{e.WritesXer} << 17) | (uint64_t{e.ReadsCtr} << 18) |
                           (uint64_t{e.WritesCtr} << 19) | (uint64_t{e.ReadsLr} << 20) | (uint64_t{e.WritesLr} << 21) |
                           (uint64_t{static_cast<uint32_t>(e.BoundaryFlags)} << 24);
    // The GPR and FPR pairs each fill a whole 64-bit word; the other words are scaled by distinct
    // odd constants before the xor.
    uint64_t h = (uint64_t{e.GprReadMask} << 32) | e.GprWriteMask;
    h ^= ((uint64_t{e.FprReadMask} << 32) | e.FprWriteMask) * 0xC2B2AE3D27D4EB4Full;
    h ^= small * 0x9E3779B97F4A7C15ull;
    // Final xor-shift, multiply, xor-shift brings high bits down into the low bits a hash table
    // uses.
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 32;
    return static_cast<std::size_t>(h);
}
