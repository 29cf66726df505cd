#pragma once

// Tells a translated function's C++ file from any other ".cpp" file, for pruning a tree whose
// previous metadata is unknown. A file is ours only when its name ends in ".cpp" and a line of it
// is exactly a base registration line as the emitter writes it:
//   "// RECOMP_REGISTRATION base 0x" + eight hex digits + " " + C identifier + " preserves=" +
//   "true" or "false" + " fpr_mask=0x" + hex digits, at the start of a line and ending in "\r\n".
// Anything less strict would let pruning delete a user's own source that happens to lie there.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace kavrel::core::output {

class GeneratedSourceRecognizer {
public:
    GeneratedSourceRecognizer() = delete;

    // True when some line of the text is a whole base registration line.
    static bool HasBaseRegistrationLine(std::string_view source);

    // True when the file name ends in ".cpp" and the file (read up to MaxSourceBytes; a larger or
    // unreadable file is never ours) has a base registration line.
    static bool IsGeneratedFunctionFile(const std::filesystem::path& path);

    static constexpr std::uintmax_t MaxSourceBytes = 64u * 1024u * 1024u;
};

}  // namespace kavrel::core::output
