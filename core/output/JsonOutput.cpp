/*
 * Appends exactly one \r\n to a JSON document and hands it to FileOutput's write-if-changed,
 * either whole or piece by piece.
 */
#include "core/output/JsonOutput.h"

#include "core/output/FileOutput.h"

#include <string>

namespace kavrel::core::output {

bool JsonOutput::WriteIfChanged(const std::filesystem::path& target, std::string_view document,
                                OutputCommit* commit) {
    std::string bytes;
    bytes.reserve(document.size() + 2);
    bytes.append(document);
    bytes += "\r\n";
    return FileOutput::WriteTextIfChanged(target, bytes, commit);
}

bool JsonOutput::WriteIfChanged(const std::filesystem::path& target, const FileOutput::TextProducer& produce,
                                OutputCommit* commit) {
    return FileOutput::WriteTextIfChanged(
        target,
        [&produce](const FileOutput::TextSink& sink) {
            produce(sink);
            // The line end follows the producer's last piece, so streamed and whole documents end
            // in the same bytes.
            sink("\r\n");
        },
        commit);
}

}  // namespace kavrel::core::output
