/*
 * Checks the two quality counters on their own; any negative count rejects the record, while zero
 * and positive counts both pass.
 */
#include "core/output/TranslationQualityMetadata.h"

#include "core/Errors.h"

#include <string>

namespace kavrel::core::output {

void TranslationQualityMetadata::Validate(std::string_view context) const {
    if (UnsupportedInstructionCount < 0 || InvalidSsaFunctionCount < 0) {
        throw InvalidDataError("Translation quality counts cannot be negative in '" + std::string(context) + "'.");
    }
}

}  // namespace kavrel::core::output
