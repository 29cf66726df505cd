// The runtime contract against what is really written and what the README says.
//
// - Generated text: the emitter's units of the differential programs (every fixture function, the
//   hand-built and assembled snippets, the state-free and inline-helper units, built with this
//   tree), a build graph and a data initialiser: every runtime name they use (a name the test
//   runtime's headers know, as the units compile against them) is listed.
// - The writers: every runtime-prefixed name spelt whole in a literal of the lifter, the emitter or
//   the build graph, and every helper a lifted call can name, is listed.
// - Nothing listed is dead: each name occurs in that generated text or in the writers' literals
//   (whole, or as the fixed part the writer completes), and each native-source macro is one the
//   native index scanner reads.
// - The README's runtime-contract section is the table's Markdown. After an intended change of the
//   table: KAVREL_UPDATE_README=1 build/tests/output_tests --gtest_filter='RuntimeContract.Readme*'
//
// (That every listed name exists in the test runtime is checked by compiling a unit that names
// them all into the guest ABI programs: tests/runtime/guest_abi/GenerateRuntimeContractCheck.cpp.)

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "BuildShardWorkspace.h"
#include "core/Errors.h"
#include "core/Regex.h"
#include "core/analysis/native/RuntimeNativePatterns.h"
#include "core/codegen/RuntimeContract.h"
#include "core/image/DolFile.h"
#include "core/output/DataSectionGenerator.h"
#include "core/output/TranslatedBuildShardEmitter.h"
#include "support/GuestFixture.h"
#include "support/ProcessRunner.h"

namespace kavrel::testing {
namespace {

namespace fs = std::filesystem;
using core::Regex;
using core::codegen::RuntimeContract;
using core::codegen::RuntimeNameKind;

const fs::path SourceDir{KAVREL_SOURCE_DIR};
const fs::path BinaryDir{KAVREL_BINARY_DIR};

std::set<std::string> ListedNames() {
    std::set<std::string> names;
    for (const auto& entry : RuntimeContract::Names()) names.insert(entry.Name);
    return names;
}

std::vector<fs::path> FilesBelow(const fs::path& directory, std::initializer_list<std::string_view> extensions) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
        const std::string extension = entry.path().extension().string();
        if (entry.is_regular_file() && std::find(extensions.begin(), extensions.end(), extension) != extensions.end()) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// C++ text without comments, string and character literals and preprocessor lines (what a generated
// text defines with #define is its own).
std::string CodeOnly(const std::string& text) {
    static const Regex noise(R"re(//[^\n]*|/\*.*?\*/|"(?:[^"\\\n]|\\.)*"|'(?:[^'\\\n]|\\.)*'|^\s*#[^\n]*)re",
                             core::RegexOptions::Multiline | core::RegexOptions::Singleline);
    return noise.Replace(text, " ");
}

const Regex& Identifier() {
    static const Regex identifier(R"(\b[A-Za-z_][A-Za-z0-9_]*(?:::[A-Za-z_][A-Za-z0-9_]*)*)");
    return identifier;
}

// The identifiers of the test runtime's headers (their code, not their comments).
const std::set<std::string>& RuntimeHeaderWords() {
    static const std::set<std::string> words = [] {
        static const Regex word(R"(\b[A-Za-z_][A-Za-z0-9_]*\b)");
        std::set<std::string> result;
        for (const fs::path& header : FilesBelow(SourceDir / "tests" / "runtime", {".h"})) {
            const std::string code = CodeOnly(ReadTextFile(header));
            for (const auto& match : word.Matches(code)) result.insert(match.ValueString());
        }
        return result;
    }();
    return words;
}

std::string LastComponent(const std::string& name) {
    const std::size_t colon = name.rfind(':');
    return colon == std::string::npos ? name : name.substr(colon + 1);
}

// The runtime names a generated text uses: context members (CpuContext::member, from ctx->member),
// names qualified by a runtime namespace or enumeration, and the identifiers the test runtime's
// headers know that begin with a capital letter or are lower-case names of the table. What the
// text defines itself (function symbols, result structs, its own macros) is not in the headers.
class GeneratedNames {
public:
    GeneratedNames() {
        for (const auto& entry : RuntimeContract::Names()) {
            if (!entry.Name.empty() && std::islower(static_cast<unsigned char>(entry.Name[0])) != 0) {
                lowerCaseNames_.insert(entry.Name);
            }
        }
    }

    void Add(const std::string& text, const std::string& where) {
        static const Regex token(R"((?<ctx>\bctx->)?\b[A-Za-z_][A-Za-z0-9_]*(?:::[A-Za-z_][A-Za-z0-9_]*)*)");
        const std::set<std::string>& runtimeWords = RuntimeHeaderWords();
        const std::string code = CodeOnly(text);
        for (const auto& match : token.Matches(code)) {
            std::string name = match.ValueString();
            if (match.Group("ctx").Success()) {
                Names.emplace("CpuContext::" + name.substr(5), where);
                continue;
            }
            const bool runtime = runtimeWords.contains(LastComponent(name)) &&
                                 (std::isupper(static_cast<unsigned char>(name[0])) != 0 ||
                                  lowerCaseNames_.contains(name));
            if (runtime) Names.emplace(std::move(name), where);
        }
        static const Regex member(R"(\.(d|raw)\b)");
        for (const auto& match : member.Matches(code)) Names.emplace("PPC_FPR::" + match.Group(1).ValueString(), where);
    }

    // Name -> the first file that used it.
    std::map<std::string, std::string> Names;

private:
    std::set<std::string> lowerCaseNames_;
};

// The emitter's units that this build generated, a small build graph and the guest fixture's data
// initialiser.
const GeneratedNames& Generated() {
    static const GeneratedNames names = [] {
        GeneratedNames result;
        const fs::path codegen = BinaryDir / "tests" / "codegen";
        for (const fs::path& folder : {codegen / "differential" / "units", codegen / "differential" / "units_context",
                                       codegen / "differential" / "state_free", codegen / "inline_differential" / "units"}) {
            const auto files = fs::exists(folder) ? FilesBelow(folder, {".cpp"}) : std::vector<fs::path>{};
            if (files.empty()) ADD_FAILURE() << "no generated units in " << folder << " (built with output_tests)";
            for (const fs::path& file : files) result.Add(ReadTextFile(file), file.string());
        }

        // A call of a native function with precise effects, which the graph checks.
        ShardWorkspace workspace;
        workspace.Write({{0x80003000u, {0x80003100u, 0x80003200u}}, {0x80003100u, {}}});
        core::analysis::native::RuntimeNativeIndex index;
        index.Registrations = {{0x80003200u, "Native", "native.cpp", false, true}};
        core::analysis::contracts::GuestAbiContract effects;
        effects.GprPossibleWriteMask = 0x8;
        index.Effects = {{0x80003200u, effects, true}};
        core::output::TranslatedBuildShardEmitter::Emit(workspace.Options(index));
        for (const fs::path& file : FilesBelow(workspace.Output, {".cpp", ".h"})) {
            result.Add(ReadTextFile(file), file.filename().string());
        }

        const auto dol = core::image::DolFile::Load(GuestFixture::DolPath());
        result.Add(core::output::DataSectionGenerator::BuildSourceText(
                       core::output::DataSectionGenerator::CollectEntries(dol), dol.BssAddress, dol.BssSize, "fixture"),
                   "data_sections_init.cpp");
        return result;
    }();
    return names;
}

// Every string literal of the sources that write C++: the lifter's helper calls, the emitter, the
// build graph's and the data initialiser's writers.
const std::vector<std::string>& WriterLiterals() {
    static const std::vector<std::string> literals = [] {
        static const Regex literal(R"re("((?:[^"\\\n]|\\.)*)")re");
        std::vector<std::string> result;
        for (const char* folder : {"core/lifting", "core/codegen", "core/output"}) {
            for (const fs::path& file : FilesBelow(SourceDir / folder, {".cpp"})) {
                if (file.filename() == "RuntimeContract.cpp") continue;
                const std::string text = ReadTextFile(file);
                for (const auto& match : literal.Matches(text)) result.push_back(match.Group(1).ValueString());
            }
        }
        return result;
    }();
    return literals;
}

TEST(RuntimeContract, FamiliesExpandToDistinctIdentifiers) {
    EXPECT_EQ(RuntimeContract::Expand("A{,B}C"), (std::vector<std::string>{"AC", "ABC"}));
    EXPECT_EQ(RuntimeContract::Expand("PPC_{Fadds,Fsubs}"), (std::vector<std::string>{"PPC_Fadds", "PPC_Fsubs"}));
    EXPECT_THROW(RuntimeContract::Expand("A{B"), core::FormatError);
    static const Regex identifier(R"(^[A-Za-z_][A-Za-z0-9_]*(::[A-Za-z_][A-Za-z0-9_]*)?$)");
    std::set<std::string> seen;
    for (const auto& entry : RuntimeContract::Names()) {
        EXPECT_TRUE(identifier.IsMatch(entry.Name)) << entry.Name;
        EXPECT_TRUE(seen.insert(entry.Name).second) << entry.Name << " is listed twice";
    }
}

TEST(RuntimeContract, ListsEveryRuntimeNameTheGeneratedTextUses) {
    const std::set<std::string> listed = ListedNames();
    for (const auto& [name, where] : Generated().Names) {
        EXPECT_TRUE(listed.contains(name)) << name << " (used in " << where << ") is not in the runtime contract";
    }
}

TEST(RuntimeContract, ListsEveryRuntimeNameTheWritersSpell) {
    // Whole names in the lifter's, emitter's and build graph's literals that have a prefix of the
    // runtime's names and that the test runtime declares: this reaches names no generated unit of
    // this build happens to use. Fragments the writers compose ("MemoryInline::ReadResolved") and
    // lookup keys ("PPC_FADDS") are not declared, so they do not count.
    static const Regex prefixed(R"(^(?:PPC_|Ppc|ZUL_|Zul|GX_|MemoryInline::|Memory::|FunctionKind::))");
    const std::set<std::string> listed = ListedNames();
    std::size_t found = 0;
    for (const std::string& literal : WriterLiterals()) {
        for (const auto& match : Identifier().Matches(literal)) {
            const std::string name = match.ValueString();
            if (!prefixed.IsMatch(name) || !RuntimeHeaderWords().contains(LastComponent(name))) continue;
            ++found;
            EXPECT_TRUE(listed.contains(name)) << name << " (in \"" << literal << "\") is not in the runtime contract";
        }
    }
    EXPECT_GT(found, 100u) << "the scan no longer finds the writers' names";
}

TEST(RuntimeContract, ListsEveryHelperTheLifterCalls) {
    // A helper is a quoted "PPC_..." name or the literal target of an IrCall, as in
    // GuestAbiHelperCheck.cmake.
    static const Regex helper(R"re("(PPC_[A-Za-z0-9_]+)"|IrCall\{[^,{}"]*(?:"[^"]*")?[^,{}"]*, *"([A-Za-z_][A-Za-z0-9_]*)")re");
    const std::set<std::string> listed = ListedNames();
    std::size_t found = 0;
    for (const fs::path& file : FilesBelow(SourceDir / "core" / "lifting", {".cpp"})) {
        const std::string text = ReadTextFile(file);
        for (const auto& match : helper.Matches(text)) {
            const std::string name = match.Group(1).Success() ? match.Group(1).ValueString() : match.Group(2).ValueString();
            ++found;
            EXPECT_TRUE(listed.contains(name)) << name << " (" << file.filename() << ") is not in the runtime contract";
        }
    }
    EXPECT_GT(found, 50u) << "the scan no longer finds the lifter's helpers";
}

// Generated in this build's text, or named whole in a literal of the writers.
bool IsWritten(const std::string& name) {
    if (Generated().Names.contains(name)) return true;
    const std::string member = name.starts_with("CpuContext::") ? "ctx->" + name.substr(12) : name;
    const Regex word("(?<![A-Za-z0-9_:])" + Regex::Escape(member) + "(?![A-Za-z0-9_])");
    const auto& literals = WriterLiterals();
    return std::any_of(literals.begin(), literals.end(), [&](const std::string& l) { return word.IsMatch(l); });
}

// Written from parts: a writer's literal ends in a proper prefix of the name that reaches at least
// as far as the family's fixed head ("MemoryInline::ReadResolved" + the width gives
// MemoryInline::ReadResolved64, written for an 8-byte integer access). A bare prefix of the
// runtime's ("PPC_", "MemoryInline::") composes nothing here.
bool IsComposed(const std::string& name, std::string_view family) {
    static const Regex trailing(R"([A-Za-z_][A-Za-z0-9_]*(?:::[A-Za-z_][A-Za-z0-9_]*)*$)");
    const std::size_t head = std::min(family.find('{'), family.size());
    const auto& literals = WriterLiterals();
    return std::any_of(literals.begin(), literals.end(), [&](const std::string& literal) {
        const auto fragment = trailing.Match(literal);
        const std::string_view part = fragment.Value();
        return fragment.Success() && part.size() >= head && part.size() < name.size() && name.starts_with(part) &&
               part.back() != '_';
    });
}

TEST(RuntimeContract, EveryListedNameIsWrittenOrRead) {
    const Regex registrationCall(core::analysis::native::RuntimeNativePatterns::RegistrationMacroCall);
    for (const auto& group : RuntimeContract::Groups()) {
        for (const auto& row : group.Rows) {
            for (const std::string& name : RuntimeContract::Expand(row.Names)) {
                if (row.Kind == RuntimeNameKind::SourceMacro) {
                    EXPECT_TRUE(registrationCall.IsMatch(name + "(")) << name << " is not a macro the native scan reads";
                } else {
                    EXPECT_TRUE(IsWritten(name) || IsComposed(name, row.Names))
                        << name << " is listed but neither generated nor written by the lifter, emitter or build graph";
                }
            }
        }
    }
}

TEST(RuntimeContract, ReadmeSectionIsTheTable) {
    constexpr std::string_view Begin = "<!-- runtime-contract:begin -->\n";
    constexpr std::string_view End = "<!-- runtime-contract:end -->";
    const fs::path readme = SourceDir / "README.md";
    const std::string text = ReadTextFile(readme);
    const std::size_t begin = text.find(Begin);
    const std::size_t end = text.find(End);
    ASSERT_TRUE(begin != std::string::npos && end != std::string::npos && begin < end)
        << readme << " has no section between " << Begin << " and " << End;
    const std::string expected = RuntimeContract::Markdown();
    const std::size_t start = begin + Begin.size();
    if (text.compare(start, end - start, expected) == 0) return;
    if (const char* update = std::getenv("KAVREL_UPDATE_README"); update != nullptr && std::string(update) == "1") {
        WriteTextFile(readme, text.substr(0, start) + expected + text.substr(end));
        return;
    }
    ADD_FAILURE() << readme << ": the runtime-contract section differs from the table in "
                  << "core/codegen/RuntimeContract.cpp; rewrite it with KAVREL_UPDATE_README=1. The table:\n"
                  << expected;
}

}  // namespace
}  // namespace kavrel::testing
