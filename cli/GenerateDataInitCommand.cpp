#include "cli/GenerateDataInitCommand.h"

#include "core/Text.h"
#include "core/output/DataSectionGenerator.h"
#include "core/output/GuestSymbolTableWriter.h"
#include "core/output/RuntimeConfigGenerator.h"

namespace kavrel::cli {

int RunGenerateDataInit(const CommandContext& context) {
    const TranslationProjectConfig& project = context.RequireProject();
    const core::image::DolFile& dol = context.GuestDol();
    const auto [sdaBase, sda2Base] = project.RequireSdaBases();
    core::output::RuntimeConfigGenerator::GenerateConfigHeader(sdaBase, sda2Base, project.Output.RuntimeConfig,
                                                               project.Project.DisplayName);

    const std::filesystem::path& initPath = project.Output.DataInitializer;
    if (initPath.has_parent_path()) std::filesystem::create_directories(initPath.parent_path());
    core::output::DataSectionGenerator::Generate(dol, initPath, project.Project.DisplayName, std::nullopt);

    const std::filesystem::path directory = initPath.has_parent_path() ? initPath.parent_path() : ".";
    const std::filesystem::path symbolTable = directory / "guest_symbol_table.cpp";
    const auto& map = context.FunctionMap();
    const int named = core::output::GuestSymbolTableWriter::Emit(map ? &*map : nullptr, symbolTable);

    uint64_t dataBytes = 0;
    for (const auto& section : dol.Sections) {
        if (section.HasData()) dataBytes += section.Size;
    }
    std::ostream& out = context.Out();
    out << "[kavrel] Generated data section initializer: " << initPath.string() << '\n';
    out << "[kavrel] Guest symbol table: " << core::FormatN0(named) << " named entries -> " << symbolTable.string()
        << '\n';
    out << "[kavrel] DOL sections: " << core::FormatN0(static_cast<int64_t>(dataBytes)) << " bytes ("
        << core::FormatF2(static_cast<double>(dataBytes) / 1024.0 / 1024.0) << " MB)" << '\n';
    return 0;
}

}  // namespace kavrel::cli
