// Value representation classification: one forward propagation per pass over the blocks in
// layout order, repeated until the environment stops widening. Because entries only widen, the
// passes are bounded by the number of names times the few steps of the representation order; the
// pass cap keeps pathological inputs (long chains defined against block order) cheap.

#include "core/analysis/representation/RepresentationClassifier.h"

#include "core/Text.h"
#include "core/ir/GuestRegisterNames.h"
#include "core/ir/RegisterNameUtils.h"

namespace kavrel::core::analysis::representation {

namespace {

using namespace kavrel::core::ir;

ValueRepresentation RepresentationOf(const IrValue& value, const RepresentationEnvironment& environment) {
    if (value.RegisterName.has_value()) {
        return environment.Get(*value.RegisterName);
    }
    return value.IsConst() ? ValueRepresentation::Int32() : ValueRepresentation::Unknown();
}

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

// Applies one instruction; true when any entry widened. Every unification runs (no short-circuit).
bool Propagate(const IrInstruction& instruction, RepresentationEnvironment& environment) {
    switch (KindOf(instruction)) {
        case IrInstructionKind::Assign: {
            const auto& assign = *IrGetIf<IrAssign>(instruction);
            return environment.Unify(assign.Destination, RepresentationOf(assign.Value, environment));
        }
        case IrInstructionKind::Binary: {
            // Operations are typed by their operands alone (comparisons, shifts, float arithmetic
            // alike), except that a CR field always holds a 32-bit word.
            const auto& binary = *IrGetIf<IrBinary>(instruction);
            const ValueRepresentation left = RepresentationOf(binary.Left, environment);
            const ValueRepresentation right = RepresentationOf(binary.Right, environment);
            const ValueRepresentation& merged = ir::GuestRegisterNames::IsCrField(binary.Destination)
                                                    ? ValueRepresentation::UInt32()
                                                    : RepresentationEnvironment::Merge(left, right);
            bool changed = environment.Unify(binary.Destination, merged);
            if (binary.Left.RegisterName.has_value()) {
                changed |= environment.Unify(*binary.Left.RegisterName, left);
            }
            if (binary.Right.RegisterName.has_value()) {
                changed |= environment.Unify(*binary.Right.RegisterName, right);
            }
            return changed;
        }
        case IrInstructionKind::Load: {
            const auto& load = *IrGetIf<IrLoad>(instruction);
            return environment.Unify(load.Destination, RepresentationFromSize(load.SizeBytes));
        }
        case IrInstructionKind::Store: {
            const auto& store = *IrGetIf<IrStore>(instruction);
            bool changed = environment.Unify(store.Address.Base, ValueRepresentation::UInt32());
            if (store.Source.RegisterName.has_value()) {
                changed |= environment.Unify(*store.Source.RegisterName, RepresentationOf(store.Source, environment));
            }
            return changed;
        }
        case IrInstructionKind::Call: {
            const auto& call = *IrGetIf<IrCall>(instruction);
            return !IsNullOrWhiteSpace(call.Destination) &&
                   environment.Unify(call.Destination, CallResultRepresentation(call.Destination));
        }
        case IrInstructionKind::IndirectCall: {
            const auto& call = *IrGetIf<IrIndirectCall>(instruction);
            return !IsNullOrWhiteSpace(call.Destination) &&
                   environment.Unify(call.Destination, CallResultRepresentation(call.Destination));
        }
        case IrInstructionKind::Phi: {
            const auto& phi = *IrGetIf<IrPhi>(instruction);
            ValueRepresentation merged = ValueRepresentation::Unknown();
            for (const auto& [label, name] : *phi.Sources) {
                merged = RepresentationEnvironment::Merge(merged, environment.Get(name));
            }
            return environment.Unify(phi.Destination, merged);
        }
        case IrInstructionKind::JumpTable:
            return environment.Unify(IrGetIf<IrJumpTable>(instruction)->Selector, ValueRepresentation::UInt32());
        default:
            return false;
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
    for (int pass = 0; pass < MaxPasses; ++pass) {
        bool changed = false;
        for (const IrBasicBlock& block : *function.Blocks) {
            for (const IrInstruction& instruction : *block.Instructions) {
                changed |= Propagate(instruction, environment);
            }
        }
        if (!changed) {
            return;
        }
    }
}

}  // namespace kavrel::core::analysis::representation
