/*
 * Wraps one FunctionTranslator with fixed options and caches each discovery result by entry
 * address, so repeated calls into a function translate it only once. Get and Provider both go
 * through Discovery, and the references they return point into heap objects owned by the cache,
 * which stay in place as later entries are added.
 */
#include "interp/GuestFunctionSource.h"

#include "core/analysis/ssa/SsaResult.h"
#include "core/translation/TranslationMetrics.h"

namespace kavrel::testing::interp {

GuestFunctionSource::GuestFunctionSource(std::shared_ptr<const core::image::ProgramImage> image, AddressSet knownEntries,
                                         bool leafInlining)
    : translator_(std::move(image)), options_(core::translation::TranslationOptions::Default()) {
    // options_ is passed by pointer to every Discover call, so each discovery sees this one shared
    // entry set.
    options_.KnownFunctionEntryPoints = std::make_shared<const AddressSet>(std::move(knownEntries));
    options_.AllowUnsupportedInstructions = true;
    options_.EnableLeafInlining = leafInlining;
}

const core::translation::FunctionDiscoveryResult& GuestFunctionSource::Discovery(std::uint32_t entry) {
    auto found = cache_.find(entry);
    if (found != cache_.end()) return *found->second;
    auto result = std::make_unique<core::translation::FunctionDiscoveryResult>(translator_.Discover(entry, &options_));
    return *cache_.emplace(entry, std::move(result)).first->second;
}

const core::ir::IrFunction& GuestFunctionSource::Get(std::uint32_t entry, IrForm form) {
    const auto& discovery = Discovery(entry);
    return form == IrForm::Ssa ? discovery.Ssa->Function : discovery.LinearIr;
}

std::function<const core::ir::IrFunction&(std::uint32_t)> GuestFunctionSource::Provider(IrForm form) {
    return [this, form](std::uint32_t entry) -> const core::ir::IrFunction& { return Get(entry, form); };
}

std::int64_t GuestFunctionSource::InlinedCallSites() const {
    std::int64_t total = 0;
    // A result without Metrics counts as zero.
    for (const auto& [entry, discovery] : cache_) total += discovery->Metrics ? discovery->Metrics->InlinedCallSites : 0;
    return total;
}

}  // namespace kavrel::testing::interp
