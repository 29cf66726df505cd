/*
 * Finds guest addresses worth translating from one discovered function: call and branch targets
 * outside its own instructions, calls left in its linear IR, and constants that look like code
 * pointers. Constants are tracked in list order in a register-to-value map that follows
 * li/lis/addi/addis/ori/oris and register moves, forgets a register once something else writes it,
 * and forgets r3–r12 after a call. A value counts as a pointer only when it is stored, returned in
 * r3 or passed in an argument register at a call or branch. It must also be word-aligned inside a
 * DOL Text section and, when asked, decode as a real instruction there. Swallowed sibling entries
 * are branch targets inside the function whose first instruction is stwu r1.
 */
#include "core/program/DiscoveryHeuristics.h"

#include "core/Errors.h"
#include "core/Text.h"
#include "core/disassembly/PpcDecoder.h"
#include "core/disassembly/PpcInstructionFields.h"
#include "core/disassembly/PpcNameTables.h"
#include "core/ir/GuestTargetParser.h"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>

namespace kavrel::core::program {

namespace {

using core::disassembly::PpcInstruction;
using core::disassembly::PpcImmediateOperand;
using core::disassembly::PpcRegisterOperand;

// Lower-cased so that map keys match whatever case the decoder used.
std::optional<std::string> TryGetReg(const PpcInstruction& instruction, std::size_t i) {
    if (i >= instruction.Operands.size()) return std::nullopt;
    const auto* reg = std::get_if<PpcRegisterOperand>(&instruction.Operands[i]);
    if (reg == nullptr) return std::nullopt;
    return core::ToLowerInvariant(reg->Name);
}

std::optional<std::int32_t> TryGetImm(const PpcInstruction& instruction, std::size_t i) {
    if (i >= instruction.Operands.size()) return std::nullopt;
    const auto* imm = std::get_if<PpcImmediateOperand>(&instruction.Operands[i]);
    if (imm == nullptr) return std::nullopt;
    return imm->Value;
}

// The base of an addi/addis/ori/oris source: r0 reads as 0 in all four forms.
std::optional<std::uint32_t> TryGetBaseValue(const DiscoveryHeuristics::ConstantMap& map, const std::string& source) {
    // Example: addi r3,r0,8 gives 8 even when a value for r0 is tracked.
    if (source == "r0") return 0u;
    const auto found = map.find(source);
    if (found == map.end()) return std::nullopt;
    return found->second;
}

// Anything else that names a register first writes it, except stores, branches and compares.
void TryWritesDest(const PpcInstruction& instruction, DiscoveryHeuristics::ConstantMap& map) {
    const std::optional<std::string> destination = TryGetReg(instruction, 0);
    if (!destination) return;
    const std::string mnemonic = core::ToLowerInvariant(instruction.Mnemonic);
    // A first register of a store, branch or compare is read, not written, so it keeps its value.
    if (mnemonic.starts_with("st") || mnemonic.starts_with("b") || mnemonic.starts_with("cmp")) return;
    map.erase(*destination);
}

// The base register of a D-form load or store, or of an `addi` that adds a displacement to it: the
// register an address is computed from.
std::optional<std::uint32_t> AddressBase(std::uint32_t word) {
    // Primary opcodes 32–55 are the D-form loads and stores; 14 is addi, counted only with a
    // nonzero displacement. rA = 0 reads as zero, so no base is reported.
    const std::uint32_t primary = core::disassembly::Primary(word);
    const std::uint32_t base = core::disassembly::FieldA(word);
    if (base == 0) return std::nullopt;
    if ((primary >= 32 && primary <= 55) || (primary == 14 && (word & 0xFFFFu) != 0)) return base;
    return std::nullopt;
}

// Two's-complement wrap to 32 bits: -4 becomes 0xFFFFFFFC, and 0x1'0000'0004 becomes 4.
std::uint32_t Wrap(std::int64_t value) { return static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)); }

// The instructions of a discovery by address. A walk lists them strictly ascending, so they are
// searched in place; any other list is searched through its addresses sorted once, the first
// listed instruction standing for an address that repeats.
class InstructionsByAddress {
public:
    // Strictly ascending: a repeated address also sends the list to the sorted path.
    explicit InstructionsByAddress(std::span<const PpcInstruction> instructions) : instructions_(instructions) {
        const bool ascending =
            std::adjacent_find(instructions.begin(), instructions.end(), [](const PpcInstruction& a, const PpcInstruction& b) {
                return a.Address >= b.Address;
            }) == instructions.end();
        if (ascending) return;
        sorted_.reserve(instructions.size());
        for (std::size_t i = 0; i < instructions.size(); ++i) sorted_.push_back({instructions[i].Address, i});
        // stable_sort keeps equal addresses in list order, so lower_bound lands on the first
        // listed one.
        std::stable_sort(sorted_.begin(), sorted_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        searchSorted_ = true;
    }

    const PpcInstruction* Find(std::uint32_t address) const {
        if (searchSorted_) {
            const auto found = std::lower_bound(sorted_.begin(), sorted_.end(), address,
                                                [](const auto& entry, std::uint32_t value) { return entry.first < value; });
            return found != sorted_.end() && found->first == address ? &instructions_[found->second] : nullptr;
        }
        const auto found = std::lower_bound(
            instructions_.begin(), instructions_.end(), address,
            [](const PpcInstruction& instruction, std::uint32_t value) { return instruction.Address < value; });
        return found != instructions_.end() && found->Address == address ? &*found : nullptr;
    }

private:
    std::span<const PpcInstruction> instructions_;
    std::vector<std::pair<std::uint32_t, std::size_t>> sorted_;
    bool searchSorted_ = false;
};

}  // namespace

// The DOL is reached through a callback, called at most once, from the first ExecutableRanges.
DiscoveryHeuristics::DiscoveryHeuristics(std::function<const core::image::DolFile*()> dol,
                                         std::shared_ptr<const core::image::ProgramImage> image)
    : dol_(std::move(dol)), image_(std::move(image)) {}

std::vector<std::uint32_t> DiscoveryHeuristics::DiscoverDiscoveryTranslationTargets(
    const core::translation::FunctionDiscoveryResult& discovery, std::vector<TargetKind>* kinds) const {
    return DiscoverTranslationTargetsCore(*discovery.Instructions, discovery.LinearIr, kinds);
}

std::vector<std::uint32_t> DiscoveryHeuristics::DiscoverTranslationTargetsCore(
    std::span<const PpcInstruction> instructions, const core::ir::IrFunction& linearIr,
    std::vector<TargetKind>* kinds) const {
    // result keeps first-yield order and yielded drops repeats, so an address keeps the kind from
    // the pass that found it first: instructions, then pointer constants, then IR calls.
    std::vector<std::uint32_t> result;
    std::unordered_set<std::uint32_t> yielded;
    if (kinds != nullptr) kinds->clear();
    const auto yield = [&](std::uint32_t address, TargetKind kind) {
        if (!yielded.insert(address).second) return;
        result.push_back(address);
        if (kinds != nullptr) kinds->push_back(kind);
    };

    const InstructionsByAddress own(instructions);

    for (const PpcInstruction& instruction : instructions) {
        // A link to the next instruction only sets LR (the lifter makes no call of it): its target
        // is the next instruction of this function, not the start of another. A link whose target
        // reads it is no call either (the walk cleared its IsCall): it counts as the branch it is.
        if (instruction.BranchTargets.empty() || instruction.LinksToNextInstruction()) continue;
        // Calls always count; an unconditional branch counts only when some target lies outside
        // this function's instructions, and then all its targets are yielded, inside ones
        // included.
        bool take = instruction.IsCall;
        if (!take && instruction.IsUnconditionalBranch()) {
            for (const std::uint32_t target : instruction.BranchTargets) {
                if (own.Find(target) == nullptr) {
                    take = true;
                    break;
                }
            }
        }
        if (!take) continue;
        const TargetKind kind = instruction.IsCall ? TargetKind::Call : TargetKind::Branch;
        for (const std::uint32_t target : instruction.BranchTargets) yield(target, kind);
    }

    // requireFunctionStart is true here, so a constant must also decode as a real instruction to
    // be yielded.
    for (const std::uint32_t address : DiscoverCallbackTargetsCore(instructions, ArgumentRegisters(), true)) {
        yield(address, TargetKind::Pointer);
    }

    // Calls in the IR whose target text does not parse as an address are skipped.
    for (const auto& block : *linearIr.Blocks) {
        for (const auto& instruction : *block.Instructions) {
            const auto* call = std::get_if<core::ir::IrCall>(&instruction);
            if (call == nullptr) continue;
            std::uint32_t address = 0;
            if (core::ir::GuestTargetParser::TryParseAddress(call->Target, address)) yield(address, TargetKind::Call);
        }
    }
    return result;
}

const std::vector<std::string>& DiscoveryHeuristics::ArgumentRegisters() {
    // r3–r10, the registers offered as call arguments by the pointer scan.
    static const std::vector<std::string> registers{"r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10"};
    return registers;
}

std::vector<std::uint32_t> DiscoveryHeuristics::DiscoverCallbackTargetsCore(std::span<const PpcInstruction> instructions,
                                                                            std::span<const std::string> argumentRegisters,
                                                                            bool requireFunctionStart) const {
    std::vector<std::uint32_t> result;
    ConstantMap map;
    // The registers whose constant an address was computed from, with that constant: the address of
    // data or the high half of one (`lis r9,x@ha; addi r3,r9,x@l`, where r9 alone may fall inside
    // the code), not a pointer to a function, while the register still holds it.
    ConstantMap bases;
    // A register yields its constant only when it is tracked and does not still hold the value
    // recorded as an address base. Example: lis r9,0x8000 then lwz r0,8(r9) records r9 =
    // 0x80000000 as a base, so a later stw r9 is ignored.
    const auto accept = [&](const std::string& reg) {
        const auto found = map.find(reg);
        if (found == map.end()) return;
        if (const auto base = bases.find(reg); base != bases.end() && base->second == found->second) return;
        const std::uint32_t value = found->second;
        if (LooksExecutable(value) && (!requireFunctionStart || LooksLikeFunctionStart(value))) result.push_back(value);
    };
    for (const PpcInstruction& instruction : instructions) {
        // Bases are recorded before TrackConstants, so for addi r9,r9,4 the old r9 is the base and
        // the new sum is still accepted later.
        if (const std::optional<std::uint32_t> base = map.empty() ? std::nullopt : AddressBase(instruction.Word)) {
            const std::string reg(core::disassembly::kGprNames[*base]);
            if (const auto found = map.find(reg); found != map.end()) bases[reg] = found->second;
        }
        TrackConstants(instruction, map);

        // In a store the first register operand is the value being stored.
        if (IsStoreMnemonic(instruction.Mnemonic)) {
            if (const std::optional<std::string> source = TryGetReg(instruction, 0)) accept(*source);
        }
        // r3 carries the return value.
        if (instruction.IsReturn) accept("r3");
        // A link to the next instruction, or to code that reads the link, passes nothing and leaves
        // the argument registers as they are.
        if ((instruction.IsCall || instruction.IsUnconditionalBranch()) && instruction.BranchTargets.size() == 1 &&
            !instruction.LinksToNextInstruction() && !instruction.SetsLinkAndJumps()) {
            // Every argument register is offered before the volatile ones are forgotten, since the
            // callee may overwrite them.
            for (const std::string& reg : argumentRegisters) accept(reg);
            ClearVolatileAfterCall(map);
        }
    }
    return result;
}

std::vector<std::uint32_t> DiscoveryHeuristics::DiscoverSwallowedSiblingEntries(
    const core::translation::FunctionDiscoveryResult& discovery) {
    const InstructionsByAddress byAddress(*discovery.Instructions);
    std::vector<std::uint32_t> result;
    for (const PpcInstruction& instruction : *discovery.Instructions) {
        // The target of a link that is read is this function's own code, whatever it starts with.
        if (!instruction.IsUnconditionalBranch() || instruction.SetsLinkAndJumps()) continue;
        for (const std::uint32_t target : instruction.BranchTargets) {
            // The function's own entry is never reported.
            if (target == discovery.EntryPoint) continue;
            const PpcInstruction* found = byAddress.Find(target);
            if (found == nullptr) continue;
            const PpcInstruction& landing = *found;
            // stwu r1,… opens a stack frame; each branch to such a target reports it, so one
            // target can appear more than once.
            if (!core::EqualsOrdinalIgnoreCase(landing.Mnemonic, "stwu")) continue;
            const std::string operands = landing.OperandText();
            if (operands.size() >= 3 && core::StartsWithOrdinalIgnoreCase(operands, "r1,")) result.push_back(target);
        }
    }
    return result;
}

const std::vector<DiscoveryHeuristics::ExecutableRange>& DiscoveryHeuristics::ExecutableRanges() const {
    // Built once per object; with no callback or a null DOL the list stays empty and
    // LooksExecutable rejects every address.
    std::call_once(rangesOnce_, [this] {
        const core::image::DolFile* dol = dol_ ? dol_() : nullptr;
        if (dol == nullptr) return;
        for (const auto& section : dol->Sections) {
            if (section.Kind != core::image::DolSectionKind::Text || section.Size == 0) continue;
            // End is exclusive and computed in 64 bits: a section at 0xFFFFF000 of size 0x1000
            // ends exactly at 2^32 and is accepted, while one byte more throws.
            const std::uint64_t end = static_cast<std::uint64_t>(section.Address) + section.Size;
            if (end > 0x1'0000'0000ull) {
                throw core::OverflowError("Text section at 0x" + core::FormatHex8(section.Address) +
                                          " ends beyond the 32-bit address space.");
            }
            ranges_.push_back({section.Address, end});
        }
    });
    return ranges_;
}

bool DiscoveryHeuristics::LooksExecutable(std::uint32_t address) const {
    // Only word-aligned addresses can start an instruction.
    if ((address & 3u) != 0) return false;
    for (const ExecutableRange& range : ExecutableRanges()) {
        if (range.Start <= address && address < range.End) return true;
    }
    return false;
}

bool DiscoveryHeuristics::LooksLikeFunctionStart(std::uint32_t address) const {
    // Reads the big-endian word at the address from the image.
    if (!image_ || !image_->Contains(address, 4)) return false;
    const auto memory = image_->Memory();
    const auto offset = static_cast<std::size_t>(image_->GetOffset(address, 4));
    const std::uint32_t word = (static_cast<std::uint32_t>(memory[offset]) << 24) |
                               (static_cast<std::uint32_t>(memory[offset + 1]) << 16) |
                               (static_cast<std::uint32_t>(memory[offset + 2]) << 8) |
                               static_cast<std::uint32_t>(memory[offset + 3]);
    // All-zero and all-one words are rejected without decoding.
    if (word == 0 || word == 0xFFFFFFFFu) return false;
    const PpcInstruction decoded = core::disassembly::PpcDecoder::Decode(address, word);
    // A mnemonic beginning "unk" marks a word the decoder could not read; a mnemonic shorter than
    // three letters cannot begin that way and passes.
    return decoded.Mnemonic.size() < 3 || !core::StartsWithOrdinalIgnoreCase(decoded.Mnemonic, "unk");
}

void DiscoveryHeuristics::TrackConstants(const PpcInstruction& instruction, ConstantMap& map) {
    const std::string_view mnemonic = instruction.Mnemonic;
    // Every other instruction only copies or forgets what the map holds: nothing to do while it
    // holds nothing, which is most of the time.
    if (map.empty() && mnemonic != "li" && mnemonic != "lis" && mnemonic != "addi" && mnemonic != "addis" &&
        mnemonic != "ori" && mnemonic != "oris") {
        return;
    }
    // Moves go first, since mr/or copies a tracked value instead of forgetting it.
    if (TryHandleMove(instruction, map)) return;
    const std::optional<std::string> destination = TryGetReg(instruction, 0);
    if (destination) {
        if (mnemonic == "li" || mnemonic == "lis") {
            if (const std::optional<std::int32_t> imm = TryGetImm(instruction, 1)) {
                // li sign-extends its immediate, and lis puts its low 16 bits in the high half: li
                // r3,-1 gives 0xFFFFFFFF, and lis r9,-32768 gives 0x80000000.
                map[*destination] = mnemonic == "li" ? static_cast<std::uint32_t>(*imm)
                                                     : (static_cast<std::uint32_t>(*imm) & 0xFFFFu) << 16;
                return;
            }
        } else if (mnemonic == "addi" || mnemonic == "addis" || mnemonic == "ori" || mnemonic == "oris") {
            const std::optional<std::string> source = TryGetReg(instruction, 1);
            const std::optional<std::int32_t> imm = TryGetImm(instruction, 2);
            if (source && imm) {
                const std::optional<std::uint32_t> base = TryGetBaseValue(map, *source);
                // An untracked source makes the destination unknown.
                if (!base) {
                    map.erase(*destination);
                    return;
                }
                const auto low = static_cast<std::uint32_t>(*imm) & 0xFFFFu;
                std::uint32_t value = 0;
                if (mnemonic == "addi") {
                    // Example: addi r3,r9,-4 with r9 = 0x80000000 gives 0x7FFFFFFC; addis adds imm
                    // × 0x10000 the same way, wrapping.
                    value = Wrap(static_cast<std::int64_t>(*base) + *imm);
                } else if (mnemonic == "addis") {
                    value = Wrap(static_cast<std::int64_t>(*base) + static_cast<std::int64_t>(*imm) * 0x10000);
                } else if (mnemonic == "ori") {
                    // ori takes only the low 16 bits of its immediate, and oris shifts the
                    // immediate up 16 bits, with the 32-bit wrap dropping anything above.
                    value = *base | low;
                } else {
                    value = Wrap(static_cast<std::int64_t>(*imm) * 0x10000) | *base;
                }
                map[*destination] = value;
                return;
            }
        }
    }
    // Reached by every other instruction and by a constant form whose operands did not parse: its
    // destination is forgotten.
    TryWritesDest(instruction, map);
}

// True means the instruction was a register copy and the map is updated; or rA,rS,rB with rB
// different from rS returns false, and its destination is forgotten later.
bool DiscoveryHeuristics::TryHandleMove(const PpcInstruction& instruction, ConstantMap& map) {
    // The decoder writes "mr" with the or's three operands (rA, rS, rS); a two-operand "mr" is the
    // same move.
    const std::size_t operands = instruction.Operands.size();
    const bool isMr = core::EqualsOrdinalIgnoreCase(instruction.Mnemonic, "mr") && (operands == 2 || operands == 3);
    const bool isOr = core::EqualsOrdinalIgnoreCase(instruction.Mnemonic, "or") && operands == 3;
    if (!isMr && !isOr) return false;
    const std::optional<std::string> destination = TryGetReg(instruction, 0);
    const std::optional<std::string> source = TryGetReg(instruction, 1);
    if (!destination || !source) return false;
    if (operands == 3) {
        const std::optional<std::string> second = TryGetReg(instruction, 2);
        if (!second || *second != *source) return false;
    }
    if (const auto found = map.find(*source); found != map.end()) {
        map[*destination] = found->second;
    } else {
        map.erase(*destination);
    }
    return true;
}

void DiscoveryHeuristics::ClearVolatileAfterCall(ConstantMap& map) {
    // Only r3–r12 are forgotten; any other tracked register, r0 included, keeps its value across
    // the call.
    for (const char* reg : {"r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11", "r12"}) map.erase(reg);
}

// Counts stw- and std-prefixed mnemonics such as stw, stwu, stwx and std; stb or sth is not
// counted.
bool DiscoveryHeuristics::IsStoreMnemonic(std::string_view mnemonic) noexcept {
    return mnemonic.size() >= 3 && (mnemonic.starts_with("stw") || mnemonic.starts_with("std"));
}

}  // namespace kavrel::core::program
