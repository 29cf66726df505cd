#include "core/analysis/abi/PairedReturnInference.h"

#include <cstdint>
#include <string>
#include <vector>

#include "core/OrderedContainers.h"
#include "core/Text.h"
#include "core/analysis/abi/PpcFloatCallSemantics.h"
#include "core/analysis/abi/ScalarFloatArgumentInference.h"
#include "core/ir/GuestRegisterNames.h"
#include "core/ir/GuestTargetParser.h"

namespace kavrel::core::analysis::abi {

namespace {

// A set of float registers as bits by register code (ir::GuestRegisterNames::
// FloatRegisterCode): bits 0..31 are f0..f31, the zero-padded spellings lie above them.
using PairedSet = std::uint64_t;

constexpr PairedSet AllRegisters = 0xFFFFFFFFull;  // "f0".."f31"
constexpr PairedSet F1 = PairedSet{1} << 1;

PairedSet Bit(int code) noexcept { return PairedSet{1} << code; }

int CodeOf(const std::string& name) noexcept { return ir::GuestRegisterNames::FloatRegisterCode(name); }

// Removes the destination from the set when it is a float register.
void Remove(const std::string& destination, PairedSet& set) noexcept {
    if (IsNullOrWhiteSpace(destination)) return;
    const int code = CodeOf(destination);
    if (code >= 0) set &= ~Bit(code);
}

void Apply(const ir::IrInstruction& instruction, PairedSet& set, const IgnoreCaseOrderedMap<PairedSet>& outSets) {
    using namespace ir;
    if (const auto* phi = IrGetIf<IrPhi>(instruction)) {
        const int code = CodeOf(phi->Destination);
        if (code < 0) return;
        bool paired = true;
        for (const auto& [label, incoming] : *phi->Sources) {
            const int from = CodeOf(incoming);
            const auto found = outSets.find(label);
            if (from < 0 || found == outSets.end() || (found->second & Bit(from)) == 0) {
                paired = false;
                break;
            }
        }
        set = paired ? (set | Bit(code)) : (set & ~Bit(code));
    } else if (const auto* call = IrGetIf<IrCall>(instruction)) {
        // A guest callee's f1 is never taken as paired, even when it returns a paired scalar.
        if (ir::GuestTargetParser::IsGuestCallTarget(call->Target)) set &= ~F1;
        if (IsNullOrWhiteSpace(call->Destination)) return;
        const int code = CodeOf(call->Destination);
        if (code < 0) return;
        set = PpcFloatCallSemantics::IsPairedProducerTarget(call->Target) ? (set | Bit(code)) : (set & ~Bit(code));
    } else if (const auto* indirect = IrGetIf<IrIndirectCall>(instruction)) {
        set &= ~F1;
        Remove(indirect->Destination, set);
    } else if (const auto* assign = IrGetIf<IrAssign>(instruction)) {
        const int code = CodeOf(assign->Destination);
        if (code < 0) return;
        bool paired = false;
        if (assign->Value.IsRegister() && assign->Value.RegisterName.has_value()) {
            const int from = CodeOf(*assign->Value.RegisterName);
            paired = from >= 0 && (set & Bit(from)) != 0;
        }
        set = paired ? (set | Bit(code)) : (set & ~Bit(code));
    } else if (const auto* binary = IrGetIf<IrBinary>(instruction)) {
        Remove(binary->Destination, set);
    } else if (const auto* load = IrGetIf<IrLoad>(instruction)) {
        Remove(load->Destination, set);
    }
}

}  // namespace

bool PairedReturnInference::Infer(const ir::IrFunction& function, const ssa::IrCfg& graph,
                                  const representation::FunctionAbiClassification& classification) {
    if (!classification.ReturnRepresentation.IsFloat) return false;

    const auto& blocks = *function.Blocks;
    IgnoreCaseOrderedMap<PairedSet> inSets;
    IgnoreCaseOrderedMap<PairedSet> outSets;
    // Every block, the entry too, starts at the lattice's top (all paired), so the sweeps only
    // ever remove registers and end whatever the layout. The entry's IN is the caller's state
    // (nothing known paired) met with what its back edges bring, which is nothing either.
    std::vector<char> isEntry(blocks.size());
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        isEntry[i] = EqualsOrdinalIgnoreCase(blocks[i].Label, function.EntryLabel) ? 1 : 0;
        inSets.insert_or_assign(blocks[i].Label, AllRegisters);
        outSets.insert_or_assign(blocks[i].Label, AllRegisters);
    }

    // Predecessors other than the block itself, resolved once.
    std::vector<std::vector<std::string>> predecessors(blocks.size());
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        for (const std::string& label : graph.Predecessors(blocks[i].Label)) {
            if (!EqualsOrdinalIgnoreCase(label, blocks[i].Label)) predecessors[i].push_back(label);
        }
    }
    const auto outOf = [&](const std::string& label) {
        const auto found = outSets.find(label);
        return found == outSets.end() ? PairedSet{0} : found->second;
    };

    for (bool changed = true; changed;) {
        changed = false;
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            const ir::IrBasicBlock& block = blocks[i];
            PairedSet set = 0;
            if (!isEntry[i] && !predecessors[i].empty()) {
                set = outOf(predecessors[i].front());
                for (std::size_t k = 1; k < predecessors[i].size(); ++k) set &= outOf(predecessors[i][k]);
            }
            auto in = inSets.find(block.Label);
            if (in.value() != set) {
                in.value() = set;
                changed = true;
            }
            for (const ir::IrInstruction& instruction : *block.Instructions) Apply(instruction, set, outSets);
            auto out = outSets.find(block.Label);
            if (out.value() != set) {
                out.value() = set;
                changed = true;
            }
        }
    }

    bool anyReturn = false;
    for (const ir::IrBasicBlock& block : blocks) {
        if (block.Instructions->empty() || !ir::IrIs<ir::IrReturn>(block.Instructions->back())) continue;
        anyReturn = true;
        if ((outOf(block.Label) & F1) == 0) return false;
    }
    return anyReturn;
}

}  // namespace kavrel::core::analysis::abi
