#pragma once

// The guest ABI contract of one function in IR or SSA form: which guest state it reads before
// writing it, which it may write, which it writes on every path, its return registers, the
// boundaries its calls cross and the guest functions it calls directly.
//
// A pure, stateless analysis: it reads only its arguments, the helper effect catalog and the
// installed save/restore thunk set, so any number of functions may be analysed at once.

#include "core/analysis/contracts/GuestAbiContract.h"
#include "core/analysis/contracts/GuestSaveRestoreThunks.h"
#include "core/analysis/contracts/GuestStateMask.h"
#include "core/ir/IrFunction.h"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace kavrel::core::analysis::contracts {

// A read-only view of callee contracts by guest address, over any map whose find(address)
// yields an iterator to (address, GuestAbiContract) - std::map, std::unordered_map, the
// ordered maps. The map is not copied: it must outlive the analysis and not change during it.
// A default-constructed view (or one made from a null pointer) knows no contract.
class GuestAbiKnownContracts {
public:
    GuestAbiKnownContracts() noexcept = default;
    GuestAbiKnownContracts(std::nullptr_t) noexcept {}  // NOLINT: no known contracts

    template <class Map>
        requires(!std::same_as<Map, GuestAbiKnownContracts> && !std::is_pointer_v<Map>)
    GuestAbiKnownContracts(const Map& map) noexcept  // NOLINT: implicit so that a map can be passed as is
        : map_(&map), find_(&FindIn<Map>) {}

    template <class Map>
    GuestAbiKnownContracts(const Map* map) noexcept  // NOLINT: a null map means no known contracts
        : map_(map), find_(map != nullptr ? &FindIn<Map> : nullptr) {}

    // The contract of the function at `address`, or null.
    const GuestAbiContract* Find(uint32_t address) const { return map_ != nullptr ? find_(map_, address) : nullptr; }
    // True when a map was given (even an empty one): its contracts are all that is known.
    bool IsGiven() const noexcept { return map_ != nullptr; }

private:
    template <class Map>
    static const GuestAbiContract* FindIn(const void* map, uint32_t address) {
        const Map& typed = *static_cast<const Map*>(map);
        const auto found = typed.find(address);
        return found == typed.end() ? nullptr : &found->second;
    }

    const void* map_ = nullptr;
    const GuestAbiContract* (*find_)(const void*, uint32_t) = nullptr;
};

class GuestAbiContractAnalyzer {
public:
    GuestAbiContractAnalyzer() = delete;

    // The working set of the analysis: the nine guest state members of a mask.
    using RegisterSet = GuestStateMask;

    // Callee contracts by guest address (see GuestAbiKnownContracts).
    using KnownContracts = GuestAbiKnownContracts;

    // The contract of `function` against the installed thunk set. Known callee contracts, when
    // given, stand in for calls to their addresses, and a guest callee they lack reads and may
    // write the whole state behind a full fence; without them such a callee adds only its
    // arguments (a local contract, to be refined with the callees' contracts). Throws DuplicateKeyError when two blocks share a
    // label; nothing else fails (malformed names map to no state, unknown helpers to everything).
    static GuestAbiContract Analyze(const ir::IrFunction& function, KnownContracts knownContracts = {});

    // As above with an explicit thunk set instead of the installed one.
    static GuestAbiContract Analyze(const ir::IrFunction& function, KnownContracts knownContracts,
                                    const GuestSaveRestoreThunks& thunks);

    // What a function may do to guest state at most: the contract's boundary flags and possible
    // writes (FromContractWrites of the contract), exactly as Analyze gives them, without the
    // per-block analysis that only reads and definite writes need. Throws like Analyze.
    struct PossibleEffects {
        GuestCallBoundaryFlags BoundaryFlags = GuestCallBoundaryFlags::None;
        RegisterSet PossibleWrites{};
    };
    static PossibleEffects AnalyzePossibleEffects(const ir::IrFunction& function, KnownContracts knownContracts = {});
    static PossibleEffects AnalyzePossibleEffects(const ir::IrFunction& function, KnownContracts knownContracts,
                                                  const GuestSaveRestoreThunks& thunks);

    // The save/restore thunk entry at `address` in the installed set: kind 0 save GPR, 1 restore
    // GPR, 2 save FPR, 3 restore FPR, and the entry's first register. False with kind 0 and first
    // register -1 when no run holds the address.
    static bool TryGetInlineThunk(uint32_t address, int32_t& kind, int32_t& firstRegister) noexcept;

    // The base of an SSA name: the part before the first "_" when that "_" is not the first
    // character and only decimal digits follow it ("r3_12" -> "r3", "r3_" -> "r3"); otherwise the
    // whole name ("r3_ca_7", "_tmp_2" stay as they are).
    static std::string_view SsaBaseName(std::string_view name) noexcept;
};

}  // namespace kavrel::core::analysis::contracts
