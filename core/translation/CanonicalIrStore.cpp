/*
 * Keeps each function as an encoded byte run and packs small payloads into shared 1 MiB slabs. Put
 * encodes, then places and swaps under the lock; Remove and TryGet touch only the map under it,
 * and TryGet decodes from a copied pointer after releasing it. A slab is freed only when nothing
 * still points into it.
 */
#include "core/translation/CanonicalIrStore.h"

#include <algorithm>
#include <span>
#include <utility>

#include "core/translation/CanonicalIrBinaryCodec.h"

namespace kavrel::core::translation {

void CanonicalIrStore::Put(std::uint32_t address, const ir::IrFunction& function) {
    const std::vector<std::uint8_t> encoded = CanonicalIrBinaryCodec::Encode(function);
    Payload previous;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Payload payload = Place(encoded);
        // operator[] makes an empty slot for a new address, so one exchange covers both insert and
        // replace.
        Payload& slot = payloads_[address];
        previous = std::exchange(slot, std::move(payload));
    }
    // `previous` (possibly the last reference to a large slab) is freed outside the lock.
}

CanonicalIrStore::Payload CanonicalIrStore::Place(const std::vector<std::uint8_t>& bytes) {
    const std::size_t size = bytes.size();
    std::shared_ptr<std::uint8_t[]> owner;
    std::size_t offset = 0;
    // Above 65,536 bytes (SlabBytes / 16) a payload gets its own array instead of a slab.
    if (size > LargestSharedPayload) {
        owner.reset(new std::uint8_t[size]);
    } else {
        // The first call finds slabUsed_ equal to SlabBytes and allocates; later, with 1,040,000
        // bytes used, a 10,000-byte payload does not fit the 8,576 left, so a fresh slab starts
        // and the old slab's tail stays unused.
        if (SlabBytes - slabUsed_ < size) {
            slab_.reset(new std::uint8_t[SlabBytes]);
            slabUsed_ = 0;
        }
        owner = slab_;
        offset = slabUsed_;
        slabUsed_ += size;
    }
    std::copy(bytes.begin(), bytes.end(), owner.get() + offset);
    // The aliasing constructor points at this payload's bytes while sharing ownership of the whole
    // array.
    return Payload{std::shared_ptr<const std::uint8_t>(owner, owner.get() + offset), size};
}

void CanonicalIrStore::Remove(std::uint32_t address) {
    Payload previous;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = payloads_.find(address);
        if (it == payloads_.end()) {
            return;
        }
        // Moved out so the last reference, perhaps to a whole slab, is released after the lock.
        previous = std::move(it->second);
        payloads_.erase(it);
    }
}

bool CanonicalIrStore::TryGet(std::uint32_t address, std::optional<ir::IrFunction>& function) const {
    return TryGet(address, function, CanonicalIrBinaryCodec::Detail::Full);
}

bool CanonicalIrStore::TryGet(std::uint32_t address, std::optional<ir::IrFunction>& function,
                              CanonicalIrBinaryCodec::Detail detail) const {
    Payload payload;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = payloads_.find(address);
        if (it != payloads_.end()) {
            // The copied pointer keeps the bytes alive even if a Put or Remove replaces the entry
            // before decoding.
            payload = it->second;
        }
    }
    function.reset();
    if (!payload.Bytes) {
        return false;
    }
    function = CanonicalIrBinaryCodec::Decode(std::span(payload.Bytes.get(), payload.Size), detail);
    return true;
}

std::size_t CanonicalIrStore::Count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return payloads_.size();
}

std::size_t CanonicalIrStore::PayloadBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t total = 0;
    for (const auto& [address, payload] : payloads_) {
        total += payload.Size;
    }
    return total;
}

}  // namespace kavrel::core::translation
