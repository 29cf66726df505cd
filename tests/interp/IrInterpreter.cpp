/*
 * Runs lifted IR functions directly against a GuestState and GuestMemory, so that tests can check
 * lifted code without compiling it. Run enters CallFunction, which fetches a function's IR from
 * the provider, compiles it once into block indices, parking blocks and take markers, and walks
 * its blocks in a Frame. The Frame holds temporaries and, for each register slot, the SSA version
 * last written on the current path. Register names read and write the shared guest state directly;
 * temporaries live only in the frame. Calls recurse into CallFunction, helper calls are dispatched
 * by name to runtime helpers, and parking or an exhausted budget unwinds to Run through signal
 * exceptions. The handed_ record carries a stack pointer and link register from a PPC_HandOn
 * helper to the next frame of its target that takes them, and HandedBack or that frame clears it.
 */
#include "interp/IrInterpreter.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>

#include "core/Text.h"
#include "core/ir/GuestTargetParser.h"
#include "core/ir/IrText.h"
#include "core/ir/RegisterNameUtils.h"
#include "core/lifting/ReturnCheckRecords.h"
#include "interp/ConditionExpression.h"
#include "runtime/PairedSingleHelpers.h"
#include "runtime/PpcFloatHelpers.h"
#include "runtime/PpcIntegerHelpers.h"

namespace kavrel::testing::interp {

namespace ir = core::ir;
namespace rt = kavrel::runtime;

// ---- Values, names, frames --------------------------------------------------------------------

struct IrInterpreter::Value {
    // Undefined marks a temporary that was never written, or that a phi merged from a path where
    // it was dead; Int and Float decide how comparisons, binary operations and stores treat the
    // value.
    enum class Kind : std::uint8_t { Undefined, Int, Float };
    std::uint64_t Bits = 0;  // the 32-bit integer, or ps0's double bits
    std::uint64_t Ps1 = 0;   // ps1's double bits for Float
    Kind Type = Kind::Undefined;

    // Ps1 stays zero, so D1 of an integer reads as 0.0.
    static Value Int(std::uint32_t v) { return {v, 0, Kind::Int}; }
    // Both halves are kept as double bit patterns, so a pair round-trips through state_.Fpr
    // unchanged.
    static Value Float(double ps0, double ps1) { return {rt::DoubleBits(ps0), rt::DoubleBits(ps1), Kind::Float}; }
    static Value FloatBits(std::uint64_t ps0, std::uint64_t ps1) { return {ps0, ps1, Kind::Float}; }

    // Truncates to the low 32 bits; for a Float value this is the low word of ps0's bit pattern,
    // not a numeric conversion.
    std::uint32_t U32() const { return static_cast<std::uint32_t>(Bits); }
    // ps0 as a double; an integer operand (a constant) converts by value.
    double D() const { return Type == Kind::Float ? rt::BitsDouble(Bits) : static_cast<double>(static_cast<std::int32_t>(Bits)); }
    // Reinterprets Ps1 whatever the Kind, unlike D, which converts integers by value.
    double D1() const { return rt::BitsDouble(Ps1); }
    // ps0 comes through D, so a constant operand such as 3 becomes 3.0, while ps1 is taken as raw
    // bits.
    rt::PairedSingle Pair() const { return {D(), D1()}; }
};

// The resolved meaning of one IR name, cached per name string by Resolve; a register name leaves
// Temp at -1, and a temporary leaves Register empty and Version at -1.
struct IrInterpreter::NameRef {
    std::optional<Storage> Register;  // a guest register (possibly versioned)
    std::int32_t Version = -1;        // interned versioned name, -1 when unversioned
    std::int32_t Temp = -1;           // frame slot of a temporary
};

// Data computed once per IR function by Compile and shared by every Frame that runs it, including
// the name cache that grows while the function executes.
struct IrInterpreter::CompiledFunction {
    const ir::IrFunction* Function = nullptr;
    // Maps each block label to its position; Find adds a case-insensitive fallback.
    std::unordered_map<std::string, std::size_t> BlockIndex;
    std::vector<bool> Parking;  // blocks that only jump to themselves
    // Keyed by the address of the name string inside the IR, not its spelling, so each occurrence
    // resolves once and equal spellings still reach the same id through Interned.
    std::unordered_map<const std::string*, NameRef> Names;
    // One table for two numberings: versioned register names under their own spelling, and
    // temporaries under "#" plus their spelling, so neither can collide with the other.
    std::unordered_map<std::string, std::int32_t> Interned;
    // Number of temporary slots seen so far; WriteName sizes frame.Temps from it.
    std::int32_t TempCount = 0;
    std::int32_t VersionCount = 0;
    // The entries whose take marker the function holds (its own, and those of leaves inlined).
    std::vector<std::uint32_t> Takes;

    // Exact match first; on a miss, a linear case-insensitive scan, so a label spelled in other
    // case still resolves. Returns nullopt when neither finds it, and callers turn that into a
    // guest fault.
    std::optional<std::size_t> Find(const std::string& label) const {
        auto found = BlockIndex.find(label);
        if (found != BlockIndex.end()) return found->second;
        for (const auto& [name, index] : BlockIndex) {
            if (core::EqualsOrdinalIgnoreCase(name, label)) return index;
        }
        return std::nullopt;
    }
};

// The state of one activation of CallFunction; it lives on the host stack for the duration of that
// call.
struct IrInterpreter::Frame {
    CompiledFunction* Function = nullptr;
    // Grown lazily to TempCount by WriteName; a slot past its end or holding Undefined counts as
    // unwritten.
    std::vector<Value> Temps;
    // Indexed by Storage::Slot(): the version id last written to that slot on the current path, or
    // -1 when unknown, in which case ReadName does no SSA check.
    std::array<std::int32_t, StorageCount> LastDefinition;
    // Nesting depth, compared with MaxCallDepth and passed on as depth + 1 to callees.
    std::uint32_t Depth = 0;
    // The function's entry, whether it takes what it is handed, and what it was handed: r1 and LR
    // at its entry, or what the jump there handed it.
    std::uint32_t Entry = 0;
    bool Takes = false;
    std::uint32_t HandedSp = 0;
    std::uint32_t HandedLr = 0;

    // Used at function entry and after any call or system call, since the callee may have written
    // any register without the names knowing.
    void ForgetAll() { LastDefinition.fill(-1); }
};

namespace {

// Thrown when a block that only jumps to itself is reached again; like BudgetSignal it is not a
// core::Error, so the position-adding handlers in CallFunction let it through to Run.
struct ParkedSignal {};
// Thrown once the guest instruction count passes MaxGuestInstructions; Run reports it as
// BudgetExhausted.
struct BudgetSignal {};
struct ReturnSignal {};

// An error that already carries its position.
class PositionedError : public GuestFaultError {
public:
    using GuestFaultError::GuestFaultError;
};

// The whole register, its fields and its bits overlap, so a write to any of them must invalidate
// all three views.
bool IsCrStorage(const Storage& s) {
    return s.Kind == StorageKind::Cr || s.Kind == StorageKind::CrField || s.Kind == StorageKind::CrBit;
}

// The index is masked to 0..31, so a number of 33 names r1.
Storage GprStorage(std::uint32_t n) { return Storage{StorageKind::Gpr, static_cast<std::uint16_t>(n & 31u)}; }
// Masked to 0..7; a field index of 9 names field 1.
Storage CrFieldStorage(std::uint32_t n) { return Storage{StorageKind::CrField, static_cast<std::uint16_t>(n & 7u)}; }
Storage SprStorage(Spr spr) { return Storage{StorageKind::Spr, static_cast<std::uint16_t>(spr)}; }

// A missing argument is a guest fault naming the helper and the index, not an out-of-range access.
const ir::IrValue& Arg(const ir::IrCall& call, std::size_t index) {
    if (index >= call.Arguments->size()) {
        throw GuestFaultError("Helper " + call.Target + " needs argument " + std::to_string(index));
    }
    return (*call.Arguments)[index];
}

}  // namespace

// Only references to state and memory are kept; both must outlive the interpreter, and every run
// mutates them in place.
IrInterpreter::IrInterpreter(GuestState& state, GuestMemory& memory, FunctionProvider provider, InterpreterOptions options)
    : state_(state), memory_(memory), provider_(std::move(provider)), options_(options) {}

IrInterpreter::~IrInterpreter() = default;

// Any handed record left over from an earlier run is disarmed first. Returned means the entry
// function reached Return; guest faults and SSA violations escape as exceptions.
StopReason IrInterpreter::Run(std::uint32_t entry) {
    handed_.Armed = false;
    try {
        CallFunction(entry, 0);
        return StopReason::Returned;
    } catch (const ParkedSignal&) {
        return StopReason::Parked;
    } catch (const BudgetSignal&) {
        return StopReason::BudgetExhausted;
    }
}

// Memoised on the IrFunction's address. The CompiledFunction is heap-allocated through a
// unique_ptr, so the returned reference stays valid while compiled_ grows.
IrInterpreter::CompiledFunction& IrInterpreter::Compile(const ir::IrFunction& function) {
    auto& slot = compiled_[&function];
    if (slot) return *slot;
    slot = std::make_unique<CompiledFunction>();
    CompiledFunction& c = *slot;
    c.Function = &function;
    const auto& blocks = *function.Blocks;
    c.Parking.assign(blocks.size(), false);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        // emplace keeps the first block of a duplicated label.
        c.BlockIndex.emplace(blocks[i].Label, i);
        bool parks = false;
        bool effects = false;
        for (const auto& instruction : *blocks[i].Instructions) {
            // Take markers are collected from every block in order; an inlined leaf contributes
            // the entry it names.
            std::uint32_t taker = 0;
            if (const auto* comment = ir::IrGetIf<ir::IrComment>(instruction);
                comment != nullptr && core::lifting::ReturnCheckRecords::TryParseTakeMarker(comment->Text, taker)) {
                c.Takes.push_back(taker);
            }
            // A block parks when its jump targets its own label and no instruction other than
            // traces and comments came before it: [TracePpc, Jump to self] parks, [Assign, Jump to
            // self] does not.
            if (const auto* jump = ir::IrGetIf<ir::IrJump>(instruction)) {
                parks = !effects && jump->TargetLabel == blocks[i].Label;
            } else if (!ir::IrIs<ir::IrTracePpc>(instruction) && !ir::IrIs<ir::IrComment>(instruction)) {
                effects = true;
            }
        }
        c.Parking[i] = parks;
    }
    return c;
}

// Classifies a name on first sight. A name whose base, after stripping a numeric suffix, is a
// guest register is that register, versioned when the suffix made the spelling longer; any other
// name is a temporary. The result is cached by string address.
const IrInterpreter::NameRef& IrInterpreter::Resolve(Frame& frame, const std::string& name) {
    CompiledFunction& c = *frame.Function;
    auto found = c.Names.find(&name);
    if (found != c.Names.end()) return found->second;
    NameRef ref;
    const std::string_view base = ir::RegisterNameUtils::StripNumericSuffixSpan(name);
    ref.Register = GuestState::StorageOf(base);
    if (ref.Register) {
        if (base.size() != name.size()) {
            // emplace returns the existing id for a known spelling, so the counter only advances
            // when this spelling got the fresh id, e.g. VersionCount 4 gives the new name id 4 and
            // moves to 5.
            ref.Version = c.Interned.emplace(name, c.VersionCount).first->second;
            if (ref.Version == c.VersionCount) ++c.VersionCount;
        }
    } else {
        // Temporaries share one slot per spelling; a separate numbering from versions.
        const std::string key = "#" + name;
        // Same rule as versions: the "#" key gives every spelling one temporary slot, and
        // TempCount advances only for a new one.
        ref.Temp = c.Interned.emplace(key, c.TempCount).first->second;
        if (ref.Temp == c.TempCount) ++c.TempCount;
    }
    // References into an unordered_map survive rehashing, so callers may keep the returned
    // reference across later Resolve calls.
    return c.Names.emplace(&name, ref).first->second;
}

// Fields and bits are extracted from the single Cr word; the final return yields an Undefined
// value for an unknown kind.
IrInterpreter::Value IrInterpreter::ReadStorage(const Storage& s) const {
    switch (s.Kind) {
        case StorageKind::Gpr: return Value::Int(state_.Gpr[s.Index]);
        case StorageKind::Fpr: return Value::FloatBits(state_.Fpr[s.Index].Ps0, state_.Fpr[s.Index].Ps1);
        case StorageKind::CrField: return Value::Int(rt::CrField(state_.Cr, s.Index));
        case StorageKind::Cr: return Value::Int(state_.Cr);
        case StorageKind::CrBit: return Value::Int(rt::CrBit(state_.Cr, s.Index));
        case StorageKind::Spr: return Value::Int(state_.Sprs[s.Index]);
    }
    return {};
}

// Each CR view is merged into the same Cr word, so a write to a bit changes the value every other
// CR view reads.
void IrInterpreter::WriteStorage(const Storage& s, const Value& value) {
    switch (s.Kind) {
        case StorageKind::Gpr: state_.Gpr[s.Index] = value.U32(); break;
        case StorageKind::Fpr:
            if (value.Type == Value::Kind::Float) {
                state_.Fpr[s.Index] = FprValue{value.Bits, value.Ps1};
            } else {
                // An integer written to an FPR replaces only ps0's bits; ps1 keeps its old value.
                state_.Fpr[s.Index].Ps0 = value.Bits;  // an integer image
            }
            break;
        case StorageKind::CrField: state_.Cr = rt::WithCrField(state_.Cr, s.Index, value.U32()); break;
        case StorageKind::Cr: state_.Cr = value.U32(); break;
        case StorageKind::CrBit: state_.Cr = rt::CrSetBit(state_.Cr, s.Index, value.U32()); break;
        case StorageKind::Spr: state_.Sprs[s.Index] = value.U32(); break;
    }
}

// A CR write in any form clears slots 64 through 104 (41 slots), the range this code treats as the
// register's whole, field and bit views; every other storage clears only its own slot.
void IrInterpreter::ForgetAliases(Frame& frame, const Storage& storage) {
    if (IsCrStorage(storage)) {
        std::fill(frame.LastDefinition.begin() + 64, frame.LastDefinition.begin() + 105, -1);
    } else {
        frame.LastDefinition[storage.Slot()] = -1;
    }
}

// For writes that no IR name performs (XER, CR fields and FPSCR from helpers, GPRs from string
// loads). The slot is left at -1, so the next versioned read of it is not checked.
void IrInterpreter::WriteHidden(Frame& frame, const Storage& storage, const Value& value) {
    WriteStorage(storage, value);
    ForgetAliases(frame, storage);
}

// With CheckSsaVersions, a versioned read whose slot last held another known version throws; e.g.
// when the path last wrote id 3 and the name has id 5. The message names the last spelling, found
// by scanning Interned and skipping "#" temporary keys.
IrInterpreter::Value IrInterpreter::ReadName(Frame& frame, const std::string& name) {
    const NameRef& ref = Resolve(frame, name);
    if (ref.Register) {
        if (options_.CheckSsaVersions && ref.Version >= 0) {
            const std::int32_t last = frame.LastDefinition[ref.Register->Slot()];
            if (last >= 0 && last != ref.Version) {
                std::string lastName;
                for (const auto& [key, id] : frame.Function->Interned) {
                    if (id == last && key.front() != '#') lastName = key;
                }
                throw SsaViolationError("SSA read of " + name + " where the path last defined " + lastName);
            }
        }
        // Unversioned names and unknown slots read the current guest state unchecked.
        return ReadStorage(*ref.Register);
    }
    // A temporary faults when read before any write on this path, or when it holds an Undefined
    // value merged by a phi.
    if (static_cast<std::size_t>(ref.Temp) >= frame.Temps.size() ||
        frame.Temps[static_cast<std::size_t>(ref.Temp)].Type == Value::Kind::Undefined) {
        throw GuestFaultError("Read of undefined temporary " + name);
    }
    return frame.Temps[static_cast<std::size_t>(ref.Temp)];
}

void IrInterpreter::WriteName(Frame& frame, const std::string& name, const Value& value) {
    // A blank destination discards the result, which lets helpers with no result share the same
    // result path.
    if (core::IsNullOrWhiteSpace(name)) return;
    const NameRef& ref = Resolve(frame, name);
    if (ref.Register) {
        WriteStorage(*ref.Register, value);
        // Aliases are forgotten before the new version is recorded; in the other order a CR field
        // write would erase its own record.
        ForgetAliases(frame, *ref.Register);
        frame.LastDefinition[ref.Register->Slot()] = ref.Version;
        return;
    }
    // Resolve may have raised TempCount since the last resize, so the size is checked on every
    // write and grown to the full count at once.
    if (static_cast<std::size_t>(ref.Temp) >= frame.Temps.size()) {
        frame.Temps.resize(static_cast<std::size_t>(frame.Function->TempCount));
    }
    frame.Temps[static_cast<std::size_t>(ref.Temp)] = value;
}

IrInterpreter::Value IrInterpreter::Read(Frame& frame, const ir::IrValue& value) {
    // Constants are truncated to 32 bits and typed Int; float operations then convert them by
    // value through D.
    if (value.IsConst()) return Value::Int(static_cast<std::uint32_t>(*value.Constant));
    if (value.IsRegister() && value.RegisterName && !value.RegisterName->empty()) {
        return ReadName(frame, *value.RegisterName);
    }
    throw GuestFaultError("Unreadable IR value " + ir::ToString(value));
}

// The current ps1 of an FPR destination, so operations that define only ps0 keep the other half; 0
// for any other destination.
std::uint64_t IrInterpreter::Ps1Of(Frame& frame, const std::string& destination) {
    const NameRef& ref = Resolve(frame, destination);
    if (ref.Register && ref.Register->Kind == StorageKind::Fpr) return state_.Fpr[ref.Register->Index].Ps1;
    return 0;
}

// ---- Execution --------------------------------------------------------------------------------

void IrInterpreter::CallFunction(std::uint32_t entry, std::uint32_t depth) {
    // Depth 0 is the entry function, so MaxCallDepth nested calls are allowed and one more faults.
    if (depth > options_.MaxCallDepth) {
        throw GuestFaultError("Call depth above " + std::to_string(options_.MaxCallDepth) + " at 0x" +
                              core::FormatHex8(entry));
    }
    if (options_.OnCall) {
        options_.OnCall(entry);
    }
    // Compile caches by the returned object's address, so each call reuses whatever the provider
    // gives for this entry.
    const ir::IrFunction& function = provider_(entry);
    CompiledFunction& compiled = Compile(function);
    Frame frame;
    frame.Function = &compiled;
    frame.Depth = depth;
    frame.ForgetAll();
    // What the function's return checks compare with (the generated code takes the same values
    // from the context as its body starts, and what a jump handed it where it takes that).
    frame.Entry = entry;
    // The function takes what it is handed only when one of its take markers names this very
    // entry.
    frame.Takes = std::find(compiled.Takes.begin(), compiled.Takes.end(), entry) != compiled.Takes.end();
    // Defaults: r1 and LR as the call begins, which is what a caller leaves for its callee.
    frame.HandedSp = state_.Gpr[1];
    frame.HandedLr = state_.SprValue(Spr::Lr);
    // Handed values replace them only when armed for this entry and the function takes them;
    // disarming makes the record good for one frame.
    if (frame.Takes && handed_.Armed && handed_.Target == entry) {
        handed_.Armed = false;
        frame.HandedSp = handed_.Sp;
        frame.HandedLr = handed_.Lr;
    }
    // Return-check markers compare against these copies, the handed values when taken.
    const std::uint32_t entrySp = frame.HandedSp;
    const std::uint32_t entryLr = frame.HandedLr;
    const auto& blocks = *function.Blocks;
    auto entryIndex = compiled.Find(function.EntryLabel);
    if (!entryIndex) throw GuestFaultError("Function " + function.Name + " has no entry block " + function.EntryLabel);

    std::size_t block = *entryIndex;
    // Label of the block control came from; null on entry, where phis keep the register's entry
    // value.
    const std::string* from = nullptr;
    for (;;) {
        const auto& list = *blocks[block].Instructions;
        std::size_t i = 0;
        std::optional<std::size_t> next;
        try {
            // Phis read their sources on entry, all before any of them is written.
            std::vector<std::pair<const ir::IrPhi*, std::optional<Value>>> phis;
            // Phis form the head of a block; the loop stops at the first other instruction,
            // leaving i there.
            for (; i < list.size() && ir::IrIs<ir::IrPhi>(list[i]); ++i) {
                const auto* phi = ir::IrGetIf<ir::IrPhi>(list[i]);
                std::optional<Value> incoming;
                if (from != nullptr) {
                    const std::string* source = phi->Sources->TryGet(*from);
                    // Falls back to a case-insensitive scan of the sources, like block lookup.
                    if (source == nullptr) {
                        for (const auto& [label, name] : *phi->Sources) {
                            if (core::EqualsOrdinalIgnoreCase(label, *from)) source = &name;
                        }
                    }
                    if (source == nullptr) throw GuestFaultError("Phi " + phi->Destination + " has no source for " + *from);
                    // Minimal SSA merges temporaries that are dead on some paths: an undefined
                    // incoming temporary stays undefined and faults only when something reads it.
                    const NameRef& ref = Resolve(frame, *source);
                    // Register sources are always read, with the SSA check; temporaries are read
                    // only when defined, else an Undefined value is carried along.
                    incoming = ref.Register || (static_cast<std::size_t>(ref.Temp) < frame.Temps.size() &&
                                                frame.Temps[static_cast<std::size_t>(ref.Temp)].Type != Value::Kind::Undefined)
                                   ? ReadName(frame, *source)
                                   : Value{};
                }
                phis.emplace_back(phi, incoming);
            }
            // Writes come after every read, so phis act as a parallel copy: two phis swapping a
            // and b each see the other's old value.
            for (const auto& [phi, incoming] : phis) {
                ++irInstructions_;
                if (incoming) {
                    WriteName(frame, phi->Destination, *incoming);
                } else {
                    // Entering the function: the register keeps its entry value under the new version.
                    const NameRef& ref = Resolve(frame, phi->Destination);
                    // No value is written; the slot is only stamped with the phi's version, so
                    // later reads of that version pass the SSA check.
                    if (ref.Register) frame.LastDefinition[ref.Register->Slot()] = ref.Version;
                }
            }
            // Stops at the instruction that sets next, so a terminator ends the block even if
            // instructions follow it.
            for (; i < list.size() && !next; ++i) {
                ++irInstructions_;
                const ir::IrInstruction& instruction = list[i];
                switch (ir::KindOf(instruction)) {
                    case ir::IrInstructionKind::TracePpc: {
                        const auto& trace = *ir::IrGetIf<ir::IrTracePpc>(instruction);
                        lastAddress_ = trace.Address;
                        // Only TracePpc counts toward the guest budget; lastAddress_ gives the
                        // guest address shown in positioned errors.
                        if (++guestInstructions_ > options_.MaxGuestInstructions) throw BudgetSignal{};
                        break;
                    }
                    case ir::IrInstructionKind::Comment: {
                        using core::disassembly::ReturnCheck;
                        std::uint32_t function = 0;
                        ReturnCheck checks = ReturnCheck::None;
                        // A return-check marker compares the current r1 and LR, as its flags ask,
                        // with the entry values; a mismatch means control is leaving by something
                        // other than a normal return.
                        if (options_.CheckReturns &&
                            core::lifting::ReturnCheckRecords::TryParseMarker(
                                ir::IrGetIf<ir::IrComment>(instruction)->Text, function, checks) &&
                            ((core::disassembly::Has(checks, ReturnCheck::Stack) && state_.Gpr[1] != entrySp) ||
                             (core::disassembly::Has(checks, ReturnCheck::Link) && state_.SprValue(Spr::Lr) != entryLr))) {
                            throw GuestFaultError("Non-local return (setjmp/longjmp-like code)");
                        }
                        break;
                    }
                    case ir::IrInstructionKind::Assign: {
                        const auto& assign = *ir::IrGetIf<ir::IrAssign>(instruction);
                        WriteName(frame, assign.Destination, Read(frame, assign.Value));
                        break;
                    }
                    case ir::IrInstructionKind::Binary: ExecuteBinary(frame, *ir::IrGetIf<ir::IrBinary>(instruction)); break;
                    case ir::IrInstructionKind::Load: ExecuteLoad(frame, *ir::IrGetIf<ir::IrLoad>(instruction)); break;
                    case ir::IrInstructionKind::Store: ExecuteStore(frame, *ir::IrGetIf<ir::IrStore>(instruction)); break;
                    case ir::IrInstructionKind::SetCrField: {
                        const auto& set = *ir::IrGetIf<ir::IrSetCrField>(instruction);
                        const Value left = Read(frame, set.Left);
                        const Value right = Read(frame, set.Right);
                        std::uint32_t nibble;
                        // A float comparison is chosen when either side is Float; integer compares
                        // also take XER, whose summary overflow bit goes into the nibble.
                        if (left.Type == Value::Kind::Float || right.Type == Value::Kind::Float) {
                            nibble = rt::CompareFloat(left.D(), right.D());
                        } else if (set.IsUnsigned) {
                            nibble = rt::CompareUnsigned(left.U32(), right.U32(), state_.SprValue(Spr::Xer));
                        } else {
                            nibble = rt::CompareSigned(left.U32(), right.U32(), state_.SprValue(Spr::Xer));
                        }
                        // The field is written through no IR name, so its slot and every aliased
                        // CR slot are forgotten.
                        WriteHidden(frame, CrFieldStorage(static_cast<std::uint32_t>(set.FieldIndex)), Value::Int(nibble));
                        break;
                    }
                    case ir::IrInstructionKind::Call: {
                        const auto& call = *ir::IrGetIf<ir::IrCall>(instruction);
                        std::uint32_t target = 0;
                        // A target spelled as a "0x" address is a guest function; every other
                        // target names a runtime helper.
                        if (call.Target.starts_with("0x") && ir::GuestTargetParser::TryParseAddress(call.Target, target)) {
                            CallFunction(target, depth + 1);
                            // The callee shared the guest state, so every register version known
                            // before the call is dropped.
                            frame.ForgetAll();
                        } else {
                            ExecuteHelper(frame, call);
                        }
                        break;
                    }
                    case ir::IrInstructionKind::IndirectCall: {
                        const auto& call = *ir::IrGetIf<ir::IrIndirectCall>(instruction);
                        CallFunction(Read(frame, call.Target).U32(), depth + 1);
                        frame.ForgetAll();
                        break;
                    }
                    case ir::IrInstructionKind::Branch: {
                        const auto& branch = *ir::IrGetIf<ir::IrBranch>(instruction);
                        const std::string& label = EvaluateBranch(frame, branch) ? branch.TrueLabel : branch.FalseLabel;
                        next = compiled.Find(label);
                        if (!next) throw GuestFaultError("No block " + label);
                        break;
                    }
                    case ir::IrInstructionKind::Jump: {
                        const auto& jump = *ir::IrGetIf<ir::IrJump>(instruction);
                        next = compiled.Find(jump.TargetLabel);
                        if (!next) throw GuestFaultError("No block " + jump.TargetLabel);
                        // Only a block found parking at compile time signals Parked; a self-loop
                        // with effects keeps running until the budget stops it.
                        if (*next == block && compiled.Parking[block]) throw ParkedSignal{};
                        break;
                    }
                    case ir::IrInstructionKind::IndirectJump: {
                        const auto& jump = *ir::IrGetIf<ir::IrIndirectJump>(instruction);
                        const std::uint32_t target = Read(frame, jump.Target).U32();
                        // The target is formatted as "0x" and eight hex digits and looked up as a
                        // block label, so only a block so labelled stays inside this function.
                        next = compiled.Find("0x" + core::FormatHex8(target));
                        if (!next) {
                            // A jump out of the function: a tail call, checked after as the
                            // generated code checks it where the function takes what it is handed.
                            CallFunction(target, depth + 1);
                            if (frame.Takes) HandedBack(target);
                            return;
                        }
                        break;
                    }
                    case ir::IrInstructionKind::JumpTable: {
                        const auto& table = *ir::IrGetIf<ir::IrJumpTable>(instruction);
                        // The selector is a name, compared with each case's target address; the
                        // first match wins.
                        const std::uint32_t selector = ReadName(frame, table.Selector).U32();
                        const auto& cases = *table.Cases;
                        const auto match = std::find_if(cases.begin(), cases.end(), [selector](const ir::IrJumpTableCase& c) {
                            return c.TargetAddress == selector;
                        });
                        if (match == cases.end()) throw GuestFaultError("Jump table has no case for 0x" + core::FormatHex8(selector));
                        next = compiled.Find(match->TargetLabel);
                        if (!next) throw GuestFaultError("No block " + match->TargetLabel);
                        break;
                    }
                    // Any instructions after Return are never reached.
                    case ir::IrInstructionKind::Return: return;
                    case ir::IrInstructionKind::Undefined: {
                        const auto& undefined = *ir::IrGetIf<ir::IrUndefined>(instruction);
                        throw GuestFaultError("Undefined instruction " + undefined.Disassembly + ": " +
                                              undefined.Reason.value_or(""));
                    }
                    // A phi is only valid in the block's leading run of phis, handled above.
                    case ir::IrInstructionKind::Phi: throw GuestFaultError("Phi after the start of its block");
                    default: throw GuestFaultError("Record not interpreted: " + std::string(ir::KindName(instruction)));
                }
            }
        } catch (const PositionedError&) {
            throw;
        } catch (const SsaViolationError& error) {
            throw SsaViolationError(std::string(error.what()) + " in " + function.Name + " block " + blocks[block].Label +
                                    " at " + (i < list.size() ? ir::ToString(list[i]) : std::string("entry")));
        } catch (const core::Error& error) {
            throw PositionedError(std::string(error.what()) + " in " + function.Name + " block " + blocks[block].Label +
                                  " at " + (i < list.size() ? ir::ToString(list[i]) : std::string("entry")) +
                                  " (guest 0x" + core::FormatHex8(lastAddress_) + ")");
        }
        // No terminator set next: control falls through to the following block in layout order.
        if (!next) {
            // Fell off the end: on into the next block in layout order.
            if (list.empty() || block + 1 >= blocks.size()) {
                throw PositionedError("Control runs off block " + blocks[block].Label + " of " + function.Name);
            }
            next = block + 1;
        }
        // Recorded before switching so the next block's phis pick the source for this edge.
        from = &blocks[block].Label;
        block = *next;
    }
}

// "raw" evaluates the register text as an expression over the state. Other conditions test a CR
// nibble with LT 8, GT 4, EQ 2, SO 1, e.g. 0x4 makes bgt and bne true and ble false; bdnz and bdz
// test the whole value.
bool IrInterpreter::EvaluateBranch(Frame& frame, const ir::IrBranch& branch) {
    const std::string& condition = branch.Condition;
    if (condition == "raw") return ConditionExpression::Evaluate(branch.ConditionRegister, state_);
    const std::uint32_t value = ReadName(frame, branch.ConditionRegister).U32();
    if (condition == "bdnz") return value != 0;
    if (condition == "bdz") return value == 0;
    if (condition == "blt") return (value & 8u) != 0;
    if (condition == "bgt") return (value & 4u) != 0;
    if (condition == "beq") return (value & 2u) != 0;
    if (condition == "bso") return (value & 1u) != 0;
    if (condition == "bge") return (value & 8u) == 0;
    if (condition == "ble") return (value & 4u) == 0;
    if (condition == "bne") return (value & 2u) == 0;
    if (condition == "bns") return (value & 1u) == 0;
    throw core::NotSupportedError("Branch condition '" + condition + "' has no defined meaning");
}

// Float arithmetic applies to add, sub and mul only when an operand is Float; every other operator
// works on the low 32 bits, and float-only operators use D however the operands are typed.
void IrInterpreter::ExecuteBinary(Frame& frame, const ir::IrBinary& binary) {
    const Value left = Read(frame, binary.Left);
    const Value right = Read(frame, binary.Right);
    const std::string& op = binary.Op;
    const bool isFloat = left.Type == Value::Kind::Float || right.Type == Value::Kind::Float;
    const std::uint32_t a = left.U32();
    const std::uint32_t b = right.U32();
    // Writes a Float whose ps1 is the destination's current ps1, so scalar operations leave the
    // second half intact.
    auto ps0Only = [&](double result) {
        WriteName(frame, binary.Destination, Value::FloatBits(rt::DoubleBits(result), Ps1Of(frame, binary.Destination)));
    };
    auto integer = [&](std::uint32_t result) { WriteName(frame, binary.Destination, Value::Int(result)); };
    // The rounding mode is the low two bits of FPSCR, read once before any operation.
    const std::uint32_t rn = state_.SprValue(Spr::Fpscr) & 3u;

    if (isFloat && (op == "add" || op == "sub" || op == "mul")) {
        ps0Only(op == "add"   ? rt::Fadd(left.D(), right.D(), rn)
                : op == "sub" ? rt::Fsub(left.D(), right.D(), rn)
                              : rt::Fmul(left.D(), right.D(), rn));
        return;
    }
    // 32-bit unsigned arithmetic wraps, e.g. 0xFFFFFFFF + 2 gives 1.
    if (op == "add") return integer(a + b);
    if (op == "sub") return integer(a - b);
    if (op == "mul") return integer(a * b);
    if (op == "div") return integer(rt::Divw(a, b));
    if (op == "divu") return integer(rt::Divwu(a, b));
    if (op == "mulhw") return integer(rt::Mulhw(a, b));
    if (op == "mulhwu") return integer(rt::Mulhwu(a, b));
    if (op == "and") return integer(a & b);
    if (op == "or") return integer(a | b);
    if (op == "xor") return integer(a ^ b);
    if (op == "nand") return integer(~(a & b));
    if (op == "nor") return integer(~(a | b));
    if (op == "eqv") return integer(~(a ^ b));
    if (op == "andc") return integer(a & ~b);
    if (op == "orc") return integer(a | ~b);
    if (op == "not") return integer(~a);
    // Plain shifts mask the amount to 0..31, so a count of 33 shifts by 1; the ppc_ forms pass the
    // full amount to the runtime helpers.
    if (op == "shl") return integer(a << (b & 31u));
    if (op == "shr") return integer(a >> (b & 31u));
    if (op == "sar") return integer(rt::Sraw(a, b & 31u));
    if (op == "rotl") return integer(rt::Rotl(a, b));
    if (op == "ppc_slw") return integer(rt::Slw(a, b));
    if (op == "ppc_srw") return integer(rt::Srw(a, b));
    if (op == "ppc_sraw") return integer(rt::Sraw(a, b));
    // Width comes from a constant right operand, else 8 bits.
    if (op == "sext") return integer(rt::SignExtend(a, binary.Right.IsConst() ? *binary.Right.Constant : 8));
    if (op == "sext16") return integer(rt::SignExtend(a, 16));
    // Takes the low word of ps0's raw bits, not a conversion.
    if (op == "fpr_low_word") return integer(static_cast<std::uint32_t>(left.Bits));
    if (op == "fdiv") return ps0Only(rt::Fdiv(left.D(), right.D(), rn));
    if (op == "fneg") return ps0Only(rt::Fneg(left.D()));
    if (op == "fabs") return ps0Only(rt::Fabs(left.D()));
    if (op == "fsqrt") return ps0Only(rt::Fsqrt(left.D(), rn));
    // Stores the difference, computed without the rounding mode, into ps0.
    if (op == "fcmp") return ps0Only(rt::Fsub(left.D(), right.D()));
    // The rounded single value fills both halves, like the filled helpers below.
    if (op == "frsp" || op == "frsp_noni") {
        const double rounded = rt::RoundToSingle(left.D(), rn);
        WriteName(frame, binary.Destination, Value::Float(rounded, rounded));
        return;
    }
    if (op == "fctiw" || op == "fctiwz") {
        // fctiwz always rounds toward zero (mode 1), while fctiw uses FPSCR's mode; the result is
        // an integer image in ps0's bits.
        const std::uint32_t mode = op == "fctiwz" ? 1u : (state_.SprValue(Spr::Fpscr) & 3u);
        WriteName(frame, binary.Destination,
                  Value::FloatBits(rt::ConvertToIntegerWordImage(left.D(), mode), Ps1Of(frame, binary.Destination)));
        return;
    }
    throw core::NotSupportedError("Binary operation '" + op + "' is not interpreted");
}

// The effective address wraps modulo 2^32, so base 0x80001000 with offset -4 gives 0x80000FFC. An
// FPR destination decides the form: 4 bytes widen a single into both halves, 8 bytes replace only
// ps0; other destinations take 1, 2 or 4 bytes as an integer.
void IrInterpreter::ExecuteLoad(Frame& frame, const ir::IrLoad& load) {
    const std::uint32_t address = ReadName(frame, load.Address.Base).U32() + static_cast<std::uint32_t>(load.Address.Offset);
    const NameRef& ref = Resolve(frame, load.Destination);
    const bool fpr = ref.Register && ref.Register->Kind == StorageKind::Fpr;
    if (fpr && load.SizeBytes == 4) {
        const std::uint64_t bits = rt::SingleToDoubleBits(memory_.Read32(address));
        WriteName(frame, load.Destination, Value::FloatBits(bits, bits));
    } else if (fpr && load.SizeBytes == 8) {
        // Only ps0 is replaced, so ps1 keeps the destination's current half.
        WriteName(frame, load.Destination, Value::FloatBits(memory_.Read64(address), Ps1Of(frame, load.Destination)));
    } else if (!fpr && (load.SizeBytes == 1 || load.SizeBytes == 2 || load.SizeBytes == 4)) {
        WriteName(frame, load.Destination,
                  Value::Int(static_cast<std::uint32_t>(memory_.Read(address, static_cast<std::uint32_t>(load.SizeBytes)))));
    } else {
        throw core::NotSupportedError("Load of " + std::to_string(load.SizeBytes) + " bytes into " + load.Destination);
    }
}

void IrInterpreter::ExecuteStore(Frame& frame, const ir::IrStore& store) {
    const std::uint32_t address = ReadName(frame, store.Address.Base).U32() + static_cast<std::uint32_t>(store.Address.Offset);
    // An IR constant is 64 bits wide: an 8-byte store of one writes all of them.
    if (store.SizeBytes == 8 && store.Source.IsConst() && store.Source.Constant) {
        memory_.Write(address, 8, static_cast<std::uint64_t>(*store.Source.Constant));
        return;
    }
    const Value source = Read(frame, store.Source);
    std::optional<Storage> storage;
    if (store.Source.IsRegister()) storage = Resolve(frame, *store.Source.RegisterName).Register;
    // An FPR source counts as floating even when it holds an integer image, so an 8-byte store
    // writes its full ps0 bits.
    const bool fpr = source.Type == Value::Kind::Float || (storage && storage->Kind == StorageKind::Fpr);
    if (fpr && store.SizeBytes == 4) {
        // A 4-byte float store narrows ps0's double to single bits.
        memory_.Write(address, 4, rt::DoubleToSingleBits(source.Bits));
    } else if (fpr && store.SizeBytes == 8) {
        memory_.Write(address, 8, source.Bits);
    } else if (!fpr && (store.SizeBytes == 1 || store.SizeBytes == 2 || store.SizeBytes == 4)) {
        memory_.Write(address, static_cast<std::uint32_t>(store.SizeBytes), source.U32());
    } else {
        throw core::NotSupportedError("Store of " + std::to_string(store.SizeBytes) + " bytes from " + ir::ToString(store.Source));
    }
}

// ---- Runtime helpers ----------------------------------------------------------------------------

void IrInterpreter::HandedBack(std::uint32_t target) {
    if (!handed_.Armed || handed_.Target != target) return;
    handed_.Armed = false;
    if (options_.CheckReturns) throw GuestFaultError("Non-local return (setjmp/longjmp-like code)");
}

// Dispatch compares the name against each helper in order; u and v read an argument afresh at
// every use, and an unknown name ends in NotSupportedError.
void IrInterpreter::ExecuteHelper(Frame& frame, const ir::IrCall& call) {
    const std::string& name = call.Target;
    auto u = [&](std::size_t i) { return Read(frame, Arg(call, i)).U32(); };
    auto v = [&](std::size_t i) { return Read(frame, Arg(call, i)); };
    auto result = [&](const Value& value) { WriteName(frame, call.Destination, value); };
    auto xer = [&] { return state_.SprValue(Spr::Xer); };
    // XER is written before the result, so a result named for XER would win.
    auto withXer = [&](const rt::XerResult& r) {
        WriteHidden(frame, SprStorage(Spr::Xer), Value::Int(r.Xer));
        result(Value::Int(r.Value));
    };
    // Single-precision results fill both halves with the same value.
    auto filled = [&](double value) { result(Value::Float(value, value)); };
    auto ps0Only = [&](double value) {
        result(Value::FloatBits(rt::DoubleBits(value), Ps1Of(frame, call.Destination)));
    };
    auto pair = [&](const rt::PairedSingle& p) { result(Value::Float(p.Ps0, p.Ps1)); };
    // Argument 0 is the CR field, arguments 1 and 2 the operands; second compares the ps1 halves.
    auto psCompare = [&](bool second) {
        const Value a = v(1);
        const Value b = v(2);
        const std::uint32_t nibble = second ? rt::CompareFloat(a.D1(), b.D1()) : rt::CompareFloat(a.D(), b.D());
        WriteHidden(frame, CrFieldStorage(u(0)), Value::Int(nibble));
    };
    auto fpscr = [&](std::uint32_t value) { WriteHidden(frame, SprStorage(Spr::Fpscr), Value::Int(value)); };
    const std::uint32_t rn = state_.SprValue(Spr::Fpscr) & 3u;

    // Carry, overflow and other integer helpers.
    if (name == "PPC_GetCarry") return result(Value::Int(rt::GetCarry(xer())));
    if (name == "PPC_UpdateCarryAdd") return result(Value::Int(rt::UpdateCarryAdd(xer(), u(0), u(1), u(2))));
    if (name == "PPC_UpdateCarrySub") return result(Value::Int(rt::UpdateCarrySub(xer(), u(0), u(1))));
    if (name == "PPC_UpdateCarryShiftRight") return result(Value::Int(rt::UpdateCarryShiftRight(xer(), u(0), u(1))));
    if (name == "PPC_Addo") return withXer(rt::Addo(xer(), u(0), u(1)));
    if (name == "PPC_Addco") return withXer(rt::Addco(xer(), u(0), u(1)));
    if (name == "PPC_Addeo") return withXer(rt::Addeo(xer(), u(0), u(1)));
    if (name == "PPC_Subfo") return withXer(rt::Subfo(xer(), u(0), u(1)));
    if (name == "PPC_Subfco") return withXer(rt::Subfco(xer(), u(0), u(1)));
    if (name == "PPC_Subfeo") return withXer(rt::Subfeo(xer(), u(0), u(1)));
    if (name == "PPC_Mullwo") return withXer(rt::Mullwo(xer(), u(0), u(1)));
    if (name == "PPC_Divwo") return withXer(rt::Divwo(xer(), u(0), u(1)));
    if (name == "PPC_Divwuo") return withXer(rt::Divwuo(xer(), u(0), u(1)));
    if (name == "PPC_Addmeo") return withXer(rt::Addmeo(xer(), u(0)));
    if (name == "PPC_Addzeo") return withXer(rt::Addzeo(xer(), u(0)));
    if (name == "PPC_Subfmeo") return withXer(rt::Subfmeo(xer(), u(0)));
    if (name == "PPC_Subfzeo") return withXer(rt::Subfzeo(xer(), u(0)));
    if (name == "PPC_Nego") return withXer(rt::Nego(xer(), u(0)));
    if (name == "PPC_Cntlzw") return result(Value::Int(rt::Cntlzw(u(0))));

    // Condition register.
    if (name == "PPC_CrLogical") return result(Value::Int(rt::CrLogical(state_.Cr, u(0), u(1), u(2), u(3))));
    if (name == "PPC_CrSetBit") return result(Value::Int(rt::CrSetBit(state_.Cr, u(0), u(1))));
    if (name == "PPC_Mcrf") return result(Value::Int(rt::Mcrf(state_.Cr, u(0), u(1))));
    if (name == "PPC_Mcrxr") {
        // The CR field is built from XER before XER is cleared.
        const std::uint32_t cr = rt::Mcrxr(state_.Cr, xer(), u(0));
        WriteHidden(frame, SprStorage(Spr::Xer), Value::Int(rt::McrxrClearXer(xer())));
        return result(Value::Int(cr));
    }
    if (name == "PPC_Mcrfs") {
        // The field is taken from FPSCR before the bits are cleared, and both use the same source
        // field.
        const std::uint32_t source = u(1);
        const std::uint32_t cr = rt::WithCrField(state_.Cr, u(0), rt::McrfsField(state_.SprValue(Spr::Fpscr), source));
        fpscr(rt::McrfsClear(state_.SprValue(Spr::Fpscr), source));
        return result(Value::Int(cr));
    }

    // Special-purpose registers and system.
    if (name == "PPC_ReadSpr") return result(Value::Int(state_.OtherSprs[static_cast<std::int32_t>(u(0))]));
    if (name == "PPC_WriteSpr") {
        state_.OtherSprs[static_cast<std::int32_t>(u(0))] = u(1);
        return;
    }
    // The time base counts guest instructions, so that runs are reproducible.
    if (name == "PPC_Mftb") return result(Value::Int(static_cast<std::uint32_t>(guestInstructions_)));
    // The upper word of the same 64-bit count.
    if (name == "PPC_Mftbu") return result(Value::Int(static_cast<std::uint32_t>(guestInstructions_ >> 32)));
    if (name == "PPC_TrapWord") {
        // A trap whose condition holds is a guest fault; otherwise execution continues.
        if (rt::TrapWordCondition(u(0), u(1), u(2))) throw GuestFaultError("Guest trap (tw)");
        return;
    }
    // What a function was handed, handed on at a jump, and checked after it
    // (core::lifting::ReturnCheckRecords).
    if (name == "PPC_HandedSp" || name == "PPC_HandedLr") {
        // Returns the frame's handed value only to a query naming this function's entry in a
        // function that takes; any other query gets argument 1 back.
        const bool own = frame.Takes && u(0) == frame.Entry;
        return result(Value::Int(own ? (name == "PPC_HandedSp" ? frame.HandedSp : frame.HandedLr) : u(1)));
    }
    if (name == "PPC_HandOn") {
        // Arms the record with target, SP and LR from arguments 0 to 2 only when they differ from
        // arguments 3 and 4; when both pairs match, the previous record stays.
        if (u(3) != u(1) || u(4) != u(2)) handed_ = {u(0), u(1), u(2), true};
        return;
    }
    if (name == "PPC_HandedBack") return HandedBack(u(0));
    if (name == "PPC_CheckReturn") {
        // Compares argument 4 with 2 and argument 5 with 3; faults only under CheckReturns.
        if (options_.CheckReturns && (u(4) != u(2) || u(5) != u(3))) throw GuestFaultError("Non-local return (setjmp/longjmp-like code)");
        return;
    }
    if (name == "OSSystemCall") {
        // Without an OnSystemCall handler, sc is a guest fault.
        if (!options_.OnSystemCall) throw GuestFaultError("Guest system call (sc)");
        options_.OnSystemCall(state_);
        // Any register may have changed behind the names' backs.
        frame.ForgetAll();
        return;
    }

    // Special memory.
    if (name == "PPC_LoadHalfwordByteReverse") return result(Value::Int(rt::ByteReverse16(memory_.Read16(u(0)))));
    if (name == "PPC_LoadWordByteReverse") return result(Value::Int(rt::ByteReverse32(memory_.Read32(u(0)))));
    if (name == "PPC_StoreHalfwordByteReverse") return memory_.Write(u(0), 2, rt::ByteReverse16(static_cast<std::uint16_t>(u(1))));
    if (name == "PPC_StoreWordByteReverse") return memory_.Write(u(0), 4, rt::ByteReverse32(u(1)));
    // Byte count is the immediate (0 means 32) or XER's low 7 bits; registers wrap from r31 to r0,
    // words are big-endian, and a last partial word is zero-padded: 6 bytes fill one register and
    // the top half of the next.
    if (name == "PPC_Lswi" || name == "PPC_Lswx" || name == "PPC_Stswi" || name == "PPC_Stswx") {
        const bool load = name == "PPC_Lswi" || name == "PPC_Lswx";
        const bool immediate = name == "PPC_Lswi" || name == "PPC_Stswi";
        std::uint32_t reg = u(0) & 31u;
        std::uint32_t address = u(1);
        std::uint32_t count = immediate ? (u(2) == 0 ? 32u : (u(2) & 31u)) : (xer() & 0x7Fu);
        for (std::uint32_t done = 0; done < count; done += 4, reg = (reg + 1) & 31u) {
            const std::uint32_t bytes = std::min(4u, count - done);
            if (load) {
                std::uint32_t word = 0;
                for (std::uint32_t k = 0; k < 4; ++k) {
                    word = (word << 8) | (k < bytes ? memory_.Read8(address + done + k) : 0u);
                }
                WriteHidden(frame, GprStorage(reg), Value::Int(word));
            } else {
                for (std::uint32_t k = 0; k < bytes; ++k) {
                    // Byte k of the register is shifted down to the low byte for a one-byte write,
                    // from the most significant first.
                    memory_.Write(address + done + k, 1, state_.Gpr[reg] >> (24 - 8 * k));
                }
            }
        }
        return;
    }
    if (name == "PPC_Lwarx") {
        // Records the reservation address for a later stwcx.
        memory_.Reservation = u(0);
        return result(Value::Int(memory_.Read32(u(0))));
    }
    if (name == "PPC_Stwcx") {
        // Success depends only on a reservation being held; CR0 gets EQ (2) on success plus XER's
        // summary overflow bit, and the reservation is cleared either way.
        const bool stored = memory_.Reservation.has_value();
        if (stored) memory_.Write(u(0), 4, u(1));
        memory_.Reservation.reset();
        WriteHidden(frame, CrFieldStorage(0), Value::Int((stored ? 2u : 0u) | (xer() >> 31)));
        return;
    }
    if (name == "PPC_Eciwx") return result(Value::Int(memory_.Read32(u(0))));
    if (name == "PPC_Ecowx") return memory_.Write(u(0), 4, u(1));
    // Stores the low word of the source's raw ps0 bits.
    if (name == "PPC_Stfiwx") return memory_.Write(u(0), 4, static_cast<std::uint32_t>(v(1).Bits));
    if (name == "memset_zero_32") {
        const std::uint32_t address = u(0);
        // Eight 4-byte zero writes cover the 32 bytes.
        for (std::uint32_t k = 0; k < 32; k += 4) memory_.Write(address + k, 4, 0);
        return;
    }

    // Scalar floating point.
    if (name == "PPC_Fadds") return filled(rt::Fadds(v(0).D(), v(1).D(), rn));
    if (name == "PPC_Fsubs") return filled(rt::Fsubs(v(0).D(), v(1).D(), rn));
    if (name == "PPC_Fmuls") return filled(rt::Fmuls(v(0).D(), v(1).D(), rn));
    if (name == "PPC_Fdivs") return filled(rt::Fdivs(v(0).D(), v(1).D(), rn));
    if (name == "PPC_Fmadds") return filled(rt::Fmadds(v(0).D(), v(1).D(), v(2).D(), rn));
    if (name == "PPC_Fmsubs") return filled(rt::Fmsubs(v(0).D(), v(1).D(), v(2).D(), rn));
    if (name == "PPC_Fnmadds") return filled(rt::Fnmadds(v(0).D(), v(1).D(), v(2).D(), rn));
    if (name == "PPC_Fnmsubs") return filled(rt::Fnmsubs(v(0).D(), v(1).D(), v(2).D(), rn));
    if (name == "PPC_Fmadd") return ps0Only(rt::Fmadd(v(0).D(), v(1).D(), v(2).D(), rn));
    if (name == "PPC_Fmsub") return ps0Only(rt::Fmsub(v(0).D(), v(1).D(), v(2).D(), rn));
    if (name == "PPC_Fnmadd") return ps0Only(rt::Fnmadd(v(0).D(), v(1).D(), v(2).D(), rn));
    if (name == "PPC_Fnmsub") return ps0Only(rt::Fnmsub(v(0).D(), v(1).D(), v(2).D(), rn));
    if (name == "PPC_Fsel") return ps0Only(rt::Fsel(v(0).D(), v(1).D(), v(2).D()));
    if (name == "PPC_Fres") return filled(rt::Fres(v(0).D(), rn));
    if (name == "PPC_Frsqrte") return ps0Only(rt::Frsqrte(v(0).D()));
    if (name == "PPC_Fsqrt") return ps0Only(rt::Fsqrt(v(0).D(), rn));
    if (name == "PPC_Mffs") {
        // The FPSCR image goes into ps0's bits; ps1 is kept.
        return result(Value::FloatBits(rt::MffsImage(state_.SprValue(Spr::Fpscr)), Ps1Of(frame, call.Destination)));
    }
    if (name == "PPC_Mtfsf") return fpscr(rt::Mtfsf(state_.SprValue(Spr::Fpscr), u(0), v(1).Bits));
    if (name == "PPC_Mtfsfi") return fpscr(rt::Mtfsfi(state_.SprValue(Spr::Fpscr), u(0), u(1)));
    if (name == "PPC_Mtfsb0") return fpscr(rt::Mtfsb0(state_.SprValue(Spr::Fpscr), u(0)));
    if (name == "PPC_Mtfsb1") return fpscr(rt::Mtfsb1(state_.SprValue(Spr::Fpscr), u(0)));

    // Paired singles.
    if (name.starts_with("PPC_Ps") && name != "PPC_PsqL" && name != "PPC_PsqSt") {
        const std::string_view op = std::string_view(name).substr(6);
        if (op == "Cmpu0" || op == "Cmpo0") return psCompare(false);
        if (op == "Cmpu1" || op == "Cmpo1") return psCompare(true);
        if (op == "Add") return pair(rt::PsAdd(v(0).Pair(), v(1).Pair(), rn));
        if (op == "Sub") return pair(rt::PsSub(v(0).Pair(), v(1).Pair(), rn));
        if (op == "Mul") return pair(rt::PsMul(v(0).Pair(), v(1).Pair(), rn));
        if (op == "Div") return pair(rt::PsDiv(v(0).Pair(), v(1).Pair(), rn));
        if (op == "Muls0") return pair(rt::PsMuls0(v(0).Pair(), v(1).Pair(), rn));
        if (op == "Muls1") return pair(rt::PsMuls1(v(0).Pair(), v(1).Pair(), rn));
        if (op == "Merge00") return pair(rt::PsMerge00(v(0).Pair(), v(1).Pair()));
        if (op == "Merge01") return pair(rt::PsMerge01(v(0).Pair(), v(1).Pair()));
        if (op == "Merge10") return pair(rt::PsMerge10(v(0).Pair(), v(1).Pair()));
        if (op == "Merge11") return pair(rt::PsMerge11(v(0).Pair(), v(1).Pair()));
        if (op == "Madd") return pair(rt::PsMadd(v(0).Pair(), v(1).Pair(), v(2).Pair(), rn));
        if (op == "Msub") return pair(rt::PsMsub(v(0).Pair(), v(1).Pair(), v(2).Pair(), rn));
        if (op == "Nmadd") return pair(rt::PsNmadd(v(0).Pair(), v(1).Pair(), v(2).Pair(), rn));
        if (op == "Nmsub") return pair(rt::PsNmsub(v(0).Pair(), v(1).Pair(), v(2).Pair(), rn));
        if (op == "Madds0") return pair(rt::PsMadds0(v(0).Pair(), v(1).Pair(), v(2).Pair(), rn));
        if (op == "Madds1") return pair(rt::PsMadds1(v(0).Pair(), v(1).Pair(), v(2).Pair(), rn));
        if (op == "Sum0") return pair(rt::PsSum0(v(0).Pair(), v(1).Pair(), v(2).Pair(), rn));
        if (op == "Sum1") return pair(rt::PsSum1(v(0).Pair(), v(1).Pair(), v(2).Pair(), rn));
        if (op == "Sel") return pair(rt::PsSel(v(0).Pair(), v(1).Pair(), v(2).Pair()));
        if (op == "Res") return pair(rt::PsRes(v(0).Pair(), rn));
        if (op == "Rsqrte") return pair(rt::PsRsqrte(v(0).Pair()));
        if (op == "Mr") return pair(rt::PsMr(v(0).Pair()));
        if (op == "Neg") return pair(rt::PsNeg(v(0).Pair()));
        if (op == "Abs") return pair(rt::PsAbs(v(0).Pair()));
        if (op == "Nabs") return pair(rt::PsNabs(v(0).Pair()));
    }
    // Argument 0 is the address, argument 1 loads ps0 only with ps1 set to 1.0 when nonzero,
    // argument 2 picks the GQR; the second element sits one element size further on.
    if (name == "PPC_PsqL") {
        const std::uint32_t address = u(0);
        const rt::QuantisationFormat format = rt::LoadFormat(state_.Gqr(u(2)));
        const std::uint32_t size = rt::ElementSize(format.Type);
        const double ps0 = rt::Dequantise(static_cast<std::uint32_t>(memory_.Read(address, size)), format);
        const double ps1 = u(1) != 0 ? 1.0 : rt::Dequantise(static_cast<std::uint32_t>(memory_.Read(address + size, size)), format);
        return pair({ps0, ps1});
    }
    // Argument 3 picks the GQR; the second element is stored only when argument 2 is zero.
    if (name == "PPC_PsqSt") {
        const std::uint32_t address = u(0);
        const Value source = v(1);
        const rt::QuantisationFormat format = rt::StoreFormat(state_.Gqr(u(3)));
        const std::uint32_t size = rt::ElementSize(format.Type);
        memory_.Write(address, size, rt::Quantise(source.D(), format));
        if (u(2) == 0) memory_.Write(address + size, size, rt::Quantise(source.D1(), format));
        return;
    }
    throw core::NotSupportedError("Runtime helper '" + name + "' is not interpreted");
}

}  // namespace kavrel::testing::interp
