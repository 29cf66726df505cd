#pragma once

// Infers the ABI of an ordinary guest function from its code: the GPRs and FPRs live at its
// entry (its argument registers), the FPR arguments it uses as scalars, and whether it returns a
// float in f1, possibly as a paired-single value. The callee's IR comes from the canonical SSA
// store when it holds the function, otherwise from walking and lifting it out of the image.
//
// Inferring one function asks this same provider about the functions it calls, so one query can
// analyse a whole call tree. Answers are memoised per guest address; a recursion is cut by
// answering "unknown" to the inner query. In untracked mode (every ordinary query) a result that
// saw such a cut is cached at once, with the recursive callee taken as unknown. Prewarm fills the
// cache ahead of emission: a parallel phase runs in tracked mode, where results that depend on a
// recursion cycle stay out of the cache (so what it caches does not depend on which thread got
// where first), then a sequential phase computes the rest in ascending address order.
//
// Any number of threads may query one provider at once. The caches are concurrent maps whose
// entries are immutable shared values; the recursion bookkeeping is per thread. A query never
// throws: any error while analysing a callee makes its ABI GuestFunctionAbi::Empty().

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <tbb/concurrent_hash_map.h>
#include <tbb/enumerable_thread_specific.h>

#include "core/analysis/representation/FunctionAbiClassification.h"
#include "core/analysis/abi/GuestAbiPrewarmReport.h"
#include "core/analysis/abi/GuestFunctionAbi.h"
#include "core/ir/ICanonicalIrProvider.h"
#include "core/analysis/abi/IGuestFunctionAbiProvider.h"
#include "core/analysis/ssa/IrCfg.h"
#include "core/image/ProgramImage.h"
#include "core/ir/GuestTargetParser.h"
#include "core/ir/SyntheticLabels.h"
#include "core/ir/IrFunction.h"

namespace kavrel::core::analysis::abi {

class InferredGuestFunctionAbiProvider final : public IGuestFunctionAbiProvider {
public:
    // Builds the linear IR of the function at an address (used when the store does not hold it).
    using LinearIrBuilder = std::function<ir::IrFunction(std::uint32_t address)>;
    // The shared set of addresses one prewarm found to depend on a recursion cycle (keys only).
    using TaintMap = tbb::concurrent_hash_map<std::uint32_t, std::uint8_t>;

    // Walk budget of BuildLinearIr.
    static constexpr std::int32_t MaxInstructions = 0x2000;
    static constexpr std::int32_t MaxBytes = 0x10000;

    // `store` may be null (no translated SSA to read). `buildLinearIr`, when given, replaces the
    // provider's own front end (BuildLinearIr).
    explicit InferredGuestFunctionAbiProvider(image::ProgramImage image,
                                              std::shared_ptr<const ir::ICanonicalIrProvider> store = nullptr,
                                              LinearIrBuilder buildLinearIr = {});
    InferredGuestFunctionAbiProvider(const InferredGuestFunctionAbiProvider&) = delete;
    InferredGuestFunctionAbiProvider& operator=(const InferredGuestFunctionAbiProvider&) = delete;

    // Targets that are not "0x"/"func_" addresses inside the DOL range answer Empty and false; so
    // does a recursion or a callee whose analysis failed (the failure is memoised as Empty).
    bool TryGetGuestFunctionAbi(std::string_view target,
                                std::shared_ptr<const GuestFunctionAbi>& abi) const override;

    // Fills the ABI cache for the given entry addresses (and everything they call): a parallel
    // tracked phase bounded by the degree (below 1: the processor count; skipped for a degree of 1
    // or a single address), then the uncached addresses one by one in ascending order. Runs on a
    // thread with a large stack while the caller waits. `decoded`, when given, holds functions
    // exactly as the store does (a caller's already decoded copy): while the prewarm runs, a function
    // it holds is read from it instead of being decoded from the store again.
    GuestAbiPrewarmReport Prewarm(std::span<const std::uint32_t> addresses, int maxDegreeOfParallelism,
                                  const ir::IIrFunctionMap* decoded = nullptr) const;

    // One tracked query for a phase-A worker: nothing when the address is cached or tainted.
    void PrewarmTracked(std::uint32_t address, TaintMap& taintedAddresses) const;

    // The memoised ABI of an address, without analysing anything.
    bool TryGetCachedAbi(std::uint32_t address, std::shared_ptr<const GuestFunctionAbi>& abi) const;
    // Every memoised ABI, in ascending address order (diagnostics and tests).
    std::vector<std::pair<std::uint32_t, std::shared_ptr<const GuestFunctionAbi>>> CachedAbis() const;

    // The inference of one function, uncached; errors propagate.
    std::shared_ptr<const GuestFunctionAbi> Analyze(std::uint32_t address) const;

    // The callee's own IR: walk (MaxInstructions, MaxBytes, raising on overrun), basic blocks,
    // lifting with unsupported instructions allowed, one block per basic block labelled
    // LabelFor(start), and a block for every referenced label that has none.
    ir::IrFunction BuildLinearIr(std::uint32_t address) const;

    // Gives every label referenced by a branch, jump or jump table a block: a bare return for
    // "return", otherwise a "synthetic missing target" comment.
    static void AddMissingReferencedBlocks(std::vector<ir::IrBasicBlock>& blocks);

    // The GPR and FPR names live at the entry, in order of first sight. Calls to guest functions
    // read only the callee's argument registers when its ABI names some.
    std::vector<std::string> InferArgumentRegisters(const ir::IrFunction& function, const ssa::IrCfg& graph) const;
    // The argument registers f1..f13 whose entry value reaches a scalar use.
    std::vector<std::string> InferScalarFloatArguments(const ir::IrFunction& function, const ssa::IrCfg& graph) const;
    // Every return leaves a paired-single value in f1 (float returns only).
    static bool InferReturnsPairedScalarFloat(const ir::IrFunction& function, const ssa::IrCfg& graph,
                                              const representation::FunctionAbiClassification& classification);

    // "func_" + X8: the target text the provider queries itself with.
    static std::string FunctionTargetName(std::uint32_t address) {
        return ir::GuestTargetParser::FunctionTargetName(address);
    }
    // "0x" + X8: block labels of the linear IR.
    static std::string LabelFor(std::uint32_t address) { return ir::SyntheticLabels::GuestBlock(address); }

    // A direct call to guest code rather than a runtime helper.
    static bool IsGuestCallTarget(std::string_view target) noexcept {
        return ir::GuestTargetParser::IsGuestCallTarget(target);
    }

private:
    struct ThreadAnalysisState {
        // Lookup only.
        std::unordered_set<std::uint32_t> VisitingAddresses;
        // Present (pointing at OwnedTaintFrames) exactly while the thread is in tracked mode.
        std::vector<char>* TaintFrames = nullptr;
        std::vector<char> OwnedTaintFrames;
        std::vector<std::uint32_t> AddressStack;
        TaintMap* TaintedAddresses = nullptr;
    };

    using AbiCache = tbb::concurrent_hash_map<std::uint32_t, std::shared_ptr<const GuestFunctionAbi>>;
    using TargetCache = tbb::concurrent_hash_map<std::string, std::int64_t>;

    bool Query(std::string_view target, std::shared_ptr<const GuestFunctionAbi>& abi) const;
    bool TryResolveTargetAddress(std::string_view target, std::uint32_t& address) const;
    void Store(std::uint32_t address, std::shared_ptr<const GuestFunctionAbi> abi) const;
    static void TaintFramesInFlight(ThreadAnalysisState& state) noexcept;

    image::ProgramImage image_;
    std::shared_ptr<const ir::ICanonicalIrProvider> store_;
    LinearIrBuilder buildLinearIr_;
    mutable AbiCache abiCache_;
    mutable TargetCache targetCache_;
    mutable tbb::enumerable_thread_specific<ThreadAnalysisState> threadStates_;
    // The prewarm's decoded functions while one runs, otherwise null.
    mutable std::atomic<const ir::IIrFunctionMap*> prewarmFunctions_{nullptr};
};

}  // namespace kavrel::core::analysis::abi
