#pragma once

// Facts the IR passes run before emission share: the 32-bit constants a function's values are known
// to hold (one forward pass, no fixed point), and which instructions touch a known stack slot (so
// that the stack elisions can prove a slot is only ever used the way they rewrite).

#include <cstdint>
#include <string_view>

#include "core/OrderedContainers.h"
#include "core/analysis/representation/StackAddressFacts.h"
#include "core/ir/IrFunction.h"

namespace kavrel::core::codegen {

// Value name (ignoring case) -> the 32-bit constant it is known to hold.
using KnownUIntConstants = IgnoreCaseOrderedMap<std::uint32_t>;

// A plain paired-single quantised load or store ("PPC_PsqL" / "PPC_PsqSt") at a known stack address.
struct PsqStackAccess {
    bool IsStore = false;
    // W 0, quantisation register 0 and a non-volatile FPR: the shape of a prologue save or an
    // epilogue restore.
    bool IsSaveRestoreCandidate = false;
    int Fpr = -1;
    int Offset = 0;
    int SizeBytes = 0;
    bool operator==(const PsqStackAccess&) const = default;
};

struct StackAccessInfo {
    int Offset = 0;
    int SizeBytes = 0;
    bool IsStore = false;
    bool operator==(const StackAccessInfo&) const = default;
};

class PreEmissionIrFacts {
public:
    PreEmissionIrFacts() = delete;

    // Assignments of constants and binaries of known operands, in block and instruction order; a
    // name with more than one definition is never known.
    static KnownUIntConstants BuildKnownUIntConstants(const ir::IrFunction& function);
    // A constant's low 32 bits, or a register the map knows; false with 0 otherwise.
    static bool TryGetUIntConstant(const ir::IrValue& value, const KnownUIntConstants& known, std::uint32_t& result);
    // add, sub, and, or, xor, shl, shr (logical), rotl in wrapping 32-bit arithmetic; shift counts
    // use their low 5 bits.
    static bool TryEvaluateUIntBinary(const ir::IrBinary& binary, const KnownUIntConstants& known,
                                      std::uint32_t& result);
    // A constant that fits in 32 bits signed.
    static bool TryGetIntConstant(const ir::IrValue& value, int& result);
    // f14..f31 (SSA suffix ignored); -1 otherwise.
    static bool TryParseNonvolatileFpr(std::string_view name, int& fpr);
    // A name whose register base is no guest register: a compiler temporary.
    static bool IsPureLocal(std::string_view name);
    // Code that may read or write any guest memory, the stack included: a guest call or an indirect call.
    static bool IsGuestMemoryBarrier(const ir::IrInstruction& instruction);

    static bool TryGetPsqStackAccess(const ir::IrCall& call, const analysis::representation::StackAddressFacts& facts,
                                     PsqStackAccess& access);
    // A load, store or plain paired-single call at a known stack offset.
    static bool TryGetStackAccessInfo(const ir::IrInstruction& instruction,
                                      const analysis::representation::StackAddressFacts& facts,
                                      StackAccessInfo& info);
    // Whether [offset, offset + size) meets [start, start + length).
    static bool Overlaps(const StackAccessInfo& info, int start, int length) noexcept;
};

}  // namespace kavrel::core::codegen
