// The output formats checked by Python as an independent reader and writer: the JSON writer's
// escaping must decode (json module) to exactly the original text, and source bundles must agree
// byte for byte with one packed by struct and hashlib. The build graph's CMake fragment is read by
// CMake itself.

#include "core/output/JsonWriter.h"
#include "core/output/RuntimeNativeIndexFile.h"
#include "core/output/TranslatedBuildShardEmitter.h"
#include "core/output/TranslationSourceBundle.h"

#include "output/BuildShardWorkspace.h"
#include "support/ProcessRunner.h"
#include "support/SpecialFiles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace kavrel::core::output {
namespace {

namespace fs = std::filesystem;
using analysis::contracts::GuestAbiContract;
using analysis::native::RuntimeNativeIndex;
using kavrel::testing::ReadBinaryFile;
using kavrel::testing::RunProcess;
using kavrel::testing::TempDirectory;
using kavrel::testing::WriteTextFile;

std::string Hex(std::string_view text) {
    static constexpr char Digits[] = "0123456789abcdef";
    std::string hex;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        hex += Digits[byte >> 4];
        hex += Digits[byte & 0xF];
    }
    return hex;
}

TEST(OutputFormatsOracle, PythonDecodesEveryEscapedStringToTheOriginalText) {
    const std::vector<std::string> texts = {
        "plain",
        "\"quoted\" \\ back\\slash",
        "<script>&'+`</script>",
        std::string("\0\x01\x1f\x7f\b\t\n\f\r", 9),
        "caf\xC3\xA9 \xE2\x82\xAC \xEF\xBF\xBF",
        "\xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",
        "/=:;~_,.",
    };
    for (const bool indented : {false, true}) {
        JsonWriter writer(JsonWriterOptions{indented, "\r\n"});
        writer.StartObject();
        writer.PropertyName("k\xC3\xA9y<");
        writer.StartArray();
        for (const auto& text : texts) writer.String(text);
        writer.EndArray();
        writer.EndObject();
        TempDirectory dir;
        const fs::path path = dir.Path() / "doc.json";
        WriteTextFile(path, writer.Complete());

        const auto result = RunProcess({"python3", "-c",
                                        "import json,sys\n"
                                        "doc = json.load(open(sys.argv[1], encoding='utf-8'))\n"
                                        "(key, values), = doc.items()\n"
                                        "print(key.encode('utf-8').hex())\n"
                                        "for v in values: print(v.encode('utf-8').hex())\n",
                                        path.string()});
        ASSERT_EQ(result.ExitCode, 0) << result.StdErr;
        std::string expected = Hex("k\xC3\xA9y<") + "\n";
        for (const auto& text : texts) expected += Hex(text) + "\n";
        EXPECT_EQ(result.StdOut, expected);
    }
}

constexpr const char* PythonBundle =
    "import hashlib,struct,sys\n"
    "def pack(entries):\n"
    "    out = b'ZULSRC01' + struct.pack('<ii', 1, len(entries))\n"
    "    for entry, path, source in entries:\n"
    "        p = path.encode('utf-8'); s = source.encode('utf-8')\n"
    "        out += struct.pack('<Ii', entry, len(p)) + p + struct.pack('<i', len(s)) + hashlib.sha256(s).digest() + s\n"
    "    return out\n"
    "def unpack(data):\n"
    "    assert data[:8] == b'ZULSRC01'\n"
    "    version, count = struct.unpack_from('<ii', data, 8); pos = 16; rows = []\n"
    "    for _ in range(count):\n"
    "        entry, plen = struct.unpack_from('<Ii', data, pos); pos += 8\n"
    "        path = data[pos:pos + plen].decode('utf-8'); pos += plen\n"
    "        slen, = struct.unpack_from('<i', data, pos); pos += 4\n"
    "        digest = data[pos:pos + 32]; pos += 32\n"
    "        source = data[pos:pos + slen]; pos += slen\n"
    "        assert hashlib.sha256(source).digest() == digest\n"
    "        rows.append('%08X %s %d' % (entry, path, slen))\n"
    "    assert pos == len(data) and version == 1\n"
    "    return rows\n"
    "entries = [(0x80000000, 'a.cpp', 'void a() {}\\r\\n'), (0x80000000, 'b.cpp', ''),\n"
    "           (0x80000010, 'sub/caf\\u00e9.cpp', 'x' * 70000)]\n"
    "if sys.argv[1] == 'write':\n"
    "    open(sys.argv[2], 'wb').write(pack(entries))\n"
    "else:\n"
    "    data = open(sys.argv[2], 'rb').read()\n"
    "    assert data == pack(entries), 'bytes differ from the packed reference'\n"
    "    print('\\n'.join(unpack(data)))\n";

TEST(OutputFormatsOracle, BundlesAgreeWithOnePackedByPython) {
    TempDirectory dir;
    const fs::path ours = dir.Path() / "ours.bin";
    const fs::path theirs = dir.Path() / "theirs.bin";
    {
        auto writer = TranslationSourceBundle::CreateWriter(ours, 3);
        writer->Write({0x80000000u, "a.cpp", "void a() {}\r\n", std::nullopt, -1});
        writer->Write({0x80000000u, "b.cpp", "", std::nullopt, -1});
        writer->Write({0x80000010u, "sub\\caf\xC3\xA9.cpp", std::string(70000, 'x'), std::nullopt, -1});
        writer->Complete();
    }
    const auto check = RunProcess({"python3", "-c", PythonBundle, "check", ours.string()});
    ASSERT_EQ(check.ExitCode, 0) << check.StdErr;
    EXPECT_EQ(check.StdOut, "80000000 a.cpp 13\n80000000 b.cpp 0\n80000010 sub/caf\xC3\xA9.cpp 70000\n");

    const auto write = RunProcess({"python3", "-c", PythonBundle, "write", theirs.string()});
    ASSERT_EQ(write.ExitCode, 0) << write.StdErr;
    const auto bundle = TranslationSourceBundle::Read(theirs);
    ASSERT_EQ(bundle.Entries().size(), 3u);
    EXPECT_EQ(bundle.Entries()[0].Source, "void a() {}\r\n");
    EXPECT_EQ(bundle.Entries()[2].VirtualPath, "sub/caf\xC3\xA9.cpp");
    EXPECT_EQ(bundle.Entries()[2].Source, std::string(70000, 'x'));
    EXPECT_EQ(ReadBinaryFile(theirs), ReadBinaryFile(ours));
}

// A folder whose name holds what CMake would read otherwise (a variable reference, a quote): the
// fragment names it, the shards in it and the metadata exactly.
TEST(OutputFormatsOracle, CMakeReadsTheBuildGraphsPathsAsTheyAre) {
    kavrel::testing::ShardWorkspace workspace;
    workspace.Write(kavrel::testing::SmallProgram(3));
    const fs::path odd = workspace.Root() / "a $b ${HOME} $ENV{HOME} \"d\"";
    fs::rename(workspace.Root() / "generated", odd);
    auto options = workspace.Options();
    options.BaseMetadataPath = odd / "base_translation_output.json";
    options.BaseFunctionsDirectory = odd / "functions";
    options.OutputDirectory = odd / "build_shards";
    TranslatedBuildShardEmitter::Emit(options);

    const fs::path script = workspace.Root() / "print.cmake";
    WriteTextFile(script, "include(\"${FRAGMENT}\")\n"
                          "message(\"root=${ZUL_TRANSLATED_SHARD_ROOT}\")\n"
                          "message(\"metadata=${ZUL_BASE_TRANSLATION_METADATA}\")\n"
                          "foreach(source IN LISTS ZUL_BASE_REGISTRATION_SOURCES)\n"
                          "  if(NOT EXISTS \"${source}\")\n    message(\"missing=${source}\")\n  endif()\n"
                          "endforeach()\n");
    const auto cmake = RunProcess({"cmake", "-DFRAGMENT=" + (odd / "build_shards" / "shards.cmake").string(), "-P",
                                   script.string()});
    ASSERT_EQ(cmake.ExitCode, 0) << cmake.StdErr;
    EXPECT_EQ(cmake.StdErr, "root=" + (odd / "build_shards").string() + "\nmetadata=" +
                                (odd / "base_translation_output.json").string() + "\n");
}

// The lines of `text` that read `line` (blanks around it aside).
int CountLines(const std::string& text, const std::string& line) {
    int count = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string current = text.substr(start, end - start);
        const std::size_t first = current.find_first_not_of(" \r\t");
        const std::size_t last = current.find_last_not_of(" \r\t");
        current = first == std::string::npos ? "" : current.substr(first, last - first + 1);
        if (current == line) ++count;
        start = end + 1;
    }
    return count;
}

// A native index whose one registration (and its effect) is at `address`.
RuntimeNativeIndex OneRegistrationIndex(std::uint32_t address) {
    RuntimeNativeIndex index;
    index.Registrations = {{address, "Native", "native.cpp", false, true}};
    index.Effects = {{address, GuestAbiContract{}, true}};
    return index;
}

// What the fragment checks whenever a build that includes it configures, run by CMake on a copy of
// a small emitted project folder per case (the original gone): the copy goes on with its own files,
// and a copy whose translation no longer is what the shards hold copies of, whose native index is
// not the one the translation was made with, or whose runtime's sources (or a file they include
// from outside them) are no longer those that index was written from, stops in one line naming the
// file and what to run. Anything but a regular file in place of one stops it too, unopened, under
// a time limit (a FIFO would block the configure).
TEST(OutputFormatsOracle, CMakeChecksTheFilesTheBuildGraphWasEmittedFrom) {
    kavrel::testing::ShardWorkspace workspace;
    // The translation was made with an index of one registration (at an address it does not hold),
    // which the project's index file holds, written from the runtime's sources (one source, and a
    // header it includes from outside them).
    RuntimeNativeIndex index = OneRegistrationIndex(0x80009100u);
    index.IncludedFiles = {"../regs.h"};
    const fs::path sources = workspace.Root() / "runtime" / "src";
    fs::create_directories(sources);
    WriteTextFile(sources / "native.cpp", "#include \"../regs.h\"\nvoid Native(CpuContext* ctx) { }\n");
    WriteTextFile(sources.parent_path() / "regs.h", "#define R(n) ctx->gpr[n]\n");
    const fs::path indexFile = workspace.Root() / "generated" / "native-index.json";
    const std::string sourceDigest = RuntimeNativeIndexFile::ComputeSourceDigest(sources, indexFile, index.IncludedFiles);
    workspace.NativeIndexDigest = RuntimeNativeIndexFile::ComputeContentDigest(index);
    workspace.Write(kavrel::testing::SmallProgram(3));
    WriteTextFile(indexFile, RuntimeNativeIndexFile::Serialize(index, sourceDigest));
    // A stale function file of an earlier translation, which the metadata does not list.
    WriteTextFile(workspace.Functions / "func_80009000.cpp", "// an earlier translation's\r\n");
    auto options = workspace.Options(index);
    options.NativeIndexFile = indexFile;
    TranslatedBuildShardEmitter::Emit(options);
    const fs::path pristine = workspace.Root() / "pristine";
    fs::rename(workspace.Root() / "generated", pristine);
    const fs::path pristineRuntime = workspace.Root() / "pristine-runtime";
    fs::rename(workspace.Root() / "runtime", pristineRuntime);

    const fs::path script = workspace.Root() / "print.cmake";
    WriteTextFile(script, "include(\"${FRAGMENT}\")\n"
                          "message(\"root=${ZUL_TRANSLATED_SHARD_ROOT}\")\n"
                          "message(\"metadata=${ZUL_BASE_TRANSLATION_METADATA}\")\n"
                          "message(\"functions=${ZUL_BASE_FUNCTIONS_DIRECTORY}\")\n"
                          "foreach(source IN LISTS ZUL_BASE_COMMON_SHARDS ZUL_BASE_REGISTRATION_SOURCES)\n"
                          "  if(NOT EXISTS \"${source}\")\n    message(\"missing=${source}\")\n  endif()\n"
                          "endforeach()\n");
    const std::string run = "run kavrel translate-recursive with --output-metadata '<g>/base_translation_output.json', "
                            "then kavrel emit-build-shards, then build.";
    const std::string notAFile =
        "is empty or not a regular file (a folder, a FIFO, a socket or a device); remove it, then ";
    // After the runtime's sources or the index changed, emit-native-index; the next build says whether
    // the translation must follow (the rows that write another index).
    const std::string sourcesRun = "run kavrel emit-native-index, then build; that build stops again, naming kavrel "
                                   "translate-recursive and kavrel emit-build-shards, only when a registration or a "
                                   "function's effects changed.";
    const std::string sourcesChanged = "The runtime's sources in '<r>/runtime/src' changed after the native index "
                                       "'<g>/native-index.json' was written from them; " + sourcesRun;
    const auto fifo = [](const fs::path& file) {
        fs::remove(file);
        ASSERT_TRUE(kavrel::testing::MakeSpecialFile(file, kavrel::testing::SpecialFile::Fifo));
    };
    const auto writeIndex = [sourceDigest](const fs::path& g, const RuntimeNativeIndex& written) {
        WriteTextFile(g / "native-index.json", RuntimeNativeIndexFile::Serialize(written, sourceDigest));
    };
    struct Case {
        const char* Name;
        std::function<void(const fs::path& generated)> Change;
        std::string Line;  // the line it stops with ("<g>" the copy's folder), or empty: it goes on
        // Included through a symbolic link to the shards' folder beside the copy's folder: a ".."
        // from there is the link target's parent.
        bool ThroughLink = false;
    };
    const Case cases[] = {
        {"Unchanged", [](const fs::path&) {}, ""},
        {"IncludedThroughALink",
         [](const fs::path& g) { fs::create_directory_symlink(g / "build_shards", g.parent_path() / "link"); }, "",
         true},
        {"StaleFileRemoved", [](const fs::path& g) { fs::remove(g / "functions" / "func_80009000.cpp"); }, ""},
        {"FunctionFileEdited",
         [](const fs::path& g) {
             std::ofstream(g / "functions" / "80003040.cpp", std::ios::app | std::ios::binary) << "#error edited\r\n";
         },
         "Function file '<g>/functions/80003040.cpp' changed after these build shards were emitted from it; " + run},
        // A checkout that rewrites the graph's folder after the edit leaves the fragment the newer.
        {"FunctionFileEditedThenFragmentRewritten",
         [](const fs::path& g) {
             const fs::path file = g / "functions" / "80003040.cpp";
             std::ofstream(file, std::ios::app | std::ios::binary) << "#error edited\r\n";
             const fs::path fragment = g / "build_shards" / "shards.cmake";
             WriteTextFile(fragment, kavrel::testing::ReadTextFile(fragment));
             fs::last_write_time(file, fs::last_write_time(fragment) - std::chrono::minutes(1));
         },
         "Function file '<g>/functions/80003040.cpp' changed after these build shards were emitted from it; " + run},
        // A backup of another translation's text put back with its own, older time.
        {"FunctionFileRestoredWithAnOlderTime",
         [](const fs::path& g) {
             const fs::path backup = g.parent_path() / "80003040.cpp";
             WriteTextFile(backup, "// an earlier translation's\r\n");
             fs::last_write_time(backup, fs::last_write_time(g / "build_shards" / "shards.cmake") - std::chrono::days(400));
             const auto cp = RunProcess({"cp", "-a", backup.string(), (g / "functions" / "80003040.cpp").string()});
             ASSERT_EQ(cp.ExitCode, 0) << cp.StdErr;
         },
         "Function file '<g>/functions/80003040.cpp' changed after these build shards were emitted from it; " + run},
        {"FunctionFileAdded",
         [](const fs::path& g) { WriteTextFile(g / "functions" / "80003100.cpp", "// a new translation's\r\n"); },
         "Function file '<g>/functions/80003100.cpp' was added after these build shards were emitted; " + run},
        {"FunctionFileRemoved", [](const fs::path& g) { fs::remove(g / "functions" / "80003000.cpp"); },
         "Function file '<g>/functions/80003000.cpp' that these build shards were emitted from no longer exists; " +
             run},
        {"MetadataChanged",
         [](const fs::path& g) {
             std::ofstream(g / "base_translation_output.json", std::ios::app | std::ios::binary) << " ";
         },
         "Translation metadata '<g>/base_translation_output.json' changed after these build shards were emitted "
         "from it; run kavrel emit-build-shards again, then build."},
        {"FunctionFileIsAFifo", [&](const fs::path& g) { fifo(g / "functions" / "80003040.cpp"); },
         "Function file '<g>/functions/80003040.cpp' " + notAFile + run},
        {"FunctionFileIsAFolder",
         [](const fs::path& g) {
             fs::remove(g / "functions" / "80003040.cpp");
             fs::create_directory(g / "functions" / "80003040.cpp");
         },
         "Function file '<g>/functions/80003040.cpp' " + notAFile + run},
        {"FunctionFileEmptied", [](const fs::path& g) { WriteTextFile(g / "functions" / "80003040.cpp", ""); },
         "Function file '<g>/functions/80003040.cpp' " + notAFile + run},
        {"MetadataIsAFifo", [&](const fs::path& g) { fifo(g / "base_translation_output.json"); },
         "Translation metadata '<g>/base_translation_output.json' that these build shards were emitted from " +
             notAFile + run},
        // The native index written again from sources whose edit changed no registration or effect
        // (another source digest): the translation still holds.
        {"NativeIndexOfOtherSourcesWithTheSameEntries",
         [&](const fs::path& g) {
             const fs::path source = g.parent_path() / "runtime" / "src" / "native.cpp";
             std::ofstream(source, std::ios::app | std::ios::binary) << "// a comment\n";
             WriteTextFile(g / "native-index.json",
                           RuntimeNativeIndexFile::Serialize(
                               index, RuntimeNativeIndexFile::ComputeSourceDigest(source.parent_path(),
                                                                                  g / "native-index.json",
                                                                                  index.IncludedFiles)));
         },
         ""},
        // The runtime's sources changed, and no index written from them since: the index (and the
        // translation) may no longer say what their bodies do to the registers.
        {"RuntimeSourceEdited",
         [](const fs::path& g) {
             std::ofstream(g.parent_path() / "runtime" / "src" / "native.cpp", std::ios::app | std::ios::binary)
                 << "void Other(CpuContext* ctx) { ctx->gpr[31] = 1; }\n";
         },
         sourcesChanged},
        {"RuntimeSourceAdded",
         [](const fs::path& g) {
             fs::create_directories(g.parent_path() / "runtime" / "src" / "sub");
             WriteTextFile(g.parent_path() / "runtime" / "src" / "sub" / "More.Cpp", "int x;\n");
         },
         sourcesChanged},
        {"RuntimeSourceRemoved", [](const fs::path& g) { fs::remove(g.parent_path() / "runtime" / "src" / "native.cpp"); },
         sourcesChanged},
        {"RuntimeSourceReplacedByAFifo", [&](const fs::path& g) { fifo(g.parent_path() / "runtime" / "src" / "native.cpp"); },
         sourcesChanged},
        {"IncludedFileEdited",
         [](const fs::path& g) { WriteTextFile(g.parent_path() / "runtime" / "regs.h", "#define R(n) ctx->fpr[n].d\n"); },
         sourcesChanged},
        {"IncludedFileRemoved", [](const fs::path& g) { fs::remove(g.parent_path() / "runtime" / "regs.h"); },
         sourcesChanged},
        // Files the scan does not read may come and go, and any name.
        {"OtherFileAdded",
         [](const fs::path& g) { WriteTextFile(g.parent_path() / "runtime" / "src" / "notes\"$(x).txt", "notes\n"); }, ""},
        // A name the build cannot carry: one line naming it, before any glob the build repeats.
        {"RuntimeSourceNamedWithADollarSign",
         [](const fs::path& g) { WriteTextFile(g.parent_path() / "runtime" / "src" / "x$(y).cpp", "int y;\n"); },
         "The runtime source 'x$(y).cpp' in '<r>/runtime/src' has a dollar sign (which CMake reads as a variable "
         "reference or generator expression) in its path, so this build cannot compile it; rename it, then " +
             sourcesRun},
        {"NativeIndexRegistrationAdded",
         [&](const fs::path& g) {
             RuntimeNativeIndex added = index;
             added.Registrations.push_back({0x80003040u, "Twice", "twice.cpp", false, true});
             added.Effects.push_back({0x80003040u, GuestAbiContract{}, true});
             writeIndex(g, added);
         },
         "Native index '<g>/native-index.json' is not the one the translation metadata "
         "'<g>/base_translation_output.json' was made with: a registration was added, removed or changed, or a "
         "function's effects changed, since; " +
             run},
        {"NativeIndexRegistrationRemoved", [&](const fs::path& g) { writeIndex(g, RuntimeNativeIndex{}); },
         "Native index '<g>/native-index.json' is not the one the translation metadata "
         "'<g>/base_translation_output.json' was made with: a registration was added, removed or changed, or a "
         "function's effects changed, since; " +
             run},
        {"NativeIndexEffectChanged",
         [&](const fs::path& g) {
             RuntimeNativeIndex changed = index;
             changed.Effects[0].Contract.GprReadBeforeWriteMask = 0x80000000u;  // now reads r31
             writeIndex(g, changed);
         },
         "Native index '<g>/native-index.json' is not the one the translation metadata "
         "'<g>/base_translation_output.json' was made with: a registration was added, removed or changed, or a "
         "function's effects changed, since; " +
             run},
        {"NativeIndexRemoved", [](const fs::path& g) { fs::remove(g / "native-index.json"); },
         "Native index '<g>/native-index.json' that the translation was made with no longer exists; " + sourcesRun},
        {"NativeIndexOfAnEarlierKavrel",
         [](const fs::path& g) {
             std::string text = kavrel::testing::ReadTextFile(g / "native-index.json");
             const std::size_t at = text.find("  \"contentDigest\"");
             text.erase(at, text.find('\n', at) + 1 - at);
             WriteTextFile(g / "native-index.json", text);
         },
         "Native index '<g>/native-index.json' records no content digest (an earlier kavrel wrote it, or it was "
         "edited); " + sourcesRun},
        {"NativeIndexIsAFifo", [&](const fs::path& g) { fifo(g / "native-index.json"); },
         "Native index '<g>/native-index.json' that the translation was made with " + notAFile + sourcesRun},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const fs::path generated = workspace.Root() / c.Name / "generated";
        fs::create_directories(generated.parent_path());
        fs::copy(pristine, generated, fs::copy_options::recursive);
        fs::copy(pristineRuntime, generated.parent_path() / "runtime", fs::copy_options::recursive);
        c.Change(generated);
        const fs::path shards = c.ThroughLink ? generated.parent_path() / "link" : generated / "build_shards";
        // A configure that blocks is ended (exit 124) instead of hanging the test.
        const auto cmake = RunProcess({"timeout", "--kill-after=10", "120", "cmake",
                                       "-DFRAGMENT=" + (shards / "shards.cmake").string(), "-P", script.string()});
        const auto here = [&](std::string text) {
            for (std::size_t at = text.find("<g>"); at != std::string::npos; at = text.find("<g>", at)) {
                text.replace(at, 3, generated.string());
            }
            for (std::size_t at = text.find("<r>"); at != std::string::npos; at = text.find("<r>", at)) {
                text.replace(at, 3, generated.parent_path().string());
            }
            return text;
        };
        if (c.Line.empty()) {
            EXPECT_EQ(cmake.ExitCode, 0) << cmake.StdErr;
            EXPECT_EQ(cmake.StdErr, "root=" + shards.string() + here("\nmetadata=<g>/base_translation_output.json\n"
                                                                    "functions=<g>/functions\n"));
        } else {
            EXPECT_NE(cmake.ExitCode, 0);
            EXPECT_EQ(CountLines(cmake.StdErr, here(c.Line)), 1) << cmake.StdErr;
        }
    }
}

}  // namespace
}  // namespace kavrel::core::output
