#include "cli/TranslationProjectConfig.h"

#include "cli/ManifestTestSupport.h"
#include "core/ChecksumUtilities.h"
#include <yaml-cpp/yaml.h>
#include "core/Errors.h"
#include "core/Text.h"
#include "support/ErrorAssertions.h"
#include "support/GuestFixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavrel::cli {
namespace {

using kavrel::testing::ManifestWorkspace;
using kavrel::testing::MinimalManifest;
using kavrel::testing::ScopedEnvironment;
namespace fs = std::filesystem;

enum class Category { InvalidData, FileNotFound, Io, Argument };

const char* CategoryName(Category category) {
    switch (category) {
        case Category::InvalidData: return "invalid data";
        case Category::FileNotFound: return "file not found";
        case Category::Io: return "input/output";
        case Category::Argument: return "argument";
    }
    return "?";
}

// "<category>: <message>" of what loading throws, or "loaded".
std::string LoadOutcome(const fs::path& manifest) {
    try {
        TranslationProjectConfig::Load(manifest);
        return "loaded";
    } catch (const core::FileNotFoundError& error) {
        return std::string("file not found: ") + error.what();
    } catch (const core::IoError& error) {
        return std::string("input/output: ") + error.what();
    } catch (const core::InvalidDataError& error) {
        return std::string("invalid data: ") + error.what();
    } catch (const core::ArgumentError& error) {
        return std::string("argument: ") + error.what();
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
}

TEST(TranslationProjectConfig, MinimalManifestTakesEveryDefault) {
    ManifestWorkspace workspace;
    const fs::path manifest = workspace.Write(MinimalManifest);
    const TranslationProjectConfig config = TranslationProjectConfig::Load(manifest);
    const fs::path root = workspace.Root();

    EXPECT_EQ(config.ManifestPath, manifest);
    EXPECT_EQ(config.WorkspaceRoot, root);
    EXPECT_EQ(config.Project, (ProjectIdentity{"demo", "demo", std::nullopt}));
    EXPECT_EQ(config.Memory, (ProjectMemory{0x80000000u, 0x1800000, std::nullopt, std::nullopt}));
    EXPECT_EQ(config.Inputs.Dol.Path, root / "game.dol");
    EXPECT_EQ(config.Inputs.Dol.Sha256, std::nullopt);
    ASSERT_NE(config.Inputs.Dol.Contents, nullptr);
    EXPECT_EQ(std::string(config.Inputs.Dol.Contents->begin(), config.Inputs.Dol.Contents->end()),
              ManifestWorkspace::DolText);
    EXPECT_EQ(config.Translation, (ProjectTranslation{{}, std::nullopt, false, 8192, 65536}));
    EXPECT_EQ(config.Runtime, (ProjectRuntime{{}, root / "runtime/src", root / "runtime/native-index.json"}));
    EXPECT_EQ(config.Output, (ProjectOutput{root / "generated", root / "generated/functions",
                                            root / "generated/RuntimeConfig.h",
                                            root / "generated/data_sections_init.cpp"}));
}

TEST(TranslationProjectConfig, EveryKeyIsRead) {
    ManifestWorkspace workspace;
    workspace.Write("80003100 _start\n", "sub/maps/game.map");
    workspace.Write(ManifestWorkspace::DolText, "sub/game.dol");
    const std::string sha = core::ChecksumUtilities::Sha256Hex(std::string_view(ManifestWorkspace::DolText));
    const fs::path manifest = workspace.Write(
        "schema_version: 1\n"
        "workspace_root: ws/..\n"
        "project: {id: dovra, display_name: Dovra Port, game_id: GDVE01}\n"
        "memory: {base: '0x80000000', size: 25165824, sda_base: 0x8000EE60, sda2_base: '0X8000ee80'}\n"
        "inputs:\n"
        "  dol: {path: game.dol, sha256: ' " + core::ToUpperInvariant(sha) + " '}\n"
        "translation:\n"
        "  entry_points: [0x80003100, 2147496192, ' 0x10 ']\n"
        "  function_map: {path: maps/game.map}\n"
        "  allow_unsupported_instructions: TRUE\n"
        "  max_function_instructions: 1048576\n"
        "  max_function_bytes: ' 0x400000'\n"
        "runtime:\n"
        "  native_abi_directories: [runtime/src/gx, '/abs/./dir']\n"
        "  native_registration_root: rt\n"
        "  native_index: rt/index.json\n"
        "output: {root: out, functions: fn, runtime_config: cfg/R.h, data_initializer: /elsewhere/d.cpp}\n",
        "sub/recomp.yml");
    const TranslationProjectConfig config = TranslationProjectConfig::Load(manifest);
    // workspace_root resolves against the manifest's directory: sub/ws/.. is sub.
    const fs::path root = workspace.Root() / "sub";

    EXPECT_EQ(config.WorkspaceRoot, root);
    EXPECT_EQ(config.Project, (ProjectIdentity{"dovra", "Dovra Port", "GDVE01"}));
    EXPECT_EQ(config.Memory, (ProjectMemory{0x80000000u, 0x1800000, 0x8000EE60u, 0x8000EE80u}));
    EXPECT_EQ(config.Inputs.Dol.Sha256, sha);
    EXPECT_EQ(config.Translation.EntryPoints, (std::vector<uint32_t>{0x80003100u, 0x80003100u, 0x10u}));
    EXPECT_EQ(config.Translation.FunctionMapPath, root / "maps/game.map");
    EXPECT_TRUE(config.Translation.AllowUnsupportedInstructions);
    EXPECT_EQ(config.Translation.MaxFunctionInstructions, 1048576);
    EXPECT_EQ(config.Translation.MaxFunctionBytes, 0x400000);
    EXPECT_EQ(config.Runtime, (ProjectRuntime{{root / "runtime/src/gx", "/abs/dir"}, root / "rt", root / "rt/index.json"}));
    EXPECT_EQ(config.Output, (ProjectOutput{root / "out", root / "out/fn", root / "out/cfg/R.h", "/elsewhere/d.cpp"}));
}

// Editors on other systems write a byte-order mark and CRLF line ends; both read as usual.
TEST(TranslationProjectConfig, ByteOrderMarkAndCrlfLineEnds) {
    ManifestWorkspace workspace;
    std::string text = "\xEF\xBB\xBF";
    for (const char c : std::string(MinimalManifest) + "memory: {sda_base: 0x10}\n") {
        if (c == '\n') text += '\r';
        text += c;
    }
    const TranslationProjectConfig config = TranslationProjectConfig::Load(workspace.Write(text));
    EXPECT_EQ(config.Project.Id, "demo");
    EXPECT_EQ(config.Inputs.Dol.Path, workspace.Root() / "game.dol");
    EXPECT_EQ(config.Memory.SdaBase, 0x10u);
}

TEST(TranslationProjectConfig, DolPathIsRelativeToTheWorkspaceRoot) {
    ManifestWorkspace workspace;
    const fs::path manifest = workspace.Write(std::string(MinimalManifest) + "workspace_root: ..\n", "sub/recomp.yml");
    EXPECT_EQ(TranslationProjectConfig::Load(manifest).Inputs.Dol.Path, workspace.Root() / "game.dol");
}

struct ErrorCase {
    const char* Name;
    std::string Yaml;
    Category Kind;
    std::string Message;  // "{root}" is the workspace directory
};

std::string WithDol(const std::string& head) { return head + "inputs:\n  dol:\n    path: game.dol\n"; }
const std::string Head = "schema_version: 1\nproject:\n  id: demo\n";

std::vector<ErrorCase> ErrorCases() {
    const std::string base = std::string(MinimalManifest);
    // Every message names the manifest: before the message, or inside it where it already does.
    const std::string M = "{root}/recomp.yml: ";
    const std::string RootKeys =
        "Allowed keys: schema_version, workspace_root, project, memory, inputs, translation, runtime, output.";
    return {
        {"SchemaTwo", WithDol("schema_version: 2\nproject: {id: a}\n"), Category::InvalidData,
         M + "Unsupported translation project schema_version 2; expected 1."},
        {"SchemaMissing", WithDol("project: {id: a}\n"), Category::InvalidData,
         M + "Unsupported translation project schema_version 0; expected 1."},
        {"SchemaHex", WithDol("schema_version: 0x1\nproject: {id: a}\n"), Category::InvalidData,
         M + "Invalid integer '0x1' for schema_version."},
        {"SchemaMapping", WithDol("schema_version: {a: 1}\nproject: {id: a}\n"), Category::InvalidData,
         M + "Translation project key 'schema_version' must be a scalar."},
        {"UnknownRootKey", base + "extra: 1\n", Category::InvalidData,
         M + "Unknown key 'extra' in translation project section '(root)'. " + RootKeys},
        {"UnknownProjectKey", WithDol("schema_version: 1\nproject:\n  id: a\n  Id: b\n"), Category::InvalidData,
         M + "Unknown key 'Id' in translation project section 'project'. Did you mean 'id'?"},
        {"UnknownDolKey", Head + "inputs:\n  dol:\n    path: game.dol\n    sha: x\n", Category::InvalidData,
         M + "Unknown key 'sha' in translation project section 'inputs.dol'. Allowed keys: path, sha256."},
        {"UnknownFunctionMapKey", base + "translation:\n  function_map:\n    file: x\n", Category::InvalidData,
         M + "Unknown key 'file' in translation project section 'translation.function_map'. Allowed keys: path."},
        {"NullKey", base + "~: 1\n", Category::InvalidData,
         M + "Unknown key '~' in translation project section '(root)'. " + RootKeys},
        {"SequenceKey", base + "? [a, b]\n: 1\n", Category::InvalidData,
         M + "Unknown key '[a, b]' in translation project section '(root)'. " + RootKeys},
        {"KeyWithNewline", base + "\"bad\\nkey\": 1\n", Category::InvalidData,
         M + "Unknown key 'bad\\nkey' in translation project section '(root)'. " + RootKeys},
        {"LongKeyIsCut", base + std::string(200, 'k') + ": 1\n", Category::InvalidData,
         M + "Unknown key '" + std::string(160, 'k') + "...' in translation project section '(root)'. " + RootKeys},
        // A slip names the key meant: a letter left out, two swapped, the wrong case; keys as near
        // as each other are both named, and a key nothing like any lists the section's keys.
        {"MisspeltKeyNamesTheNearest", base + "memory:\n  sda_bse: 0x8000B760\n", Category::InvalidData,
         M + "Unknown key 'sda_bse' in translation project section 'memory'. Did you mean 'sda_base'?"},
        {"SwappedLettersInARootKey", base + "transaltion: {}\n", Category::InvalidData,
         M + "Unknown key 'transaltion' in translation project section '(root)'. Did you mean 'translation'?"},
        {"KeyInCapitals", base + "memory: {SDA2_BASE: 0x8000B760}\n", Category::InvalidData,
         M + "Unknown key 'SDA2_BASE' in translation project section 'memory'. Did you mean 'sda2_base'?"},
        {"SingularOfAPluralKey", base + "translation:\n  entry_point: [0x80003100]\n", Category::InvalidData,
         M + "Unknown key 'entry_point' in translation project section 'translation'. Did you mean 'entry_points'?"},
        {"TwoKeysAsNear", base + "memory: {sda3_base: 0x8000B760}\n", Category::InvalidData,
         M + "Unknown key 'sda3_base' in translation project section 'memory'. Did you mean 'sda_base' or "
             "'sda2_base'?"},
        {"FarKeyListsTheSectionsKeys", base + "memory: {stack: 0x1000}\n", Category::InvalidData,
         M + "Unknown key 'stack' in translation project section 'memory'. Allowed keys: base, size, sda_base, "
             "sda2_base."},
        // Two letters of two are no slip: "x" is not taken for "id".
        {"ShortKeyIsNotGuessed", WithDol("schema_version: 1\nproject:\n  id: a\n  x: b\n"), Category::InvalidData,
         M + "Unknown key 'x' in translation project section 'project'. Allowed keys: id, display_name, game_id."},
        {"RepeatedDolPath", Head + "inputs:\n  dol:\n    path: game.dol\n    path: other.dol\n",
         Category::InvalidData, M + "Translation project key 'inputs.dol.path' is given more than once."},
        {"RepeatedRootSection", base + "project:\n  id: b\n", Category::InvalidData,
         M + "Translation project key 'project' is given more than once."},
        {"RootIsSequence", "- a\n- b\n", Category::InvalidData,
         M + "Translation project key '(root)' must be a mapping."},
        {"RootIsScalar", "just text\n", Category::InvalidData,
         M + "Translation project key '(root)' must be a mapping."},
        {"ProjectIsSequence", WithDol("schema_version: 1\nproject: [a]\n"), Category::InvalidData,
         M + "Translation project key 'project' must be a mapping."},
        {"IdIsSequence", WithDol("schema_version: 1\nproject:\n  id: [a]\n"), Category::InvalidData,
         M + "Translation project key 'project.id' must be a scalar."},
        {"DolIsScalar", Head + "inputs:\n  dol: game.dol\n", Category::InvalidData,
         M + "Translation project key 'inputs.dol' must be a mapping."},
        {"WorkspaceRootIsMapping", base + "workspace_root: {a: b}\n", Category::InvalidData,
         M + "Translation project key 'workspace_root' must be a scalar."},
        {"IdEmptyQuoted", WithDol("schema_version: 1\nproject:\n  id: ''\n"), Category::InvalidData,
         M + "Translation project requires project.id."},
        {"IdBlankQuoted", WithDol("schema_version: 1\nproject:\n  id: '  '\n"), Category::InvalidData,
         M + "Translation project requires project.id."},
        {"IdNull", WithDol("schema_version: 1\nproject:\n  id: null\n"), Category::InvalidData,
         M + "Translation project requires project.id."},
        {"NoProject", WithDol("schema_version: 1\n"), Category::InvalidData,
         M + "Translation project requires project.id."},
        {"NoInputs", Head, Category::InvalidData, M + "Translation project requires inputs.dol."},
        {"InputsWithoutDol", Head + "inputs: {}\n", Category::InvalidData,
         M + "Translation project requires inputs.dol."},
        {"DolTilde", Head + "inputs:\n  dol: ~\n", Category::InvalidData,
         M + "Translation project requires inputs.dol."},
        {"DolWithoutPath", Head + "inputs:\n  dol: {sha256: ab}\n", Category::InvalidData,
         M + "Translation project requires inputs.dol.path."},
        {"BaseWithSeparators", base + "memory: {base: '0x8000_0000'}\n", Category::InvalidData,
         M + "Invalid unsigned integer '0x8000_0000' for memory.base."},
        {"BaseNegative", base + "memory: {base: -1}\n", Category::InvalidData,
         M + "Invalid unsigned integer '-1' for memory.base."},
        {"BaseAbove32Bits", base + "memory: {base: 0x100000000}\n", Category::InvalidData,
         M + "Invalid unsigned integer '0x100000000' for memory.base."},
        {"BaseAbove32BitsDecimal", base + "memory: {base: 4294967296}\n", Category::InvalidData,
         M + "Invalid unsigned integer '4294967296' for memory.base."},
        {"BaseHexPrefixOnly", base + "memory: {base: 0x}\n", Category::InvalidData,
         M + "Invalid unsigned integer '0x' for memory.base."},
        {"BaseThousands", base + "memory: {base: '1,000'}\n", Category::InvalidData,
         M + "Invalid unsigned integer '1,000' for memory.base."},
        {"SdaBaseText", base + "memory: {sda_base: zz}\n", Category::InvalidData,
         M + "Invalid unsigned integer 'zz' for memory.sda_base."},
        {"Sda2BaseText", base + "memory: {sda2_base: 0xG}\n", Category::InvalidData,
         M + "Invalid unsigned integer '0xG' for memory.sda2_base."},
        {"SizeAboveInt32", base + "memory: {size: 0x80000000}\n", Category::InvalidData,
         M + "memory.size exceeds Int32 range."},
        {"SizeZero", base + "memory: {size: 0}\n", Category::InvalidData, M + "memory.size must be positive."},
        {"SizeText", base + "memory: {size: big}\n", Category::InvalidData,
         M + "Invalid unsigned integer 'big' for memory.size."},
        {"EntryPointText", base + "translation:\n  entry_points: [0x80003100, abc]\n", Category::InvalidData,
         M + "Invalid unsigned integer 'abc' for translation.entry_points[1]. Hexadecimal needs the 0x prefix: "
             "0xabc."},
        // Hexadecimal digits without 0x, for every number of the manifest; digits that read as
        // decimal are decimal, and digits past 32 bits are no hexadecimal number either.
        {"SdaBaseHexWithoutPrefix", base + "memory:\n  sda_base: 8001F8A0\n", Category::InvalidData,
         M + "Invalid unsigned integer '8001F8A0' for memory.sda_base. Hexadecimal needs the 0x prefix: 0x8001F8A0."},
        {"Sda2BaseHexWithoutPrefix", base + "memory:\n  sda2_base: ' 8000ee80 '\n", Category::InvalidData,
         M + "Invalid unsigned integer ' 8000ee80 ' for memory.sda2_base. Hexadecimal needs the 0x prefix: "
             "0x8000ee80."},
        {"BaseHexWithoutPrefix", base + "memory:\n  base: 8000000A\n", Category::InvalidData,
         M + "Invalid unsigned integer '8000000A' for memory.base. Hexadecimal needs the 0x prefix: 0x8000000A."},
        {"SizeHexWithoutPrefix", base + "memory:\n  size: 18000F0\n", Category::InvalidData,
         M + "Invalid unsigned integer '18000F0' for memory.size. Hexadecimal needs the 0x prefix: 0x18000F0."},
        {"EntryPointHexWithoutPrefix", base + "translation:\n  entry_points: [8000310C]\n", Category::InvalidData,
         M + "Invalid unsigned integer '8000310C' for translation.entry_points[0]. Hexadecimal needs the 0x prefix: "
             "0x8000310C."},
        {"InstructionBudgetHexWithoutPrefix", base + "translation:\n  max_function_instructions: FFFF\n",
         Category::InvalidData,
         M + "Invalid unsigned integer 'FFFF' for translation.max_function_instructions. Hexadecimal needs the 0x "
             "prefix: 0xFFFF."},
        {"ByteBudgetHexWithoutPrefix", base + "translation:\n  max_function_bytes: 1000a\n", Category::InvalidData,
         M + "Invalid unsigned integer '1000a' for translation.max_function_bytes. Hexadecimal needs the 0x prefix: "
             "0x1000a."},
        {"HexPastThirtyTwoBitsWithoutPrefix", base + "memory:\n  sda_base: 18001F8A0\n", Category::InvalidData,
         M + "Invalid unsigned integer '18001F8A0' for memory.sda_base."},
        {"HexSuffixIsNoHexadecimal", base + "memory:\n  sda_base: 8001F8A0h\n", Category::InvalidData,
         M + "Invalid unsigned integer '8001F8A0h' for memory.sda_base."},
        {"EntryPointTilde", base + "translation:\n  entry_points: [1, ~]\n", Category::InvalidData,
         M + "Translation project key 'translation.entry_points[1]' must be a scalar."},
        {"EntryPointEmptyQuoted", base + "translation:\n  entry_points: ['']\n", Category::InvalidData,
         M + "Translation project requires translation.entry_points[0]."},
        {"EntryPointNested", base + "translation:\n  entry_points: [[1]]\n", Category::InvalidData,
         M + "Translation project key 'translation.entry_points[0]' must be a scalar."},
        {"EntryPointsScalar", base + "translation:\n  entry_points: 5\n", Category::InvalidData,
         M + "Translation project key 'translation.entry_points' must be a sequence."},
        {"EntryPointsMapping", base + "translation:\n  entry_points: {a: 1}\n", Category::InvalidData,
         M + "Translation project key 'translation.entry_points' must be a sequence."},
        {"BooleanYes", base + "translation:\n  allow_unsupported_instructions: yes\n", Category::InvalidData,
         M + "Invalid boolean 'yes' for translation.allow_unsupported_instructions."},
        {"BooleanNumber", base + "translation:\n  allow_unsupported_instructions: 1\n", Category::InvalidData,
         M + "Invalid boolean '1' for translation.allow_unsupported_instructions."},
        {"BudgetZero", base + "translation:\n  max_function_instructions: 0\n", Category::InvalidData,
         M + "translation.max_function_instructions must be between 1 and 1048576, not 0."},
        {"BudgetNegative", base + "translation:\n  max_function_bytes: -4\n", Category::InvalidData,
         M + "Invalid unsigned integer '-4' for translation.max_function_bytes."},
        {"BudgetOverTheBound", base + "translation:\n  max_function_instructions: 1048577\n", Category::InvalidData,
         M + "translation.max_function_instructions must be between 1 and 1048576, not 1048577."},
        {"ByteBudgetOverTheBound", base + "translation:\n  max_function_bytes: 0x400001\n", Category::InvalidData,
         M + "translation.max_function_bytes must be between 1 and 4194304, not 4194305."},
        {"BudgetPast32Bits", base + "translation:\n  max_function_bytes: 0x100000000\n", Category::InvalidData,
         M + "Invalid unsigned integer '0x100000000' for translation.max_function_bytes."},
        {"BudgetMapping", base + "translation:\n  max_function_instructions: {a: 1}\n", Category::InvalidData,
         M + "Translation project key 'translation.max_function_instructions' must be a scalar."},
        {"ByteBudgetSequence", base + "translation:\n  max_function_bytes: [65536]\n", Category::InvalidData,
         M + "Translation project key 'translation.max_function_bytes' must be a scalar."},
        {"FunctionMapWithoutPath", base + "translation:\n  function_map: {}\n", Category::InvalidData,
         M + "Translation project requires translation.function_map.path."},
        {"NativeAbiDirectoriesScalar", base + "runtime:\n  native_abi_directories: gx\n", Category::InvalidData,
         M + "Translation project key 'runtime.native_abi_directories' must be a sequence."},
        {"OutputRootSequence", base + "output:\n  root: [a]\n", Category::InvalidData,
         M + "Translation project key 'output.root' must be a scalar."},
        {"MissingDol", Head + "inputs:\n  dol:\n    path: missing.dol\n", Category::FileNotFound,
         M + "Configured DOL input was not found."},
        // There, but not a file: the inner error says why.
        {"DolIsDirectory", Head + "inputs:\n  dol:\n    path: .\n", Category::Io,
         M + "Configured DOL input cannot be read: Cannot open file '{root}': Is a directory."},
        {"FunctionMapIsDirectory", base + "translation:\n  function_map: {path: .}\n", Category::Io,
         M + "Configured function map cannot be read: Cannot open file '{root}': Is a directory."},
        {"MissingFunctionMap", base + "translation:\n  function_map: {path: none.map}\n", Category::FileNotFound,
         M + "Configured function map was not found."},
        {"ShaMismatch", Head + "inputs:\n  dol:\n    path: game.dol\n    sha256: " + std::string(64, '0') + "\n",
         Category::InvalidData,
         M + "Configured DOL SHA-256 does not match {root}/game.dol. Expected " + std::string(64, '0') + ", got " +
             core::ChecksumUtilities::Sha256Hex(std::string_view(ManifestWorkspace::DolText)) + "."},
        {"ShaWithControlCharacters", Head + "inputs:\n  dol:\n    path: game.dol\n    sha256: \"ab\\ncd\"\n",
         Category::InvalidData,
         M + "Configured DOL SHA-256 does not match {root}/game.dol. Expected ab\\ncd, got " +
             core::ChecksumUtilities::Sha256Hex(std::string_view(ManifestWorkspace::DolText)) + "."},
        {"NulInPath", Head + "inputs:\n  dol:\n    path: \"game\\0.dol\"\n", Category::Argument,
         M + "Null character in path."},
        // YAML does not allow these, and yaml-cpp misreads a NUL (it reports escapes the text lacks).
        {"NulByte", std::string(",\0", 2), Category::InvalidData,
         "Translation project manifest is not valid YAML ({root}/recomp.yml): control character U+0000 at line 1, "
         "column 2 is not allowed."},
        {"EscapeByte", base + "# \x1b[2J\n", Category::InvalidData,
         "Translation project manifest is not valid YAML ({root}/recomp.yml): control character U+001B at line 7, "
         "column 3 is not allowed."},
        // yaml-cpp lets a quoted scalar that is never closed swallow the rest of the text.
        {"UnclosedDoubleQuote", base + "output:\n  root: \"gen\n  functions: fn\n", Category::InvalidData,
         "Translation project manifest is not valid YAML ({root}/recomp.yml): the quoted scalar at line 8, column 9 "
         "is not closed."},
        {"UnclosedSingleQuoteAfterAnEscapedOne", Head + "inputs:\n  dol:\n    path: 'it''s.dol\n    sha256: x\n",
         Category::InvalidData,
         "Translation project manifest is not valid YAML ({root}/recomp.yml): the quoted scalar at line 6, column 11 "
         "is not closed."},
        {"UnclosedQuoteEndingInAnEscapedQuote", Head + "inputs:\n  dol:\n    path: \"game.dol\\\"\n",
         Category::InvalidData,
         "Translation project manifest is not valid YAML ({root}/recomp.yml): the quoted scalar at line 6, column 11 "
         "is not closed."},
        {"UnclosedQuoteAfterTagAndAnchor", base + "workspace_root: !!str &w \"ws\n", Category::InvalidData,
         "Translation project manifest is not valid YAML ({root}/recomp.yml): the quoted scalar at line 7, column 26 "
         "is not closed."},
        {"UnclosedQuotedKey", base + "\"output: x\n", Category::InvalidData,
         "Translation project manifest is not valid YAML ({root}/recomp.yml): the quoted scalar at line 7, column 1 "
         "is not closed."},
        // A plain value cannot start with % (YAML's directive indicator), @ or `: the parser's
        // "unknown token" goes on to say to quote it, quoting the value as far as it goes.
        {"UnquotedPercentPath", base + "translation:\n  function_map:\n    path: %MAPS%/game.map\n",
         Category::InvalidData,
         "Translation project manifest is not valid YAML ({root}/recomp.yml): yaml-cpp: error at line 9, column 11: "
         "unknown token. An unquoted value cannot start with % in YAML: quote it ('%MAPS%/game.map')."},
        {"UnquotedPercentPathBeforeAComment", Head + "inputs:\n  dol:\n    path: %GAMES%/it's.dol  # the DOL\n",
         Category::InvalidData,
         "Translation project manifest is not valid YAML ({root}/recomp.yml): yaml-cpp: error at line 6, column 11: "
         "unknown token. An unquoted value cannot start with % in YAML: quote it ('%GAMES%/it''s.dol')."},
        {"UnquotedPercentInAFlowSequence", base + "runtime:\n  native_abi_directories: [gx, %SDK%/os, dsp]\n",
         Category::InvalidData,
         "Translation project manifest is not valid YAML ({root}/recomp.yml): yaml-cpp: error at line 8, column 32: "
         "unknown token. An unquoted value cannot start with % in YAML: quote it ('%SDK%/os')."},
        {"UnquotedPercentInABlockSequence", base + "runtime:\n  native_abi_directories:\n    - %SDK%/os\n",
         Category::InvalidData,
         "Translation project manifest is not valid YAML ({root}/recomp.yml): yaml-cpp: error at line 9, column 7: "
         "unknown token. An unquoted value cannot start with % in YAML: quote it ('%SDK%/os')."},
        {"UnquotedAtSign", base + "output:\n  root: @generated\n", Category::InvalidData,
         "Translation project manifest is not valid YAML ({root}/recomp.yml): yaml-cpp: error at line 8, column 9: "
         "unknown token. An unquoted value cannot start with @ in YAML: quote it ('@generated')."},
        {"UnquotedPercentAfterAByteOrderMark", "\xEF\xBB\xBF" + base + "output:\n  root: %OUT%\r\n",
         Category::InvalidData,
         "Translation project manifest is not valid YAML ({root}/recomp.yml): yaml-cpp: error at line 8, column 9: "
         "unknown token. An unquoted value cannot start with % in YAML: quote it ('%OUT%')."},
        // Reading every document would never end here (the parser yields empty documents forever).
        {"LeadingComma", ",", Category::InvalidData, "Translation project manifest is empty: {root}/recomp.yml"},
        {"LeadingCommaThenText", " ,a\n", Category::InvalidData,
         "Translation project manifest is empty: {root}/recomp.yml"},
        {"CommentOnly", "# nothing here\n", Category::InvalidData,
         "Translation project manifest is empty: {root}/recomp.yml"},
        {"Empty", "", Category::InvalidData, "Translation project manifest is empty: {root}/recomp.yml"},
        {"TildeDocument", "~\n", Category::InvalidData, "Translation project manifest is empty: {root}/recomp.yml"},
        {"ExplicitEmptyDocument", "---\n...\n", Category::InvalidData,
         "Translation project manifest is empty: {root}/recomp.yml"},
    };
}

TEST(TranslationProjectConfig, EveryCheckHasItsMessage) {
    for (const ErrorCase& c : ErrorCases()) {
        SCOPED_TRACE(c.Name);
        ManifestWorkspace workspace;
        const fs::path manifest = workspace.Write(c.Yaml);
        const std::string outcome = LoadOutcome(manifest);
        EXPECT_EQ(outcome, std::string(CategoryName(c.Kind)) + ": " + workspace.Expand(c.Message));
        // One line that names the manifest exactly once.
        const std::size_t named = outcome.find(manifest.string());
        EXPECT_NE(named, std::string::npos);
        EXPECT_EQ(outcome.find(manifest.string(), named + 1), std::string::npos);
        EXPECT_EQ(outcome.find('\n'), std::string::npos);
    }
}

TEST(TranslationProjectConfig, MissingFilesNameTheFullPathInTheInnerError) {
    ManifestWorkspace workspace;
    // The innermost error: a failure naming the manifest wraps the one that names the missing file.
    const auto innerMessage = [](const std::function<void()>& action) -> std::string {
        try {
            action();
        } catch (const core::FileNotFoundError& error) {
            std::string message = "<no inner error>";
            for (std::exception_ptr inner = error.Inner(); inner;) {
                message = core::ExceptionMessage(inner);
                try {
                    std::rethrow_exception(inner);
                } catch (const core::Error& wrapped) {
                    inner = wrapped.Inner();
                } catch (...) {
                    inner = nullptr;
                }
            }
            return message;
        }
        return "<nothing>";
    };
    EXPECT_EQ(innerMessage([&] { TranslationProjectConfig::Load(workspace.Root() / "nope" / "recomp.yml"); }),
              workspace.Expand("Could not find file '{root}/nope/recomp.yml'."));
    EXPECT_EQ(LoadOutcome(workspace.Root() / "nope.yml"), "file not found: Translation project manifest not found.");
    const fs::path manifest = workspace.Write(std::string(Head) + "inputs:\n  dol:\n    path: sub/../missing.dol\n");
    EXPECT_EQ(innerMessage([&] { TranslationProjectConfig::Load(manifest); }),
              workspace.Expand("Could not find file '{root}/missing.dol'."));
    // A `%NAME%` whose variable is not set stays as written; the message says so, since the path
    // then reads like a typing error. One that is set names nothing.
    const ScopedEnvironment unset("KAVREL_TEST_UNSET", std::nullopt);
    const ScopedEnvironment unsetToo("KAVREL_TEST_UNSET2", std::nullopt);
    const ScopedEnvironment set("KAVREL_TEST_SET", "d");
    const struct {
        std::string Path;
        std::string Message;
    } rows[] = {
        {"'%KAVREL_TEST_UNSET%/game.dol'",
         "Could not find file '{root}/%KAVREL_TEST_UNSET%/game.dol': %KAVREL_TEST_UNSET% is an environment variable "
         "that is not set, left in the path as written."},
        {"\"%KAVREL_TEST_UNSET%%KAVREL_TEST_UNSET2%%KAVREL_TEST_UNSET%.dol\"",
         "Could not find file '{root}/%KAVREL_TEST_UNSET%%KAVREL_TEST_UNSET2%%KAVREL_TEST_UNSET%.dol': "
         "%KAVREL_TEST_UNSET%, %KAVREL_TEST_UNSET2% are environment variables that are not set, left in the path as "
         "written."},
        {"'%KAVREL_TEST_SET%/50%/game.dol'", "Could not find file '{root}/d/50%/game.dol'."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Path);
        const fs::path named = workspace.Write(std::string(Head) + "inputs:\n  dol:\n    path: " + row.Path + "\n",
                                               "named.yml");
        EXPECT_EQ(innerMessage([&] { TranslationProjectConfig::Load(named); }), workspace.Expand(row.Message));
    }
    const fs::path map = workspace.Write(std::string(MinimalManifest) +
                                             "translation:\n  function_map:\n    path: '%KAVREL_TEST_UNSET%'\n",
                                         "map.yml");
    EXPECT_EQ(innerMessage([&] { TranslationProjectConfig::Load(map); }),
              workspace.Expand("Could not find file '{root}/%KAVREL_TEST_UNSET%': %KAVREL_TEST_UNSET% is an "
                               "environment variable that is not set, left in the path as written."));
}

TEST(TranslationProjectConfig, InvalidYamlKeepsTheParserErrorInside) {
    ManifestWorkspace workspace;
    const fs::path manifest = workspace.Write("project: [a\nb: c: d\n");
    try {
        TranslationProjectConfig::Load(manifest);
        FAIL() << "loaded";
    } catch (const core::InvalidDataError& error) {
        const std::string prefix = workspace.Expand("Translation project manifest is not valid YAML ({root}/recomp.yml): ");
        EXPECT_EQ(std::string(error.what()).substr(0, prefix.size()), prefix);
        EXPECT_EQ(std::string(error.what()).find('\n'), std::string::npos);
        try {
            std::rethrow_exception(error.Inner());
        } catch (const YAML::ParserException& inner) {
            EXPECT_EQ(std::string(error.what()).substr(prefix.size()), inner.what());
        } catch (...) {
            ADD_FAILURE() << "inner error is not the parser's";
        }
    }
}

// A plain null word is absent; any quoted scalar, and a tagged one, is text.
TEST(TranslationProjectConfig, PlainNullsAreAbsentQuotedOnesAreText) {
    struct Case {
        const char* Value;
        std::optional<std::string> GameId;
    };
    const Case cases[] = {
        {"", std::nullopt},         {"~", std::nullopt},          {"null", std::nullopt},
        {"Null", std::nullopt},     {"NULL", std::nullopt},       {"nUll", "nUll"},
        {"'null'", "null"},         {"\"~\"", "~"},               {"''", ""},
        {"\"NULL\"", "NULL"},       {"!!str null", "null"},       {"' x '", " x "},
        // Quoted scalars that are closed: escaped quotes, the other quote inside, over two lines.
        {"'it''s'", "it's"},        {"\"a\\\"b\"", "a\"b"},        {"\"a'b\"", "a'b"},
        {"\"a\n    b\"", "a b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Value);
        ManifestWorkspace workspace;
        const fs::path manifest = workspace.Write("schema_version: 1\nproject:\n  id: demo\n  game_id: " +
                                                  std::string(c.Value) + "\ninputs:\n  dol:\n    path: game.dol\n");
        EXPECT_EQ(TranslationProjectConfig::Load(manifest).Project.GameId, c.GameId);
    }
}

TEST(TranslationProjectConfig, AbsentAndBlankValuesTakeTheirDefaults) {
    ManifestWorkspace workspace;
    const fs::path root = workspace.Root();
    // display_name: a plain tilde falls back to the id, a quoted one is the text "~".
    EXPECT_EQ(TranslationProjectConfig::Load(workspace.Write(std::string(Head) + "  display_name: ~\n" +
                                                             "inputs: {dol: {path: game.dol}}\n"))
                  .Project.DisplayName,
              "demo");
    EXPECT_EQ(TranslationProjectConfig::Load(workspace.Write(std::string(Head) + "  display_name: '~'\n" +
                                                             "inputs: {dol: {path: game.dol}}\n"))
                  .Project.DisplayName,
              "~");

    // The output file names fall back when blank, the output root and the runtime paths only when
    // absent (a quoted empty path is the directory it is resolved against).
    const TranslationProjectConfig blank = TranslationProjectConfig::Load(workspace.Write(
        std::string(MinimalManifest) +
        "output: {root: '', functions: ' ', runtime_config: '', data_initializer: ~}\n"
        "runtime: {native_registration_root: '', native_index: ~}\n"
        "workspace_root: ''\n"));
    EXPECT_EQ(blank.WorkspaceRoot, root);
    EXPECT_EQ(blank.Output, (ProjectOutput{root, root / "functions", root / "RuntimeConfig.h",
                                           root / "data_sections_init.cpp"}));
    EXPECT_EQ(blank.Runtime.NativeRegistrationRoot, root);
    EXPECT_EQ(blank.Runtime.NativeIndex, root / "runtime/native-index.json");

    // Numbers: quoted hexadecimal equals decimal; "-0" and surrounding blanks are accepted; a blank
    // size, base or walk budget takes the default.
    const TranslationProjectConfig numbers = TranslationProjectConfig::Load(workspace.Write(
        std::string(MinimalManifest) + "memory: {base: '  0x80000000 ', size: '', sda_base: '-0', sda2_base: '+16'}\n"
                                       "translation: {allow_unsupported_instructions: ' False ', "
                                       "max_function_instructions: '', max_function_bytes: ~}\n"));
    EXPECT_EQ(numbers.Memory, (ProjectMemory{2147483648u, 0x1800000, 0u, 16u}));
    EXPECT_EQ(numbers.Translation, (ProjectTranslation{{}, std::nullopt, false, 8192, 65536}));

    // A blank hash counts as absent.
    EXPECT_EQ(TranslationProjectConfig::Load(
                  workspace.Write(std::string(Head) + "inputs: {dol: {path: game.dol, sha256: '  '}}\n"))
                  .Inputs.Dol.Sha256,
              std::nullopt);
}

TEST(TranslationProjectConfig, ParseUInt32TakesHexAndDecimalAlike) {
    const std::optional<std::string> none;
    const std::optional<uint32_t> noDefault;
    EXPECT_EQ(TranslationProjectConfig::ParseUInt32(std::string("0x80000000"), noDefault, "k"), 2147483648u);
    EXPECT_EQ(TranslationProjectConfig::ParseUInt32(std::string("2147483648"), noDefault, "k"), 2147483648u);
    EXPECT_EQ(TranslationProjectConfig::ParseUInt32(std::string("0XfFfFfFfF"), noDefault, "k"), 0xFFFFFFFFu);
    EXPECT_EQ(TranslationProjectConfig::ParseUInt32(none, 7u, "k"), 7u);
    EXPECT_TRUE(kavrel::testing::ThrowsWithMessage<core::InvalidDataError>(
        [&] { TranslationProjectConfig::ParseUInt32(none, std::nullopt, "a.b"); },
        "Translation project requires a.b."));
    EXPECT_EQ(TranslationProjectConfig::ParseInt32(std::string("0x7FFFFFFF"), 0, "k"), 0x7FFFFFFF);
    EXPECT_EQ(TranslationProjectConfig::ParseOptionalUInt32(std::string(" "), "k"), std::nullopt);
    EXPECT_EQ(TranslationProjectConfig::NormalizeHash(std::string(" AbC ")), "abc");
}

TEST(TranslationProjectConfig, EnvironmentVariablesExpandByTheScanRules) {
    const ScopedEnvironment a("KAVREL_TEST_A", "x");
    const ScopedEnvironment b("KAVREL_TEST_B", "y");
    const ScopedEnvironment u("KAVREL_TEST_U", std::nullopt);
    const ScopedEnvironment empty("KAVREL_TEST_EMPTY", "");
    const std::pair<const char*, const char*> cases[] = {
        {"%KAVREL_TEST_A%", "x"},
        {"pre/%KAVREL_TEST_A%/post", "pre/x/post"},
        {"%KAVREL_TEST_A%%KAVREL_TEST_B%", "xy"},
        {"%KAVREL_TEST_A%KAVREL_TEST_B%", "xKAVREL_TEST_B%"},
        // An undefined name stays, and its closing sign opens the next name.
        {"%KAVREL_TEST_U%KAVREL_TEST_B%", "%KAVREL_TEST_Uy"},
        {"%KAVREL_TEST_U%%KAVREL_TEST_B%", "%KAVREL_TEST_U%y"},
        {"%KAVREL_TEST_U%", "%KAVREL_TEST_U%"},
        {"%KAVREL_TEST_EMPTY%", ""},
        {"%kavrel_test_a%", "%kavrel_test_a%"},
        {"100%", "100%"},
        {"%%", "%%"},
        {"%", "%"},
        {"a%b", "a%b"},
        {"%KAVREL_TEST_A", "%KAVREL_TEST_A"},
        {"%KAVREL_TEST_A=x%", "%KAVREL_TEST_A=x%"},
        {"", ""},
    };
    for (const auto& [text, expanded] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(TranslationProjectConfig::ExpandEnvironmentVariables(text), expanded);
    }
}

TEST(TranslationProjectConfig, PathsAreMadeAbsoluteLexically) {
    const std::pair<const char*, const char*> full[] = {
        {"/a/b/../c", "/a/c"}, {"/a/./b/", "/a/b/"}, {"/..", "/"},     {"//a//b", "/a/b"},
        {"/a/b/..", "/a"},     {"/a/b/.", "/a/b"},   {"/", "/"},       {"/a/../../b", "/b"},
    };
    for (const auto& [path, expected] : full) {
        SCOPED_TRACE(path);
        EXPECT_EQ(TranslationProjectConfig::FullPath(path).string(), expected);
    }
    std::error_code error;
    const fs::path current = fs::current_path(error);
    ASSERT_FALSE(error);
    EXPECT_EQ(TranslationProjectConfig::FullPath("x/../y"), current / "y");
    EXPECT_EQ(TranslationProjectConfig::FullPath("."), current);

    EXPECT_EQ(TranslationProjectConfig::ResolvePath("/w", "x/y"), "/w/x/y");
    EXPECT_EQ(TranslationProjectConfig::ResolvePath("/w", "/abs/./p"), "/abs/p");
    EXPECT_EQ(TranslationProjectConfig::ResolvePath("/w", ""), "/w");
    EXPECT_EQ(TranslationProjectConfig::ResolvePath("/w/v", "../up"), "/w/up");
    EXPECT_EQ(TranslationProjectConfig::ResolvePath("/w", "a\\b"), "/w/a\\b");
    EXPECT_TRUE(kavrel::testing::ThrowsWithMessage<core::ArgumentError>(
        [] { TranslationProjectConfig::ResolvePath("/w", std::string_view("a\0b", 3)); }, "Null character in path."));
}

TEST(TranslationProjectConfig, SymbolicLinksAreNotResolved) {
    ManifestWorkspace workspace;
    fs::create_directories(workspace.Root() / "real");
    fs::create_symlink(workspace.Root() / "real", workspace.Root() / "link");
    workspace.Write(ManifestWorkspace::DolText, "real/game.dol");
    const fs::path manifest = workspace.Write(std::string(MinimalManifest), "link/recomp.yml");
    const TranslationProjectConfig config = TranslationProjectConfig::Load(manifest);
    EXPECT_EQ(config.WorkspaceRoot, workspace.Root() / "link");
    EXPECT_EQ(config.Inputs.Dol.Path, workspace.Root() / "link/game.dol");
}

TEST(TranslationProjectConfig, WorkspaceRootExpandsVariables) {
    ManifestWorkspace workspace;
    const ScopedEnvironment root("KAVREL_TEST_ROOT", workspace.Root().string() + "/./x/..");
    const ScopedEnvironment unset("KAVREL_TEST_UNSET", std::nullopt);
    // A rooted result is only normalised.
    EXPECT_EQ(TranslationProjectConfig::Load(
                  workspace.Write(std::string(MinimalManifest) + "workspace_root: '%KAVREL_TEST_ROOT%'\n", "m/a.yml"))
                  .WorkspaceRoot,
              workspace.Root());
    // An undefined name stays as written and is joined to the manifest's directory.
    workspace.Write(ManifestWorkspace::DolText, "m/%KAVREL_TEST_UNSET%/game.dol");
    EXPECT_EQ(TranslationProjectConfig::Load(
                  workspace.Write(std::string(MinimalManifest) + "workspace_root: '%KAVREL_TEST_UNSET%'\n", "m/b.yml"))
                  .WorkspaceRoot,
              workspace.Root() / "m/%KAVREL_TEST_UNSET%");
}

TEST(TranslationProjectConfig, ShaPinIgnoresCase) {
    ManifestWorkspace workspace;
    const std::string sha = core::ChecksumUtilities::Sha256Hex(std::string_view(ManifestWorkspace::DolText));
    const TranslationProjectConfig config = TranslationProjectConfig::Load(workspace.Write(
        std::string(Head) + "inputs: {dol: {path: game.dol, sha256: " + core::ToUpperInvariant(sha) + "}}\n"));
    EXPECT_EQ(config.Inputs.Dol.Sha256, sha);
}

// The pin is checked on the bytes that are then parsed: changing the file after loading the
// manifest changes nothing.
TEST(TranslationProjectConfig, TheDolIsReadOnce) {
    ManifestWorkspace workspace;
    const auto& fixture = kavrel::testing::GuestFixture::Get();
    kavrel::testing::WriteBinaryFile(workspace.Dol(), fixture.DolBytes().data(), fixture.DolBytes().size());
    const std::string sha = core::ChecksumUtilities::Sha256Hex(std::span<const uint8_t>(fixture.DolBytes()));
    const TranslationProjectConfig config = TranslationProjectConfig::Load(
        workspace.Write(std::string(Head) + "inputs: {dol: {path: game.dol, sha256: " + sha + "}}\n"));

    kavrel::testing::WriteTextFile(workspace.Dol(), "replaced after the check");
    const core::image::DolFile dol = config.LoadDol();
    EXPECT_EQ(dol.EntryPoint, kavrel::testing::GuestFixture::TextAddress);
    EXPECT_EQ(dol, core::image::DolFile::Load(kavrel::testing::GuestFixture::DolPath()));
}

TEST(TranslationProjectConfig, AnUnreadableDolNamesTheFile) {
    ManifestWorkspace workspace;
    const TranslationProjectConfig config = TranslationProjectConfig::Load(workspace.Write(MinimalManifest));
    try {
        config.LoadDol();
        FAIL() << "parsed";
    } catch (const core::InvalidDataError& error) {
        const std::string prefix = workspace.Expand("Invalid DOL file {root}/game.dol: ");
        EXPECT_EQ(std::string(error.what()).substr(0, prefix.size()), prefix);
        EXPECT_NE(error.Inner(), nullptr);
    }
}

TEST(TranslationProjectConfig, RequireSdaBasesSaysWhatIsMissing) {
    ManifestWorkspace workspace;
    const auto load = [&](const std::string& memory) {
        return TranslationProjectConfig::Load(workspace.Write(std::string(MinimalManifest) + memory));
    };
    const std::string tail =
        ". These are the small-data bases the program's start-up code loads into r13 (_SDA_BASE_) and r2 "
        "(_SDA2_BASE_), each with a lis/addi or lis/ori pair; the linker's symbols _SDA_BASE_ and _SDA2_BASE_ give "
        "them too. Write them under the manifest's memory: section as sda_base: 0x... and sda2_base: 0x... (see "
        "\"Small-data bases\" in kavrel's README).";
    const std::string head = workspace.Expand("Translation project 'demo' is missing ");
    const std::string where = workspace.Expand(" in {root}/recomp.yml");
    EXPECT_TRUE(kavrel::testing::ThrowsWithMessage<core::InvalidDataError>(
        [&] { load("").RequireSdaBases(); }, head + "memory.sda_base and memory.sda2_base" + where + tail));
    EXPECT_TRUE(kavrel::testing::ThrowsWithMessage<core::InvalidDataError>(
        [&] { load("memory: {sda_base: 0x10}\n").RequireSdaBases(); }, head + "memory.sda2_base" + where + tail));
    EXPECT_TRUE(kavrel::testing::ThrowsWithMessage<core::InvalidDataError>(
        [&] { load("memory: {sda2_base: 0x10}\n").RequireSdaBases(); }, head + "memory.sda_base" + where + tail));
    EXPECT_EQ(load("memory: {sda_base: 0x10, sda2_base: 0x20}\n").RequireSdaBases(), std::make_pair(0x10u, 0x20u));
}

TEST(TranslationProjectConfig, TheExampleProjectLoads) {
    const TranslationProjectConfig config =
        TranslationProjectConfig::Load(fs::path(KAVREL_SOURCE_DIR) / "projects/dovra/recomp.yml");
    EXPECT_EQ(config.Project.Id, "dovra");
    EXPECT_EQ(config.Inputs.Dol.Path, kavrel::testing::GuestFixture::DolPath().lexically_normal());
    EXPECT_EQ(config.Translation.FunctionMapPath, kavrel::testing::GuestFixture::FunctionMapPath().lexically_normal());
    EXPECT_EQ(config.Translation.EntryPoints, std::vector<uint32_t>{kavrel::testing::GuestFixture::TextAddress});
    EXPECT_EQ(config.RequireSdaBases(),
              std::make_pair(kavrel::testing::GuestFixture::Get().Symbol("_SDA_BASE_").Address,
                             kavrel::testing::GuestFixture::Get().Symbol("_SDA2_BASE_").Address));
}

}  // namespace
}  // namespace kavrel::cli
