#pragma once

// Names of the temporary files that output is written through before it replaces its target.
// A temporary lies beside its target and is named after it: the target's name, ".tmp.", then a
// fresh random 128-bit identifier as 32 lower-case hexadecimal digits. Writers that clean up after
// a crashed run recognise their own temporaries by exactly this pattern, so a user's file that
// merely shares the prefix is never taken for one.

#include <filesystem>
#include <string_view>

namespace kavrel::core::output {

class TemporaryFiles {
public:
    TemporaryFiles() = delete;

    // The target path followed by ".tmp." and a fresh random identifier.
    static std::filesystem::path NewTemporaryPath(const std::filesystem::path& target);

    // True when fileName is targetFileName + ".tmp." + exactly 32 lower-case hexadecimal digits.
    static bool IsTemporaryNameOf(std::string_view fileName, std::string_view targetFileName) noexcept;
};

}  // namespace kavrel::core::output
