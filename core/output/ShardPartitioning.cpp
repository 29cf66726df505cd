// Cutting the active functions, in address order, into shards of similar compile cost, and the
// boundary table that freezes the cut so later runs keep the same grouping (a function moves to
// another shard only when the table is recomputed).

#include <algorithm>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/Checked.h"
#include "core/Errors.h"
#include "core/Text.h"
#include "core/ir/GuestTargetParser.h"
#include "core/output/FileOutput.h"
#include "core/output/TranslatedBuildShardEmitter.h"

namespace kavrel::core::output {

namespace {

namespace fs = std::filesystem;
using Emitter = TranslatedBuildShardEmitter;

// Absolute difference of two signed values, for example Distance(3, 10) = 7; a difference of
// INT64_MIN is refused with OverflowError, because its negation has no int64 value.
std::int64_t Distance(std::int64_t a, std::int64_t b) {
    const std::int64_t difference = CheckedSubtract<std::int64_t>(a, b);
    if (difference == INT64_MIN) throw OverflowError();
    return difference < 0 ? -difference : difference;
}

// Written as the "format" value at the head of every boundary table; a file whose "format" differs
// is not read back as a table.
constexpr std::string_view ShardMapFormatName = "zul-base-common-shard-boundaries";

// Takes its own copy and sorts it; the stable sort keeps records with the same entry point in
// their input order, so equal inputs always give the same order.
std::vector<Emitter::FunctionRecord> SortedByEntry(std::vector<Emitter::FunctionRecord> records) {
    std::stable_sort(records.begin(), records.end(),
                     [](const auto& a, const auto& b) { return a.EntryPoint < b.EntryPoint; });
    return records;
}

// A recorded table fits the program only when every one of its shards receives a function: a
// table from another program (or one whose functions have moved) would otherwise collapse the
// graph into a few shards.
bool LeavesNoShardEmpty(const std::vector<Emitter::FunctionRecord>& records,
                        const Emitter::ShardBoundaryTable& table) {
    // Entries are sorted so lower_bound finds the first one at or above each start; bin 0 starts
    // from the lowest entry instead.
    std::vector<std::uint32_t> entries;
    entries.reserve(records.size());
    for (const auto& record : records) entries.push_back(record.EntryPoint);
    std::sort(entries.begin(), entries.end());
    const auto& starts = table.StartAddresses;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        // Bin k holds [start k, start k+1); bin 0 also takes everything below its start.
        const auto from = k == 0 ? entries.begin() : std::lower_bound(entries.begin(), entries.end(), starts[k]);
        const bool last = k + 1 == starts.size();
        // A bin is empty when no entry lies at or above its start, or when the first such entry
        // already reaches the next start. Starts {0x100, 0x200} with entries {0x80, 0x150} fail at
        // bin 1.
        if (from == entries.end() || (!last && *from >= starts[k + 1])) return false;
    }
    return true;
}

// Escapes only backslash and double quote, enough for the partition name placed inside a JSON
// string.
std::string JsonEscapeMinimal(std::string_view text) {
    std::string escaped;
    for (const char c : text) {
        if (c == '\\' || c == '"') escaped.push_back('\\');
        escaped.push_back(c);
    }
    return escaped;
}

}  // namespace

// Splits the weights, in order, into binCount consecutive non-empty runs of similar total weight.
// binCount below 1, fewer weights than bins, or any weight below 1 throws.
std::vector<std::vector<std::size_t>> TranslatedBuildShardEmitter::PartitionWeightedIndices(
    const std::vector<std::int64_t>& weights, std::int32_t binCount) {
    const std::size_t n = weights.size();
    if (binCount < 1 || n < static_cast<std::size_t>(binCount) ||
        std::any_of(weights.begin(), weights.end(), [](std::int64_t w) { return w < 1; })) {
        throw ArgumentOutOfRangeError("Specified argument was out of the range of valid values. (Parameter 'count')");
    }
    const auto bins = static_cast<std::size_t>(binCount);
    std::vector<std::vector<std::size_t>> result(bins);
    std::int64_t remaining = 0;
    for (const std::int64_t w : weights) remaining = CheckedAdd<std::int64_t>(remaining, w);
    std::size_t i = 0;
    for (std::size_t j = 0; j < bins; ++j) {
        const auto binsLeft = static_cast<std::int64_t>(bins - j);
        std::int64_t acc = 0;
        // Ceiling of the weight still unplaced over the bins left: a remaining weight of 10 over 3
        // bins gives (10 + 2) / 3 = 4.
        const std::int64_t target = CheckedAdd<std::int64_t>(remaining, binsLeft - 1) / binsLeft;
        auto& bin = result[j];
        while (i < n) {
            // Stop once the items left are exactly enough to give each later bin one.
            if (!bin.empty() && std::cmp_equal(n - i, binsLeft - 1)) break;
            const std::int64_t before = Distance(acc, target);
            const std::int64_t after = Distance(CheckedAdd<std::int64_t>(acc, weights[i]), target);
            // An item joins only while it brings the sum strictly closer to the target; a tie
            // closes the bin. Weights {3,3,3,1} in 2 bins: the target is 5, bin 0 takes 3 and 3
            // and stops at 9, and bin 1 (target 4) takes the rest. In the last bin the target
            // equals the remaining weight, so every item is taken.
            if (!bin.empty() && before <= after) break;
            bin.push_back(i);
            acc += weights[i];
            ++i;
        }
        remaining -= acc;
    }
    // Checks that every index was placed and every bin is non-empty.
    if (i != n || std::any_of(result.begin(), result.end(), [](const auto& bin) { return bin.empty(); })) {
        throw InvalidOperationError("Weighted shard partitioning failed to produce non-empty deterministic bins.");
    }
    return result;
}

std::vector<std::vector<TranslatedBuildShardEmitter::FunctionRecord>>
TranslatedBuildShardEmitter::PartitionWeightedSequential(std::vector<FunctionRecord> records, std::int32_t binCount) {
    // Sorting first makes each bin a contiguous run of entry addresses, which
    // ResolveBaseCommonBoundaries relies on.
    records = SortedByEntry(std::move(records));
    std::vector<std::int64_t> weights;
    weights.reserve(records.size());
    for (const auto& record : records) weights.push_back(record.CompileCostWeight);
    std::vector<std::vector<FunctionRecord>> bins;
    for (const auto& indices : PartitionWeightedIndices(weights, binCount)) {
        auto& bin = bins.emplace_back();
        // Each index appears in exactly one bin, so moving each record out once is enough.
        for (const std::size_t index : indices) bin.push_back(std::move(records[index]));
    }
    return bins;
}

std::vector<std::vector<TranslatedBuildShardEmitter::FunctionRecord>>
TranslatedBuildShardEmitter::PartitionFrozenBoundaries(std::vector<FunctionRecord> records,
                                                      const ShardBoundaryTable& table) {
    const auto& starts = table.StartAddresses;
    // One bin per start; bins that receive no record stay empty here.
    std::vector<std::vector<FunctionRecord>> bins(starts.size());
    if (starts.empty()) return bins;
    for (FunctionRecord& record : SortedByEntry(std::move(records))) {
        // The first start above the entry closes its bin; entries below the first start go to bin 0.
        const auto next = std::upper_bound(starts.begin() + 1, starts.end(), record.EntryPoint);
        const auto bin = static_cast<std::size_t>(next - starts.begin()) - 1;
        bins[bin].push_back(std::move(record));
    }
    return bins;
}

FileFormat TranslatedBuildShardEmitter::ShardMapFormat() {
    return FileFormat{"a shard boundary table", {{"{"}, {"  \"format\": \"" + std::string(ShardMapFormatName) + "\","}}};
}

std::string TranslatedBuildShardEmitter::ShardBoundaryTableText(std::string_view partition,
                                                                const ShardBoundaryTable& table) {
    // The head lines from ShardMapFormat open the text, so the format line matches what
    // ReadShardBoundaryTable compares.
    std::string text = ShardMapFormat().HeadText("\r\n");
    text += "  \"formatVersion\": 1,\r\n";
    text += "  \"partition\": \"" + JsonEscapeMinimal(partition) + "\",\r\n";
    // shardCount is not read back; the reader checks the length of the address array against the
    // expected count instead.
    text += "  \"shardCount\": " + std::to_string(table.StartAddresses.size()) + ",\r\n";
    text += "  \"shardStartAddresses\": [\r\n";
    for (std::size_t i = 0; i < table.StartAddresses.size(); ++i) {
        text += "    \"0x" + FormatHex8(table.StartAddresses[i]) + "\"";
        // A comma after every element but the last keeps the array valid JSON.
        if (i + 1 < table.StartAddresses.size()) text += ",";
        text += "\r\n";
    }
    text += "  ]\r\n}\r\n";
    return text;
}

void TranslatedBuildShardEmitter::WriteShardBoundaryTable(const fs::path& path, std::string_view partition,
                                                          const ShardBoundaryTable& table, OutputCommit* commit) {
    FileOutput::WriteTextIfChanged(path, ShardBoundaryTableText(partition, table), commit);
}

// Any file that is missing, unreadable, malformed, of another format or version, of the wrong
// length, or not strictly increasing gives nullopt, so the caller computes a fresh table.
std::optional<TranslatedBuildShardEmitter::ShardBoundaryTable> TranslatedBuildShardEmitter::ReadShardBoundaryTable(
    const fs::path& path, std::int32_t expectedCount) {
    std::error_code error;
    // The error_code form makes a path that cannot be examined read as "no table" instead of
    // throwing.
    if (!fs::is_regular_file(path, error)) return std::nullopt;
    nlohmann::json root;
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::nullopt;
        std::ostringstream text;
        text << in.rdbuf();
        if (in.bad()) return std::nullopt;
        root = nlohmann::json::parse(std::move(text).str());
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    } catch (const std::ios_base::failure&) {
        return std::nullopt;
    }
    if (!root.is_object()) return std::nullopt;
    const auto format = root.find("format");
    if (format == root.end() || !format->is_string() ||
        format->get_ref<const std::string&>() != ShardMapFormatName) {
        return std::nullopt;
    }
    const auto version = root.find("formatVersion");
    if (version == root.end() || !version->is_number_integer()) return std::nullopt;
    // The parser may store 1 as either signed or unsigned, so each form is compared as itself.
    if (version->is_number_unsigned() ? version->get<std::uint64_t>() != 1u : version->get<std::int64_t>() != 1) {
        return std::nullopt;
    }
    const auto addresses = root.find("shardStartAddresses");
    if (addresses == root.end() || !addresses->is_array()) return std::nullopt;
    ShardBoundaryTable table;
    for (const auto& element : *addresses) {
        if (!element.is_string()) return std::nullopt;
        const auto& text = element.get_ref<const std::string&>();
        std::uint32_t address = 0;
        if (IsNullOrWhiteSpace(text) || !ir::GuestTargetParser::TryParseHexAddress(text, address)) return std::nullopt;
        table.StartAddresses.push_back(address);
    }
    if (std::cmp_not_equal(table.StartAddresses.size(), expectedCount)) return std::nullopt;
    // Duplicate or descending starts are refused; PartitionFrozenBoundaries' upper_bound needs
    // them strictly ascending.
    for (std::size_t i = 1; i < table.StartAddresses.size(); ++i) {
        if (table.StartAddresses[i] <= table.StartAddresses[i - 1]) return std::nullopt;
    }
    return table;
}

std::optional<TranslatedBuildShardEmitter::ShardBoundaryResolution>
TranslatedBuildShardEmitter::ResolveBaseCommonBoundaries(const fs::path& outputDirectory,
                                                        const std::vector<FunctionRecord>& records,
                                                        std::int32_t wantedCount, OutputCommit* commit) {
    if (records.empty()) return std::nullopt;
    const fs::path path = outputDirectory / ShardMapFileName;
    // Never more shards than functions: 3 records with wantedCount 8 give 3. At or below zero,
    // count is 0; then only a recorded table with no starts passes, and otherwise the weighted
    // split throws.
    const auto count = static_cast<std::int32_t>(std::min<std::size_t>(records.size(), static_cast<std::size_t>(std::max(wantedCount, 0))));
    if (auto table = ReadShardBoundaryTable(path, count); table && LeavesNoShardEmpty(records, *table)) {
        // A reused table is written back in this code's layout; the resolution's last field tells
        // the caller it was reused.
        WriteShardBoundaryTable(path, BaseCommonPartition, *table, commit);
        return ShardBoundaryResolution{std::move(*table), path, true};
    }
    const auto bins = PartitionWeightedSequential(records, count);
    ShardBoundaryTable table;
    for (std::size_t k = 0; k < bins.size(); ++k) {
        // Adjacent bins with the same entry point, for example two records at 0x100 split across a
        // cut, could not be told apart by a start address.
        if (k > 0 && bins[k].front().EntryPoint <= bins[k - 1].back().EntryPoint) {
            throw InvalidOperationError(
                "Weighted shard partitioning produced overlapping address ranges; base_common boundaries cannot be "
                "frozen.");
        }
        // Each start is the first entry of its bin, so bin 0 starts at the lowest entry.
        table.StartAddresses.push_back(bins[k].front().EntryPoint);
    }
    WriteShardBoundaryTable(path, BaseCommonPartition, table, commit);
    return ShardBoundaryResolution{std::move(table), path, false};
}

}  // namespace kavrel::core::output
