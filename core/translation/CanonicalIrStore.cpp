#include "core/translation/CanonicalIrStore.h"

#include <utility>

#include "core/translation/CanonicalIrBinaryCodec.h"

namespace kavrel::core::translation {

void CanonicalIrStore::Put(std::uint32_t address, const ir::IrFunction& function) {
    auto payload = std::make_shared<const std::vector<std::uint8_t>>(CanonicalIrBinaryCodec::Encode(function));
    Payload previous;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Payload& slot = payloads_[address];
        previous = std::exchange(slot, std::move(payload));
    }
    // `previous` (possibly the last reference to a large payload) is freed outside the lock.
}

void CanonicalIrStore::Remove(std::uint32_t address) {
    Payload previous;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = payloads_.find(address);
        if (it == payloads_.end()) {
            return;
        }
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
            payload = it->second;
        }
    }
    function.reset();
    if (!payload) {
        return false;
    }
    function = CanonicalIrBinaryCodec::Decode(*payload, detail);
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
        total += payload->size();
    }
    return total;
}

}  // namespace kavrel::core::translation
