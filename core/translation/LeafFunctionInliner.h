#pragma once

// Leaf-function inlining: deciding which callees qualify (TryCreateCandidate) and splicing them
// into a caller's linear IR, before SSA (Inline).
//
// A qualifying callee is a leaf in the strict sense: no calls, no link-register use, no stack
// pointer update, no synchronising helper, one contiguous run of guest instructions from its
// entry, and a plain return at the end of every path. Such a body can replace a `bl` as it
// stands: guest registers are shared state and keep their names, and only the labels of
// multi-block callees are renamed ("inl<k>_<label>", continuing at "inl<k>_cont_<X8 entry>").
// Spliced code is never inlined into again and candidates hold no calls, so inlining is one level
// deep. The caller may grow by max(MinCallerGrowthInstructions, C * MaxCallerGrowthPercent / 100)
// IR instructions, C being its own instruction count; sites are taken first come, first served.
//
// Stateless; safe on any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/disassembly/PpcInstruction.h"
#include "core/ir/IrFunction.h"
#include "core/translation/LeafInlineCandidate.h"
#include "core/translation/LeafInlineRejectReason.h"
#include "core/translation/LeafInliningPolicy.h"
#include "core/translation/LeafInliningResult.h"

namespace kavrel::core::translation {

class LeafFunctionInliner {
public:
    LeafFunctionInliner() = delete;

    // The candidate for a callee address, or none; asked once per matching call site. The driver
    // supplies a memoised probe of the callee.
    using CandidateResolver = std::function<std::optional<LeafInlineCandidate>(std::uint32_t calleeEntry)>;

    // The candidate for the callee at `calleeEntry` from its linear IR (built without inlining),
    // or none with the reason in `reason` (None on success). `instructions` are the decoded
    // instructions of the callee's walk (may be empty); any of them in the policy's blocked
    // targets blocks the callee.
    static std::optional<LeafInlineCandidate> TryCreateCandidate(
        std::uint32_t calleeEntry, const ir::IrFunction& callee,
        std::span<const disassembly::PpcInstruction> instructions, const LeafInliningPolicy& policy,
        LeafInlineRejectReason& reason);

    // `function` with the qualifying leaf call sites replaced by their bodies. A linked site keeps
    // its "lr" <- return address, as the returning call would have left LR, unless every path
    // after it writes LR before anything may read it (a return or a call counts as a read).
    // Without any splice the result holds `function` itself (the same block list) and two zero
    // counts. An empty resolver is an ArgumentNullError.
    static LeafInliningResult Inline(const ir::IrFunction& function, const LeafInliningPolicy& policy,
                                     const CandidateResolver& resolver);

    // Whether instructions[index] starts a direct guest call site: a result-less IrCall of a "0x"
    // address followed by its trace, and either preceded by "lr" <- (trace address + 4) (a linked
    // call) or followed by a return after the trace (a tail call). A return-address constant that
    // does not match rejects the site.
    static bool TryMatchCallSite(const std::vector<ir::IrInstruction>& instructions, std::size_t index,
                                 std::uint32_t& callee, bool& tailCall);

    // The reason one non-trace instruction of a callee body disqualifies it (None when it does not).
    static LeafInlineRejectReason ClassifyBodyInstruction(const ir::IrInstruction& instruction);

    // The reasons that come from the callee's whole-function guest ABI contract: a full fence, or
    // a possible write of r1.
    static LeafInlineRejectReason ClassifyWholeBody(const ir::IrFunction& callee);

    // Whether the instruction uses or defines a register whose hardware base is "lr" (any case).
    static bool TouchesLinkRegister(const ir::IrInstruction& instruction);


    // Depth-first search over `successors` (block index -> successor indices) from block 0: false
    // with CyclicControlFlow on a cycle reachable from it, false with UnsupportedControlFlow when
    // a block is unreachable, else true with None.
    static bool IsAcyclicFrom(const std::vector<std::vector<std::size_t>>& successors,
                              LeafInlineRejectReason& reason);

    // "inl" + k + "_" + label.
    static std::string SplicedBlockLabel(std::int32_t siteNumber, std::string_view label);
    // "inl" + k + "_cont_" + the callee entry as eight upper-case hex digits.
    static std::string ContinuationLabel(std::int32_t siteNumber, std::uint32_t calleeEntry);
};

}  // namespace kavrel::core::translation
