#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kavrel::core::output {

// One function of the translation source bundle.
struct TranslationSourceBundleEntry {
    std::uint32_t EntryPoint = 0;
    // Relative to the output root, "/" separators.
    std::string VirtualPath{};
    // The C++ text (UTF-8, kept byte for byte as stored).
    std::string Source{};
    // 64 lower-case hex digits as read from the bundle; absent for an entry made in memory.
    std::optional<std::string> Sha256{};
    // The source length read from the bundle; -1 for an entry handed to the writer.
    std::int64_t SourceByteLength = -1;

    bool operator==(const TranslationSourceBundleEntry&) const = default;
};

}  // namespace kavrel::core::output
