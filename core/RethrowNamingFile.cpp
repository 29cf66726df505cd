/*
 * Rethrows the exception being handled with a file name put before its message, keeping its exact
 * class. RethrowNamingFile rethrows to look at the current exception. ChainMentions decides
 * whether the name is already shown. SameCategory then rebuilds the error as the same listed
 * class, with the original attached as its inner error.
 */
#include "core/RethrowNamingFile.h"

#include "core/Errors.h"

#include <string>
#include <typeinfo>

namespace kavrel::core {

namespace {

// The fold stops at the first class whose typeid equals the error's. With no match the result
// stays null, which the caller turns into a plain rethrow.
template <typename... Categories>
std::exception_ptr SameCategory(const Error& error, const std::string& message, const std::exception_ptr& original) {
    std::exception_ptr result;
    // Exact classes only: a subclass rebuilt as its base would escape a narrower catch.
    (void)((typeid(error) == typeid(Categories) &&
            (result = std::make_exception_ptr(Categories(message, original)), true)) ||
           ...);
    return result;
}

bool Mentions(const std::exception& error, std::string_view text) {
    return std::string_view(error.what()).find(text) != std::string_view::npos;
}

// The error or one it wraps names `text` (as deep as the console's error line shows).
bool ChainMentions(const Error& error, std::string_view text) {
    if (Mentions(error, text)) return true;
    std::exception_ptr current = error.Inner();
    // The outer error and at most seven inner ones are searched; a chain deeper than that counts
    // as not naming the file.
    for (int depth = 1; current && depth < 8; ++depth) {
        try {
            std::rethrow_exception(current);
        } catch (const Error& inner) {
            if (Mentions(inner, text)) return true;
            current = inner.Inner();
        } catch (const std::exception& inner) {
            // A standard exception carries no inner error, so the search ends with its message.
            return Mentions(inner, text);
        } catch (...) {
            return false;
        }
    }
    return false;
}

}  // namespace

void RethrowNamingFile(std::string_view fileText) {
    try {
        throw;
    } catch (const Error& error) {
        if (fileText.empty() || ChainMentions(error, fileText)) throw;
        const std::exception_ptr named =
            SameCategory<InvalidDataError, IoError, FileNotFoundError, DirectoryNotFoundError, EndOfStreamError,
                         FormatError, OverflowError, ArgumentError, ArgumentOutOfRangeError, ArgumentNullError,
                         InvalidOperationError, NotImplementedError, NotSupportedError, IndexOutOfRangeError,
                         KeyNotFoundError, Error>(error, std::string(fileText) + ": " + error.what(),
                                                  std::current_exception());
        if (!named) throw;
        std::rethrow_exception(named);
    }
}

}  // namespace kavrel::core
