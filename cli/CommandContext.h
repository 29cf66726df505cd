#pragma once

// What one run of kavrel shares between its commands: the parsed command line, the manifest and
// function map loaded at start-up, the workspace root, the console streams, the canonical SSA
// store, and the lazily created services (the program translator's services among them).
//
// Each service is built at most once, on first use, from any thread (concurrent users wait for the
// one creator). A factory that fails leaves its service failed: every later use rethrows the same
// error, so no caller ever sees a half-built service or a second, different attempt.

#include "cli/CommandLine.h"
#include "cli/TranslationProjectConfig.h"
#include "core/Lazy.h"
#include "core/analysis/abi/InferredGuestFunctionAbiProvider.h"
#include "core/analysis/native/RuntimeNativeFunctionAbiProvider.h"
#include "core/analysis/native/RuntimeNativeGuestEffectSet.h"
#include "core/analysis/native/RuntimeNativeIndex.h"
#include "core/image/DolFile.h"
#include "core/image/FunctionMap.h"
#include "core/image/ProgramImage.h"
#include "core/driver/FunctionTranslator.h"
#include "core/program/IProgramServices.h"
#include "core/translation/CanonicalIrStore.h"
#include "core/translation/TranslationOptions.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace kavrel::cli {

// The builders the services call that belong to other parts of the tool; tests supply their own.
struct CommandServiceBuilders {
    // Loads the stored runtime native index when it is current, else rebuilds it from the sources;
    // messages go to the given stream.
    std::function<core::analysis::native::RuntimeNativeIndex(
        const std::filesystem::path& registrationRoot, const std::filesystem::path& indexPath, std::ostream& messages)>
        ResolveNativeIndex;

    static CommandServiceBuilders Defaults();
};

class CommandContext final : public core::program::IProgramServices {
public:
    using AddressSet = std::set<uint32_t>;

    CommandContext(std::string command, ParsedCommandLine options, std::optional<TranslationProjectConfig> project,
                   std::optional<core::image::FunctionMap> functionMap, std::filesystem::path workspaceRoot,
                   std::ostream& out, std::ostream& err,
                   CommandServiceBuilders builders = CommandServiceBuilders::Defaults());
    CommandContext(const CommandContext&) = delete;
    CommandContext& operator=(const CommandContext&) = delete;

    const std::string& Command() const noexcept { return command_; }
    const ParsedCommandLine& Options() const noexcept { return options_; }
    const std::optional<TranslationProjectConfig>& Project() const noexcept { return project_; }
    const std::optional<core::image::FunctionMap>& FunctionMap() const noexcept { return functionMap_; }
    const std::filesystem::path& WorkspaceRoot() const noexcept { return workspaceRoot_; }
    std::ostream& Out() const noexcept { return out_; }
    std::ostream& Err() const noexcept { return err_; }
    // For commands that call a builder with paths of their own (emit-build-shards).
    const CommandServiceBuilders& Builders() const noexcept { return builders_; }

    // The manifest, or a MissingInputError "This command requires --project <path>. See
    // projects/dovra/recomp.yml for an example.".
    const TranslationProjectConfig& RequireProject() const;

    // The argument registers of the guest calling convention, r3 to r10.
    static const std::vector<std::string>& ArgumentRegisters();

    // The checks of the program's inputs that need neither outputs nor the small-data bases, in the
    // order the translation meets them: the DOL parses, its sections fit the memory window, and the
    // manifest's entry points and the function map's entries are 4-byte-aligned addresses in its text
    // sections. The first failure propagates, with the
    // message translate-recursive gives for it. info runs exactly these (the manifest, the DOL's
    // pinned SHA-256 and the function map were loaded before any command), so a manifest that info
    // accepts fails none of them later; nothing is written. Requires the manifest.
    void CheckInputs() const;

    // ---- Shared services ----

    // The manifest's DOL (the bytes checked at load time).
    const core::image::DolFile& GuestDol() const override;
    // The guest RAM image. Building it needs both small-data-area bases and prints the
    // "[kavrel] SDA bases: ..." line. (The runtime configuration header that holds them is written
    // by the commands, with their other outputs.)
    const std::shared_ptr<const core::image::ProgramImage>& GuestImage() const override;
    // Created with the context, empty.
    const std::shared_ptr<core::translation::CanonicalIrStore>& Store() const noexcept override { return store_; }
    const std::shared_ptr<const core::analysis::abi::InferredGuestFunctionAbiProvider>& InferredAbiProvider()
        const override;
    const std::shared_ptr<const core::analysis::native::RuntimeNativeIndex>& NativeIndex() const override;
    // Null when the manifest lists no native ABI directories.
    const std::shared_ptr<const core::analysis::native::RuntimeNativeFunctionAbiProvider>& NativeAbiProvider() const;
    // Over the guest image; asks the native ABI provider (when there is one) before the inferred one.
    const std::shared_ptr<const core::driver::FunctionTranslator>& Translator() const override;
    const std::shared_ptr<const core::analysis::native::RuntimeNativeGuestEffectSet>& NativeGuestEffects()
        const override;
    // Registrations that replace the guest code (ExcludesBaseTranslation).
    const std::shared_ptr<const AddressSet>& RegisteredNativeAddresses() const override;
    // Addresses with a native guest-effect contract, and the registered native addresses.
    const std::shared_ptr<const core::translation::TranslationOptions::AddressSet>& LeafInliningBlockedTargets()
        const override;

    // The registrations of the index whose source file lies in one of the native ABI directories
    // (relative to the registration root, ignoring case); a directory equal to the root admits all.
    static AddressSet NativeAbiAddresses(const core::analysis::native::RuntimeNativeIndex& index,
                                         const std::filesystem::path& registrationRoot,
                                         const std::vector<std::filesystem::path>& directories);

private:
    template <typename T>
    using Service = core::Lazy<std::shared_ptr<const T>>;

    std::string command_;
    ParsedCommandLine options_;
    std::optional<TranslationProjectConfig> project_;
    std::optional<core::image::FunctionMap> functionMap_;
    std::filesystem::path workspaceRoot_;
    std::ostream& out_;
    std::ostream& err_;
    CommandServiceBuilders builders_;

    std::shared_ptr<core::translation::CanonicalIrStore> store_;
    core::Lazy<core::image::DolFile> dol_;
    Service<core::image::ProgramImage> image_;
    Service<core::analysis::abi::InferredGuestFunctionAbiProvider> inferredAbi_;
    Service<core::analysis::native::RuntimeNativeIndex> nativeIndex_;
    Service<core::analysis::native::RuntimeNativeFunctionAbiProvider> nativeAbi_;
    Service<core::driver::FunctionTranslator> translator_;
    Service<core::analysis::native::RuntimeNativeGuestEffectSet> nativeEffects_;
    Service<AddressSet> registeredNatives_;
    Service<core::translation::TranslationOptions::AddressSet> blockedTargets_;
};

}  // namespace kavrel::cli
