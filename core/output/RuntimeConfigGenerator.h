#pragma once

#include "core/output/FileFormat.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kavrel::core::output {

// Writes "RuntimeConfig.h": the two small-data-area bases the runtime loads into r13 and r2
// before any translated code runs.
class RuntimeConfigGenerator {
public:
    RuntimeConfigGenerator() = delete;

    // Creates the output's directory; returns whether the file changed. Waits while another process
    // writes the same header (FileWriteLock on "<name>.lock" beside it).
    static bool GenerateConfigHeader(uint32_t sdaBase, uint32_t sda2Base,
                                     const std::filesystem::path& outputPath, std::string_view label);

    static std::string BuildText(uint32_t sdaBase, uint32_t sda2Base, std::string_view label);

    // How every header it writes begins: "// AUTO-GENERATED for " and the label, then the three
    // lines of its notice.
    static FileFormat WrittenFormat();
};

}  // namespace kavrel::core::output
