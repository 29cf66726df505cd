/*
 * Builds AggregateError's combined message and reads the text out of any stored exception.
 */
#include "core/Errors.h"

namespace kavrel::core {

namespace {

std::string AggregateMessage(const std::vector<std::exception_ptr>& inner) {
    // With two inner errors the message reads "One or more errors occurred. (first) (second)".
    std::string message = "One or more errors occurred.";
    for (const auto& error : inner) {
        message += " (";
        message += ExceptionMessage(error);
        message += ')';
    }
    return message;
}

}  // namespace

AggregateError::AggregateError(std::vector<std::exception_ptr> inner)
    : Error(AggregateMessage(inner), inner.empty() ? nullptr : inner.front()), inner_errors_(std::move(inner)) {}

std::string ExceptionMessage(const std::exception_ptr& error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error.";
    }
}

}  // namespace kavrel::core
