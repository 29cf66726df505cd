// Helper effect catalog: one case-insensitive hash table, frozen after its one-time build, maps a
// helper name either to a constant effect or to an argument-dependent rule. Rules read constant
// arguments at the positions the lifter passes them (string helpers: first register, address, byte
// count; CR-field helpers: destination field first; PPC_CrSetBit: destination bit, value;
// PPC_CrLogical: operation, destination bit, ...; SPR helpers: SPR number first).

#include "core/analysis/contracts/GuestHelperEffectCatalog.h"

#include "core/Errors.h"
#include "core/Text.h"

#include <array>
#include <optional>
#include <string>
#include <unordered_map>

namespace kavrel::core::analysis::contracts {

namespace {

using ir::IrCall;
using ir::IrValue;

enum class RuleKind : uint8_t {
    Constant,
    StringLoadImmediate,   // PPC_Lswi
    StringStoreImmediate,  // PPC_Stswi
    Mcrxr,
    Mcrf,
    Mcrfs,
    CrSetBit,
    CrLogical,
    FloatCompare,  // PPC_Fcmp, PPC_PsCmp*
    ReadSpr,
    WriteSpr,
};

struct Entry {
    RuleKind Kind = RuleKind::Constant;
    const GuestHelperEffect* Effect = nullptr;  // for Constant
};

using Catalog = GuestHelperEffectCatalog;

constexpr std::array<std::string_view, 58> PureHelpers{
    "memset_zero_32",  "PPC_Cntlzw",       "PPC_Eciwx",      "PPC_Ecowx",
    "PPC_Lwarx",       "PPC_LoadHalfwordByteReverse",        "PPC_LoadWordByteReverse",
    "PPC_StoreHalfwordByteReverse",       "PPC_StoreWordByteReverse",           "PPC_Stfiwx",
    "PPC_Fadds",       "PPC_Fdivs",        "PPC_Fmadd",      "PPC_Fmadds",
    "PPC_Fmsub",       "PPC_Fmsubs",       "PPC_Fmuls",      "PPC_Fnmadd",
    "PPC_Fnmadds",     "PPC_Fnmsub",       "PPC_Fnmsubs",    "PPC_Fres",
    "PPC_Frsqrte",     "PPC_Fsel",         "PPC_Fsqrt",      "PPC_Fsubs",
    "PPC_PsAbs",       "PPC_PsAdd",        "PPC_PsDiv",      "PPC_PsMadd",
    "PPC_PsMadds0",    "PPC_PsMadds1",     "PPC_PsMerge00",  "PPC_PsMerge01",
    "PPC_PsMerge10",   "PPC_PsMerge11",    "PPC_PsMsub",     "PPC_PsMul",
    "PPC_PsMuls0",     "PPC_PsMuls1",      "PPC_PsNabs",     "PPC_PsNeg",
    "PPC_PsNmadd",     "PPC_PsNmsub",      "PPC_PsRes",      "PPC_PsRsqrte",
    "PPC_PsSel",       "PPC_PsSub",        "PPC_PsSum0",     "PPC_PsSum1",
    "PPC_Mftb",        "PPC_Mftbu",        "PPC_TrapWord",   "PPC_CheckReturn",
    "PPC_HandOn",      "PPC_HandedBack",   "PPC_HandedSp",   "PPC_HandedLr",
};

constexpr std::array<std::string_view, 17> CarryAndOverflowHelpers{
    "PPC_UpdateCarryAdd", "PPC_UpdateCarrySub", "PPC_UpdateCarryShiftRight",
    "PPC_Addco",          "PPC_Addeo",          "PPC_Addmeo",
    "PPC_Addo",           "PPC_Addzeo",         "PPC_Subfco",
    "PPC_Subfeo",         "PPC_Subfmeo",        "PPC_Subfo",
    "PPC_Subfzeo",        "PPC_Divwo",          "PPC_Divwuo",
    "PPC_Mullwo",         "PPC_Nego",
};

// FPSCR and quantised-access helpers: their FPSCR and GQR access lies outside the effect model and
// their register operands are explicit arguments or the destination.
constexpr std::array<std::string_view, 7> FpscrAndQuantizedHelpers{
    "PPC_Mffs", "PPC_Mtfsb0", "PPC_Mtfsb1", "PPC_Mtfsf", "PPC_Mtfsfi", "PPC_PsqL", "PPC_PsqSt",
};

// Quantised load/store helpers specialised for a known GQR value; the rest of the name carries the
// value, so they are matched by prefix. Like PPC_PsqL/PPC_PsqSt, their effect is all explicit.
constexpr std::array<std::string_view, 4> KnownGqrPrefixes{
    "PPC_PsqLKnown_",
    "PPC_PsqLKnownGuarded_",
    "PPC_PsqStKnown_",
    "PPC_PsqStKnownGuarded_",
};

using Table = std::unordered_map<std::string, Entry, OrdinalIgnoreCaseHash, OrdinalIgnoreCaseEqual>;

void Add(Table& table, std::string_view name, Entry entry) {
    if (!table.emplace(std::string(name), entry).second) {
        throw DuplicateKeyError(name);
    }
}

Table BuildTable() {
    Table table;
    table.reserve(128);
    for (std::string_view name : PureHelpers) Add(table, name, {RuleKind::Constant, &Catalog::NoEffect});
    for (std::string_view name : CarryAndOverflowHelpers) Add(table, name, {RuleKind::Constant, &Catalog::XerReadWrite});
    for (std::string_view name : FpscrAndQuantizedHelpers) Add(table, name, {RuleKind::Constant, &Catalog::NoEffect});
    Add(table, "PPC_GetCarry", {RuleKind::Constant, &Catalog::XerRead});
    Add(table, "OSSystemCall", {RuleKind::Constant, &Catalog::SystemCall});
    Add(table, "PPC_Lswx", {RuleKind::Constant, &Catalog::StringLoadIndexed});
    Add(table, "PPC_Stswx", {RuleKind::Constant, &Catalog::StringStoreIndexed});
    Add(table, "PPC_Stwcx", {RuleKind::Constant, &Catalog::StoreConditional});

    Add(table, "PPC_Lswi", {RuleKind::StringLoadImmediate});
    Add(table, "PPC_Stswi", {RuleKind::StringStoreImmediate});
    Add(table, "PPC_Mcrxr", {RuleKind::Mcrxr});
    Add(table, "PPC_Mcrf", {RuleKind::Mcrf});
    Add(table, "PPC_Mcrfs", {RuleKind::Mcrfs});
    Add(table, "PPC_CrSetBit", {RuleKind::CrSetBit});
    Add(table, "PPC_CrLogical", {RuleKind::CrLogical});
    for (std::string_view name : {"PPC_Fcmp", "PPC_PsCmpo0", "PPC_PsCmpo1", "PPC_PsCmpu0", "PPC_PsCmpu1"}) {
        Add(table, name, {RuleKind::FloatCompare});
    }
    Add(table, "PPC_ReadSpr", {RuleKind::ReadSpr});
    Add(table, "PPC_WriteSpr", {RuleKind::WriteSpr});
    return table;
}

const Table& GetTable() {
    static const Table table = BuildTable();
    return table;
}

// Argument `index` when it exists and is a constant.
std::optional<int64_t> ConstantArgument(const IrCall& call, std::size_t index) noexcept {
    if (!call.Arguments || index >= call.Arguments->size()) {
        return std::nullopt;
    }
    const IrValue& value = (*call.Arguments)[index];
    if (!value.IsConst() || !value.Constant) {
        return std::nullopt;
    }
    return *value.Constant;
}

// The registers a string load/store immediate moves: (byteCount + 3) / 4 of them from the first
// register upwards, wrapping from r31 to r0; a byte count of 0 means 32. Unknown operands: all.
uint32_t StringRegisterMask(const IrCall& call) noexcept {
    const std::optional<int64_t> first = ConstantArgument(call, 0);
    const std::optional<int64_t> bytes = ConstantArgument(call, 2);
    if (!first || !bytes) {
        return 0xFFFFFFFFu;
    }
    int64_t byteCount = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(*bytes)));
    if (byteCount == 0) {
        byteCount = 32;
    }
    // 64-bit so that a byte count near the int32 limit cannot wrap into a negative count.
    const int64_t count = std::min<int64_t>((byteCount + 3) / 4, 32);
    const uint32_t start = static_cast<uint32_t>(static_cast<uint64_t>(*first) & 31u);
    uint32_t mask = 0;
    for (int64_t i = 0; i < count; ++i) {
        mask |= 1u << ((start + static_cast<uint32_t>(i)) & 31u);
    }
    return mask;
}

uint8_t FieldMask(const IrCall& call, std::size_t index) noexcept {
    const std::optional<int64_t> field = ConstantArgument(call, index);
    return field ? static_cast<uint8_t>(1u << (static_cast<uint64_t>(*field) & 7u)) : uint8_t{0xFF};
}

// The field that holds the CR bit given by argument `index`.
uint8_t BitFieldMask(const IrCall& call, std::size_t index) noexcept {
    const std::optional<int64_t> bit = ConstantArgument(call, index);
    return bit ? static_cast<uint8_t>(1u << ((static_cast<uint64_t>(*bit) & 31u) >> 2)) : uint8_t{0xFF};
}

// XER (1), LR (8) and CTR (9) are the special registers with a place in the effect model; other
// SPRs (GQRs, HIDs, time base, ...) are not modelled here.
GuestHelperEffect SprEffect(const IrCall& call, bool write) noexcept {
    const std::optional<int64_t> spr = ConstantArgument(call, 0);
    if (!spr) {
        return Catalog::Complete;
    }
    GuestHelperEffect effect;
    switch (*spr) {
        case 1:
            effect.ReadsXer = !write;
            effect.WritesXer = write;
            break;
        case 8:
            effect.ReadsLr = !write;
            effect.WritesLr = write;
            break;
        case 9:
            effect.ReadsCtr = !write;
            effect.WritesCtr = write;
            break;
        default:
            break;
    }
    return effect;
}

GuestHelperEffect CrFieldEffect(uint8_t writeMask) noexcept {
    GuestHelperEffect effect;
    effect.CrReadMask = 0xFF;
    effect.CrWriteMask = writeMask;
    return effect;
}

}  // namespace

bool GuestHelperEffectCatalog::IsKnownHelper(std::string_view target) noexcept {
    const Table& table = GetTable();
    return table.find(target) != table.end();
}

GuestHelperEffect GuestHelperEffectCatalog::Analyze(const ir::IrCall& call) noexcept {
    const std::string_view target = call.Target;
    const Table& table = GetTable();
    const auto found = table.find(target);
    if (found == table.end()) {
        // The specialised quantised accesses carry their GQR value in their names: no entry of
        // the table (looked up first, as nearly every call names one).
        for (std::string_view prefix : KnownGqrPrefixes) {
            if (StartsWithOrdinalIgnoreCase(target, prefix)) {
                return NoEffect;
            }
        }
        return Complete;
    }
    const Entry& entry = found->second;
    switch (entry.Kind) {
        case RuleKind::Constant:
            return *entry.Effect;
        case RuleKind::StringLoadImmediate: {
            GuestHelperEffect effect;
            effect.GprWriteMask = StringRegisterMask(call);
            return effect;
        }
        case RuleKind::StringStoreImmediate: {
            GuestHelperEffect effect;
            effect.GprReadMask = StringRegisterMask(call);
            return effect;
        }
        case RuleKind::Mcrxr: {
            GuestHelperEffect effect = CrFieldEffect(FieldMask(call, 0));
            effect.ReadsXer = true;
            effect.WritesXer = true;
            return effect;
        }
        case RuleKind::Mcrf:
        case RuleKind::Mcrfs:
        case RuleKind::FloatCompare:
            return CrFieldEffect(FieldMask(call, 0));
        case RuleKind::CrSetBit:
            return CrFieldEffect(BitFieldMask(call, 0));
        case RuleKind::CrLogical:
            return CrFieldEffect(BitFieldMask(call, 1));
        case RuleKind::ReadSpr:
            return SprEffect(call, false);
        case RuleKind::WriteSpr:
            return SprEffect(call, true);
    }
    return Complete;
}

}  // namespace kavrel::core::analysis::contracts
