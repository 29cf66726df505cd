#pragma once

// The state-free side of the differential: every leaf function of the guest fixture program that
// gets a state-free variant, and small callers that reach two of them through guarded state-free
// call sites (the callee's own form with one and with two results, and a call-site variant keyed
// on the second of two calls in a block).
//
// The generator writes one translation unit holding all of them (so every caller-side declaration
// meets its definition in one unit, where a mismatch is a compile error), the build graph's trait
// lines that make the callees available, and one host wrapper per leaf that calls its state-free
// form with the context's registers and stores its results back. The differential runs each leaf
// through its wrapper and through its ordinary (fallback) definition, and each caller with the
// state-free path on and off, against the interpreter.

#include <cstdint>
#include <string>
#include <vector>

#include "analysis/IrBuild.h"
#include "codegen/differential/Snippets.h"

namespace kavrel::testing::codegen {

// The fixture leaves the callers call: one writes r3 only, the other r3 and r4.
inline constexpr const char* OneResultLeaf = "add2";
inline constexpr const char* TwoResultLeaf = "rotl32";

// Callers of the two leaves, at addresses no fixture function or snippet uses.
inline std::vector<Snippet> StateFreeCallers(std::uint32_t oneResultLeaf, std::uint32_t twoResultLeaf) {
    using irb::C;
    using irb::R;
    const auto hex = [](std::uint32_t address) {
        static const char* digits = "0123456789ABCDEF";
        std::string text = "0x";
        for (int shift = 28; shift >= 0; shift -= 4) text.push_back(digits[(address >> shift) & 0xF]);
        return text;
    };
    std::vector<Snippet> list;
    // One result: r3 = r3 + r4, then r3 is used again.
    list.push_back({"state_free_one_result", 0x80F01000u,
                    irb::OneBlock({irb::Assign("r4", C(7)), irb::Call("", hex(oneResultLeaf)),
                                   irb::Bin("r5", R("r3"), "add", C(1)), irb::Ret()},
                                  "0x80F01000")});
    // Two results: r3 and r4.
    list.push_back({"state_free_two_results", 0x80F01100u,
                    irb::OneBlock({irb::Call("", hex(twoResultLeaf)), irb::Bin("r5", R("r3"), "add", R("r4")), irb::Ret()},
                                  "0x80F01100")});
    // Two calls of the two-result leaf; the second goes through a call-site variant that returns
    // r3 only (r4 is overwritten right after the call).
    list.push_back({"state_free_call_site_variant", 0x80F01200u,
                    irb::OneBlock({irb::Call("", hex(twoResultLeaf)), irb::Bin("r6", R("r3"), "add", R("r4")),
                                   irb::Bin("r4", R("r6"), "sub", C(5)), irb::Call("", hex(twoResultLeaf)),
                                   irb::Assign("r4", C(9)), irb::Cmp(0, R("r6"), R("r3")), irb::Ret()},
                                  "0x80F01200")});
    return list;
}

// The block and call ordinal the variant is keyed on (the second call of the last caller).
inline constexpr const char* VariantBlock = "0x80F01200";
inline constexpr int VariantCallOrdinal = 1;

}  // namespace kavrel::testing::codegen
