#pragma once

// The leaf register cache: for a function that gets a state-free leaf variant, the emitted C++ is
// rewritten so that the guest registers it touches live in C++ locals ("cached_r3", "cached_f1",
// "cached_cr", "cached_xer", "cached_ctr") instead of in the CPU context. The rewrite works on
// the generated text: it replaces the context accesses by the local names, declares the locals
// after the function's opening brace (initialised from the context when live on entry) and writes
// the modified registers back before every "return;". The result is the raw material the
// state-free variant is cut from (StateFreeLeafVariant); the ordinary definition finally gets a
// body without the cache.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "core/analysis/ssa/IrCfg.h"
#include "core/translation/TranslationOptions.h"
#include "core/ir/IrFunction.h"

namespace kavrel::core::codegen {

struct LeafRegisterCache {
    // GPR / FPR numbers that get a local.
    std::set<int> Gprs{};
    std::set<int> Fprs{};
    // GPR / FPR numbers written back before each return.
    std::set<int> WrittenGprs{};
    std::set<int> WrittenFprs{};
    // Whether cr, xer and ctr may be cached.
    bool CacheSpecialRegisters = true;

    bool IsEmpty() const noexcept { return Gprs.empty() && Fprs.empty(); }
    bool HasFlushes() const noexcept { return !WrittenGprs.empty() || !WrittenFprs.empty(); }

    bool operator==(const LeafRegisterCache&) const = default;
    std::string ToString() const;
};

// The cached registers whose value is live on entry and so must be read from the context.
struct LeafRegisterCacheInitializers {
    std::set<int> Gprs{};
    std::set<int> Fprs{};

    bool operator==(const LeafRegisterCacheInitializers&) const = default;
    std::string ToString() const;
};

class LeafRegisterCacheWriter {
public:
    LeafRegisterCacheWriter() = delete;

    // Every GPR and FPR the function reads or writes (guest calls by their callee contracts, or all
    // registers without one; helpers by their effect masks).
    static LeafRegisterCache CollectLeafRegisterCacheRegisters(
        const ir::IrFunction& function, const translation::TranslationOptions::ContractMap* contracts);

    // The cached registers live at the function's entry, counting the write-back before each
    // return as a use of the written registers.
    static LeafRegisterCacheInitializers BuildLeafRegisterCacheInitializers(
        const ir::IrFunction& function, const analysis::ssa::IrCfg& cfg, const LeafRegisterCache& cache,
        const translation::TranslationOptions::ContractMap* contracts);

    // The rewrite of the translation unit's text for the function `symbol`. Never fails: a text
    // without the function's head or "{" line gets only the name replacements.
    static std::string ApplyLeafRegisterCache(std::string_view text, std::string_view symbol,
                                              const LeafRegisterCache& cache,
                                              const LeafRegisterCacheInitializers& initializers);

    // The cache without the registers whose local no longer occurs in the text.
    static LeafRegisterCache PruneUnusedRegisterCache(std::string_view text, const LeafRegisterCache& cache);
    // Whether `identifier` occurs in the text not followed by "_", a letter or a digit.
    static bool ContainsIdentifier(std::string_view text, std::string_view identifier);
    static std::string BuildLeafRegisterCacheDeclarations(const LeafRegisterCache& cache,
                                                          const LeafRegisterCacheInitializers& initializers);
    static std::string BuildLeafRegisterCacheFlush(const LeafRegisterCache& cache);
    static std::size_t CountChar(std::string_view text, char character) noexcept;
    // Every occurrence of `from` replaced by `to`, left to right, ordinal.
    static std::string ReplaceOrdinal(std::string_view text, std::string_view from, std::string_view to);
};

}  // namespace kavrel::core::codegen
