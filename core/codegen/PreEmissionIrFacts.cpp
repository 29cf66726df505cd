/*
 * Derives facts from the IR before any code is written: 32-bit constants held by singly defined
 * names, non-volatile FPR numbers, and stack accesses resolved through the stack address facts.
 * BuildKnownUIntConstants first counts definitions, then folds assignments and binaries in
 * block-list order through TryGetUIntConstant and TryEvaluateUIntBinary. TryGetStackAccessInfo
 * reduces loads, stores and PPC_PsqL/PPC_PsqSt calls to an offset, a size and a direction.
 * Overlaps then compares that access against a byte range.
 */
#include "core/codegen/PreEmissionIrFacts.h"

#include <vector>

#include "core/Text.h"
#include "core/analysis/ssa/FlatNameTable.h"
#include "core/codegen/RegisterAccess.h"
#include "core/ir/GuestTargetParser.h"
#include "core/ir/IrRegisterDataFlow.h"

namespace kavrel::core::codegen {

KnownUIntConstants PreEmissionIrFacts::BuildKnownUIntConstants(const ir::IrFunction& function) {
    // A name defined more than once (outside strict SSA, or a temporary the lifter reuses) holds
    // different values at different points; one value per name would give wrong addresses, so
    // such a name is never known.
    // Names are numbered (ignoring case) in a table the thread keeps, definitions counted by number.
    thread_local analysis::ssa::FlatNameTable<true> names;
    thread_local std::vector<int> definitions;
    // Both tables are kept per thread and cleared here, so counts from a previous function never
    // carry into this one.
    names.Clear();
    definitions.clear();
    for (const auto& block : *function.Blocks) {
        for (const auto& instruction : *block.Instructions) {
            ir::IrRegisterDataFlow::ForEachDefinition(instruction, [&](std::string_view name) {
                const auto number = static_cast<std::size_t>(names.Intern(name));
                // Intern hands out numbers in order, so a new name's number equals the current
                // count, and its counter is appended here.
                if (number == definitions.size()) definitions.push_back(0);
                ++definitions[number];
            });
        }
    }
    const auto single = [](const std::string& name) {
        const int number = names.Find(name);
        return number >= 0 && definitions[static_cast<std::size_t>(number)] == 1;
    };
    KnownUIntConstants known;
    // This is a single forward pass. A name becomes known only if its operands were already known
    // at its position in block-list order, so a definition listed before its operands' definitions
    // stays unknown.
    for (const auto& block : *function.Blocks) {
        for (const auto& instruction : *block.Instructions) {
            std::uint32_t value = 0;
            if (const auto* assign = ir::IrGetIf<ir::IrAssign>(instruction)) {
                if (single(assign->Destination) && TryGetUIntConstant(assign->Value, known, value)) {
                    known.insert_or_assign(assign->Destination, value);
                }
            } else if (const auto* binary = ir::IrGetIf<ir::IrBinary>(instruction)) {
                if (single(binary->Destination) && TryEvaluateUIntBinary(*binary, known, value)) {
                    known.insert_or_assign(binary->Destination, value);
                }
            }
        }
    }
    return known;
}

bool PreEmissionIrFacts::TryGetUIntConstant(const ir::IrValue& value, const KnownUIntConstants& known,
                                            std::uint32_t& result) {
    result = 0;
    if (value.IsConst() && value.Constant) {
        // The cast goes through 64 bits and keeps only the low 32. For example, a constant -1
        // gives 0xFFFFFFFF.
        result = static_cast<std::uint32_t>(static_cast<std::uint64_t>(*value.Constant));
        return true;
    }
    if (value.IsRegister() && value.RegisterName) {
        const auto found = known.find(*value.RegisterName);
        if (found != known.end()) {
            result = found->second;
            return true;
        }
    }
    return false;
}

bool PreEmissionIrFacts::TryEvaluateUIntBinary(const ir::IrBinary& binary, const KnownUIntConstants& known,
                                               std::uint32_t& result) {
    result = 0;
    std::uint32_t left = 0;
    std::uint32_t right = 0;
    if (!TryGetUIntConstant(binary.Left, known, left) || !TryGetUIntConstant(binary.Right, known, right)) {
        return false;
    }
    // Shifts and rotates use only the low five bits of the right operand, so shl by 33 shifts by
    // 1.
    const std::uint32_t shift = right & 31u;
    const std::string& op = binary.Op;
    // add and sub wrap modulo 2^32. An operator outside this list makes the result unknown.
    if (op == "add") result = left + right;
    else if (op == "sub") result = left - right;
    else if (op == "and") result = left & right;
    else if (op == "or") result = left | right;
    else if (op == "xor") result = left ^ right;
    else if (op == "shl") result = left << shift;
    else if (op == "shr") result = left >> shift;
    else if (op == "rotl") result = shift == 0 ? left : (left << shift) | (left >> (32u - shift));
    else return false;
    return true;
}

bool PreEmissionIrFacts::TryGetIntConstant(const ir::IrValue& value, int& result) {
    result = 0;
    // Values outside the int32 range are rejected rather than truncated.
    if (!value.IsConst() || !value.Constant || *value.Constant < INT32_MIN || *value.Constant > INT32_MAX) {
        return false;
    }
    result = static_cast<int>(*value.Constant);
    return true;
}

bool PreEmissionIrFacts::TryParseNonvolatileFpr(std::string_view name, int& fpr) {
    fpr = -1;
    if (IsNullOrWhiteSpace(name)) return false;
    int index = -1;
    if (!RegisterAccess::TryParseFloatRegisterIndex(RegisterAccess::RegisterBaseSpan(name), index) || index < 14 ||
        index > 31) {
        return false;
    }
    fpr = index;
    return true;
}

bool PreEmissionIrFacts::IsPureLocal(std::string_view name) {
    return !IsNullOrWhiteSpace(name) && RegisterAccess::ClassifyName(name).Kind == RegisterKind::None;
}

bool PreEmissionIrFacts::IsGuestMemoryBarrier(const ir::IrInstruction& instruction) {
    // Any indirect call, and any direct call of a guest target, counts as a barrier. Calls of
    // other helpers do not.
    if (ir::IrIs<ir::IrIndirectCall>(instruction)) return true;
    const auto* call = ir::IrGetIf<ir::IrCall>(instruction);
    return call != nullptr && ir::GuestTargetParser::IsGuestCallTarget(call->Target);
}

bool PreEmissionIrFacts::TryGetPsqStackAccess(const ir::IrCall& call,
                                              const analysis::representation::StackAddressFacts& facts,
                                              PsqStackAccess& access) {
    access = {};
    // PPC_PsqSt takes address, source and two integer operands, and PPC_PsqL takes address and two
    // integer operands. That is why at least four and three arguments are required.
    const bool isStore = call.Target == "PPC_PsqSt";
    if (!isStore && call.Target != "PPC_PsqL") return false;
    const auto& arguments = *call.Arguments;
    if (arguments.size() < (isStore ? 4u : 3u)) return false;
    const ir::IrValue& address = arguments[0];
    std::int32_t offset = 0;
    // This is a stack access only if the address is a register that the facts resolve to a stack
    // offset.
    if (!address.IsRegister() || !address.RegisterName || !facts.TryResolveRegister(*address.RegisterName, offset)) {
        return false;
    }
    int w = -1;
    int i = -1;
    if (!TryGetIntConstant(arguments[isStore ? 2 : 1], w)) w = -1;
    if (!TryGetIntConstant(arguments[isStore ? 3 : 2], i)) i = -1;
    access.IsStore = isStore;
    access.Offset = offset;
    // A first operand of 1 gives 4 bytes. Any other value, including an unknown one, gives 8.
    access.SizeBytes = w == 1 ? 4 : 8;
    // Only when both operands are 0 and the source or destination is f14..f31 is the access marked
    // as a save/restore candidate. Otherwise those fields stay as reset at the top.
    if (w == 0 && i == 0) {
        int fpr = -1;
        if (isStore) {
            const ir::IrValue& source = arguments[1];
            if (source.IsRegister() && source.RegisterName) TryParseNonvolatileFpr(*source.RegisterName, fpr);
        } else {
            TryParseNonvolatileFpr(call.Destination, fpr);
        }
        access.Fpr = fpr;
        access.IsSaveRestoreCandidate = fpr >= 0;
    }
    return true;
}

bool PreEmissionIrFacts::TryGetStackAccessInfo(const ir::IrInstruction& instruction,
                                               const analysis::representation::StackAddressFacts& facts,
                                               StackAccessInfo& info) {
    info = {};
    std::int32_t offset = 0;
    if (const auto* store = ir::IrGetIf<ir::IrStore>(instruction)) {
        if (!facts.TryResolve(store->Address, offset)) return false;
        // Stores and loads take their size from the instruction itself, while a psq call takes the
        // size computed in TryGetPsqStackAccess.
        info = {offset, store->SizeBytes, true};
        return true;
    }
    if (const auto* load = ir::IrGetIf<ir::IrLoad>(instruction)) {
        if (!facts.TryResolve(load->Address, offset)) return false;
        info = {offset, load->SizeBytes, false};
        return true;
    }
    if (const auto* call = ir::IrGetIf<ir::IrCall>(instruction)) {
        PsqStackAccess access;
        if (!TryGetPsqStackAccess(*call, facts, access)) return false;
        info = {access.Offset, access.SizeBytes, access.IsStore};
        return true;
    }
    return false;
}

bool PreEmissionIrFacts::Overlaps(const StackAccessInfo& info, int start, int length) noexcept {
    // 64-bit so that offsets near the ends of the 32-bit range cannot overflow.
    const std::int64_t a0 = info.Offset;
    const std::int64_t a1 = a0 + info.SizeBytes;
    const std::int64_t b0 = start;
    const std::int64_t b1 = b0 + length;
    // Both ranges are half-open. For example, an access at 8 of 4 bytes covers 8..11, so a range
    // starting at 12 does not overlap it, while one starting at 10 does.
    return a0 < b1 && b0 < a1;
}

}  // namespace kavrel::core::codegen
