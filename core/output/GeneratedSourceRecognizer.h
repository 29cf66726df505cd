#pragma once

// Tells a translated function's C++ file from any other ".cpp" file, for pruning an output folder
// whose previous metadata is unknown. Only what the emitter itself writes counts as ours:
//  - the name "func_" + eight upper-case hex digits + ".cpp" (the driver's file name);
//  - the emitter's form: the file starts with its two include lines, and after an empty line the
//    guest-ABI marker line is followed directly by the base registration line of the address the
//    name carries, every field written as the emitter writes it and each line ending in "\r\n".
// A user's copy elsewhere, under another name or edited around the markers is never taken for one.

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

    // True when the text is in the emitter's form for the function at `entryPoint`.
    static bool HasEmitterForm(std::string_view source, std::uint32_t entryPoint);

    // True when some line of the text is a whole base registration line (a file that looks like a
    // translated function, wherever it lies and whatever it is called).
    static bool HasBaseRegistrationLine(std::string_view source);

    // The file's text when it is a regular file of at most MaxSourceBytes, else none (a larger or
    // unreadable file is never ours).
    static std::optional<std::string> ReadCandidate(const std::filesystem::path& path);

    static constexpr std::uintmax_t MaxSourceBytes = 64u * 1024u * 1024u;
};

}  // namespace kavrel::core::output
