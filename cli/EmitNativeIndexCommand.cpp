#include "cli/EmitNativeIndexCommand.h"

#include "core/ConsoleText.h"
#include "core/Errors.h"
#include "core/Text.h"
#include "core/analysis/native/NativeSourceParsing.h"
#include "core/output/FileOutput.h"
#include "core/output/OutputLock.h"
#include "core/output/OutputPreflight.h"
#include "core/output/RuntimeNativeIndexBuilder.h"
#include "core/output/RuntimeNativeIndexFile.h"
#include "core/output/TemporaryFiles.h"

namespace kavrel::cli {

using core::ConsoleText;

int RunEmitNativeIndex(const CommandContext& context) {
    using core::analysis::native::NativeSourceParsing;
    std::ostream& out = context.Out();
    std::ostream& err = context.Err();
    const std::optional<std::string> outOption = context.Options().Value("--out");
    if (!outOption || core::IsNullOrWhiteSpace(*outOption)) throw MissingInputError("emit-native-index needs --out.");
    const std::optional<std::string> sourceOption = context.Options().Value("--native-source-dir");
    const std::filesystem::path sourceDirectory = NativeSourceParsing::AbsolutePath(
        sourceOption ? std::filesystem::path(*sourceOption) : context.RequireProject().Runtime.NativeRegistrationRoot);
    std::error_code error;
    if (!std::filesystem::is_directory(sourceDirectory, error)) {
        err << "[kavrel] Error: native source directory not found: " << sourceDirectory.string() << '\n';
        return 1;
    }
    const std::filesystem::path outPath = NativeSourceParsing::AbsolutePath(*outOption);
    try {
        // An index that would replace an input, or cannot be written, fails before the scan. It may
        // lie inside the source folder: the index file itself is no source.
        core::output::OutputPreflight paths;
        if (context.Project()) context.Project()->AddInputs(paths, false);
        paths.InputFolder(sourceDirectory, sourceOption ? "--native-source-dir" : "runtime.native_registration_root");
        paths.OutputFile(outPath, "--out");
        paths.Check();
        const std::string digest = core::output::RuntimeNativeIndexFile::ComputeSourceDigest(sourceDirectory, outPath);
        const auto index = core::output::RuntimeNativeIndexBuilder::Build(sourceDirectory, outPath, &err);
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
