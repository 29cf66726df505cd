// libFuzzer target for the translation output metadata reader. Any text must either give a valid
// document or fail with one of kavrel's own errors (never crash or let a JSON library exception
// escape). A document that reads must survive writing: serialising it and reading that again gives
// the same document, and serialising is a fixed point.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/Errors.h"
#include "core/output/BaseTranslationOutputMetadataFile.h"

using kavrel::core::output::BaseTranslationOutputMetadata;
using kavrel::core::output::BaseTranslationOutputMetadataFile;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    BaseTranslationOutputMetadata document;
    try {
        document = BaseTranslationOutputMetadataFile::Parse(text, "fuzz.json");
    } catch (const kavrel::core::Error&) {
        return 0;
    }
    const std::string written = BaseTranslationOutputMetadataFile::Serialize(document);
    BaseTranslationOutputMetadata again;
    try {
        again = BaseTranslationOutputMetadataFile::Parse(written, "fuzz.json");
    } catch (const kavrel::core::Error&) {
        // Read once but not after writing: the writer lost or changed something.
        std::abort();
    }
    if (!(again == document) || BaseTranslationOutputMetadataFile::Serialize(again) != written) {
        std::abort();
    }
    return 0;
}
