#include "core/output/RuntimeNativeIndexBuilder.h"

#include "core/Errors.h"
#include "core/MessageExcerpt.h"
#include "core/Regex.h"
#include "core/RegularFile.h"
#include "core/Text.h"
#include "core/analysis/native/NativeMacros.h"
#include "core/analysis/native/NativeSourceParsing.h"
#include "core/analysis/native/RuntimeNativeFunctionAbiProvider.h"
#include "core/analysis/native/RuntimeNativeGuestEffectAnalyzer.h"
#include "core/analysis/native/RuntimeNativePatterns.h"
#include "core/ConsoleText.h"
#include "core/image/InputFile.h"
#include "core/image/TextSections.h"
#include "core/ir/GuestTargetParser.h"
#include "core/output/RuntimeNativeIndexFile.h"

#include <algorithm>
#include <cctype>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <tuple>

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

// The directive holding `position` (a macro call inside one registers nothing by itself): the
// text from its "#", or none when the position lies in no directive.
std::optional<std::string_view> DirectiveAt(std::string_view content, std::size_t position) {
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
    if (!line.starts_with('#')) return std::nullopt;
    return line;
}

// The name a "#define" directive defines, or "" for another directive.
std::string_view DefinedName(std::string_view directive) {
    static const Regex define(R"(^#\s*define\s+(?<name>[A-Za-z_][A-Za-z0-9_]*))", kInvariant);
    const RegexMatch match = define.Match(directive);
    return match.Success() ? match.Group("name").Value() : std::string_view();
}

// `name` is one of the registering macros themselves (a runtime header defining one through
// another registers nothing).
bool IsRegisteringMacro(std::string_view name) {
    const std::string call = std::string(name) + "(";
    const RegexMatch match = MacroCallPattern().Match(call);
    return match.Success() && match.Index() == 0 && match.Length() == call.size();
}

// The parenthesis closing the one at `open`, or npos.
std::size_t ClosingParenthesis(std::string_view content, std::size_t open) {
    int depth = 0;
    for (std::size_t i = open; i < content.size(); ++i) {
        if (content[i] == '(') {
            ++depth;
        } else if (content[i] == ')' && --depth == 0) {
            return i;
        }
    }
    return std::string_view::npos;
}

// The longest registration a message quotes.
constexpr std::size_t kMaxQuotedCall = 240;

// The macro call from its name to the parenthesis that closes it (or to the end of its line when
// none does), blanks collapsed, for the message.
std::string QuotedCall(std::string_view content, std::size_t position, std::size_t close) {
    std::size_t end = close != std::string_view::npos ? close + 1 : content.find('\n', position);
    if (end == std::string_view::npos) end = content.size();
    std::string text;
    bool blank = false;
    for (std::size_t i = position; i < end; ++i) {
        const char c = content[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            blank = true;
            continue;
        }
        if (blank && !text.empty() && text.back() != '(') text += ' ';
        blank = false;
        const auto byte = static_cast<unsigned char>(c);
        text += byte < 0x20 || byte == 0x7F ? '?' : c;
    }
    if (text.size() > kMaxQuotedCall) text = MessageExcerpt(text, kMaxQuotedCall);
    return text;
}

bool IsHexDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// Eight hex digits for a shorter hexadecimal address (leading zeros), as written otherwise.
std::string EightDigits(std::string_view digits) {
    return digits.size() < 8 ? std::string(8 - digits.size(), '0') + std::string(digits) : std::string(digits);
}

// Why the scan cannot read a registering macro call whose argument list is `arguments` (without
// the parentheses), worded to follow "at file:line: ".
std::string UnreadableReason(std::string_view macro, std::optional<std::string_view> arguments) {
    if (!arguments) return "its parentheses do not close before the end of the file";
    const bool prefixed = macro.starts_with("REGISTER_");
    const bool fatal = macro == "GX_FATAL_STUB";
    const std::string form = prefixed ? std::string(macro) + "(0xADDRESS, Function)"
                             : fatal  ? std::string(macro) + "(ADDRESS)"
                                      : std::string(macro) + "(ADDRESS, Function, ...)";
    const std::string wanted = prefixed ? "0x and eight hex digits" : "eight hex digits without 0x";
    const std::vector<std::string_view> parts = NativeSourceParsing::SplitArguments(*arguments);
    const std::string_view address = TrimView(parts.front());
    if (address.empty()) return "it gives no address; write it as " + form;
    const bool hasPrefix = address.size() >= 2 && address[0] == '0' && (address[1] == 'x' || address[1] == 'X');
    const std::string_view digits = hasPrefix ? address.substr(2) : address;
    const std::string quoted = "'" + MessageExcerpt(address, 40) + "'";
    if (IsHexDigits(digits) && digits.size() <= 8) {
        if (hasPrefix && address[1] == 'X') {
            return "the address " + quoted + " is written with 0X; the scan reads " +
                   (prefixed ? "0x" + EightDigits(digits) : EightDigits(digits));
        }
        if (hasPrefix && !prefixed) {
            return "the address " + quoted + " is written with 0x; write its eight hex digits without 0x (" +
                   EightDigits(digits) + ")";
        }
        if (!hasPrefix && prefixed) {
            return "the address " + quoted + " is written without 0x; write 0x and eight hex digits (0x" +
                   EightDigits(digits) + ")";
        }
        if (digits.size() != 8) {
            return "the address " + quoted + " has " + std::to_string(digits.size()) +
                   " hex digits; write all eight (" + (prefixed ? "0x" : "") + EightDigits(digits) + ")";
        }
    } else if (IsHexDigits(digits)) {
        return "the address " + quoted + " has " + std::to_string(digits.size()) +
               " hex digits, more than a 32-bit address holds";
    } else if (!address.empty() && (std::isalpha(static_cast<unsigned char>(address[0])) != 0 || address[0] == '_')) {
        return "the address " + quoted + " is a name, not a number; the scan reads only an address written as " +
               wanted;
    } else {
        return "the address " + quoted + " is not written as " + wanted;
    }
    if (!fatal) {
        const std::string_view symbol = parts.size() > 1 ? TrimView(parts[1]) : std::string_view();
        if (symbol.empty()) return "it names no function; write it as " + form;
        const bool name = std::isdigit(static_cast<unsigned char>(symbol.front())) == 0 &&
                          std::all_of(symbol.begin(), symbol.end(), analysis::native::IsIdentifierChar);
        if (!name) {
            return "the function '" + MessageExcerpt(symbol, 40) + "' is not a plain name; write it as " + form;
        }
    }
    return "write it as " + form;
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

// One message for each registering macro call of `file` not in `read`: one the patterns cannot
// read, one inside the definition of a macro of the port's own (which the scan never expands, so
// nothing registered through that macro is in the index), and, in a file the sources include from
// outside them (`included`, read for its macros only), every one.
void ReportUnreadRegistrations(const NativeSourceFile& file, const std::set<std::size_t>& read, bool included,
                               std::vector<std::string>& warnings) {
    const std::string_view content = file.Content;
    SourceLines lines(file);
    for (const RegexMatch& call : MacroCallPattern().Matches(content)) {
        if (read.contains(call.Index())) continue;
        std::string_view throughMacro;
        if (const std::optional<std::string_view> directive = DirectiveAt(content, call.Index())) {
            throughMacro = DefinedName(*directive);
            if (throughMacro.empty() || IsRegisteringMacro(throughMacro)) continue;
        }
        const std::size_t line = lines.At(call.Index());
        const std::size_t open = call.Index() + call.Length() - 1;
        const std::size_t close = ClosingParenthesis(content, open);
        std::string_view macro = content.substr(call.Index(), open - call.Index());
        macro = TrimView(macro);
        const std::string quoted = QuotedCall(content, call.Index(), close);
        const std::string place = file.RelativePath + (line != 0 ? ":" + std::to_string(line) : "");
        if (included) {
            warnings.push_back("the native registration " + quoted + " at " + place +
                               " is in a file the runtime's sources include from outside them, which the scan "
                               "reads for its macros only; it is not in the native index: move it into one of the "
                               "runtime's sources.");
            continue;
        }
        if (!throughMacro.empty()) {
            const std::string name(throughMacro);
            warnings.push_back("could not read the native registration " + quoted + " at " + place +
                               ", in the definition of the macro " + name + ", which the scan does not expand: "
                               "nothing registered through " + name + " is in the native index; write each "
                               "registration out in a runtime source, as " + std::string(macro) + "(...) with its "
                               "address and name.");
            continue;
        }
        const std::optional<std::string_view> arguments =
            close == std::string_view::npos ? std::nullopt
                                            : std::optional<std::string_view>(content.substr(open + 1, close - open - 1));
        warnings.push_back("could not read the native registration " + quoted + " at " + place + ": " +
                           UnreadableReason(macro, arguments) + ". It is not in the native index.");
    }
}

// Two registrations of one address in the index: from two files, or two names in one file.
bool ListsAnAddressTwice(const RuntimeNativeIndex& index) {
    std::vector<uint32_t> addresses;
    addresses.reserve(index.Registrations.size());
    for (const RuntimeNativeRegistration& registration : index.Registrations) addresses.push_back(registration.Address);
    std::sort(addresses.begin(), addresses.end());
    return std::adjacent_find(addresses.begin(), addresses.end()) != addresses.end();
}

void WriteWarnings(std::ostream* stream, const std::vector<std::string>& warnings) {
    if (stream == nullptr) return;
    for (const std::string& warning : warnings) *stream << "[kavrel] Warning: " << warning << '\n';
}

// One message for each registration in an #if group: one the compiler skips (`#if 0`) registers
// nothing, one the scan cannot decide is listed as if compiled.
void ReportConditionalRegistrations(const NativeSourceFile& file, const std::vector<std::size_t>& skipped,
                                    const std::vector<std::size_t>& undecided, std::vector<std::string>& warnings) {
    if (skipped.empty() && undecided.empty()) return;
    const std::string_view content = file.Content;
    SourceLines lines(file);
    const auto describe = [&](std::size_t position) {
        const std::size_t line = lines.At(position);
        const std::size_t open = content.find('(', position);
        const std::string quoted = QuotedCall(content, position, ClosingParenthesis(content, open));
        return "the native registration " + quoted + " at " + file.RelativePath +
               (line != 0 ? ":" + std::to_string(line) : "");
    };
    for (const std::size_t position : skipped) {
        warnings.push_back(describe(position) + " is in a group of #if that the compiler skips (its condition is 0): "
                           "it registers nothing and is not in the native index.");
    }
    for (const std::size_t position : undecided) {
        warnings.push_back(describe(position) + " is in a group of #if, #ifdef or #elif whose condition the scan "
                           "cannot decide: the native index lists it, so the guest's function at its address is not "
                           "translated; if the build leaves it out, the test runtime's program stops at start, before "
                           "the guest runs, naming it (a runtime of your own finds nothing at the address when the "
                           "guest calls it). Write it outside the group, or under #if 0 where it is not wanted.");
    }
}

// Where a registration stands, for the check that the program registers no address twice.
struct RegistrationSite {
    uint32_t Address = 0;
    // The file (an index of the scanned files) and the position in its stripped text.
    std::size_t File = 0;
    std::size_t Position = 0;
    std::string Symbol;
    // The branch of the innermost #if group around it whose condition the scan cannot decide
    // (NativeMacros::Regions::UndecidedBranchAt); 0 outside every such group.
    std::size_t Branch = 0;
    // In a #define: compiled wherever the macro is used, as often as it is.
    bool InDefinition = false;
};

// The registrations of the files in the order they are found, duplicates kept; with `sites`, where
// each stands.
std::vector<RuntimeNativeRegistration> ScanFiles(std::span<const NativeSourceFile> files,
                                                 std::vector<std::string>* warnings,
                                                 std::vector<RegistrationSite>* sites) {
    std::vector<RuntimeNativeRegistration> registrations;
    for (std::size_t fileIndex = 0; fileIndex < files.size(); ++fileIndex) {
        const NativeSourceFile& file = files[fileIndex];
        const std::string_view content = file.Content;
        std::set<std::size_t> read;
        std::vector<std::size_t> skipped;
        std::vector<std::size_t> undecided;
        std::optional<analysis::native::ParenthesisIndex> parentheses;
        std::optional<analysis::native::NativeMacros::Regions> regions;
        for (const RegistrationKind& kind : RegistrationKinds()) {
            for (const RegexMatch& match : kind.Pattern.Matches(content)) {
                if (!parentheses) parentheses.emplace(content);
                // A call cut off by the end of the file is reported below, not registered.
                if (!parentheses->ClosesFrom(match.Index())) continue;
                read.insert(match.Index());
                // One the compiler never sees is none.
                if (!regions) regions = analysis::native::NativeMacros::ConditionalRegions(content);
                if (regions->IsSkipped(match.Index())) {
                    skipped.push_back(match.Index());
                    continue;
                }
                if (regions->IsUndecided(match.Index())) undecided.push_back(match.Index());
                const std::string_view digits = match.Group("address").Value();
                RuntimeNativeRegistration registration;
                registration.Address = ir::GuestTargetParser::ParseHexAddress(digits);
                registration.Symbol =
                    kind.NamedByAddress ? "GX_FATAL_STUB_" + std::string(digits) : match.Group("symbol").ValueString();
                registration.SourceFile = file.RelativePath;
                registration.IsTranslatedOverride = kind.IsTranslatedOverride;
                // Only the "_AS" forms of the native registration leave the base translation in place.
                registration.ExcludesBaseTranslation = !match.Group("as").Success();
                if (sites != nullptr) {
                    sites->push_back({registration.Address, fileIndex, match.Index(), registration.Symbol,
                                      regions->UndecidedBranchAt(match.Index()).value_or(0),
                                      DirectiveAt(content, match.Index()).has_value()});
                }
                registrations.push_back(std::move(registration));
            }
        }
        if (warnings != nullptr) {
            ReportUnreadRegistrations(file, read, false, *warnings);
            std::sort(skipped.begin(), skipped.end());
            std::sort(undecided.begin(), undecided.end());
            ReportConditionalRegistrations(file, skipped, undecided, *warnings);
        }
    }
    return registrations;
}

// Registrations as the index lists them: without duplicates, ordered.
std::vector<RuntimeNativeRegistration> Ordered(std::vector<RuntimeNativeRegistration> registrations) {
    std::stable_sort(registrations.begin(), registrations.end(), RuntimeNativeIndexFile::RegistrationPrecedes);
    registrations.erase(std::unique(registrations.begin(), registrations.end()), registrations.end());
    return registrations;
}

// A file the porter's build compiles on its own: every ".cpp" of the runtime's sources is, a
// header only where something includes it (once, many times or never).
bool IsCompiledByItself(const NativeSourceFile& file) { return EndsWithOrdinalIgnoreCase(file.RelativePath, ".cpp"); }

// Refuses sources that register one address twice in code the build certainly compiles together:
// which of the two runs would depend on the order the program starts them in (the test runtime
// refuses to start on them). Those are two registrations outside every #if group the scan cannot
// decide, in two ".cpp" files or in one file, or two in one branch of such a group in one file
// (compiled whenever either is). Branches of one group exclude each other, and registrations under
// independent conditions (an #ifdef of the build's options, one per platform) may never be
// compiled together: those are left to the program's own check at start, which sees what the
// build compiled; so is one in a header beside another elsewhere (the header may be included by
// nothing, or by several files). The first such address is named, with both places.
void RefuseAddressesRegisteredTwice(std::span<const NativeSourceFile> files, std::vector<RegistrationSite> sites) {
    std::sort(sites.begin(), sites.end(), [](const RegistrationSite& a, const RegistrationSite& b) {
        return std::tie(a.Address, a.File, a.Position) < std::tie(b.Address, b.File, b.Position);
    });
    std::optional<std::pair<std::size_t, std::size_t>> first;
    std::size_t others = 0;
    for (std::size_t start = 0; start < sites.size();) {
        std::size_t end = start;
        while (end < sites.size() && sites[end].Address == sites[start].Address) ++end;
        // Each site against the earlier ones of its address: the first compiled unconditionally
        // by a ".cpp" of its own, and the first of its file and branch.
        std::optional<std::size_t> compiled;
        std::map<std::pair<std::size_t, std::size_t>, std::size_t> byBranch;
        for (std::size_t i = start; i < end; ++i) {
            const RegistrationSite& site = sites[i];
            if (site.InDefinition) continue;
            const bool alwaysCompiled = site.Branch == 0 && IsCompiledByItself(files[site.File]);
            std::optional<std::size_t> partner;
            if (const auto found = byBranch.find({site.File, site.Branch}); found != byBranch.end()) {
                partner = found->second;
            } else if (alwaysCompiled && compiled) {
                partner = compiled;
            }
            if (partner) {
                if (first) {
                    ++others;
                } else {
                    first.emplace(*partner, i);
                }
                break;
            }
            byBranch.emplace(std::pair(site.File, site.Branch), i);
            if (alwaysCompiled && !compiled) compiled = i;
        }
        start = end;
    }
    if (!first) return;
    const auto place = [&](const RegistrationSite& site) {
        const NativeSourceFile& file = files[site.File];
        const std::size_t line = SourceLines(file).At(site.Position);
        return site.Symbol + " (" + file.RelativePath + (line != 0 ? ":" + std::to_string(line) : "") + ")";
    };
    const RegistrationSite& earlier = sites[first->first];
    const RegistrationSite& later = sites[first->second];
    std::string more;
    if (others != 0) {
        more = ", and " + std::to_string(others) + " other guest address" + (others == 1 ? " is" : "es are") +
               " registered twice likewise";
    }
    // The folder the places are relative to, as the scan read it.
    const NativeSourceFile& file = files[later.File];
    std::string folder;
    if (file.FullPath.size() > file.RelativePath.size() + 1 && file.FullPath.ends_with("/" + file.RelativePath)) {
        folder = " in " + file.FullPath.substr(0, file.FullPath.size() - file.RelativePath.size() - 1);
    }
    throw InvalidDataError("guest address " + RuntimeNativeIndexFile::FormatAddress(later.Address) +
                           " is registered twice by the runtime's sources" + folder + ": " + place(earlier) + " and " +
                           place(later) + ", which the build compiles together: which one runs would depend on "
                           "the order the program starts them in" + more + "; keep one of the two, or put them in "
                           "the branches of one #if (#ifdef X ... #else ... #endif) so that only one is compiled.");
}

}  // namespace

std::vector<RuntimeNativeRegistration> RuntimeNativeIndexBuilder::ScanRegistrations(
    std::span<const NativeSourceFile> files, std::vector<std::string>* warnings) {
    return Ordered(ScanFiles(files, warnings, nullptr));
}

RuntimeNativeIndex RuntimeNativeIndexBuilder::Build(std::span<const NativeSourceFile> files, std::ostream* warnings,
                                                    std::span<const NativeSourceFile> includedFiles) {
    using analysis::native::RuntimeNativeFunctionAbiProvider;
    using analysis::native::RuntimeNativeGuestEffectAnalyzer;
    const auto effects = RuntimeNativeGuestEffectAnalyzer::AnalyzeSources(files, includedFiles);
    const auto abis = RuntimeNativeFunctionAbiProvider::AnalyzeVoidStubAbis(files);
    std::vector<std::string> messages;
    std::vector<RegistrationSite> sites;
    RuntimeNativeIndex index;
    index.Registrations = Ordered(ScanFiles(files, &messages, &sites));
    for (const NativeSourceFile& file : includedFiles) ReportUnreadRegistrations(file, {}, true, messages);
    WriteWarnings(warnings, messages);
    RefuseAddressesRegisteredTwice(files, std::move(sites));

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
    for (const NativeSourceFile& file : includedFiles) index.IncludedFiles.push_back(file.RelativePath);
    std::sort(index.IncludedFiles.begin(), index.IncludedFiles.end(),
              [](const std::string& a, const std::string& b) { return CompareOrdinal(a, b) < 0; });
    return index;
}

RuntimeNativeIndex RuntimeNativeIndexBuilder::Build(const std::filesystem::path& sourceDirectory,
                                                    const std::optional<std::filesystem::path>& excluded,
                                                    std::ostream* warnings, std::string* digest) {
    const std::filesystem::path root = NativeSourceParsing::AbsolutePath(sourceDirectory);
    std::error_code error;
    if (!std::filesystem::is_directory(root, error)) {
        if (digest != nullptr) {
            *digest = RuntimeNativeIndexFile::ComputeSourceDigest(std::span<const NativeSourceFile>(), {});
        }
        return {};
    }
    std::vector<NativeSourceParsing::SkippedEntry> skipped;
    const std::vector<NativeSourceFile> files = NativeSourceParsing::ReadDirectory(root, excluded, &skipped);
    const std::vector<NativeSourceFile> included = NativeSourceParsing::ReadIncludedFiles(files, root, excluded);
    std::vector<std::string> messages;
    for (const NativeSourceParsing::SkippedEntry& entry : skipped) {
        const std::string name = MessageExcerpt(entry.Path.lexically_relative(root).generic_string(), 200);
        messages.push_back(entry.Why == NativeSourceParsing::SkippedEntry::Reason::LinkedFolder
                               ? "skipped the linked folder " + name +
                                     ": neither this scan nor the build of the runtime's sources follows a link to "
                                     "a folder, so no source in it is read or compiled."
                               : "skipped the native source " + name + ": not a regular file.");
    }
    WriteWarnings(warnings, messages);
    if (digest != nullptr) *digest = RuntimeNativeIndexFile::ComputeSourceDigest(files, included);
    return Build(files, warnings, included);
}

std::string RuntimeNativeIndexBuilder::DescribeRegistration(const RuntimeNativeRegistration& registration) {
    return "native registration " + RuntimeNativeIndexFile::FormatAddress(registration.Address) + " (" +
           ConsoleText::Quote(registration.Symbol) + " in " + ConsoleText::Quote(registration.SourceFile) + ")";
}

std::vector<std::string> RuntimeNativeIndexBuilder::RegistrationsThatCannotWork(const RuntimeNativeIndex& index,
                                                                               const image::DolFile& dol,
                                                                               const std::filesystem::path& dolPath) {
    std::vector<std::string> warnings;
    for (const RuntimeNativeRegistration& registration : index.Registrations) {
        if (const auto problem = image::TextSections::WrittenAddressProblem(dol, dolPath, registration.Address)) {
            warnings.push_back(DescribeRegistration(registration) + " " + *problem + " It replaces nothing.");
        }
    }
    return warnings;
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
    RuntimeNativeIndex index;
    std::string reason;
    // The digest covers the files the stored index lists as included, whatever they hold now.
    const RuntimeNativeIndexFile::DigestOfIncludedFiles digestOf = [&](const std::vector<std::string>& included) {
        return RuntimeNativeIndexFile::ComputeSourceDigest(root, indexPath, included);
    };
    const bool loaded =
        sourcesExist ? RuntimeNativeIndexFile::TryLoad(indexPath, digestOf, index, reason)
                     : RuntimeNativeIndexFile::TryLoad(indexPath, std::optional<std::string>(), index, reason);
    if (loaded) {
        // An index written before emit-native-index refused addresses registered twice may list
        // one so; the sources it describes (the digest says they are these) tell whether the
        // program compiles both.
        if (sourcesExist && ListsAnAddressTwice(index)) {
            const std::vector<NativeSourceFile> files = NativeSourceParsing::ReadDirectory(root, indexPath);
            std::vector<RegistrationSite> sites;
            ScanFiles(files, nullptr, &sites);
            RefuseAddressesRegisteredTwice(files, std::move(sites));
        }
        return index;
    }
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
