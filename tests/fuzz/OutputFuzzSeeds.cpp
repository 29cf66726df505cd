// Writes seed corpora for the output-file fuzzers: source bundles made by the bundle writer into
// BUNDLE_DIR, and metadata documents made by the metadata writer into METADATA_DIR.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/output/BaseTranslationOutputMetadataFile.h"
#include "core/output/TranslationSourceBundle.h"

using namespace kavrel::core::output;

int main(int argc, char** argv) {
    // Exactly two directory arguments are required; anything else prints usage and exits with 2.
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s BUNDLE_DIR METADATA_DIR\n", argv[0]);
        return 2;
    }
    const std::filesystem::path bundles(argv[1]);
    const std::filesystem::path metadata(argv[2]);
    // Three bundles: an empty one, one entry whose source ends in CRLF, and three entries. In the
    // third, two entries share 0x80000000 with paths ordered "a.cpp" before "b.cpp"; there is also
    // an empty source, a UTF-8 path under sub/ and a 300-byte source. Entries stay in ascending
    // entry point, then path order.
    const std::vector<std::vector<TranslationSourceBundleEntry>> bundleSeeds = {
        {},
        {{0x80000000u, "a.cpp", "void a() {}\r\n", std::nullopt, -1}},
        {{0x80000000u, "a.cpp", "", std::nullopt, -1},
         {0x80000000u, "b.cpp", "x", std::nullopt, -1},
         {0x80000010u, "sub/caf\xC3\xA9.cpp", std::string(300, 'y'), std::nullopt, -1}},
    };
    int index = 0;
    for (const auto& entries : bundleSeeds) {
        // Seeds are named seed-0, seed-1 and so on; index advances after each name is made.
        auto writer = TranslationSourceBundle::CreateWriter(bundles / ("seed-" + std::to_string(index++)),
                                                            static_cast<std::int64_t>(entries.size()));
        for (const auto& entry : entries) writer->Write(entry);
        writer->Complete();
    }

    // Two function records: a has no build metadata, while b has build metadata and a path with
    // '+', '<', '>' and non-ASCII bytes.
    BaseTranslationFunctionMetadata a{"a.cpp", 12, std::string(64, 'a'), 0x80000000u, {0x80000004u}, std::nullopt, true};
    BaseTranslationFunctionMetadata b{"sub/b+<\xC3\xA9>.cpp", 0, std::string(64, 'F'), 0x80000010u, {},
                                      BaseTranslationFunctionBuildMetadata{"func_80000010", false, 0x4000u,
                                                                           {0x80000000u, 0x80000020u},
                                                                           "RECOMP_GUEST_ABI gpr_read=0x00000018", 9},
                                      false};
    // The second document lists b before a and fills in the optional fields the first leaves
    // empty.
    const std::vector<BaseTranslationOutputMetadata> documents = {
        BaseTranslationOutputMetadata::Create({a}, {0, 0}, std::nullopt, std::nullopt),
        BaseTranslationOutputMetadata::Create({b, a}, {3, 1}, "identity", "../bundle.bin"),
    };
    // Metadata seeds restart at seed-0, in their own directory.
    index = 0;
    for (const auto& document : documents) {
        std::ofstream out(metadata / ("seed-" + std::to_string(index++)), std::ios::binary);
        // A trailing CRLF follows the serialized text, so each metadata seed also carries bytes
        // after the writer's own output.
        out << BaseTranslationOutputMetadataFile::Serialize(document) << "\r\n";
    }
    return 0;
}
