#pragma once

#include <filesystem>
#include <fstream>
#include <memory>

namespace kavrel::core::image {

// Opening the input files of the front end (the DOL, the function map) with the error categories
// and texts of the rest of the tool.
class InputFile {
public:
    // Opens `path` for binary reading. A missing file (or missing directory on the way) is a
    // FileNotFoundError "Could not find file '<path>'."; a directory, anything else that is not a
    // regular file (a FIFO, a device) or an unreadable file is an IoError "Cannot open file
    // '<path>': <reason>." (RegularFile::Open).
    static std::unique_ptr<std::ifstream> Open(const std::filesystem::path& path);

    // True when something other than a directory exists at `path`.
    static bool Exists(const std::filesystem::path& path);
};

}  // namespace kavrel::core::image
