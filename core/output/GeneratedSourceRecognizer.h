#pragma once

// What a translated function's C++ file looks like: the driver's file name ("func_" + eight
// upper-case hex digits + ".cpp") and the emitter's base registration line. Looks only: a file
// that looks generated may still be a user's copy or carry the user's edits (the pruner deletes
// nothing on looks alone), and the driver recognises its function files' temporaries by the name.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace kavrel::core::output {

class GeneratedSourceRecognizer {
public:
    GeneratedSourceRecognizer() = delete;

    // The address a generated file name carries ("func_80003400.cpp" -> 0x80003400), or none.
    static std::optional<std::uint32_t> GeneratedNameAddress(std::string_view fileName);

    // True when some line of the text is a whole base registration line (a file that looks like a
    // translated function, wherever it lies and whatever it is called).
    static bool HasBaseRegistrationLine(std::string_view source);

    // The file's text when it is a regular file of at most MaxSourceBytes, else none (a larger or
    // unreadable file is never ours).
    static std::optional<std::string> ReadCandidate(const std::filesystem::path& path);

    static constexpr std::uintmax_t MaxSourceBytes = 64u * 1024u * 1024u;
};

}  // namespace kavrel::core::output
