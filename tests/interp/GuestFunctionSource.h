#pragma once

// IR functions for the interpreter, made by the per-function driver (FunctionTranslator::Discover:
// walk, blocks, lifting, synthetic blocks, optional leaf inlining, SSA) on demand by entry
// address and cached, in linear or SSA form.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <unordered_set>

#include "core/image/ProgramImage.h"
#include "core/ir/IrFunction.h"
#include "core/translation/FunctionDiscoveryResult.h"
#include "core/driver/FunctionTranslator.h"
#include "core/translation/TranslationOptions.h"

namespace kavrel::testing::interp {

enum class IrForm { Linear, Ssa };

class GuestFunctionSource {
public:
    using AddressSet = std::unordered_set<std::uint32_t>;

    // Unsupported instructions are lifted as undefined records (they fault only when executed).
    GuestFunctionSource(std::shared_ptr<const core::image::ProgramImage> image, AddressSet knownEntries,
                        bool leafInlining);

    // The function at `entry` in the given form; discovered once, then served from the cache.
    // Not thread-safe.
    const core::ir::IrFunction& Get(std::uint32_t entry, IrForm form);
    // A provider for IrInterpreter that serves one form.
    std::function<const core::ir::IrFunction&(std::uint32_t)> Provider(IrForm form);
    // Leaf call sites inlined over every function discovered so far.
    std::int64_t InlinedCallSites() const;
    // The whole discovery result of `entry` (cached like Get).
    const core::translation::FunctionDiscoveryResult& Discovery(std::uint32_t entry);

private:
    core::driver::FunctionTranslator translator_;
    core::translation::TranslationOptions options_;
    std::map<std::uint32_t, std::unique_ptr<core::translation::FunctionDiscoveryResult>> cache_;
};

}  // namespace kavrel::testing::interp
