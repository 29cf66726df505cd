#pragma once

// The one exception hierarchy of kavrel. Callers that tolerate some failures (the leaf-inlining
// probe, the inferred ABI provider, the speculative discovery seeds) catch by category, so every
// throw site picks the category that describes the failure, not merely its text.

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavrel::core {

// Base of every kavrel error. Carries an optional inner error (the failure this one wraps).
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message, std::exception_ptr inner = nullptr)
        : std::runtime_error(message), inner_(std::move(inner)) {}

    std::string Message() const { return what(); }
    const std::exception_ptr& Inner() const noexcept { return inner_; }

private:
    std::exception_ptr inner_;
};

// Input data that is malformed or inconsistent (a corrupt file, a bad map line).
class InvalidDataError : public Error {
public:
    using Error::Error;
};

// Input/output failures.
class IoError : public Error {
public:
    using Error::Error;
};

class FileNotFoundError : public IoError {
public:
    using IoError::IoError;
};

class DirectoryNotFoundError : public IoError {
public:
    using IoError::IoError;
};

// Binary data ended before a complete item could be read.
class EndOfStreamError : public IoError {
public:
    explicit EndOfStreamError(const std::string& message = "Unable to read beyond the end of the stream.",
                              std::exception_ptr inner = nullptr)
        : IoError(message, std::move(inner)) {}
};

// Text that is not a well-formed number, address or item.
class FormatError : public Error {
public:
    using Error::Error;
};

// Arithmetic whose result does not fit its type.
class OverflowError : public Error {
public:
    static constexpr std::string_view DefaultMessage = "Arithmetic operation resulted in an overflow.";
    explicit OverflowError(const std::string& message = std::string(DefaultMessage),
                           std::exception_ptr inner = nullptr)
        : Error(message, std::move(inner)) {}
};

// A caller passed an unacceptable argument.
class ArgumentError : public Error {
public:
    using Error::Error;
};

class ArgumentOutOfRangeError : public ArgumentError {
public:
    static constexpr std::string_view DefaultMessage = "Specified argument was out of the range of valid values.";
    explicit ArgumentOutOfRangeError(const std::string& message = std::string(DefaultMessage),
                                     std::exception_ptr inner = nullptr)
        : ArgumentError(message, std::move(inner)) {}
};

class ArgumentNullError : public ArgumentError {
public:
    static constexpr std::string_view DefaultMessage = "Value cannot be null.";
    explicit ArgumentNullError(const std::string& message = std::string(DefaultMessage),
                               std::exception_ptr inner = nullptr)
        : ArgumentError(message, std::move(inner)) {}
};

// Adding a key that a map already holds.
class DuplicateKeyError : public ArgumentError {
public:
    explicit DuplicateKeyError(std::string_view key)
        : ArgumentError("An item with the same key has already been added. Key: " + std::string(key)) {}
};

// An operation that is not valid in the current state (also: violated internal invariants,
// unrecognised instructions).
class InvalidOperationError : public Error {
public:
    using Error::Error;
};

// A recognised but unimplemented case.
class NotImplementedError : public Error {
public:
    explicit NotImplementedError(const std::string& message = "The method or operation is not implemented.",
                                 std::exception_ptr inner = nullptr)
        : Error(message, std::move(inner)) {}
};

class NotSupportedError : public Error {
public:
    explicit NotSupportedError(const std::string& message = "Specified method is not supported.",
                               std::exception_ptr inner = nullptr)
        : Error(message, std::move(inner)) {}
};

class IndexOutOfRangeError : public Error {
public:
    explicit IndexOutOfRangeError(const std::string& message = "Index was outside the bounds of the array.",
                                  std::exception_ptr inner = nullptr)
        : Error(message, std::move(inner)) {}
};

class KeyNotFoundError : public Error {
public:
    using Error::Error;
};

// Several failures of one parallel operation, gathered into one error.
class AggregateError : public Error {
public:
    explicit AggregateError(std::vector<std::exception_ptr> inner);

    const std::vector<std::exception_ptr>& InnerErrors() const noexcept { return inner_errors_; }

private:
    std::vector<std::exception_ptr> inner_errors_;
};

// The message of any exception held by an exception_ptr ("" when it holds none).
std::string ExceptionMessage(const std::exception_ptr& error);

}  // namespace kavrel::core
