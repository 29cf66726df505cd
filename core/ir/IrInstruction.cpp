/*
 * Implements the phi source map as an insertion-ordered vector with linear lookup, and the
 * factories for the shared immutable lists. It also builds the immortal empty singletons and the
 * shared ABI call-argument list. The kind and type name tables are built at compile time from the
 * variant alternatives, so reordering the variant changes both tables; static_asserts pin a few
 * entries. Instruction hashing seeds on the variant index and folds in each record's listed
 * members.
 */
#include "core/ir/IrInstruction.h"

#include <array>
#include <functional>

#include "core/Errors.h"
#include "core/ImmortalShared.h"
#include "core/ir/IrRecordHash.h"

namespace kavrel::core::ir {

// ---- IrPhiSourceMap ---------------------------------------------------------------------------

IrPhiSourceMap::IrPhiSourceMap(std::initializer_list<Entry> entries) {
    // Each entry goes through Add, so a label repeated in the initializer list throws
    // DuplicateKeyError.
    entries_.reserve(entries.size());
    for (const Entry& entry : entries) {
        Add(entry.first, entry.second);
    }
}

void IrPhiSourceMap::Add(std::string label, std::string name) {
    // Lookup is a linear scan with exact label comparison.
    if (Contains(label)) {
        throw DuplicateKeyError(label);
    }
    entries_.emplace_back(std::move(label), std::move(name));
}

void IrPhiSourceMap::Set(std::string label, std::string name) {
    // Replacing keeps the entry where it is; only a new label is appended at the end.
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
            // Erasing from the vector keeps the later entries in their order.
            entries_.erase(it);
            return true;
        }
    }
    return false;
}

const std::string* IrPhiSourceMap::TryGet(std::string_view label) const noexcept {
    for (const Entry& entry : entries_) {
        if (entry.first == label) {
            // The pointer points into the vector and no longer holds after a later Add, Set or
            // Remove.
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
    // The initializer list's values are copied into the new vector.
    return std::make_shared<const std::vector<IrValue>>(values);
}

IrJumpTableCaseList MakeIrJumpTableCaseList(std::vector<IrJumpTableCase> cases) {
    return std::make_shared<const std::vector<IrJumpTableCase>>(std::move(cases));
}

IrPhiSources MakeIrPhiSources(IrPhiSourceMap sources) {
    return std::make_shared<const IrPhiSourceMap>(std::move(sources));
}

const IrValueList& EmptyIrValueList() noexcept {
    // Records default to this list, so every default-built record shares one list and, since lists
    // compare by identity, such records compare equal.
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
        // Order is r3..r10 then f1..f13, 21 values in all; calls built with this one list compare
        // equal on their arguments.
        static constexpr std::string_view names[] = {"r3", "r4", "r5", "r6", "r7", "r8", "r9",
                                                     "r10", "f1", "f2", "f3", "f4", "f5", "f6",
                                                     "f7", "f8", "f9", "f10", "f11", "f12", "f13"};
        auto* values = new std::vector<IrValue>();
        values->reserve(std::size(names));
        for (std::string_view name : names) {
            values->push_back(IrValue::Register(std::string(name)));
        }
        // The lambda runs once, on the first call, when the static local is initialised.
        return new IrValueList(ImmortalShared(values));
    }();
    return *list;
}

// ---- Kind tables ------------------------------------------------------------------------------

namespace {

template <std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> KindNames(std::index_sequence<I...>) {
    // Expands over every variant index and reads each record's Kind; IrRecordAt unboxes, so the
    // boxed store pair contributes its own name.
    return {IrRecordAt<I>::Kind...};
}

template <std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> TypeNames(std::index_sequence<I...>) {
    return {IrRecordAt<I>::TypeName...};
}

constexpr auto KindNameTable = KindNames(std::make_index_sequence<IrInstructionKindCount>());
constexpr auto TypeNameTable = TypeNames(std::make_index_sequence<IrInstructionKindCount>());

// Pins the table to the variant order at the ends of both ranges: index 0 is assign, 15 is
// undefined and 22 is the store pair.
static_assert(KindNameTable[0] == "assign" && KindNameTable[15] == "undefined");
static_assert(TypeNameTable[22] == "IrResolvedStorePair");

}  // namespace

std::string_view KindName(IrInstructionKind kind) noexcept {
    const auto index = static_cast<std::size_t>(kind);
    // An index past the table can only come from a cast value; it yields an empty view instead of
    // reading out of range.
    return index < KindNameTable.size() ? KindNameTable[index] : std::string_view();
}

std::string_view TypeName(IrInstructionKind kind) noexcept {
    const auto index = static_cast<std::size_t>(kind);
    return index < TypeNameTable.size() ? TypeNameTable[index] : std::string_view();
}

// ---- Hashing ----------------------------------------------------------------------------------

std::size_t HashValue(const IrJumpTableCase& value) noexcept { return detail::HashMembersSeededByFirst(value); }

std::size_t HashValue(const IrInstruction& instruction) noexcept {
    // The variant index is folded into the seed, so records of different kinds with equal members
    // still tend to hash apart.
    std::size_t seed = instruction.index() * 0x9E3779B97F4A7C15ull;
    // Members are combined in their listed order; IrVisit unboxes, so a boxed record hashes like
    // an inline one.
    IrVisit([&seed](const auto& record) { detail::CombineMembers(seed, record); }, instruction);
    return seed;
}

}  // namespace kavrel::core::ir
