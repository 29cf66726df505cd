#pragma once

// A function in SSA form with its control-flow graph, and the use-def check every conversion is
// held to before anything is built on it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/OrderedContainers.h"
#include "core/analysis/ssa/IrCfg.h"
#include "core/ir/IrFunction.h"

namespace kavrel::core::analysis::ssa {

struct SsaResult {
    ir::IrFunction Function;
    // Compared by identity: the very same graph object.
    std::shared_ptr<const IrCfg> Cfg;

    SsaResult(ir::IrFunction function, std::shared_ptr<const IrCfg> cfg)
        : Function(std::move(function)), Cfg(std::move(cfg)) {}

    bool operator==(const SsaResult&) const = default;

    // Checks that every value read, other than a guest register, is available where it is read:
    // defined earlier in the block, or on every path into the block (for a phi source: at the end
    // of some predecessor). Throws InvalidOperationError naming the first offending use.
    void ValidateUseDef() const;

    // Whether a value name is a guest register or a version of one: its hardware base (the name
    // without a "_"-and-digits suffix, up to its first "_") is one of AbiRegisters, ignoring case.
    static bool IsGuestRegisterValue(std::string_view name) noexcept;

    // "SsaResult { Function = <function record text>, Cfg = IrCfg }".
    std::string ToString() const;

    // The 97 guest register names: r0-r31, f0-f31, cr0-cr7, gqr0-gqr7, then cr, lr, ctr, xer,
    // fpscr, msr, dar, dsisr, iccr, tbr, tbl, tbu, hid0, hid1, hid2, srr0, srr1.
    static const std::vector<std::string>& AbiRegisters();
    // The same names, compared ignoring case.
    static const IgnoreCaseOrderedSet& AbiRegisterSet();
    // Every register followed by its entry version: r0, r0_0, r1, r1_0, ... (194 names).
    static const std::vector<std::string>& AbiSeedNames();
    // Seed name -> its position in AbiSeedNames (case-sensitive).
    static const OrdinalOrderedMap<int>& AbiSeedIndices();
    static constexpr std::size_t AbiSeedWordCount = (194 + 63) / 64;
    // Bits 0-193 set.
    static const std::array<std::uint64_t, AbiSeedWordCount>& AbiSeedMask();
};

std::size_t HashValue(const SsaResult& result) noexcept;

}  // namespace kavrel::core::analysis::ssa

template <>
struct std::hash<kavrel::core::analysis::ssa::SsaResult> {
    std::size_t operator()(const kavrel::core::analysis::ssa::SsaResult& r) const noexcept {
        return kavrel::core::analysis::ssa::HashValue(r);
    }
};
