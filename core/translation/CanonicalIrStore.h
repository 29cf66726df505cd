#pragma once

// The process-wide store of every discovered function's front-end SSA, keyed by entry address and
// held only as canonical payloads (CanonicalIrBinaryCodec). Readers decode their own fresh copy,
// so no phase can disturb another's IR and memory holds bytes, not object graphs.
//
// Put, Remove and TryGet may run on any thread. The lock covers only the map operation: encoding
// happens before it is taken and decoding after it is released. Payloads are immutable once
// stored, so a reader may decode one that a concurrent Put has already replaced.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/ir/ICanonicalIrProvider.h"
#include "core/ir/IrFunction.h"
#include "core/translation/CanonicalIrBinaryCodec.h"

namespace kavrel::core::translation {

class CanonicalIrStore final : public ir::ICanonicalIrProvider {
public:
    CanonicalIrStore() = default;
    CanonicalIrStore(const CanonicalIrStore&) = delete;
    CanonicalIrStore& operator=(const CanonicalIrStore&) = delete;

    // Encodes the function and stores it under the address, replacing any earlier payload.
    // A failed encode leaves the store as it was.
    void Put(std::uint32_t address, const ir::IrFunction& function);

    // Drops the address's payload; an absent address is no error.
    void Remove(std::uint32_t address);

    bool TryGet(std::uint32_t address, std::optional<ir::IrFunction>& function) const override;
    // The same with only the records `detail` asks for (CanonicalIrBinaryCodec::Detail).
    bool TryGet(std::uint32_t address, std::optional<ir::IrFunction>& function,
                CanonicalIrBinaryCodec::Detail detail) const;

    // The number of stored payloads and their total size in bytes (for diagnostics).
    std::size_t Count() const;
    std::size_t PayloadBytes() const;

private:
    // Bytes in a slab; the pointer shares the ownership of the whole slab.
    struct Payload {
        std::shared_ptr<const std::uint8_t> Bytes;
        std::size_t Size = 0;
    };

    // A slab's size, and the largest payload placed in a shared one (a larger one gets its own).
    static constexpr std::size_t SlabBytes = std::size_t{1} << 20;
    static constexpr std::size_t LargestSharedPayload = SlabBytes / 16;

    // Copies the bytes into the current slab, or a new one. Called under the lock.
    Payload Place(const std::vector<std::uint8_t>& bytes);

    mutable std::mutex mutex_;
    // Looked up only; never iterated into anything that reaches output.
    std::unordered_map<std::uint32_t, Payload> payloads_;
    std::shared_ptr<std::uint8_t[]> slab_;
    std::size_t slabUsed_ = SlabBytes;
};

}  // namespace kavrel::core::translation
