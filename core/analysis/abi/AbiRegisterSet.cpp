/*
 * Usual-spelling GPR and FPR names map to one bit of a 64-bit word, and any other name is kept as
 * text in a list. Insert takes the bit path only for an exact lower-case spelling, so "R3" goes to
 * the list, while contains folds case on the bit path and compares the list ignoring case.
 * Iteration walks the set bits in order with countr_zero, then the list.
 */
#include "core/analysis/abi/AbiRegisterSet.h"

#include "core/Text.h"

#include <array>
#include <bit>

namespace kavrel::core::analysis::abi {

namespace {

// The bit of a register name in its usual spelling, or -1. With `foldCase` an upper-case "R" or
// "F" counts as its lower-case letter (the digits have no case).
int BitOf(std::string_view name, bool foldCase) noexcept {
    if (name.size() < 2 || name.size() > 3) return -1;
    char letter = name[0];
    if (foldCase && (letter == 'R' || letter == 'F')) letter = static_cast<char>(letter - 'A' + 'a');
    if (letter != 'r' && letter != 'f') return -1;
    // "r03" is another name than "r3".
    if (name.size() == 3 && name[1] == '0') return -1;
    int value = 0;
    for (const char c : name.substr(1)) {
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    // Two digits can reach 99, but only 0..31 name a register, so "r32" gives -1.
    if (value > 31) return -1;
    // The FPRs take the upper half: "f1" is bit 33.
    return (letter == 'f' ? 32 : 0) + value;
}

}  // namespace

const std::string& AbiRegisterSet::RegisterName(int bit) noexcept {
    // Filled once on first use; the strings live for the whole run, so the returned references
    // stay valid.
    static const std::array<std::string, BitCount> names = [] {
        std::array<std::string, BitCount> made;
        for (int n = 0; n < 32; ++n) {
            made[static_cast<std::size_t>(n)] = "r" + std::to_string(n);
            made[static_cast<std::size_t>(32 + n)] = "f" + std::to_string(n);
        }
        return made;
    }();
    // The bit must be in 0..63, since it is used directly as the index.
    return names[static_cast<std::size_t>(bit)];
}

void AbiRegisterSet::Insert(std::string_view name) {
    // The duplicate test ignores case, so inserting "R3" after "r3" leaves the set unchanged and
    // size counts each register once.
    if (contains(name)) return;
    const int bit = BitOf(name, false);
    if (bit >= 0) {
        bits_ |= std::uint64_t{1} << bit;
    } else {
        others_.emplace_back(name);
    }
}

bool AbiRegisterSet::contains(std::string_view name) const noexcept {
    const int bit = BitOf(name, true);
    if (bit >= 0 && ((bits_ >> bit) & 1u) != 0) return true;
    for (const std::string& other : others_) {
        if (EqualsOrdinalIgnoreCase(other, name)) return true;
    }
    return false;
}

std::size_t AbiRegisterSet::size() const noexcept {
    return static_cast<std::size_t>(std::popcount(bits_)) + others_.size();
}

AbiRegisterSet::Iterator::reference AbiRegisterSet::Iterator::operator*() const noexcept {
    // Positions below BitCount are bits; anything at or above indexes the other names.
    return position_ < BitCount ? RegisterName(static_cast<int>(position_)) : set_->others_[position_ - BitCount];
}

AbiRegisterSet::Iterator& AbiRegisterSet::Iterator::operator++() noexcept {
    ++position_;
    SkipClearBits();
    return *this;
}

void AbiRegisterSet::Iterator::SkipClearBits() noexcept {
    if (position_ >= BitCount) return;
    const std::uint64_t rest = set_->bits_ >> position_;
    // Jumps to the next set bit at or after position_, or to BitCount when none is left. For bits
    // 3 and 33, starting at 4: rest has its lowest set bit at 29, so position_ becomes 33.
    position_ = rest == 0 ? BitCount : position_ + static_cast<std::size_t>(std::countr_zero(rest));
}

}  // namespace kavrel::core::analysis::abi
