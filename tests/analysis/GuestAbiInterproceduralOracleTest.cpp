// Strongly connected components of random call graphs, checked against networkx. All graphs go to
// one Python process through a temporary file.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/analysis/contracts/GuestAbiInterproceduralAnalyzer.h"
#include "support/ProcessRunner.h"

namespace {

using namespace kavrel::core::analysis::contracts;

// The script reads the file named by its first argument, finds each "G n m" header, takes the next
// line as the node list and the following m lines as "u v" edges, and prints one line per graph:
// each component sorted ascending, components in lexicographic order, members joined by spaces and
// components by ";".
constexpr const char* InterproceduralOracleScript = R"PY(
import sys
import networkx as nx
out = []
lines = open(sys.argv[1]).read().split("\n")
i = 0
while i < len(lines):
    line = lines[i]
    i += 1
    if not line.startswith("G "):
        continue
    _, n, m = line.split()
    g = nx.DiGraph()
    nodes = [int(x) for x in lines[i].split()]
    i += 1
    g.add_nodes_from(nodes)
    for k in range(int(m)):
        u, v = lines[i + k].split()
        g.add_edge(int(u), int(v))
    i += int(m)
    components = sorted(sorted(c) for c in nx.strongly_connected_components(g))
    out.append("G " + ";".join(" ".join(str(x) for x in c) for c in components))
print("\n".join(out))
)PY";

// Missing python3 or networkx skips the test instead of failing it, so the comparison only runs
// where the oracle can.
TEST(GuestAbiInterproceduralOracleTest, ComponentsMatchNetworkx) {
    if (!kavrel::testing::FindOnPath("python3")) GTEST_SKIP() << "python3 not found";
    if (kavrel::testing::RunProcess({"python3", "-c", "import networkx"}).ExitCode != 0) {
        GTEST_SKIP() << "networkx not installed";
    }
    // A fixed seed of 77 makes the 300 graphs identical on every run, so a failure reported for a
    // graph index can be reproduced.
    std::mt19937 random(77);
    std::ostringstream input;
    std::vector<std::string> expected;
    for (int graph = 0; graph < 300; ++graph) {
        const uint32_t n = 1 + random() % 40;
        const uint32_t density = 1 + random() % 4;
        GuestAbiContractMap contracts;
        std::vector<uint32_t> nodes;
        // Nodes are 4-byte-aligned addresses in 200 slots from 0x80000000; sort and unique merge
        // repeated draws, so a graph ends with between 1 and n distinct nodes, e.g. two draws of 3
        // both become 0x8000000C.
        for (uint32_t v = 0; v < n; ++v) nodes.push_back(0x80000000u + 4 * (random() % 200));
        std::sort(nodes.begin(), nodes.end());
        nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
        std::vector<std::pair<uint32_t, uint32_t>> edges;
        for (const uint32_t u : nodes) {
            std::vector<uint32_t> targets;
            // Each node calls 0 to density targets, drawn with repetition, so self-loops and
            // duplicate edges occur and must give the same components on both sides.
            const uint32_t out = random() % (density + 1);
            for (uint32_t k = 0; k < out; ++k) targets.push_back(nodes[random() % nodes.size()]);
            // Targets outside the analysed set are not edges.
            if (random() % 4 == 0) targets.push_back(0x90000000u);
            for (const uint32_t t : targets) {
                // The Python side gets only in-set edges while the contract keeps 0x90000000, so
                // the test passes only if BuildComponents ignores that target.
                if (t != 0x90000000u) edges.emplace_back(u, t);
            }
            contracts[u] = GuestAbiContract{.DirectCallTargets = GuestAbiContract::ShareDirectCallTargets(targets)};
        }
        input << "G " << nodes.size() << " " << edges.size() << "\n";
        for (const uint32_t v : nodes) input << v << " ";
        input << "\n";
        for (const auto& [u, v] : edges) input << u << " " << v << "\n";

        std::string line = "G ";
        bool first = true;
        // The comparison is by exact text, so BuildComponents must yield each component ascending
        // and the components in the same order the script sorts them.
        for (const std::vector<uint32_t>& component : GuestAbiInterproceduralAnalyzer::BuildComponents(contracts)) {
            if (!first) line += ";";
            first = false;
            for (std::size_t k = 0; k < component.size(); ++k) line += (k ? " " : "") + std::to_string(component[k]);
        }
        expected.push_back(line);
    }

    kavrel::testing::TempDirectory directory("kavrel-scc");
    const auto scriptPath = directory.Path() / "scc.py";
    const auto inputPath = directory.Path() / "graphs.txt";
    kavrel::testing::WriteTextFile(scriptPath, InterproceduralOracleScript);
    kavrel::testing::WriteTextFile(inputPath, input.str());
    // One Python process handles all graphs; its output lines pair with expected by index.
    const auto result = kavrel::testing::RunProcess({"python3", scriptPath.string(), inputPath.string()});
    ASSERT_EQ(result.ExitCode, 0) << result.StdErr;
    std::istringstream output(result.StdOut);
    std::string line;
    for (std::size_t graph = 0; graph < expected.size(); ++graph) {
        // Stopping at the first missing line avoids a cascade of failures once the output ends
        // early.
        ASSERT_TRUE(std::getline(output, line)) << graph;
        EXPECT_EQ(line, expected[graph]) << "graph " << graph;
    }
}

}  // namespace
