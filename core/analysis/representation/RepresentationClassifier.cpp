// Value representation classification: one forward propagation per pass over the blocks in
// layout order, repeated until the environment stops widening. Because entries only widen, the
// passes are bounded by the number of names times the few steps of the representation order; the
// pass cap keeps pathological inputs (long chains defined against block order) cheap.

#include "core/analysis/representation/RepresentationClassifier.h"

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/OrderedContainers.h"
#include "core/Text.h"
#include "core/ir/GuestRegisterNames.h"
#include "core/ir/RegisterNameUtils.h"

namespace kavrel::core::analysis::representation {

namespace {

using namespace kavrel::core::ir;

const ValueRepresentation& RepresentationFromSize(std::int32_t sizeBytes) {
    switch (sizeBytes) {
        case 8:
            return ValueRepresentation::UInt64();
        case 1:
        case 2:
        case 4:
            return ValueRepresentation::UInt32();
        default:
            return ValueRepresentation::Unknown();
    }
}

// Call results live in guest registers, so their register says what they are.
const ValueRepresentation& CallResultRepresentation(std::string_view destination) {
    return ir::GuestRegisterNames::IsFloatRegisterLenient(destination) ? ValueRepresentation::Double()
                                                                  : ValueRepresentation::UInt32();
}

// The classifier's passes run over a compiled form of the function: every name is resolved once to
// a slot of its base name, so the passes neither strip suffixes nor hash. A slot holds a pointer to
// its current representation (null while the environment has no entry); the pointees are the
// shared instances or the slots' initial values, never changed, so a read is a snapshot. The
// environment is written back at the end in the order the entries were first learnt.
constexpr std::int32_t ConstOperand = -1;    // a constant without a register: Int32
constexpr std::int32_t UnknownOperand = -2;  // neither: Unknown
constexpr std::int32_t NoSlot = -3;          // a blank destination: nothing is unified

struct Slot {
    const ValueRepresentation* Current = nullptr;
    std::string_view Name{};  // the first name seen with this base
    // The name whose unification created the entry, for the write-back (empty while not learnt).
    std::string_view LearntName{};
    bool Present = false;  // the environment had an entry before the passes
};

struct Operation {
    enum class Kind : std::uint8_t { Assign, Binary, Fixed, Phi };
    Kind Type = Kind::Fixed;
    bool CrDestination = false;
    std::int32_t Destination = NoSlot;
    std::string_view DestinationName{};
    std::int32_t Left = UnknownOperand;  // Assign's value, Binary's left
    std::int32_t Right = UnknownOperand;
    const ValueRepresentation* Fixed = nullptr;
    std::uint32_t PhiBegin = 0;  // into Compiled::PhiSources
    std::uint32_t PhiEnd = 0;
};

// One per thread, reused: cleared between functions, its storage kept.
class Compiled {
public:
    void Reset(const RepresentationEnvironment& environment);

    void Add(const IrInstruction& instruction);

    // Copies the initial values out of the environment, which the write-back changes.
    void Seal();

    // Passes until nothing widens, at most maxPasses.
    void Run(int maxPasses);

    void WriteBack(RepresentationEnvironment& environment) const;

private:
    // r0-r31 and f0-f31 written plainly (no leading zero) take fixed slots without hashing; any
    // other spelling of the same base meets them through the map below.
    static int PlainRegisterSlot(std::string_view base) noexcept {
        if (base.size() < 2 || base.size() > 3) return -1;
        const char head = base[0];
        const int file = head == 'r' || head == 'R' ? 0 : head == 'f' || head == 'F' ? 32 : -1;
        if (file < 0 || base[1] < '0' || base[1] > '9' || (base.size() == 3 && base[1] == '0')) return -1;
        int number = base[1] - '0';
        if (base.size() == 3) {
            if (base[2] < '0' || base[2] > '9') return -1;
            number = number * 10 + (base[2] - '0');
        }
        return number < 32 ? file + number : -1;
    }

    std::int32_t SlotOf(std::string_view name);
    std::int32_t Operand(const IrValue& value) {
        if (value.RegisterName.has_value()) return SlotOf(*value.RegisterName);
        return value.IsConst() ? ConstOperand : UnknownOperand;
    }
    std::int32_t DestinationOf(std::string_view name) { return IsNullOrWhiteSpace(name) ? NoSlot : SlotOf(name); }

    const ValueRepresentation* Read(std::int32_t operand) const noexcept {
        if (operand >= 0) {
            const ValueRepresentation* current = slots_[static_cast<std::size_t>(operand)].Current;
            return current != nullptr ? current : &ValueRepresentation::Unknown();
        }
        return operand == ConstOperand ? &ValueRepresentation::Int32() : &ValueRepresentation::Unknown();
    }
    bool Unify(std::int32_t slot, std::string_view name, const ValueRepresentation& representation);
    bool Apply(const Operation& operation);

    const RepresentationEnvironment* environment_ = nullptr;
    std::array<std::int32_t, 64> registerSlots_{};
    tsl::ordered_map<std::string_view, std::int32_t, OrdinalIgnoreCaseHash, OrdinalIgnoreCaseEqual,
                     std::allocator<std::pair<std::string_view, std::int32_t>>,
                     std::vector<std::pair<std::string_view, std::int32_t>>>
        otherSlots_;
    std::vector<Slot> slots_;
    // The slots' initial values, filled once all slots exist (so no pointer into it moves).
    std::vector<ValueRepresentation> initialValues_;
    std::vector<Operation> operations_;
    std::vector<std::pair<std::int32_t, std::string_view>> phiSources_;
    std::vector<std::int32_t> learnt_;
};

void Compiled::Reset(const RepresentationEnvironment& environment) {
    environment_ = &environment;
    registerSlots_.fill(-1);
    otherSlots_.clear();
    slots_.clear();
    initialValues_.clear();
    operations_.clear();
    phiSources_.clear();
    learnt_.clear();
}

void Compiled::Seal() {
    initialValues_.reserve(slots_.size());
    for (Slot& slot : slots_) {
        if (slot.Current != nullptr) {
            slot.Current = &initialValues_.emplace_back(*slot.Current);
        }
    }
}

std::int32_t Compiled::SlotOf(std::string_view name) {
    const std::string_view base = ir::RegisterNameUtils::StripNumericSuffixSpan(name);
    const int plain = PlainRegisterSlot(base);
    std::int32_t* fixed = plain >= 0 ? &registerSlots_[static_cast<std::size_t>(plain)] : nullptr;
    if (fixed != nullptr && *fixed >= 0) {
        return *fixed;
    }
    const auto found = otherSlots_.find(base);
    if (found != otherSlots_.end()) {
        if (fixed != nullptr) *fixed = found->second;
        return found->second;
    }
    const auto slot = static_cast<std::int32_t>(slots_.size());
    otherSlots_.emplace(base, slot);
    if (fixed != nullptr) *fixed = slot;
    Slot entry;
    entry.Name = name;
    const auto& entries = environment_->Entries();
    if (const auto it = entries.find(base); it != entries.end()) {
        entry.Present = true;
        entry.Current = &it->second;  // moved into initialValues_ by Seal
    }
    slots_.push_back(entry);
    return slot;
}

void Compiled::Add(const IrInstruction& instruction) {
    Operation operation;
    switch (KindOf(instruction)) {
        case IrInstructionKind::Assign: {
            const auto& assign = *IrGetIf<IrAssign>(instruction);
            operation.Type = Operation::Kind::Assign;
            operation.Left = Operand(assign.Value);
            operation.Destination = DestinationOf(assign.Destination);
            operation.DestinationName = assign.Destination;
            break;
        }
        case IrInstructionKind::Binary: {
            // Operations are typed by their operands alone (comparisons, shifts, float arithmetic
            // alike), except that a CR field always holds a 32-bit word. Re-unifying an operand
            // with the value it was read as never widens it, so only the destination is unified.
            const auto& binary = *IrGetIf<IrBinary>(instruction);
            operation.Type = Operation::Kind::Binary;
            operation.CrDestination = ir::GuestRegisterNames::IsCrField(binary.Destination);
            operation.Left = Operand(binary.Left);
            operation.Right = Operand(binary.Right);
            operation.Destination = DestinationOf(binary.Destination);
            operation.DestinationName = binary.Destination;
            break;
        }
        case IrInstructionKind::Load: {
            const auto& load = *IrGetIf<IrLoad>(instruction);
            operation.Fixed = &RepresentationFromSize(load.SizeBytes);
            operation.Destination = DestinationOf(load.Destination);
            operation.DestinationName = load.Destination;
            break;
        }
        case IrInstructionKind::Store: {
            // The source is only re-unified with itself, which never widens it.
            const auto& store = *IrGetIf<IrStore>(instruction);
            operation.Fixed = &ValueRepresentation::UInt32();
            operation.Destination = DestinationOf(store.Address.Base);
            operation.DestinationName = store.Address.Base;
            break;
        }
        case IrInstructionKind::Call:
        case IrInstructionKind::IndirectCall: {
            const std::string& destination = KindOf(instruction) == IrInstructionKind::Call
                                                 ? IrGetIf<IrCall>(instruction)->Destination
                                                 : IrGetIf<IrIndirectCall>(instruction)->Destination;
            if (IsNullOrWhiteSpace(destination)) return;
            operation.Fixed = &CallResultRepresentation(destination);
            operation.Destination = SlotOf(destination);
            operation.DestinationName = destination;
            break;
        }
        case IrInstructionKind::Phi: {
            const auto& phi = *IrGetIf<IrPhi>(instruction);
            operation.Type = Operation::Kind::Phi;
            operation.PhiBegin = static_cast<std::uint32_t>(phiSources_.size());
            for (const auto& [label, name] : *phi.Sources) {
                phiSources_.emplace_back(SlotOf(name), name);
            }
            operation.PhiEnd = static_cast<std::uint32_t>(phiSources_.size());
            operation.Destination = DestinationOf(phi.Destination);
            operation.DestinationName = phi.Destination;
            break;
        }
        case IrInstructionKind::JumpTable: {
            const std::string& selector = IrGetIf<IrJumpTable>(instruction)->Selector;
            operation.Fixed = &ValueRepresentation::UInt32();
            operation.Destination = DestinationOf(selector);
            operation.DestinationName = selector;
            break;
        }
        default:
            return;
    }
    if (operation.Destination != NoSlot) {
        operations_.push_back(operation);
    }
}

bool Compiled::Unify(std::int32_t slot, std::string_view name, const ValueRepresentation& representation) {
    Slot& entry = slots_[static_cast<std::size_t>(slot)];
    const ValueRepresentation& current = entry.Current != nullptr ? *entry.Current : ValueRepresentation::Unknown();
    const ValueRepresentation& merged = RepresentationEnvironment::Merge(current, representation);
    if (&merged == &current || merged == current) {
        return false;
    }
    if (!entry.Present && entry.LearntName.empty()) {
        entry.LearntName = name;
        learnt_.push_back(slot);
    }
    entry.Current = &merged;
    return true;
}

bool Compiled::Apply(const Operation& operation) {
    switch (operation.Type) {
        case Operation::Kind::Assign:
            return Unify(operation.Destination, operation.DestinationName, *Read(operation.Left));
        case Operation::Kind::Binary: {
            const ValueRepresentation& merged = operation.CrDestination
                                                    ? ValueRepresentation::UInt32()
                                                    : RepresentationEnvironment::Merge(*Read(operation.Left),
                                                                                       *Read(operation.Right));
            return Unify(operation.Destination, operation.DestinationName, merged);
        }
        case Operation::Kind::Fixed:
            return Unify(operation.Destination, operation.DestinationName, *operation.Fixed);
        case Operation::Kind::Phi: {
            const ValueRepresentation* merged = &ValueRepresentation::Unknown();
            for (std::uint32_t i = operation.PhiBegin; i < operation.PhiEnd; ++i) {
                merged = &RepresentationEnvironment::Merge(*merged, *Read(phiSources_[i].first));
            }
            return Unify(operation.Destination, operation.DestinationName, *merged);
        }
    }
    return false;
}

void Compiled::Run(int maxPasses) {
    for (int pass = 0; pass < maxPasses; ++pass) {
        bool changed = false;
        for (const Operation& operation : operations_) {
            changed |= Apply(operation);
        }
        if (!changed) {
            return;
        }
    }
}

void Compiled::WriteBack(RepresentationEnvironment& environment) const {
    // Unifying an entry with its final value sets it to that value: values only widen.
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        const Slot& slot = slots_[i];
        if (slot.Present && slot.Current != nullptr) {
            environment.Unify(slot.Name, *slot.Current);
        }
    }
    for (const std::int32_t index : learnt_) {
        const Slot& slot = slots_[static_cast<std::size_t>(index)];
        environment.Unify(slot.LearntName, *slot.Current);
    }
}

}  // namespace

RepresentationEnvironment RepresentationClassifier::Classify(const IrFunction& function) const {
    RepresentationEnvironment environment;
    Run(function, environment);
    return environment;
}

RepresentationEnvironment RepresentationClassifier::Classify(const IrFunction& function,
                                                             const RepresentationSeed& seed) const {
    RepresentationEnvironment environment(seed);
    Run(function, environment);
    return environment;
}

void RepresentationClassifier::Run(const IrFunction& function, RepresentationEnvironment& environment) {
    thread_local Compiled compiled;
    compiled.Reset(environment);
    for (const IrBasicBlock& block : *function.Blocks) {
        for (const IrInstruction& instruction : *block.Instructions) {
            compiled.Add(instruction);
        }
    }
    compiled.Seal();
    compiled.Run(MaxPasses);
    compiled.WriteBack(environment);
}

}  // namespace kavrel::core::analysis::representation
