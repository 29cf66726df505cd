#pragma once

// The console contract of kavrel as a table: argument list -> exit code, standard output and
// standard error, byte for byte. Run through the library (EntryPointTest) and through the real
// executable (ExecutableTest), both from the repository root so that relative paths resolve the
// same way.
//
// Every situation of the README's exit-code table has a case here (ReadmeCommandsTest).
//
// Placeholders in the expected texts: "{banner}" is the three banner lines, "{usage}" the full
// usage block, "{source}" the repository root, "{guest-sha}" the SHA-256 of the guest DOL,
// "{processors}" the processors this process may run on (its affinity, which a child inherits);
// the times of day and durations of standard output read "{time}" and "{seconds}" (MaskClock).

#include <filesystem>
#include <string>
#include <vector>

namespace kavrel::testing {

struct ConsoleCase {
    std::string Name;
    std::vector<std::string> Arguments;
    int ExitCode;
    std::string StdOut;
    std::string StdErr;
    // The situation of the README's exit-code table the case shows: an item of the row of its exit
    // code, up to any parenthesis (ReadmeCommandsTest).
    std::string Situation;
};

inline const std::string TranslateRecursiveUsage =
    "  kavrel translate-recursive <start_addr> [--outdir path] [--output-metadata path] "
    "[--production-source-bundle path] [--threads N] [--no-function-files] [--bounded-ir] [--prune-stale]\n";

inline const std::string WalkBudgetMessage =
    "Disassembly budget exhausted for 0x80003100 after 8 reachable instructions; next reachable address was "
    "0x80003120 (maxInstructions=8, maxBytes=0x10000). Raise translation.max_function_instructions / "
    "max_function_bytes in the manifest before trusting the generated control flow.";

// What a translation of the tiny-walk-budget manifest prints from its start to its failure, after
// the thread line: its error line is written there once, and not again on standard error.
inline const std::string WalkBudgetRun =
    "[kavrel] Starting translation at {time}\n"
    "[kavrel] Loaded 1 known base function start(s) for tail-call boundary detection.\n"
    "[kavrel] Native guest-effect contracts: 0 total, 0 precise, 0 full-context.\n"
    "[kavrel] Leaf inlining: 0 address(es) are not inlinable (native or excluded from translation).\n"
    "Translating functions on depth 0...\n"
    "[kavrel] SDA bases: r13 (_SDA_BASE_) 0x8000EE60, r2 (_SDA2_BASE_) 0x8000EE80 (entry 0x80003100).\n"
    "[kavrel] Translation failed at {time}, total time: {seconds} seconds\n"
    "[kavrel] Error: " + WalkBudgetMessage + "\n";
// The rest of the line "[kavrel] Error: emit-build-shards failed: <sources>: ..." when neither the native sources
// nor the index in `indexFolder` (relative to the repository) exists.
inline std::string NoNativeSources(const std::string& indexFolder) {
    return "neither this native source folder nor the native index '{source}/" + indexFolder +
           "/native-index.json' exists; usually steps 1-2 of the README's quick start were not run yet (mkdir -p "
           "runtime/src, then kavrel emit-native-index --project recomp.yml); else pass --native-source-dir with "
           "the runtime's sources, or --native-index with a file emit-native-index wrote.\n";
}

inline std::vector<ConsoleCase> ConsoleCases() {
    const std::string lastLine = "Every command also accepts [--project path] [--help].\n";
    const std::string projectLines =
        "Project : Dovra guest test program (dovra)\n"
        "Memory  : 0x80000000+0x1800000\n"
        "DOL     : {source}/tests/fixtures/guest/guest.dol\n";
    const std::string infoUsage = "Usage:\n  kavrel info\n" + lastLine;
    const std::string translateUsage = "Usage:\n" + TranslateRecursiveUsage + lastLine;
    const std::string nativeIndexUsage =
        "Usage:\n  kavrel emit-native-index [--native-source-dir path] [--out path]\n" + lastLine;
    const std::string forTranslate = " for command 'translate-recursive'";
    // A manifest whose translation fails at once: a run that gets past the command line ends soon.
    const std::string tiny = "tests/fixtures/manifests/tiny-walk-budget.yml";
    const std::string needsProject =
        "[kavrel] Error: This command requires --project <path>, a manifest as \"Porting your own DOL\" in kavrel's "
        "README writes one (every key under \"The manifest\").\n";
    const std::string needsOut =
        "[kavrel] Error: emit-native-index needs --out, or --project to write the index the manifest's "
        "runtime.native_index names.\n";
    const std::string success = "success";
    const std::string help = "help";
    const std::string unknownCommand = "an unknown command";
    const std::string missingStart = "a missing start address";
    const std::string missingInput = "a missing input a command needs";
    const std::string ownReport = "a failure `emit-build-shards` or `emit-native-index` reports";
    const std::string unknownOption = "an unknown option";
    const std::string noValue = "an option without its value";
    const std::string twice = "an option given twice";
    const std::string extra = "an argument the command does not take";
    const std::string badThreads = "a `--threads` that is not a positive integer";
    const std::string emptyPath = "an empty path";
    const std::string failure = "any other failure";
    std::vector<ConsoleCase> cases{
        {"NoArguments", {}, 0, "{banner}", "", success},
        {"Info", {"info"}, 0, "{banner}", "", success},
        {"InfoOption", {"--info"}, 0, "{banner}", "", success},
        {"Version", {"--version"}, 0, "{banner}", "", success},
        {"InfoWithProject", {"info", "--project", "projects/dovra/recomp.yml"}, 0, "{banner}" + projectLines, "",
         success},
        {"ProjectFirst", {"--version", "--project", "projects/dovra/recomp.yml"}, 0, "{banner}" + projectLines, "",
         success},
        {"BlankProjectIsNoProject", {"info", "--project", " "}, 0, "{banner}", "", success},
        {"GlobalHelp", {"--help"}, 0, "{usage}", "", help},
        {"GlobalHelpShort", {"-h"}, 0, "{usage}", "", help},
        {"GlobalHelpQuestion", {"-?"}, 0, "{usage}", "", help},
        {"HelpWord", {"help"}, 0, "{usage}", "", help},
        {"CommandHelp", {"translate-recursive", "--help"}, 0, translateUsage, "", help},
        {"CommandHelpAfterProject", {"info", "--project", "projects/dovra/recomp.yml", "-h"}, 0, infoUsage, "", help},
        // A help option is never an option's value; help wins over any mistake.
        {"HelpAsOptionValue", {"emit-native-index", "--out", "-?"}, 0, nativeIndexUsage, "", help},
        {"UnknownCommand", {"translate"}, 1, "", "Unrecognized command 'translate'.\n{usage}", unknownCommand},
        {"UnknownCommandWithHelp", {"translate", "--help"}, 1, "", "Unrecognized command 'translate'.\n{usage}",
         unknownCommand},
        {"CommandsAreCaseSensitive", {"Info"}, 1, "", "Unrecognized command 'Info'.\n{usage}", unknownCommand},
        // Typed text of any length is echoed cut to one short line.
        {"HugeUnknownCommandIsCut", {std::string(100000, 'x')}, 1, "",
         "Unrecognized command '" + std::string(160, 'x') + "...'.\n{usage}", unknownCommand},
        {"UnknownOption", {"translate-recursive", "0x80003100", "--Threads", "2", "--bogus"}, 2, "",
         "Unrecognized option '--Threads'" + forTranslate + ".\n" + translateUsage, unknownOption},
        {"OptionOfAnotherCommand", {"info", "--bounded-ir"}, 2, "",
         "Unrecognized option '--bounded-ir' for command 'info'.\n" + infoUsage, unknownOption},
        {"UnknownOptionOnOneLine", {"info", "--a\nb\x1b[2J"}, 2, "",
         "Unrecognized option '--a\\nb\\x1B[2J' for command 'info'.\n" + infoUsage, unknownOption},
        {"HugeUnknownOptionIsCut", {"info", "--" + std::string(100000, 'a')}, 2, "",
         "Unrecognized option '--" + std::string(158, 'a') + "...' for command 'info'.\n" + infoUsage, unknownOption},
        // Each mistake of the options is caught before any work, in one line naming the option.
        {"ProjectWithoutValue", {"info", "--project"}, 2, "",
         "Option '--project' for command 'info' requires a value.\n" + infoUsage, noValue},
        {"OutdirWithoutValue", {"translate-recursive", "0x80003100", "--project", tiny, "--outdir"}, 2, "",
         "Option '--outdir'" + forTranslate + " requires a value.\n" + translateUsage, noValue},
        {"OutputMetadataWithoutValue", {"translate-recursive", "0x80003100", "--project", tiny, "--output-metadata"},
         2, "", "Option '--output-metadata'" + forTranslate + " requires a value.\n" + translateUsage, noValue},
        {"OptionInAValuesPlace", {"translate-recursive", "0x80003100", "--outdir", "--prune-stale", "--project", tiny},
         2, "", "Option '--outdir'" + forTranslate + " requires a value before '--prune-stale'.\n" + translateUsage,
         noValue},
        {"OtherValueOptionAtTheEnd", {"emit-native-index", "--out"}, 2, "",
         "Option '--out' for command 'emit-native-index' requires a value.\n" + nativeIndexUsage, noValue},
        {"RepeatedOption", {"translate-recursive", "0x80003100", "--project", tiny, "--threads", "1", "--threads", "2"},
         2, "", "Option '--threads'" + forTranslate + " is given more than once.\n" + translateUsage, twice},
        {"RepeatedFlag", {"translate-recursive", "0x80003100", "--prune-stale", "--project", tiny, "--prune-stale"}, 2,
         "", "Option '--prune-stale'" + forTranslate + " is given more than once.\n" + translateUsage, twice},
        {"RepeatedProject", {"info", "--project", "projects/dovra/recomp.yml", "--project", "other.yml"}, 2, "",
         "Option '--project' for command 'info' is given more than once.\n" + infoUsage, twice},
        {"SecondStartAddress", {"translate-recursive", "0x80003100", "0x80003400", "--project", tiny}, 2, "",
         "Unexpected argument '0x80003400'" + forTranslate + ".\n" + translateUsage, extra},
        {"ArgumentAfterInfo", {"info", "extra"}, 2, "", "Unexpected argument 'extra' for command 'info'.\n" + infoUsage,
         extra},
        {"ZeroThreads", {"translate-recursive", "0x80003100", "--project", tiny, "--threads", "0"}, 2, "",
         "Option '--threads'" + forTranslate + " takes a positive integer, not '0'.\n" + translateUsage, badThreads},
        {"NegativeThreads", {"translate-recursive", "0x80003100", "--project", tiny, "--threads", "-3"}, 2, "",
         "Option '--threads'" + forTranslate + " takes a positive integer, not '-3'.\n" + translateUsage, badThreads},
        {"MalformedThreadCount",
         {"translate-recursive", "0x80003100", "--project", "projects/dovra/recomp.yml", "--threads", "many"}, 2, "",
         "Option '--threads'" + forTranslate + " takes a positive integer, not 'many'.\n" + translateUsage, badThreads},
        {"HugeMalformedThreadCountIsCut",
         {"translate-recursive", "0x80003100", "--project", "projects/dovra/recomp.yml", "--threads",
          std::string(100000, '9') + "x"},
         2, "",
         "Option '--threads'" + forTranslate + " takes a positive integer, not '" + std::string(160, '9') + "...'.\n" +
             translateUsage,
         badThreads},
        // Digits only: no blank and no sign, in decimal as in hexadecimal.
        {"ThreadsWithABlank", {"translate-recursive", "0x80003100", "--project", tiny, "--threads", " 2"}, 2, "",
         "Option '--threads'" + forTranslate + " takes a positive integer, not ' 2'.\n" + translateUsage, badThreads},
        {"ThreadsWithASign", {"translate-recursive", "0x80003100", "--project", tiny, "--threads", "+2"}, 2, "",
         "Option '--threads'" + forTranslate + " takes a positive integer, not '+2'.\n" + translateUsage, badThreads},
        {"ProjectWithoutValueForTheNextOption", {"info", "--project", "--bogus"}, 2, "",
         "Option '--project' for command 'info' requires a value before '--bogus'.\n" + infoUsage, noValue},
        {"MissingManifest", {"info", "--project", "missing.yml"}, 3, "",
         "[kavrel] Error: Translation project manifest not found. ---> Could not find file '{source}/missing.yml'.\n",
         failure},
        {"ManifestFailsEvenForHelp", {"translate-recursive", "--help", "--project", "tests/fixtures/manifests/wrong-sha.yml"},
         3, "",
         "[kavrel] Error: {source}/tests/fixtures/manifests/wrong-sha.yml: Configured DOL SHA-256 does not match "
         "{source}/tests/fixtures/guest/guest.dol. Expected "
         "0000000000000000000000000000000000000000000000000000000000000000, got {guest-sha}.\n",
         failure},
        {"ManifestKeyErrorNamesTheManifest", {"info", "--project", "tests/fixtures/manifests/misspelt-key.yml"}, 3, "",
         "[kavrel] Error: {source}/tests/fixtures/manifests/misspelt-key.yml: Unknown key 'sda_bse' in translation "
         "project section 'memory'. Did you mean 'sda_base'?\n",
         failure},
        {"ManifestWithUnclosedQuote", {"info", "--project", "tests/fixtures/manifests/unclosed-quote.yml"}, 3, "",
         "[kavrel] Error: Translation project manifest is not valid YAML "
         "({source}/tests/fixtures/manifests/unclosed-quote.yml): the quoted scalar at line 8, column 9 is not "
         "closed.\n",
         failure},
        // An input that is there but does not open says why, not "not found"; a name too long to
        // open is quoted cut short.
        {"ManifestIsAFolder", {"info", "--project", "tests/fixtures"}, 3, "",
         "[kavrel] Error: Translation project manifest cannot be read: Cannot open file "
         "'{source}/tests/fixtures': Is a directory.\n", failure},
        {"ManifestNameTooLong", {"info", "--project", "/" + std::string(300, 'm') + ".yml"}, 3, "",
         "[kavrel] Error: Translation project manifest cannot be read: Cannot open file '/" +
             std::string(159, 'm') + "...': File name too long.\n", failure},
        {"DolIsAFolder", {"info", "--project", "tests/fixtures/manifests/dol-is-a-folder.yml"}, 3, "",
         "[kavrel] Error: {source}/tests/fixtures/manifests/dol-is-a-folder.yml: Configured DOL input cannot be read: "
         "Cannot open file '{source}/tests/fixtures/guest': Is a directory.\n", failure},
        {"DolNameTooLong", {"info", "--project", "tests/fixtures/manifests/dol-name-too-long.yml"}, 3, "",
         "[kavrel] Error: {source}/tests/fixtures/manifests/dol-name-too-long.yml: Configured DOL input cannot be "
         "read: Cannot open file '/" + std::string(159, 'a') + "...': File name too long.\n", failure},
        {"FunctionMapIsAFolder", {"info", "--project", "tests/fixtures/manifests/map-is-a-folder.yml"}, 3, "",
         "[kavrel] Error: {source}/tests/fixtures/manifests/map-is-a-folder.yml: Configured function map cannot be "
         "read: Cannot open file '{source}/tests/fixtures/guest': Is a directory.\n", failure},
        // info checks what it can; the small-data bases only two commands need are a warning.
        {"InfoWarnsOfMissingSdaBases", {"info", "--project", "tests/fixtures/manifests/no-sda-bases.yml"}, 0,
         "{banner}Project : no-sda-bases (no-sda-bases)\nMemory  : 0x80000000+0x1800000\n"
         "DOL     : {source}/tests/fixtures/guest/guest.dol\n",
         "[kavrel] Warning: Translation project 'no-sda-bases' is missing memory.sda_base and memory.sda2_base in "
         "{source}/tests/fixtures/manifests/no-sda-bases.yml. These are the small-data bases the program's start-up "
         "code loads into r13 (_SDA_BASE_) and r2 (_SDA2_BASE_), each with a lis/addi or lis/ori pair; the linker's "
         "symbols _SDA_BASE_ and _SDA2_BASE_ give them too. Write them under the manifest's memory: section as "
         "sda_base: 0x... and sda2_base: 0x... (see \"Small-data bases\" in kavrel's README). generate-data-init and "
         "translate-recursive need them.\n",
         success},
        // What a command line lacks for its command: exit code 1, one rule for every command.
        {"TranslateRecursiveNeedsProject", {"translate-recursive", "0x80003100"}, 1, "", needsProject, missingInput},
        {"GenerateDataInitNeedsProject", {"generate-data-init"}, 1, "", needsProject, missingInput},
        {"EmitNativeIndexNeedsProjectWithoutSourceOption", {"emit-native-index", "--out", "x.json"}, 1, "",
         needsProject, missingInput},
        {"EmitBuildShardsNeedsProject", {"emit-build-shards"}, 1, "",
         "[kavrel] Error: emit-build-shards requires --project <path>.\n", missingInput},
        {"EmitNativeIndexBlankOut", {"emit-native-index", "--out", " ", "--native-source-dir", "tests"}, 1, "",
         needsOut, missingInput},
        // Without --out the manifest names the index (EmitNativeIndexCommandTest); without either,
        // nothing does.
        {"EmitNativeIndexNeedsOutOrProject", {"emit-native-index", "--native-source-dir", "tests"}, 1, "", needsOut,
         missingInput},
        {"NoFunctionFilesNeedsBundle",
         {"translate-recursive", "0x80003100", "--project", "projects/dovra/recomp.yml", "--no-function-files"}, 1, "",
         "[kavrel] Error: --no-function-files requires --production-source-bundle.\n", missingInput},
        // The start address comes first; the usage is the one --help prints.
        {"TranslateRecursiveWithoutAddress", {"translate-recursive"}, 1, "",
         "Command 'translate-recursive' needs <start_addr>.\n" + translateUsage, missingStart},
        {"TranslateRecursiveOptionFirst",
         {"translate-recursive", "--outdir", "out", "0x80003100", "--project", "projects/dovra/recomp.yml"}, 1, "",
         "Command 'translate-recursive' needs <start_addr> before its options: '0x80003100' comes after "
         "'--outdir'.\n" +
             translateUsage,
         missingStart},
        // The walk's budget comes from the manifest, and its message says which keys raise it.
        {"TranslateRecursiveWalkBudgetNamesTheManifestKeys",
         {"translate-recursive", "0x80003100", "--project", tiny, "--threads", "1"}, 3,
         "[kavrel] Using up to 1 worker thread(s).\n" + WalkBudgetRun, "", failure},
        // More threads than the processors this run may use (its affinity) are capped, and the
        // console says so once.
        {"ThreadsAboveTheProcessorsAreCapped",
         {"translate-recursive", "0x80003100", "--project", tiny, "--threads", "100000"}, 3,
         "[kavrel] --threads 100000 is capped at the {processors} processor(s) this run may use.\n"
         "[kavrel] Using up to {processors} worker thread(s).\n" +
             WalkBudgetRun,
         "", failure},
        // A count too large for any integer type is still a positive integer, capped like the others.
        {"ThreadsBeyondTheIntegersAreCapped",
         {"translate-recursive", "0x80003100", "--project", tiny, "--threads", "99999999999999999999"}, 3,
         "[kavrel] --threads 99999999999999999999 is capped at the {processors} processor(s) this run may use.\n"
         "[kavrel] Using up to {processors} worker thread(s).\n" +
             WalkBudgetRun,
         "", failure},
        {"MalformedStartAddress", {"translate-recursive", "start", "--project", "projects/dovra/recomp.yml"}, 3, "",
         "[kavrel] Error: 'start' is not a hexadecimal guest address.\n", failure},
        // A value of any length is echoed cut to one short line.
        {"HugeStartAddressIsCut",
         {"translate-recursive", "0x" + std::string(100000, '9'), "--project", "projects/dovra/recomp.yml"}, 3, "",
         "[kavrel] Error: '0x" + std::string(158, '9') + "...' is not a hexadecimal guest address.\n", failure},
        {"StartAddressOutsideText", {"translate-recursive", "0x80000000", "--project", "projects/dovra/recomp.yml"}, 3,
         "",
         "[kavrel] Error: Start address 0x80000000 is not in a text section of {source}/tests/fixtures/guest/guest.dol "
         "(.init 0x80003100-0x80003163, .text 0x80003400-0x8000678F).\n",
         failure},
        // The small-data bases the guest image needs are checked with the other inputs, before the
        // translation starts and before any folder is made.
        {"TranslateRecursiveNeedsSdaBases",
         {"translate-recursive", "0x80003100", "--project", "tests/fixtures/manifests/no-sda-bases.yml"}, 3, "",
         "[kavrel] Error: Translation project 'no-sda-bases' is missing memory.sda_base and memory.sda2_base in "
         "{source}/tests/fixtures/manifests/no-sda-bases.yml. These are the small-data bases the program's start-up "
         "code loads into r13 (_SDA_BASE_) and r2 (_SDA2_BASE_), each with a lis/addi or lis/ori pair; the linker's "
         "symbols _SDA_BASE_ and _SDA2_BASE_ give them too. Write them under the manifest's memory: section as "
         "sda_base: 0x... and sda2_base: 0x... (see \"Small-data bases\" in kavrel's README).\n",
         failure},
        // A function map is checked before any work: every entry must be able to start a function,
        // and a malformed line says what the map takes.
        {"MapEntryInData",
         {"translate-recursive", "0x80003100", "--project", "tests/fixtures/manifests/map-entry-in-data.yml"}, 3, "",
         "[kavrel] Error: Function map entry 0x80006E20 at {source}/tests/fixtures/manifests/map-entry-in-data.map:3 "
         "is not in a text section of {source}/tests/fixtures/guest/guest.dol (.init 0x80003100-0x80003163, .text "
         "0x80003400-0x8000678F). Fix that line of the map, or remove it.\n",
         failure},
        {"MapAddressWith0x",
         {"translate-recursive", "0x80003100", "--project", "tests/fixtures/manifests/map-address-with-0x.yml"}, 3, "",
         "[kavrel] Error: Invalid function map entry at {source}/tests/fixtures/manifests/map-address-with-0x.map:2: "
         "'0x80003400 put_name' does not start with a hexadecimal address. The map takes addresses in hexadecimal "
         "without 0x, then a name: '80003100 _start'.\n",
         failure},
        // info checks the map's entries as translate-recursive will, with the same line.
        {"InfoMapEntryInData", {"info", "--project", "tests/fixtures/manifests/map-entry-in-data.yml"}, 3, "",
         "[kavrel] Error: Function map entry 0x80006E20 at {source}/tests/fixtures/manifests/map-entry-in-data.map:3 "
         "is not in a text section of {source}/tests/fixtures/guest/guest.dol (.init 0x80003100-0x80003163, .text "
         "0x80003400-0x8000678F). Fix that line of the map, or remove it.\n",
         failure},
        {"EmitNativeIndexManifestRoot",
         {"emit-native-index", "--project", "projects/dovra/recomp.yml", "--out", "never-written.json"}, 1, "",
         "[kavrel] Error: native source directory not found: {source}/projects/dovra/runtime/src\n", ownReport},
        {"EmitNativeIndexMissingSources",
         {"emit-native-index", "--out", "never-written.json", "--native-source-dir", "tests/fixtures/no-such-dir"}, 1,
         "", "[kavrel] Error: native source directory not found: {source}/tests/fixtures/no-such-dir\n", ownReport},
        {"EmitBuildShardsWithoutRuntime", {"emit-build-shards", "--project", "projects/dovra/recomp.yml"}, 1, "",
         "[kavrel] Error: emit-build-shards failed: {source}/projects/dovra/runtime/src: " + NoNativeSources("projects/dovra/runtime"), ownReport},
        {"EmitBuildShardsPathsFromTheCurrentDirectory",
         {"emit-build-shards", "--project", "projects/dovra/recomp.yml", "--native-source-dir", "no/runtime"}, 1, "",
         "[kavrel] Error: emit-build-shards failed: {source}/no/runtime: " + NoNativeSources("no"), ownReport},
        {"EmitBuildShardsFailureOnOneLine",
         {"emit-build-shards", "--project", "projects/dovra/recomp.yml", "--native-source-dir", "no/run\ntime"}, 1, "",
         "[kavrel] Error: emit-build-shards failed: {source}/no/run\\ntime: " + NoNativeSources("no"), ownReport},
        // Says which command writes the metadata and which option names it.
        {"EmitBuildShardsWithoutMetadata",
         {"emit-build-shards", "--project", "projects/dovra/recomp.yml", "--native-source-dir",
          "tests/fixtures/native_runtime/src", "--base-metadata", "no/metadata.json"},
         1, "",
         "[kavrel] Error: emit-build-shards failed: Required shard input is missing. File name: '{source}/no/metadata.json'; "
         "translate-recursive writes it with --output-metadata, and --base-metadata names it where it lies "
         "elsewhere.\n",
         ownReport},
    };
    // An empty path would be the current directory: every path option refuses it before any work.
    const std::string dovra = "projects/dovra/recomp.yml";
    const std::string shardsUsage =
        "Usage:\n  kavrel emit-build-shards [--base-metadata path] [--base-functions-dir path] [--native-source-dir "
        "path] [--native-index path] [--out generated/build_shards]\n" +
        lastLine;
    const struct {
        std::vector<std::string> Arguments;
        std::string Option;
        std::string Usage;
    } emptyPaths[] = {
        {{"info"}, "--project", infoUsage},
        {{"translate-recursive", "0x80003100", "--project", tiny}, "--outdir", translateUsage},
        {{"translate-recursive", "0x80003100", "--project", tiny}, "--output-metadata", translateUsage},
        {{"translate-recursive", "0x80003100", "--project", tiny}, "--production-source-bundle", translateUsage},
        {{"emit-build-shards", "--project", dovra}, "--base-metadata", shardsUsage},
        {{"emit-build-shards", "--project", dovra}, "--base-functions-dir", shardsUsage},
        {{"emit-build-shards", "--project", dovra}, "--native-source-dir", shardsUsage},
        {{"emit-build-shards", "--project", dovra}, "--native-index", shardsUsage},
        {{"emit-build-shards", "--project", dovra}, "--out", shardsUsage},
        {{"emit-native-index", "--native-source-dir", "tests"}, "--out", nativeIndexUsage},
        {{"emit-native-index", "--out", "never-written.json"}, "--native-source-dir", nativeIndexUsage},
    };
    for (const auto& row : emptyPaths) {
        std::vector<std::string> arguments = row.Arguments;
        arguments.insert(arguments.end(), {row.Option, ""});
        cases.push_back({"EmptyPath " + arguments.front() + " " + row.Option, arguments, 2, "",
                         "Option '" + row.Option + "' for command '" + arguments.front() + "' takes a path, not ''.\n" +
                             row.Usage,
                         emptyPath});
    }
    return cases;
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
