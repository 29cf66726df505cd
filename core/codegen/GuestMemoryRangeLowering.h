#pragma once

// Groups guest loads and stores that go through one base value and rewrites them so the generated
// C++ translates the guest address to a host pointer once (a "guest_range_<n>" record placed
// before the group) and then reads and writes at fixed offsets from it. Two layers:
//
// - the function-wide layer places ranges whose base is live on entry or defined once before all
//   of its uses, so one range serves accesses in several blocks; it accepts an access only where
//   the range's block dominates it and no memory epoch boundary (a call that may write a GPR or
//   carries a boundary flag, an indirect call) or redefinition of the base lies on a path from the
//   range to it;
// - the block layer groups what is left inside runs of instructions with no call, branch or other
//   ownership boundary.
//
// Adjacent resolved loads (or stores) of 2 or 4 bytes then become one pair record.
//
// An access whose offset from its root base does not fit in 32 bits signed (an `addis` of 0x8000
// in front of a negative displacement, say) is not resolved at all: it stays a plain access, and so
// does a group whose range start cannot be expressed against the base register that resolves it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/codegen/EmissionContext.h"
#include "core/ir/IrFunction.h"

namespace kavrel::core::codegen {

class GuestMemoryRangeLowering {
public:
    GuestMemoryRangeLowering() = delete;

    // A quantised paired-single load or store recognised in a helper call.
    struct PsqAccess {
        bool IsStore = false;
        // 1 transfers one value, 0 a pair.
        std::uint32_t W = 0;
        std::uint32_t I = 0;
        std::optional<std::uint32_t> KnownGqr{};
        bool GuardKnownGqr = false;
        bool operator==(const PsqAccess&) const = default;
    };

    // One memory access of an instruction list; Address is expressed against the root base.
    struct Access {
        int Index = 0;
        ir::IrAddress Address{};
        int SizeBytes = 0;
        bool IsStore = false;
        std::optional<PsqAccess> Psq{};
        std::optional<std::string> OriginalBase{};
        // The value of OriginalBase minus the value of the root base.
        int BaseDelta = 0;
        bool operator==(const Access&) const = default;

        // The raw access of one instruction (no root yet), or none.
        static std::optional<Access> TryCreate(const ir::IrInstruction& instruction, int index);
    };

    struct Plan {
        std::string Range{};
        int MinOffset = 0;
        int Length = 0;
        bool NeedsRead = false;
        bool NeedsWrite = false;
        bool operator==(const Plan&) const = default;
    };

    // The whole pass. minimumAccesses: accesses a range needs; tracesAllowed: trace records may
    // sit between the members of a pair; excludePairedSingles: quantised accesses stay out of the
    // block layer's ranges. Returns the very same function when nothing changes; then, if the pass
    // built the function's known constants on the way, it moves them into `*unchangedKnown` (when
    // given), so that the caller need not build them again.
    static ir::IrFunction Lower(const ir::IrFunction& function, int minimumAccesses, bool tracesAllowed,
                                bool excludePairedSingles,
                                std::optional<KnownConstantMap>* unchangedKnown = nullptr);

    // The function-wide layer alone (the range counter is shared with the block layer).
    static ir::IrFunction LowerFunctionLiveInRanges(const ir::IrFunction& function, int& rangeCounter,
                                                    int minimumAccesses, bool tracesAllowed,
                                                    const KnownConstantMap& knownConstants);

    // The block layer on one instruction list.
    static std::vector<ir::IrInstruction> LowerBlock(const std::vector<ir::IrInstruction>& instructions,
                                                     int& rangeCounter, int minimumAccesses,
                                                     bool excludePairedSingles,
                                                     const KnownConstantMap& knownConstants);

    // Adjacent resolved loads (stores) of one range become pairs.
    static std::vector<ir::IrInstruction> CombineAdjacentLoads(const std::vector<ir::IrInstruction>& instructions,
                                                               bool tracesAllowed);

    // The accesses of a list in instruction order, each against its root base. With normalisation
    // the SSA versions of an architectural register share one root until the register is
    // redefined in a way that is not a constant offset from a known root ("r3", then "r3#1").
    static std::vector<Access> BuildAccesses(std::span<const ir::IrInstruction> instructions, bool normalise,
                                             const KnownConstantMap& knownConstants);

    static std::optional<PsqAccess> TryParsePsq(const ir::IrCall& call);
    static bool IsProvenHardwareRegisterAccess(const ir::IrInstruction& instruction,
                                               const KnownConstantMap& knownConstants);
    static bool IsOwnershipBoundary(const ir::IrInstruction& instruction);
    static bool IsMemoryEpochBoundary(const ir::IrInstruction& instruction);
    static bool IsMovableAddressCalculation(const ir::IrInstruction& instruction,
                                            std::optional<std::string_view> blockedName);
    // r0-r31 and f0-f31, with or without an SSA suffix of digits ("r3", "f1_2").
    static bool IsArchitecturalRegister(std::string_view name);
    // "r3_7" -> "r3"; any other name unchanged.
    static std::string NormalizeRegisterIdentity(std::string_view name);
    // One range record per distinct range name, sorted ordinally by name: the range pointers the
    // function body declares.
    static std::vector<ir::IrResolveGuestMemoryRange> CollectRangeDeclarations(const ir::IrFunction& function);
    // The resolved record of one access of a plan.
    static ir::IrInstruction ToResolved(const ir::IrInstruction& instruction, const Access& access, const Plan& plan);
};

}  // namespace kavrel::core::codegen
