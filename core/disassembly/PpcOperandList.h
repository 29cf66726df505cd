#pragma once

#include "core/disassembly/PpcOperand.h"

#include <array>
#include <cstddef>
#include <initializer_list>
#include <span>

#include "core/Errors.h"

namespace kavrel::core::disassembly {

// The operands of one instruction, stored inline: no PowerPC or paired-single form has more than
// five, so decoding never allocates for them. Read-only once built (the decoder appends while it
// builds the instruction).
class PpcOperandList {
public:
    static constexpr std::size_t Capacity = 5;

    PpcOperandList() = default;
    PpcOperandList(std::initializer_list<PpcOperand> operands) {
        for (const auto& operand : operands) {
            Add(operand);
        }
    }

    void Add(const PpcOperand& operand) {
        if (count_ == Capacity) {
            throw ArgumentOutOfRangeError("An instruction has at most 5 operands.");
        }
        items_[count_++] = operand;
    }

    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    const PpcOperand& operator[](std::size_t index) const { return items_[index]; }
    const PpcOperand* begin() const { return items_.data(); }
    const PpcOperand* end() const { return items_.data() + count_; }
    std::span<const PpcOperand> AsSpan() const { return {items_.data(), count_}; }

    friend bool operator==(const PpcOperandList& a, const PpcOperandList& b) {
        if (a.count_ != b.count_) {
            return false;
        }
        for (std::size_t i = 0; i < a.count_; ++i) {
            if (!(a.items_[i] == b.items_[i])) {
                return false;
            }
        }
        return true;
    }

private:
    std::array<PpcOperand, Capacity> items_{};
    std::size_t count_ = 0;
};

}  // namespace kavrel::core::disassembly
