#pragma once

// Write-if-changed output of a JSON document: the serialised document followed by exactly one
// "\r\n", whatever line end the document uses inside (the formats fix that per file).

#include <filesystem>
#include <string_view>

#include "core/output/FileOutput.h"

namespace kavrel::core::output {

class JsonOutput {
public:
    JsonOutput() = delete;

    // The document as JsonWriter produced it. True when the file was written. `commits` as for
    // FileOutput::WriteBytesIfChanged.
    static bool WriteIfChanged(const std::filesystem::path& target, std::string_view document,
                               const std::filesystem::path* commits = nullptr);
    // A document produced in pieces, as FileOutput::WriteTextIfChanged takes them, so that a large
    // one is never held whole.
    static bool WriteIfChanged(const std::filesystem::path& target, const FileOutput::TextProducer& produce,
                               const std::filesystem::path* commits = nullptr);
};

}  // namespace kavrel::core::output
