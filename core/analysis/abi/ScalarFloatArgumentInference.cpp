/*
 * Implements the scalar float argument inference. AliasKeys gives each float register the function
 * mentions a dense slot. Infer resolves each block's predecessors to indices and runs forward
 * sweeps until no block's IN or OUT state changes, using Transfer to step each instruction.
 * Transfer records the argument names reaching a scalar use in one result set shared by every
 * sweep, so the set only grows. Guest callees are looked up in the provider passed to Infer.
 */
#include "core/analysis/abi/ScalarFloatArgumentInference.h"

#include <cstdint>
#include <memory>

#include "core/OrderedContainers.h"
#include "core/Text.h"
#include "core/analysis/abi/PpcFloatCallSemantics.h"
#include "core/ir/GuestRegisterNames.h"
#include "core/ir/GuestTargetParser.h"
#include "core/ir/RegisterNameUtils.h"

namespace kavrel::core::analysis::abi {

namespace {

using ir::IrValue;

// Bits 0..12 of a state value stand for f1..f13, so every set is positive and fits in an int32.
constexpr int ArgumentCount = 13;

// Built once on first use. Entry i is "f" followed by i+1, so bit i of a state names entry i; for
// example, bit 0 is "f1".
const std::array<std::string, ArgumentCount>& ArgumentNames() {
    static const std::array<std::string, ArgumentCount> names = [] {
        std::array<std::string, ArgumentCount> result;
        for (int i = 0; i < ArgumentCount; ++i) result[static_cast<std::size_t>(i)] = "f" + std::to_string(i + 1);
        return result;
    }();
    return names;
}

// Only a named register operand gives a name. Constants and unnamed values give null, so they are
// never used, aliased or slotted.
const std::string* RegisterOf(const IrValue& value) noexcept {
    return value.IsRegister() && value.RegisterName.has_value() ? &*value.RegisterName : nullptr;
}

// One sweep's transfer over one block: the state, the alias slots and the result set.
class Transfer {
public:
    // Holds only references, so the keys, provider and result set must outlive the Transfer.
    Transfer(const ScalarFloatArgumentInference::AliasKeys& keys, const IGuestFunctionAbiProvider& callees,
             IgnoreCaseOrderedSet& result)
        : keys_(keys), callees_(callees), result_(result) {}

    // Each entry of s is indexed by slot and holds -1 (no argument value) or a bit set of
    // arguments. Instructions not matched below, such as phis, returns and branches, leave s
    // unchanged.
    void Apply(const ir::IrInstruction& instruction, std::vector<std::int32_t>& s) const {
        using namespace ir;
        if (const auto* assign = IrGetIf<IrAssign>(instruction)) {
            // A copy from a slotted register takes that register's set. For example, "f5 = f1" at
            // entry gives f5's slot the value 1. Any other value, or a destination that is not a
            // float register, ends with -1 or no change.
            const int slot = keys_.SlotOf(assign->Destination);
            if (slot < 0) return;
            std::int32_t value = -1;
            if (const std::string* source = RegisterOf(assign->Value)) {
                const int from = keys_.SlotOf(*source);
                if (from >= 0 && s[static_cast<std::size_t>(from)] != -1) value = s[static_cast<std::size_t>(from)];
            }
            s[static_cast<std::size_t>(slot)] = value;
        } else if (const auto* binary = IrGetIf<IrBinary>(instruction)) {
            // Both operands count as scalar uses, and only then is the destination cleared. So "f1
            // = f1 + f2" still reports f1 and f2.
            Use(binary->Left, s);
            Use(binary->Right, s);
            Kill(binary->Destination, s);
        } else if (const auto* load = IrGetIf<IrLoad>(instruction)) {
            Kill(load->Destination, s);
        } else if (const auto* store = IrGetIf<IrStore>(instruction)) {
            // Only word and doubleword stores write a float register's value as such.
            if (store->SizeBytes == 4 || store->SizeBytes == 8) Use(store->Source, s);
        } else if (const auto* call = IrGetIf<IrCall>(instruction)) {
            // Arguments are examined before the destination is cleared, so a register that is both
            // passed and returned is judged by its incoming value.
            ApplyCall(*call, s);
            Kill(call->Destination, s);
        } else if (const auto* indirect = IrGetIf<IrIndirectCall>(instruction)) {
            for (const IrValue& argument : *indirect->Arguments) Use(argument, s);
            // Slot 0 is f1, the float return register. It is cleared after any indirect call, even
            // one with no named destination.
            s[0] = -1;
            Kill(indirect->Destination, s);
        } else if (const auto* compare = IrGetIf<IrSetCrField>(instruction)) {
            Use(compare->Left, s);
            Use(compare->Right, s);
        }
    }

private:
    // Runtime helpers count all their register arguments as uses, but only when
    // IsScalarHelperConsumer accepts the target. Any other helper only clears its destination.
    void ApplyCall(const ir::IrCall& call, std::vector<std::int32_t>& s) const {
        if (!ir::GuestTargetParser::IsGuestCallTarget(call.Target)) {
            if (ScalarFloatArgumentInference::IsScalarHelperConsumer(call.Target)) {
                for (const IrValue& argument : *call.Arguments) Use(argument, s);
            }
            return;
        }
        std::shared_ptr<const GuestFunctionAbi> callee;
        // A false answer or a null ABI leaves the arguments unreported.
        if (!callees_.TryGetGuestFunctionAbi(call.Target, callee) || callee == nullptr) {
            // An unknown callee may have returned anything in f1.
            s[0] = -1;
            return;
        }
        // Only arguments the callee itself reads as scalars count. Passing f1 on to a callee that
        // uses it in paired form adds nothing.
        for (const IrValue& argument : *call.Arguments) {
            const std::string* name = RegisterOf(argument);
            if (name != nullptr && callee->TakesScalarFloatArgument(*name)) Use(argument, s);
        }
        // A float-returning callee overwrites f1 with its result.
        if (callee->ReturnsFloat()) s[0] = -1;
    }

    // Bits of -1 or 0 carry no argument. Otherwise each set bit adds its name; for example, bits 5
    // (binary 101) add "f1" and "f3".
    void Use(const IrValue& operand, const std::vector<std::int32_t>& s) const {
        const std::string* name = RegisterOf(operand);
        if (name == nullptr) return;
        const int slot = keys_.SlotOf(*name);
        if (slot < 0) return;
        const std::int32_t bits = s[static_cast<std::size_t>(slot)];
        if (bits <= 0) return;
        for (int i = 0; i < ArgumentCount; ++i) {
            if ((static_cast<std::uint32_t>(bits) >> i) & 1u) result_.insert(ArgumentNames()[static_cast<std::size_t>(i)]);
        }
    }

    // Calls without a result have an empty destination and change nothing here.
    void Kill(const std::string& destination, std::vector<std::int32_t>& s) const {
        if (IsNullOrWhiteSpace(destination)) return;
        const int slot = keys_.SlotOf(destination);
        if (slot >= 0) s[static_cast<std::size_t>(slot)] = -1;
    }

    const ScalarFloatArgumentInference::AliasKeys& keys_;
    const IGuestFunctionAbiProvider& callees_;
    IgnoreCaseOrderedSet& result_;
};

}  // namespace

// PPC_Fres is a paired consumer, but it is still accepted here, as is PPC_Frsqrte. Every other
// helper must be a scalar consumer that is not a paired consumer. For example, PPC_Fsqrt passes
// and "PPC_PsAdd" does not.
bool ScalarFloatArgumentInference::IsScalarHelperConsumer(std::string_view target) noexcept {
    if (EqualsOrdinalIgnoreCase(target, "PPC_Fres") || EqualsOrdinalIgnoreCase(target, "PPC_Frsqrte")) return true;
    return !PpcFloatCallSemantics::IsPairedConsumerTarget(target) &&
           PpcFloatCallSemantics::IsScalarFloatConsumerTarget(target);
}

// The arguments are added first, so f1..f13 always take slots 0..12 whether or not the function
// mentions them; InitialState depends on this. The walk then slots every register operand and
// float destination, including phi destinations, which Transfer ignores.
ScalarFloatArgumentInference::AliasKeys::AliasKeys(const ir::IrFunction& function) {
    slotByCode_.fill(-1);
    for (const std::string& name : ArgumentNames()) Add(name);
    const auto value = [this](const IrValue& operand) {
        if (const std::string* name = RegisterOf(operand)) Add(*name);
    };
    using namespace ir;
    for (const IrBasicBlock& block : *function.Blocks) {
        for (const IrInstruction& instruction : *block.Instructions) {
            if (const auto* r = IrGetIf<IrAssign>(instruction)) {
                Add(r->Destination);
                value(r->Value);
            } else if (const auto* r = IrGetIf<IrBinary>(instruction)) {
                value(r->Left);
                value(r->Right);
                Add(r->Destination);
            } else if (const auto* r = IrGetIf<IrLoad>(instruction)) {
                Add(r->Destination);
            } else if (const auto* r = IrGetIf<IrStore>(instruction)) {
                value(r->Source);
            } else if (const auto* r = IrGetIf<IrCall>(instruction)) {
                for (const IrValue& argument : *r->Arguments) value(argument);
                Add(r->Destination);
            } else if (const auto* r = IrGetIf<IrIndirectCall>(instruction)) {
                for (const IrValue& argument : *r->Arguments) value(argument);
                Add(r->Destination);
            } else if (const auto* r = IrGetIf<IrSetCrField>(instruction)) {
                value(r->Left);
                value(r->Right);
            } else if (const auto* r = IrGetIf<IrPhi>(instruction)) {
                Add(r->Destination);
            }
        }
    }
}

// Names that are not float registers are skipped. A register seen again keeps its first slot.
void ScalarFloatArgumentInference::AliasKeys::Add(std::string_view name) {
    const int code = ir::GuestRegisterNames::FloatRegisterCode(name);
    if (code >= 0 && slotByCode_[static_cast<std::size_t>(code)] < 0) {
        slotByCode_[static_cast<std::size_t>(code)] = count_++;
    }
}

// A float register the constructor never saw maps to -1 from the initial fill, so Transfer ignores
// it.
int ScalarFloatArgumentInference::AliasKeys::SlotOf(std::string_view name) const noexcept {
    const int code = ir::GuestRegisterNames::FloatRegisterCode(name);
    return code < 0 ? -1 : slotByCode_[static_cast<std::size_t>(code)];
}

std::vector<std::int32_t> ScalarFloatArgumentInference::AliasKeys::EmptyState() const {
    return std::vector<std::int32_t>(static_cast<std::size_t>(count_), -1);
}

// Slot i holds 1 << i; for example, f3 is in slot 2 and holds 4. Every other slot stays -1.
std::vector<std::int32_t> ScalarFloatArgumentInference::AliasKeys::InitialState() const {
    std::vector<std::int32_t> state = EmptyState();
    for (int i = 0; i < ArgumentCount; ++i) state[static_cast<std::size_t>(i)] = std::int32_t{1} << i;
    return state;
}

std::vector<std::string> ScalarFloatArgumentInference::Infer(const ir::IrFunction& function, const ssa::IrCfg& graph,
                                                             const IGuestFunctionAbiProvider& callees) {
    const AliasKeys keys(function);
    const auto& blocks = *function.Blocks;
    const std::size_t count = blocks.size();

    // A repeated label keeps the later block.
    IgnoreCaseOrderedMap<int> indexByLabel;
    for (std::size_t i = 0; i < count; ++i) indexByLabel.insert_or_assign(blocks[i].Label, static_cast<int>(i));
    std::vector<char> isEntry(count);
    std::vector<std::vector<int>> predecessors(count);
    for (std::size_t i = 0; i < count; ++i) {
        isEntry[i] = EqualsOrdinalIgnoreCase(blocks[i].Label, function.EntryLabel) ? 1 : 0;
        // Predecessors without a block of their own are dropped. Unlike the paired return
        // analysis, a block can be its own predecessor here.
        for (const std::string& label : graph.Predecessors(blocks[i].Label)) {
            const auto found = indexByLabel.find(label);
            if (found != indexByLabel.end()) predecessors[i].push_back(found->second);
        }
    }

    const std::vector<std::int32_t> empty = keys.EmptyState();
    const std::vector<std::int32_t> initial = keys.InitialState();
    // Every block, the entry too, starts at the lattice's bottom (no register holds an argument),
    // so the sweeps only ever add bits and end whatever the layout. The entry's IN is the caller's
    // state joined with what its back edges bring.
    std::vector<std::vector<std::int32_t>> in(count, empty), out(count, empty);

    IgnoreCaseOrderedSet result;
    const Transfer transfer(keys, callees, result);
    std::vector<std::int32_t> state;
    for (bool changed = true; changed;) {
        changed = false;
        for (std::size_t i = 0; i < count; ++i) {
            // The entry starts from the caller's state, while every other block starts empty; both
            // then join their predecessors' OUT states. The join is a union in which -1 is the
            // identity, so {f1}=1 joined with {f2}=2 gives 3.
            state = isEntry[i] ? initial : empty;
            for (const int p : predecessors[i]) {
                const auto& from = out[static_cast<std::size_t>(p)];
                for (std::size_t k = 0; k < state.size(); ++k) {
                    const std::int32_t v = from[k];
                    if (v == -1) continue;
                    state[k] = state[k] == -1 ? v : (state[k] | v);
                }
            }
            // Any change to an IN or OUT state forces one more sweep.
            if (state != in[i]) {
                in[i] = state;
                changed = true;
            }
            for (const ir::IrInstruction& instruction : *blocks[i].Instructions) transfer.Apply(instruction, state);
            if (state != out[i]) {
                out[i] = std::move(state);
                changed = true;
            }
        }
    }
    // The names are copied out in the set's order. Duplicates reported across several sweeps were
    // already merged by the set.
    return std::vector<std::string>(result.begin(), result.end());
}

}  // namespace kavrel::core::analysis::abi
