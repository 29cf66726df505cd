#pragma once

// One source file of the hand-written runtime (".cpp", ".h" or ".hpp"), as the native scans read
// it: the text with comments removed and string and character literals blanked, so that macros
// and function definitions are only ever found in live code.

#include <string>

namespace kavrel::core::analysis::native {

struct NativeSourceFile {
    // Absolute path.
    std::string FullPath;
    // Path relative to the scanned directory, with "/" separators.
    std::string RelativePath;
    // The text after NativeSourceParsing::StripCommentsAndLiterals.
    std::string Content;

    bool operator==(const NativeSourceFile&) const = default;
};

}  // namespace kavrel::core::analysis::native
