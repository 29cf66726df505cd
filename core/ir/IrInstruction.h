#pragma once

// The IR instruction records. Every record is an immutable plain struct with member-wise equality;
// `IrInstruction` is a std::variant of all 23 of them. The sixteen front-end records come first, in
// the order of the canonical SSA codec's opcodes (so `index()` is the opcode), followed by the
// seven resolved-memory records that only the emission-time range lowering produces.
//
// List and map members (call arguments, jump-table cases, phi sources, and the instructions and
// blocks of IrFunction.h) are shared immutable objects compared by identity: two records are equal
// only when they hold the very same list object. Build a list once with the Make...List helpers
// and share it; the empty lists and the lifter's call-argument list are immortal singletons.
// Use IrStructurallyEqual (IrFunction.h) to compare lists element by element.
//
// Rare records larger than the common ones are boxed (IrBox) so that sizeof(IrInstruction) stays
// near the common case; IrGetIf / IrIs / IrVisit unwrap boxes, so consumers never see them.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/ir/IrSharedText.h"
#include "core/ir/IrValue.h"

namespace kavrel::core::ir {

// ---- Members that are not instructions ---------------------------------------------------------

// One target of a jump table: the guest address and its block label ("0x" + eight hex digits).
struct IrJumpTableCase {
    std::uint32_t TargetAddress = 0;
    std::string TargetLabel{};

    static constexpr std::string_view TypeName = "IrJumpTableCase";
    KAVREL_IR_MEMBERS(TargetAddress, TargetLabel);
    bool operator==(const IrJumpTableCase&) const = default;
};

// The sources of a phi: predecessor block label -> incoming value name, in insertion order.
// Setting an existing label replaces its value in place (the entry keeps its position).
class IrPhiSourceMap {
public:
    using Entry = std::pair<std::string, std::string>;
    using const_iterator = std::vector<Entry>::const_iterator;

    IrPhiSourceMap() = default;
    // Throws DuplicateKeyError on a repeated label.
    IrPhiSourceMap(std::initializer_list<Entry> entries);

    // Adds a new label; throws DuplicateKeyError when the label is present (labels are ordinal).
    void Add(std::string label, std::string name);
    // Adds the label or replaces its incoming name in place.
    void Set(std::string label, std::string name);
    // Removes a label; returns whether it was present. Later entries keep their order.
    bool Remove(std::string_view label);

    const std::string* TryGet(std::string_view label) const noexcept;
    bool Contains(std::string_view label) const noexcept { return TryGet(label) != nullptr; }

    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    const_iterator begin() const noexcept { return entries_.begin(); }
    const_iterator end() const noexcept { return entries_.end(); }
    const std::vector<Entry>& Entries() const noexcept { return entries_; }

    // Element-wise, order-sensitive (used by structural comparison; records compare maps by identity).
    bool operator==(const IrPhiSourceMap&) const = default;

private:
    std::vector<Entry> entries_;
};

// Shared, immutable, identity-compared collections.
using IrValueList = std::shared_ptr<const std::vector<IrValue>>;
using IrJumpTableCaseList = std::shared_ptr<const std::vector<IrJumpTableCase>>;
using IrPhiSources = std::shared_ptr<const IrPhiSourceMap>;

IrValueList MakeIrValueList(std::vector<IrValue> values);
IrValueList MakeIrValueList(std::initializer_list<IrValue> values);
IrJumpTableCaseList MakeIrJumpTableCaseList(std::vector<IrJumpTableCase> cases);
IrPhiSources MakeIrPhiSources(IrPhiSourceMap sources);

// Immortal shared singletons (no reference counting, never destroyed).
const IrValueList& EmptyIrValueList() noexcept;
const IrJumpTableCaseList& EmptyIrJumpTableCaseList() noexcept;
const IrPhiSources& EmptyIrPhiSources() noexcept;
// The argument list every lifted guest call and indirect call carries: registers r3..r10, then f1..f13.
const IrValueList& AbiCallArguments() noexcept;

// ---- Instruction records ----------------------------------------------------------------------
// Members are declared in constructor order and listed once more, in that order, by
// KAVREL_IR_MEMBERS (IrRecordMembers.h), which drives the debug text, the codec, hashing and
// structural comparison. `Kind` is the snake-case tag, `TypeName` the record's name (used in
// messages).

#define KAVREL_IR_RECORD(Type, kind)                        \
    static constexpr std::string_view Kind = kind;          \
    static constexpr std::string_view TypeName = #Type;     \
    bool operator==(const Type&) const = default

struct IrAssign {
    std::string Destination{};
    IrValue Value{};
    KAVREL_IR_MEMBERS(Destination, Value);
    KAVREL_IR_RECORD(IrAssign, "assign");
};

// Unary operations carry their operand in Left and the constant 0 (or, for "sext", the width) in Right.
struct IrBinary {
    std::string Destination{};
    IrValue Left{};
    IrValue Right{};
    std::string Op{};
    KAVREL_IR_MEMBERS(Destination, Left, Right, Op);
    KAVREL_IR_RECORD(IrBinary, "binary");
};

struct IrLoad {
    std::string Destination{};
    IrAddress Address{};
    std::int32_t SizeBytes = 0;
    KAVREL_IR_MEMBERS(Destination, Address, SizeBytes);
    KAVREL_IR_RECORD(IrLoad, "load");
};

struct IrStore {
    IrAddress Address{};
    IrValue Source{};
    std::int32_t SizeBytes = 0;
    KAVREL_IR_MEMBERS(Address, Source, SizeBytes);
    KAVREL_IR_RECORD(IrStore, "store");
};

// Destination is empty when the call has no result (consumers treat any blank text as absent).
// Target is a guest block label ("0x" + X8) or a runtime helper name.
struct IrCall {
    std::string Destination{};
    std::string Target{};
    IrValueList Arguments = EmptyIrValueList();
    KAVREL_IR_MEMBERS(Destination, Target, Arguments);
    KAVREL_IR_RECORD(IrCall, "call");
};

struct IrIndirectCall {
    std::string Destination{};
    IrValue Target{};
    IrValueList Arguments = EmptyIrValueList();
    KAVREL_IR_MEMBERS(Destination, Target, Arguments);
    KAVREL_IR_RECORD(IrIndirectCall, "indirect_call");
};

// Sets CR field FieldIndex from comparing Left with Right; its SO bit comes from xer.
struct IrSetCrField {
    std::int32_t FieldIndex = 0;
    IrValue Left{};
    IrValue Right{};
    bool IsUnsigned = false;
    KAVREL_IR_MEMBERS(FieldIndex, Left, Right, IsUnsigned);
    KAVREL_IR_RECORD(IrSetCrField, "set_cr_field");
};

struct IrPhi {
    std::string Destination{};
    IrPhiSources Sources = EmptyIrPhiSources();
    KAVREL_IR_MEMBERS(Destination, Sources);
    KAVREL_IR_RECORD(IrPhi, "phi");
};

// Condition is the simplified branch mnemonic, "bc" or "raw"; for "raw" ConditionRegister holds a
// complete C++ boolean expression, otherwise a CR field name or "ctr".
struct IrBranch {
    std::string Condition{};
    std::string TrueLabel{};
    std::string FalseLabel{};
    std::string ConditionRegister{};
    KAVREL_IR_MEMBERS(Condition, TrueLabel, FalseLabel, ConditionRegister);
    KAVREL_IR_RECORD(IrBranch, "branch");
};

struct IrJump {
    std::string TargetLabel{};
    KAVREL_IR_MEMBERS(TargetLabel);
    KAVREL_IR_RECORD(IrJump, "jump");
};

struct IrIndirectJump {
    IrValue Target{};
    KAVREL_IR_MEMBERS(Target);
    KAVREL_IR_RECORD(IrIndirectJump, "indirect_jump");
};

struct IrJumpTable {
    std::string Selector{};
    IrJumpTableCaseList Cases = EmptyIrJumpTableCaseList();
    KAVREL_IR_MEMBERS(Selector, Cases);
    KAVREL_IR_RECORD(IrJumpTable, "jump_table");
};

struct IrReturn {
    std::optional<IrValue> Value{};
    KAVREL_IR_MEMBERS(Value);
    KAVREL_IR_RECORD(IrReturn, "return");
};

struct IrComment {
    std::string Text{};
    KAVREL_IR_MEMBERS(Text);
    KAVREL_IR_RECORD(IrComment, "comment");
};

// Disassembly is the mnemonic, a blank and the operand text; RawHex is "0x" + X8 of the word.
// The disassembly is shared text: passes copy unchanged traces, and the text is usually too long
// for a string's inline buffer.
struct IrTracePpc {
    std::uint32_t Address = 0;
    IrSharedText Disassembly{};
    std::string RawHex{};
    KAVREL_IR_MEMBERS(Address, Disassembly, RawHex);
    KAVREL_IR_RECORD(IrTracePpc, "trace_ppc");
};

struct IrUndefined {
    std::uint32_t Address = 0;
    std::uint32_t RawInstruction = 0;
    std::string Disassembly{};
    std::optional<std::string> Reason{};
    KAVREL_IR_MEMBERS(Address, RawInstruction, Disassembly, Reason);
    KAVREL_IR_RECORD(IrUndefined, "undefined");
};

// Resolved-memory records: produced only by the range lowering just before emission.

struct IrResolveGuestMemoryRange {
    std::string Destination{};
    IrValue Base{};
    std::int32_t MinOffset = 0;
    std::int32_t Length = 0;
    bool NeedsReadAccess = false;
    bool NeedsWriteAccess = false;
    KAVREL_IR_MEMBERS(Destination, Base, MinOffset, Length, NeedsReadAccess, NeedsWriteAccess);
    KAVREL_IR_RECORD(IrResolveGuestMemoryRange, "resolve_guest_memory_range");
};

struct IrResolvedLoad {
    std::string Destination{};
    std::string Range{};
    IrAddress OriginalAddress{};
    std::int32_t RangeOffset = 0;
    std::int32_t SizeBytes = 0;
    KAVREL_IR_MEMBERS(Destination, Range, OriginalAddress, RangeOffset, SizeBytes);
    KAVREL_IR_RECORD(IrResolvedLoad, "resolved_load");
};

struct IrResolvedStore {
    std::string Range{};
    IrAddress OriginalAddress{};
    std::int32_t RangeOffset = 0;
    IrValue Source{};
    std::int32_t SizeBytes = 0;
    KAVREL_IR_MEMBERS(Range, OriginalAddress, RangeOffset, Source, SizeBytes);
    KAVREL_IR_RECORD(IrResolvedStore, "resolved_store");
};

// W is the single-element bit, I the quantisation register 0-7; KnownGqr is its value when known,
// GuardKnownGqr whether that value must still be confirmed at run time.
struct IrResolvedPsqLoad {
    std::string Destination{};
    std::string Range{};
    IrValue OriginalAddress{};
    std::int32_t RangeOffset = 0;
    std::uint32_t W = 0;
    std::uint32_t I = 0;
    std::optional<std::uint32_t> KnownGqr{};
    bool GuardKnownGqr = false;
    KAVREL_IR_MEMBERS(Destination, Range, OriginalAddress, RangeOffset, W, I, KnownGqr, GuardKnownGqr);
    KAVREL_IR_RECORD(IrResolvedPsqLoad, "resolved_psq_load");
};

struct IrResolvedPsqStore {
    std::string Range{};
    IrValue OriginalAddress{};
    std::int32_t RangeOffset = 0;
    IrValue Source{};
    std::uint32_t W = 0;
    std::uint32_t I = 0;
    std::optional<std::uint32_t> KnownGqr{};
    bool GuardKnownGqr = false;
    KAVREL_IR_MEMBERS(Range, OriginalAddress, RangeOffset, Source, W, I, KnownGqr, GuardKnownGqr);
    KAVREL_IR_RECORD(IrResolvedPsqStore, "resolved_psq_store");
};

// RangeOffset is the lower of the two element offsets; Descending when the second element lies
// below the first.
struct IrResolvedLoadPair {
    std::string FirstDestination{};
    std::string SecondDestination{};
    std::string Range{};
    IrAddress FirstOriginalAddress{};
    IrAddress SecondOriginalAddress{};
    std::int32_t RangeOffset = 0;
    std::int32_t ElementSizeBytes = 0;
    bool Descending = false;
    KAVREL_IR_MEMBERS(FirstDestination, SecondDestination, Range, FirstOriginalAddress, SecondOriginalAddress,
                      RangeOffset, ElementSizeBytes, Descending);
    KAVREL_IR_RECORD(IrResolvedLoadPair, "resolved_load_pair");
};

struct IrResolvedStorePair {
    std::string Range{};
    IrAddress FirstOriginalAddress{};
    IrAddress SecondOriginalAddress{};
    std::int32_t RangeOffset = 0;
    IrValue FirstSource{};
    IrValue SecondSource{};
    std::int32_t ElementSizeBytes = 0;
    bool Descending = false;
    KAVREL_IR_MEMBERS(Range, FirstOriginalAddress, SecondOriginalAddress, RangeOffset, FirstSource, SecondSource,
                      ElementSizeBytes, Descending);
    KAVREL_IR_RECORD(IrResolvedStorePair, "resolved_store_pair");
};

#undef KAVREL_IR_RECORD

// ---- Boxing of rare large records -------------------------------------------------------------

// Holds a record on the heap, shared between copies (records are immutable). Compares and hashes
// by the record's value, so a boxed record behaves exactly like an inline one.
template <class T>
class IrBox {
public:
    using element_type = T;

    IrBox(T value) : ptr_(std::make_shared<const T>(std::move(value))) {}  // NOLINT: implicit by design

    const T& Get() const noexcept { return *ptr_; }
    const T& operator*() const noexcept { return *ptr_; }
    const T* operator->() const noexcept { return ptr_.get(); }

    friend bool operator==(const IrBox& a, const IrBox& b) { return a.ptr_ == b.ptr_ || *a.ptr_ == *b.ptr_; }

private:
    std::shared_ptr<const T> ptr_;
};

// ---- The instruction variant ------------------------------------------------------------------

using IrInstruction = std::variant<
    // Front-end records, in codec opcode order 0..15.
    IrAssign, IrBinary, IrLoad, IrStore, IrCall, IrIndirectCall, IrSetCrField, IrPhi, IrBranch, IrJump,
    IrIndirectJump, IrJumpTable, IrReturn, IrComment, IrTracePpc, IrUndefined,
    // Resolved-memory records.
    IrResolveGuestMemoryRange, IrResolvedLoad, IrResolvedStore, IrResolvedPsqLoad, IrResolvedPsqStore,
    IrResolvedLoadPair, IrBox<IrResolvedStorePair>>;

// Equal to IrInstruction::index().
enum class IrInstructionKind : std::uint8_t {
    Assign,
    Binary,
    Load,
    Store,
    Call,
    IndirectCall,
    SetCrField,
    Phi,
    Branch,
    Jump,
    IndirectJump,
    JumpTable,
    Return,
    Comment,
    TracePpc,
    Undefined,
    ResolveGuestMemoryRange,
    ResolvedLoad,
    ResolvedStore,
    ResolvedPsqLoad,
    ResolvedPsqStore,
    ResolvedLoadPair,
    ResolvedStorePair,
};

inline constexpr std::size_t IrInstructionKindCount = 23;
inline constexpr std::size_t IrFrontEndKindCount = 16;
static_assert(std::variant_size_v<IrInstruction> == IrInstructionKindCount);

namespace detail {
template <class T>
struct IrUnbox {
    using type = T;
};
template <class T>
struct IrUnbox<IrBox<T>> {
    using type = T;
};
template <class T, class Variant>
struct IrAlternativeIndex;
template <class T, class... Ts>
struct IrAlternativeIndex<T, std::variant<Ts...>> {
    static constexpr std::size_t Find() {
        constexpr bool matches[] = {std::is_same_v<T, typename IrUnbox<Ts>::type>...};
        for (std::size_t i = 0; i < sizeof...(Ts); ++i) {
            if (matches[i]) {
                return i;
            }
        }
        return sizeof...(Ts);
    }
    static constexpr std::size_t value = Find();
};
}  // namespace detail

// The variant index of record type T (boxed or not); fails to compile for a non-record.
template <class T>
inline constexpr std::size_t IrIndexOf = detail::IrAlternativeIndex<T, IrInstruction>::value;

// The record type stored at variant index I, unboxed.
template <std::size_t I>
using IrRecordAt = typename detail::IrUnbox<std::variant_alternative_t<I, IrInstruction>>::type;

inline IrInstructionKind KindOf(const IrInstruction& instruction) noexcept {
    return static_cast<IrInstructionKind>(instruction.index());
}

// The snake-case tag and the record type name, from tables indexed by kind.
std::string_view KindName(IrInstructionKind kind) noexcept;
std::string_view TypeName(IrInstructionKind kind) noexcept;
inline std::string_view KindName(const IrInstruction& instruction) noexcept { return KindName(KindOf(instruction)); }
inline std::string_view TypeName(const IrInstruction& instruction) noexcept { return TypeName(KindOf(instruction)); }

// True for the sixteen records that front-end IR and SSA may hold.
inline bool IsFrontEndKind(IrInstructionKind kind) noexcept {
    return static_cast<std::size_t>(kind) < IrFrontEndKindCount;
}

template <class T>
bool IrIs(const IrInstruction& instruction) noexcept {
    static_assert(IrIndexOf<T> < IrInstructionKindCount, "not an IR instruction record");
    return instruction.index() == IrIndexOf<T>;
}

// The record of type T, or null when the instruction holds another record. Works for boxed records.
template <class T>
const T* IrGetIf(const IrInstruction& instruction) noexcept {
    constexpr std::size_t index = IrIndexOf<T>;
    static_assert(index < IrInstructionKindCount, "not an IR instruction record");
    using Stored = std::variant_alternative_t<index, IrInstruction>;
    const Stored* stored = std::get_if<index>(&instruction);
    if (stored == nullptr) {
        return nullptr;
    }
    if constexpr (std::is_same_v<Stored, T>) {
        return stored;
    } else {
        return &stored->Get();
    }
}

// std::visit that hands the visitor the record itself (const T&), boxed or not.
template <class Visitor>
decltype(auto) IrVisit(Visitor&& visitor, const IrInstruction& instruction) {
    return std::visit(
        [&visitor](const auto& stored) -> decltype(auto) {
            using Stored = std::decay_t<decltype(stored)>;
            if constexpr (std::is_same_v<Stored, typename detail::IrUnbox<Stored>::type>) {
                return visitor(stored);
            } else {
                return visitor(stored.Get());
            }
        },
        instruction);
}

// Hashing consistent with ==: the kind, every scalar member, and the identity of list members.
std::size_t HashValue(const IrJumpTableCase& value) noexcept;
std::size_t HashValue(const IrInstruction& instruction) noexcept;

struct IrInstructionHash {
    std::size_t operator()(const IrInstruction& instruction) const noexcept { return HashValue(instruction); }
};

}  // namespace kavrel::core::ir

template <>
struct std::hash<kavrel::core::ir::IrJumpTableCase> {
    std::size_t operator()(const kavrel::core::ir::IrJumpTableCase& c) const noexcept {
        return kavrel::core::ir::HashValue(c);
    }
};
