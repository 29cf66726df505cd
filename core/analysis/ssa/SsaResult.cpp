// The use-def check of SSA results.
//
// Reads of guest registers, versioned or not, are always accepted: a register nobody wrote still
// holds its value from the function entry. So only the other names (temporaries) take part: they
// are numbered densely so that "available at this point" sets are bit sets of a few words per
// block, and register names are recognised by their shape and never numbered. Availability is a
// forward must-analysis: a block's IN is the AND of its predecessors' OUT, OUT is IN plus the
// block's definitions, iterated from all ones down to the greatest fixpoint, so a loop back edge
// does not take away what was defined before the loop. The entry block starts from every value it
// reads without defining it, which are the function's inputs. The entry block is fixed from the
// start (IN and OUT both at their final values) and every other block starts at all ones, so the
// sweeps only ever clear bits and stop, whatever the block order.

#include "core/analysis/ssa/SsaResult.h"

#include <algorithm>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "core/Errors.h"
#include "core/Text.h"
#include "core/analysis/ssa/FixedRegisterNames.h"
#include "core/analysis/ssa/FlatNameTable.h"
#include "core/ir/IrRegisterDataFlow.h"
#include "core/ir/IrText.h"
#include "core/ir/RegisterNameUtils.h"

namespace kavrel::core::analysis::ssa {

namespace {

using ir::IrRegisterDataFlow;

std::vector<std::string> BuildAbiRegisters() {
    std::vector<std::string> names;
    names.reserve(97);
    auto numbered = [&names](std::string_view prefix, int count) {
        for (int i = 0; i < count; ++i) {
            std::string name(prefix);
            name += std::to_string(i);
            names.push_back(std::move(name));
        }
    };
    numbered("r", 32);
    numbered("f", 32);
    numbered("cr", 8);
    numbered("gqr", 8);
    for (const char* name : {"cr", "lr", "ctr", "xer", "fpscr", "msr", "dar", "dsisr", "iccr", "tbr", "tbl", "tbu",
                             "hid0", "hid1", "hid2", "srr0", "srr1"}) {
        names.emplace_back(name);
    }
    return names;
}

bool TestBit(const std::uint64_t* bits, int number) noexcept {
    return ((bits[static_cast<std::size_t>(number) / 64] >> (static_cast<unsigned>(number) & 63u)) & 1u) != 0;
}
void SetBit(std::uint64_t* bits, int number) noexcept {
    bits[static_cast<std::size_t>(number) / 64] |= std::uint64_t{1} << (static_cast<unsigned>(number) & 63u);
}

// Whether a hardware base (at most five characters) is one of the guest registers, ignoring case.
bool IsGuestRegisterBase(std::string_view base) noexcept {
    const std::size_t size = base.size();
    if (size < 2 || size > 5) return false;
    char c[5];
    for (std::size_t i = 0; i < size; ++i) c[i] = ToLowerAscii(base[i]);
    const std::string_view lower(c, size);
    auto digit = [](char d, char last) { return d >= '0' && d <= last; };
    switch (size) {
        case 2:
            return ((c[0] == 'r' || c[0] == 'f') && digit(c[1], '9')) || lower == "cr" || lower == "lr";
        case 3:
            if ((c[0] == 'r' || c[0] == 'f') && digit(c[1], '3') && c[1] != '0' && digit(c[2], '9')) {
                return (c[1] - '0') * 10 + (c[2] - '0') <= 31;
            }
            if (c[0] == 'c' && c[1] == 'r' && digit(c[2], '7')) return true;
            return lower == "ctr" || lower == "xer" || lower == "msr" || lower == "dar" || lower == "tbr" ||
                   lower == "tbl" || lower == "tbu";
        case 4: {
            const std::string_view stem = lower.substr(0, 3);
            if (stem == "gqr") return digit(c[3], '7');
            if (stem == "hid") return digit(c[3], '2');
            if (stem == "srr") return digit(c[3], '1');
            return lower == "iccr";
        }
        default:
            return lower == "fpscr" || lower == "dsisr";
    }
}

// The test of IsGuestRegisterValue, inlined into the check, which asks it for every name read or
// written.
[[gnu::always_inline]] inline bool IsGuestRegisterName(std::string_view name) noexcept {
    // The hardware base of a name is what precedes its first "_" (a "_"-and-digits suffix is
    // stripped first, but that leaves the first "_" where it was); a name starting with "_" keeps
    // it in its base, which then names no register. Bases longer than five characters name none
    // either, so only the first six characters are looked at.
    if (name.empty() || name[0] == '_') return false;
    const std::size_t limit = name.size() < 6 ? name.size() : 6;
    std::size_t end = 1;
    while (end < limit && name[end] != '_') ++end;
    if (end == 6) return false;
    // The common registers, which most names are versions of, without the general test.
    if (FixedRegisterNumber(name.substr(0, end)) >= 0) return true;
    return IsGuestRegisterBase(name.substr(0, end));
}

}  // namespace

bool SsaResult::IsGuestRegisterValue(std::string_view name) noexcept { return IsGuestRegisterName(name); }

namespace {

// The check's per-function lists, kept by each thread from one function to the next so that
// checking a function allocates little; every check clears them first.
struct CheckWorkspace {
    FlatNameTable<false> Names;
    std::vector<std::uint32_t> Events;
    std::vector<std::size_t> EventStart;
    std::vector<int> Definitions;
    std::vector<std::size_t> DefinitionStart;
    std::vector<char> Known;
    std::vector<char> Defined;
    std::vector<std::size_t> PredecessorStart;
    std::vector<int> Predecessors;
};

CheckWorkspace& ThreadWorkspace() {
    thread_local CheckWorkspace workspace;
    return workspace;
}

// What the check does with a name, in the order it meets them: uses and definitions of ordinary
// instructions, sources and destinations of phis. A block's events are its names as numbers with
// the kind in the low two bits, so the check walks flat arrays and hashes every name only once.
enum class NameEvent : std::uint32_t { Use = 0, Definition = 1, PhiSource = 2, PhiDefinition = 3 };

std::uint32_t Event(int number, NameEvent kind) noexcept {
    return (static_cast<std::uint32_t>(number) << 2) | static_cast<std::uint32_t>(kind);
}


}  // namespace

const std::vector<std::string>& SsaResult::AbiRegisters() {
    static const std::vector<std::string> registers = BuildAbiRegisters();
    return registers;
}

const IgnoreCaseOrderedSet& SsaResult::AbiRegisterSet() {
    static const IgnoreCaseOrderedSet set(AbiRegisters().begin(), AbiRegisters().end());
    return set;
}

const std::vector<std::string>& SsaResult::AbiSeedNames() {
    static const std::vector<std::string> seeds = [] {
        std::vector<std::string> names;
        names.reserve(AbiRegisters().size() * 2);
        for (const std::string& name : AbiRegisters()) {
            names.push_back(name);
            names.push_back(name + "_0");
        }
        return names;
    }();
    return seeds;
}

const OrdinalOrderedMap<int>& SsaResult::AbiSeedIndices() {
    static const OrdinalOrderedMap<int> indices = [] {
        OrdinalOrderedMap<int> map;
        const std::vector<std::string>& names = AbiSeedNames();
        for (std::size_t i = 0; i < names.size(); ++i) map.emplace(names[i], static_cast<int>(i));
        return map;
    }();
    return indices;
}

const std::array<std::uint64_t, SsaResult::AbiSeedWordCount>& SsaResult::AbiSeedMask() {
    static const std::array<std::uint64_t, AbiSeedWordCount> mask = [] {
        std::array<std::uint64_t, AbiSeedWordCount> words{};
        const std::size_t count = AbiSeedNames().size();
        for (std::size_t bit = 0; bit < count; ++bit) words[bit / 64] |= std::uint64_t{1} << (bit % 64);
        return words;
    }();
    return mask;
}

void SsaResult::ValidateUseDef() const {
    if (Cfg == nullptr) {
        throw InvalidOperationError("The SSA result has no control-flow graph.");
    }
    const std::vector<ir::IrBasicBlock>& blocks = *Function.Blocks;
    const std::size_t n = blocks.size();
    std::size_t instructionCount = 0;
    for (const ir::IrBasicBlock& block : blocks) instructionCount += block.Instructions->size();

    // Numbering, definitions and every block's events, of names other than guest registers. A
    // name is known when it is defined somewhere or is read in the entry block; reads of any other
    // name are never available (a block no path reaches starts with every bit set, so the bits
    // alone would accept them).
    CheckWorkspace& work = ThreadWorkspace();
    FlatNameTable<false>& names = work.Names;
    names.Clear();
    std::vector<std::uint32_t>& events = work.Events;
    events.clear();
    events.reserve(instructionCount);
    std::vector<std::size_t>& eventStart = work.EventStart;
    eventStart.assign(n + 1, 0);
    std::vector<int>& definitions = work.Definitions;
    definitions.clear();
    definitions.reserve(instructionCount / 4);
    std::vector<std::size_t>& definitionStart = work.DefinitionStart;
    definitionStart.assign(n + 1, 0);
    std::vector<char>& known = work.Known;
    known.clear();
    known.reserve(instructionCount / 4);
    auto markKnown = [&known](int number) {
        if (static_cast<std::size_t>(number) >= known.size()) known.resize(static_cast<std::size_t>(number) + 1, 0);
        known[static_cast<std::size_t>(number)] = 1;
    };
    // When the graph lists exactly these labels in this order, its own indices are the blocks' and
    // the labels are known to be distinct.
    bool sameOrder = Cfg->BlockCount() == n;
    for (std::size_t i = 0; sameOrder && i < n; ++i) sameOrder = Cfg->LabelAt(static_cast<int>(i)) == blocks[i].Label;
    std::unordered_map<std::string, int, OrdinalHash, OrdinalEqual> labelIndex;
    if (!sameOrder) labelIndex.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        eventStart[i] = events.size();
        definitionStart[i] = definitions.size();
        for (const ir::IrInstruction& instruction : *blocks[i].Instructions) {
            switch (ir::KindOf(instruction)) {
                case ir::IrInstructionKind::TracePpc:
                case ir::IrInstructionKind::Comment:
                case ir::IrInstructionKind::Jump:
                case ir::IrInstructionKind::Undefined:
                    continue;  // records that name no value (the most common are the traces)
                default:
                    break;
            }
            const bool isPhi = ir::IrIs<ir::IrPhi>(instruction);
            IrRegisterDataFlow::ForEachUse(instruction, [&](std::string_view name) {
                if (IsGuestRegisterName(name)) return;
                events.push_back(Event(names.Intern(name), isPhi ? NameEvent::PhiSource : NameEvent::Use));
            });
            IrRegisterDataFlow::ForEachDefinition(instruction, [&](std::string_view name) {
                if (IsGuestRegisterName(name)) return;
                const int number = names.Intern(name);
                definitions.push_back(number);
                markKnown(number);
                events.push_back(Event(number, isPhi ? NameEvent::PhiDefinition : NameEvent::Definition));
            });
        }
        if (!sameOrder && !labelIndex.emplace(blocks[i].Label, static_cast<int>(i)).second) {
            throw DuplicateKeyError(blocks[i].Label);
        }
    }
    eventStart[n] = events.size();
    definitionStart[n] = definitions.size();

    // The entry block: exactly one block labelled exactly like the entry label.
    std::size_t entry = n;
    for (std::size_t i = 0; i < n; ++i) {
        if (blocks[i].Label != Function.EntryLabel) continue;
        if (entry != n) throw InvalidOperationError("Sequence contains more than one matching element");
        entry = i;
    }
    if (entry == n) throw InvalidOperationError("Sequence contains no matching element");
    std::vector<int> entryUses;
    for (std::size_t e = eventStart[entry]; e < eventStart[entry + 1]; ++e) {
        const auto kind = static_cast<NameEvent>(events[e] & 3u);
        if (kind != NameEvent::Use && kind != NameEvent::PhiSource) continue;
        const int number = static_cast<int>(events[e] >> 2);
        markKnown(number);
        entryUses.push_back(number);
    }
    known.resize(static_cast<std::size_t>(names.End()), 0);

    // Every name defined in the entry block ahead of each of its uses there, and nowhere else (a
    // function whose only other names are what its entry records): the entry dominates every block,
    // so every read is available and the fixpoint below would only say so.
    if (!events.empty() && definitionStart[entry + 1] - definitionStart[entry] == definitions.size()) {
        std::vector<char>& defined = work.Defined;
        defined.assign(static_cast<std::size_t>(names.End()), 0);
        bool ordered = true;
        for (std::size_t e = eventStart[entry]; ordered && e < eventStart[entry + 1]; ++e) {
            const auto number = static_cast<std::size_t>(events[e] >> 2);
            const auto kind = static_cast<NameEvent>(events[e] & 3u);
            if (kind == NameEvent::Definition || kind == NameEvent::PhiDefinition) {
                defined[number] = 1;
            } else {
                ordered = defined[number] != 0;
            }
        }
        for (std::size_t e = 0; ordered && e < events.size(); ++e) ordered = defined[events[e] >> 2] != 0;
        if (ordered) return;
    }

    // Bit sets: W words per block, blocks side by side in three flat arrays.
    const std::size_t words = (static_cast<std::size_t>(names.End()) + 63) / 64;
    std::vector<std::uint64_t> defs(n * words, 0);
    std::vector<std::uint64_t> in(n * words, ~std::uint64_t{0});
    std::vector<std::uint64_t> out(n * words, ~std::uint64_t{0});
    auto row = [words](std::vector<std::uint64_t>& sets, std::size_t block) { return sets.data() + block * words; };
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t d = definitionStart[i]; d < definitionStart[i + 1]; ++d) {
            SetBit(row(defs, i), definitions[d]);
        }
    }
    std::vector<std::uint64_t> entryIn(words, 0);
    for (int number : entryUses) {
        if (!TestBit(row(defs, entry), number)) SetBit(entryIn.data(), number);
    }
    // The entry's IN never changes, so its OUT starts at its final value, IN plus its definitions.
    // Starting it at IN alone would let the first sweep raise it after blocks laid out before the
    // entry had already read the lower value: the sweeps would then no longer descend from the top,
    // and could settle on a smaller fixpoint (rejecting valid code) or alternate for ever.
    std::copy(entryIn.begin(), entryIn.end(), row(in, entry));
    for (std::size_t w = 0; w < words; ++w) row(out, entry)[w] = entryIn[w] | row(defs, entry)[w];

    // Predecessors by index, one entry per edge (the phi check reads them all; the fixpoint skips
    // self-edges), every block's side by side.
    std::vector<std::size_t>& predecessorStart = work.PredecessorStart;
    predecessorStart.assign(n + 1, 0);
    std::vector<int>& predecessors = work.Predecessors;
    predecessors.clear();
    for (std::size_t i = 0; i < n; ++i) {
        predecessorStart[i] = predecessors.size();
        if (sameOrder) {
            const std::vector<int>& indices = Cfg->PredecessorIndices(static_cast<int>(i));
            predecessors.insert(predecessors.end(), indices.begin(), indices.end());
            continue;
        }
        for (const std::string& label : Cfg->Predecessors(blocks[i].Label)) {
            auto it = labelIndex.find(label);
            if (it == labelIndex.end()) {
                throw KeyNotFoundError("The given key '" + label + "' was not present in the dictionary.");
            }
            predecessors.push_back(it->second);
        }
    }
    predecessorStart[n] = predecessors.size();
    // Without names other than registers every read is accepted.
    if (events.empty()) return;

    // Greatest fixpoint of availability.
    std::vector<std::uint64_t> scratch(words);
    bool changed = true;
    while (changed) {
        changed = false;
        for (std::size_t i = 0; i < n; ++i) {
            bool any = false;
            if (i == entry) {
                std::copy(entryIn.begin(), entryIn.end(), scratch.begin());
                any = true;
            } else {
                for (std::size_t k = predecessorStart[i]; k < predecessorStart[i + 1]; ++k) {
                    const std::size_t p = static_cast<std::size_t>(predecessors[k]);
                    if (p == i) continue;
                    const std::uint64_t* other = row(out, p);
                    if (!any) {
                        std::copy(other, other + words, scratch.begin());
                        any = true;
                    } else {
                        for (std::size_t w = 0; w < words; ++w) scratch[w] &= other[w];
                    }
                }
            }
            if (!any) {
                const std::uint64_t* own = row(in, i);
                std::copy(own, own + words, scratch.begin());
            }
            std::uint64_t* blockIn = row(in, i);
            std::uint64_t* blockOut = row(out, i);
            const std::uint64_t* blockDefs = row(defs, i);
            for (std::size_t w = 0; w < words; ++w) {
                if (scratch[w] != blockIn[w]) {
                    blockIn[w] = scratch[w];
                    changed = true;
                }
                const std::uint64_t produced = scratch[w] | blockDefs[w];
                if (produced != blockOut[w]) {
                    blockOut[w] = produced;
                    changed = true;
                }
            }
        }
    }

    // Check every read in order.
    std::vector<std::uint64_t> available(words);
    std::vector<std::uint64_t> incoming(words);
    auto isAvailable = [&known](const std::vector<std::uint64_t>& bits, int number) {
        return known[static_cast<std::size_t>(number)] != 0 && TestBit(bits.data(), number);
    };
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& label = blocks[i].Label;
        const std::uint64_t* blockIn = row(in, i);
        std::copy(blockIn, blockIn + words, available.begin());
        bool incomingBuilt = false;
        for (std::size_t e = eventStart[i]; e < eventStart[i + 1]; ++e) {
            const int number = static_cast<int>(events[e] >> 2);
            switch (static_cast<NameEvent>(events[e] & 3u)) {
                case NameEvent::PhiSource: {
                    if (!incomingBuilt) {
                        std::fill(incoming.begin(), incoming.end(), 0);
                        for (std::size_t k = predecessorStart[i]; k < predecessorStart[i + 1]; ++k) {
                            const std::uint64_t* predOut = row(out, static_cast<std::size_t>(predecessors[k]));
                            for (std::size_t w = 0; w < words; ++w) incoming[w] |= predOut[w];
                        }
                        incomingBuilt = true;
                    }
                    if (isAvailable(incoming, number)) break;
                    throw InvalidOperationError("Use of " + std::string(names.NameOf(number)) + " in phi at block " +
                                                label + " has no incoming definition.");
                }
                case NameEvent::Use: {
                    if (isAvailable(available, number)) break;
                    throw InvalidOperationError("Use of " + std::string(names.NameOf(number)) + " in block " + label +
                                                " has no dominating definition.");
                }
                case NameEvent::Definition:
                case NameEvent::PhiDefinition:
                    SetBit(available.data(), number);
                    break;
            }
        }
    }
}

std::string SsaResult::ToString() const {
    return "SsaResult { Function = " + ir::ToString(Function) + ", Cfg = " + (Cfg ? "IrCfg" : "") + " }";
}

std::size_t HashValue(const SsaResult& result) noexcept {
    std::size_t seed = std::hash<std::string_view>{}("SsaResult");
    ir::HashCombine(seed, ir::HashValue(result.Function));
    ir::HashCombine(seed, std::hash<const IrCfg*>{}(result.Cfg.get()));
    return seed;
}

}  // namespace kavrel::core::analysis::ssa
