#include "cli/EmitNativeIndexCommand.h"

#include "cli/GenerateDataInitCommand.h"
#include "core/ConsoleText.h"
#include "core/Errors.h"
#include "core/Text.h"
#include "core/analysis/native/NativeSourceParsing.h"
#include "core/output/DataSectionGenerator.h"
#include "core/output/FileOutput.h"
#include "core/output/OutputLock.h"
#include "core/output/OutputPreflight.h"
#include "core/output/RuntimeNativeIndexBuilder.h"
#include "core/output/RuntimeNativeIndexFile.h"
#include "core/output/TemporaryFiles.h"

namespace kavrel::cli {

using core::ConsoleText;

namespace {

namespace fs = std::filesystem;
using core::output::OutputPreflight;

// With a manifest, the index may be none of the project's files: its inputs and runtime sources,
// and what the other commands write from it (compared like inputs, since this run writes none of
// them). The index the manifest names is where it belongs and is left out.
void AddProjectPaths(const TranslationProjectConfig& project, OutputPreflight& paths) {
    project.AddInputs(paths, false);
    paths.InputFolder(project.Runtime.NativeRegistrationRoot, "runtime.native_registration_root");
    for (std::size_t i = 0; i < project.Runtime.NativeAbiDirectories.size(); ++i) {
        paths.InputFolder(project.Runtime.NativeAbiDirectories[i],
                          "runtime.native_abi_directories[" + std::to_string(i) + "]");
    }
    const fs::path& init = project.Output.DataInitializer;
    paths.InputFolder(project.Output.Functions, "output.functions");
    paths.InputFile(project.Output.RuntimeConfig, "output.runtime_config");
    paths.InputFile(init, "output.data_initializer");
    paths.InputFile(core::output::DataSectionGenerator::AssemblyPath(init),
                    "the assembler file of output.data_initializer");
    paths.InputFolder(core::output::DataSectionGenerator::BlobDirectory(init),
                      "the blob folder of output.data_initializer");
    paths.InputFile(GuestSymbolTablePath(init), "the guest symbol table of output.data_initializer");
    // Where emit-build-shards looks without options (which do not follow the manifest's output).
    const fs::path generated = project.WorkspaceRoot / "generated";
    paths.InputFile(generated / "base_translation_output.json", "the metadata emit-build-shards reads by default");
    paths.InputFolder(generated / "functions", "the function folder emit-build-shards reads by default");
    paths.InputFolder(generated / "build_shards", "the build graph folder emit-build-shards writes by default");
}

}  // namespace

int RunEmitNativeIndex(const CommandContext& context) {
    using core::analysis::native::NativeSourceParsing;
    std::ostream& out = context.Out();
    std::ostream& err = context.Err();
    const std::optional<std::string> outOption = context.Options().Value("--out");
    // Without --out the index goes where the manifest names it, where the other commands read it.
    if (outOption ? core::IsNullOrWhiteSpace(*outOption) : !context.Project()) {
        throw MissingInputError(
            "emit-native-index needs --out, or --project to write the index the manifest's runtime.native_index "
            "names.");
    }
    const std::filesystem::path outPath =
        outOption ? NativeSourceParsing::AbsolutePath(*outOption) : context.Project()->Runtime.NativeIndex;
    const char* const outName = outOption ? "--out" : "runtime.native_index";
    const std::optional<std::string> sourceOption = context.Options().Value("--native-source-dir");
    const std::filesystem::path sourceDirectory = NativeSourceParsing::AbsolutePath(
        sourceOption ? std::filesystem::path(*sourceOption) : context.RequireProject().Runtime.NativeRegistrationRoot);
    std::error_code error;
    if (!std::filesystem::is_directory(sourceDirectory, error)) {
        err << "[kavrel] Error: native source directory not found: " << sourceDirectory.string() << '\n';
        return 1;
    }
    try {
        // An index that would replace an input or another file, or cannot be written, fails before
        // the scan. It may lie inside the source folder: the index file itself is no source.
        OutputPreflight paths;
        if (context.Project()) AddProjectPaths(*context.Project(), paths);
        paths.InputFolder(sourceDirectory, sourceOption ? "--native-source-dir" : "runtime.native_registration_root");
        // A file already at the index's path is replaced only when it is an index (a mistyped --out
        // that names a program, a manifest or any other file is refused whatever its path).
        paths.OutputFile(outPath, outName, core::output::RuntimeNativeIndexFile::WrittenFormat());
        paths.Check();
        std::string digest;
        const auto index = core::output::RuntimeNativeIndexBuilder::Build(sourceDirectory, outPath, &err, &digest);
        // With the project, its program tells which registrations cannot replace anything.
        if (const auto& project = context.Project()) {
            for (const std::string& warning : core::output::RuntimeNativeIndexBuilder::RegistrationsThatCannotWork(
                     index, context.GuestDol(), project->Inputs.Dol.Path)) {
                err << "[kavrel] Warning: " << ConsoleText::OneLine(warning) << '\n';
            }
        }
        const std::string text = core::output::RuntimeNativeIndexFile::Serialize(index, digest);
        const core::output::OutputLock lock(outPath.parent_path());
        // What a killed run writing the same index left behind.
        const std::string name = outPath.filename().string();
        core::output::TemporaryFiles::RemoveAbandoned(outPath.parent_path(),
                                                      [&name](std::string_view target) { return target == name; });
        const bool written = core::output::FileOutput::WriteTextIfChanged(outPath, text);
        out << "[kavrel] native index " << (written ? "written" : "unchanged") << ": " << outPath.string() << '\n';
        out << "  registrations/void-stub ABIs/effects: "
            << core::FormatN0(static_cast<int64_t>(index.Registrations.size())) << "/"
            << core::FormatN0(static_cast<int64_t>(index.VoidStubAbis.size())) << "/"
            << core::FormatN0(static_cast<int64_t>(index.Effects.size())) << '\n';
        out << "  source digest: " << digest << '\n';
    } catch (const core::IoError& failure) {
        err << "[kavrel] Error: emit-native-index failed: " << ConsoleText::OneLine(failure.what()) << '\n';
        return 1;
    } catch (const core::InvalidDataError& failure) {
        err << "[kavrel] Error: emit-native-index failed: " << ConsoleText::OneLine(failure.what()) << '\n';
        return 1;
    }
    return 0;
}

}  // namespace kavrel::cli
