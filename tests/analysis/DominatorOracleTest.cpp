// Dominators, immediate dominators and dominance frontiers of random reachable control-flow graphs,
// checked against networkx. All graphs go to one Python process through a temporary file.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/IrBuild.h"
#include "core/Text.h"
#include "core/analysis/ssa/DominatorBits.h"
#include "core/analysis/ssa/IrCfg.h"
#include "support/ProcessRunner.h"

namespace {

using namespace kavrel::testing::irb;
using namespace kavrel::core::analysis::ssa;

constexpr const char* OracleScript = R"PY(
import sys
import networkx as nx

out = []
with open(sys.argv[1]) as f:
    lines = f.read().split("\n")
i = 0
while i < len(lines):
    line = lines[i]
    i += 1
    if not line.startswith("G "):
        continue
    _, n, entry, m, entry_predecessor_edges = line.split()
    n, entry, m = int(n), int(entry), int(m)
    g = nx.DiGraph()
    g.add_nodes_from(range(n))
    for k in range(m):
        u, v = lines[i + k].split()
        g.add_edge(int(u), int(v))
    i += m
    idom = nx.immediate_dominators(g, entry)
    df = nx.dominance_frontiers(g, entry)
    # networkx counts the function entry as one more incoming edge of the start node, so a start
    # with a single back edge is a join there. Here a block is a join only with two or more
    # predecessor edges, and the start can enter a frontier only by being a join.
    if int(entry_predecessor_edges) == 1:
        for members in df.values():
            members.discard(entry)
    out.append("G")
    for v in range(n):
        d = idom.get(v, v)
        out.append("I %d %d" % (v, -1 if d == v else d))
        out.append("F %d %s" % (v, " ".join(str(x) for x in sorted(df.get(v, ())))))
print("\n".join(out))
)PY";

// Blocks are numbered 0 to Count-1 and Successors is indexed by block number; Entry need not be 0.
struct RandomGraph {
    int Count = 0;
    int Entry = 0;
    std::vector<std::vector<int>> Successors;  // in terminator order, duplicates possible
};

// A random graph in which every block is reachable from the entry: a random spanning tree plus
// random extra edges (back edges, cross edges, self-loops, repeated targets).
RandomGraph MakeGraph(std::mt19937& rng) {
    std::uniform_int_distribution<int> sizeDistribution(1, 150);
    RandomGraph graph;
    graph.Count = sizeDistribution(rng);
    graph.Successors.resize(static_cast<std::size_t>(graph.Count));
    std::vector<int> order(static_cast<std::size_t>(graph.Count));
    for (int i = 0; i < graph.Count; ++i) order[static_cast<std::size_t>(i)] = i;
    std::shuffle(order.begin(), order.end(), rng);
    // The entry is the first block of a shuffled order, so its number is random.
    graph.Entry = order[0];
    for (std::size_t k = 1; k < order.size(); ++k) {
        // Each later block takes a parent among the up to four blocks just before it in the order,
        // which makes every block reachable from the entry. For k = 6 the parent is drawn from
        // positions 2 to 5; for k = 1 only position 0 is possible.
        std::uniform_int_distribution<std::size_t> parent(k > 4 ? k - 4 : 0, k - 1);
        graph.Successors[static_cast<std::size_t>(order[parent(rng)])].push_back(order[k]);
    }
    std::uniform_int_distribution<int> anyBlock(0, graph.Count - 1);
    std::uniform_int_distribution<int> extraCount(0, graph.Count);
    for (int e = extraCount(rng); e > 0; --e) {
        auto& list = graph.Successors[static_cast<std::size_t>(anyBlock(rng))];
        // A list that already has five targets takes no more extra edges, while spanning-tree
        // edges are not capped.
        if (list.size() < 5) list.push_back(anyBlock(rng));
    }
    return graph;
}

// Labels are spaced four apart in index order, so index 3 gets the base plus 12 in eight hex
// digits, and block order follows index order.
std::string Label(int index) {
    std::string label = "0x";
    label += kavrel::core::FormatHex8(0x80000000u + static_cast<std::uint32_t>(index) * 4u);
    return label;
}

ir::IrFunction ToFunction(const RandomGraph& graph, std::mt19937& rng) {
    std::vector<ir::IrBasicBlock> blocks;
    for (int i = 0; i < graph.Count; ++i) {
        const auto& targets = graph.Successors[static_cast<std::size_t>(i)];
        std::vector<ir::IrInstruction> body{Note()};
        // The terminator follows the target count: none gives a return, one gives a jump (or a
        // fall-through when it is the next block and the random draw is even), two give a branch,
        // and more give a jump table.
        if (targets.empty()) {
            body.push_back(Ret());
        } else if (targets.size() == 1 && targets[0] == i + 1 && rng() % 2 == 0) {
            // Fall through to the next block.
        } else if (targets.size() == 1) {
            body.push_back(Jmp(Label(targets[0])));
        } else if (targets.size() == 2) {
            body.push_back(Br(Label(targets[0]), Label(targets[1])));
        } else {
            std::vector<std::string> labels;
            for (int t : targets) labels.push_back(Label(t));
            // Repeated targets stay in the table, but the built graph lists each only once; this
            // is why the entry's predecessor count is read from the built graph below.
            body.push_back(Table("ctr", labels));
        }
        blocks.push_back(Block(Label(i), std::move(body)));
    }
    // The entry label names block graph.Entry, since block i was labelled Label(i) and pushed in
    // index order.
    return Function(Label(graph.Entry), std::move(blocks));
}

TEST(DominatorOracleTest, ImmediateDominatorsAndFrontiersAgreeWithNetworkx) {
    if (!kavrel::testing::FindOnPath("python3")) GTEST_SKIP() << "python3 not found";
    if (kavrel::testing::RunProcess({"python3", "-c", "import networkx"}).ExitCode != 0) {
        GTEST_SKIP() << "networkx not installed";
    }

    constexpr int GraphCount = 400;
    std::mt19937 rng(20261212);
    std::vector<RandomGraph> graphs;
    std::vector<std::shared_ptr<const IrCfg>> cfgs;
    // Layout draws come from their own generator, so the graph shapes drawn from rng do not depend
    // on how many fall-throughs were tried.
    std::mt19937 layoutRng(7);
    std::ostringstream input;
    for (int g = 0; g < GraphCount; ++g) {
        graphs.push_back(MakeGraph(rng));
        const RandomGraph& graph = graphs.back();
        // A set, because a networkx DiGraph keeps one edge per pair: duplicate targets collapse
        // and each edge is written once, in sorted order.
        std::set<std::pair<int, int>> edges;
        for (int u = 0; u < graph.Count; ++u) {
            for (int v : graph.Successors[static_cast<std::size_t>(u)]) edges.emplace(u, v);
        }
        // Predecessor entries as the graph counts them (a jump table lists each target once).
        cfgs.push_back(IrCfg::Build(ToFunction(graph, layoutRng)));
        // Block index equals graph index here, so the entry's predecessor list is read by its
        // number.
        const std::size_t entryPredecessorEdges = cfgs.back()->PredecessorIndices(graph.Entry).size();
        input << "G " << graph.Count << ' ' << graph.Entry << ' ' << edges.size() << ' ' << entryPredecessorEdges
              << '\n';
        for (const auto& [u, v] : edges) input << u << ' ' << v << '\n';
    }

    kavrel::testing::TempDirectory directory("kavrel-dominators");
    const auto scriptPath = directory.Path() / "oracle.py";
    const auto inputPath = directory.Path() / "graphs.txt";
    kavrel::testing::WriteTextFile(scriptPath, OracleScript);
    kavrel::testing::WriteTextFile(inputPath, input.str());
    const auto result = kavrel::testing::RunProcess({"python3", scriptPath.string(), inputPath.string()});
    // A non-zero exit fails the test and shows Python's standard error.
    ASSERT_EQ(result.ExitCode, 0) << result.StdErr;

    // Parse the oracle's answers: per graph, idom and sorted frontier of every block.
    std::vector<std::vector<int>> oracleIdom;
    std::vector<std::vector<std::vector<int>>> oracleFrontier;
    std::istringstream lines(result.StdOut);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string tag;
        fields >> tag;
        if (tag == "G") {
            oracleIdom.emplace_back();
            oracleFrontier.emplace_back();
        } else if (tag == "I") {
            int v = 0, d = 0;
            fields >> v >> d;
            // Rows arrive in index order, so each answer is appended at its block's position.
            oracleIdom.back().push_back(d);
        } else if (tag == "F") {
            int v = 0, member = 0;
            fields >> v;
            std::vector<int> members;
            while (fields >> member) members.push_back(member);
            oracleFrontier.back().push_back(members);
        }
    }
    ASSERT_EQ(oracleIdom.size(), graphs.size());

    int checkedBlocks = 0;
    for (std::size_t g = 0; g < graphs.size(); ++g) {
        const RandomGraph& graph = graphs[g];
        const auto& cfg = cfgs[g];
        // Dominator sets come first, immediate dominators are derived from them, then frontiers
        // from the graph's edges and both; idom uses -1 for the entry, as the oracle does.
        const DominatorBits bits = ComputeDominators(*cfg);
        const std::vector<int> idom = ComputeImmediateDominatorIndices(bits);
        const auto frontier = ComputeDominanceFrontierIndices(*cfg, bits, idom);
        ASSERT_EQ(oracleIdom[g].size(), static_cast<std::size_t>(graph.Count));
        for (int v = 0; v < graph.Count; ++v) {
            const std::size_t vi = static_cast<std::size_t>(v);
            ASSERT_EQ(idom[vi], oracleIdom[g][vi]) << "graph " << g << " block " << v;
            std::vector<int> ours = frontier[vi];
            // Sorted here because only the oracle's lists arrive sorted.
            std::sort(ours.begin(), ours.end());
            ASSERT_EQ(ours, oracleFrontier[g][vi]) << "graph " << g << " block " << v;
            // The dominator row is the block and its chain of immediate dominators.
            std::vector<int> chain{v};
            // For example, with immediate dominators 3 -> 1 -> 0 and 0 the entry (-1), block 3
            // gets the chain {3, 1, 0}, sorted to {0, 1, 3}.
            for (int d = oracleIdom[g][vi]; d >= 0; d = oracleIdom[g][static_cast<std::size_t>(d)]) chain.push_back(d);
            std::sort(chain.begin(), chain.end());
            ASSERT_EQ(bits.Members(v), chain) << "graph " << g << " block " << v;
            ++checkedBlocks;
        }
    }
    // The number of checked blocks is recorded among the test's output properties.
    RecordProperty("CheckedBlocks", checkedBlocks);
}

}  // namespace
