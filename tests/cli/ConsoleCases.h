#pragma once

// The console contract of kavrel as a table: argument list -> exit code, standard output and
// standard error, byte for byte. Run through the library (EntryPointTest) and through the real
// executable (ExecutableTest), both from the repository root so that relative paths resolve the
// same way.
//
// Every exit code the README lists has a case here.
//
// Placeholders in the expected texts: "{banner}" is the three banner lines, "{usage}" the full
// usage block, "{source}" the repository root, "{guest-sha}" the SHA-256 of the guest DOL; the
// times of day and durations of standard output read "{time}" and "{seconds}" (MaskClock).

#include <filesystem>
#include <string>
#include <vector>

namespace kavrel::testing {

struct ConsoleCase {
    const char* Name;
    std::vector<std::string> Arguments;
    int ExitCode;
    std::string StdOut;
    std::string StdErr;
};

inline const std::string TranslateRecursiveUsage =
    "  kavrel translate-recursive <start_addr> [--outdir path] [--output-metadata path] "
    "[--production-source-bundle path] [--threads N] [--no-function-files] [--bounded-ir] [--prune-stale]\n";

inline const std::string WalkBudgetMessage =
    "Disassembly budget exhausted for 0x80003100 after 8 reachable instructions; next reachable address was "
    "0x80003120 (maxInstructions=8, maxBytes=0x10000). Raise translation.max_function_instructions / "
    "max_function_bytes in the manifest before trusting the generated control flow.";

inline std::vector<ConsoleCase> ConsoleCases() {
    const std::string lastLine = "Every command also accepts [--project path] [--help].\n";
    const std::string projectLines =
        "Project : Dovra guest test program (dovra)\n"
        "Memory  : 0x80000000+0x1800000\n"
        "DOL     : {source}/tests/fixtures/guest/guest.dol\n";
    return {
        {"NoArguments", {}, 0, "{banner}", ""},
        {"Info", {"info"}, 0, "{banner}", ""},
        {"InfoOption", {"--info"}, 0, "{banner}", ""},
        {"Version", {"--version"}, 0, "{banner}", ""},
        {"InfoWithProject", {"info", "--project", "projects/dovra/recomp.yml"}, 0, "{banner}" + projectLines, ""},
        {"ProjectFirst", {"--version", "--project", "projects/dovra/recomp.yml"}, 0, "{banner}" + projectLines, ""},
        {"BlankProjectIsNoProject", {"info", "--project", " "}, 0, "{banner}", ""},
        {"GlobalHelp", {"--help"}, 0, "{usage}", ""},
        {"GlobalHelpShort", {"-h"}, 0, "{usage}", ""},
        {"GlobalHelpQuestion", {"-?"}, 0, "{usage}", ""},
        {"HelpWord", {"help"}, 0, "{usage}", ""},
        {"CommandHelp", {"translate-recursive", "--help"}, 0, "Usage:\n" + TranslateRecursiveUsage + lastLine, ""},
        {"CommandHelpAfterProject", {"info", "--project", "projects/dovra/recomp.yml", "-h"}, 0,
         "Usage:\n  kavrel info\n" + lastLine, ""},
        {"HelpAsOptionValue", {"emit-native-index", "--out", "-?"}, 0,
         "Usage:\n  kavrel emit-native-index [--native-source-dir path] --out path\n" + lastLine, ""},
        {"UnknownCommand", {"translate"}, 1, "", "Unrecognized command 'translate'.\n{usage}"},
        {"UnknownCommandWithHelp", {"translate", "--help"}, 1, "", "Unrecognized command 'translate'.\n{usage}"},
        {"CommandsAreCaseSensitive", {"Info"}, 1, "", "Unrecognized command 'Info'.\n{usage}"},
        {"UnknownOption", {"translate-recursive", "0x80003100", "--Threads", "2", "--bogus"}, 2, "",
         "Unrecognized option '--Threads' for command 'translate-recursive'.\nUsage:\n" + TranslateRecursiveUsage +
             lastLine},
        {"OptionOfAnotherCommand", {"info", "--bounded-ir"}, 2, "",
         "Unrecognized option '--bounded-ir' for command 'info'.\nUsage:\n  kavrel info\n" + lastLine},
        {"UnknownOptionOnOneLine", {"info", "--a\nb\x1b[2J"}, 2, "",
         "Unrecognized option '--a\\nb\\x1B[2J' for command 'info'.\nUsage:\n  kavrel info\n" + lastLine},
        {"ProjectWithoutValue", {"info", "--project"}, 3, "", "[kavrel] Error: --project requires a value.\n"},
        {"OtherValueOptionAtTheEnd", {"emit-native-index", "--out"}, 1, "", "[kavrel] emit-native-index needs --out.\n"},
        {"EmitNativeIndexBlankOut", {"emit-native-index", "--out", " ", "--native-source-dir", "tests"}, 1, "",
         "[kavrel] emit-native-index needs --out.\n"},
        {"EmitNativeIndexNeedsProjectWithoutSourceOption", {"emit-native-index", "--out", "x.json"}, 3, "",
         "[kavrel] Error: This command requires --project <path>. See projects/dovra/recomp.yml for an example.\n"},
        {"EmitNativeIndexManifestRoot",
         {"emit-native-index", "--project", "projects/dovra/recomp.yml", "--out", "never-written.json"}, 1, "",
         "[kavrel] native source directory not found: {source}/projects/dovra/runtime/src\n"},
        {"EmitNativeIndexMissingSources",
         {"emit-native-index", "--out", "never-written.json", "--native-source-dir", "tests/fixtures/no-such-dir"}, 1,
         "", "[kavrel] native source directory not found: {source}/tests/fixtures/no-such-dir\n"},
        {"MissingManifest", {"info", "--project", "missing.yml"}, 3, "",
         "[kavrel] Error: Translation project manifest not found. ---> Could not find file '{source}/missing.yml'.\n"},
        {"ManifestFailsEvenForHelp", {"translate-recursive", "--help", "--project", "tests/fixtures/manifests/wrong-sha.yml"},
         3, "",
         "[kavrel] Error: {source}/tests/fixtures/manifests/wrong-sha.yml: Configured DOL SHA-256 does not match "
         "{source}/tests/fixtures/guest/guest.dol. Expected "
         "0000000000000000000000000000000000000000000000000000000000000000, got {guest-sha}.\n"},
        {"ManifestKeyErrorNamesTheManifest", {"info", "--project", "tests/fixtures/manifests/misspelt-key.yml"}, 3, "",
         "[kavrel] Error: {source}/tests/fixtures/manifests/misspelt-key.yml: Unknown key 'sda_bse' in translation "
         "project section 'memory'.\n"},
        {"ManifestWithUnclosedQuote", {"info", "--project", "tests/fixtures/manifests/unclosed-quote.yml"}, 3, "",
         "[kavrel] Error: Translation project manifest is not valid YAML "
         "({source}/tests/fixtures/manifests/unclosed-quote.yml): the quoted scalar at line 8, column 9 is not "
         "closed.\n"},
        {"TranslateRecursiveNeedsProject", {"translate-recursive", "0x80003100"}, 3, "",
         "[kavrel] Error: This command requires --project <path>. See projects/dovra/recomp.yml for an example.\n"},
        {"TranslateRecursiveWithoutAddress", {"translate-recursive"}, 1, "",
         "Usage: kavrel translate-recursive <start_addr> [--outdir path] [--output-metadata path] [--threads N] "
         "[--prune-stale]\n"},
        {"TranslateRecursiveOptionFirst",
         {"translate-recursive", "--outdir", "out", "0x80003100", "--project", "projects/dovra/recomp.yml"}, 1, "",
         "Usage: kavrel translate-recursive <start_addr> [--outdir path] [--output-metadata path] [--threads N] "
         "[--prune-stale]\n"},
        // The walk's budget comes from the manifest, and its message says which keys raise it.
        {"TranslateRecursiveWalkBudgetNamesTheManifestKeys",
         {"translate-recursive", "0x80003100", "--project", "tests/fixtures/manifests/tiny-walk-budget.yml", "--threads",
          "1"},
         3,
         "[kavrel] Using up to 1 worker thread(s).\n"
         "[kavrel] Starting translation at {time}\n"
         "[kavrel] Loaded 1 known base function start(s) for tail-call boundary detection.\n"
         "[kavrel] Native guest-effect contracts: 0 total, 0 precise, 0 full-context.\n"
         "[kavrel] Leaf inlining: 0 address(es) are not inlinable (native or excluded from translation).\n"
         "Translating functions on depth 0...\n"
         "[kavrel] SDA bases: r13 (_SDA_BASE_) 0x8000EE60, r2 (_SDA2_BASE_) 0x8000EE80 (entry 0x80003100).\n"
         "[kavrel] Translation failed at {time}, total time: {seconds} seconds\n"
         "[kavrel] Error: " + WalkBudgetMessage + "\n",
         "[kavrel] Error: " + WalkBudgetMessage + "\n"},
        {"MalformedStartAddress", {"translate-recursive", "start", "--project", "projects/dovra/recomp.yml"}, 3, "",
         "[kavrel] Error: 'start' is not a hexadecimal guest address.\n"},
        {"MalformedThreadCount",
         {"translate-recursive", "0x80003100", "--project", "projects/dovra/recomp.yml", "--threads", "many"}, 3, "",
         "[kavrel] Error: The input string 'many' was not in a correct format.\n"},
        // A value of any length is echoed cut to one short line.
        {"HugeStartAddressIsCut",
         {"translate-recursive", "0x" + std::string(100000, '9'), "--project", "projects/dovra/recomp.yml"}, 3, "",
         "[kavrel] Error: '0x" + std::string(158, '9') + "...' is not a hexadecimal guest address.\n"},
        {"HugeMalformedThreadCountIsCut",
         {"translate-recursive", "0x80003100", "--project", "projects/dovra/recomp.yml", "--threads",
          std::string(100000, '9') + "x"},
         3, "", "[kavrel] Error: The input string '" + std::string(160, '9') + "...' was not in a correct format.\n"},
        {"StartAddressOutsideText", {"translate-recursive", "0x80000000", "--project", "projects/dovra/recomp.yml"}, 3,
         "",
         "[kavrel] Error: Start address 0x80000000 is not in a text section of {source}/tests/fixtures/guest/guest.dol "
         "(.init 0x80003100-0x80003163, .text 0x80003400-0x8000678F).\n"},
        // A function map is checked before any work: every entry must be able to start a function,
        // and a malformed line says what the map takes.
        {"MapEntryInData",
         {"translate-recursive", "0x80003100", "--project", "tests/fixtures/manifests/map-entry-in-data.yml"}, 3, "",
         "[kavrel] Error: Function map entry 0x80006E20 at {source}/tests/fixtures/manifests/map-entry-in-data.map:3 "
         "is not in a text section of {source}/tests/fixtures/guest/guest.dol (.init 0x80003100-0x80003163, .text "
         "0x80003400-0x8000678F).\n"},
        {"MapAddressWith0x",
         {"translate-recursive", "0x80003100", "--project", "tests/fixtures/manifests/map-address-with-0x.yml"}, 3, "",
         "[kavrel] Error: Invalid function map entry at {source}/tests/fixtures/manifests/map-address-with-0x.map:2: "
         "'0x80003400 put_name' does not start with a hexadecimal address. The map takes addresses in hexadecimal "
         "without 0x, then a name: '80003100 _start'.\n"},
        {"NoFunctionFilesNeedsBundle",
         {"translate-recursive", "0x80003100", "--project", "projects/dovra/recomp.yml", "--no-function-files"}, 3, "",
         "[kavrel] Error: --no-function-files requires --production-source-bundle.\n"},
        {"GenerateDataInitNeedsProject", {"generate-data-init"}, 3, "",
         "[kavrel] Error: This command requires --project <path>. See projects/dovra/recomp.yml for an example.\n"},
        {"EmitBuildShardsNeedsProject", {"emit-build-shards"}, 1, "", "emit-build-shards requires --project <path>.\n"},
        {"EmitBuildShardsWithoutRuntime", {"emit-build-shards", "--project", "projects/dovra/recomp.yml"}, 1, "",
         "emit-build-shards failed: {source}/projects/dovra/runtime/src\n"},
        {"EmitBuildShardsPathsFromTheCurrentDirectory",
         {"emit-build-shards", "--project", "projects/dovra/recomp.yml", "--native-source-dir", "no/runtime"}, 1, "",
         "emit-build-shards failed: {source}/no/runtime\n"},
        {"EmitBuildShardsFailureOnOneLine",
         {"emit-build-shards", "--project", "projects/dovra/recomp.yml", "--native-source-dir", "no/run\ntime"}, 1, "",
         "emit-build-shards failed: {source}/no/run\\ntime\n"},
    };
}

// Held while a runner goes through the table: some cases write below the repository (a fixture
// manifest's output folder, which a run locks), and the library and executable runners, which
// ctest may start side by side, would otherwise find the folder locked by each other.
class ConsoleTableLock {
public:
    ConsoleTableLock();
    ~ConsoleTableLock();
    ConsoleTableLock(const ConsoleTableLock&) = delete;
    ConsoleTableLock& operator=(const ConsoleTableLock&) = delete;

private:
    int descriptor_ = -1;
};

// The expected text with its placeholders filled in.
std::string ExpandConsoleText(std::string text);

// The output with every time of day ("HH:MM:SS") written as "{time}" and every "total time: N.NN
// seconds" as "total time: {seconds} seconds".
std::string MaskClock(std::string output);

// The output with the content of its "Runtime : " line (the compiler and system, which vary)
// replaced by "{runtime}"; an empty runtime text is left as it is, so it fails the comparison.
std::string MaskRuntimeLine(std::string output);

}  // namespace kavrel::testing
