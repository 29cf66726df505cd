#include "cli/EntryPoint.h"

#include "core/output/RuntimeNativeIndexBuilder.h"
#include "core/output/RuntimeNativeIndexFile.h"
#include "support/ErrorAssertions.h"
#include "support/ProcessRunner.h"
#include "support/SpecialFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

namespace kavrel::cli {
namespace {

namespace fs = std::filesystem;
using kavrel::testing::ReadTextFile;
using kavrel::testing::TempDirectory;

const fs::path kFixture = fs::path(KAVREL_FIXTURES_DIR) / "native_runtime";

struct EmitRun {
    int Code = -1;
    std::string Out;
    std::string Err;
};

EmitRun Emit(const fs::path& sources, const fs::path& out) {
    const std::vector<std::string> arguments{"emit-native-index", "--native-source-dir", sources.string(), "--out",
                                             out.string()};
    std::ostringstream stdOut;
    std::ostringstream stdErr;
    EmitRun run;
    run.Code = EntryPoint::Main(arguments, stdOut, stdErr);
    run.Out = stdOut.str();
    run.Err = stdErr.str();
    return run;
}

// The fixture tree gives the committed file; a second run with unchanged sources leaves it alone.
TEST(EmitNativeIndexCommand, WritesTheIndexThenLeavesItUnchanged) {
    TempDirectory dir;
    const fs::path out = dir.Path() / "runtime" / "native-index.json";
    const std::string digest = core::output::RuntimeNativeIndexFile::ComputeSourceDigest(
        kFixture / "src", std::nullopt, {"../../runtime_snippets/runtime_stub.h"});
    const std::string warning =
        "[kavrel] Warning: could not read the native registration REGISTER_NATIVE_FUNCTION(kNamedAddress, "
        "NamedAddress) at registry.cpp:39: the address 'kNamedAddress' is a name, not a number; the scan reads only "
        "an address written as 0x and eight hex digits. It is not in the native index.\n";
    const EmitRun first = Emit(kFixture / "src", out);
    EXPECT_EQ(first.Code, 0);
    EXPECT_EQ(first.Out, "[kavrel] native index written: " + out.string() +
                             "\n  registrations/void-stub ABIs/effects: 17/3/16\n  source digest: " + digest + "\n");
    EXPECT_EQ(first.Err, warning);
    EXPECT_EQ(ReadTextFile(out), ReadTextFile(kFixture / "native-index.json"));

    const auto written = fs::last_write_time(out);
    const EmitRun second = Emit(kFixture / "src", out);
    EXPECT_EQ(second.Code, 0);
    EXPECT_EQ(second.Out, "[kavrel] native index unchanged: " + out.string() +
                              "\n  registrations/void-stub ABIs/effects: 17/3/16\n  source digest: " + digest + "\n");
    EXPECT_EQ(fs::last_write_time(out), written);
}

// An index written into the tree it describes settles on the second run.
TEST(EmitNativeIndexCommand, AnIndexInsideTheSourceTreeSettles) {
    TempDirectory dir;
    fs::copy(kFixture / "src", dir.Path() / "src", fs::copy_options::recursive);
    const fs::path out = dir.Path() / "src" / "native_index.hpp";
    EXPECT_EQ(Emit(dir.Path() / "src", out).Code, 0);
    const EmitRun again = Emit(dir.Path() / "src", out);
    EXPECT_EQ(again.Code, 0);
    EXPECT_TRUE(again.Out.starts_with("[kavrel] native index unchanged: ")) << again.Out;
}

// Run as a user runs it: a long double parameter of a void stub takes an FPR like a double.
TEST(EmitNativeIndexCommand, VoidStubArgumentsThroughTheExecutable) {
    TempDirectory dir;
    fs::create_directories(dir.Path() / "src");
    std::ofstream(dir.Path() / "src" / "stubs.cpp")
        << "PPC_NATIVE_OVERRIDE_VOID(80004000, Scale, (long double factor, const long double* table, int n), "
           "(factor, table, n));\n";
    const fs::path out = dir.Path() / "native-index.json";
    const auto result = kavrel::testing::RunProcess({KAVREL_EXECUTABLE, "emit-native-index", "--native-source-dir",
                                                     (dir.Path() / "src").string(), "--out", out.string()},
                                                    dir.Path());
    ASSERT_EQ(result.ExitCode, 0) << result.StdErr;
    core::analysis::native::RuntimeNativeIndex index;
    std::string reason;
    ASSERT_TRUE(core::output::RuntimeNativeIndexFile::TryLoad(out, std::nullopt, index, reason)) << reason;
    ASSERT_EQ(index.VoidStubAbis.size(), 1u);
    EXPECT_EQ(index.VoidStubAbis[0].ArgumentRegisters, (std::vector<std::string>{"f1", "r3", "r4"}));
    EXPECT_EQ(index.VoidStubAbis[0].ScalarFloatArgumentRegisters, (std::vector<std::string>{"f1"}));
}

TEST(EmitNativeIndexCommand, AnUnreadableSourceIsOneErrorNamingItAndNoFile) {
    TempDirectory dir;
    fs::copy(kFixture / "src", dir.Path() / "src", fs::copy_options::recursive);
    const fs::path out = dir.Path() / "native-index.json";
    // A link whose target is gone is no source: skipped with a warning, the index is written.
    const fs::path gone = dir.Path() / "src" / "gone.h";
    fs::create_symlink(dir.Path() / "missing.h", gone);
    const EmitRun skipped = Emit(dir.Path() / "src", out);
    EXPECT_EQ(skipped.Code, 0);
    EXPECT_NE(skipped.Err.find("[kavrel] Warning: skipped the native source gone.h: not a regular file.\n"),
              std::string::npos)
        << skipped.Err;
    fs::remove(out);
    fs::remove(gone);
    // A file that cannot be read (the kernel refuses reads of /proc/self/mem at offset 0).
    if (fs::exists("/proc/self/mem")) {
        const fs::path unreadable = dir.Path() / "src" / "unreadable.h";
        fs::create_symlink("/proc/self/mem", unreadable);
        const EmitRun run = Emit(dir.Path() / "src", out);
        EXPECT_EQ(run.Code, 1);
        EXPECT_EQ(run.Out, "");
        EXPECT_EQ(run.Err, "[kavrel] Error: emit-native-index failed: Cannot read file '" + unreadable.string() +
                               "': Input/output error.\n");
        EXPECT_FALSE(fs::exists(out));
        fs::remove(unreadable);
    }

    // A target that cannot be written is reported the same way, before the sources are scanned.
    const EmitRun directory = Emit(dir.Path() / "src", dir.Path());
    EXPECT_EQ(directory.Code, 1);
    EXPECT_EQ(directory.Err,
              "[kavrel] Error: emit-native-index failed: --out '" + dir.Path().string() + "' cannot be written: it is a folder.\n");
}

// Two registrations of one address that the build compiles together: one line naming both places
// and what to do, exit code 1, and the index at --out, written or not, as it was. Registrations in
// branches of one #if that exclude each other are the program's to check at start.
TEST(EmitNativeIndexCommand, AnAddressRegisteredTwiceIsOneErrorAndNoIndex) {
    struct Case {
        const char* Name;
        const char* A;
        const char* B;
        std::string Error;  // after the folder; empty: written
    };
    const std::vector<Case> cases = {
        {"TwoFiles", "REGISTER_NATIVE_FUNCTION(0x80004000, F);\n",
         "\n// the same address\nREGISTER_NATIVE_FUNCTION(0x80004000, G);\n",
         ": F (a.cpp:1) and G (b.cpp:3), which the build compiles together: which one runs would depend on the order "
         "the program starts them in; keep one of the two, or put them in the branches of one #if (#ifdef X ... #else "
         "... #endif) so that only one is compiled."},
        {"BranchesThatExcludeEachOther", "REGISTER_NATIVE_FUNCTION(0x80004004, F);\n",
         "#ifdef USE_G\nREGISTER_NATIVE_FUNCTION(0x80004000, G);\n#else\nGX_FATAL_STUB(80004000);\n#endif\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TempDirectory dir;
        const fs::path src = dir.Path() / "src";
        fs::create_directories(src);
        kavrel::testing::WriteTextFile(src / "a.cpp", c.A);
        kavrel::testing::WriteTextFile(src / "b.cpp", c.B);
        const fs::path out = dir.Path() / "native-index.json";
        EmitRun run = Emit(src, out);
        if (c.Error.empty()) {
            EXPECT_EQ(run.Code, 0) << run.Err;
            EXPECT_TRUE(fs::exists(out));
            continue;
        }
        const std::string error =
            "guest address 0x80004000 is registered twice by the runtime's sources in " + src.string() + c.Error;
        EXPECT_EQ(run.Code, 1);
        EXPECT_EQ(run.Out, "");
        EXPECT_TRUE(kavrel::testing::IsOneLine(run.Err, "[kavrel] Error: emit-native-index failed: " + error, false));
        EXPECT_FALSE(fs::exists(out));
        // An index written before the second registration stays as it was.
        fs::remove(src / "b.cpp");
        ASSERT_EQ(Emit(src, out).Code, 0);
        const std::string before = ReadTextFile(out);
        const auto written = fs::last_write_time(out);
        kavrel::testing::WriteTextFile(src / "b.cpp", c.B);
        run = Emit(src, out);
        EXPECT_EQ(run.Code, 1);
        EXPECT_TRUE(kavrel::testing::IsOneLine(run.Err, "[kavrel] Error: emit-native-index failed: " + error, false));
        EXPECT_EQ(ReadTextFile(out), before);
        EXPECT_EQ(fs::last_write_time(out), written);
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 2);
    }
}

// A source whose path the porter's build cannot carry (CMake reads ';' and '\\' as separators and '$'
// as a reference, and '"', '|' and line breaks break its folder check or Ninja's file) is one error naming it and what
// to do, and no index; the same characters in a file the scan does not read are no concern of it.
TEST(EmitNativeIndexCommand, ASourceNameTheBuildCannotCarryIsOneErrorAndNoFile) {
    struct Case {
        const char* Path;
        const char* Shown;
        const char* What;
    };
    const Case cases[] = {
        {"semi;colon.cpp", "semi;colon.cpp", "a semicolon (CMake's list separator)"},
        {"back\\slash.h", "back\\slash.h", "a backslash (which CMake reads as a folder separator)"},
        {"quote\".hpp", "quote\".hpp", "a double quote (which CMake's check of the folder cannot quote)"},
        {"pipe|x.Cpp", "pipe|x.Cpp", "a vertical bar (which Ninja reads as a separator)"},
        {"new\nline.cpp", "new\\nline.cpp", "a line break (which Ninja's build file cannot hold)"},
        {"folder;x/a.cpp", "folder;x/a.cpp", "a semicolon (CMake's list separator)"},
        // "$(...)" stays in Ninja's build file, which then cannot be read by any later build.
        {"make$(var).cpp", "make$(var).cpp",
         "a dollar sign (which CMake reads as a variable reference or generator expression)"},
        {"x${y}/a.h", "x${y}/a.h", "a dollar sign (which CMake reads as a variable reference or generator expression)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Shown);
        TempDirectory dir;
        const fs::path src = dir.Path() / "src";
        fs::create_directories((src / c.Path).parent_path());
        kavrel::testing::WriteTextFile(src / c.Path, "int x;\n");
        kavrel::testing::WriteTextFile(src / "notes;old.txt", "not a source\n");
        const fs::path out = dir.Path() / "native-index.json";
        const EmitRun run = Emit(src, out);
        EXPECT_EQ(run.Code, 1);
        EXPECT_EQ(run.Out, "");
        EXPECT_EQ(run.Err, "[kavrel] Error: emit-native-index failed: The runtime source '" + std::string(c.Shown) +
                               "' in " + src.string() + " has " + c.What +
                               " in its path, so the build of the runtime's sources cannot compile it; rename it.\n");
        EXPECT_FALSE(fs::exists(out));
        fs::remove(src / c.Path);
        EXPECT_EQ(Emit(src, out).Code, 0);
    }
}

// An index that would replace one of the project's files, its own sources, what another command
// writes, or any file that is not an index, or that cannot be written, fails before the scan, with
// exit code 1 and one line naming the path; nothing is written.
TEST(EmitNativeIndexCommand, AnIndexThatWouldReplaceAnotherFileIsRefusedFirst) {
    TempDirectory dir;
    fs::copy(kFixture / "src", dir.Path() / "src", fs::copy_options::recursive);
    const fs::path dol = dir.Path() / "guest.dol";
    fs::copy_file(fs::path(KAVREL_FIXTURES_DIR) / "guest" / "guest.dol", dol);
    const fs::path manifest = dir.Path() / "recomp.yml";
    kavrel::testing::WriteTextFile(manifest,
                                   "schema_version: 1\nproject:\n  id: t\ninputs:\n  dol:\n    path: guest.dol\n"
                                   "output:\n  data_initializer: init/data.cpp\n");
    fs::create_symlink(manifest, dir.Path() / "link.json");
    kavrel::testing::WriteTextFile(dir.Path() / "notes.json", "{\"format\": \"notes\"}\n");
    kavrel::testing::WriteTextFile(dir.Path() / "empty.json", "");
    // The index's head with a byte changed: an index is told by exactly what this command writes.
    std::string almost = kavrel::testing::ReadTextFile(kFixture / "native-index.json");
    almost[almost.find("dovra")] = 'D';
    kavrel::testing::WriteTextFile(dir.Path() / "almost.json", almost);
    fs::create_directories(dir.Path() / "generated");
    const auto tree = [&dir] {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(dir.Path())) {
            files[entry.path().string()] = entry.is_regular_file() ? ReadTextFile(entry.path()) : "";
        }
        return files;
    };
    // Special files where the index goes: each would be replaced by a regular file.
    using kavrel::testing::SpecialFile;
    const fs::path fifo = dir.Path() / "fifo";
    const fs::path socket = dir.Path() / "socket";
    const fs::path device = dir.Path() / "device";
    ASSERT_TRUE(kavrel::testing::MakeSpecialFile(fifo, SpecialFile::Fifo));
    ASSERT_TRUE(kavrel::testing::MakeSpecialFile(socket, SpecialFile::Socket));
    const bool madeDevice = kavrel::testing::MakeSpecialFile(device, SpecialFile::CharacterDevice);
    fs::create_symlink(fifo, dir.Path() / "fifo-link");
    const auto notAFile = [](const fs::path& path, const std::string& kind) {
        return "--out '" + path.string() + "' cannot be written: it is a " + kind + ", not a regular file.";
    };
    const fs::path longName = dir.Path() / std::string(250, 'n');
    struct Case {
        const char* Name;
        fs::path Out;
        std::string Error;  // after "[kavrel] Error: emit-native-index failed: "
        bool Prefix = false;
        bool Project = true;
    };
    const auto same = [](const fs::path& out, const std::string& kind, const std::string& origin,
                         const fs::path& other) {
        return "--out '" + out.string() + "' is the same " + kind + " as " + origin + " '" + other.string() +
               "'; choose another path.";
    };
    const auto notAnIndex = [](const fs::path& out) {
        return "--out '" + out.string() + "' exists and is not a native index; choose another path.";
    };
    const fs::path generated = dir.Path() / "generated";
    const fs::path metadata = generated / "base_translation_output.json";
    const fs::path config = generated / "RuntimeConfig.h";
    const fs::path blobs = generated / "init" / "data_blobs";
    const fs::path symbols = generated / "init" / "guest_symbol_table.cpp";
    const fs::path shards = generated / "build_shards";
    std::vector<Case> cases = {
        {"TheManifest", manifest, same(manifest, "file", "--project", manifest)},
        {"TheDol", dol, same(dol, "file", "inputs.dol.path", dol)},
        {"ALinkToTheManifest", dir.Path() / "link.json", same(dir.Path() / "link.json", "file", "--project", manifest)},
        // What the other commands write from the manifest, whether it is there yet or not.
        {"TheMetadata", metadata, same(metadata, "file", "the metadata emit-build-shards reads by default", metadata)},
        {"TheRuntimeConfig", config, same(config, "file", "output.runtime_config", config)},
        {"TheBlobFolder", blobs, same(blobs, "path", "the blob folder of output.data_initializer", blobs)},
        {"TheSymbolTable", symbols,
         same(symbols, "file", "the guest symbol table of output.data_initializer", symbols)},
        {"TheShardFolder", shards,
         same(shards, "path", "the build graph folder emit-build-shards writes by default", shards)},
        // Any file that is not an index, with or without a manifest.
        {"ARuntimeSource", dir.Path() / "src" / "registry.cpp", notAnIndex(dir.Path() / "src" / "registry.cpp")},
        {"TheDolWithoutAManifest", dol, notAnIndex(dol), false, false},
        {"TheManifestWithoutProject", manifest, notAnIndex(manifest), false, false},
        {"AnotherJsonFile", dir.Path() / "notes.json", notAnIndex(dir.Path() / "notes.json"), false, false},
        {"AnAlmostIndex", dir.Path() / "almost.json", notAnIndex(dir.Path() / "almost.json"), false, false},
        {"AnEmptyFile", dir.Path() / "empty.json",
         "--out '" + (dir.Path() / "empty.json").string() +
             "' is an empty file, not a native index; choose another path.",
         false, false},
        {"UnderProc", "/proc/kavrel-no-such/native-index.json",
         "--out '/proc/kavrel-no-such/native-index.json' cannot be written: ", true},
        {"AFifo", fifo, notAFile(fifo, "FIFO")},
        {"ALinkToAFifo", dir.Path() / "fifo-link", notAFile(dir.Path() / "fifo-link", "FIFO")},
        {"ASocket", socket, notAFile(socket, "socket")},
        {"EndingInASlash", dir.Path() / "new" / "",
         "--out '" + (dir.Path() / "new").string() + "/' cannot be written: a file's path cannot end in '/'."},
        // Written once, but not replaced through a temporary (37 bytes more) on a later run.
        {"ANameTooLongForItsTemporary", longName,
         "--out '" + longName.string() +
             "' cannot be written: the names the run creates beside it, of up to 287 bytes, are too long there "
             "(File name too long)."},
    };
    if (madeDevice) cases.push_back({"ADevice", device, notAFile(device, "character device")});
    // Every name in the folder: nothing may be created, replaced or removed.
    const auto names = [&dir] {
        std::vector<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(dir.Path())) found.push_back(entry.path());
        std::sort(found.begin(), found.end());
        return found;
    };
    const auto before = tree();
    const auto listed = names();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> arguments{"emit-native-index", "--native-source-dir", (dir.Path() / "src").string(),
                                           "--out", c.Out.string()};
        if (c.Project) arguments.insert(arguments.end(), {"--project", manifest.string()});
        std::ostringstream out;
        std::ostringstream err;
        EXPECT_EQ(EntryPoint::Main(arguments, out, err), 1);
        EXPECT_EQ(out.str(), "");
        const std::string error = err.str();
        EXPECT_TRUE(kavrel::testing::IsOneLine(error, "[kavrel] Error: emit-native-index failed: " + c.Error, c.Prefix));
        EXPECT_EQ(tree(), before);
        EXPECT_EQ(names(), listed);
    }
    EXPECT_TRUE(kavrel::testing::IsSpecialFile(fifo, SpecialFile::Fifo));
    EXPECT_TRUE(kavrel::testing::IsSpecialFile(socket, SpecialFile::Socket));
    EXPECT_TRUE(!madeDevice || kavrel::testing::IsSpecialFile(device, SpecialFile::CharacterDevice));

    // The index the manifest names is where it belongs; one it finds there, of this or another
    // version, or re-encoded by a checkout or an editor (porters commit it), is replaced.
    const fs::path index = dir.Path() / "runtime" / "native-index.json";
    // (The copied tree's index: the header its runtime.h includes from outside is not beside the copy.)
    std::string digest;
    const auto copied = core::output::RuntimeNativeIndexBuilder::Build(dir.Path() / "src", std::nullopt, nullptr, &digest);
    const std::string written = core::output::RuntimeNativeIndexFile::Serialize(copied, digest);
    std::string older = written;
    older.replace(older.find("\"formatVersion\": 4"), 18, "\"formatVersion\": 3");
    std::string crlf;
    for (const char c : written) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    const std::string bom = "\xEF\xBB\xBF";
    const std::pair<const char*, std::string> found[] = {
        {"an earlier version", older},
        {"LF turned into CR LF", crlf},
        {"a byte-order mark added", bom + written},
        {"a byte-order mark and CR LF", bom + crlf},
    };
    fs::create_directories(index.parent_path());
    for (const auto& [how, text] : found) {
        SCOPED_TRACE(how);
        kavrel::testing::WriteTextFile(index, text);
        std::ostringstream out;
        std::ostringstream err;
        const std::vector<std::string> arguments{"emit-native-index", "--project", manifest.string(),
                                                 "--native-source-dir", (dir.Path() / "src").string(), "--out",
                                                 index.string()};
        EXPECT_EQ(EntryPoint::Main(arguments, out, err), 0) << err.str();
        EXPECT_TRUE(out.str().starts_with("[kavrel] native index written: " + index.string() + "\n")) << out.str();
        EXPECT_EQ(ReadTextFile(index), written);
    }
}

// Without --out, the index goes where the manifest's runtime.native_index names it (resolved as
// its other paths are), and a path there is checked as --out's would be, named by the key.
TEST(EmitNativeIndexCommand, WithoutOutTheManifestNamesTheIndex) {
    TempDirectory dir;
    fs::copy_file(fs::path(KAVREL_FIXTURES_DIR) / "guest" / "guest.dol", dir.Path() / "guest.dol");
    kavrel::testing::WriteTextFile(dir.Path() / "notes.json", "{\"format\": \"notes\"}\n");
    // What --out writes from the same sources.
    const fs::path reference = dir.Path() / "reference.json";
    ASSERT_EQ(Emit(kFixture / "src", reference).Code, 0);
    const std::string head = "schema_version: 1\nproject:\n  id: t\ninputs:\n  dol:\n    path: guest.dol\n";
    const struct {
        const char* Name;
        std::string Runtime;  // the manifest's runtime section
        fs::path Index;       // where the index goes
        std::string Error;    // or the one line after "[kavrel] Error: emit-native-index failed: "
    } rows[] = {
        {"TheDefault", "", dir.Path() / "runtime" / "native-index.json", ""},
        {"AKeyBelowTheWorkspace", "runtime:\n  native_index: idx/custom.json\n",
         dir.Path() / "idx" / "custom.json", ""},
        {"AFileThatIsNoIndex", "runtime:\n  native_index: notes.json\n", dir.Path() / "notes.json",
         "runtime.native_index '" + (dir.Path() / "notes.json").string() +
             "' exists and is not a native index; choose another path."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        const fs::path manifest = dir.Path() / "recomp.yml";
        kavrel::testing::WriteTextFile(manifest, head + row.Runtime);
        const std::vector<std::string> arguments{"emit-native-index", "--project", manifest.string(),
                                                 "--native-source-dir", (kFixture / "src").string()};
        std::ostringstream out;
        std::ostringstream err;
        const int code = EntryPoint::Main(arguments, out, err);
        if (row.Error.empty()) {
            EXPECT_EQ(code, 0) << err.str();
            EXPECT_TRUE(out.str().starts_with("[kavrel] native index written: " + row.Index.string() + "\n"))
                << out.str();
            EXPECT_TRUE(fs::is_regular_file(row.Index));
            if (fs::is_regular_file(row.Index)) {
                EXPECT_EQ(ReadTextFile(row.Index), ReadTextFile(reference));
            }
        } else {
            EXPECT_EQ(code, 1);
            EXPECT_EQ(out.str(), "");
            EXPECT_EQ(err.str(), "[kavrel] Error: emit-native-index failed: " + row.Error + "\n");
            EXPECT_EQ(ReadTextFile(row.Index), "{\"format\": \"notes\"}\n");
        }
    }
}

// The form the command recognises is the form it writes.
TEST(EmitNativeIndexCommand, EveryIndexBeginsWithTheHeadTheCommandRecognises) {
    const std::string text = core::output::RuntimeNativeIndexFile::Serialize({}, std::string(64, '0'));
    const auto format = core::output::RuntimeNativeIndexFile::WrittenFormat();
    EXPECT_TRUE(text.starts_with(format.HeadText("\n"))) << text;
    EXPECT_TRUE(ReadTextFile(kFixture / "native-index.json").starts_with(format.HeadText("\n")));
}

}  // namespace
}  // namespace kavrel::cli
