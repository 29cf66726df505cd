#include "core/analysis/contracts/GuestSaveRestoreThunks.h"

#include "core/Checked.h"
#include "core/Errors.h"
#include "core/Text.h"
#include "core/image/FunctionMap.h"

#include <atomic>
#include <forward_list>
#include <mutex>
#include <string>

namespace kavrel::core::analysis::contracts {

namespace {

// The address the entry of `number` must have in a run starting at `base` with `first`. Wider than
// 32 bits so that an address past the top of the guest space cannot wrap onto a real entry.
uint64_t ExpectedAddress(uint32_t base, int32_t first, int32_t number) {
    const int32_t offset = CheckedMultiply<int32_t>(4, CheckedSubtract<int32_t>(number, first));
    return uint64_t{base} + static_cast<uint64_t>(static_cast<int64_t>(offset));
}

std::string Hex(uint64_t value) { return FormatHex8(static_cast<uint32_t>(value)); }

std::optional<GuestSaveRestoreThunkRange> ResolveRun(const image::FunctionMap& map, std::string_view prefix) {
    const auto family = map.NumberedFamily(prefix);
    if (family.size() < 2) {
        return std::nullopt;
    }
    int32_t first = family.begin()->first;
    int32_t last = first;
    for (const auto& [number, address] : family) {
        first = std::min(first, number);
        last = std::max(last, number);
    }
    const uint32_t base = family.at(first);
    const uint32_t lastAddress = family.at(last);
    if (ExpectedAddress(base, first, last) != lastAddress) {
        throw InvalidDataError("Function map " + map.Path() + " describes '" + std::string(prefix) + "' thunks at 0x" +
                               Hex(base) + "..0x" + Hex(lastAddress) + " for registers " + std::to_string(first) +
                               ".." + std::to_string(last) + ", which is not a four-byte-per-register run.");
    }
    for (const auto& [number, address] : family) {
        const uint64_t expected = ExpectedAddress(base, first, number);
        if (expected != address) {
            // The ends fit, so every expected address lies between them and has eight hex digits.
            throw InvalidDataError("Function map " + map.Path() + " places '" + std::string(prefix) +
                                   std::to_string(number) + "' at 0x" + Hex(address) +
                                   "; the surrounding run requires 0x" + Hex(expected) + ".");
        }
    }
    return GuestSaveRestoreThunkRange{base, first, last};
}

const GuestSaveRestoreThunks EmptyThunks{};

std::atomic<const GuestSaveRestoreThunks*> CurrentThunks{&EmptyThunks};

}  // namespace

std::optional<int32_t> GuestSaveRestoreThunkRange::TryGetFirstRegister(uint32_t address) const noexcept {
    if (address < BaseAddress || LastRegister < FirstRegister) {
        return std::nullopt;
    }
    const uint64_t offset = uint64_t{address} - BaseAddress;
    const uint64_t span = 4 * static_cast<uint64_t>(static_cast<int64_t>(LastRegister) - FirstRegister);
    if (offset > span || offset % 4 != 0) {
        return std::nullopt;
    }
    return static_cast<int32_t>(FirstRegister + static_cast<int64_t>(offset / 4));
}

GuestSaveRestoreThunks GuestSaveRestoreThunks::FromFunctionMap(const image::FunctionMap& map) {
    GuestSaveRestoreThunks thunks;
    thunks.SaveGpr = ResolveRun(map, "_save_gpr_");
    thunks.RestoreGpr = ResolveRun(map, "_rest_gpr_");
    thunks.SaveFpr = ResolveRun(map, "_save_fpr_");
    thunks.RestoreFpr = ResolveRun(map, "_rest_fpr_");
    return thunks;
}

bool GuestSaveRestoreThunks::TryFind(uint32_t address, GuestThunkKind& kind, int32_t& firstRegister) const noexcept {
    const std::optional<GuestSaveRestoreThunkRange>* runs[] = {&SaveGpr, &RestoreGpr, &SaveFpr, &RestoreFpr};
    for (int32_t k = 0; k < 4; ++k) {
        if (*runs[k]) {
            if (const std::optional<int32_t> first = (*runs[k])->TryGetFirstRegister(address)) {
                kind = static_cast<GuestThunkKind>(k);
                firstRegister = *first;
                return true;
            }
        }
    }
    kind = GuestThunkKind::SaveGpr;
    firstRegister = -1;
    return false;
}

const GuestSaveRestoreThunks& GuestSaveRestoreThunks::Current() noexcept {
    return *CurrentThunks.load(std::memory_order_acquire);
}

void GuestSaveRestoreThunks::Install(GuestSaveRestoreThunks thunks) {
    // Published sets are kept for the life of the process: readers hold plain references.
    // Both are immortal so that no exit-time destructor can pull a set from under a late reader.
    static auto* mutex = new std::mutex;
    static auto* published = new std::forward_list<GuestSaveRestoreThunks>;
    std::lock_guard lock(*mutex);
    published->push_front(std::move(thunks));
    CurrentThunks.store(&published->front(), std::memory_order_release);
}

}  // namespace kavrel::core::analysis::contracts
