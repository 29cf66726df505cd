#pragma once

// Quantisation-register facts across the whole program, over the functions' GQR summaries:
//  - write masks: which GQRs a function or anything it calls (transitively) may write;
//  - reachability from the roots through known calls;
//  - entry constants: the GQR values that are the same at every known call of a function, so they
//    can be assumed at its entry (the emitter checks them at run time when they are only assumed).
//
// Entry constants come from the known (direct) calls only: a caller that reaches a function through
// a function pointer is not seen. The result therefore lists the functions that no known call of any
// summarised function targets and that are not roots, so the driver can report them; they get no
// entry constants (nothing is known about how they are entered).
//
// The per-round evaluation re-runs only the callers whose entry state changed, on worker threads
// when there are 8 or more; every function writes only its own call sites, so the result does not
// depend on the thread count.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <vector>

#include "core/translation/GqrFunctionSummary.h"
#include "core/translation/TranslationOptions.h"

namespace kavrel::core::translation {

// Summaries by guest entry address, in ascending order.
using GqrSummaryMap = std::map<std::uint32_t, std::shared_ptr<const GqrFunctionSummary>>;

// Field objects are shared and compare by identity.
struct GqrInterproceduralResult {
    using EntryConstantMap = std::map<std::uint32_t, std::shared_ptr<const TranslationOptions::GqrConstantMap>>;

    // For every summarised function: "gqr0".."gqr7" (ignoring case) -> the value at all its known
    // calls; empty for roots, for functions not reachable from the roots, and where nothing is proven.
    // Each map can go straight into TranslationOptions::GqrEntryConstants.
    std::shared_ptr<const EntryConstantMap> EntryConstants = std::make_shared<const EntryConstantMap>();
    // For every summarised function: bit n set when it or anything it calls may write gqrN. Goes
    // straight into TranslationOptions::GqrCalleeWriteMasks.
    std::shared_ptr<const TranslationOptions::GqrWriteMaskMap> WriteMasks =
        std::make_shared<const TranslationOptions::GqrWriteMaskMap>();
    // The summarised functions reachable from the roots through known calls.
    std::shared_ptr<const std::set<std::uint32_t>> ReachableFunctions = std::make_shared<const std::set<std::uint32_t>>();
    // Summarised functions that no known call of a summarised function targets and that are not
    // roots: entered only through function pointers (or branches the summaries do not record), ascending.
    std::shared_ptr<const std::vector<std::uint32_t>> IndirectOnlyFunctions =
        std::make_shared<const std::vector<std::uint32_t>>();

    std::size_t IndirectOnlyFunctionCount() const noexcept { return IndirectOnlyFunctions->size(); }

    bool operator==(const GqrInterproceduralResult&) const = default;
};

// The GQRs that a native function of the runtime may write, by the guest address it answers to
// (instead of the guest's function there, or beside its translation): the summary at such an address
// describes guest code, not what runs when the address is called.
using GqrNativeWriteMasks = std::map<std::uint32_t, std::uint8_t>;

// Knobs for tests; the defaults are the production behaviour.
struct GqrInterproceduralOptions {
    // Worker threads of the two parallel loops; below 1 means the processor count.
    int MaxDegree = 0;
    // Rounds of entry propagation before giving up; below 1 means max(256, 2 x summaries + 16).
    int RoundLimit = 0;
};

class GqrInterproceduralAnalysis {
public:
    GqrInterproceduralAnalysis() = delete;

    // The roots of an analysis: the explicit roots that are summarised, every summarised candidate no
    // known call targets, and then, in ascending order, each summarised candidate still not reachable
    // (so one root covers a group of functions that only call each other).
    static std::set<std::uint32_t> SelectUnknownEntryRoots(const GqrSummaryMap& summaries,
                                                           std::span<const std::uint32_t> explicitRoots,
                                                           std::span<const std::uint32_t> candidates);

    // Throws InvalidOperationError "Interprocedural compact GQR entry propagation did not converge.
    // Round limit: <n>; functions still changing: <m>." when the entry states still change after
    // the round limit.
    //
    // A native function's address writes what its mask says besides what its summary says, so every
    // call of it, direct or through other functions, forgets those GQRs; and it counts as a root, so
    // that it has no entry constants: a wrapper beside the translation enters the translation with
    // whatever GQRs it left.
    static GqrInterproceduralResult Analyze(const GqrSummaryMap& summaries, const std::set<std::uint32_t>& roots);
    static GqrInterproceduralResult Analyze(const GqrSummaryMap& summaries, const std::set<std::uint32_t>& roots,
                                            const GqrInterproceduralOptions& options);
    static GqrInterproceduralResult Analyze(const GqrSummaryMap& summaries, const std::set<std::uint32_t>& roots,
                                            const GqrNativeWriteMasks& natives,
                                            const GqrInterproceduralOptions& options = {});

    // The transitive write mask of every summarised function (0xFF for an unknown call or a callee
    // without a summary), with a native function's mask added at its address.
    static std::map<std::uint32_t, std::uint8_t> ComputeWriteMasks(const GqrSummaryMap& summaries,
                                                                   const GqrNativeWriteMasks& natives = {});
};

}  // namespace kavrel::core::translation
