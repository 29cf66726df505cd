/*
 * Implements GuestAbiContract's shared target-list helpers, its diagnostic text and its std::hash.
 * ShareDirectCallTargets turns a target vector into a sorted, deduplicated shared list, or hands
 * back the single immortal empty list when there are no targets. Because every target-less
 * contract then holds the same list object, contracts compare and hash alike by list identity.
 * ToString and the hash both visit every stored member.
 */
#include "core/analysis/contracts/GuestAbiContract.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>

namespace kavrel::core::analysis::contracts {

namespace {

// Gives capitalized "True"/"False" instead of fmt's lowercase bool text.
const char* BoolText(bool value) { return value ? "True" : "False"; }

// A null list prints as "null"; the list {0x10, 0x8200} prints as "[0x00000010, 0x00008200]",
// eight uppercase hex digits per entry.
std::string TargetsText(const DirectCallTargetList& targets) {
    if (!targets) {
        return "null";
    }
    std::string text = "[";
    for (std::size_t i = 0; i < targets->size(); ++i) {
        text += fmt::format("{}0x{:08X}", i == 0 ? "" : ", ", (*targets)[i]);
    }
    return text + "]";
}

}  // namespace

const DirectCallTargetList& GuestAbiContract::EmptyDirectCallTargets() noexcept {
    // Owner-less aliasing pointer to a function-local static: copies never touch a reference
    // count and the list outlives every contract.
    static const std::vector<uint32_t> empty;
    // Function-local statics are initialized once, on first call, even with concurrent callers.
    static const DirectCallTargetList shared(DirectCallTargetList(), &empty);
    return shared;
}

DirectCallTargetList GuestAbiContract::ShareDirectCallTargets(std::vector<uint32_t> targets) {
    // Returning the shared list keeps a target-less result equal to a default-built contract; a
    // fresh empty vector would differ by identity.
    if (targets.empty()) {
        return EmptyDirectCallTargets();
    }
    // std::unique only drops adjacent repeats, so sorting must come first: {0x20, 0x10, 0x20}
    // becomes {0x10, 0x20}.
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    // Each non-empty call allocates a new list, so two contracts built from equal targets compare
    // unequal unless one was copied from the other.
    return std::make_shared<const std::vector<uint32_t>>(std::move(targets));
}

// Doubled braces in the format string are literal; the fence flag is derived from BoundaryFlags
// rather than stored.
std::string GuestAbiContract::ToString() const {
    return fmt::format(
        "GuestAbiContract {{ GprReadBeforeWriteMask = {}, GprPossibleWriteMask = {}, GprReturnMask = {}, "
        "FprReadBeforeWriteMask = {}, FprPossibleWriteMask = {}, FprReturnMask = {}, CrReadBeforeWriteMask = {}, "
        "CrPossibleWriteMask = {}, ReadsXerBeforeWrite = {}, MayWriteXer = {}, ReadsCtrBeforeWrite = {}, "
        "MayWriteCtr = {}, ReadsLrBeforeWrite = {}, MayWriteLr = {}, BoundaryFlags = {}, DirectCallTargets = {}, "
        "ReadsFpscrBeforeWrite = {}, MayWriteFpscr = {}, GqrReadBeforeWriteMask = {}, GqrPossibleWriteMask = {}, "
        "HidReadBeforeWriteMask = {}, HidPossibleWriteMask = {}, GprDefiniteWriteMask = {}, "
        "FprDefiniteWriteMask = {}, CrDefiniteWriteMask = {}, DefinitelyWritesXer = {}, DefinitelyWritesCtr = {}, "
        "DefinitelyWritesLr = {}, DefinitelyWritesFpscr = {}, GqrDefiniteWriteMask = {}, "
        "HidDefiniteWriteMask = {}, HasFullSynchronizationFence = {} }}",
        GprReadBeforeWriteMask, GprPossibleWriteMask, GprReturnMask, FprReadBeforeWriteMask, FprPossibleWriteMask,
        FprReturnMask, CrReadBeforeWriteMask, CrPossibleWriteMask, BoolText(ReadsXerBeforeWrite),
        BoolText(MayWriteXer), BoolText(ReadsCtrBeforeWrite), BoolText(MayWriteCtr), BoolText(ReadsLrBeforeWrite),
        BoolText(MayWriteLr), contracts::ToString(BoundaryFlags), TargetsText(DirectCallTargets),
        BoolText(ReadsFpscrBeforeWrite), BoolText(MayWriteFpscr), GqrReadBeforeWriteMask, GqrPossibleWriteMask,
        HidReadBeforeWriteMask, HidPossibleWriteMask, GprDefiniteWriteMask, FprDefiniteWriteMask,
        CrDefiniteWriteMask, BoolText(DefinitelyWritesXer), BoolText(DefinitelyWritesCtr),
        BoolText(DefinitelyWritesLr), BoolText(DefinitelyWritesFpscr), GqrDefiniteWriteMask, HidDefiniteWriteMask,
        BoolText(HasFullSynchronizationFence()));
}

}  // namespace kavrel::core::analysis::contracts

std::size_t std::hash<kavrel::core::analysis::contracts::GuestAbiContract>::operator()(
    const kavrel::core::analysis::contracts::GuestAbiContract& c) const noexcept {
    uint64_t h = 0xCBF29CE484222325ull;
    // Each step folds the previous hash into the new value, so member order matters: swapping two
    // equal-width masks changes the result.
    const auto mix = [&h](uint64_t value) {
        h ^= value + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
        h *= 0x100000001B3ull;
    };
    mix(c.GprReadBeforeWriteMask);
    mix(c.GprPossibleWriteMask);
    mix(c.GprReturnMask);
    mix(c.FprReadBeforeWriteMask);
    mix(c.FprPossibleWriteMask);
    mix(c.FprReturnMask);
    mix(c.CrReadBeforeWriteMask);
    mix(c.CrPossibleWriteMask);
    // Bools promote to 0 or 1 before mixing.
    mix(c.ReadsXerBeforeWrite);
    mix(c.MayWriteXer);
    mix(c.ReadsCtrBeforeWrite);
    mix(c.MayWriteCtr);
    mix(c.ReadsLrBeforeWrite);
    mix(c.MayWriteLr);
    mix(static_cast<uint32_t>(c.BoundaryFlags));
    // Hashing by pointer matches operator==, which compares the shared_ptr; equal contracts share
    // one list and therefore hash alike.
    mix(c.DirectCallTargets ? std::bit_cast<uintptr_t>(c.DirectCallTargets.get()) : 0);
    mix(c.ReadsFpscrBeforeWrite);
    mix(c.MayWriteFpscr);
    mix(c.GqrReadBeforeWriteMask);
    mix(c.GqrPossibleWriteMask);
    mix(c.HidReadBeforeWriteMask);
    mix(c.HidPossibleWriteMask);
    mix(c.GprDefiniteWriteMask);
    mix(c.FprDefiniteWriteMask);
    mix(c.CrDefiniteWriteMask);
    mix(c.DefinitelyWritesXer);
    mix(c.DefinitelyWritesCtr);
    mix(c.DefinitelyWritesLr);
    mix(c.DefinitelyWritesFpscr);
    mix(c.GqrDefiniteWriteMask);
    mix(c.HidDefiniteWriteMask);
    // Where std::size_t is 32 bits, only the low half of the 64-bit state survives.
    return static_cast<std::size_t>(h);
}
