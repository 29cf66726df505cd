// "generate-data-init" through the real executable on the guest fixture program: the three files
// and their summary lines, and a second run that rewrites nothing and removes the temporaries a
// killed run left (only those).

#include "core/image/DolFile.h"
#include "core/output/OutputLock.h"
#include "core/output/RuntimeConfigGenerator.h"
#include "core/output/TemporaryFiles.h"
#include "support/ErrorAssertions.h"
#include "support/GuestFixture.h"
#include "support/ProcessRunner.h"
#include "support/SpecialFiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kavrel::cli {
namespace {

using kavrel::testing::ReadTextFile;
using kavrel::testing::RunProcess;
using kavrel::testing::TempDirectory;
using kavrel::testing::WriteTextFile;

TEST(GenerateDataInit, WritesInitialiserConfigAndSymbolTableOnce) {
    const TempDirectory workspace("kavrel-data-init");
    const auto fixture = kavrel::testing::GuestFixture::DolPath().parent_path();
    const auto manifest = workspace.Path() / "recomp.yml";
    WriteTextFile(manifest, "schema_version: 1\n"
                            "workspace_root: .\n"
                            "project:\n  id: dovra\n  display_name: Dovra\n"
                            "memory:\n  sda_base: 0x8000EE60\n  sda2_base: 0x8000EE80\n"
                            "inputs:\n  dol:\n    path: " + (fixture / "guest.dol").string() + "\n"
                            "translation:\n  function_map:\n    path: " + (fixture / "guest.map").string() + "\n"
                            "output:\n  root: out\n  runtime_config: include/RuntimeConfig.h\n"
                            "  data_initializer: init/data_sections_init.cpp\n");

    const auto out = workspace.Path() / "out";
    const auto init = out / "init" / "data_sections_init.cpp";
    const auto symbols = out / "init" / "guest_symbol_table.cpp";
    const auto config = out / "include" / "RuntimeConfig.h";

    uint64_t dataBytes = 0;
    for (const auto& section : core::image::DolFile::Load(kavrel::testing::GuestFixture::DolPath()).Sections) {
        dataBytes += section.Data.size();
    }

    // A file already at the header's lock file serves as the lock and keeps its bytes: the lock file
    // is only opened, never written.
    const auto lock = out / "include" / "RuntimeConfig.h.lock";
    std::filesystem::create_directories(lock.parent_path());
    WriteTextFile(lock, "mine\n");
    const std::string abandoned = "0123456789abcdef0123456789abcdef";
    const std::filesystem::path kept[] = {out / "include" / ("notes.txt.tmp." + abandoned),
                                          out / "include" / "RuntimeConfig.h.tmp.notes"};
    std::vector<std::filesystem::file_time_type> firstTimes;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const auto result = RunProcess({KAVREL_EXECUTABLE, "generate-data-init", "--project", manifest.string()});
        ASSERT_EQ(result.ExitCode, 0) << result.StdErr;
        EXPECT_EQ(result.StdErr, "");
        const std::string expectedPrefix = "[kavrel] Generated data section initializer: " + init.string() +
                                           "\n[kavrel] Guest symbol table: ";
        EXPECT_EQ(result.StdOut.substr(0, expectedPrefix.size()), expectedPrefix) << result.StdOut;
        EXPECT_NE(result.StdOut.find(" named entries -> " + symbols.string() + "\n[kavrel] DOL sections: "),
                  std::string::npos)
            << result.StdOut;
        EXPECT_NE(result.StdOut.find(" bytes ("), std::string::npos);
        EXPECT_EQ(result.StdOut.back(), '\n');

        std::vector<std::filesystem::file_time_type> times;
        for (const auto& file : {init, symbols, config, out / "init" / "data_sections_init_blobs.S"}) {
            ASSERT_TRUE(std::filesystem::exists(file)) << file;
            times.push_back(std::filesystem::last_write_time(file));
        }
        if (run == 0) {
            firstTimes = times;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // What a killed run writing these files would have left, and files of other names.
            for (const auto& file : {init, symbols, config, out / "init" / "data_sections_init_blobs.S",
                                     out / "init" / "data_sections_init_blobs" / "text0.bin"}) {
                WriteTextFile(file.string() + ".tmp." + abandoned, "half");
            }
            for (const auto& file : kept) WriteTextFile(file, "mine");
        } else {
            EXPECT_EQ(times, firstTimes) << "the second run rewrote a file";
        }
    }
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(out)) {
        if (entry.path().filename().string().find(".tmp.") != std::string::npos) left.push_back(entry.path().string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{kept[1].string(), kept[0].string()}));
    EXPECT_EQ(ReadTextFile(config),
              core::output::RuntimeConfigGenerator::BuildText(0x8000EE60u, 0x8000EE80u, "Dovra"));
    EXPECT_EQ(ReadTextFile(lock), "mine\n");
    const std::string summary = RunProcess({KAVREL_EXECUTABLE, "generate-data-init", "--project", manifest.string()}).StdOut;
    std::string sizeText = std::to_string(dataBytes);
    for (int at = static_cast<int>(sizeText.size()) - 3; at > 0; at -= 3) sizeText.insert(static_cast<std::size_t>(at), ",");
    EXPECT_NE(summary.find("[kavrel] DOL sections: " + sizeText + " bytes ("), std::string::npos) << summary;

    // Outputs that a checkout or an editor re-encoded (the other line end, a byte-order mark) are
    // still this command's: they are written again, not refused as someone else's files.
    std::map<std::filesystem::path, std::string> written;
    for (const auto& file : {init, symbols, config, out / "init" / "data_sections_init_blobs.S"}) {
        written[file] = ReadTextFile(file);
    }
    const auto withLf = [](std::string text) {
        std::erase(text, '\r');
        return text;
    };
    const auto withCrlf = [&withLf](const std::string& text) {
        std::string crlf;
        for (const char c : withLf(text)) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        return crlf;
    };
    const std::string bom = "\xEF\xBB\xBF";
    const std::pair<const char*, std::function<std::string(const std::string&)>> encodings[] = {
        {"CR LF turned into LF", withLf},
        {"LF turned into CR LF", withCrlf},
        {"a byte-order mark added", [&bom](const std::string& text) { return bom + text; }},
        {"a byte-order mark and CR LF", [&](const std::string& text) { return bom + withCrlf(text); }},
    };
    for (const auto& [encoding, change] : encodings) {
        SCOPED_TRACE(encoding);
        for (const auto& [file, text] : written) WriteTextFile(file, change(text));
        const auto again = RunProcess({KAVREL_EXECUTABLE, "generate-data-init", "--project", manifest.string()});
        EXPECT_EQ(again.ExitCode, 0) << again.StdErr;
        for (const auto& [file, text] : written) EXPECT_EQ(ReadTextFile(file), text) << file;
    }
}

// The runtime configuration header has two writers (this command, and translate-recursive with
// its other outputs), each removing the header's abandoned temporaries before it writes: they take
// turns on the lock file beside it. Here the test is the other writer, holding the lock with its
// live temporary: each command waits (the system lists it waiting for the lock), says once on
// standard error that it waits and for whom, leaves that temporary alone, and writes its header
// once the test has put its own in place and let go.
TEST(GenerateDataInit, WritersOfTheRuntimeHeaderTakeTurns) {
    const TempDirectory workspace("kavrel-data-init");
    const auto manifest = workspace.Path() / "recomp.yml";
    WriteTextFile(manifest, "schema_version: 1\nworkspace_root: .\nproject:\n  id: dovra\n  display_name: Dovra\n"
                            "memory:\n  sda_base: 0x8000EE60\n  sda2_base: 0x8000EE80\n"
                            "inputs:\n  dol:\n    path: " +
                                kavrel::testing::GuestFixture::DolPath().string() +
                                "\noutput:\n  root: out\n");
    const auto header = workspace.Path() / "out" / "RuntimeConfig.h";
    // The holder as the system names it (this process).
    std::string processName;
    std::getline(std::ifstream("/proc/self/comm"), processName);
    const std::string waitingLine = "[kavrel] waiting: another kavrel run is writing " + header.string() +
                                    " (process " + std::to_string(::getpid()) + ", " + processName + ")\n";
    struct Case {
        const char* Name;
        std::vector<std::string> Arguments;
    };
    const Case cases[] = {
        {"generate-data-init", {KAVREL_EXECUTABLE, "generate-data-init", "--project", manifest.string()}},
        {"translate-recursive",
         {KAVREL_EXECUTABLE, "translate-recursive", "0x80003400", "--project", manifest.string(), "--outdir",
          (workspace.Path() / "out" / "functions").string(), "--threads", "2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::filesystem::remove_all(workspace.Path() / "out");
        std::filesystem::create_directories(header.parent_path());
        auto turn = std::make_unique<core::output::FileWriteLock>(header);
        const auto live = core::output::TemporaryFiles::NewTemporaryPath(header);
        WriteTextFile(live, "// the other writer's header\n");

        auto run = std::async(std::launch::async, [&c] { return RunProcess(c.Arguments); });
        // A request waiting for a flock is listed in /proc/locks with "->", the pid, then the file as
        // major:minor:inode.
        struct stat lockFile {};
        ASSERT_EQ(::stat(core::output::FileWriteLock::LockPath(header).c_str(), &lockFile), 0);
        const std::string inode = std::to_string(lockFile.st_ino);
        const auto waiting = [&inode] {
            std::ifstream locks("/proc/locks");
            for (std::string line; std::getline(locks, line);) {
                if (line.find(" -> FLOCK ") != std::string::npos && line.find(":" + inode + " ") != std::string::npos) {
                    return true;
                }
            }
            return false;
        };
        bool waited = false;
        for (int i = 0; i < 3000 && !waited; ++i) {
            if (run.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) break;
            waited = waiting();
        }
        EXPECT_TRUE(waited) << "the command did not wait for the header's lock";
        EXPECT_TRUE(std::filesystem::exists(live));
        std::filesystem::rename(live, header);
        turn.reset();

        const auto result = run.get();
        ASSERT_EQ(result.ExitCode, 0) << result.StdOut << result.StdErr;
        // The line comes once, first: before it, the command had nothing to say on standard error.
        EXPECT_TRUE(result.StdErr.starts_with(waitingLine)) << result.StdErr;
        EXPECT_EQ(result.StdErr.find(waitingLine, 1), std::string::npos) << result.StdErr;
        EXPECT_EQ(ReadTextFile(header),
                  core::output::RuntimeConfigGenerator::BuildText(0x8000EE60u, 0x8000EE80u, "Dovra"));
        for (const auto& entry : std::filesystem::recursive_directory_iterator(workspace.Path() / "out")) {
            EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();
        }
    }
}

// The files go in place together or not at all. A run over an earlier set (of another DOL, label
// and map: every file differs, and three of its blobs are no longer written) or into a new output
// folder, stopped at each of its renames (SIGINT, SIGTERM, or the rename failing with EIO) or at a
// file-size limit (as a full disk would stop it: at the code's blob, after smaller ones), leaves the
// earlier set byte for byte, and into a new folder nothing at all: no folder, no lock file beside
// the header, no temporary. A signal once the new set is final (after the commit, and before the
// first stale blob goes) waits for the stale blobs and the summary, then ends the run saying so.
TEST(GenerateDataInit, ASetThatFailsHalfWayLeavesTheEarlierOne) {
    namespace fs = std::filesystem;
    const TempDirectory workspace("kavrel-data-init");
    const fs::path root = workspace.Path();
    const auto manifest = [&root](const std::string& name, const fs::path& fixture, const std::string& label,
                                  bool withMap, const fs::path& output) {
        std::string text = "schema_version: 1\nworkspace_root: .\nproject:\n  id: dovra\n  display_name: " + label +
                           "\nmemory:\n  sda_base: 0x8000EE60\n  sda2_base: 0x8000EE80\n"
                           "inputs:\n  dol:\n    path: " +
                           (fixture / "guest.dol").string() + "\n";
        if (withMap) text += "translation:\n  function_map:\n    path: " + (fixture / "guest.map").string() + "\n";
        text += "output:\n  root: " + output.string() + "\n";
        WriteTextFile(root / name, text);
        return root / name;
    };
    const fs::path guest = kavrel::testing::GuestFixture::DolPath().parent_path();
    const fs::path linkNext = guest.parent_path() / "link_next";
    const fs::path earlier = root / "earlier";
    const fs::path out = root / "out";
    const fs::path earlierManifest = manifest("earlier.yml", guest, "Dovra", true, earlier);
    const fs::path nextManifest = manifest("next.yml", linkNext, "\"Dovra, the next translation\"", false, out);
    const auto run = [&nextManifest](std::vector<std::string> environment = {}) {
        kavrel::testing::ProcessOptions options;
        options.Environment = std::move(environment);
        return RunProcess({KAVREL_EXECUTABLE, "generate-data-init", "--project", nextManifest.string()}, options);
    };

    // The names of the files that differ from `expected` or that only one side holds.
    const auto differing = [&out](const std::map<std::string, std::string>& expected) {
        const auto tree = kavrel::testing::ReadTree(out);
        std::vector<std::string> names;
        for (const auto& [name, text] : tree) {
            if (!expected.contains(name) || expected.at(name) != text) names.push_back(name);
        }
        for (const auto& [name, text] : expected) {
            if (!tree.contains(name)) names.push_back(name);
        }
        return names;
    };

    ASSERT_EQ(RunProcess({KAVREL_EXECUTABLE, "generate-data-init", "--project", earlierManifest.string()}).ExitCode, 0);
    const auto earlierTree = kavrel::testing::ReadTree(earlier);
    fs::copy(earlier, out, fs::copy_options::recursive);
    const auto uninterrupted = run();
    ASSERT_EQ(uninterrupted.ExitCode, 0) << uninterrupted.StdErr;
    ASSERT_EQ(uninterrupted.StdErr, "");
    const auto nextTree = kavrel::testing::ReadTree(out);
    for (const auto& [name, text] : earlierTree) {
        if (name == "RuntimeConfig.h.lock") continue;
        ASSERT_TRUE(!nextTree.contains(name) || nextTree.at(name) != text) << name;
    }
    ASSERT_FALSE(nextTree.contains("data_sections_init_blobs/_data.bin"));
    // Into a new folder, the same files.
    fs::remove_all(out);
    ASSERT_EQ(run().ExitCode, 0);
    ASSERT_EQ(differing(nextTree), std::vector<std::string>{});

    const auto prepare = [&](bool fresh) {
        fs::remove_all(out);
        if (!fresh) fs::copy(earlier, out, fs::copy_options::recursive);
    };
    const auto leftAsItWas = [&](bool fresh) {
        if (fresh) {
            EXPECT_FALSE(fs::exists(out));
        } else {
            EXPECT_EQ(differing(earlierTree), std::vector<std::string>{});
        }
    };

    struct Action {
        const char* Name;
        int ExitCode;
    };
    const Action actions[] = {{"interrupt", 130}, {"terminate", 143}, {"eio", 3}};
    for (const bool fresh : {true, false}) {
        int renames = 0;
        for (int at = 1; renames == 0 && at < 50; ++at) {
            for (const Action& action : actions) {
                SCOPED_TRACE(std::string(action.Name) + " at rename " + std::to_string(at) +
                             (fresh ? " into a new folder" : " over an earlier set"));
                prepare(fresh);
                const auto stopped = run({"KAVREL_FAULT_AT_RENAME=" + std::to_string(at) + ":" + action.Name});
                if (stopped.ExitCode == 0) {
                    EXPECT_EQ(stopped.StdOut, uninterrupted.StdOut);
                    EXPECT_EQ(differing(nextTree), std::vector<std::string>{});
                    renames = at - 1;
                    continue;
                }
                EXPECT_EQ(renames, 0) << "the run went on to its end for another action";
                EXPECT_EQ(stopped.ExitCode, action.ExitCode) << stopped.StdErr;
                EXPECT_EQ(stopped.StdOut, "");
                if (action.ExitCode == 3) {
                    EXPECT_TRUE(kavrel::testing::IsOneLine(stopped.StdErr, "[kavrel] Error: Cannot write the file '" +
                                                                               out.string() + "/", true));
                    EXPECT_TRUE(stopped.StdErr.ends_with(": Input/output error.\n")) << stopped.StdErr;
                } else {
                    EXPECT_EQ(stopped.StdErr, "[kavrel] interrupted: earlier outputs kept\n");
                }
                leftAsItWas(fresh);
            }
        }
        // The three blobs, the assembler file, the initialiser, the symbol table and the header,
        // each new or changed.
        EXPECT_EQ(renames, 7) << (fresh ? "into a new folder" : "over an earlier set");
    }

    for (const bool fresh : {true, false}) {
        SCOPED_TRACE(fresh ? "a file-size limit into a new folder" : "a file-size limit over an earlier set");
        prepare(fresh);
        kavrel::testing::ProcessResult limited;
        {
            const kavrel::testing::FileSizeLimit limit(1024);
            limited = run();
        }
        EXPECT_EQ(limited.ExitCode, 3) << limited.StdErr;
        EXPECT_EQ(limited.StdOut, "");
        EXPECT_TRUE(kavrel::testing::IsOneLine(
            limited.StdErr,
            "[kavrel] Error: Cannot write the file '" + (out / "data_sections_init_blobs" / "_text.bin").string() +
                "': File too large.",
            false));
        leftAsItWas(fresh);
    }

    for (const auto& [step, action] : {std::pair{1, actions[0]}, std::pair{2, actions[1]}}) {
        SCOPED_TRACE(std::string(action.Name) + " at step " + std::to_string(step) + " once the set is final");
        prepare(false);
        const auto stopped = run({"KAVREL_FAULT_AFTER_COMMIT=" + std::to_string(step) + ":" + action.Name});
        EXPECT_EQ(stopped.ExitCode, action.ExitCode) << stopped.StdErr;
        EXPECT_EQ(stopped.StdOut, uninterrupted.StdOut);
        EXPECT_EQ(stopped.StdErr, "[kavrel] interrupted: new outputs kept\n");
        EXPECT_EQ(differing(nextTree), std::vector<std::string>{});
    }
}

TEST(GenerateDataInit, MissingSdaBasesEndTheCommand) {
    const TempDirectory workspace("kavrel-data-init");
    const auto manifest = workspace.Path() / "recomp.yml";
    WriteTextFile(manifest, "schema_version: 1\nproject:\n  id: dovra\ninputs:\n  dol:\n    path: " +
                                kavrel::testing::GuestFixture::DolPath().string() + "\n");
    const auto result = RunProcess({KAVREL_EXECUTABLE, "generate-data-init", "--project", manifest.string()});
    EXPECT_EQ(result.ExitCode, 3);
    EXPECT_EQ(result.StdOut, "");
    EXPECT_EQ(result.StdErr.rfind("[kavrel] Error: ", 0), 0u) << result.StdErr;
    EXPECT_FALSE(std::filesystem::exists(workspace.Path() / "generated" / "data_sections_init.cpp"));
}

// An output that would replace an input or another output, or one that cannot be written, fails
// before anything is written: one line naming the paths and their keys, the inputs byte for byte
// as they were and no file or folder left behind.
TEST(GenerateDataInit, OutputsAreCheckedBeforeAnythingIsWritten) {
    const TempDirectory workspace("kavrel-data-init");
    const auto root = workspace.Path();
    const auto dol = root / "guest.dol";
    std::filesystem::copy_file(kavrel::testing::GuestFixture::DolPath(), dol);
    std::filesystem::copy_file(kavrel::testing::GuestFixture::DolPath().parent_path() / "guest.map", root / "guest.map");
    const auto head = [](const std::string& map) {
        return "schema_version: 1\n"
               "project:\n  id: dovra\n"
               "memory:\n  sda_base: 0x8000EE60\n  sda2_base: 0x8000EE80\n"
               "inputs:\n  dol:\n    path: guest.dol\n"
               "translation:\n  function_map:\n    path: " +
               map + "\n";
    };
    const auto generated = root / "generated";
    // Special files where outputs go: each would be replaced by a regular file.
    using kavrel::testing::SpecialFile;
    const auto special = root / "special";
    std::filesystem::create_directories(special);
    ASSERT_TRUE(kavrel::testing::MakeSpecialFile(special / "fifo", SpecialFile::Fifo));
    ASSERT_TRUE(kavrel::testing::MakeSpecialFile(special / "socket", SpecialFile::Socket));
    ASSERT_TRUE(kavrel::testing::MakeSpecialFile(special / "x_blobs", SpecialFile::Fifo));
    const bool device = kavrel::testing::MakeSpecialFile(special / "device", SpecialFile::CharacterDevice);
    // A map named like a temporary of a blob, in the blob folder: the run would remove it as a
    // killed run's leftover.
    const std::string temporaryNamed = "maps/data_sections_init_blobs/x.bin.tmp.0123456789abcdef0123456789abcdef";
    std::filesystem::create_directories((root / temporaryNamed).parent_path());
    std::filesystem::copy_file(root / "guest.map", root / temporaryNamed);
    const auto notAFile = [](const std::string& key, const std::filesystem::path& path, const std::string& kind) {
        return key + " '" + path.string() + "' cannot be written: it is a " + kind + ", not a regular file.";
    };
    const std::string longName(240, 'h');
    // Files where an output goes that the command did not write: a user's, an empty one, and one
    // of its other formats (an initialiser where its assembler file goes: both begin with the same
    // line).
    const auto mine = root / "mine";
    std::filesystem::create_directories(mine);
    WriteTextFile(mine / "config.h", "#pragma once\n#define MINE 1\n");
    WriteTextFile(mine / "empty.cpp", "");
    WriteTextFile(mine / "x_blobs.S", "// AUTO-GENERATED - DO NOT EDIT\r\n// Data section initializer for Dovra\r\n");
    // Files of the user's that open as many generators' files do, and as the command's do.
    WriteTextFile(mine / "audio.h", "// AUTO-GENERATED for the audio engine by mkaudio.py\n// Hand-tuned below.\n"
                                    "#pragma once\n#define MIX_GAIN 3\n");
    WriteTextFile(mine / "audio.cpp", "// AUTO-GENERATED - DO NOT EDIT\r\n// Data section initializer for the audio "
                                      "engine\r\n#include \"audio.h\"\r\n");
    std::filesystem::create_directories(mine / "symbols");
    WriteTextFile(mine / "symbols" / "guest_symbol_table.cpp", "// my symbols\n");
    const auto notWritten = [](const std::string& key, const std::filesystem::path& path, const std::string& format) {
        return key + " '" + path.string() + "' exists and is not " + format + "; choose another path.";
    };
    struct Case {
        const char* Name;
        std::string Output;  // the manifest's output section
        std::string Error;   // after "[kavrel] Error: "
        bool Prefix = false;  // a system folder's reason depends on the user
        std::string Map = "guest.map";
    };
    std::vector<Case> cases = {
        {"RootUnderProc", "output:\n  root: /proc/kavrel-out\n",
         "output.runtime_config '/proc/kavrel-out/RuntimeConfig.h' cannot be written: ", true},
        {"RootInSys", "output:\n  root: /sys\n", "output.runtime_config '/sys/RuntimeConfig.h' cannot be written: ",
         true},
        {"HeaderIsTheDol", "output:\n  runtime_config: ../guest.dol\n",
         "output.runtime_config '" + dol.string() + "' is the same file as inputs.dol.path '" + dol.string() +
             "'; choose another path."},
        {"InitialiserIsTheManifest", "output:\n  data_initializer: ../recomp.yml\n",
         "output.data_initializer '" + (root / "recomp.yml").string() + "' is the same file as --project '" +
             (root / "recomp.yml").string() + "'; choose another path."},
        {"InitialiserIsTheSymbolTable", "output:\n  data_initializer: guest_symbol_table.cpp\n",
         "the guest symbol table of output.data_initializer '" + (generated / "guest_symbol_table.cpp").string() +
             "' is the same file as output.data_initializer '" + (generated / "guest_symbol_table.cpp").string() +
             "'; choose another path."},
        {"HeaderIsTheAssemblerFile", "output:\n  runtime_config: data_sections_init_blobs.S\n",
         "the assembler file of output.data_initializer '" + (generated / "data_sections_init_blobs.S").string() +
             "' is the same file as output.runtime_config '" + (generated / "data_sections_init_blobs.S").string() +
             "'; choose another path."},
        {"HeaderAmongTheBlobs", "output:\n  runtime_config: data_sections_init_blobs/_init.bin\n",
         "output.runtime_config '" + (generated / "data_sections_init_blobs" / "_init.bin").string() +
             "' has a name that the blob folder of output.data_initializer '" +
             (generated / "data_sections_init_blobs").string() + "' writes or removes (*.bin); choose another path."},
        {"HeaderIsAFifo", "output:\n  runtime_config: ../special/fifo\n",
         notAFile("output.runtime_config", special / "fifo", "FIFO")},
        {"InitialiserIsASocket", "output:\n  data_initializer: ../special/socket\n",
         notAFile("output.data_initializer", special / "socket", "socket")},
        {"BlobFolderIsAFifo", "output:\n  data_initializer: ../special/x.cpp\n",
         "the blob folder of output.data_initializer '" + (special / "x_blobs").string() + "' cannot be written: '" +
             (special / "x_blobs").string() + "' is a FIFO, not a folder."},
        {"HeaderEndsInASlash", "output:\n  runtime_config: newdir/\n",
         "output.runtime_config '" + (generated / "newdir").string() +
             "/' cannot be written: a file's path cannot end in '/'."},
        {"HeaderNameTooLongForItsTemporary", "output:\n  runtime_config: " + longName + "\n",
         "output.runtime_config '" + (generated / longName).string() +
             "' cannot be written: the names the run creates beside it, of up to 277 bytes, are too long there "
             "(File name too long)."},
        // The assembler file names each blob by its folder's name (after the initialiser's) in a string.
        {"NewlineInTheInitialiserName", "output:\n  data_initializer: \"new\\nline.cpp\"\n",
         "the blob folder of output.data_initializer '" + (generated / "new\\nline_blobs").string() +
             "' cannot be written: its path holds a control character, which the .incbin lines of the assembler "
             "file cannot name."},
        {"HeaderIsAUsersFile", "output:\n  runtime_config: ../mine/config.h\n",
         notWritten("output.runtime_config", mine / "config.h", "a runtime configuration header")},
        {"HeaderOnlyOpensLikeOne", "output:\n  runtime_config: ../mine/audio.h\n",
         notWritten("output.runtime_config", mine / "audio.h", "a runtime configuration header")},
        {"InitialiserOnlyOpensLikeOne", "output:\n  data_initializer: ../mine/audio.cpp\n",
         notWritten("output.data_initializer", mine / "audio.cpp", "a data section initializer")},
        {"InitialiserIsAnEmptyFile", "output:\n  data_initializer: ../mine/empty.cpp\n",
         "output.data_initializer '" + (mine / "empty.cpp").string() +
             "' is an empty file, not a data section initializer; choose another path."},
        {"AssemblerFileIsAnInitialiser", "output:\n  data_initializer: ../mine/x.cpp\n",
         notWritten("the assembler file of output.data_initializer", mine / "x_blobs.S",
                    "an assembler file of data sections")},
        {"SymbolTableIsAUsersFile", "output:\n  data_initializer: ../mine/symbols/init.cpp\n",
         notWritten("the guest symbol table of output.data_initializer", mine / "symbols" / "guest_symbol_table.cpp",
                    "a guest symbol table")},
        {"MapNamedLikeABlobsTemporary", "output:\n  root: maps\n",
         "translation.function_map.path '" + (root / temporaryNamed).string() +
             "' has a name that the blob folder of output.data_initializer '" +
             (root / "maps" / "data_sections_init_blobs").string() +
             "' writes or removes (*.bin); choose another path.",
         false, temporaryNamed},
    };
    if (device) {
        cases.push_back({"HeaderIsADevice", "output:\n  runtime_config: ../special/device\n",
                         notAFile("output.runtime_config", special / "device", "character device")});
    }
    // Every name below the workspace, with the bytes of each file: nothing may be created,
    // replaced, changed or removed.
    const auto names = [&root] {
        std::map<std::string, std::string> found;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
            found[entry.path()] = entry.is_regular_file() ? ReadTextFile(entry.path()) : "";
        }
        return found;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto manifest = root / "recomp.yml";
        WriteTextFile(manifest, head(c.Map) + c.Output);
        const auto inputs = [&] {
            std::vector<std::string> texts;
            for (const auto& input : {dol, root / c.Map, manifest}) {
                texts.push_back(std::filesystem::exists(input) ? ReadTextFile(input) : "<removed>");
            }
            return texts;
        };
        const auto before = inputs();
        const auto listed = names();
        const auto result = RunProcess({KAVREL_EXECUTABLE, "generate-data-init", "--project", manifest.string()});
        EXPECT_EQ(result.ExitCode, 3);
        EXPECT_EQ(result.StdOut, "");
        EXPECT_TRUE(kavrel::testing::IsOneLine(result.StdErr, "[kavrel] Error: " + c.Error, c.Prefix));
        EXPECT_EQ(inputs(), before);
        EXPECT_EQ(names(), listed);
        EXPECT_FALSE(std::filesystem::exists("/proc/kavrel-out"));
    }
    EXPECT_TRUE(kavrel::testing::IsSpecialFile(special / "fifo", SpecialFile::Fifo));
    EXPECT_TRUE(kavrel::testing::IsSpecialFile(special / "socket", SpecialFile::Socket));
    EXPECT_TRUE(kavrel::testing::IsSpecialFile(special / "x_blobs", SpecialFile::Fifo));
    EXPECT_TRUE(!device || kavrel::testing::IsSpecialFile(special / "device", SpecialFile::CharacterDevice));
}

}  // namespace
}  // namespace kavrel::cli
