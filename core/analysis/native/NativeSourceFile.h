#pragma once

// One source file of the hand-written runtime (".cpp", ".h" or ".hpp", or a file one of them
// includes), as the native scans read it: the text as the compiler's first phases leave it (line
// splices joined, digraphs spelled out), comments removed, string literals blanked and character
// literals read as their values, so that macros and function definitions are only ever found in
// live code.

#include <string>
#include <vector>

namespace kavrel::core::analysis::native {

// One #include directive of a source file.
struct NativeInclude {
    enum class Form {
        // #include "name": found beside the including file first.
        Quoted,
        // #include <name>
        Angled,
        // Anything else (#include MACRO, #include_next, #import): the scan cannot tell the file.
        Other,
    };
    std::string Name;
    Form Kind = Form::Quoted;

    bool operator==(const NativeInclude&) const = default;
};

struct NativeSourceFile {
    // Absolute path.
    std::string FullPath;
    // Path relative to the scanned directory, with "/" separators.
    std::string RelativePath;
    // The text after NativeSourceParsing::StripCommentsAndLiterals.
    std::string Content;
    // The file's #include directives in text order (those inside comments left out).
    std::vector<NativeInclude> Includes = {};
    // SHA-256 of the bytes read (lower-case hex), so that a digest names exactly what was scanned;
    // empty for a file made from text.
    std::string Sha256 = {};

    bool operator==(const NativeSourceFile&) const = default;
};

}  // namespace kavrel::core::analysis::native
