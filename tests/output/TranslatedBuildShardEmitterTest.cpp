#include "core/output/TranslatedBuildShardEmitter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/ChecksumUtilities.h"
#include "core/Errors.h"
#include "core/Text.h"
#include "core/analysis/native/RuntimeNativeGuestEffectAnalyzer.h"
#include "core/codegen/StateFreeAbi.h"
#include "core/output/BaseTranslationOutputMetadataFile.h"
#include "core/output/RuntimeNativeIndexBuilder.h"
#include "core/output/TranslationSourceBundle.h"
#include "output/BuildShardWorkspace.h"
#include "support/ErrorAssertions.h"
#include "support/ProcessRunner.h"
#include "support/SpecialFiles.h"

namespace kavrel::core::output {
namespace {

namespace fs = std::filesystem;
using Emitter = TranslatedBuildShardEmitter;
using analysis::native::RuntimeNativeIndex;
using analysis::native::RuntimeNativeRegistration;
using kavrel::testing::ReadTextFile;
using kavrel::testing::ShardTestFunction;
using kavrel::testing::ShardWorkspace;
using kavrel::testing::SmallProgram;
using kavrel::testing::TempDirectory;
using kavrel::testing::ThrownMessage;

// Every file below a directory, relative path -> content.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) files[fs::relative(entry.path(), root).generic_string()] = ReadTextFile(entry.path());
    }
    return files;
}

std::vector<std::string> FilesIn(const fs::path& directory) {
    std::vector<std::string> names;
    if (!fs::exists(directory)) return names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

Emitter::FunctionRecord Record(std::uint32_t entry, std::int64_t weight = 1) {
    Emitter::FunctionRecord record;
    record.EntryPoint = entry;
    record.Symbol = "func_" + FormatHex8(entry);
    record.RegistrationName = record.Symbol;
    record.CompileCostWeight = weight;
    return record;
}

Emitter::Trait BaseTrait(std::string symbol, std::uint32_t mask = 0, bool preserves = true) {
    return Emitter::Trait{true, preserves, mask, false, std::move(symbol), "base"};
}

// ---- Partitioning ----

TEST(ShardPartitioning, WeightedBinsCloseNearTheirTargetAndLeaveAnItemForEveryLaterBin) {
    struct Case {
        std::vector<std::int64_t> Weights;
        std::int32_t Bins;
        std::vector<std::vector<std::size_t>> Expected;
    };
    const Case cases[] = {
        {{5, 5, 5, 5}, 2, {{0, 1}, {2, 3}}},
        {{4, 4, 4}, 2, {{0}, {1, 2}}},  // a tie closes the bin
        {{100, 1, 1}, 3, {{0}, {1}, {2}}},
        {{1, 1, 1, 10}, 2, {{0, 1, 2}, {3}}},
        {{3, 9, 2, 2, 2, 9, 3}, 3, {{0, 1}, {2, 3, 4}, {5, 6}}},
        {{7}, 1, {{0}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Emitter::PartitionWeightedIndices(c.Weights, c.Bins), c.Expected) << c.Weights.size() << " items";
    }
    const std::string outOfRange = "Specified argument was out of the range of valid values. (Parameter 'count')";
    EXPECT_EQ(ThrownMessage<ArgumentOutOfRangeError>([] { Emitter::PartitionWeightedIndices({1, 2}, 0); }), outOfRange);
    EXPECT_EQ(ThrownMessage<ArgumentOutOfRangeError>([] { Emitter::PartitionWeightedIndices({1, 2}, 3); }), outOfRange);
    EXPECT_EQ(ThrownMessage<ArgumentOutOfRangeError>([] { Emitter::PartitionWeightedIndices({1, 0}, 1); }), outOfRange);
    EXPECT_EQ(ThrownMessage<OverflowError>([] { Emitter::PartitionWeightedIndices({INT64_MAX, 1}, 1); }),
              std::string(OverflowError::DefaultMessage));
}

TEST(ShardPartitioning, FrozenBoundariesPutEachFunctionUnderTheNearestLowerStart) {
    const Emitter::ShardBoundaryTable table{{0x80001000u, 0x80002000u, 0x80003000u}};
    const auto bins = Emitter::PartitionFrozenBoundaries(
        {Record(0x80002004u), Record(0x80000F00u), Record(0x80003000u), Record(0x80001FFCu), Record(0x90000000u)},
        table);
    const auto entries = [](const std::vector<Emitter::FunctionRecord>& bin) {
        std::vector<std::uint32_t> list;
        for (const auto& record : bin) list.push_back(record.EntryPoint);
        return list;
    };
    ASSERT_EQ(bins.size(), 3u);
    EXPECT_EQ(entries(bins[0]), (std::vector<std::uint32_t>{0x80000F00u, 0x80001FFCu}));
    EXPECT_EQ(entries(bins[1]), (std::vector<std::uint32_t>{0x80002004u}));
    EXPECT_EQ(entries(bins[2]), (std::vector<std::uint32_t>{0x80003000u, 0x90000000u}));
    // A start without functions gives an empty bin.
    EXPECT_TRUE(Emitter::PartitionFrozenBoundaries({Record(0x80003004u)}, table)[1].empty());
}

// On a synthetic program of realistic spread (a few large functions among many small ones) the
// partition is the same on every run and no shard is far from the mean.
TEST(ShardPartitioning, SyntheticProgramIsBalancedAndDeterministic) {
    std::vector<Emitter::FunctionRecord> records;
    std::uint32_t state = 12345u;
    for (std::uint32_t i = 0; i < 6000; ++i) {
        state = state * 1103515245u + 12345u;
        const std::int64_t weight = (state >> 16) % 97 == 0 ? 40000 + (state >> 20) : 300 + (state >> 18) % 6000;
        records.push_back(Record(0x80004000u + i * 0x80u, weight));
    }
    const auto first = Emitter::PartitionWeightedSequential(records, 72);
    std::reverse(records.begin(), records.end());
    const auto second = Emitter::PartitionWeightedSequential(records, 72);
    ASSERT_EQ(first, second);
    std::int64_t minimum = INT64_MAX, maximum = 0, total = 0;
    for (const auto& bin : first) {
        std::int64_t weight = 0;
        for (const auto& record : bin) weight += record.CompileCostWeight;
        minimum = std::min(minimum, weight);
        maximum = std::max(maximum, weight);
        total += weight;
    }
    const double mean = static_cast<double>(total) / 72;
    std::cout << "[ shards   ] 6,000 synthetic functions in 72 shards: min " << minimum << ", mean "
              << static_cast<std::int64_t>(mean) << ", max " << maximum << " (max/min "
              << FormatF2(static_cast<double>(maximum) / static_cast<double>(minimum)) << "x)\n";
    EXPECT_LT(static_cast<double>(maximum), mean * 1.15);
    EXPECT_GT(static_cast<double>(minimum), mean * 0.85);
}

// ---- The boundary table ----

TEST(ShardBoundaryTable, IsWrittenExactlyAndReadBackOnlyWhenIntact) {
    TempDirectory temp{"kavrel-shardmap"};
    const fs::path path = temp.Path() / "map.json";
    const Emitter::ShardBoundaryTable table{{0x80003100u, 0x8000ABCDu}};
    Emitter::WriteShardBoundaryTable(path, "base_\"common\\", table);
    EXPECT_EQ(ReadTextFile(path),
              "{\r\n  \"format\": \"zul-base-common-shard-boundaries\",\r\n  \"formatVersion\": 1,\r\n"
              "  \"partition\": \"base_\\\"common\\\\\",\r\n  \"shardCount\": 2,\r\n  \"shardStartAddresses\": [\r\n"
              "    \"0x80003100\",\r\n    \"0x8000ABCD\"\r\n  ]\r\n}\r\n");
    EXPECT_EQ(Emitter::ReadShardBoundaryTable(path, 2), table);
    EXPECT_EQ(Emitter::ReadShardBoundaryTable(path, 3), std::nullopt);
    EXPECT_EQ(Emitter::ReadShardBoundaryTable(temp.Path() / "missing.json", 2), std::nullopt);

    const std::string head = R"({"format":"zul-base-common-shard-boundaries","formatVersion":1,"shardStartAddresses":)";
    struct Case {
        std::string Text;
        bool Accepted;
    };
    const Case cases[] = {
        {head + R"(["0x80003100","0x8000abcd"]})", true},
        {head + R"(["80003100"," 8000ABCD "]})", true},
        {head + R"(["0x80003100","0x80003100"]})", false},
        {head + R"(["0x8000ABCD","0x80003100"]})", false},
        {head + R"([2147496192,"0x8000ABCD"]})", false},
        {head + R"(["0x80003100",""]})", false},
        {head + R"(["0x80003100","0xZZ"]})", false},
        {head + R"("0x80003100"})", false},
        {R"({"format":"zul-base-common-shard-boundaries","formatVersion":2,"shardStartAddresses":["1","2"]})", false},
        {R"({"format":"zul-base-common-shard-boundaries","formatVersion":1.0,"shardStartAddresses":["1","2"]})", false},
        {R"({"format":"other","formatVersion":1,"shardStartAddresses":["1","2"]})", false},
        {R"({"formatVersion":1,"shardStartAddresses":["1","2"]})", false},
        {R"(["1","2"])", false},
        {"{ not json", false},
        {"", false},
    };
    for (const Case& c : cases) {
        kavrel::testing::WriteTextFile(path, c.Text);
        EXPECT_EQ(Emitter::ReadShardBoundaryTable(path, 2).has_value(), c.Accepted) << c.Text;
    }
}

// ---- Records ----

TEST(BuildShardRecords, WeightCountsBytesInstructionsAndFarCalls) {
    const std::vector<std::uint32_t> calls{0x80013000u, 0x80020000u, 0x90000000u, 0x80020000u};
    auto record = Emitter::CreateRecord(0x8001F000u, "f", "/x/f.cpp", "00", 1000, true, 0, std::nullopt, &calls, 40);
    EXPECT_EQ(record.DirectCallDependencies, (std::vector<std::uint32_t>{0x80013000u, 0x80020000u, 0x90000000u}));
    // 1,000 + 40 * 24 + 3 * 96 - 1 * 16 (only 0x80013000 shares the upper half-word).
    EXPECT_EQ(record.CompileCostWeight, 2232);
    EXPECT_EQ(Emitter::CreateRecord(0x80000000u, "f", "f", "", 0, true, 0, std::nullopt, &calls, 0).CompileCostWeight,
              24 + 3 * 96);

    // Without build metadata: the calls and the semicolons of the text.
    const std::string source = "a; InvokeDirectCpu<0x80000010u>( ctx );\r\nInvokeDirectCpu<0x8000000cu>\t(ctx); "
                               "InvokeDirectCpu<0x80000010u>(context);";
    record = Emitter::CreateRecord(0x80000000u, "f", "f", "", 10, true, 0, source, nullptr, std::nullopt);
    EXPECT_EQ(record.DirectCallDependencies, (std::vector<std::uint32_t>{0x8000000Cu, 0x80000010u}));
    EXPECT_EQ(record.CompileCostWeight, 10 + 4 * 24 + 2 * 96 - 2 * 16);
    EXPECT_THROW(Emitter::CreateRecord(0x80000000u, "f", "f", "", 10, true, 0, std::nullopt, nullptr, 3),
                 ArgumentNullError);
    EXPECT_THROW(Emitter::CreateRecord(0x80000000u, "f", "f", "", INT64_MAX, true, 0, std::nullopt, &calls, 3),
                 OverflowError);
}

// ---- Lowering, traits, registration and dispatch ----

TEST(BuildShardWriters, OnlyCallsOfPlainTranslatedTargetsAreLowered) {
    Emitter::TraitMap traits;
    traits[0x80000100u] = BaseTrait("plain");
    traits[0x80000104u] = BaseTrait("writes_f16", 0x00010000u);
    traits[0x80000108u] = Emitter::Trait{false, true, 0, true, std::nullopt, "native"};
    traits[0x8000010Cu] = BaseTrait("override", 0xFFFFFFFFu, false);
    traits[0x80000110u] = Emitter::Trait{true, true, 0, false, "native_symbol", "NATIVE"};
    struct Case {
        std::string Source;
        std::string Lowered;
    };
    const Case cases[] = {
        {"InvokeDirectCpu<0x80000100u>(ctx);", "ZUL_STATIC_TRANSLATED_CALL(0x80000100u, plain, ctx);"},
        {"InvokeDirectCpu<0x80000100u> ( ctx\t);", "ZUL_STATIC_TRANSLATED_CALL(0x80000100u, plain, ctx);"},
        {"InvokeDirectCpu<0x8000010cu>(ctx);", "InvokeDirectCpu<0x8000010cu>(ctx);"},
        {"InvokeDirectCpu<0x80000104u>(ctx);", "InvokeDirectCpu<0x80000104u>(ctx);"},
        {"InvokeDirectCpu<0x80000108u>(ctx);", "InvokeDirectCpu<0x80000108u>(ctx);"},
        {"InvokeDirectCpu<0x80000110u>(ctx);", "InvokeDirectCpu<0x80000110u>(ctx);"},
        {"InvokeDirectCpu<0x80000200u>(ctx);", "InvokeDirectCpu<0x80000200u>(ctx);"},
        {"InvokeDirectCpu<0x80000100u>(context);", "InvokeDirectCpu<0x80000100u>(context);"},
    };
    for (const Case& c : cases) EXPECT_EQ(Emitter::LowerStableDirectCalls(c.Source, traits), c.Lowered) << c.Source;

    traits[0x80000100u] = BaseTrait("plain", 0x00004002u);
    EXPECT_EQ(Emitter::BuildTraitsHeader(traits, "label"),
              "#pragma once\r\n// Kavrel-owned direct-call traits: label.\r\n"
              "ZUL_TRANSLATED_TRAIT(80000100, plain, 0x00004002u);\r\n"
              "ZUL_TRANSLATED_TRAIT(80000104, writes_f16, 0x00010000u);\r\n"
              "ZUL_TRANSLATED_TRAIT(8000010C, override, 0xFFFFFFFFu);\r\n"
              "ZUL_TRANSLATED_TRAIT(80000110, native_symbol, 0x00000000u);\r\n");
    EXPECT_EQ(Emitter::BuildTraitsHeader({}, "label"), "#pragma once\r\n// Kavrel-owned direct-call traits: label.\r\n");
}

TEST(BuildShardWriters, DispatchTableIndexesPagesOfEachSegment) {
    TempDirectory temp{"kavrel-dispatch"};
    Emitter::TraitMap traits;
    traits[0x80003010u] = BaseTrait("b", 0x00004002u, false);
    traits[0x80003000u] = BaseTrait("a", 0xFFFFFFFFu, true);
    traits[0x80005FFCu] = BaseTrait("c", 0xFFFFFFFFu, false);
    traits[0x80004000u] = Emitter::Trait{false, true, 0, true, std::nullopt, "native"};
    const fs::path path = Emitter::WriteIndirectDispatchTable(temp.Path(), "base", traits);
    EXPECT_EQ(path.parent_path().filename(), "base_dispatch");
    const std::string text = ReadTextFile(path);
    std::string expected =
        "// Kavrel-owned immutable indirect dispatch table; do not edit.\r\n#include \"guest_abi/guest_abi.h\"\r\n"
        "#include <iterator>\r\n"
        "extern \"C\" void a(CpuContext* ctx);\r\nextern \"C\" void b(CpuContext* ctx);\r\n"
        "extern \"C\" void c(CpuContext* ctx);\r\n"
        "namespace {\r\nconst RawDispatchRecord kEntries[] = {\r\n"
        "    {0x80003000u, &a, 0x00000000u, false},\r\n    {0x80003010u, &b, 0x00004000u, false},\r\n"
        "    {0x80005FFCu, &c, 0xFFFFC000u, false},\r\n};\r\n"
        "const StaticIndirectDispatchPage kPages_80[] = {\r\n    {0u, 2u, 0u},\r\n    {0u, 0u, 0u},\r\n"
        "    {2u, 1u, 0u},\r\n};\r\nconst StaticIndirectDispatchSegment kSegments[256] = {\r\n";
    for (int segment = 0; segment < 256; ++segment) {
        expected += segment == 0x80 ? "    {kPages_80, 0x003u, 3u},\r\n" : "    {nullptr, 0u, 0u},\r\n";
    }
    expected += "};\r\nconst StaticIndirectDispatchTable kTable{\"base\", kSegments, kEntries, std::size(kEntries)};\r\n"
                "const StaticIndirectDispatchTableRegistrar kRegistrar(&kTable);\r\n} // namespace\r\n";
    EXPECT_EQ(text, expected);
    EXPECT_TRUE(path.filename().string().starts_with("indirect_dispatch_"));

    Emitter::TraitMap unavailable;
    unavailable[0x80003000u] = Emitter::Trait{false, true, 0, true, std::nullopt, "native"};
    unavailable[0x80003004u] = Emitter::Trait{true, true, 0, false, "n", "Native"};
    EXPECT_EQ(ThrownMessage<InvalidDataError>(
                  [&] { Emitter::WriteIndirectDispatchTable(temp.Path(), "base", unavailable); }),
              "Profile 'base' has no verified translated indirect dispatch entries.");
}

TEST(BuildShardWriters, RegistrationShardsUseOnlyAsManyBinsAsFunctions) {
    TempDirectory temp{"kavrel-registration"};
    std::vector<Emitter::FunctionRecord> records{Record(0x80000000u), Record(0x80000001u), Record(0x80000002u)};
    records[2].PreservesNonvolatileFprs = true;
    records[2].NonvolatileFprWriteMask = 0x00004000u;
    records[2].RegistrationName = "name\"with\\quote";
    Emitter::TraitMap traits;
    traits[0x80000001u] = Emitter::Trait{false, false, 0, true, std::nullopt, "native"};
    const auto paths = Emitter::WriteRegistrationShards(temp.Path(), "base", records, traits, 16);
    ASSERT_EQ(paths.size(), 3u);
    EXPECT_TRUE(paths[0].filename().string().starts_with("registration_00_"));
    EXPECT_TRUE(paths[2].filename().string().starts_with("registration_02_"));
    EXPECT_EQ(paths[1].parent_path().filename(), "base_registration");
    // Bins by a hash of the address: 0x80000001 lands in bin 2, 0x80000002 in bin 0.
    EXPECT_EQ(ReadTextFile(paths[2]),
              "// Kavrel-owned bulk registration; do not edit.\r\n#include \"guest_abi/guest_abi.h\"\r\n"
              "#include <cstddef>\r\n#include <iterator>\r\nextern \"C\" void func_80000001(CpuContext* ctx);\r\nnamespace {\r\n"
              "const BulkTranslatedFunctionRecord kRecords[] = {\r\n"
              "    {0x80000001u, \"func_80000001\", &func_80000001, FunctionKind::BaseTranslated, false, 0x00000000u, "
              "0u, 0ull, true},\r\n};\r\n"
              "const BulkTranslatedFunctionRegistrar kRegistrar(kRecords, std::size(kRecords));\r\n} // namespace\r\n");
    EXPECT_NE(ReadTextFile(paths[0]).find("{0x80000002u, \"name\\\"with\\\\quote\", &func_80000002, "
                                          "FunctionKind::BaseTranslated, true, 0x00004000u, 0u, 0ull, false},"),
              std::string::npos);
}

// ---- The whole emitter ----

TEST(TranslatedBuildShardEmitter, WritesTheGraphAndKeepsNamesAndBytesWhileNothingChanges) {
    ShardWorkspace workspace;
    auto functions = SmallProgram(12);
    functions[3].WithBuild = false;  // read from the registration line and the calls in the text
    workspace.Write(functions);
    auto options = workspace.Options();
    options.BaseShardCount = 4;
    options.RegistrationShardCount = 3;
    const TranslatedBuildShardResult first = Emitter::Emit(options);
    EXPECT_EQ(first.BaseFunctionCount, 12);
    EXPECT_EQ(first.ActiveBaseFunctionCount, 12);
    EXPECT_EQ(first.BaseShardCount, 4);
    EXPECT_FALSE(first.BaseCommonBoundariesReused);
    ASSERT_TRUE(first.BaseCommonShardMapPath);
    EXPECT_EQ(*first.BaseCommonShardMapPath, workspace.Output / "base_common_shard_map.json");
    ASSERT_TRUE(first.BaseCommonBalance);
    EXPECT_EQ(first.BaseCommonBalance->ShardCount, 4);
    EXPECT_EQ(FilesIn(workspace.Output / "base_common").size(), 8u);
    EXPECT_EQ(FilesIn(workspace.Output / "base_registration").size(), 3u);
    EXPECT_EQ(FilesIn(workspace.Output / "base_dispatch").size(), 1u);

    // One shard: its functions in order, registrations gone, calls of translated functions lowered.
    const auto shards = FilesIn(workspace.Output / "base_common");
    const std::string shard = ReadTextFile(workspace.Output / "base_common" / shards[0]);
    EXPECT_TRUE(shard.starts_with("// Kavrel-owned content-addressed aggregate shard; do not edit.\r\n"
                                  "#include \"guest_abi/guest_abi.h\"\r\n#include \"" +
                                  shards[0].substr(0, shards[0].size() - 4) + "_traits.h\"\r\n"
                                  "#define ZUL_STATIC_TRANSLATED_CALL(Target, Entry, Context) do { Entry(Context); } "
                                  "while (false)\r\n#line 1 \"80003000.cpp\"\r\n#include <cstdint>\r\n"))
        << shard;
    EXPECT_TRUE(shard.ends_with("#undef ZUL_STATIC_TRANSLATED_CALL\r\n"));
    EXPECT_EQ(shard.find("RECOMP_REGISTRATION"), std::string::npos);
    EXPECT_NE(shard.find("RECOMP_GUEST_ABI"), std::string::npos);
    EXPECT_NE(shard.find("ZUL_STATIC_TRANSLATED_CALL(0x80003000u, func_80003000, ctx);"), std::string::npos);
    EXPECT_EQ(shard.find("InvokeDirectCpu"), std::string::npos);

    // Every path from the fragment's own folder: a copy of the project folder builds its own files.
    const std::string cmake = ReadTextFile(workspace.Output / "shards.cmake");
    EXPECT_TRUE(cmake.starts_with("# Kavrel-owned stable shard graph; do not edit.\r\n"
                                  "set(ZUL_TRANSLATED_SHARD_ROOT \"${CMAKE_CURRENT_LIST_DIR}\")\r\n"
                                  "set(ZUL_BASE_FUNCTION_COUNT 12)\r\n"))
        << cmake;
    EXPECT_NE(cmake.find("set(ZUL_BASE_COMMON_SHARDS\r\n  \"${CMAKE_CURRENT_LIST_DIR}/base_common/shard_"),
              std::string::npos);
    EXPECT_NE(cmake.find("set(ZUL_BASE_PORTABLE_SENSITIVE_SHARDS\r\n)\r\n"), std::string::npos);
    EXPECT_EQ(cmake.find(workspace.Root().string()), std::string::npos) << cmake;
    // It names the metadata it was emitted from and the digest of its bytes, and the function files
    // with theirs, which a configure compares (OutputFormatsOracle runs it, the ShardProject test
    // builds with it).
    const auto emittedFrom = [&] {
        std::string text = "get_filename_component(ZUL_BASE_TRANSLATION_METADATA "
                           "\"${zul_shard_folder}/../base_translation_output.json\" ABSOLUTE)\r\n"
                           "set(ZUL_BASE_TRANSLATION_METADATA_SHA256 \"" +
                           ChecksumUtilities::Sha256Hex(ReadTextFile(workspace.Metadata)) + "\")\r\n";
        return text;
    };
    EXPECT_NE(cmake.find(emittedFrom()), std::string::npos) << cmake;
    std::string files = "get_filename_component(ZUL_BASE_FUNCTIONS_DIRECTORY \"${zul_shard_folder}/../functions\" "
                        "ABSOLUTE)\r\nset(ZUL_BASE_FUNCTION_FILES\r\n";
    for (const auto& function : functions) files += "  \"" + ShardWorkspace::RelativePathOf(function.Entry) + "\"\r\n";
    files += ")\r\nset(ZUL_BASE_FUNCTION_FILE_SHA256\r\n";
    for (const auto& function : functions) {
        files += "  \"" + ChecksumUtilities::Sha256Hex(ShardWorkspace::SourceOf(function)) + "\"\r\n";
    }
    files += ")\r\nset(ZUL_BASE_FUNCTIONS_DIRECTORY_OTHER_FILES\r\n)\r\n";
    EXPECT_NE(cmake.find(files), std::string::npos) << cmake;

    // A second run: same result, boundaries reused, not one byte or modification time changed.
    const auto before = Snapshot(workspace.Output);
    std::map<std::string, fs::file_time_type> times;
    for (const auto& [name, text] : before) times[name] = fs::last_write_time(workspace.Output / name);
    const TranslatedBuildShardResult second = Emitter::Emit(options);
    EXPECT_TRUE(second.BaseCommonBoundariesReused);
    EXPECT_EQ(second.BaseCommonBalance, first.BaseCommonBalance);
    EXPECT_EQ(Snapshot(workspace.Output), before);
    for (const auto& [name, time] : times) EXPECT_EQ(fs::last_write_time(workspace.Output / name), time) << name;

    // One changed function renames its shard (and the shard of its caller, whose trait input is
    // unchanged, keeps its name); the old files are pruned.
    functions[11].Body = "    ctx->gpr[4] = 2;\r\n";
    workspace.Write(functions);
    Emitter::Emit(options);
    EXPECT_NE(ReadTextFile(workspace.Output / "shards.cmake").find(emittedFrom()), std::string::npos);
    const auto after = FilesIn(workspace.Output / "base_common");
    ASSERT_EQ(after.size(), 8u);
    std::vector<std::string> kept;
    std::set_intersection(shards.begin(), shards.end(), after.begin(), after.end(), std::back_inserter(kept));
    EXPECT_EQ(kept.size(), 6u);
}

// A recorded boundary table is reused only while every shard it describes receives a function: a
// table with the right count but from another program once collapsed the graph into one shard.
TEST(TranslatedBuildShardEmitter, ABoundaryTableThatLeavesAShardEmptyIsReplaced) {
    ShardWorkspace workspace;
    workspace.Write(SmallProgram(12));
    auto options = workspace.Options();
    options.BaseShardCount = 4;
    const fs::path map = workspace.Output / "base_common_shard_map.json";
    const auto recorded = [&](const std::vector<std::uint32_t>& starts) {
        Emitter::ShardBoundaryTable table;
        table.StartAddresses = starts;
        fs::create_directories(workspace.Output);
        Emitter::WriteShardBoundaryTable(map, "base_common", table);
    };
    struct Case {
        std::vector<std::uint32_t> Starts;
        bool Reused;
    };
    const Case cases[] = {
        {{0x80003000u, 0x90000000u, 0x90000010u, 0x90000020u}, false},  // three shards above every function
        {{0x80003000u, 0x80003010u, 0x80003040u, 0x80003100u}, false},  // one shard between two functions
        {{0x70000000u, 0x80003040u, 0x80003100u, 0x800031C0u}, true},   // bin 0 also takes what lies below
    };
    for (const Case& c : cases) {
        recorded(c.Starts);
        const TranslatedBuildShardResult result = Emitter::Emit(options);
        EXPECT_EQ(result.BaseCommonBoundariesReused, c.Reused) << std::hex << c.Starts[1];
        EXPECT_EQ(result.BaseShardCount, 4);
    }
}

TEST(TranslatedBuildShardEmitter, PruningTouchesOnlyTheGeneratedNamesInItsOwnFolders) {
    ShardWorkspace workspace;
    workspace.Write(SmallProgram(3));
    // --out pointing at a folder that holds other things.
    const fs::path out = workspace.Root();
    const std::vector<fs::path> userFiles{
        out / "main.cpp",
        out / "src" / "game.cpp",
        out / "src" / "shard_0123456789abcdef01234567.cpp",
        out / "base_common" / "notes.h",
        out / "base_common" / "shard_helpers.cpp",
        out / "base_registration" / "registration_custom.cpp",
        out / "base_dispatch" / "indirect_dispatch_table.cpp",
        out / "base_dispatch" / "indirect_dispatch_0123456789abcdef.txt",
    };
    const std::vector<fs::path> staleFiles{
        out / "base_common" / "shard_0123456789abcdef01234567.cpp",
        out / "base_common" / "shard_0123456789ABCDEF01234567_traits.H",
        out / "base_registration" / "registration_07_0123456789abcdef.cpp",
        out / "base_dispatch" / "indirect_dispatch_0123456789abcdef.cpp",
    };
    for (const auto& path : userFiles) {
        fs::create_directories(path.parent_path());
        kavrel::testing::WriteTextFile(path, "// mine\n");
    }
    for (const auto& path : staleFiles) kavrel::testing::WriteTextFile(path, "// stale\n");
    auto options = workspace.Options();
    options.OutputDirectory = out;
    Emitter::Emit(options);
    for (const auto& path : userFiles) {
        EXPECT_TRUE(fs::exists(path)) << path;
        EXPECT_EQ(ReadTextFile(path), "// mine\n") << path;
    }
    for (const auto& path : staleFiles) EXPECT_FALSE(fs::exists(path)) << path;
    EXPECT_TRUE(fs::exists(workspace.Metadata));
    EXPECT_EQ(FilesIn(workspace.Functions).size(), 3u);
}

TEST(TranslatedBuildShardEmitter, NativeRegistrationsDecideWhatIsActiveCalledDirectlyAndDispatched) {
    ShardWorkspace workspace;
    auto functions = SmallProgram(4);  // each calls the one before
    workspace.Write(functions);
    RuntimeNativeIndex index;
    // 0x80003040 replaced by the runtime: not active. 0x80003080 has a native winner that keeps the
    // translation: active, dynamically dispatched. 0x80009000 is a translated override.
    index.Registrations = {
        RuntimeNativeRegistration{0x80003040u, "native_replacement", "a.cpp", false, true},
        RuntimeNativeRegistration{0x80003080u, "native_hook", "b.cpp", false, false},
        RuntimeNativeRegistration{0x80009000u, "override_first", "c.cpp", true, true},
        RuntimeNativeRegistration{0x80009000u, "override_second", "d.cpp", true, true},
    };
    auto options = workspace.Options(index);
    options.BaseShardCount = 1;
    options.RegistrationShardCount = 1;
    const auto result = Emitter::Emit(options);
    EXPECT_EQ(result.BaseFunctionCount, 4);
    EXPECT_EQ(result.ActiveBaseFunctionCount, 3);

    const auto shardNames = FilesIn(workspace.Output / "base_common");
    ASSERT_EQ(shardNames.size(), 2u);
    const std::string shard = ReadTextFile(workspace.Output / "base_common" / shardNames[0]);
    const std::string traits = ReadTextFile(workspace.Output / "base_common" / shardNames[1]);
    EXPECT_EQ(shard.find("func_80003040("), std::string::npos);
    EXPECT_NE(shard.find("InvokeDirectCpu<0x80003040u>(ctx);"), std::string::npos);  // excluded: no trait
    EXPECT_NE(shard.find("InvokeDirectCpu<0x80003080u>(ctx);"), std::string::npos);  // native winner
    // The only calls go to the excluded function (no trait) and to the native winner (no line).
    EXPECT_EQ(traits, "#pragma once\r\n// Kavrel-owned direct-call traits: profile-neutral shared base.\r\n");

    const std::string registration =
        ReadTextFile(workspace.Output / "base_registration" / FilesIn(workspace.Output / "base_registration")[0]);
    EXPECT_NE(registration.find("{0x80003080u, \"func_80003080\", &func_80003080, FunctionKind::BaseTranslated, "
                                "true, 0x00000000u, 0u, 0ull, true},"),
              std::string::npos);
    EXPECT_EQ(registration.find("80003040"), std::string::npos);
    const std::string dispatch =
        ReadTextFile(workspace.Output / "base_dispatch" / FilesIn(workspace.Output / "base_dispatch")[0]);
    EXPECT_NE(dispatch.find("    {0x80003000u, &func_80003000, 0x00000000u, false},\r\n"
                            "    {0x800030C0u, &func_800030C0, 0x00000000u, false},\r\n"
                            "    {0x80009000u, &override_first, 0xFFFFC000u, false},\r\n"),
              std::string::npos)
        << dispatch;
}

// A call of a native function takes back every register, whatever the index says the body writes:
// the graph has nothing to check, so a call of a native function whose effects the index calls
// precise stays the plain call, and the graph (its shards and registration sources, names and
// bytes) is the one of an index without effects.
TEST(TranslatedBuildShardEmitter, CallsOfNativeFunctionsAreThePlainCallWhateverTheirEffects) {
    Emitter::TraitMap traits;
    traits[0x80000100u] = BaseTrait("plain");
    // A native function that keeps the translation beside it (an _AS form) is called by address.
    traits[0x80000010u] = Emitter::Trait{false, true, 0, true, std::nullopt, "native"};
    EXPECT_EQ(Emitter::LowerStableDirectCalls("InvokeDirectCpu<0x80000010u>(ctx);", traits),
              "InvokeDirectCpu<0x80000010u>(ctx);");
    EXPECT_EQ(Emitter::LowerStableDirectCalls("InvokeDirectCpu<0x80000100u>(ctx);", traits),
              "ZUL_STATIC_TRANSLATED_CALL(0x80000100u, plain, ctx);");

    // 0x80003000 calls Twice (precise or complete) and the complete Keep; 0x80003040 calls neither.
    const auto emit = [](std::optional<bool> precise, ShardWorkspace& workspace) {
        workspace.Write({{.Entry = 0x80003000u, .Calls = {0x80000010u, 0x80000020u}}, {.Entry = 0x80003040u}});
        fs::create_directories(workspace.Root() / "runtime" / "src");
        kavrel::testing::WriteTextFile(workspace.Root() / "runtime" / "src" / "twice.cpp",
                                       "#include \"guest_abi/guest_abi.h\"\n\nvoid Twice(CpuContext* ctx) { "
                                       "ctx->gpr[3] *= 3; }\nREGISTER_NATIVE_FUNCTION(0x80000010, Twice);\n");
        RuntimeNativeIndex index;
        if (precise) {
            index.Registrations = {{0x80000010u, "Twice", "twice.cpp", false, true},
                                   {0x80000020u, "Keep", "keep.cpp", false, true}};
            analysis::contracts::GuestAbiContract twice;
            twice.GprReadBeforeWriteMask = twice.GprPossibleWriteMask = twice.GprReturnMask = 0x8;
            twice.CrPossibleWriteMask = 0x81;
            twice.MayWriteLr = true;
            index.Effects = {{0x80000010u, twice, *precise},
                             {0x80000020u, analysis::native::RuntimeNativeGuestEffectAnalyzer::CompleteContextContract(
                                               analysis::contracts::GuestCallBoundaryFlags::None),
                              false}};
        }
        auto options = precise ? workspace.Options(index) : workspace.Options();
        options.BaseShardCount = 2;
        Emitter::Emit(options);
    };
    ShardWorkspace plain;
    emit(std::nullopt, plain);
    for (const bool precise : {true, false}) {
        SCOPED_TRACE(precise ? "precise" : "complete");
        ShardWorkspace workspace;
        emit(precise, workspace);
        for (const std::string_view folder : {"base_common", "base_registration"}) {
            EXPECT_EQ(FilesIn(workspace.Output / folder), FilesIn(plain.Output / folder));
            for (const std::string& name : FilesIn(workspace.Output / folder)) {
                EXPECT_EQ(ReadTextFile(workspace.Output / folder / name), ReadTextFile(plain.Output / folder / name))
                    << name;
            }
        }
    }
}

// A function the runtime replaces after the translation gave it state-free forms: its callers still
// name them (in a branch never taken), so the graph defines them, as stand-ins that abort.
TEST(TranslatedBuildShardEmitter, StateFreeFormsOfReplacedFunctionsGetStandIns) {
    using codegen::StateFreeAbi;
    analysis::contracts::GuestAbiContract three;  // r3, f1 in; r3, r4, f1 out: a result structure
    three.GprReadBeforeWriteMask = 0x8;
    three.GprPossibleWriteMask = 0x18;
    three.FprPossibleWriteMask = 0x2;
    analysis::contracts::GuestAbiContract one;  // r3 in and out
    one.GprReadBeforeWriteMask = 0x8;
    one.GprPossibleWriteMask = 0x8;
    const auto definition = [](const analysis::contracts::GuestAbiContract& contract, std::string_view symbol,
                               bool entryVariant) {
        std::string text = "\r\n";
        StateFreeAbi::AppendResultDeclaration(text, 0x80003040u, contract);
        text += StateFreeAbi::DefinitionHead(0x80003040u, symbol, contract, entryVariant) + "\r\n{\r\n    body;\r\n}\r\n";
        return text + StateFreeAbi::AbiLine(0x80003040u, symbol, contract) + "\r\n";
    };
    ShardWorkspace workspace;
    auto functions = SmallProgram(3);
    functions[1].After = definition(three, "func_80003040_statefree", false) + definition(one, "func_80003040_v0", true);
    workspace.Write(functions);
    RuntimeNativeIndex index;
    index.Registrations = {RuntimeNativeRegistration{0x80003040u, "Replaced", "a.cpp", false, true}};
    const auto registrationFolder = [&] { return FilesIn(workspace.Output / "base_registration"); };

    Emitter::Emit(workspace.Options(index));
    const auto names = registrationFolder();
    const auto stubs = std::find_if(names.begin(), names.end(),
                                    [](const std::string& name) { return name.starts_with("excluded_state_free_"); });
    ASSERT_NE(stubs, names.end());
    EXPECT_EQ(ReadTextFile(workspace.Output / "base_registration" / *stubs),
              "// Kavrel-owned stand-ins for the state-free forms of functions the runtime replaces; do not edit.\r\n"
              "// Their callers test a replaced function's state-free path before taking it, and it is never\r\n"
              "// available; an unoptimised build still links the names the untaken branches call.\r\n"
              "#include \"guest_abi/guest_abi.h\"\r\n"
              "#include <cstdlib>\r\n"
              "#ifndef ZUL_STATE_FREE_RESULT_80003040_DEFINED\r\n"
              "#define ZUL_STATE_FREE_RESULT_80003040_DEFINED 1\r\n"
              "struct ZulStateFreeResult_80003040 {\r\n"
              "    uint32_t r3;\r\n"
              "    uint32_t r4;\r\n"
              "    PPC_FPR f1;\r\n"
              "};\r\n"
              "#endif\r\n"
              "extern \"C\" ZulStateFreeResult_80003040 func_80003040_statefree(uint32_t, PPC_FPR)\r\n"
              "{\r\n    std::abort();\r\n}\r\n"
              "extern \"C\" uint64_t func_80003040_v0(uint32_t)\r\n"
              "{\r\n    std::abort();\r\n}\r\n");
    EXPECT_NE(ReadTextFile(workspace.Output / "shards.cmake").find("/base_registration/" + *stubs + "\""),
              std::string::npos);

    // Without the replacement nothing needs standing in for, and the earlier stand-ins go.
    Emitter::Emit(workspace.Options());
    for (const std::string& name : registrationFolder()) EXPECT_FALSE(name.starts_with("excluded_state_free_")) << name;
}

TEST(TranslatedBuildShardEmitter, RefusesBadInputsNamingTheFileOrItem) {
    struct Case {
        const char* Name;
        std::function<void(ShardWorkspace&, TranslatedBuildShardOptions&)> Arrange;
        std::string Expected;  // "{root}" is the workspace
    };
    const auto rewrite = [](const fs::path& path, const std::string& text) { kavrel::testing::WriteTextFile(path, text); };
    // Rewrites the metadata with entry `index` (in address order) changed.
    const auto editEntry = [](ShardWorkspace& w, std::size_t index,
                              const std::function<void(BaseTranslationFunctionMetadata&)>& edit) {
        const auto metadata = BaseTranslationOutputMetadataFile::Read(w.Metadata);
        auto entries = metadata.Functions;
        edit(entries.at(index));
        BaseTranslationOutputMetadataFile::WriteIfChangedAtomic(
            w.Metadata, BaseTranslationOutputMetadata::Create(std::move(entries), TranslationQualityMetadata{},
                                                              std::nullopt, std::nullopt));
    };
    const auto entryError = [](std::uint32_t entry, const std::string& detail) {
        return "Function 0x" + FormatHex8(entry) + " in '{root}/generated/base_translation_output.json': " + detail +
               "; run the translation again.";
    };
    // Rewrites the metadata without the entry of `entryPoint`, as if it had been deleted by hand.
    const auto removeEntry = [](ShardWorkspace& w, std::uint32_t entryPoint) {
        auto entries = BaseTranslationOutputMetadataFile::Read(w.Metadata).Functions;
        std::erase_if(entries, [entryPoint](const auto& e) { return e.EntryPoint == entryPoint; });
        BaseTranslationOutputMetadataFile::WriteIfChangedAtomic(
            w.Metadata, BaseTranslationOutputMetadata::Create(std::move(entries), TranslationQualityMetadata{},
                                                              std::nullopt, std::nullopt));
    };
    // 0x80003080 calls the state-free form `called` of 0x80003040 (declared at its head, tested for
    // availability, with the dispatching call as the other branch), and 0x80003040 defines `defined`,
    // as the emitter writes them.
    const auto stateFree = [](std::string_view called, std::string_view defined, bool calls = true) {
        analysis::contracts::GuestAbiContract contract;  // r3 in and out
        contract.GprReadBeforeWriteMask = 0x8;
        contract.GprPossibleWriteMask = 0x8;
        auto functions = SmallProgram(3);
        functions[1].After = codegen::StateFreeAbi::DefinitionHead(0x80003040u, defined, contract, false) +
                             "\r\n{\r\n    return native_r3;\r\n}\r\n";
        functions[2].Head = codegen::StateFreeAbi::ExternDeclaration(0x80003040u, called, contract) + "\r\n\r\n";
        const std::string call = "        const auto result = " + std::string(called) + "(ctx->gpr[3]);\r\n";
        functions[2].Body =
            "    if (ZulStateFreeAbiEnabled(0x80003040u) && KnownTranslatedCpuCall<0x80003040u>::kAvailable) {\r\n" +
            (calls ? call : "") + "    } else {\r\n        InvokeDirectCpu<0x80003040u>(ctx);\r\n    }\r\n";
        return functions;
    };
    const Case cases[] = {
        {"stale function file",
         [&](ShardWorkspace& w, TranslatedBuildShardOptions&) {
             rewrite(w.Functions / "80003040.cpp", ShardWorkspace::SourceOf({0x80003040u, {0x80003000u}}) + " ");
             rewrite(w.Functions / "80003080.cpp", "changed");
         },
         "InvalidDataError: Function file '{root}/generated/functions/80003040.cpp' does not match the translation "
         "metadata (size or SHA-256 differs); run the translation again."},
        {"same size, other bytes",
         [&](ShardWorkspace& w, TranslatedBuildShardOptions&) {
             std::string text = ShardWorkspace::SourceOf({0x80003080u, {0x80003040u}});
             text[text.find("+ 1")] = '-';
             rewrite(w.Functions / "80003080.cpp", text);
         },
         "InvalidDataError: Function file '{root}/generated/functions/80003080.cpp' does not match the translation "
         "metadata (size or SHA-256 differs); run the translation again."},
        {"function file missing",
         [&](ShardWorkspace& w, TranslatedBuildShardOptions&) { fs::remove(w.Functions / "80003000.cpp"); },
         "FileNotFoundError: Function file '{root}/generated/functions/80003000.cpp' that the translation metadata "
         "'{root}/generated/base_translation_output.json' lists does not exist; run kavrel translate-recursive with "
         "--output-metadata '{root}/generated/base_translation_output.json', then kavrel emit-build-shards."},
        {"symbol that is no identifier",
         [&](ShardWorkspace& w, TranslatedBuildShardOptions&) {
             auto functions = SmallProgram(3);
             functions[1].Symbol = "f(); system(\"x\"); void g";
             w.Write(functions);
         },
         "InvalidDataError: Invalid C++ symbol 'f(); system(\"x\"); void g' for function 0x80003040 in "
         "'{root}/generated/base_translation_output.json'."},
        {"symbol that is a keyword",
         [&](ShardWorkspace& w, TranslatedBuildShardOptions&) {
             auto functions = SmallProgram(3);
             functions[1].Symbol = "int";
             w.Write(functions);
         },
         "InvalidDataError: Invalid C++ symbol 'int' for function 0x80003040 in "
         "'{root}/generated/base_translation_output.json'."},
        {"one symbol for two functions",
         [&](ShardWorkspace& w, TranslatedBuildShardOptions&) {
             auto functions = SmallProgram(3);
             functions[1].Symbol = "shared";
             functions[2].Symbol = "shared";
             w.Write(functions);
         },
         "InvalidDataError: Duplicate C++ symbol 'shared' for functions 0x80003040 and 0x80003080 in "
         "'{root}/generated/base_translation_output.json'."},
        // Metadata that contradicts itself or the text it describes (a damaged or edited file).
        {"symbol in the default form of another address",
         [&](ShardWorkspace& w, TranslatedBuildShardOptions&) {
             editEntry(w, 1, [](BaseTranslationFunctionMetadata& e) { e.Build->Symbol = "func_80013040"; });
         },
         "InvalidDataError: " + entryError(0x80003040u, "symbol 'func_80013040' names another address")},
        {"symbol the registration line does not have",
         [&](ShardWorkspace& w, TranslatedBuildShardOptions&) {
             editEntry(w, 1, [](BaseTranslationFunctionMetadata& e) { e.Build->Symbol = "renamed"; });
         },
         "InvalidDataError: " +
             entryError(0x80003040u, "symbol 'renamed' does not match the registration line's 'func_80003040' in "
                                     "'{root}/generated/functions/80003040.cpp'")},
        {"entry point the registration line does not have",
         [&](ShardWorkspace& w, TranslatedBuildShardOptions&) {
             auto functions = SmallProgram(3);
             functions[1].Symbol = "named";  // a map's name: it does not tell the address
             w.Write(functions);
             editEntry(w, 1, [](BaseTranslationFunctionMetadata& e) { e.EntryPoint = 0x80003044u; });
         },
         "InvalidDataError: " + entryError(0x80003044u, "the entry point does not match the registration line's "
                                                        "0x80003040 in '{root}/generated/functions/80003040.cpp'")},
        {"path in the default form of another address",
         [&](ShardWorkspace& w, TranslatedBuildShardOptions&) {
             fs::rename(w.Functions / "80003040.cpp", w.Functions / "func_80003044.cpp");
             editEntry(w, 1, [](BaseTranslationFunctionMetadata& e) { e.RelativePath = "func_80003044.cpp"; });
         },
         "InvalidDataError: " + entryError(0x80003040u, "path 'func_80003044.cpp' names another address")},
        {"mask the registration line does not have",
         [&](ShardWorkspace& w, TranslatedBuildShardOptions&) {
             editEntry(w, 1, [](BaseTranslationFunctionMetadata& e) {
                 e.Build->PreservesNonvolatileFprs = false;
                 e.Build->NonvolatileFprWriteMask = 0x00004000u;
             });
         },
         "InvalidDataError: " + entryError(0x80003040u, "non-volatile FPR write mask 0x00004000 does not match the "
                                                        "registration line's 0x00000000 (preserved) in "
                                                        "'{root}/generated/functions/80003040.cpp'")},
        {"mask of volatile registers",
         [&](ShardWorkspace& w, TranslatedBuildShardOptions&) {
             editEntry(w, 1, [](BaseTranslationFunctionMetadata& e) {
                 e.Build->PreservesNonvolatileFprs = false;
                 e.Build->NonvolatileFprWriteMask = 0x00000002u;
             });
         },
         "InvalidDataError: " + entryError(0x80003040u, "non-volatile FPR write mask 0x00000002 names volatile FPRs")},
        {"preserved with a mask",
         [&](ShardWorkspace& w, TranslatedBuildShardOptions&) {
             editEntry(w, 1, [](BaseTranslationFunctionMetadata& e) { e.Build->NonvolatileFprWriteMask = 0x80000000u; });
         },
         "InvalidDataError: " +
             entryError(0x80003040u, "non-volatile FPRs marked preserved with the write mask 0x80000000")},
        {"dropped dependency",
         [&](ShardWorkspace& w, TranslatedBuildShardOptions&) {
             editEntry(w, 1, [](BaseTranslationFunctionMetadata& e) { e.Build->DirectCallDependencies.clear(); });
         },
         "InvalidDataError: " + entryError(0x80003040u, "direct call dependencies none do not match the direct calls "
                                                        "0x80003000 in '{root}/generated/functions/80003040.cpp'")},
        {"guest-ABI comment the marker line does not have",
         [&](ShardWorkspace& w, TranslatedBuildShardOptions&) {
             editEntry(w, 1, [](BaseTranslationFunctionMetadata& e) { e.Build->GuestAbiComment->back() = '1'; });
         },
         "InvalidDataError: " + entryError(0x80003040u, "the guest-ABI comment does not match the marker line in "
                                                        "'{root}/generated/functions/80003040.cpp'")},
        {"digest in upper case",
         [&](ShardWorkspace& w, TranslatedBuildShardOptions&) {
             editEntry(w, 1, [](BaseTranslationFunctionMetadata& e) {
                 std::transform(e.Sha256.begin(), e.Sha256.end(), e.Sha256.begin(),
                                [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
             });
         },
         "{upper-case digest}"},
        {"local labels not above the entry",
         [&](ShardWorkspace& w, TranslatedBuildShardOptions&) {
             editEntry(w, 1, [](BaseTranslationFunctionMetadata& e) { e.LocalLabelAddresses = {0x80003048u, 0x80003044u}; });
         },
         "InvalidDataError: " + entryError(0x80003040u, "local label address 0x80003044 is not above the entry and the "
                                                        "labels before it")},
        // One bit of 0x80003048 flipped: ascending still, but no instruction starts there.
        {"local label between instructions",
         [&](ShardWorkspace& w, TranslatedBuildShardOptions&) {
             editEntry(w, 1, [](BaseTranslationFunctionMetadata& e) { e.LocalLabelAddresses = {0x80003044u, 0x80003049u}; });
         },
         "InvalidDataError: " + entryError(0x80003040u, "local label address 0x80003049 is not a multiple of 4, where "
                                                        "no instruction starts")},
        {"local label two bytes into an instruction",
         [&](ShardWorkspace& w, TranslatedBuildShardOptions&) {
             editEntry(w, 1, [](BaseTranslationFunctionMetadata& e) { e.LocalLabelAddresses = {0x8000304Au}; });
         },
         "InvalidDataError: " + entryError(0x80003040u, "local label address 0x8000304A is not a multiple of 4, where "
                                                        "no instruction starts")},
        {"negative estimate",
         [&](ShardWorkspace& w, TranslatedBuildShardOptions&) {
             editEntry(w, 1, [](BaseTranslationFunctionMetadata& e) { e.Build->EstimatedIrInstructions = -1; });
         },
         "InvalidDataError: " + entryError(0x80003040u, "estimated IR instruction count -1 is negative")},
        // Direct calls by name need a definition in the graph; dispatching calls find their target at
        // run time, as they must for a function whose translation was skipped.
        {"state-free callee left out of the metadata",
         [&](ShardWorkspace& w, TranslatedBuildShardOptions&) {
             w.Write(stateFree("func_80003040_statefree", "func_80003040_statefree"));
             removeEntry(w, 0x80003040u);
         },
         "InvalidDataError: " +
             entryError(0x80003080u, "the state-free function 'func_80003040_statefree' it calls in "
                                     "'{root}/generated/functions/80003080.cpp' is defined by no function the "
                                     "metadata lists")},
        {"call-site variant its callee does not define",
         [&](ShardWorkspace& w, TranslatedBuildShardOptions&) {
             w.Write(stateFree("func_80003040_statefree_v0", "func_80003040_statefree"));
         },
         "InvalidDataError: " +
             entryError(0x80003080u, "the state-free function 'func_80003040_statefree_v0' it calls in "
                                     "'{root}/generated/functions/80003080.cpp' is defined by no function the "
                                     "metadata lists")},
        {"state-free callee in the metadata",
         [&](ShardWorkspace& w, TranslatedBuildShardOptions&) {
             w.Write(stateFree("func_80003040_statefree", "func_80003040_statefree"));
         },
         "<none>"},
        {"state-free callee the runtime replaces",
         [&](ShardWorkspace& w, TranslatedBuildShardOptions& options) {
             w.Write(stateFree("func_80003040_statefree", "func_80003040_statefree"));
             RuntimeNativeIndex index;
             index.Registrations = {RuntimeNativeRegistration{0x80003040u, "Replaced", "a.cpp", false, true}};
             options.NativeIndex = std::make_shared<const RuntimeNativeIndex>(index);
         },
         "<none>"},
        {"state-free form declared, never called, callee left out",
         [&](ShardWorkspace& w, TranslatedBuildShardOptions&) {
             w.Write(stateFree("func_80003040_statefree", "func_80003040_statefree", false));
             removeEntry(w, 0x80003040u);
         },
         "<none>"},
        {"dispatching call of a function not in the metadata",
         [&](ShardWorkspace& w, TranslatedBuildShardOptions&) {
             auto functions = SmallProgram(3);
             functions[2].Calls = {0x80009990u};
             w.Write(functions);
         },
         "<none>"},
        {"override symbol that is no identifier",
         [&](ShardWorkspace&, TranslatedBuildShardOptions& options) {
             RuntimeNativeIndex index;
             index.Registrations = {RuntimeNativeRegistration{0x80009000u, "1st", "c.cpp", true, true}};
             options.NativeIndex = std::make_shared<const RuntimeNativeIndex>(index);
         },
         "InvalidDataError: Invalid C++ symbol '1st' for the translated override at 0x80009000 in the runtime "
         "native index."},
        {"unsupported instructions",
         [&](ShardWorkspace& w, TranslatedBuildShardOptions&) {
             w.Write(SmallProgram(3), 1);
             fs::remove(w.Functions / "80003000.cpp");  // refused before any source is read
         },
         "InvalidDataError: Release translation quality failure in '{root}/generated/base_translation_output.json': "
         "1 unsupported instruction(s), 0 invalid SSA function(s)."},
        {"metadata missing",
         [&](ShardWorkspace& w, TranslatedBuildShardOptions&) { fs::remove(w.Metadata); },
         "FileNotFoundError: Required shard input is missing. File name: "
         "'{root}/generated/base_translation_output.json'; translate-recursive writes it with --output-metadata, and "
         "--base-metadata names it where it lies elsewhere."},
        {"metadata is a FIFO",
         [&](ShardWorkspace& w, TranslatedBuildShardOptions&) {
             fs::remove(w.Metadata);
             ASSERT_TRUE(kavrel::testing::MakeSpecialFile(w.Metadata, kavrel::testing::SpecialFile::Fifo));
         },
         "IoError: Translation metadata '{root}/generated/base_translation_output.json' is a FIFO, not a regular "
         "file; remove it, then run kavrel translate-recursive with --output-metadata "
         "'{root}/generated/base_translation_output.json', then kavrel emit-build-shards."},
        {"functions directory missing",
         [&](ShardWorkspace&, TranslatedBuildShardOptions& options) { options.BaseFunctionsDirectory /= "gone"; },
         "DirectoryNotFoundError: {root}/generated/functions/gone: no such folder; it holds the function files of "
         "translate-recursive's --outdir, and --base-functions-dir names it where it lies elsewhere."},
        {"native directory missing without an index",
         [&](ShardWorkspace&, TranslatedBuildShardOptions& options) { options.NativeIndex = nullptr; },
         "DirectoryNotFoundError: {root}/runtime/src"},
        {"shard count",
         [&](ShardWorkspace&, TranslatedBuildShardOptions& options) { options.RegistrationShardCount = 0; },
         "ArgumentOutOfRangeError: Shard counts must be positive. (Parameter 'options')"},
    };
    for (const Case& c : cases) {
        ShardWorkspace workspace;
        workspace.Write(SmallProgram(3));
        auto options = workspace.Options();
        c.Arrange(workspace, options);
        std::string message = "<none>";
        try {
            Emitter::Emit(options);
        } catch (const InvalidDataError& error) {
            message = std::string("InvalidDataError: ") + error.what();
        } catch (const FileNotFoundError& error) {
            message = std::string("FileNotFoundError: ") + error.what();
        } catch (const DirectoryNotFoundError& error) {
            message = std::string("DirectoryNotFoundError: ") + error.what();
        } catch (const ArgumentOutOfRangeError& error) {
            message = std::string("ArgumentOutOfRangeError: ") + error.what();
        } catch (const IoError& error) {
            message = std::string("IoError: ") + error.what();
        } catch (const std::exception& error) {
            message = std::string("other: ") + error.what();
        }
        std::string expected = c.Expected;
        if (expected == "{upper-case digest}") {
            const auto metadata = BaseTranslationOutputMetadataFile::Read(workspace.Metadata);
            expected = "InvalidDataError: " + entryError(0x80003040u, "SHA-256 '" + metadata.Functions[1].Sha256 +
                                                                          "' is not in lower-case hexadecimal");
        }
        for (std::size_t at = expected.find("{root}"); at != std::string::npos; at = expected.find("{root}")) {
            expected.replace(at, 6, workspace.Root().string());
        }
        EXPECT_EQ(message, expected) << c.Name;
        if (std::string_view(c.Name) != "stale function file" && std::string_view(c.Name) != "same size, other bytes") {
            continue;
        }
        EXPECT_FALSE(fs::exists(workspace.Output / "base_common")) << c.Name << ": nothing is written before the check";
    }
}

// Without an index in the options, the emitter indexes the runtime's sources itself: through the
// caller's builder when given (called once, with the source folder), else by scanning the folder.
// Either way a native registration found there takes its function out of the translated set.
TEST(TranslatedBuildShardEmitter, BuildsTheNativeIndexFromTheSourcesWhenTheOptionsCarryNone) {
    for (const bool withBuilder : {false, true}) {
        SCOPED_TRACE(withBuilder ? "caller's builder" : "scanning the folder");
        ShardWorkspace workspace;
        workspace.Write(SmallProgram(4));
        auto options = workspace.Options();
        options.NativeIndex = nullptr;
        options.BaseShardCount = 1;
        options.RegistrationShardCount = 1;
        fs::create_directories(options.NativeSourceDirectory);
        kavrel::testing::WriteTextFile(options.NativeSourceDirectory / "natives.cpp",
                                       "void Replacement(CpuContext* ctx) {}\nREGISTER_NATIVE_FUNCTION(0x80003040, Replacement);\n");
        std::vector<fs::path> builderCalls;
        const Emitter::NativeIndexBuilder builder = [&builderCalls](const fs::path& directory) {
            builderCalls.push_back(directory);
            return RuntimeNativeIndexBuilder::Build(directory);
        };
        const auto result = withBuilder ? Emitter::Emit(options, builder) : Emitter::Emit(options);
        EXPECT_EQ(result.BaseFunctionCount, 4);
        EXPECT_EQ(result.ActiveBaseFunctionCount, 3);
        EXPECT_EQ(builderCalls, withBuilder ? std::vector<fs::path>{options.NativeSourceDirectory} : std::vector<fs::path>{});
        // The registration source alone, without the replaced function.
        const std::vector<std::string> registrations = FilesIn(workspace.Output / "base_registration");
        ASSERT_EQ(registrations.size(), 1u);
        EXPECT_EQ(ReadTextFile(workspace.Output / "base_registration" / registrations[0]).find("80003040"), std::string::npos);
    }
}

// Writes `sources` (one per function, in order) as the bundle "sources.bundle" beside the metadata.
fs::path WriteBundle(const ShardWorkspace& workspace, const std::vector<ShardTestFunction>& functions,
                     const std::vector<std::string>& sources) {
    const fs::path bundlePath = workspace.Metadata.parent_path() / "sources.bundle";
    auto writer = TranslationSourceBundle::CreateWriter(bundlePath, static_cast<std::int64_t>(functions.size()));
    for (std::size_t i = 0; i < functions.size(); ++i) {
        TranslationSourceBundleEntry entry;
        entry.EntryPoint = functions[i].Entry;
        entry.VirtualPath = ShardWorkspace::RelativePathOf(functions[i].Entry);
        entry.Source = sources[i];
        writer->Write(entry);
    }
    writer->Complete();
    return bundlePath;
}

// Points the workspace's metadata at "sources.bundle" (beside it) and removes the function files.
void UseTheBundle(const ShardWorkspace& workspace) {
    const auto metadata = BaseTranslationOutputMetadataFile::Read(workspace.Metadata);
    BaseTranslationOutputMetadataFile::WriteIfChangedAtomic(
        workspace.Metadata,
        BaseTranslationOutputMetadata::Create(metadata.Functions,
                                              metadata.Quality.value_or(TranslationQualityMetadata{}), std::nullopt,
                                              std::string("sources.bundle")));
    fs::remove_all(workspace.Functions);
    fs::create_directories(workspace.Functions);
}

std::vector<std::string> SourcesOf(const std::vector<ShardTestFunction>& functions) {
    std::vector<std::string> sources;
    for (const ShardTestFunction& function : functions) sources.push_back(ShardWorkspace::SourceOf(function));
    return sources;
}

// A metadata file that names its source bundle by a relative path finds the bundle beside itself,
// whatever the working folder, and takes every function's text from it (the function files are
// not needed, but those present must match); a bundle entry that disagrees with the metadata is
// refused.
TEST(TranslatedBuildShardEmitter, ReadsTheSourceBundleNamedRelativeToTheMetadata) {
    ShardWorkspace workspace;
    const auto functions = SmallProgram(3);
    workspace.Write(functions);
    const auto writeBundle = [&](const std::string& lastText) {
        std::vector<std::string> sources = SourcesOf(functions);
        sources.back() = lastText;
        return WriteBundle(workspace, functions, sources);
    };
    const fs::path bundlePath = writeBundle(ShardWorkspace::SourceOf(functions.back()));
    UseTheBundle(workspace);

    const fs::path previous = fs::current_path();
    fs::current_path(workspace.Root());
    auto options = workspace.Options();
    options.BaseShardCount = 1;
    options.RegistrationShardCount = 1;
    const auto result = Emitter::Emit(options);
    EXPECT_EQ(result.ActiveBaseFunctionCount, 3);
    const auto shards = FilesIn(workspace.Output / "base_common");
    ASSERT_EQ(shards.size(), 2u);
    const std::string shard = ReadTextFile(workspace.Output / "base_common" / shards[0]);
    for (const auto& function : functions) {
        EXPECT_NE(shard.find("void " + ShardWorkspace::SymbolOf(function) + "("), std::string::npos);
    }

    // Function files beside the bundle must be what the metadata says too: an edited one would
    // otherwise be ignored, the bundle's text built instead.
    for (const auto& function : functions) {
        kavrel::testing::WriteTextFile(workspace.Functions / ShardWorkspace::RelativePathOf(function.Entry),
                                       ShardWorkspace::SourceOf(function));
    }
    EXPECT_EQ(Emitter::Emit(options).ActiveBaseFunctionCount, 3);
    const fs::path edited = workspace.Functions / ShardWorkspace::RelativePathOf(functions[1].Entry);
    kavrel::testing::WriteTextFile(edited, ShardWorkspace::SourceOf(functions[1]) + "// my note\r\n");
    EXPECT_EQ(ThrownMessage<InvalidDataError>([&] { Emitter::Emit(options); }),
              "Function file '" + edited.string() +
                  "' does not match the translation metadata (size or SHA-256 differs); run the translation again.");
    fs::remove(edited);

    const std::string files = " (bundle '" + bundlePath.string() + "', metadata '" + workspace.Metadata.string() + "').";
    writeBundle(ShardWorkspace::SourceOf(functions.back()) + "// changed\r\n");
    EXPECT_EQ(ThrownMessage<InvalidDataError>([&] { Emitter::Emit(options); }),
              "Source bundle metadata mismatch for 0x" + FormatHex8(functions.back().Entry) + files);
    // A bundle that lacks a function the metadata lists names both files too.
    WriteBundle(workspace, {functions[0]}, {ShardWorkspace::SourceOf(functions[0])});
    EXPECT_EQ(ThrownMessage<InvalidDataError>([&] { Emitter::Emit(options); }),
              "Source bundle is missing base function 0x" + FormatHex8(functions[1].Entry) + files);
    fs::current_path(previous);
}

// Every way a bundle can be damaged (cut at any length, a flipped byte in each field of the header
// and of every entry) is refused with one line that names the bundle, and the entry where the
// damage lies in one; a damaged path no longer matches the metadata's path of its entry.
TEST(TranslatedBuildShardEmitter, EveryCorruptBundleIsRefusedNamingTheBundle) {
    ShardWorkspace workspace;
    const auto functions = SmallProgram(3);
    workspace.Write(functions);
    const std::vector<std::string> sources = SourcesOf(functions);
    const fs::path bundlePath = WriteBundle(workspace, functions, sources);
    UseTheBundle(workspace);
    const std::vector<unsigned char> valid = kavrel::testing::ReadBinaryFile(bundlePath);
    auto options = workspace.Options();
    options.BaseShardCount = 1;
    options.RegistrationShardCount = 1;
    ASSERT_EQ(Emitter::Emit(options).ActiveBaseFunctionCount, 3);

    struct Damage {
        std::string Name;
        std::vector<unsigned char> Bytes;
        std::optional<std::uint32_t> Entry;  // the entry the message names
    };
    std::vector<Damage> damages;
    // Cut inside and at both ends of a field, and each byte flipped both ways in the fixed fields.
    const auto field = [&](const std::string& name, std::size_t offset, std::size_t size,
                           std::optional<std::uint32_t> entry, bool flipEachByte) {
        for (const std::size_t cut : {offset, offset + 1, offset + size - 1}) {
            damages.push_back(
                {name + " cut at " + std::to_string(cut),
                 std::vector<unsigned char>(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(cut)),
                 std::nullopt});
        }
        for (std::size_t b = 0; b < (flipEachByte ? size : 1); ++b) {
            for (const unsigned char mask : {0x01, 0x80}) {
                std::vector<unsigned char> bytes = valid;
                bytes[offset + b] ^= mask;
                damages.push_back(
                    {name + " byte " + std::to_string(b) + " ^" + std::to_string(mask), std::move(bytes), entry});
            }
        }
    };
    field("magic", 0, 8, std::nullopt, true);
    field("version", 8, 4, std::nullopt, true);
    field("entry count", 12, 4, std::nullopt, true);
    std::size_t at = 16;
    for (std::size_t i = 0; i < functions.size(); ++i) {
        const std::uint32_t entry = functions[i].Entry;
        const std::string name = "entry " + FormatHex8(entry) + " ";
        const std::size_t pathLength = ShardWorkspace::RelativePathOf(entry).size();
        // A damaged address may become another entry's: the message names a function, not this one.
        field(name + "address", at, 4, std::nullopt, true);
        field(name + "path length", at + 4, 4, entry, true);
        field(name + "path", at + 8, pathLength, entry, true);
        at += 8 + pathLength;
        field(name + "source length", at, 4, entry, true);
        field(name + "digest", at + 4, 32, entry, false);
        field(name + "source", at + 4 + 32, sources[i].size(), entry, false);
        at += 4 + 32 + sources[i].size();
    }
    damages.push_back({"trailing byte", valid, std::nullopt});
    damages.back().Bytes.push_back(0);
    ASSERT_EQ(at, valid.size());

    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.Name);
        kavrel::testing::WriteBinaryFile(bundlePath, damage.Bytes.data(), damage.Bytes.size());
        const std::string message = ThrownMessage<Error>([&] { Emitter::Emit(options); });
        EXPECT_NE(message.find("'" + bundlePath.string() + "'"), std::string::npos) << message;
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        if (damage.Entry) {
            EXPECT_NE(message.find("0x" + FormatHex8(*damage.Entry)), std::string::npos) << message;
        }
    }
}

// Facts read from a bundle's text (metadata without build facts) name the bundle and the entry,
// not the function file the bundle stands in for.
TEST(TranslatedBuildShardEmitter, RegistrationReadFromTheBundleNamesTheBundleEntry) {
    struct Case {
        const char* Name;
        std::function<std::string(std::string)> Edit;  // of the first function's text
        std::string Expected;                          // "{entry}" is the bundle and its entry
    };
    const std::string marker = "// RECOMP_REGISTRATION base 0x80003000";
    const Case cases[] = {
        {"no registration line",
         [&](std::string text) { return text.replace(text.find(marker), marker.size(), "// nothing"); },
         "Missing base registration metadata in '{entry}'."},
        {"registration of another address",
         [&](std::string text) { return text.replace(text.find(marker) + marker.size() - 1, 1, "4"); },
         "Base registration address mismatch in '{entry}'."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ShardWorkspace workspace;
        auto functions = SmallProgram(2);
        for (ShardTestFunction& function : functions) function.WithBuild = false;
        std::vector<std::string> sources = SourcesOf(functions);
        sources[0] = c.Edit(sources[0]);
        workspace.Write(functions);
        // The metadata describes the edited text, so only the registration line is wrong.
        auto metadata = BaseTranslationOutputMetadataFile::Read(workspace.Metadata);
        auto entries = metadata.Functions;
        entries[0].Size = static_cast<std::int64_t>(sources[0].size());
        entries[0].Sha256 = ChecksumUtilities::Sha256Hex(sources[0]);
        BaseTranslationOutputMetadataFile::WriteIfChangedAtomic(
            workspace.Metadata, BaseTranslationOutputMetadata::Create(std::move(entries), TranslationQualityMetadata{},
                                                                      std::nullopt, std::nullopt));
        const fs::path bundlePath = WriteBundle(workspace, functions, sources);
        UseTheBundle(workspace);
        std::string expected = c.Expected;
        expected.replace(expected.find("{entry}"), 7, bundlePath.string() + "' entry '80003000.cpp");
        EXPECT_EQ(ThrownMessage<InvalidDataError>([&] { Emitter::Emit(workspace.Options()); }), expected);
    }
}

}  // namespace
}  // namespace kavrel::core::output
