// libFuzzer target for the runtime native index reader. Any bytes must either load or be refused
// with a reason (never crash, hang or let an error escape). An index that loads must survive
// writing: serialising it and loading that again gives the same file, and serialising is a fixed
// point.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/output/RuntimeNativeIndexFile.h"

using kavrel::core::analysis::native::RuntimeNativeIndex;
using kavrel::core::output::RuntimeNativeIndexFile;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    RuntimeNativeIndex index;
    std::string reason;
    if (!RuntimeNativeIndexFile::TryParse(bytes, "fuzz.json", std::nullopt, index, reason)) {
        // A refused file leaves nothing behind and always says why.
        if (!(index == RuntimeNativeIndex{}) || reason.empty()) std::abort();
        return 0;
    }
    if (!reason.empty()) std::abort();
    const std::string digest(64, 'a');
    const std::string written = RuntimeNativeIndexFile::Serialize(index, digest);
    RuntimeNativeIndex again;
    if (!RuntimeNativeIndexFile::TryParse(written, "fuzz.json", digest, again, reason)) {
        // Read once but not after writing: the writer lost or changed something.
        std::abort();
    }
    if (RuntimeNativeIndexFile::Serialize(again, digest) != written || again.Registrations.size() !=
        index.Registrations.size() || again.Effects.size() != index.Effects.size()) {
        std::abort();
    }
    return 0;
}
