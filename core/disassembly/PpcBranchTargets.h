#pragma once

#include "core/Checked.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

namespace kavrel::core::disassembly {

// The static branch targets of an instruction. A decoded branch has at most one target, held
// inline; only a recognised jump table carries a longer list, which is shared rather than copied
// when the instruction is copied. Compares element by element.
class PpcBranchTargets {
public:
    PpcBranchTargets() = default;
    explicit PpcBranchTargets(uint32_t single) : single_(single), count_(1) {}
    PpcBranchTargets(std::initializer_list<uint32_t> targets) { Assign(std::span(targets.begin(), targets.size())); }
    explicit PpcBranchTargets(std::span<const uint32_t> targets) { Assign(targets); }
    explicit PpcBranchTargets(const std::vector<uint32_t>& targets) { Assign(targets); }

    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    const uint32_t* begin() const { return Data(); }
    const uint32_t* end() const { return Data() + count_; }
    uint32_t operator[](std::size_t index) const { return Data()[index]; }
    std::span<const uint32_t> AsSpan() const { return {Data(), count_}; }
    std::vector<uint32_t> ToVector() const { return {begin(), end()}; }

    friend bool operator==(const PpcBranchTargets& a, const PpcBranchTargets& b) {
        if (a.count_ != b.count_) {
            return false;
        }
        for (std::size_t i = 0; i < a.count_; ++i) {
            if (a[i] != b[i]) {
                return false;
            }
        }
        return true;
    }

private:
    void Assign(std::span<const uint32_t> targets) {
        count_ = CheckedNarrow<uint32_t>(targets.size());
        if (count_ == 1) {
            single_ = targets[0];
        } else if (count_ > 1) {
            many_ = std::make_shared<const std::vector<uint32_t>>(targets.begin(), targets.end());
        }
    }

    const uint32_t* Data() const { return count_ > 1 ? many_->data() : &single_; }

    // A 32-bit count packs beside the inline target: every instruction carries this record.
    uint32_t single_ = 0;
    uint32_t count_ = 0;
    std::shared_ptr<const std::vector<uint32_t>> many_;
};

}  // namespace kavrel::core::disassembly
