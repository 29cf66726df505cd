#pragma once

// The shared services a whole-program translation uses, supplied by its caller. Each may be built
// lazily on first use (the guest image, for one, prints its line when it is built), from any
// thread; the translator asks for a service only where it needs it, so what is built, and when,
// stays the caller's.

#include "core/analysis/abi/InferredGuestFunctionAbiProvider.h"
#include "core/analysis/native/RuntimeNativeGuestEffectSet.h"
#include "core/analysis/native/RuntimeNativeIndex.h"
#include "core/driver/FunctionTranslator.h"
#include "core/image/DolFile.h"
#include "core/image/ProgramImage.h"
#include "core/translation/CanonicalIrStore.h"
#include "core/translation/TranslationOptions.h"

#include <cstdint>
#include <memory>
#include <set>

namespace kavrel::core::program {

class IProgramServices {
public:
    virtual ~IProgramServices() = default;

    virtual const image::DolFile& GuestDol() const = 0;
    virtual const std::shared_ptr<const image::ProgramImage>& GuestImage() const = 0;
    // The canonical SSA store every phase reads and discovery fills.
    virtual const std::shared_ptr<translation::CanonicalIrStore>& Store() const = 0;
    virtual const std::shared_ptr<const analysis::abi::InferredGuestFunctionAbiProvider>& InferredAbiProvider()
        const = 0;
    virtual const std::shared_ptr<const driver::FunctionTranslator>& Translator() const = 0;
    // The runtime native index the three services below come from; the translation metadata
    // records its content digest, which the build compares with the index on disk, and the run
    // checks its registrations against the program.
    virtual const std::shared_ptr<const analysis::native::RuntimeNativeIndex>& NativeIndex() const = 0;
    virtual const std::shared_ptr<const analysis::native::RuntimeNativeGuestEffectSet>& NativeGuestEffects() const = 0;
    // Registrations that replace the guest code.
    virtual const std::shared_ptr<const std::set<std::uint32_t>>& RegisteredNativeAddresses() const = 0;
    // Addresses that leaf inlining must not splice.
    virtual const std::shared_ptr<const translation::TranslationOptions::AddressSet>& LeafInliningBlockedTargets()
        const = 0;
};

}  // namespace kavrel::core::program
