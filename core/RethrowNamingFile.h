#pragma once

#include <string_view>

namespace kavrel::core {

// Rethrows the error being handled with "<file>: " before its message, so that a failure deep in
// a reader says which file it came from. The class stays, so callers catching by category still
// catch it, and the original, without the file, is the inner error. An error that already names
// the file (in its message or in one it wraps), an error whose class builds its own message, and
// any other exception pass unchanged. Call only from a catch block; `fileText` is the file as
// messages show it.
[[noreturn]] void RethrowNamingFile(std::string_view fileText);

}  // namespace kavrel::core
