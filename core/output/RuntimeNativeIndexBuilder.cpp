#include "core/output/RuntimeNativeIndexBuilder.h"

#include "core/Errors.h"
#include "core/MessageExcerpt.h"
#include "core/Regex.h"
#include "core/RegularFile.h"
#include "core/Text.h"
#include "core/analysis/native/NativeSourceParsing.h"
#include "core/analysis/native/RuntimeNativeFunctionAbiProvider.h"
#include "core/analysis/native/RuntimeNativeGuestEffectAnalyzer.h"
#include "core/analysis/native/RuntimeNativePatterns.h"
#include "core/image/InputFile.h"
#include "core/ir/GuestTargetParser.h"
#include "core/output/RuntimeNativeIndexFile.h"

#include <algorithm>
#include <array>
#include <set>

namespace kavrel::core::output {

namespace {

using analysis::native::NativeSourceFile;
using analysis::native::NativeSourceParsing;
using analysis::native::RuntimeNativeAbiEntry;
using analysis::native::RuntimeNativeEffectEntry;
using analysis::native::RuntimeNativeIndex;
using analysis::native::RuntimeNativePatterns;
using analysis::native::RuntimeNativeRegistration;

constexpr RegexOptions kInvariant = RegexOptions::CultureInvariant;

// One registration pattern and what its matches register.
struct RegistrationKind {
    Regex Pattern;
    bool IsTranslatedOverride;
    // The symbol comes from the "symbol" group; fatal stubs are named after their address.
    bool NamedByAddress;
};

const std::array<RegistrationKind, 4>& RegistrationKinds() {
    static const std::array<RegistrationKind, 4> kinds{{
        {Regex(RuntimeNativePatterns::NativeRegistration, kInvariant), false, false},
        {Regex(RuntimeNativePatterns::TranslatedRegistration, kInvariant), true, false},
        {Regex(RuntimeNativePatterns::OverrideRegistration, kInvariant), false, false},
        {Regex(RuntimeNativePatterns::FatalStub, kInvariant), false, true},
    }};
    return kinds;
}

const Regex& MacroCallPattern() {
    static const Regex regex(RuntimeNativePatterns::RegistrationMacroCall, kInvariant);
    return regex;
}

// A macro call inside a preprocessor directive (the macro's own #define, say) registers nothing.
bool InDirective(std::string_view content, std::size_t position) {
    std::size_t lineStart = content.rfind('\n', position == 0 ? 0 : position - 1);
    lineStart = lineStart == std::string_view::npos ? 0 : lineStart + 1;
    // Continued lines belong to the directive that the first of them starts.
    while (lineStart >= 2) {
        std::size_t previousEnd = lineStart - 1;  // the line feed
        if (previousEnd > 0 && content[previousEnd - 1] == '\r') --previousEnd;
        if (previousEnd == 0 || content[previousEnd - 1] != '\\') break;
        const std::size_t previousStart = content.rfind('\n', previousEnd - 1);
        lineStart = previousStart == std::string_view::npos ? 0 : previousStart + 1;
    }
    const std::string_view line = TrimStartView(content.substr(lineStart));
    return line.starts_with('#');
}

// The first line of the macro call, blanks collapsed, for the message.
std::string CallText(std::string_view content, std::size_t position) {
    std::string text;
    bool blank = false;
    for (std::size_t i = position; i < content.size() && text.size() < 80; ++i) {
        const char c = content[i];
        if (c == ';' || c == '{') break;
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            blank = true;
            continue;
        }
        if (blank && !text.empty() && text.back() != '(') text += ' ';
        blank = false;
        const auto byte = static_cast<unsigned char>(c);
        text += byte < 0x20 || byte >= 0x7F ? '?' : c;
        if (c == ')') break;
    }
    return text;
}

// The lines of the original file that positions of its stripped text came from (comments removed
// with their line feeds make the stripped text's own line count wrong). The file is read again
// once, on the first question; 0 when it cannot be read or has changed since.
class SourceLines {
public:
    explicit SourceLines(const NativeSourceFile& file) : file_(file) {}

    std::size_t At(std::size_t position) {
        if (!loaded_) Load();
        if (position >= origins_.size()) return 0;
        const auto lineStart = std::upper_bound(lineStarts_.begin(), lineStarts_.end(), origins_[position]);
        return static_cast<std::size_t>(lineStart - lineStarts_.begin());
    }

private:
    void Load() {
        loaded_ = true;
        std::string original;
        try {
            original = RegularFile::ReadAllText(file_.FullPath);
        } catch (const Error&) {
            return;
        }
        if (NativeSourceParsing::StripCommentsAndLiterals(original, origins_) != file_.Content) {
            origins_.clear();
            return;
        }
        lineStarts_.push_back(0);
        for (std::size_t i = 0; i < original.size(); ++i) {
            if (original[i] == '\n') lineStarts_.push_back(i + 1);
        }
    }

    const NativeSourceFile& file_;
    bool loaded_ = false;
    std::vector<std::size_t> origins_;
    std::vector<std::size_t> lineStarts_;
};

void WriteWarnings(std::ostream* stream, const std::vector<std::string>& warnings) {
    if (stream == nullptr) return;
    for (const std::string& warning : warnings) *stream << "[kavrel] Warning: " << warning << '\n';
}

}  // namespace

std::vector<RuntimeNativeRegistration> RuntimeNativeIndexBuilder::ScanRegistrations(
    std::span<const NativeSourceFile> files, std::vector<std::string>* warnings) {
    std::vector<RuntimeNativeRegistration> registrations;
    for (const NativeSourceFile& file : files) {
        const std::string_view content = file.Content;
        std::set<std::size_t> read;
        std::optional<analysis::native::ParenthesisIndex> parentheses;
        for (const RegistrationKind& kind : RegistrationKinds()) {
            for (const RegexMatch& match : kind.Pattern.Matches(content)) {
                if (!parentheses) parentheses.emplace(content);
                // A call cut off by the end of the file is reported below, not registered.
                if (!parentheses->ClosesFrom(match.Index())) continue;
                read.insert(match.Index());
                const std::string_view digits = match.Group("address").Value();
                RuntimeNativeRegistration registration;
                registration.Address = ir::GuestTargetParser::ParseHexAddress(digits);
                registration.Symbol =
                    kind.NamedByAddress ? "GX_FATAL_STUB_" + std::string(digits) : match.Group("symbol").ValueString();
                registration.SourceFile = file.RelativePath;
                registration.IsTranslatedOverride = kind.IsTranslatedOverride;
                // Only the "_AS" forms of the native registration leave the base translation in place.
                registration.ExcludesBaseTranslation = !match.Group("as").Success();
                registrations.push_back(std::move(registration));
            }
        }
        if (warnings == nullptr) continue;
        SourceLines lines(file);
        for (const RegexMatch& call : MacroCallPattern().Matches(content)) {
            if (read.contains(call.Index()) || InDirective(content, call.Index())) continue;
            const std::size_t line = lines.At(call.Index());
            warnings->push_back("could not read the native registration " + CallText(content, call.Index()) +
                                " at " + file.RelativePath + (line != 0 ? ":" + std::to_string(line) : "") +
                                "; it is not in the native index.");
        }
    }
    std::stable_sort(registrations.begin(), registrations.end(), RuntimeNativeIndexFile::RegistrationPrecedes);
    registrations.erase(std::unique(registrations.begin(), registrations.end()), registrations.end());
    return registrations;
}

RuntimeNativeIndex RuntimeNativeIndexBuilder::Build(std::span<const NativeSourceFile> files, std::ostream* warnings) {
    using analysis::native::RuntimeNativeFunctionAbiProvider;
    using analysis::native::RuntimeNativeGuestEffectAnalyzer;
    const auto effects = RuntimeNativeGuestEffectAnalyzer::AnalyzeSources(files);
    const auto abis = RuntimeNativeFunctionAbiProvider::AnalyzeVoidStubAbis(files);
    std::vector<std::string> messages;
    RuntimeNativeIndex index;
    index.Registrations = ScanRegistrations(files, &messages);
    WriteWarnings(warnings, messages);

    const auto sortedNames = [](const auto& names) {
        std::vector<std::string> list(names.begin(), names.end());
        std::sort(list.begin(), list.end(),
                  [](const std::string& a, const std::string& b) { return CompareOrdinalIgnoreCase(a, b) < 0; });
        return list;
    };
    for (const auto& [address, abi] : abis) {
        index.VoidStubAbis.push_back(
            {address, sortedNames(abi->ArgumentRegisters()), sortedNames(abi->ScalarFloatArgumentRegisters())});
    }
    std::map<uint32_t, RuntimeNativeEffectEntry> entries;
    for (const auto& [address, contract] : *effects.Contracts) {
        entries.emplace(address, RuntimeNativeEffectEntry{address, contract, effects.PreciseContracts->contains(address)});
    }
    // A registration whose definition the effect analysis did not read still replaces guest code.
    for (const RuntimeNativeRegistration& registration : index.Registrations) {
        if (!entries.contains(registration.Address)) {
            entries.emplace(registration.Address,
                            RuntimeNativeEffectEntry{registration.Address,
                                                     RuntimeNativeGuestEffectAnalyzer::CompleteContextContract(
                                                         analysis::contracts::GuestCallBoundaryFlags::None),
                                                     false});
        }
    }
    for (auto& [address, entry] : entries) index.Effects.push_back(std::move(entry));
    return index;
}

RuntimeNativeIndex RuntimeNativeIndexBuilder::Build(const std::filesystem::path& sourceDirectory,
                                                    const std::optional<std::filesystem::path>& excluded,
                                                    std::ostream* warnings) {
    const std::filesystem::path root = NativeSourceParsing::AbsolutePath(sourceDirectory);
    std::error_code error;
    if (!std::filesystem::is_directory(root, error)) return {};
    std::vector<std::filesystem::path> skipped;
    const std::vector<NativeSourceFile> files = NativeSourceParsing::ReadDirectory(root, excluded, &skipped);
    std::vector<std::string> messages;
    for (const std::filesystem::path& path : skipped) {
        messages.push_back("skipped the native source " +
                           MessageExcerpt(path.lexically_relative(root).generic_string(), 200) +
                           ": not a regular file.");
    }
    WriteWarnings(warnings, messages);
    return Build(files, warnings);
}

RuntimeNativeIndex RuntimeNativeIndexBuilder::Resolve(const std::filesystem::path& sourceDirectory,
                                                      const std::filesystem::path& indexPath, std::ostream* log) {
    const std::filesystem::path root = NativeSourceParsing::AbsolutePath(sourceDirectory);
    const std::string indexText = indexPath.string();
    if (IsNullOrWhiteSpace(indexText) || !image::InputFile::Exists(indexPath)) {
        return Build(root, std::nullopt, log);
    }
    std::error_code error;
    const bool sourcesExist = std::filesystem::is_directory(root, error);
    std::optional<std::string> digest;
    if (sourcesExist) digest = RuntimeNativeIndexFile::ComputeSourceDigest(root, indexPath);
    RuntimeNativeIndex index;
    std::string reason;
    if (RuntimeNativeIndexFile::TryLoad(indexPath, digest, index, reason)) return index;
    if (!sourcesExist) {
        throw InvalidOperationError("The native index " + indexText + " is unusable (" + reason +
                                    ") and the native sources it describes are missing: " + root.string());
    }
    if (log != nullptr) {
        *log << "[kavrel] ignoring native index " << indexText << " (" << reason << "); scanning " << root.string()
             << '\n';
    }
    return Build(root, indexPath, log);
}

}  // namespace kavrel::core::output
