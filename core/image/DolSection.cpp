#include "core/image/DolSection.h"

#include "core/Errors.h"

#include <exception>

namespace kavrel::core::image {

std::string DescribeDolSection(DolSectionKind kind, int32_t index, std::string_view name) {
    if (kind == DolSectionKind::Bss) {
        return "DOL BSS range";
    }
    return std::string("DOL ") + (kind == DolSectionKind::Text ? "text" : "data") + " section " + std::to_string(index) +
           " (" + std::string(name) + ")";
}

void RethrowNamingFile(const std::string& path) {
    const std::exception_ptr original = std::current_exception();
    const std::string prefix = path + ": ";
    // Most derived categories first: callers catch by category, so it must survive the wrapping.
    try {
        throw;
    } catch (const EndOfStreamError& e) {
        throw EndOfStreamError(prefix + e.what(), original);
    } catch (const FileNotFoundError& e) {
        throw FileNotFoundError(prefix + e.what(), original);
    } catch (const IoError& e) {
        throw IoError(prefix + e.what(), original);
    } catch (const OverflowError& e) {
        throw OverflowError(prefix + e.what(), original);
    } catch (const InvalidDataError& e) {
        throw InvalidDataError(prefix + e.what(), original);
    } catch (const ArgumentOutOfRangeError& e) {
        throw ArgumentOutOfRangeError(prefix + e.what(), original);
    } catch (const InvalidOperationError& e) {
        throw InvalidOperationError(prefix + e.what(), original);
    }
}

}  // namespace kavrel::core::image
