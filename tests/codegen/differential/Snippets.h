#pragma once

// Small hand-built functions that the guest fixture program does not contain in the shape a test
// needs: write-gather bursts broken by a call or a branch, a call of an address that has no
// translation, 8-byte integer stores (no guest instruction makes one), quantised accesses under
// assumed GQR entry values (guarded, hoisted, and a versioned function), GQR values that rest on
// another GQR, on a changed entry value or on a system call, accesses through resolved
// guest ranges (single elements, pairs, quantised), and a register a callee writes on one path
// only, read by its caller after the call (directly and through a wrapper). The generator emits them next to the fixture's units
// (one "<entry>.cpp" each, with the snippet's emission options); the differential runs them
// against the interpreter like any fixture function.

#include <cstdint>
#include <string>
#include <vector>

#include "analysis/IrBuild.h"
#include "core/codegen/EmissionContext.h"

namespace kavrel::testing::codegen {

struct Snippet {
    std::string Name;
    std::uint32_t Address;
    core::ir::IrFunction Function;
    core::codegen::EmissionOptions Options{};
};

// An address no snippet or fixture function lives at.
constexpr std::uint32_t UntranslatedAddress = 0x80F0FF00u;

// The GQR snippets assume gqr2 holds this at entry (loads and stores of signed 16-bit values,
// scaled by 2^4) and are emitted with that assumption guarded.
constexpr std::uint32_t AssumedGqr2 = 0x04070407u;
constexpr std::uint32_t VersionedGqrSnippet = 0x80F00600u;
constexpr std::uint32_t GuardedGqrSnippet = 0x80F00700u;
// Quantised accesses whose GQR value rests on something other than that GQR's own entry value:
// gqr2 copied from gqr3 under an assumed gqr3 (guarded), gqr2 computed from its own assumed entry
// value (guarded), and gqr2 set to a constant before a system call that may change it (proven).
constexpr std::uint32_t GqrCopiedFromAnotherSnippet = 0x80F01300u;
constexpr std::uint32_t GqrDerivedFromItsEntrySnippet = 0x80F01400u;
constexpr std::uint32_t GqrAcrossSystemCallSnippet = 0x80F01500u;
// What the derived snippet does to gqr2's entry value.
constexpr std::uint32_t DerivedGqr2Change = 0x00030003u;

inline const std::vector<Snippet>& Snippets() {
    namespace ir = core::ir;
    using irb::C;
    using irb::R;
    static const std::vector<Snippet> snippets = [] {
        const auto pipe = [](const char* source, std::int32_t size) {
            return ir::IrInstruction(ir::IrStore{ir::IrAddress{"r5", -0x8000}, R(source), size});
        };
        // r5 = 0xCC010000: the pipe is at -0x8000(r5).
        const auto base = [] { return irb::Assign("r5", C(0xCC010000)); };
        std::vector<Snippet> list;
        list.push_back({"fifo_burst_across_call", 0x80F00000u,
                        irb::OneBlock({base(), pipe("r3", 4), pipe("f1", 4), irb::Assign("r6", C(0x1234)),
                                       pipe("r6", 2), pipe("r3", 1), irb::Call("", "0x80F00100"), pipe("r4", 4),
                                       pipe("r4", 2), pipe("f2", 4), pipe("r3", 4), pipe("r4", 1)},
                                      "0x80F00000")});
        list.push_back({"fifo_single_store", 0x80F00100u,
                        irb::OneBlock({base(), irb::Bin("r6", R("r6"), "add", C(1)), pipe("r6", 4)}, "0x80F00100")});
        list.push_back({"fifo_burst_then_branch", 0x80F00200u,
                        irb::Function("0x80F00200",
                                      {irb::Block("0x80F00200", {base(), pipe("r3", 4), pipe("r4", 4), pipe("r3", 2),
                                                                 pipe("r4", 1), irb::Cmp(0, R("r3"), C(0)),
                                                                 irb::Br("0x80F00240", "0x80F00260", "cr0", "beq")}),
                                       irb::Block("0x80F00240", {pipe("r4", 4), pipe("r3", 4), irb::Ret()}),
                                       irb::Block("0x80F00260", {pipe("f1", 4), irb::Ret()})})});
        list.push_back({"call_without_translation", 0x80F00300u,
                        irb::OneBlock({base(), pipe("r3", 4), irb::Call("", "0x80F0FF00"), pipe("r4", 4)},
                                      "0x80F00300")});
        // An 8-byte integer store writes all 64 bits: to a known RAM address, to the stack, and
        // through an address the emitter cannot know (it comes from memory).
        list.push_back({"wide_integer_store", 0x80F00400u,
                        irb::OneBlock({irb::Assign("r5", C(0x80015F00)),
                                       ir::IrStore{ir::IrAddress{"r5", 8}, C(0x0123456789ABCDEFLL), 8},
                                       ir::IrStore{ir::IrAddress{"r1", -16}, C(-0x123456789LL), 8},
                                       irb::Assign("r6", C(0x80015F40)),
                                       ir::IrStore{ir::IrAddress{"r5", 0x20}, R("r6"), 4},
                                       irb::Load("r7", "r5", 0x20),
                                       ir::IrStore{ir::IrAddress{"r7", 0}, C(-2), 8}},
                                      "0x80F00400")});
        // Guarded GQR snippets: gqr2 is assumed (guarded) at entry, gqr3 is unknown (hoisted).
        core::codegen::EmissionOptions guarded;
        guarded.GqrEntryConstants = std::make_shared<const core::translation::TranslationOptions::GqrConstantMap>(
            core::translation::TranslationOptions::GqrConstantMap{{"gqr2", AssumedGqr2}});
        guarded.GqrConstantsRequireRuntimeGuard = true;
        // Addresses in the scratch area from r3 whatever the state: r7 for loads, r8 for stores.
        const auto addresses = [] {
            return std::vector<ir::IrInstruction>{irb::Bin("r7", R("r3"), "and", C(0x3F0)),
                                                  irb::Bin("r7", R("r7"), "or", C(0x80014000)),
                                                  irb::Bin("r8", R("r7"), "add", C(0x800))};
        };
        const auto psqL = [](const char* destination, const char* address, int w, int gqr) {
            return irb::Call(destination, "PPC_PsqL", {R(address), C(w), C(gqr)});
        };
        const auto psqSt = [](const char* address, const char* source, int w, int gqr) {
            return irb::Call("", "PPC_PsqSt", {R(address), R(source), C(w), C(gqr)});
        };
        // Three guarded accesses of gqr2 and no write of it: versioned. The comments hold braces,
        // which the versioning must not count.
        std::vector<ir::IrInstruction> versioned = addresses();
        versioned.push_back(irb::Note("psq block { opens"));
        versioned.push_back(psqL("f1", "r7", 0, 2));
        versioned.push_back(irb::Bin("r9", R("r7"), "add", C(8)));
        versioned.push_back(psqL("f2", "r9", 1, 2));
        versioned.push_back(irb::Call("f3", "PPC_PsAdd", {R("f1"), R("f2")}));
        versioned.push_back(psqSt("r8", "f3", 0, 2));
        versioned.push_back(irb::Note("} closes, and \"{\" in quotes"));
        versioned.push_back(psqL("f4", "r7", 0, 3));
        versioned.push_back(irb::Bin("r10", R("r8"), "add", C(16)));
        versioned.push_back(psqSt("r10", "f4", 0, 3));
        versioned.push_back(irb::Ret());
        list.push_back({"gqr_versioned", VersionedGqrSnippet, irb::OneBlock(versioned, "0x80F00600"), guarded});
        // Two guarded accesses (not versioned) around a write of gqr3 and a guest call that writes
        // no GQR: the hoisted gqr3 is reloaded after the write only.
        core::codegen::EmissionOptions reloads = guarded;
        reloads.GqrCalleeWriteMasks = std::make_shared<const core::translation::TranslationOptions::GqrWriteMaskMap>(
            core::translation::TranslationOptions::GqrWriteMaskMap{{0x80F00100u, 0x00}});
        std::vector<ir::IrInstruction> guardedBody = addresses();
        // f14 carries its pair across the call (a non-volatile register keeps its form there).
        guardedBody.push_back(psqL("f14", "r7", 0, 2));
        guardedBody.push_back(psqL("f2", "r7", 0, 3));
        guardedBody.push_back(irb::Bin("r12", R("r12"), "and", C(0x3F073F07)));
        guardedBody.push_back(irb::Assign("gqr3", R("r12")));
        guardedBody.push_back(psqL("f4", "r7", 1, 3));
        guardedBody.push_back(irb::Call("", "0x80F00100"));
        guardedBody.push_back(psqSt("r8", "f14", 0, 2));
        guardedBody.push_back(irb::Bin("r10", R("r8"), "add", C(16)));
        guardedBody.push_back(psqSt("r10", "f2", 0, 3));
        guardedBody.push_back(irb::Ret());
        list.push_back({"gqr_guarded_reloads", GuardedGqrSnippet, irb::OneBlock(guardedBody, "0x80F00700"), reloads});
        // Each reads gqr2 through a load and a store of the same pair.
        const auto loadAndStore = [&](std::vector<ir::IrInstruction> body) {
            std::vector<ir::IrInstruction> all = addresses();
            all.insert(all.end(), body.begin(), body.end());
            all.push_back(psqL("f1", "r7", 0, 2));
            all.push_back(psqSt("r8", "f1", 0, 2));
            all.push_back(irb::Ret());
            return all;
        };
        core::codegen::EmissionOptions assumedGqr3;
        assumedGqr3.GqrEntryConstants = std::make_shared<const core::translation::TranslationOptions::GqrConstantMap>(
            core::translation::TranslationOptions::GqrConstantMap{{"gqr3", AssumedGqr2}});
        assumedGqr3.GqrConstantsRequireRuntimeGuard = true;
        list.push_back({"gqr_copied_from_another", GqrCopiedFromAnotherSnippet,
                        irb::OneBlock(loadAndStore({irb::Assign("r5", R("gqr3")), irb::Assign("gqr2", R("r5"))}),
                                      "0x80F01300"),
                        assumedGqr3});
        list.push_back({"gqr_derived_from_its_entry", GqrDerivedFromItsEntrySnippet,
                        irb::OneBlock(loadAndStore({irb::Assign("r5", R("gqr2")),
                                                    irb::Bin("r5", R("r5"), "xor", C(DerivedGqr2Change)),
                                                    irb::Assign("gqr2", R("r5"))}),
                                      "0x80F01400"),
                        guarded});
        list.push_back({"gqr_across_system_call", GqrAcrossSystemCallSnippet,
                        irb::OneBlock(loadAndStore({irb::Assign("r5", C(AssumedGqr2)), irb::Assign("gqr2", R("r5")),
                                                    irb::Call("", "OSSystemCall", {})}),
                                      "0x80F01500"),
                        {}});
        // Resolved ranges: eight loads through r3 (pairs ascending and descending, bytes, doubles,
        // singles), then eight stores through r10 (the two singles at 24 and 28 are a float pair).
        const auto load = [](const char* destination, const char* base, std::int32_t offset, std::int32_t size) {
            return ir::IrInstruction(ir::IrLoad{destination, ir::IrAddress{base, offset}, size});
        };
        const auto store = [](const char* base, std::int32_t offset, const char* source, std::int32_t size) {
            return ir::IrInstruction(ir::IrStore{ir::IrAddress{base, offset}, R(source), size});
        };
        list.push_back({"resolved_loads_and_stores", 0x80F01000u,
                        irb::OneBlock({load("r4", "r3", 0, 4), load("r5", "r3", 4, 4), load("r6", "r3", 10, 2),
                                       load("r7", "r3", 8, 2), load("r8", "r3", 12, 1), load("f1", "r3", 16, 8),
                                       load("f2", "r3", 24, 4), load("r9", "r3", 28, 4), store("r10", 0, "r4", 4),
                                       store("r10", 4, "r5", 4), store("r10", 10, "r6", 2), store("r10", 8, "r7", 2),
                                       store("r10", 12, "r8", 1), store("r10", 16, "f1", 8), store("r10", 24, "f2", 4),
                                       store("r10", 28, "f3", 4)},
                                      "0x80F01000")});
        // A base that always lies in RAM, so the host-pointer paths run from every state: stores in
        // one block, loads of the same words in the next.
        list.push_back(
            {"resolved_constant_base", 0x80F01100u,
             irb::Function("0x80F01100",
                           {irb::Block("0x80F01100",
                                       {irb::Assign("r3", C(0x80014200)), store("r3", 0, "r4", 4), store("r3", 4, "r5", 4),
                                        store("r3", 8, "r6", 2), store("r3", 10, "r7", 2), store("r3", 12, "r8", 4),
                                        store("r3", 16, "r9", 4), store("r3", 20, "f1", 4), store("r3", 24, "f2", 4),
                                        irb::Jmp("0x80F01140")}),
                            irb::Block("0x80F01140",
                                       {load("r20", "r3", 2, 2), load("r21", "r3", 0, 2), load("r22", "r3", 4, 4),
                                        load("r23", "r3", 8, 4), load("r24", "r3", 13, 1), load("r25", "r3", 12, 4),
                                        load("r26", "r3", 16, 4), load("f3", "r3", 20, 4), load("f4", "r3", 24, 4),
                                        irb::Ret()})})});
        // Quantised loads and stores in resolved ranges: ranges need only two accesses in a leaf
        // with GQR entry constants (checked at run time, so any GQR values of a state are fine).
        const auto psqLoad = [](const char* destination, const char* address, int w, int i) {
            return irb::Call(destination, "PPC_PsqL", {R(address), C(w), C(i)});
        };
        const auto psqStore = [](const char* address, const char* source, int w, int i) {
            return irb::Call("", "PPC_PsqSt", {R(address), R(source), C(w), C(i)});
        };
        core::codegen::EmissionOptions rangeGuarded;
        rangeGuarded.GqrEntryConstants = std::make_shared<const core::translation::TranslationOptions::GqrConstantMap>(
            core::translation::TranslationOptions::GqrConstantMap{{"gqr0", 0u}});
        rangeGuarded.GqrConstantsRequireRuntimeGuard = true;
        list.push_back({"resolved_quantised", 0x80F01200u,
                        irb::OneBlock({psqLoad("f1", "r3", 0, 0), irb::Bin("t1", R("r3"), "add", C(8)),
                                       psqLoad("f2", "t1", 1, 1), load("r5", "r3", 16, 4), load("r6", "r3", 20, 4),
                                       psqStore("r4", "f1", 0, 2), irb::Bin("t2", R("r4"), "add", C(8)),
                                       psqStore("t2", "f2", 1, 3), psqStore("r4", "f5", 1, 0)},
                                      "0x80F01200"),
                        rangeGuarded});
        // A callee that writes r5 on one path only, and a caller that holds r5 in a local across
        // the call and reads it afterwards: the callee's contract says r5 may be written, so the
        // caller's residency must write r5 back before the call and read it again after it.
        list.push_back({"writes_r5_on_one_path", 0x80F00800u,
                        irb::Function("0x80F00800",
                                      {irb::Block("0x80F00800", {irb::Cmp(0, R("r3"), C(0)),
                                                                 irb::Br("0x80F00840", "0x80F00820", "cr0", "beq")}),
                                       irb::Block("0x80F00820", {irb::Bin("r5", R("r4"), "add", C(1)), irb::Ret()}),
                                       irb::Block("0x80F00840", {irb::Ret()})}),
                        {}});
        list.push_back({"reads_r5_after_call", 0x80F00900u,
                        irb::OneBlock({irb::Bin("r5", R("r6"), "add", C(2)), irb::Call("", "0x80F00800"),
                                       irb::Bin("r3", R("r5"), "add", C(1)), irb::Bin("r6", R("r5"), "xor", R("r4"))},
                                      "0x80F00900"),
                        {}});
        // The same through a wrapper whose only statement is a tail call of the writer: the
        // wrapper's own contract is reported without the writer's, so it must not promise its
        // callers that r5 stays as it is.
        list.push_back({"wraps_r5_writer", 0x80F00A00u,
                        irb::OneBlock({irb::Call("", "0x80F00800"), irb::Ret()}, "0x80F00A00"), {}});
        list.push_back({"reads_r5_after_wrapper", 0x80F00B00u,
                        irb::OneBlock({irb::Bin("r5", R("r6"), "add", C(2)), irb::Call("", "0x80F00A00"),
                                       irb::Bin("r3", R("r5"), "add", C(1)), irb::Bin("r6", R("r5"), "xor", R("r4"))},
                                      "0x80F00B00"),
                        {}});
        return list;
    }();
    return snippets;
}

}  // namespace kavrel::testing::codegen
