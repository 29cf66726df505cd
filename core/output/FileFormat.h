#pragma once

// One of the file formats a command writes whole, as the checks before a run know it: by the bytes
// every file of the format begins with, of any version (they stop before anything a version
// changes), so that a file already at an output's path is replaced only when it is one the system
// wrote there, and never a user's file or one of another format (OutputPreflight).

#include <string>

namespace kavrel::core::output {

struct FileFormat {
    // What messages call a file of the format: "... is not <Name>" ("translation metadata", "a
    // native index").
    std::string Name;
    // The first bytes of every file of the format.
    std::string Head;

    bool operator==(const FileFormat&) const = default;
};

}  // namespace kavrel::core::output
