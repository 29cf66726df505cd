#pragma once

// Compact, deterministic binary form of one front-end SSA function ("ZULSSA01"), used only in
// memory by the canonical SSA store.
//
// Layout: magic, version varuint 1, a string table (count, then length-prefixed UTF-8 strings in
// first-use order), the name and entry-label indices, the block count, then per block its label
// index, its instruction count and the instructions (one opcode byte = the variant index, then the
// record's fields). Integers are LEB128 varuints, zigzag varuints for signed 32-bit fields, raw
// little-endian for uint32 and int64. Phi sources are written in ordinal label order, so equal
// functions always give equal bytes whatever order their phi maps were filled in.
//
// Decoding trusts nothing: every count is capped, every string index is range-checked, and memory
// is reserved only as far as the bytes left could possibly fill.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/ir/IrFunction.h"

namespace kavrel::core::translation {

class CanonicalIrBinaryCodec {
public:
    static constexpr std::string_view Magic = "ZULSSA01";
    static constexpr std::uint32_t Version = 1;
    static constexpr std::uint32_t MaxCount = 16'000'000;

    CanonicalIrBinaryCodec() = delete;

    // The payload of a front-end SSA function. Throws InvalidDataError for a record that front-end
    // SSA cannot hold (the resolved-memory records), InvalidOperationError for a "const" value
    // without a constant and ArgumentNullError for a "register" value without a name.
    static std::vector<std::uint8_t> Encode(const ir::IrFunction& function);

    // What a decode materialises. Traces and comments touch no guest state, so the whole-program
    // state analyses (contracts, liveness, state-free selection) need none of them, and they are a
    // third of the records: `WithoutAnnotations` skips every trace and comment except a block's
    // last record, which those analyses read as the block's terminator (a block that ends in one
    // falls through), so every block keeps its last record and its successors.
    enum class Detail : std::uint8_t { Full, WithoutAnnotations };

    // A fresh function from a payload. Throws InvalidDataError for a malformed payload,
    // EndOfStreamError when it is cut short and DuplicateKeyError for a phi that repeats a label;
    // a skipped record is checked as strictly as a decoded one.
    static ir::IrFunction Decode(std::span<const std::uint8_t> payload, Detail detail = Detail::Full);

    // ---- Building blocks, exposed for tests ----

    static void WriteVarUInt(std::vector<std::uint8_t>& output, std::uint32_t value);
    // Reads a varuint at `position` and advances it.
    static std::uint32_t ReadVarUInt(std::span<const std::uint8_t> input, std::size_t& position);

    static constexpr std::uint32_t ZigZagEncode(std::int32_t value) noexcept {
        const auto bits = static_cast<std::uint32_t>(value);
        const std::uint32_t sign = (value < 0) ? 0xFFFFFFFFu : 0u;
        return (bits << 1) ^ sign;
    }
    static constexpr std::int32_t ZigZagDecode(std::uint32_t value) noexcept {
        return static_cast<std::int32_t>((value >> 1) ^ (0u - (value & 1u)));
    }

    // The value, or InvalidDataError when it exceeds MaxCount.
    static std::uint32_t CheckedCount(std::uint32_t value);
    // The index, or InvalidDataError when it is not below `count`.
    static std::uint32_t CheckedIndex(std::uint32_t index, std::size_t count);

    // Ordinal order of UTF-16 code units on UTF-8 text (the order phi sources are written in):
    // byte order, except that characters above U+FFFF sort before U+E000..U+FFFF.
    static int CompareUtf16Ordinal(std::string_view a, std::string_view b) noexcept;
};

}  // namespace kavrel::core::translation
