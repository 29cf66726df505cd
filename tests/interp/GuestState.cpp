/*
 * Maps register names to dense storage slots and reports differences between two register states.
 * StorageOf reads numbered forms with the Number helper and the rest through the NamedSprs table,
 * which SprName runs backwards for Difference's output.
 */
#include "interp/GuestState.h"

#include <charconv>

#include "core/Text.h"

namespace kavrel::testing::interp {

namespace {

struct NamedSpr {
    std::string_view Name;
    Spr Value;
};

// GQRs are absent here because StorageOf and SprName handle them by number.
constexpr NamedSpr NamedSprs[] = {
    {"xer", Spr::Xer},   {"ctr", Spr::Ctr},     {"lr", Spr::Lr},     {"fpscr", Spr::Fpscr}, {"msr", Spr::Msr},
    {"hid0", Spr::Hid0}, {"hid1", Spr::Hid1},   {"hid2", Spr::Hid2}, {"srr0", Spr::Srr0},   {"srr1", Spr::Srr1},
    {"dar", Spr::Dar},   {"dsisr", Spr::Dsisr}, {"iccr", Spr::Iccr}, {"tbr", Spr::Tbr},     {"tbl", Spr::Tbl},
    {"tbu", Spr::Tbu},
};

// Decimal 0..limit after a prefix, digits only.
std::optional<std::uint16_t> Number(std::string_view digits, unsigned limit) {
    // At most two digits and no sign, so "r007" and "r+5" are rejected while "r07" is still read
    // as r7.
    unsigned value = 0;
    if (digits.empty() || digits.size() > 2) return std::nullopt;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || ptr != digits.data() + digits.size() || value > limit) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::string SprName(std::size_t index) {
    if (index >= static_cast<std::size_t>(Spr::Gqr0) && index <= static_cast<std::size_t>(Spr::Gqr7)) {
        return "gqr" + std::to_string(index - static_cast<std::size_t>(Spr::Gqr0));
    }
    for (const auto& named : NamedSprs) {
        if (static_cast<std::size_t>(named.Value) == index) return std::string(named.Name);
    }
    return "spr" + std::to_string(index);
}

}  // namespace

std::uint32_t Storage::Slot() const noexcept {
    switch (Kind) {
        // GPRs take slots 0..31, FPRs 32..63, CR fields 64..71, the whole CR 72, CR bits 73..104
        // and SPRs from 105: crb6 is slot 79 and Tbu is 105 + 23 = 128, the last slot below
        // StorageCount.
        case StorageKind::Gpr: return Index;
        case StorageKind::Fpr: return 32u + Index;
        case StorageKind::CrField: return 64u + Index;
        case StorageKind::Cr: return 72u;
        case StorageKind::CrBit: return 73u + Index;
        case StorageKind::Spr: return 105u + Index;
    }
    // Reached only for a Kind value outside the enumerators.
    return 0;
}

std::optional<Storage> GuestState::StorageOf(std::string_view name) {
    // r and f are matched before lowering, so "R3" is no register, while the other names are
    // compared in lower case and "CR0" is accepted.
    if (name.size() >= 2 && (name[0] == 'r' || name[0] == 'f')) {
        if (auto n = Number(name.substr(1), 31)) {
            return Storage{name[0] == 'r' ? StorageKind::Gpr : StorageKind::Fpr, *n};
        }
    }
    const std::string lower = core::ToLowerInvariant(name);
    if (lower == "cr") return Storage{StorageKind::Cr, 0};
    if (lower.size() >= 4 && lower.starts_with("crb")) {
        if (auto n = Number(std::string_view(lower).substr(3), 31)) return Storage{StorageKind::CrBit, *n};
    }
    // The length of 3 leaves one digit, so "crb" alone fails here rather than matching.
    if (lower.size() == 3 && lower.starts_with("cr")) {
        if (auto n = Number(std::string_view(lower).substr(2), 7)) return Storage{StorageKind::CrField, *n};
    }
    if (lower.size() == 4 && lower.starts_with("gqr")) {
        if (auto n = Number(std::string_view(lower).substr(3), 7)) {
            // GQRs are SPR slots: gqr5 becomes index Gqr0 + 5 = 10.
            return Storage{StorageKind::Spr, static_cast<std::uint16_t>(static_cast<std::uint16_t>(Spr::Gqr0) + *n)};
        }
    }
    for (const auto& named : NamedSprs) {
        if (lower == named.Name) return Storage{StorageKind::Spr, static_cast<std::uint16_t>(named.Value)};
    }
    return std::nullopt;
}

std::string GuestState::Difference(const GuestState& a, const GuestState& b) {
    std::string text;
    auto line = [&text](const std::string& name, const std::string& x, const std::string& y) {
        text += name + ": " + x + " != " + y + "\n";
    };
    auto hex = [](std::uint64_t v) { return "0x" + core::FormatHex(v); };
    // GPRs and both FPR halves share one pass, so the lines for register 3 come together: r3,
    // f3.ps0, f3.ps1.
    for (std::size_t i = 0; i < 32; ++i) {
        if (a.Gpr[i] != b.Gpr[i]) line("r" + std::to_string(i), hex(a.Gpr[i]), hex(b.Gpr[i]));
        if (a.Fpr[i].Ps0 != b.Fpr[i].Ps0) line("f" + std::to_string(i) + ".ps0", hex(a.Fpr[i].Ps0), hex(b.Fpr[i].Ps0));
        if (a.Fpr[i].Ps1 != b.Fpr[i].Ps1) line("f" + std::to_string(i) + ".ps1", hex(a.Fpr[i].Ps1), hex(b.Fpr[i].Ps1));
    }
    if (a.Cr != b.Cr) line("cr", hex(a.Cr), hex(b.Cr));
    for (std::size_t i = 0; i < a.Sprs.size(); ++i) {
        if (a.Sprs[i] != b.Sprs[i]) line(SprName(i), hex(a.Sprs[i]), hex(b.Sprs[i]));
    }
    // Only entry counts are printed, so maps of equal size with different contents show as "other
    // sprs: 2 != 2".
    if (a.OtherSprs != b.OtherSprs) line("other sprs", std::to_string(a.OtherSprs.size()), std::to_string(b.OtherSprs.size()));
    return text;
}

}  // namespace kavrel::testing::interp
