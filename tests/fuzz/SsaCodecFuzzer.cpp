// libFuzzer target for canonical SSA decoding. Any byte string must either decode or fail with one
// of kavrel's own errors (never crash, hang, overflow or allocate wildly). A payload that decodes
// and re-encodes must reach a fixed point: encoding its decoded form gives the same bytes again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/Errors.h"
#include "core/translation/CanonicalIrBinaryCodec.h"

using kavrel::core::translation::CanonicalIrBinaryCodec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kavrel::core::ir::IrFunction function;
    try {
        function = CanonicalIrBinaryCodec::Decode(std::span<const std::uint8_t>(data, size));
    } catch (const kavrel::core::Error&) {
        return 0;
    }
    std::vector<std::uint8_t> canonical;
    try {
        canonical = CanonicalIrBinaryCodec::Encode(function);
    } catch (const kavrel::core::Error&) {
        // A general value spelled "register" without a name, or "const" without a constant.
        return 0;
    }
    const auto again = CanonicalIrBinaryCodec::Decode(canonical);
    if (!kavrel::core::ir::IrStructurallyEqual(again, CanonicalIrBinaryCodec::Decode(canonical)) ||
        CanonicalIrBinaryCodec::Encode(again) != canonical) {
        std::abort();
    }
    return 0;
}
