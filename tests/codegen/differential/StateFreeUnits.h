#pragma once

// The state-free side of the differential: every leaf function of the guest fixture program that
// gets a state-free variant, three small hand-built leaves for register classes no fixture leaf
// within the native budget has (cr and xer in, cr out; lr and ctr in, ctr out; xer out), leaves in
// machine code whose helpers reach registers through the context (string stores and loads, beside
// the same stores by stw), and callers that reach them through guarded state-free call sites or,
// for a leaf that gets no state-free form, through an ordinary call.
//
// Every caller is written twice: with register residency (the resident call-site form, values
// moved through the residency's locals) and without it (the context form). The callers cover one
// result, two results, a call-site variant keyed on the second of two calls in a block, values held
// in resident locals across the call and read after it, a loop around a call, a callee with a
// result structure (over the native budget, so only the fallback branch can run), cr, xer and ctr
// inputs and outputs, and lr passed as the known return address and from the context.
//
// The generator writes one translation unit holding all of them (so every caller-side declaration
// meets its definition in one unit, where a mismatch is a compile error), the build graph's trait
// lines that make the callees available, and one host wrapper per fixture leaf that calls its
// state-free form with the context's registers and stores its results back. The differential runs
// each fixture leaf through its wrapper and through its ordinary (fallback) definition, and each
// caller with the state-free path on and off, against the interpreter.

#include <cstdint>
#include <string>
#include <vector>

#include "analysis/IrBuild.h"
#include "codegen/differential/AssembledSnippets.h"
#include "codegen/differential/Snippets.h"

namespace kavrel::testing::codegen {

// The fixture leaves the callers call: one writes r3 only, one r3 and r4, and one has three outputs
// (r3, r4 and cr: a result structure).
inline constexpr const char* OneResultLeaf = "add2";
inline constexpr const char* TwoResultLeaf = "rotl32";
inline constexpr const char* StructResultLeaf = "div_i";

// Where the callers stand (addresses no fixture function or snippet uses): the resident form's and
// the context form's. The hand-built leaves follow them.
inline constexpr std::uint32_t ResidentCallersBase = 0x80F01000u;
inline constexpr std::uint32_t ContextCallersBase = 0x80F01800u;
inline constexpr std::uint32_t CompareLeaf = 0x80F02000u;
inline constexpr std::uint32_t LinkCountLeaf = 0x80F02100u;
inline constexpr std::uint32_t XerLeaf = 0x80F02200u;
inline constexpr std::uint32_t PairedResultLeaf = 0x80F02300u;
// The assembled leaves, one per slot from here.
inline constexpr std::uint32_t AssembledLeavesBase = 0x80F03000u;
inline constexpr std::uint32_t WordStoreLeaf = AssembledLeavesBase;
inline constexpr std::uint32_t StringStoreLeaf = AssembledLeavesBase + AssembledSlotSize;
inline constexpr std::uint32_t StringLoadLeaf = AssembledLeavesBase + 2 * AssembledSlotSize;
inline constexpr std::uint32_t SubroutineLeaf = AssembledLeavesBase + 3 * AssembledSlotSize;
inline constexpr std::uint32_t SubroutineCallLeaf = AssembledLeavesBase + 4 * AssembledSlotSize;
inline constexpr std::uint32_t LinkSlotLeaf = AssembledLeavesBase + 5 * AssembledSlotSize;
// Where their callers store and load (the scratch area).
inline constexpr std::uint32_t StringLeafData = 0x80017B00u;

inline std::string GuestLabel(std::uint32_t address) {
    static const char* digits = "0123456789ABCDEF";
    std::string text = "0x";
    for (int shift = 28; shift >= 0; shift -= 4) text.push_back(digits[(address >> shift) & 0xF]);
    return text;
}

// Leaves within the native budget that read or write cr, xer, ctr and lr.
inline std::vector<Snippet> StateFreeHandLeaves() {
    using irb::C;
    using irb::R;
    std::vector<Snippet> list;
    // cr0 = compare(r3, r4) (with xer's summary overflow), r3 -= r4: in r3, r4, cr, xer; out r3, cr.
    list.push_back({"sf_compare_sub", CompareLeaf,
                    irb::OneBlock({irb::Cmp(0, R("r3"), R("r4")), irb::Bin("r3", R("r3"), "sub", R("r4")), irb::Ret()},
                                  GuestLabel(CompareLeaf))});
    // ctr = r3, r3 = lr + 8: in r3, ctr, lr; out r3, ctr.
    list.push_back({"sf_link_count", LinkCountLeaf,
                    irb::OneBlock({irb::Assign("ctr", R("r3")), irb::Bin("r3", R("lr"), "add", C(8)), irb::Ret()},
                                  GuestLabel(LinkCountLeaf))});
    // xer = r3 with only its defined bits: in r3, xer; out xer.
    list.push_back({"sf_set_xer", XerLeaf,
                    irb::OneBlock({irb::Bin("xer", R("r3"), "and", C(0xE000007F)), irb::Ret()}, GuestLabel(XerLeaf))});
    // f1 = the pair at r3 under gqr0: in r3, gqr0; out f1, which every function returns as a scalar.
    list.push_back({"sf_paired_result", PairedResultLeaf,
                    irb::OneBlock({irb::Call("f1", "PPC_PsqL", {R("r3"), C(0), C(0)}), irb::Ret()},
                                  GuestLabel(PairedResultLeaf))});
    return list;
}

// Leaves as the lifter sees them in machine code: r4 and r5 stored at r3 by two stw (its helpers
// name every register they touch), then by stswi, and r5 and r6 loaded from r3 by lswi (the string
// helpers reach the registers in the context, where a state-free form keeps none of them). Then
// a subroutine, whose return needs no check, and functions whose leaving is checked, which keep
// their context form: one that keeps its link in r0 over a call of the subroutine (whose r0 the
// proof cannot know), and a leaf whose link comes back from memory through an index.
inline const AssembledSnippetSet& StateFreeAssembledLeaves() {
    static const AssembledSnippetSet set = AssembleSnippetSet(
        AssembledLeavesBase,
        {{"sf_word_store", "    stw r4, 0(r3)\n    stw r5, 4(r3)\n    blr\n"},
         {"sf_string_store", "    stswi r4, r3, 8\n    blr\n"},
         {"sf_string_load", "    lswi r5, r3, 8\n    blr\n"},
         {"sf_subroutine", "    addi r5, r5, 10\n    blr\n"},
         {"sf_subroutine_call", "    mflr r0\n    li r5, 100\n    bl start + " +
                                    assembled_detail::Hex(SubroutineLeaf - AssembledLeavesBase) +
                                    "\n    addi r5, r5, 1\n    lwz r11, 4(r3)\n    addi r11, r11, 1\n"
                                    "    stw r11, 4(r3)\n    stw r5, 0(r3)\n    mtlr r0\n    blr\n"},
         {"sf_link_slot", "    mflr r6\n    stw r6, 0(r3)\n    slwi r5, r4, 2\n    lwzx r0, r3, r5\n"
                          "    addi r3, r4, 42\n    mtlr r0\n    blr\n"}});
    return set;
}

struct StateFreeCaller {
    Snippet Code;
    // The callee does not fit the native budget: the condition is "false" and only the fallback
    // branch runs, through the dispatcher.
    bool FallbackOnly = false;
    // The assembled leaf it calls, if any: without a state-free form that leaf is called through
    // the dispatcher on both paths.
    std::uint32_t AssembledLeaf = 0;
    // What that leaf calls that its translation splices into it (leaf inlining): the interpreter
    // calls it, the compiled leaf does not.
    std::vector<std::uint32_t> Spliced;
};

// The callers from `base` on; the context form's names end in "_context".
inline std::vector<StateFreeCaller> StateFreeCallers(std::uint32_t oneResultLeaf, std::uint32_t twoResultLeaf,
                                                     std::uint32_t structResultLeaf, std::uint32_t base) {
    using irb::C;
    using irb::R;
    const auto hex = GuestLabel;
    const std::string suffix = base == ContextCallersBase ? "_context" : "";
    std::vector<StateFreeCaller> list;
    const auto add = [&](const char* name, std::uint32_t offset, std::vector<core::ir::IrInstruction> body,
                         bool fallbackOnly = false) {
        list.push_back({{name + suffix, base + offset, irb::OneBlock(std::move(body), hex(base + offset))}, fallbackOnly, 0, {}});
    };
    // One result: r3 = r3 + r4, then r3 is used again.
    add("state_free_one_result", 0x000,
        {irb::Assign("r4", C(7)), irb::Call("", hex(oneResultLeaf)), irb::Bin("r5", R("r3"), "add", C(1)), irb::Ret()});
    // Two results: r3 and r4.
    add("state_free_two_results", 0x100,
        {irb::Call("", hex(twoResultLeaf)), irb::Bin("r5", R("r3"), "add", R("r4")), irb::Ret()});
    // Two calls of the two-result leaf; the second goes through a call-site variant that returns
    // r3 only (r4 is overwritten right after the call).
    add("state_free_call_site_variant", 0x200,
        {irb::Call("", hex(twoResultLeaf)), irb::Bin("r6", R("r3"), "add", R("r4")), irb::Bin("r4", R("r6"), "sub", C(5)),
         irb::Call("", hex(twoResultLeaf)), irb::Assign("r4", C(9)), irb::Cmp(0, R("r6"), R("r3")), irb::Ret()});
    // Values written before the call and read after it, none of them an input or output of the
    // callee: a non-volatile and a volatile GPR, an FPR and a CR field stay in their locals in the
    // native branch and go through the context in the fallback.
    add("state_free_values_across_call", 0x300,
        {irb::Bin("r20", R("r3"), "add", C(5)), irb::Bin("r6", R("r4"), "xor", C(3)), irb::Assign("f14", R("f2")),
         irb::Cmp(1, R("r5"), R("r6")), irb::Call("", hex(oneResultLeaf)), irb::Bin("r7", R("r20"), "add", R("r3")),
         irb::Bin("r8", R("r6"), "xor", R("r7")), irb::Assign("f15", R("f14")), irb::Cmp(2, R("r7"), R("r8")),
         irb::Ret()});
    // A result structure (three outputs): over the native budget.
    add("state_free_struct_result", 0x400,
        {irb::Bin("r20", R("r3"), "add", C(1)), irb::Call("", hex(structResultLeaf)),
         irb::Bin("r5", R("r3"), "add", R("r20")), irb::Bin("r6", R("r4"), "xor", R("r5")), irb::Ret()},
        true);
    // cr and xer in, cr out: cr1 is the caller's, cr0 the callee's.
    add("state_free_compare", 0x500,
        {irb::Cmp(1, R("r5"), C(0)), irb::Call("", hex(CompareLeaf)), irb::Bin("r6", R("r3"), "add", C(1)),
         irb::Cmp(2, R("r6"), R("r4")), irb::Ret()});
    // lr: the known return address on the first call, the context's on the second; ctr in and out.
    add("state_free_link_and_count", 0x600,
        {irb::Assign("lr", C(base + 0x608)), irb::Call("", hex(LinkCountLeaf)), irb::Bin("r5", R("ctr"), "add", R("r3")),
         irb::Bin("r3", R("r5"), "xor", C(0x55)), irb::Call("", hex(LinkCountLeaf)), irb::Bin("r6", R("ctr"), "sub", R("r3")),
         irb::Ret()});
    // A float result the callee computed as a pair, read as a double after the call.
    add("state_free_paired_result", 0x740,
        {irb::Assign("r3", C(0x80014100)), irb::Assign("gqr0", C(0)), irb::Call("", hex(PairedResultLeaf)),
         irb::Bin("f5", R("f1"), "add", R("f1")), irb::Ret()});
    // The assembled leaves: r4 and r5 written in the caller (so a resident caller holds them in
    // locals, not in the context) and stored by the callee; r5 and r6 loaded by the callee and read
    // after the call.
    const auto storeThrough = [&](const char* name, std::uint32_t offset, std::uint32_t leaf) {
        add(name, offset,
            {irb::Assign("r3", C(StringLeafData)), irb::Bin("r4", R("r6"), "add", C(0x11223344)),
             irb::Bin("r5", R("r7"), "xor", C(0x55)), irb::Call("", hex(leaf)), irb::Bin("r8", R("r4"), "add", R("r5")),
             irb::Ret()});
        list.back().AssembledLeaf = leaf;
    };
    storeThrough("state_free_word_store", 0x080, WordStoreLeaf);
    storeThrough("state_free_string_store", 0x180, StringStoreLeaf);
    add("state_free_string_load", 0x280,
        {irb::Assign("r3", C(StringLeafData + 0x10)), irb::Call("", hex(StringLoadLeaf)),
         irb::Bin("r7", R("r5"), "add", R("r6")), irb::Ret()});
    list.back().AssembledLeaf = StringLoadLeaf;
    // The leaves whose leaving is checked, called as any other: through the dispatcher, their
    // results read after the call.
    add("state_free_subroutine_call", 0x380,
        {irb::Assign("r3", C(StringLeafData + 0x20)), irb::Call("", hex(SubroutineCallLeaf)),
         irb::Bin("r7", R("r5"), "add", R("r11")), irb::Ret()});
    list.back().AssembledLeaf = SubroutineCallLeaf;
    list.back().Spliced = {SubroutineLeaf};
    add("state_free_link_slot", 0x480,
        {irb::Assign("r3", C(StringLeafData + 0x30)), irb::Assign("r4", C(0)), irb::Call("", hex(LinkSlotLeaf)),
         irb::Bin("r7", R("r3"), "xor", R("r5")), irb::Ret()});
    list.back().AssembledLeaf = LinkSlotLeaf;
    // xer out, read after the call by a compare (its summary overflow bit).
    add("state_free_xer", 0x700,
        {irb::Bin("r5", R("r3"), "add", C(1)), irb::Call("", hex(XerLeaf)), irb::Cmp(0, R("r5"), R("r4")), irb::Ret()});
    // A loop of eight calls with four values live and written across each: the dirty state of the
    // two branches meets the loop's back edge.
    const std::string loop = hex(base + 0x7A0);
    const std::string done = hex(base + 0x7C0);
    list.push_back({{"state_free_loop" + suffix, base + 0x780,
                     irb::Function(hex(base + 0x780),
                                   {irb::Block(hex(base + 0x780), {irb::Assign("r20", C(0)), irb::Assign("r22", C(0)),
                                                                   irb::Assign("r4", C(3)), irb::Jmp(loop)}),
                                    irb::Block(loop, {irb::Call("", hex(oneResultLeaf)), irb::Bin("r20", R("r20"), "add", R("r3")),
                                                      irb::Bin("r21", R("r21"), "xor", R("r20")),
                                                      irb::Bin("r22", R("r22"), "add", C(1)), irb::Cmp(0, R("r22"), C(8)),
                                                      irb::Br(loop, done, "cr0", "blt")}),
                                    irb::Block(done, {irb::Bin("r3", R("r20"), "add", R("r21")), irb::Ret()})})},
                    false, 0, {}});
    return list;
}

// The block and call ordinal the variant is keyed on (the second call of the third caller).
inline std::string VariantBlock(std::uint32_t base) { return GuestLabel(base + 0x200); }
inline constexpr int VariantCallOrdinal = 1;

}  // namespace kavrel::testing::codegen
