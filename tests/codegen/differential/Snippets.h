#pragma once

// Small hand-built functions that the guest fixture program does not contain in the shape a test
// needs: write-gather bursts broken by a call or a branch, a call of an address that has no
// translation, and 8-byte integer stores (no guest instruction makes one). The generator emits them next to the fixture's units (one "<entry>.cpp" each);
// the differential runs them against the interpreter like any fixture function.

#include <cstdint>
#include <string>
#include <vector>

#include "analysis/IrBuild.h"

namespace kavrel::testing::codegen {

struct Snippet {
    std::string Name;
    std::uint32_t Address;
    core::ir::IrFunction Function;
};

// An address no snippet or fixture function lives at.
constexpr std::uint32_t UntranslatedAddress = 0x80F0FF00u;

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
        return list;
    }();
    return snippets;
}

}  // namespace kavrel::testing::codegen
