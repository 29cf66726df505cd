/*
 * Infers a guest function's ABI from its code: the argument registers it reads, its scalar float
 * arguments, and whether it returns a float or a paired scalar float. Each answer is cached by
 * address. A query turns the target text into an address inside the DOL range and checks the
 * cache. On a miss it calls Analyze, which loads or lifts the function's IR and asks this same
 * provider about every callee, so one query recurses along the call chain. A per-thread visiting
 * set cuts that recursion. In the tracked mode that Prewarm installs, a cut taints every frame in
 * flight, and those results go into a shared taint map instead of the cache. Prewarm then
 * recomputes them in a later sequential, untracked pass, and both passes run on threads with a
 * large stack.
 */
#include "core/analysis/abi/InferredGuestFunctionAbiProvider.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <unordered_map>
#include <utility>

#include <pthread.h>

#include <tbb/global_control.h>

#include "core/Errors.h"
#include "core/OrderedContainers.h"
#include "core/Parallel.h"
#include "core/Text.h"
#include "core/analysis/representation/FunctionAbiClassifier.h"
#include "core/analysis/contracts/GuestSaveRestoreThunks.h"
#include "core/analysis/abi/PairedReturnInference.h"
#include "core/analysis/representation/RepresentationClassifier.h"
#include "core/analysis/abi/ScalarFloatArgumentInference.h"
#include "core/analysis/dataflow/FlowGraph.h"
#include "core/analysis/dataflow/MonotoneSolver.h"
#include "core/analysis/ssa/SsaResult.h"
#include "core/analysis/ssa/SsaTransformer.h"
#include "core/disassembly/BasicBlockBuilder.h"
#include "core/disassembly/PpcDisassembler.h"
#include "core/ir/GuestRegisterNames.h"
#include "core/ir/GuestTargetParser.h"
#include "core/ir/SyntheticLabels.h"
#include "core/ir/RegisterNameUtils.h"
#include "core/lifting/PpcLifter.h"

namespace kavrel::core::analysis::abi {

namespace {

using ir::IrValue;
using AbiPtr = std::shared_ptr<const GuestFunctionAbi>;

// Inferring a function recurses through the provider into its callees, so a query's native stack
// grows with the longest call chain it explores (about 2 KiB per link in an optimised build).
// Worker threads get a stack for chains of some tens of thousands of functions. TBB fixes a
// worker's stack when it creates the thread, so the request has to be in force before the pool
// starts: it is made while this library is initialised and withdrawn only at exit. A static
// object, not a heap one never freed: LeakSanitizer reports that one once the optimiser drops its
// only pointer.
// AddressSanitizer's redzones make unoptimised frames several times larger, so such a build asks
// for four times as much.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t WorkerStackBytes = std::size_t{256} << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr std::size_t WorkerStackBytes = std::size_t{256} << 20;
#else
// At roughly 2 KiB per link, 64 MiB covers call chains of about 32768 functions.
constexpr std::size_t WorkerStackBytes = std::size_t{64} << 20;
#endif
#else
constexpr std::size_t WorkerStackBytes = std::size_t{64} << 20;
#endif
const tbb::global_control WorkerStackControl(tbb::global_control::thread_stack_size, WorkerStackBytes);

// Runs `work` on a thread of its own with the same large stack while the caller waits, so that a
// prewarm's deep chains do not depend on the caller's stack size. Falls back to the calling thread
// when no such thread can be made.
void RunOnLargeStack(const std::function<void()>& work) {
    // The context lives on the caller's stack. That holds because the caller joins the thread
    // before it returns. The context also carries any exception back to the caller, since an
    // exception must not leave the thread function.
    struct Context {
        const std::function<void()>* Work;
        std::exception_ptr Error;
    } context{&work, nullptr};
    // A lambda that captures nothing converts to the plain void*(void*) function pointer that
    // pthread_create needs.
    const auto entry = [](void* argument) -> void* {
        auto* c = static_cast<Context*>(argument);
        try {
            (*c->Work)();
        } catch (...) {
            c->Error = std::current_exception();
        }
        return nullptr;
    };
    pthread_attr_t attributes;
    bool started = false;
    pthread_t thread{};
    if (pthread_attr_init(&attributes) == 0) {
        if (pthread_attr_setstacksize(&attributes, WorkerStackBytes) == 0) {
            // The thread counts as started only when init, the stack size and create all succeed;
            // the attributes are destroyed in every case once init has succeeded.
            started = pthread_create(&thread, &attributes, entry, &context) == 0;
        }
        pthread_attr_destroy(&attributes);
    }
    if (!started) {
        // On the fallback path the work uses the caller's own stack, and its exceptions propagate
        // directly.
        work();
        return;
    }
    // Joining comes before reading context.Error, so the worker's write to it is complete and
    // visible here.
    pthread_join(thread, nullptr);
    if (context.Error) std::rethrow_exception(context.Error);
}

// Maps a prefix and number to AbiRegisterSet's index: GPRs take 0–31 and FPRs 32–63. For example,
// ('f', 1) becomes index 33. Any prefix other than 'r' is treated as an FPR.
const std::string& RegisterName(char prefix, int number) noexcept {
    return AbiRegisterSet::RegisterName(prefix == 'r' ? number : 32 + number);
}

// A value operand read by the argument analysis: a register operand with a non-blank name.
const std::string* ReadName(const IrValue& value) noexcept {
    // Constants, labels and other operand kinds return null, so only named registers count as
    // reads.
    if (value.KindText() != "register" || !value.RegisterName.has_value() || IsNullOrWhiteSpace(*value.RegisterName)) {
        return nullptr;
    }
    return &*value.RegisterName;
}

// True only when the target parses as an address that starts a GPR or FPR save run in the current
// thunk tables; an absent table counts as no match.
bool IsSaveThunkCall(std::string_view target) noexcept {
    std::uint32_t address = 0;
    if (!ir::GuestTargetParser::TryParseAddress(target, address)) return false;
    const contracts::GuestSaveRestoreThunks& thunks = contracts::GuestSaveRestoreThunks::Current();
    return (thunks.SaveGpr && thunks.SaveGpr->TryGetFirstRegister(address)) ||
           (thunks.SaveFpr && thunks.SaveFpr->TryGetFirstRegister(address));
}

// The registers a call into a restore run writes: n..31 of the entry's register n.
void AppendRestoredRegisters(std::string_view target, std::vector<std::string_view>& names) {
    std::uint32_t address = 0;
    if (!ir::GuestTargetParser::TryParseAddress(target, address)) return;
    const contracts::GuestSaveRestoreThunks& thunks = contracts::GuestSaveRestoreThunks::Current();
    char prefix = 'r';
    std::optional<std::int32_t> first;
    // The GPR restore table is checked first, and the FPR table only when that finds nothing; the
    // prefix switches to 'f' together with that lookup.
    if (thunks.RestoreGpr) first = thunks.RestoreGpr->TryGetFirstRegister(address);
    if (!first && thunks.RestoreFpr) {
        first = thunks.RestoreFpr->TryGetFirstRegister(address);
        prefix = 'f';
    }
    if (!first) return;
    // The start is clamped at 0. An entry that restores from r28 appends r28, r29, r30 and r31.
    for (std::int32_t n = std::max(*first, 0); n < 32; ++n) {
        names.push_back(RegisterName(prefix, n));
    }
}

// Restores the thread's tracked-mode pointers however a prewarm query ends.
struct TrackedModeScope {
    // These are references to the thread state's own pointer fields, so the destructor resets
    // those fields, and later queries on this thread run untracked again.
    std::vector<char>*& frames;
    InferredGuestFunctionAbiProvider::TaintMap*& taints;
    ~TrackedModeScope() {
        frames = nullptr;
        taints = nullptr;
    }
};

// Only presence matters; the accessor holds a read lock only for the duration of the find.
bool Contains(const InferredGuestFunctionAbiProvider::TaintMap& map, std::uint32_t address) {
    InferredGuestFunctionAbiProvider::TaintMap::const_accessor accessor;
    return map.find(accessor, address);
}

}  // namespace

// buildLinearIr may be empty, and Analyze then falls back to this class's own BuildLinearIr; store
// may be null.
InferredGuestFunctionAbiProvider::InferredGuestFunctionAbiProvider(
    image::ProgramImage image, std::shared_ptr<const ir::ICanonicalIrProvider> store, LinearIrBuilder buildLinearIr)
    : image_(std::move(image)), store_(std::move(store)), buildLinearIr_(std::move(buildLinearIr)) {}

// ---- Names -------------------------------------------------------------------------------------

// ---- Queries -----------------------------------------------------------------------------------

bool InferredGuestFunctionAbiProvider::TryGetGuestFunctionAbi(std::string_view target, AbiPtr& abi) const {
    try {
        // Query has already stored Empty in `abi` before any step that can throw, and the catch
        // sets it again, so callers see Empty on every false result.
        return Query(target, abi);
    } catch (...) {
        // Only resource exhaustion can get here; the answer is still "unknown".
        abi = GuestFunctionAbi::Empty();
        return false;
    }
}

bool InferredGuestFunctionAbiProvider::TryResolveTargetAddress(std::string_view target, std::uint32_t& address) const {
    // Every target text is cached, whether it resolves or not. A resolved target stores its
    // address; a rejected one stores -1. A 64-bit signed slot holds every uint32 address as well
    // as that sentinel.
    std::string key(target);
    {
        TargetCache::const_accessor accessor;
        if (targetCache_.find(accessor, key)) {
            // A negative entry means this text was rejected before, so it is not parsed again.
            if (accessor->second < 0) return false;
            address = static_cast<std::uint32_t>(accessor->second);
            return true;
        }
    }
    std::int64_t value = -1;
    std::uint32_t parsed = 0;
    const image::AddressRange& dol = image_.DolRange();
    // The range is half-open: an address equal to dol.End is rejected.
    if (ir::GuestTargetParser::TryParseAddress(target, parsed) && parsed >= dol.Start && parsed < dol.End) {
        value = parsed;
    }
    {
        // If two threads race on the same text, both compute the same value from the same inputs,
        // so the later write changes nothing.
        TargetCache::accessor accessor;
        targetCache_.insert(accessor, std::move(key));
        accessor->second = value;
    }
    if (value < 0) return false;
    address = static_cast<std::uint32_t>(value);
    return true;
}

bool InferredGuestFunctionAbiProvider::TryGetCachedAbi(std::uint32_t address, AbiPtr& abi) const {
    AbiCache::const_accessor accessor;
    // The shared_ptr is copied while the read lock is held.
    if (!abiCache_.find(accessor, address)) return false;
    abi = accessor->second;
    return true;
}

std::vector<std::pair<std::uint32_t, AbiPtr>> InferredGuestFunctionAbiProvider::CachedAbis() const {
    std::vector<std::pair<std::uint32_t, AbiPtr>> entries;
    for (const auto& entry : abiCache_) entries.emplace_back(entry.first, entry.second);
    // The entries are sorted by address, so the output order does not depend on the hash map's
    // order.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return entries;
}

// A later Store for the same address replaces the earlier ABI.
void InferredGuestFunctionAbiProvider::Store(std::uint32_t address, AbiPtr abi) const {
    AbiCache::accessor accessor;
    abiCache_.insert(accessor, address);
    accessor->second = std::move(abi);
}

void InferredGuestFunctionAbiProvider::TaintFramesInFlight(ThreadAnalysisState& state) noexcept {
    // Every function whose query is still running on this thread depends on the cut answer, so
    // every frame is marked tainted, not just the innermost one.
    std::fill(state.TaintFrames->begin(), state.TaintFrames->end(), char{1});
}

bool InferredGuestFunctionAbiProvider::Query(std::string_view target, AbiPtr& abi) const {
    // `abi` is Empty from here on, so every early false return leaves a usable value in it.
    abi = GuestFunctionAbi::Empty();
    std::uint32_t address = 0;
    if (!TryResolveTargetAddress(target, address)) return false;

    ThreadAnalysisState& state = threadStates_.local();
    // Tracked mode exists only while PrewarmTracked has set the pointers; a TrackedModeScope
    // clears them again.
    const bool tracked = state.TaintFrames != nullptr;
    // A function calling itself directly is no evidence of a cycle through other functions.
    if (tracked && !state.AddressStack.empty() && state.AddressStack.back() == address) return false;

    // The cache is checked before the taint map, so an address that is cached wins even if another
    // worker tainted it.
    if (TryGetCachedAbi(address, abi)) return true;

    // A result already known to depend on a cut would be incomplete here as well, so the callers
    // in flight inherit the taint.
    if (tracked && Contains(*state.TaintedAddresses, address)) {
        TaintFramesInFlight(state);
        return false;
    }

    // A failed insert means this address is already being analysed lower on this thread's stack,
    // so the query is a recursion.
    if (!state.VisitingAddresses.insert(address).second) {
        // A recursion: the inner query is cut and everything in flight depends on the cut.
        if (tracked) {
            TaintFramesInFlight(state);
            TaintMap::accessor accessor;
            // The cut address is recorded so that tracked queries on any thread stop at it.
            // Untracked, the cut only returns false to the caller.
            state.TaintedAddresses->insert(accessor, address);
        }
        return false;
    }

    AbiPtr result;
    bool succeeded = true;
    // On the untracked path the result is stored even when Analyze throws. It is stored as Empty,
    // so a failing function is analysed once and later queries return true with Empty.
    if (!tracked) {
        try {
            result = Analyze(address);
        } catch (...) {
            result = GuestFunctionAbi::Empty();
            succeeded = false;
        }
        // The address leaves the visiting set before the store, so a later query is answered from
        // the cache and not treated as a recursion.
        state.VisitingAddresses.erase(address);
        Store(address, result);
        abi = std::move(result);
        return succeeded;
    }

    // Each tracked query pushes an untainted frame. The index is kept because nested queries push
    // and remove frames above it in the meantime.
    state.TaintFrames->push_back(0);
    state.AddressStack.push_back(address);
    const std::size_t frame = state.TaintFrames->size() - 1;
    try {
        result = Analyze(address);
    } catch (...) {
        result = GuestFunctionAbi::Empty();
        succeeded = false;
    }
    state.VisitingAddresses.erase(address);
    // By this point nested queries have removed their own entries, so this query's entry is the
    // last one.
    state.AddressStack.erase(state.AddressStack.begin() + static_cast<std::ptrdiff_t>(frame));
    // The flag is read before the entry is erased.
    const bool tainted = (*state.TaintFrames)[frame] != 0;
    state.TaintFrames->erase(state.TaintFrames->begin() + static_cast<std::ptrdiff_t>(frame));
    // Taint flows outwards one frame per return.
    if (tainted && frame > 0) (*state.TaintFrames)[frame - 1] = 1;
    // Tainted results go to the shared map, not the cache, so Prewarm's second pass recomputes
    // them untracked.
    if (tainted) {
        TaintMap::accessor accessor;
        state.TaintedAddresses->insert(accessor, address);
    } else {
        Store(address, result);
    }
    // The caller still receives the result, tainted or not; only caching depends on the taint.
    abi = std::move(result);
    return succeeded;
}

// ---- Prewarm -----------------------------------------------------------------------------------

GuestAbiPrewarmReport InferredGuestFunctionAbiProvider::Prewarm(std::span<const std::uint32_t> addresses,
                                                                int maxDegreeOfParallelism,
                                                                const ir::IIrFunctionMap* decoded) const {
    // Duplicates are removed from a sorted copy; an empty list returns a zero report without
    // starting a thread.
    std::vector<std::uint32_t> list(addresses.begin(), addresses.end());
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    if (list.empty()) return GuestAbiPrewarmReport{};
    // The scope resets prewarmFunctions_ on every exit, including exceptions. The decoded map
    // therefore only needs to outlive this call.
    struct DecodedScope {
        std::atomic<const ir::IIrFunctionMap*>& functions;
        ~DecodedScope() { functions.store(nullptr, std::memory_order_release); }
    } decodedScope{prewarmFunctions_};
    // This release store pairs with the acquire load in Analyze, so workers see the map's
    // contents.
    prewarmFunctions_.store(decoded, std::memory_order_release);

    // Any value below 1 means one worker per processor.
    const int degree = maxDegreeOfParallelism < 1 ? ProcessorCount() : maxDegreeOfParallelism;
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    double phaseA = 0;
    std::int32_t computed = 0;

    // The thread that starts the parallel loop takes items too, so both phases run on a thread
    // whose stack is as large as the workers'.
    RunOnLargeStack([&] {
        // The tracked pass runs only with at least two workers and two addresses; its taint map
        // lives just for this pass.
        if (degree > 1 && list.size() >= 2) {
            TaintMap taintedAddresses;
            ParallelFor(list.size(), degree, [&](std::size_t i) { PrewarmTracked(list[i], taintedAddresses); });
        }
        // Phase A is timed from before the large-stack thread was created, so its time includes
        // that creation.
        phaseA = std::chrono::duration<double>(Clock::now() - started).count();

        // Phase B runs on one thread, untracked, over every address still missing from the cache.
        // Those are the ones tainted in phase A, or all of them when phase A was skipped.
        // `computed` counts only these top-level queries, not the callees they reach.
        for (const std::uint32_t address : list) {
            AbiPtr abi;
            if (TryGetCachedAbi(address, abi)) continue;
            ++computed;
            TryGetGuestFunctionAbi(FunctionTargetName(address), abi);
        }
    });
    // Phase B is the total time minus phase A. For example, 3.0 s in all with 2.2 s in phase A
    // gives 0.8 s.
    const double phaseB = std::chrono::duration<double>(Clock::now() - started).count() - phaseA;
    return GuestAbiPrewarmReport{static_cast<std::int32_t>(list.size()), phaseA, phaseB, computed};
}

void InferredGuestFunctionAbiProvider::PrewarmTracked(std::uint32_t address, TaintMap& taintedAddresses) const {
    AbiPtr abi;
    // The address is skipped if another worker has already cached it or found it tainted.
    if (TryGetCachedAbi(address, abi) || Contains(taintedAddresses, address)) return;
    ThreadAnalysisState& state = threadStates_.local();
    // Stacks left over from this thread's previous item are cleared before the tracked pointers
    // point at them.
    state.OwnedTaintFrames.clear();
    state.AddressStack.clear();
    // The scope is declared before the pointers are set, so they are cleared on every exit from
    // this call, including an exception.
    TrackedModeScope scope{state.TaintFrames, state.TaintedAddresses};
    state.TaintedAddresses = &taintedAddresses;
    state.TaintFrames = &state.OwnedTaintFrames;
    TryGetGuestFunctionAbi(FunctionTargetName(address), abi);
}

// ---- Inference of one function ---------------------------------------------------------------

std::shared_ptr<const GuestFunctionAbi> InferredGuestFunctionAbiProvider::Analyze(std::uint32_t address) const {
    // The IR comes from the first source that has it: the prewarm's decoded map, then the store,
    // then a linear build (the injected builder if given, else BuildLinearIr).
    std::optional<ir::IrFunction> stored;
    if (const ir::IIrFunctionMap* decoded = prewarmFunctions_.load(std::memory_order_acquire);
        decoded != nullptr && decoded->ContainsKey(address)) {
        stored = decoded->At(address);
    }
    const bool fromStore =
        stored.has_value() || (store_ != nullptr && store_->TryGet(address, stored) && stored.has_value());
    const ir::IrFunction function = fromStore ? std::move(*stored)
                                    : buildLinearIr_ ? buildLinearIr_(address)
                                                     : BuildLinearIr(address);
    // The control-flow graph is built once and shared by argument inference, scalar-float
    // inference and, for IR taken from a map or the store, the paired-return check.
    const std::shared_ptr<const ssa::IrCfg> graph = ssa::IrCfg::Build(function);

    // Argument inference asks each callee before the scalar-float inference does, so that a callee
    // whose analysis fails is seen the same way (unknown first, then its cached Empty) every time.
    const std::vector<std::string> argumentRegisters = InferArgumentRegisters(function, *graph);
    const std::vector<std::string> scalarFloatArguments = InferScalarFloatArguments(function, *graph);

    bool returnsFloat = false;
    bool returnsPairedScalarFloat = false;
    try {
        // IR taken from the decoded map or the store is wrapped as it is, with the graph built
        // above. Freshly lifted IR is first converted by SsaTransformer.
        const ssa::SsaResult ssa =
            fromStore ? ssa::SsaResult(function, graph) : ssa::SsaTransformer().Convert(function);
        // A broken use-def chain throws into the catch below, so neither return flag is set.
        ssa.ValidateUseDef();
        const representation::RepresentationEnvironment representations =
            representation::RepresentationClassifier().Classify(ssa.Function);
        const representation::FunctionAbiClassification classification{
            FunctionTargetName(address),
            representation::FunctionAbiClassifier::InferReturnRepresentation(ssa.Function, representations)};
        returnsFloat = classification.ReturnRepresentation.IsFloat;
        if (returnsFloat) {
            // For converted IR the SSA function differs from `function`, so its graph is built
            // again.
            const std::shared_ptr<const ssa::IrCfg> ssaGraph = fromStore ? graph : ssa::IrCfg::Build(ssa.Function);
            returnsPairedScalarFloat = InferReturnsPairedScalarFloat(ssa.Function, *ssaGraph, classification);
        }
    } catch (...) {
        // Without a sound SSA form nothing is claimed about the return.
        returnsFloat = false;
        returnsPairedScalarFloat = false;
    }
    return std::make_shared<const GuestFunctionAbi>(scalarFloatArguments, returnsPairedScalarFloat, returnsFloat,
                                                    argumentRegisters, false, true);
}

ir::IrFunction InferredGuestFunctionAbiProvider::BuildLinearIr(std::uint32_t address) const {
    // The walk is bounded by MaxInstructions and MaxBytes. A failed walk yields no instructions,
    // hence no blocks, and an entry label of "entry".
    auto walked = disassembly::PpcDisassembler::DisassembleFunctionCore(image_, address, MaxInstructions, MaxBytes,
                                                                        {}, nullptr, true);
    const std::vector<disassembly::PpcInstruction> instructions =
        walked ? std::move(*walked) : std::vector<disassembly::PpcInstruction>{};
    const std::vector<disassembly::BasicBlock> basicBlocks = disassembly::BasicBlockBuilder::Build(instructions);
    const std::vector<lifting::LiftedInstruction> lifted =
        lifting::PpcLifter().Lift(instructions, true, std::nullopt, nullptr);

    // Lookup only; a later list for an address replaces an earlier one.
    std::unordered_map<std::uint32_t, const ir::IrInstructionList*> irByAddress;
    irByAddress.reserve(lifted.size());
    // The index maps each origin address to its lifted IR list.
    for (const lifting::LiftedInstruction& item : lifted) irByAddress[item.Origin.Address] = &item.Ir;

    std::vector<ir::IrBasicBlock> blocks;
    blocks.reserve(basicBlocks.size() + 4);
    for (const disassembly::BasicBlock& block : basicBlocks) {
        std::vector<ir::IrInstruction> list;
        for (const disassembly::PpcInstruction& instruction : block.Instructions) {
            const auto found = irByAddress.find(instruction.Address);
            if (found == irByAddress.end()) {
                // An instruction without lifted IR throws out of Analyze. Query catches it and
                // answers Empty with false.
                throw InvalidOperationError("Failed to lift instruction at 0x" + FormatHex8(instruction.Address));
            }
            list.insert(list.end(), (*found->second)->begin(), (*found->second)->end());
        }
        blocks.push_back(ir::IrBasicBlock{LabelFor(block.Start), ir::MakeIrInstructionList(std::move(list))});
    }
    // Labels that are branched to but have no block get stub blocks, so every successor label
    // resolves.
    AddMissingReferencedBlocks(blocks);
    // The first block is the entry because the builder's first block starts the walk.
    std::string entry = blocks.empty() ? std::string("entry") : blocks.front().Label;
    return ir::IrFunction{FunctionTargetName(address), std::move(entry), ir::MakeIrBlockList(std::move(blocks))};
}

void InferredGuestFunctionAbiProvider::AddMissingReferencedBlocks(std::vector<ir::IrBasicBlock>& blocks) {
    // Labels are compared ignoring case, both for the blocks that exist and for the targets
    // referenced.
    IgnoreCaseOrderedSet labels;
    for (const ir::IrBasicBlock& block : blocks) labels.insert(block.Label);

    IgnoreCaseOrderedSet referenced;
    const auto reference = [&](const std::string& label) {
        // Blank labels, such as an unused false target, are never referenced.
        if (!IsNullOrWhiteSpace(label)) referenced.insert(label);
    };
    for (const ir::IrBasicBlock& block : blocks) {
        for (const ir::IrInstruction& instruction : *block.Instructions) {
            if (const auto* branch = ir::IrGetIf<ir::IrBranch>(instruction)) {
                reference(branch->TrueLabel);
                reference(branch->FalseLabel);
            }
        }
    }
    for (const ir::IrBasicBlock& block : blocks) {
        for (const ir::IrInstruction& instruction : *block.Instructions) {
            if (const auto* jump = ir::IrGetIf<ir::IrJump>(instruction)) reference(jump->TargetLabel);
        }
    }
    for (const ir::IrBasicBlock& block : blocks) {
        for (const ir::IrInstruction& instruction : *block.Instructions) {
            if (const auto* table = ir::IrGetIf<ir::IrJumpTable>(instruction)) {
                for (const ir::IrJumpTableCase& item : *table->Cases) reference(item.TargetLabel);
            }
        }
    }

    // Copy the list first: appending blocks must not disturb the iteration.
    const std::vector<std::string> missing(referenced.begin(), referenced.end());
    for (const std::string& label : missing) {
        if (labels.contains(label)) continue;
        // The synthetic return label gets a real return instruction. Every other missing target
        // gets only a comment, and so has no successors.
        if (EqualsOrdinalIgnoreCase(label, ir::SyntheticLabels::Return)) {
            blocks.push_back(ir::IrBasicBlock{label, ir::MakeIrInstructionList({ir::IrReturn{}})});
        } else {
            blocks.push_back(
                ir::IrBasicBlock{label, ir::MakeIrInstructionList({ir::IrComment{"synthetic missing target"}})});
        }
        // Recording the label keeps `labels` in step with `blocks`.
        labels.insert(label);
    }
}

std::vector<std::string> InferredGuestFunctionAbiProvider::InferScalarFloatArguments(const ir::IrFunction& function,
                                                                                     const ssa::IrCfg& graph) const {
    return ScalarFloatArgumentInference::Infer(function, graph, *this);
}

bool InferredGuestFunctionAbiProvider::InferReturnsPairedScalarFloat(
    const ir::IrFunction& function, const ssa::IrCfg& graph,
    const representation::FunctionAbiClassification& classification) {
    return PairedReturnInference::Infer(function, graph, classification);
}

// ---- Argument registers --------------------------------------------------------------------------

namespace {

// Argument liveness over rows of 64-name words, one row per block.
struct LivenessProblem {
    using Value = std::uint64_t*;

    std::vector<std::uint64_t>& LiveIn;
    const std::vector<std::uint64_t>& Use;
    const std::vector<std::uint64_t>& NotDefined;
    std::size_t Words;

    // An edge to the boundary contributes nothing. Otherwise each successor's live-in row is
    // merged in: the first one copies, and later ones OR into the accumulator.
    void Contribute(std::uint64_t* acc, int source, bool first) const {
        if (source == dataflow::Boundary) {
            for (std::size_t w = 0; w < Words; ++w) acc[w] = 0;
            return;
        }
        const std::uint64_t* row = LiveIn.data() + static_cast<std::size_t>(source) * Words;
        for (std::size_t w = 0; w < Words; ++w) acc[w] = first ? row[w] : acc[w] | row[w];
    }

    // Live-in is use | (out & notDefined), one word at a time, and the solver revisits a block's
    // neighbours only while this returns true. For example, with use 0b001, notDefined 0b101 and
    // out 0b110, the live-in is 0b101.
    bool Update(int block, std::uint64_t* out) {
        const std::size_t at = static_cast<std::size_t>(block) * Words;
        bool changed = false;
        for (std::size_t w = 0; w < Words; ++w) {
            const std::uint64_t value = Use[at + w] | (out[w] & NotDefined[at + w]);
            if (value != LiveIn[at + w]) {
                LiveIn[at + w] = value;
                changed = true;
            }
        }
        return changed;
    }
};

// These buffers are reused from one call to the next on the same thread, so repeated analyses do
// not reallocate the solver's storage.
struct LiveRows {
    std::vector<dataflow::FlowGraph::Edge> Edges;
    dataflow::FlowGraph Graph;
    dataflow::SolverBuffers Buffers;
    std::vector<std::uint64_t> Scratch;
};

}  // namespace

std::vector<std::string> InferredGuestFunctionAbiProvider::InferArgumentRegisters(const ir::IrFunction& function,
                                                                                  const ssa::IrCfg& graph) const {
    using namespace ir;
    const auto& blocks = *function.Blocks;
    const std::size_t blockCount = blocks.size();

    // 1-2. Dense name indices; per block the names read before any write, and the names written.
    IgnoreCaseOrderedMap<int> indexOf;
    std::vector<std::string_view> names;
    const auto index = [&](std::string_view name) {
        const auto found = indexOf.find(name);
        if (found != indexOf.end()) return found->second;
        const int next = static_cast<int>(names.size());
        indexOf.emplace(std::string(name), next);
        names.push_back(name);
        return next;
    };

    std::vector<std::vector<int>> useLists(blockCount);
    std::vector<std::vector<int>> defLists(blockCount);
    std::vector<char> defined;
    std::vector<int> touched;
    std::vector<std::string_view> reads;
    std::vector<std::string_view> writes;

    // Only the flags this block set are cleared again, instead of the whole vector.
    for (std::size_t b = 0; b < blockCount; ++b) {
        for (const int i : touched) defined[static_cast<std::size_t>(i)] = 0;
        touched.clear();
        for (const IrInstruction& instruction : *blocks[b].Instructions) {
            reads.clear();
            writes.clear();
            const auto read = [&](const IrValue& value) {
                if (const std::string* name = ReadName(value)) reads.push_back(RegisterNameUtils::StripNumericSuffixSpan(*name));
            };
            const auto readName = [&](const std::string& name) {
                if (!IsNullOrWhiteSpace(name)) reads.push_back(RegisterNameUtils::StripNumericSuffixSpan(name));
            };
            const auto write = [&](const std::string& name) {
                if (!IsNullOrWhiteSpace(name)) writes.push_back(RegisterNameUtils::StripNumericSuffixSpan(name));
            };

            // Reads are collected before writes and processed in that order, so an instruction
            // that reads and writes the same register still counts as a use of it.
            if (const auto* r = IrGetIf<IrAssign>(instruction)) {
                read(r->Value);
                write(r->Destination);
            } else if (const auto* r = IrGetIf<IrBinary>(instruction)) {
                read(r->Left);
                read(r->Right);
                write(r->Destination);
            } else if (const auto* r = IrGetIf<IrLoad>(instruction)) {
                readName(r->Address.Base);
                write(r->Destination);
            } else if (const auto* r = IrGetIf<IrStore>(instruction)) {
                readName(r->Address.Base);
                read(r->Source);
            } else if (const auto* r = IrGetIf<IrCall>(instruction)) {
                const bool guestCall = IsGuestCallTarget(r->Target);
                // A save thunk only stores non-volatile registers below the stack pointer: it reads
                // no argument and, unlike a real callee, leaves r3, r4 and f1 alone, so the
                // arguments a function reads after saving its registers stay live at its entry.
                if (IsSaveThunkCall(r->Target)) {
                    write(r->Destination);
                } else {
                    AbiPtr callee;
                    // Narrowing needs a known callee ABI with a non-empty argument list. Otherwise
                    // every register argument in the call counts as read. This call recurses into
                    // the provider for the callee.
                    const bool narrowed = guestCall && TryGetGuestFunctionAbi(r->Target, callee) && callee != nullptr &&
                                          !callee->ArgumentRegisters().empty();
                    for (const IrValue& argument : *r->Arguments) {
                        const std::string* name = ReadName(argument);
                        if (name == nullptr) continue;
                        if (narrowed && !callee->TakesArgument(*name)) continue;
                        reads.push_back(RegisterNameUtils::StripNumericSuffixSpan(*name));
                    }
                    write(r->Destination);
                    // A restore run's registers count as written, so reads after the restore do
                    // not reach the entry.
                    AppendRestoredRegisters(r->Target, writes);
                    // After a guest call, r3, r4 and f1 count as defined, so reading them
                    // afterwards does not make them arguments of this function.
                    if (guestCall) {
                        writes.push_back(RegisterName('r', 3));
                        writes.push_back(RegisterName('r', 4));
                        writes.push_back(RegisterName('f', 1));
                    }
                }
            } else if (const auto* r = IrGetIf<IrIndirectCall>(instruction)) {
                read(r->Target);
                for (const IrValue& argument : *r->Arguments) read(argument);
                write(r->Destination);
                // Indirect calls get no narrowing: every argument counts as read, and r3, r4 and
                // f1 count as written.
                writes.push_back(RegisterName('r', 3));
                writes.push_back(RegisterName('r', 4));
                writes.push_back(RegisterName('f', 1));
            } else if (const auto* r = IrGetIf<IrIndirectJump>(instruction)) {
                read(r->Target);
            } else if (const auto* r = IrGetIf<IrPhi>(instruction)) {
                for (const auto& entry : *r->Sources) readName(entry.second);
                write(r->Destination);
            } else if (const auto* r = IrGetIf<IrReturn>(instruction)) {
                if (r->Value) read(*r->Value);
            } else if (const auto* r = IrGetIf<IrBranch>(instruction)) {
                // Only condition registers with guest register names count as reads.
                if (ir::GuestRegisterNames::IsGuestRegisterName(r->ConditionRegister)) readName(r->ConditionRegister);
            } else if (const auto* r = IrGetIf<IrJumpTable>(instruction)) {
                readName(r->Selector);
            } else if (const auto* r = IrGetIf<IrSetCrField>(instruction)) {
                read(r->Left);
                read(r->Right);
            }

            for (const std::string_view name : reads) {
                const int i = index(name);
                // The vector grows to twice the name count plus 8, and new flags start at 0 (not
                // defined).
                if (static_cast<std::size_t>(i) >= defined.size()) defined.resize(names.size() * 2 + 8, 0);
                // A read counts as a use only if the block has not written that name earlier.
                // Repeated uses of a name just set the same bit again.
                if (!defined[static_cast<std::size_t>(i)]) useLists[b].push_back(i);
            }
            for (const std::string_view name : writes) {
                const int i = index(name);
                if (static_cast<std::size_t>(i) >= defined.size()) defined.resize(names.size() * 2 + 8, 0);
                // Only the first write of a name in a block is recorded, since later writes change
                // nothing.
                if (!defined[static_cast<std::size_t>(i)]) {
                    defined[static_cast<std::size_t>(i)] = 1;
                    touched.push_back(i);
                    defLists[b].push_back(i);
                }
            }
        }
    }

    // 3. Bit sets: 64 names per word, at least one word.
    const std::size_t words = std::max<std::size_t>(1, (names.size() + 63) / 64);
    // Maps each label to its block index; a later block with the same label (ignoring case)
    // replaces the earlier one.
    IgnoreCaseOrderedMap<int> blockIndex;
    for (std::size_t b = 0; b < blockCount; ++b) blockIndex.insert_or_assign(blocks[b].Label, static_cast<int>(b));
    std::vector<std::uint64_t> use(blockCount * words, 0);
    // Every bit starts as not defined, and the writes recorded for the block clear theirs.
    std::vector<std::uint64_t> notDefined(blockCount * words, ~std::uint64_t{0});
    // The solver's lists are kept per thread; nothing below asks for another function's ABI, so
    // no nested analysis can reach them while they are in use.
    thread_local LiveRows kept;
    LiveRows& rows = kept;
    rows.Edges.clear();
    for (std::size_t b = 0; b < blockCount; ++b) {
        // Name i is bit i % 64 of word i / 64. For example, index 70 is bit 6 of word 1.
        for (const int i : useLists[b]) use[b * words + static_cast<std::size_t>(i) / 64] |= std::uint64_t{1} << (i % 64);
        for (const int i : defLists[b]) {
            notDefined[b * words + static_cast<std::size_t>(i) / 64] &= ~(std::uint64_t{1} << (i % 64));
        }
        // Successor labels that name no block in this function add no edge.
        for (const std::string& label : graph.SuccessorsOf(blocks[b].Label)) {
            const auto found = blockIndex.find(label);
            if (found != blockIndex.end()) rows.Edges.push_back({static_cast<int>(b), found->second});
        }
    }
    rows.Graph.Assign(blockCount, rows.Edges);

    // 4. Backward liveness to a fixed point: live-in = use | (live-out & not defined), live-out
    // the union over the successors (nothing after a block without one).
    std::vector<std::uint64_t> liveIn(blockCount * words, 0);
    // The scratch buffer holds one accumulator row and only ever grows.
    if (rows.Scratch.size() < words) rows.Scratch.resize(words);
    LivenessProblem problem{liveIn, use, notDefined, words};
    std::uint64_t* scratch = rows.Scratch.data();
    dataflow::SolveProblem(rows.Graph, dataflow::Direction::Backward, {}, problem, scratch, rows.Buffers);

    // 5. The registers live at the entry.
    std::vector<std::string> result;
    const auto entry = blockIndex.find(function.EntryLabel);
    // If the entry label names no block, no argument is reported.
    if (entry == blockIndex.end()) return result;
    const std::size_t e = static_cast<std::size_t>(entry->second);
    for (std::size_t i = 0; i < names.size(); ++i) {
        if ((liveIn[e * words + i / 64] >> (i % 64)) & 1u) {
            // Only names that are strictly GPRs or FPRs are reported, in the order each was first
            // indexed.
            if (ir::GuestRegisterNames::IsGprOrFprStrict(names[i])) result.emplace_back(names[i]);
        }
    }
    return result;
}

}  // namespace kavrel::core::analysis::abi
