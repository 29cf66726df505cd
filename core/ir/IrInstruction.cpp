#include "core/ir/IrInstruction.h"

#include <array>
#include <functional>

#include "core/Errors.h"
#include "core/ImmortalShared.h"

namespace kavrel::core::ir {

// ---- IrPhiSourceMap ---------------------------------------------------------------------------

IrPhiSourceMap::IrPhiSourceMap(std::initializer_list<Entry> entries) {
    entries_.reserve(entries.size());
    for (const Entry& entry : entries) {
        Add(entry.first, entry.second);
    }
}

void IrPhiSourceMap::Add(std::string label, std::string name) {
    if (Contains(label)) {
        throw DuplicateKeyError(label);
    }
    entries_.emplace_back(std::move(label), std::move(name));
}

void IrPhiSourceMap::Set(std::string label, std::string name) {
    for (Entry& entry : entries_) {
        if (entry.first == label) {
            entry.second = std::move(name);
            return;
        }
    }
    entries_.emplace_back(std::move(label), std::move(name));
}

bool IrPhiSourceMap::Remove(std::string_view label) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->first == label) {
            entries_.erase(it);
            return true;
        }
    }
    return false;
}

const std::string* IrPhiSourceMap::TryGet(std::string_view label) const noexcept {
    for (const Entry& entry : entries_) {
        if (entry.first == label) {
            return &entry.second;
        }
    }
    return nullptr;
}

// ---- Shared lists -----------------------------------------------------------------------------

IrValueList MakeIrValueList(std::vector<IrValue> values) {
    return std::make_shared<const std::vector<IrValue>>(std::move(values));
}

IrValueList MakeIrValueList(std::initializer_list<IrValue> values) {
    return std::make_shared<const std::vector<IrValue>>(values);
}

IrJumpTableCaseList MakeIrJumpTableCaseList(std::vector<IrJumpTableCase> cases) {
    return std::make_shared<const std::vector<IrJumpTableCase>>(std::move(cases));
}

IrPhiSources MakeIrPhiSources(IrPhiSourceMap sources) {
    return std::make_shared<const IrPhiSourceMap>(std::move(sources));
}

const IrValueList& EmptyIrValueList() noexcept {
    static const IrValueList* const list = new IrValueList(ImmortalShared(new std::vector<IrValue>()));
    return *list;
}

const IrJumpTableCaseList& EmptyIrJumpTableCaseList() noexcept {
    static const IrJumpTableCaseList* const list =
        new IrJumpTableCaseList(ImmortalShared(new std::vector<IrJumpTableCase>()));
    return *list;
}

const IrPhiSources& EmptyIrPhiSources() noexcept {
    static const IrPhiSources* const map = new IrPhiSources(ImmortalShared(new IrPhiSourceMap()));
    return *map;
}

const IrValueList& AbiCallArguments() noexcept {
    static const IrValueList* const list = [] {
        static constexpr std::string_view names[] = {"r3", "r4", "r5", "r6", "r7", "r8", "r9",
                                                     "r10", "f1", "f2", "f3", "f4", "f5", "f6",
                                                     "f7", "f8", "f9", "f10", "f11", "f12", "f13"};
        auto* values = new std::vector<IrValue>();
        values->reserve(std::size(names));
        for (std::string_view name : names) {
            values->push_back(IrValue::Register(std::string(name)));
        }
        return new IrValueList(ImmortalShared(values));
    }();
    return *list;
}

// ---- Kind tables ------------------------------------------------------------------------------

namespace {

template <std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> KindNames(std::index_sequence<I...>) {
    return {IrRecordAt<I>::Kind...};
}

template <std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> TypeNames(std::index_sequence<I...>) {
    return {IrRecordAt<I>::TypeName...};
}

constexpr auto KindNameTable = KindNames(std::make_index_sequence<IrInstructionKindCount>());
constexpr auto TypeNameTable = TypeNames(std::make_index_sequence<IrInstructionKindCount>());

static_assert(KindNameTable[0] == "assign" && KindNameTable[15] == "undefined");
static_assert(TypeNameTable[22] == "IrResolvedStorePair");

}  // namespace

std::string_view KindName(IrInstructionKind kind) noexcept {
    const auto index = static_cast<std::size_t>(kind);
    return index < KindNameTable.size() ? KindNameTable[index] : std::string_view();
}

std::string_view TypeName(IrInstructionKind kind) noexcept {
    const auto index = static_cast<std::size_t>(kind);
    return index < TypeNameTable.size() ? TypeNameTable[index] : std::string_view();
}

// ---- Hashing ----------------------------------------------------------------------------------

namespace {

struct Hasher {
    std::size_t seed;

    void Add(const std::string& text) { HashCombine(seed, std::hash<std::string>()(text)); }
    void Add(const std::optional<std::string>& text) {
        HashCombine(seed, text ? std::hash<std::string>()(*text) : 0x6A09E667u);
    }
    void Add(const IrValue& value) { HashCombine(seed, HashValue(value)); }
    void Add(const std::optional<IrValue>& value) { HashCombine(seed, value ? HashValue(*value) : 0xBB67AE85u); }
    void Add(const IrAddress& address) { HashCombine(seed, HashValue(address)); }
    void Add(std::int32_t number) { HashCombine(seed, std::hash<std::int32_t>()(number)); }
    void Add(std::uint32_t number) { HashCombine(seed, std::hash<std::uint32_t>()(number)); }
    void Add(const std::optional<std::uint32_t>& number) {
        HashCombine(seed, number ? std::hash<std::uint32_t>()(*number) : 0x3C6EF372u);
    }
    void Add(bool flag) { HashCombine(seed, flag ? 0x1u : 0x2u); }
    template <class T>
    void Add(const std::shared_ptr<const T>& identity) {
        HashCombine(seed, std::hash<const void*>()(identity.get()));
    }

    template <class... Ts>
    void All(const Ts&... members) {
        (Add(members), ...);
    }
};

}  // namespace

std::size_t HashValue(const IrJumpTableCase& value) noexcept {
    Hasher h{std::hash<std::uint32_t>()(value.TargetAddress)};
    h.Add(value.TargetLabel);
    return h.seed;
}

std::size_t HashValue(const IrInstruction& instruction) noexcept {
    Hasher h{instruction.index() * 0x9E3779B97F4A7C15ull};
    IrVisit(
        [&h](const auto& r) {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, IrAssign>) {
                h.All(r.Destination, r.Value);
            } else if constexpr (std::is_same_v<T, IrBinary>) {
                h.All(r.Destination, r.Left, r.Right, r.Op);
            } else if constexpr (std::is_same_v<T, IrLoad>) {
                h.All(r.Destination, r.Address, r.SizeBytes);
            } else if constexpr (std::is_same_v<T, IrStore>) {
                h.All(r.Address, r.Source, r.SizeBytes);
            } else if constexpr (std::is_same_v<T, IrCall>) {
                h.All(r.Destination, r.Target, r.Arguments);
            } else if constexpr (std::is_same_v<T, IrIndirectCall>) {
                h.All(r.Destination, r.Target, r.Arguments);
            } else if constexpr (std::is_same_v<T, IrSetCrField>) {
                h.All(r.FieldIndex, r.Left, r.Right, r.IsUnsigned);
            } else if constexpr (std::is_same_v<T, IrPhi>) {
                h.All(r.Destination, r.Sources);
            } else if constexpr (std::is_same_v<T, IrBranch>) {
                h.All(r.Condition, r.TrueLabel, r.FalseLabel, r.ConditionRegister);
            } else if constexpr (std::is_same_v<T, IrJump>) {
                h.All(r.TargetLabel);
            } else if constexpr (std::is_same_v<T, IrIndirectJump>) {
                h.All(r.Target);
            } else if constexpr (std::is_same_v<T, IrJumpTable>) {
                h.All(r.Selector, r.Cases);
            } else if constexpr (std::is_same_v<T, IrReturn>) {
                h.All(r.Value);
            } else if constexpr (std::is_same_v<T, IrComment>) {
                h.All(r.Text);
            } else if constexpr (std::is_same_v<T, IrTracePpc>) {
                h.All(r.Address, r.Disassembly, r.RawHex);
            } else if constexpr (std::is_same_v<T, IrUndefined>) {
                h.All(r.Address, r.RawInstruction, r.Disassembly, r.Reason);
            } else if constexpr (std::is_same_v<T, IrResolveGuestMemoryRange>) {
                h.All(r.Destination, r.Base, r.MinOffset, r.Length, r.NeedsReadAccess, r.NeedsWriteAccess);
            } else if constexpr (std::is_same_v<T, IrResolvedLoad>) {
                h.All(r.Destination, r.Range, r.OriginalAddress, r.RangeOffset, r.SizeBytes);
            } else if constexpr (std::is_same_v<T, IrResolvedStore>) {
                h.All(r.Range, r.OriginalAddress, r.RangeOffset, r.Source, r.SizeBytes);
            } else if constexpr (std::is_same_v<T, IrResolvedPsqLoad>) {
                h.All(r.Destination, r.Range, r.OriginalAddress, r.RangeOffset, r.W, r.I, r.KnownGqr,
                      r.GuardKnownGqr);
            } else if constexpr (std::is_same_v<T, IrResolvedPsqStore>) {
                h.All(r.Range, r.OriginalAddress, r.RangeOffset, r.Source, r.W, r.I, r.KnownGqr, r.GuardKnownGqr);
            } else if constexpr (std::is_same_v<T, IrResolvedLoadPair>) {
                h.All(r.FirstDestination, r.SecondDestination, r.Range, r.FirstOriginalAddress,
                      r.SecondOriginalAddress, r.RangeOffset, r.ElementSizeBytes, r.Descending);
            } else if constexpr (std::is_same_v<T, IrResolvedStorePair>) {
                h.All(r.Range, r.FirstOriginalAddress, r.SecondOriginalAddress, r.RangeOffset, r.FirstSource,
                      r.SecondSource, r.ElementSizeBytes, r.Descending);
            } else {
                static_assert(sizeof(T) == 0, "record without a hash");
            }
        },
        instruction);
    return h.seed;
}

}  // namespace kavrel::core::ir
