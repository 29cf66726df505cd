#pragma once

// Which register names are still read on entry to each block of the function being emitted: a
// backward live-in fixpoint over the emitted graph. Two emitter concerns ask for it: the paired
// form normalisation on control-flow edges (only a live FPR is converted) and the leaf register
// cache (only a live cached register is loaded at entry).
//
// The universe is open: every name an IR register value carries takes part, guest register or
// temporary, compared by its version-stripped base and without regard to case ("R3" is "r3").
// Guest calls use and define what the callee contract says (everything without one, or with the
// full synchronisation fence); a helper call adds its hidden GPR reads and writes; an inlined
// save/restore run adds exactly the registers it stores or loads. A return uses the registers a
// leaf cache writes back there.
//
// Only a callee's definite writes are definitions here: a register it writes on some paths only
// (its contract has it as a possible write, and as read before written only where its paths join
// in a phi) keeps the caller's value on the others, so it stays live across the call. Functions
// with a leaf cache do call guest code (state-free callees) and rely on that: a register the cache
// did not load at entry would read as garbage after the call. The paired-form normalisation asks
// without a contract map, so there every guest call uses and defines every register.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/OrderedContainers.h"
#include "core/analysis/ssa/IrCfg.h"
#include "core/ir/IrFunction.h"
#include "core/translation/TranslationOptions.h"

namespace kavrel::core::codegen {

using LiveRegisterSet = IgnoreCaseOrderedSet;

// The live-in set of every block as a bit row over the function's register numbering: r0-r31 are
// 0-31, f0-f31 are 32-63 (whatever the letter case), and every other base name gets the next
// number when the analysis first meets it. Blocks are numbered by their position in the function,
// which is the graph's index of a graph built from that function.
class RegisterLiveness {
public:
    static constexpr int FixedRegisterCount = 64;

    RegisterLiveness() = default;
    // `rows`: `words` words per block; `otherNames`: the names of the numbers from
    // FixedRegisterCount on.
    RegisterLiveness(std::size_t words, std::vector<std::uint64_t> rows, std::vector<std::string> otherNames)
        : words_(words), rows_(std::move(rows)), otherNames_(std::move(otherNames)) {}

    std::size_t BlockCount() const noexcept { return words_ == 0 ? 0 : rows_.size() / words_; }

    bool IsLiveIn(int block, int number) const noexcept {
        const std::size_t at = static_cast<std::size_t>(number);
        return ((rows_[static_cast<std::size_t>(block) * words_ + at / 64] >> (at % 64)) & 1u) != 0;
    }
    bool IsGprLiveIn(int block, int n) const noexcept { return IsLiveIn(block, n); }
    bool IsFprLiveIn(int block, int n) const noexcept { return IsLiveIn(block, 32 + n); }
    // Any base name, compared ignoring case.
    bool IsLiveIn(int block, std::string_view name) const;
    // The names live on entry, by ascending number ("r" + n and "f" + n for the fixed ones, other
    // names as first met).
    std::vector<std::string> LiveInNames(int block) const;

    // The number of a base name in this numbering: a fixed register's, or -1 when it is not fixed.
    static int FixedNumber(std::string_view name) noexcept;

private:
    std::size_t words_ = 0;
    std::vector<std::uint64_t> rows_{};
    // Names of the numbers from FixedRegisterCount on.
    std::vector<std::string> otherNames_{};
};

// The registers a leaf register cache writes back before every return (empty without a cache).
struct ReturnFlushRegisters {
    std::set<std::int32_t> WrittenGprs{};
    std::set<std::int32_t> WrittenFprs{};
};

// Bit n: register n.
struct GuestCallEffectPair {
    std::uint32_t Uses = 0;
    std::uint32_t Defs = 0;

    bool operator==(const GuestCallEffectPair&) const = default;
};

class RegisterLivenessAnalysis {
public:
    RegisterLivenessAnalysis() = delete;

    using ContractMap = translation::TranslationOptions::ContractMap;

    // `contracts` may be null: every guest call then uses and defines every GPR and FPR.
    static RegisterLiveness ComputeRegisterLiveness(const ir::IrFunction& function, const analysis::ssa::IrCfg& cfg,
                                                    const ReturnFlushRegisters& flush, const ContractMap* contracts);

    // From the names live after the instruction to those live before it.
    static void ApplyLivenessTransfer(const ir::IrInstruction& instruction, LiveRegisterSet& live,
                                      const ReturnFlushRegisters& flush, const ContractMap* contracts);

    // The names the instruction reads / defines, base names, in a fixed order (duplicates kept).
    static std::vector<std::string> InstructionRegisterUsesForLiveness(const ir::IrInstruction& instruction,
                                                                       const ReturnFlushRegisters& flush,
                                                                       const ContractMap* contracts);
    static std::vector<std::string> InstructionRegisterDefsForLiveness(const ir::IrInstruction& instruction,
                                                                       const ContractMap* contracts);

    static GuestCallEffectPair GuestCallGprEffects(const ir::IrCall& call, const ContractMap* contracts);
    static GuestCallEffectPair GuestCallFprEffects(const ir::IrCall& call, const ContractMap* contracts);

    // The registers an inlined save run stores (uses; r11 too, which every run addresses its
    // slots from) or a restore run loads (defs); empty when the target is no run entry.
    static std::vector<std::string> InlineGuestThunkRegisterUses(const ir::IrCall& call);
    static std::vector<std::string> InlineGuestThunkRegisterDefs(const ir::IrCall& call);
};

}  // namespace kavrel::core::codegen
