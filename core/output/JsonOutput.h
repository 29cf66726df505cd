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

    // The document as JsonWriter produced it. True when the file was written. `commit`: the commit
    // the write is part of (FileOutput; the file replaces its target at once).
    static bool WriteIfChanged(const std::filesystem::path& target, std::string_view document,
                               OutputCommit* commit = nullptr);
    // A document produced in pieces, as FileOutput::WriteTextIfChanged takes them, so that a large
    // one is never held whole.
    static bool WriteIfChanged(const std::filesystem::path& target, const FileOutput::TextProducer& produce,
                               OutputCommit* commit = nullptr);
};

}  // namespace kavrel::core::output
