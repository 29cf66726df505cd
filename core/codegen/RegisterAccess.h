#pragma once

// How a guest register named in the IR (plain, or with an SSA version suffix such as "r3_12") is
// read and written in generated C++: a field of the CPU context (ctx->gpr[3], ctx->fpr[1].d,
// ctx->cr, ...) or, for names that are no hardware register, a local of the function. Operands
// become expressions here too.
//
// The name rules are deliberately narrow and literal, since every writer and the residency and
// state-free passes must agree on them: only lower-case "r"/"f" make a GPR/FPR ("R3" is a local),
// a version suffix is "_" plus digits after the first "_" only ("abi_saved_lr_3" stays whole).

#include <cstdint>
#include <string>
#include <string_view>

#include "core/analysis/representation/RepresentationEnvironment.h"
#include "core/codegen/EmissionContext.h"
#include "core/ir/IrValue.h"

namespace kavrel::core::codegen {

enum class RegisterKind : std::uint8_t { None = 0, Gpr = 1, Fpr = 2, CrField = 3, OtherHardware = 4 };

struct RegisterClass {
    RegisterKind Kind = RegisterKind::None;
    // Register, field or GQR number; -1 when there is none.
    int Index = -1;
};

class RegisterAccess {
public:
    RegisterAccess() = delete;

    // ---- Name parsing ----

    // The name before its first "_" when only a non-empty run of decimal digits follows that "_";
    // otherwise the whole name.
    static std::string_view RegisterBaseSpan(std::string_view name) noexcept;
    // RegisterBaseSpan as a name (a view of the argument: nothing is allocated).
    static std::string_view GetRegisterBaseName(std::string_view name) noexcept { return RegisterBaseSpan(name); }
    // The name before its first "_" whatever follows, or the whole name.
    static std::string_view BaseRegisterSpan(std::string_view name) noexcept;
    static std::string_view BaseRegister(std::string_view name) noexcept { return BaseRegisterSpan(name); }
    // Kind and index of a base span (see the table in the .cpp).
    static RegisterClass ClassifyRegisterBase(std::string_view span) noexcept;
    // The class of the name's version-stripped base.
    static RegisterClass ClassifyName(std::string_view name) noexcept {
        return ClassifyRegisterBase(RegisterBaseSpan(name));
    }

    static bool IsFloatRegister(std::string_view name) noexcept;
    // f1 to f13.
    static bool IsAbiFloatArgumentRegister(std::string_view name) noexcept;
    // GPRs, FPRs and the other hardware registers; CR fields are not (they are locals as values).
    static bool IsCpuRegisterNoLocalNeeded(std::string_view name) noexcept;
    // "r"/"R" (resp. "f"/"F") followed, within the base span, by an integer 0..31 (blanks and a
    // sign allowed). -1 when it does not parse.
    static bool TryParseGprRegisterIndex(std::string_view name, int& index) noexcept;
    static bool TryParseFloatRegisterIndex(std::string_view name, int& index) noexcept;
    // GPRs, lr and ctr: the registers that hold unsigned 32-bit words.
    static bool IsUnsigned32BitGuestRegister(std::string_view name) noexcept;
    // An FPR operand, or one whose representation is a float.
    static bool IsFloatValue(const ir::IrValue& value,
                             const analysis::representation::RepresentationEnvironment& representations);

    // ---- Names of locals and context places ----

    static std::string_view GprRegisterName(int n);
    static std::string_view FprRegisterName(int n);
    static std::string_view FprScalarLocalName(int n);
    static std::string_view CtxGprName(int n);
    static std::string_view CtxFprScalarName(int n);

    // ---- Context access ----

    // The expression that reads the register the name derives from; "0" for a name that is none.
    static std::string RegisterToCtxRead(std::string_view name, EmissionContext& context);
    // The place a write goes to; CR fields and unknown names are locals of their full name.
    static std::string RegisterToCtxWrite(std::string_view name, EmissionContext& context);
    // RegisterToCtxWrite for register names, the name itself for locals.
    static std::string ToDestination(std::string_view name, EmissionContext& context);
    // Constants in signed decimal, registers by RegisterToCtxRead, locals by name, else "0".
    static std::string ToExpression(const ir::IrValue& value, EmissionContext& context);
    // ToExpression, except that a negative constant whose low word is a RAM-looking address
    // (0x80000000..0x93FFFFFF) assigned to a 32-bit unsigned register is written as that address.
    static std::string ToRegisterAssignmentExpression(std::string_view destination, const ir::IrValue& value,
                                                      EmissionContext& context);
};

}  // namespace kavrel::core::codegen
