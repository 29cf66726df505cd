// libFuzzer target for the translation source bundle reader. Any byte string must either read or
// fail with one of kavrel's own errors (never crash, hang or allocate more than the input could
// hold: every length is checked against the bytes left). A bundle that reads must be consistent
// (digest and length of every source), and when its entries are in the writer's order, writing
// them again must give back exactly the input bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>

#include <unistd.h>

#include "core/ChecksumUtilities.h"
#include "core/Errors.h"
#include "core/Text.h"
#include "core/output/TranslationSourceBundle.h"

using kavrel::core::output::TranslationSourceBundle;

namespace {

bool InWriterOrder(const TranslationSourceBundle& bundle) {
    const auto& entries = bundle.Entries();
    for (std::size_t i = 1; i < entries.size(); ++i) {
        const auto& a = entries[i - 1];
        const auto& b = entries[i];
        if (b.EntryPoint < a.EntryPoint ||
            (b.EntryPoint == a.EntryPoint && kavrel::core::CompareOrdinal(b.VirtualPath, a.VirtualPath) <= 0)) {
            return false;
        }
    }
    for (const auto& entry : entries) {
        if (entry.VirtualPath.find('\\') != std::string::npos) return false;
    }
    return true;
}

const std::filesystem::path& ScratchFile() {
    static const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("kavrel-bundle-fuzz-" + std::to_string(::getpid())) / "b.bin";
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    std::optional<TranslationSourceBundle> bundle;
    try {
        bundle.emplace(TranslationSourceBundle::ReadBytes(input, "fuzz.bin"));
    } catch (const kavrel::core::Error&) {
        return 0;
    }
    for (const auto& entry : bundle->Entries()) {
        if (!entry.Sha256 || *entry.Sha256 != kavrel::core::ChecksumUtilities::Sha256Hex(entry.Source) ||
            entry.SourceByteLength != static_cast<std::int64_t>(entry.Source.size())) {
            std::abort();
        }
    }
    if (!InWriterOrder(*bundle)) return 0;

    {
        auto writer = TranslationSourceBundle::CreateWriter(ScratchFile(),
                                                            static_cast<std::int64_t>(bundle->Entries().size()));
        for (const auto& entry : bundle->Entries()) writer->Write(entry);
        writer->Complete();
    }
    std::ifstream stream(ScratchFile(), std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    if (written.size() != size || (size != 0 && std::memcmp(written.data(), data, size) != 0)) {
        std::abort();
    }
    return 0;
}
