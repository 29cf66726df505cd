/*
 * Builds and hands out the shared services of one kavrel run. The constructor only stores its
 * inputs and gives each service a Lazy factory that captures this. Factories reach their
 * dependencies through the public accessors, so the first use of a service builds what it needs in
 * order: the translator needs the guest image, which needs the DOL, and the blocked targets need
 * the guest effects and the registered natives. The native index comes from
 * builders_.ResolveNativeIndex, which tests can replace. The helpers in the anonymous namespace
 * turn manifest directories into source-path prefixes and add a note to entry-point errors.
 */
#include "cli/CommandContext.h"

#include "core/ConsoleText.h"
#include "core/Errors.h"
#include "core/Text.h"
#include "core/analysis/abi/CompositeGuestFunctionAbiProvider.h"
#include "core/image/ProgramImageBuilder.h"
#include "core/image/TextSections.h"
#include "core/output/RuntimeNativeIndexBuilder.h"

#include <algorithm>
#include <system_error>

namespace kavrel::cli {

using core::ConsoleText;

namespace {

using core::analysis::native::RuntimeNativeIndex;

// Resolves through TranslationProjectConfig::FullPath, so the registration root and each ABI
// directory are compared in the same form.
std::string Normalized(const std::filesystem::path& path) {
    return TranslationProjectConfig::FullPath(path).string();
}

// A native ABI directory as a prefix of the index's relative source paths: "" for the root itself,
// else the relative path with "/" separators and one trailing "/".
std::string DirectoryPrefix(const std::string& root, const std::string& directory) {
    // Removes only trailing '/', so "root/" and "root" compare equal; backslashes are converted
    // only after the relative part is taken.
    const auto trimSeparators = [](std::string text) {
        while (!text.empty() && text.back() == '/') text.pop_back();
        return text;
    };
    const std::string base = trimSeparators(root);
    const std::string inside = trimSeparators(directory);
    // An empty prefix matches every source file, so listing the root itself admits all
    // registrations.
    if (core::EqualsOrdinalIgnoreCase(base, inside)) return {};
    std::string relative;
    // Fast path when the directory sits under the root, ignoring case: base "C:/src" and inside
    // "C:/src/Native/Abi" give "Native/Abi", returned as "Native/Abi/".
    if (core::StartsWithOrdinalIgnoreCase(inside, base + "/")) {
        relative = inside.substr(base.size() + 1);
    } else {
        // Falls back to a lexical relative path when the textual prefix test fails, for example
        // when the two differ in separator style.
        relative = std::filesystem::path(inside).lexically_relative(base).generic_string();
    }
    for (char& c : relative) {
        if (c == '\\') c = '/';
    }
    // The trailing "/" stops "Native/" from matching a source file under "NativeExtra/".
    return trimSeparators(relative) + "/";
}

// A manifest number without "0x" is decimal, so an address copied from a disassembly or the
// function map ("80003100") reads as another address: when the same digits read as hexadecimal
// fall in a text section, the message about the entry point says how it was read.
std::string DecimalEntryNote(const core::image::DolFile& dol, const std::string& text) {
    // Only non-empty text made entirely of decimal digits can get the note; "0x80003100" contains
    // 'x' and gets none.
    const bool digits =
        !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    uint32_t hexadecimal = 0;
    // Example: the text "80003100" was read as the decimal 80003100; the same digits read as
    // hexadecimal give 0x80003100, and the note is added only when that address lies in a text
    // section.
    if (!digits || !core::TryParseHexUInt32(text, hexadecimal) ||
        !core::image::TextSections::Contains(dol, hexadecimal)) {
        return {};
    }
    return " It is written " + text + ", a decimal number (a manifest number without 0x is decimal); 0x" +
           core::FormatHex8(hexadecimal) + ", the same digits in hexadecimal, is in a text section.";
}

}  // namespace

CommandServiceBuilders CommandServiceBuilders::Defaults() {
    CommandServiceBuilders builders;
    // The default builder forwards to RuntimeNativeIndexBuilder::Resolve, passing the address of
    // the message stream.
    builders.ResolveNativeIndex = [](const std::filesystem::path& registrationRoot,
                                     const std::filesystem::path& indexPath, std::ostream& messages) {
        return core::output::RuntimeNativeIndexBuilder::Resolve(registrationRoot, indexPath, &messages);
    };
    return builders;
}

CommandContext::CommandContext(std::string command, ParsedCommandLine options,
                               std::optional<TranslationProjectConfig> project,
                               std::optional<core::image::FunctionMap> functionMap, std::filesystem::path workspaceRoot,
                               std::ostream& out, std::ostream& err, CommandServiceBuilders builders)
    : command_(std::move(command)),
      options_(std::move(options)),
      project_(std::move(project)),
      functionMap_(std::move(functionMap)),
      workspaceRoot_(std::move(workspaceRoot)),
      out_(out),
      err_(err),
      builders_(std::move(builders)),
      store_(std::make_shared<core::translation::CanonicalIrStore>()),
      dol_([this] { return RequireProject().LoadDol(); }),
      image_([this] {
          // CheckLayout runs first, so a DOL that does not fit the memory window fails with its
          // layout message before the small-data bases are required. The SDA line prints once,
          // because the Lazy builds once.
          const TranslationProjectConfig& project = RequireProject();
          const core::image::DolFile& dol = GuestDol();
          const std::string dolPath = ConsoleText::OneLine(project.Inputs.Dol.Path.string());
          core::image::ProgramImageBuilder::CheckLayout(dol, project.Memory.Base, project.Memory.Size, dolPath);
          const auto [sdaBase, sda2Base] = project.RequireSdaBases();
          out_ << "[kavrel] SDA bases: r13 (_SDA_BASE_) 0x" << core::FormatHex8(sdaBase)
               << ", r2 (_SDA2_BASE_) 0x" << core::FormatHex8(sda2Base) << " (entry 0x"
               << core::FormatHex8(dol.EntryPoint) << ")." << '\n';
          return std::make_shared<const core::image::ProgramImage>(
              core::image::ProgramImageBuilder::Build(dol, project.Memory.Base, project.Memory.Size, dolPath));
      }),
      inferredAbi_([this] {
          // The inferred provider shares store_ with the rest of the context rather than holding
          // its own store.
          return std::make_shared<const core::analysis::abi::InferredGuestFunctionAbiProvider>(*GuestImage(), store_);
      }),
      nativeIndex_([this] {
          const TranslationProjectConfig& project = RequireProject();
          // Messages from loading or rebuilding the index go to the error stream, not to out_.
          return std::make_shared<const RuntimeNativeIndex>(builders_.ResolveNativeIndex(
              project.Runtime.NativeRegistrationRoot, project.Runtime.NativeIndex, err_));
      }),
      nativeAbi_([this]() -> std::shared_ptr<const core::analysis::native::RuntimeNativeFunctionAbiProvider> {
          const TranslationProjectConfig& project = RequireProject();
          // Returns before NativeIndex() is touched, so a manifest with no ABI directories never
          // resolves the index here.
          if (project.Runtime.NativeAbiDirectories.empty()) return nullptr;
          const RuntimeNativeIndex& index = *NativeIndex();
          // Limits the provider to the registrations whose source files lie under the listed
          // directories.
          return core::analysis::native::RuntimeNativeFunctionAbiProvider::FromIndex(
              index,
              NativeAbiAddresses(index, project.Runtime.NativeRegistrationRoot, project.Runtime.NativeAbiDirectories),
              project.Runtime.NativeIndex.string());
      }),
      translator_([this] {
          // The native provider is only asked for when the manifest names native ABI directories,
          // so a project without them needs no native index to translate.
          std::vector<std::shared_ptr<const core::analysis::abi::IGuestFunctionAbiProvider>> providers;
          // The order of pushes sets the order of lookup: the native provider goes in first, so
          // the composite asks it before the inferred one.
          if (project_ && !project_->Runtime.NativeAbiDirectories.empty()) providers.push_back(NativeAbiProvider());
          providers.push_back(InferredAbiProvider());
          auto composite =
              std::make_shared<const core::analysis::abi::CompositeGuestFunctionAbiProvider>(std::move(providers));
          return std::make_shared<const core::driver::FunctionTranslator>(GuestImage(), std::move(composite));
      }),
      nativeEffects_([this] {
          return std::make_shared<const core::analysis::native::RuntimeNativeGuestEffectSet>(
              NativeIndex()->ToGuestEffectSet());
      }),
      registeredNatives_([this] {
          auto addresses = std::make_shared<AddressSet>();
          // Only registrations flagged ExcludesBaseTranslation count, because those replace the
          // guest code.
          for (const auto& registration : NativeIndex()->Registrations) {
              if (registration.ExcludesBaseTranslation) addresses->insert(registration.Address);
          }
          return std::shared_ptr<const AddressSet>(std::move(addresses));
      }),
      blockedTargets_([this] {
          auto blocked = std::make_shared<core::translation::TranslationOptions::AddressSet>();
          // The set merges the contract addresses and the registered natives, and an address found
          // in both is stored once.
          for (const auto& [address, contract] : *NativeGuestEffects()->Contracts) blocked->insert(address);
          for (const uint32_t address : *RegisteredNativeAddresses()) blocked->insert(address);
          return std::shared_ptr<const core::translation::TranslationOptions::AddressSet>(std::move(blocked));
      }) {}

const TranslationProjectConfig& CommandContext::RequireProject() const {
    if (!project_) {
        // Every service factory that needs the manifest goes through here, so a command run
        // without --project fails on its first use of such a service.
        throw MissingInputError(
            "This command requires --project <path>, a manifest as \"Porting your own DOL\" in kavrel's README writes "
            "one (every key under \"The manifest\").");
    }
    return *project_;
}

void CommandContext::CheckInputs() const {
    const TranslationProjectConfig& project = RequireProject();
    // The DOL is loaded (and parsed) before anything else, so a parse error is the first failure
    // reported.
    const core::image::DolFile& dol = GuestDol();
    core::image::ProgramImageBuilder::CheckLayout(dol, project.Memory.Base, project.Memory.Size,
                                                  ConsoleText::OneLine(project.Inputs.Dol.Path.string()));
    const std::vector<uint32_t>& entries = project.Translation.EntryPoints;
    // Entries are checked in manifest order and the first bad one throws. Its index appears in the
    // message, and the note is added only when a matching original text exists.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto problem = core::image::TextSections::FunctionStartProblem(dol, project.Inputs.Dol.Path, entries[i]);
        if (!problem) continue;
        const std::vector<std::string>& texts = project.Translation.EntryPointTexts;
        throw core::InvalidDataError("Entry point 0x" + core::FormatHex8(entries[i]) + " (translation.entry_points[" +
                                     std::to_string(i) + "] in " + project.ManifestPath.string() + ") " + *problem +
                                     (i < texts.size() ? DecimalEntryNote(dol, texts[i]) : std::string()));
    }
    // A function map is optional; its entries are checked only when one was loaded.
    if (const auto& map = FunctionMap()) {
        core::image::TextSections::RequireFunctionMapEntries(*map, dol, project.Inputs.Dol.Path);
    }
}

const std::vector<std::string>& CommandContext::ArgumentRegisters() {
    // A function-local static is built once, on the first call.
    static const std::vector<std::string> registers{"r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10"};
    return registers;
}

// Each accessor returns the Lazy's Value(): it builds the service on the first call and, on later
// calls, returns the same object or rethrows the first failure.
const core::image::DolFile& CommandContext::GuestDol() const { return dol_.Value(); }

const std::shared_ptr<const core::image::ProgramImage>& CommandContext::GuestImage() const { return image_.Value(); }

const std::shared_ptr<const core::analysis::abi::InferredGuestFunctionAbiProvider>&
CommandContext::InferredAbiProvider() const {
    return inferredAbi_.Value();
}

const std::shared_ptr<const RuntimeNativeIndex>& CommandContext::NativeIndex() const { return nativeIndex_.Value(); }

const std::shared_ptr<const core::analysis::native::RuntimeNativeFunctionAbiProvider>&
CommandContext::NativeAbiProvider() const {
    return nativeAbi_.Value();
}

const std::shared_ptr<const core::driver::FunctionTranslator>& CommandContext::Translator() const {
    return translator_.Value();
}

const std::shared_ptr<const core::analysis::native::RuntimeNativeGuestEffectSet>& CommandContext::NativeGuestEffects()
    const {
    return nativeEffects_.Value();
}

const std::shared_ptr<const CommandContext::AddressSet>& CommandContext::RegisteredNativeAddresses() const {
    return registeredNatives_.Value();
}

const std::shared_ptr<const core::translation::TranslationOptions::AddressSet>&
CommandContext::LeafInliningBlockedTargets() const {
    return blockedTargets_.Value();
}

CommandContext::AddressSet CommandContext::NativeAbiAddresses(const RuntimeNativeIndex& index,
                                                              const std::filesystem::path& registrationRoot,
                                                              const std::vector<std::filesystem::path>& directories) {
    // The root is normalized once; each directory is normalized the same way before it is turned
    // into a prefix.
    const std::string root = Normalized(registrationRoot);
    std::vector<std::string> prefixes;
    prefixes.reserve(directories.size());
    for (const auto& directory : directories) prefixes.push_back(DirectoryPrefix(root, Normalized(directory)));
    AddressSet addresses;
    for (const auto& registration : index.Registrations) {
        for (const std::string& prefix : prefixes) {
            // A registration is added at most once: the loop stops at its first matching prefix,
            // and the set merges addresses repeated across registrations.
            if (core::StartsWithOrdinalIgnoreCase(registration.SourceFile, prefix)) {
                addresses.insert(registration.Address);
                break;
            }
        }
    }
    return addresses;
}

}  // namespace kavrel::cli
