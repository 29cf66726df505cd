#pragma once

// Internal to the lifter: the small value and name builders every instruction family uses.

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/Text.h"
#include "core/lifting/LifterCases.h"
#include "core/lifting/MnemonicIndex.h"

namespace kavrel::core::lifting {

inline ir::IrValue R(std::string name) { return ir::IrValue::Register(std::move(name)); }
inline ir::IrValue Imm(std::int64_t value) { return ir::IrValue::Imm(value); }

// Register names from a word's five-bit register field.
inline std::string Gpr(std::uint32_t number) { return "r" + std::to_string(number); }
inline std::string Fpr(std::uint32_t number) { return "f" + std::to_string(number); }

// The instruction's address as "X8", for messages and temporary names.
inline std::string Address(const LiftContext& c) { return FormatHex8(c.Instruction.Address); }

// A displacement base that means the value 0 rather than register r0.
inline bool IsZeroBase(const std::string& base) { return base == "r0" || base == "0"; }

// An immediate operand text as a sign-extended 16-bit value.
inline std::int32_t Simm16(const std::string& text) {
    return PpcLifter::SignExtend16(PpcLifter::ParseImmediate(text) & 0xFFFF);
}

inline void AppendCr0(IrList& ir, const std::string& destination, bool record) {
    if (record) {
        ir.push_back(Cr0Update(destination));
    }
}

// The IR list of the given records, in order.
template <class... Records>
IrList List(Records&&... records) {
    IrList ir;
    ir.reserve(sizeof...(Records));
    (ir.emplace_back(std::forward<Records>(records)), ...);
    return ir;
}

// `op rD, rA, rB` over the operand texts, with CR0 for the record spelling.
template <const char* Op>
IrList TextBinary(const LiftContext& c) {
    return PpcLifter::BinWithCrFlag(c.O(0), R(c.O(1)), R(c.O(2)), Op, c.Dot());
}

// The row tables of the families tried before the case table (floating point, paired single):
// mnemonic -> row. A row's `Count` is the exact operand count it needs, or AnyOperandCount.
inline constexpr std::size_t AnyOperandCount = static_cast<std::size_t>(-1);

template <class Row>
class MnemonicRows {
public:
    // The first row added for a mnemonic is the one kept.
    void Add(std::string_view mnemonic, const Row& row) {
        rows_.FindOrAdd(mnemonic, row);
        if (!mnemonic.empty()) {
            firstBytes_[static_cast<unsigned char>(mnemonic.front())] = true;
        }
    }
    // One row serving the plain and the record spelling ("fadd", "fadd.").
    void AddBoth(std::string_view plain, std::string_view record, const Row& row) {
        Add(plain, row);
        Add(record, row);
    }
    // The mnemonic's row when its operand count accepts `count`, or null.
    const Row* Find(std::string_view mnemonic, std::size_t count) const {
        const Row* row = FindAnyCount(mnemonic);
        return row != nullptr && Accepts(*row, count) ? row : nullptr;
    }
    // The mnemonic's row whatever the operand count, or null.
    const Row* FindAnyCount(std::string_view mnemonic) const {
        // Most mnemonics are turned away without hashing.
        if (!mnemonic.empty() && !firstBytes_[static_cast<unsigned char>(mnemonic.front())]) {
            return nullptr;
        }
        return rows_.Find(mnemonic);
    }
    static bool Accepts(const Row& row, std::size_t count) { return row.Count == AnyOperandCount || row.Count == count; }

private:
    MnemonicIndex<Row> rows_;
    std::bitset<256> firstBytes_;  // the first bytes of the mnemonics in rows_
};

}  // namespace kavrel::core::lifting
