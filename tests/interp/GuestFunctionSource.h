#pragma once

// IR functions for the interpreter, built on demand by entry address and cached: the walk, the
// basic blocks and the lifter, assembled into one IrFunction per guest function the way the
// per-function driver does it (a block per basic block labelled "0x" + X8, a trace record per
// guest instruction before its control transfer, implicit fall-through between consecutive
// blocks, a jump into a known entry that the code runs on into, a block for every special branch
// label, one shared "return" block), optionally converted to SSA.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <unordered_set>

#include "core/image/ProgramImage.h"
#include "core/ir/IrFunction.h"

namespace kavrel::testing::interp {

enum class IrForm { Linear, Ssa };

class GuestFunctionSource {
public:
    using AddressSet = std::unordered_set<std::uint32_t>;

    GuestFunctionSource(const core::image::ProgramImage& image, AddressSet knownEntries, IrForm form);

    IrForm Form() const noexcept { return form_; }
    const AddressSet& KnownEntries() const noexcept { return knownEntries_; }

    // The function at `entry` in this source's form; built once, then served from the cache.
    // Not thread-safe.
    const core::ir::IrFunction& Get(std::uint32_t entry);

    // The linear IR of the function at `entry` (walk budgets 0x2000 instructions, 0x10000 bytes,
    // unsupported instructions lifted as undefined).
    static core::ir::IrFunction BuildLinear(const core::image::ProgramImage& image, std::uint32_t entry,
                                            const AddressSet& knownEntries);

    // The block for a label that names no block: the special branch labels and a plain address
    // (a tail call). Nothing for other labels.
    static std::optional<core::ir::IrBasicBlock> SyntheticBlock(const std::string& label,
                                                                const std::unordered_set<std::string>& labels);

private:
    const core::image::ProgramImage& image_;
    AddressSet knownEntries_;
    IrForm form_;
    std::map<std::uint32_t, std::unique_ptr<core::ir::IrFunction>> cache_;
};

}  // namespace kavrel::testing::interp
