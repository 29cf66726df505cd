#pragma once

// The architectural register state the IR interpreter runs against: GPRs, FPRs with both
// paired-single slots, CR, XER, CTR, LR, FPSCR, GQRs, HIDs and the other SPRs the lifter names.
// Every IR register name maps to one storage slot (StorageOf); CR fields and CR bits alias the
// whole CR, so reads and writes of "cr0" or "crb6" act on the CR image.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kavrel::testing::interp {

// An FPR: ps0 holds a double (or a single widened to double, or an integer image), ps1 the second
// paired-single slot, both as raw bits so that NaN payloads and integer images survive.
struct FprValue {
    std::uint64_t Ps0 = 0;
    std::uint64_t Ps1 = 0;

    bool operator==(const FprValue&) const = default;
};

// Storage slots of register names.
enum class StorageKind : std::uint8_t { Gpr, Fpr, CrField, Cr, CrBit, Spr };

struct Storage {
    StorageKind Kind = StorageKind::Gpr;
    std::uint16_t Index = 0;  // register number, field, bit, or the Spr enumerator

    bool operator==(const Storage&) const = default;
    // A dense number 0..StorageCount-1, for per-slot tables.
    std::uint32_t Slot() const noexcept;
};

enum class Spr : std::uint16_t {
    Xer, Ctr, Lr, Fpscr, Msr, Gqr0, Gqr1, Gqr2, Gqr3, Gqr4, Gqr5, Gqr6, Gqr7, Hid0, Hid1, Hid2, Srr0, Srr1,
    Dar, Dsisr, Iccr, Tbr, Tbl, Tbu, Count
};

inline constexpr std::uint32_t StorageCount = 32 + 32 + 8 + 1 + 32 + static_cast<std::uint32_t>(Spr::Count);

struct GuestState {
    std::array<std::uint32_t, 32> Gpr{};
    std::array<FprValue, 32> Fpr{};
    std::uint32_t Cr = 0;
    std::array<std::uint32_t, static_cast<std::size_t>(Spr::Count)> Sprs{};
    // SPRs reached only through PPC_ReadSpr / PPC_WriteSpr, by number.
    std::map<std::int32_t, std::uint32_t> OtherSprs;

    std::uint32_t& SprRef(Spr spr) { return Sprs[static_cast<std::size_t>(spr)]; }
    std::uint32_t SprValue(Spr spr) const { return Sprs[static_cast<std::size_t>(spr)]; }
    std::uint32_t& Xer() { return SprRef(Spr::Xer); }
    std::uint32_t& Ctr() { return SprRef(Spr::Ctr); }
    std::uint32_t& Lr() { return SprRef(Spr::Lr); }
    std::uint32_t& Fpscr() { return SprRef(Spr::Fpscr); }
    std::uint32_t& Gqr(std::uint32_t index) { return Sprs[static_cast<std::size_t>(Spr::Gqr0) + (index & 7u)]; }

    bool operator==(const GuestState&) const = default;

    // The storage slot of a guest register name (SSA version suffix already removed), or nothing
    // for a name that is no guest register. Accepts what IrRegisterDataFlow::IsRegisterName accepts.
    static std::optional<Storage> StorageOf(std::string_view name);

    // The registers that differ, one "name: a != b" per line (empty when equal).
    static std::string Difference(const GuestState& a, const GuestState& b);
};

}  // namespace kavrel::testing::interp
