#pragma once

#include "core/output/FileFormat.h"
#include "core/output/OutputLock.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace kavrel::core::output {

class OutputCommit;

// Writes "RuntimeConfig.h": the two small-data-area bases the runtime loads into r13 and r2
// before any translated code runs.
class RuntimeConfigGenerator {
public:
    RuntimeConfigGenerator() = delete;

    // Creates the output's directory; returns whether the file changed. Waits while another process
    // writes the same header (FileWriteLock on "<name>.lock" beside it), saying so on `waiting`.
    static bool GenerateConfigHeader(uint32_t sdaBase, uint32_t sda2Base,
                                     const std::filesystem::path& outputPath, std::string_view label,
                                     std::ostream* waiting = nullptr);

    // The header as one of the outputs of `commit`, for a run that puts its outputs in place
    // together: waits for the header's turn as GenerateConfigHeader does, then writes it when its
    // bytes change (a new header at once, a changed one staged), all undone, the lock file it made
    // and the folders too, unless the commit is kept. The returned turn must be held until the
    // commit is kept or put back: another writer would take the staged header for a killed run's
    // temporary.
    static std::unique_ptr<FileWriteLock> StageConfigHeader(uint32_t sdaBase, uint32_t sda2Base,
                                                            const std::filesystem::path& outputPath,
                                                            std::string_view label, OutputCommit& commit,
                                                            std::ostream* waiting);

    static std::string BuildText(uint32_t sdaBase, uint32_t sda2Base, std::string_view label);

    // How every header it writes begins: "// AUTO-GENERATED for " and the label, then the three
    // lines of its notice.
    static FileFormat WrittenFormat();
};

}  // namespace kavrel::core::output
