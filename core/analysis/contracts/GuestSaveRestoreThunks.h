#pragma once

// The runs of register save and restore thunks named by the function map.
//
// Guest programs save and restore their non-volatile registers through runs of tiny functions with
// one four-byte entry per register: calling the entry of register n saves (or restores) registers
// n..31. Analyses treat such a call as reads (or writes) of those registers rather than as a call,
// and the emitter expands it inline. The function map names the entries "_save_gpr_14" ...
// "_save_gpr_31" and so on; this file finds the four runs, checks that each really is a
// four-byte-per-register run, and maps a call address to its kind and first register.
//
// One process-wide set is in force (Current). The entry point installs it once, after loading the
// function map and before any worker starts; it is published through an atomic pointer with
// release/acquire ordering and never changes afterwards, so readers take no lock.

#include <cstdint>
#include <optional>
#include <string_view>

namespace kavrel::core::image {
class FunctionMap;
}

namespace kavrel::core::analysis::contracts {

// One run: the entry of register r lies at BaseAddress + 4 * (r - FirstRegister).
struct GuestSaveRestoreThunkRange {
    uint32_t BaseAddress = 0;
    int32_t FirstRegister = 0;
    int32_t LastRegister = 0;

    bool operator==(const GuestSaveRestoreThunkRange&) const = default;

    // The register whose entry lies exactly at `address`, or nothing (addresses between two entries
    // and outside the run match nothing).
    std::optional<int32_t> TryGetFirstRegister(uint32_t address) const noexcept;
};

// Thunk kinds: the position of the run among the four members below.
enum class GuestThunkKind : int32_t { SaveGpr = 0, RestoreGpr = 1, SaveFpr = 2, RestoreFpr = 3 };

struct GuestSaveRestoreThunks {
    // Absent when the function map does not describe that run.
    std::optional<GuestSaveRestoreThunkRange> SaveGpr{};     // "_save_gpr_": reads GPRs n..31
    std::optional<GuestSaveRestoreThunkRange> RestoreGpr{};  // "_rest_gpr_": writes GPRs n..31
    std::optional<GuestSaveRestoreThunkRange> SaveFpr{};     // "_save_fpr_": reads FPRs n..31
    std::optional<GuestSaveRestoreThunkRange> RestoreFpr{};  // "_rest_fpr_": writes FPRs n..31

    bool operator==(const GuestSaveRestoreThunks&) const = default;

    // Resolves the four runs from the map, in the order save GPR, restore GPR, save FPR, restore
    // FPR. A family with fewer than two members is no run. Throws InvalidDataError naming the map
    // when the first and last entries are not four bytes per register apart, or when an entry lies
    // off the run (the first violation wins); OverflowError when an offset does not fit.
    static GuestSaveRestoreThunks FromFunctionMap(const image::FunctionMap& map);

    // Tests the runs in kind order and answers the first that holds an entry at `address`.
    bool TryFind(uint32_t address, GuestThunkKind& kind, int32_t& firstRegister) const noexcept;

    // The set in force: empty (no runs) until Install is called.
    static const GuestSaveRestoreThunks& Current() noexcept;

    // Publishes `thunks` as the set in force. Meant to be called once at start-up, before any
    // analysis runs; a set once published stays alive for the rest of the process, so a reader
    // that still holds the previous set is never left dangling.
    static void Install(GuestSaveRestoreThunks thunks);
};

}  // namespace kavrel::core::analysis::contracts
