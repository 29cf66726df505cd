#pragma once

#include "core/image/FunctionMap.h"
#include "core/output/FileFormat.h"

#include <filesystem>
#include <string>

namespace kavrel::core::output {

class OutputCommit;

// Writes "guest_symbol_table.cpp": the function map's named addresses as parallel C arrays for
// the runtime's crash reporter.
class GuestSymbolTableWriter {
public:
    GuestSymbolTableWriter() = delete;

    // Returns the number of named entries written. `map` may be null (no map: no entries). With
    // `commit`, the table is part of it (a new one at once, a changed one staged).
    static int Emit(const image::FunctionMap* map, const std::filesystem::path& outputPath,
                    OutputCommit* commit = nullptr);

    static std::string BuildText(const image::FunctionMap* map, int& entryCount);

    // How every table it writes begins: its first two lines.
    static FileFormat WrittenFormat();

    // '\' and '"' get a backslash; printable ASCII stays; every other character (each UTF-8
    // sequence counts as one) becomes '?'.
    static std::string EscapeName(std::string_view name);
};

}  // namespace kavrel::core::output
