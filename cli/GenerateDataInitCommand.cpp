#include "cli/GenerateDataInitCommand.h"

#include "core/Errors.h"
#include "core/Text.h"
#include "core/output/AssemblyBlobWriter.h"
#include "core/output/DataSectionGenerator.h"
#include "core/output/GuestSymbolTableWriter.h"
#include "core/output/Interruption.h"
#include "core/output/OutputCommit.h"
#include "core/output/OutputLock.h"
#include "core/output/OutputPaths.h"
#include "core/output/OutputPreflight.h"
#include "core/output/RuntimeConfigGenerator.h"

#include <memory>

namespace kavrel::cli {

namespace {

namespace fs = std::filesystem;
using core::output::DataSectionGenerator;
using core::output::Interruption;
using core::output::OutputPreflight;

// What the command writes: the header with its lock file, the initialiser, its assembler file and
// blob folder (which it owns: every *.bin directly inside that it did not write is removed) and the
// symbol table.
OutputPreflight RunPaths(const TranslationProjectConfig& project) {
    const fs::path& initPath = project.Output.DataInitializer;
    OutputPreflight paths;
    project.AddInputs(paths, true);
    project.AddRuntimeConfig(paths);
    paths.OutputFile(initPath, "output.data_initializer", DataSectionGenerator::SourceFormat());
    paths.OutputFile(DataSectionGenerator::AssemblyPath(initPath), "the assembler file of output.data_initializer",
                     DataSectionGenerator::AssemblyFormat());
    paths.OutputFolder(DataSectionGenerator::BlobDirectory(initPath), "the blob folder of output.data_initializer",
                       {OutputPreflight::Claim{[](const fs::path& relative) {
                                                   return !relative.has_parent_path() && relative.extension() == ".bin";
                                               },
                                               "*.bin"}});
    paths.OutputFile(GuestSymbolTablePath(initPath), "the guest symbol table of output.data_initializer",
                     core::output::GuestSymbolTableWriter::WrittenFormat());
    return paths;
}

// The assembler file names every blob by the blob folder's name and its own in a string, which a
// control character (a newline in the initialiser's name) would break: found only when the blobs
// are written, after the configuration header.
void RequireIncludableBlobFolder(const fs::path& initPath) {
    const fs::path blobs = DataSectionGenerator::BlobDirectory(initPath);
    if (core::output::AssemblyBlobWriter::CanIncludeFrom(blobs.filename())) return;
    throw core::IoError("the blob folder of output.data_initializer '" + core::output::OutputPaths::Absolute(blobs) +
                        "' cannot be written: its path holds a control character, which the .incbin lines of the "
                        "assembler file cannot name.");
}

}  // namespace

fs::path GuestSymbolTablePath(const fs::path& dataInitializer) {
    return (dataInitializer.has_parent_path() ? dataInitializer.parent_path() : fs::path(".")) /
           "guest_symbol_table.cpp";
}

int RunGenerateDataInit(const CommandContext& context) {
    const TranslationProjectConfig& project = context.RequireProject();
    // The inputs are checked as info and translate-recursive check them, so a DOL whose sections
    // leave the memory window fails here too instead of giving an initialiser of it.
    context.CheckInputs();
    const core::image::DolFile& dol = context.GuestDol();
    const auto [sdaBase, sda2Base] = project.RequireSdaBases();
    // An output that would replace an input or another output, or cannot be written, fails before
    // anything is written. The blob folder, where stale blobs are removed, is locked: a second run
    // writing it meanwhile stops at once.
    const fs::path& initPath = project.Output.DataInitializer;
    RequireIncludableBlobFolder(initPath);
    RunPaths(project).Check();
    const core::output::OutputLock lock(DataSectionGenerator::BlobDirectory(initPath));

    // The files go in place together, so that the header, the initialiser, its assembler file and
    // blobs and the symbol table always describe one program: a failure (a full disk, a file-size
    // limit) or a signal before the commit is kept puts back every file it replaced and removes
    // every one it added, the header's lock file and the folders made for them too. The header
    // comes last: its lock, which the other writer of the header waits for, is held from there
    // until the commit is kept or put back (the commit, declared after it, ends first).
    std::unique_ptr<core::output::FileWriteLock> headerTurn;
    core::output::OutputCommit commit;
    DataSectionGenerator::Generate(dol, initPath, project.Project.DisplayName, std::nullopt, &commit);
    const fs::path symbolTable = GuestSymbolTablePath(initPath);
    const auto& map = context.FunctionMap();
    const int named = core::output::GuestSymbolTableWriter::Emit(map ? &*map : nullptr, symbolTable, &commit);
    headerTurn = core::output::RuntimeConfigGenerator::StageConfigHeader(
        sdaBase, sda2Base, project.Output.RuntimeConfig, project.Project.DisplayName, commit, &context.Err());
    commit.PutStagedInPlace();
    // The new files are final: a signal from here waits until the blobs they no longer name are
    // removed and the summary is printed, then ends the process saying the new outputs are kept.
    Interruption::Hold();
    commit.Keep();
    headerTurn.reset();
    try {
        Interruption::FaultPoint();
        DataSectionGenerator::RemoveStaleBlobs(dol, initPath);

        uint64_t dataBytes = 0;
        for (const auto& section : dol.Sections) {
            if (section.HasData()) dataBytes += section.Size;
        }
        std::ostream& out = context.Out();
        out << "[kavrel] Generated data section initializer: " << initPath.string() << '\n';
        out << "[kavrel] Guest symbol table: " << core::FormatN0(named) << " named entries -> "
            << symbolTable.string() << '\n';
        out << "[kavrel] DOL sections: " << core::FormatN0(static_cast<int64_t>(dataBytes)) << " bytes ("
            << core::FormatF2(static_cast<double>(dataBytes) / 1024.0 / 1024.0) << " MB)" << '\n';
    } catch (...) {
        Interruption::Release();
        throw;
    }
    // What the run did is all said; a held signal ends the process here.
    Interruption::Release();
    return 0;
}

}  // namespace kavrel::cli
