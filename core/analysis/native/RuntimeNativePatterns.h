#pragma once

// The regular expressions that find native functions and their context accesses in the
// runtime's (comment-free, literal-blanked) C++ sources. Kept in one place so the scans and the
// tests that check them against an independent engine use the very same texts.

#include <array>
#include <string>
#include <string_view>

namespace kavrel::core::analysis::native {

struct RuntimeNativePatterns {
    // PPC_NATIVE_OVERRIDE[_VOID](address, symbol, [return type,] (parameters), ...);
    static constexpr std::string_view OverrideSignature =
        R"(PPC_NATIVE_OVERRIDE(?<void>_VOID)?\s*\(\s*(?<address>[0-9A-Fa-f]{8})\s*,\s*(?<symbol>[A-Za-z_][A-Za-z0-9_]*)\s*,?\s*(?<tail>[^;]*?)\);)";
    // The three "_AS" forms share the group name "as"; whichever copy took part tells the form.
    static constexpr std::string_view NativeRegistration =
        R"(REGISTER_NATIVE_(?:FUNCTION(?<as>_AS)?|(?:WRAPPER|REPLACEMENT)(?<as>_AS))\s*\(\s*0x(?<address>[0-9A-Fa-f]{8})\s*,\s*(?<symbol>[A-Za-z_][A-Za-z0-9_]*))";
    static constexpr std::string_view FatalStub = R"(GX_FATAL_STUB\s*\(\s*(?<address>[0-9A-Fa-f]{8}))";
    // REGISTER_TRANSLATED_FUNCTION(0xADDRESS, symbol)
    static constexpr std::string_view TranslatedRegistration =
        R"(REGISTER_TRANSLATED_FUNCTION\s*\(\s*0x(?<address>[0-9A-Fa-f]{8})\s*,\s*(?<symbol>[A-Za-z_][A-Za-z0-9_]*))";
    // PPC_NATIVE_OVERRIDE[_VOID](ADDRESS, symbol as far as the registration scan reads it.
    static constexpr std::string_view OverrideRegistration =
        R"(PPC_NATIVE_OVERRIDE(?:_VOID)?\s*\(\s*(?<address>[0-9A-Fa-f]{8})\s*,\s*(?<symbol>[A-Za-z_][A-Za-z0-9_]*))";
    // Any call of a registering macro, readable or not: a call the four registration patterns do
    // not match where this one does is reported.
    static constexpr std::string_view RegistrationMacroCall =
        R"(\b(?:REGISTER_NATIVE_FUNCTION(?:_AS)?|REGISTER_NATIVE_(?:WRAPPER|REPLACEMENT)_AS|REGISTER_TRANSLATED_FUNCTION|PPC_NATIVE_OVERRIDE(?:_VOID)?|GX_FATAL_STUB)\s*\()";
    // PPC_NATIVE_OVERRIDE_VOID(address, symbol, (parameters), ...
    static constexpr std::string_view VoidStub =
        R"(PPC_NATIVE_OVERRIDE_VOID\s*\(\s*(?<addr>[0-9A-Fa-f]+)\s*,\s*[^,]+,\s*\((?<args>[^)]*)\)\s*,)";
    static constexpr std::string_view ContextParameter = R"(\bCpuContext\s*\*\s*(?<name>[A-Za-z_][A-Za-z0-9_]*))";
    // The one parameter form whose every use the body scan can follow: a plain named pointer. A
    // reference, a qualifier between type and name, or anything else mentioning the context type
    // is not followed.
    static constexpr std::string_view FollowableContextParameter =
        R"(^\s*(?:const\s+)?CpuContext\s*\*\s*(?<name>[A-Za-z_][A-Za-z0-9_]*)\s*$)";
    static constexpr std::string_view ContextType = R"(\bCpuContext\b)";
    static constexpr std::string_view VoidReturn = R"(\bvoid\s*$)";

    // Runtime words whose presence in a body implies boundary flags: context lookup (1, the test
    // runtime's kavrel::guest_abi::CurrentContext among them), guest
    // re-entry (1|8), scheduler (1|2), thread switch (1|4).
    static constexpr std::string_view ContextWords =
        R"(\b(CurrentCpuContext|TryGetCpuContext|GetPersistentCpuContext|CpuContextScope|CurrentContext)\b)";
    static constexpr std::string_view ReentryWords =
        R"(\b(InvokeDirectCpu|InvokeIndirectCpu|InvokeIndirectJump|InvokeGuestCallback)\b)";
    static constexpr std::string_view SchedulerWords =
        R"(\b(YieldToScheduler|SuspendCurrent|SleepCurrent|WaitFor|BlockCurrent)\b)";
    static constexpr std::string_view ThreadSwitchWords = R"(\b(SwitchTo|SelectThread|RunReadyThreads|ScheduleThread)\b)";
    // The runtime contract's helpers that act on the running thread's context without being
    // passed it (its XER, CR, FPSCR, GQRs, special registers or a run of GPRs): a body that calls
    // one reaches the context as surely as through the pointer (context lookup, 1).
    static constexpr std::string_view RunningContextWords =
        R"(\b(PPC_(Addo|Addco|Addeo|Addmeo|Addzeo|Subfo|Subfco|Subfeo|Subfmeo|Subfzeo|Mullwo|Divwo|Divwuo|Nego|)"
        R"(GetCarry|UpdateCarryAdd|UpdateCarrySub|UpdateCarryShiftRight|CrLogical|CrSetBit|Mcrf|Mcrfs|Mcrxr|Fcmp|)"
        R"(PsCmpu0|PsCmpo0|PsCmpu1|PsCmpo1|Fctiw|Mffs|Mtfsf|Mtfsfi|Mtfsb0|Mtfsb1|PsqL|PsqSt|Lswi|Lswx|Stswi|Stswx|)"
        R"(Stwcx|ReadSpr|WriteSpr)|CompareUnsigned|OSSystemCall)\b)";
    // A member of the context, through whatever name: a body that reaches one other than through
    // the pointer it follows (a global context, a function that returns one) escapes the scan.
    static constexpr std::string_view ContextMember =
        R"((?:->|\.)\s*(?:gpr|fpr|gqr|cr|xer|ctr|lr|fpscr|msr|srr0|srr1|hid0|hid1|hid2)\b)";

    // The definition of `symbol`: return type, name, parameter list and opening brace. Its first
    // match (whose body closes) is what a definition lookup finds.
    static std::string FunctionDefinition(std::string_view symbol);
    // The same lookup for every symbol of a file in one pass: each place where some name is
    // followed by a parameter list and an opening brace (matched without consuming, so that heads
    // inside another head's parameter list are found too), and the runs of the characters
    // FunctionDefinition's return type is made of.
    static constexpr std::string_view DefinitionHead =
        R"(\b(?=(?<name>[A-Za-z_][A-Za-z0-9_]*)\s*\((?<args>[^)]*)\)\s*(?:noexcept\s*)?\{))";
    static constexpr std::string_view ReturnTypeRun = R"([A-Za-z0-9_:<>\s*&]+)";

    // How a body reaches the state through the context pointer named `contextName`.
    struct ContextAccess {
        // ctx->gpr[ / ctx->fpr[, up to the bracket that opens the index.
        std::string Gpr;
        std::string Fpr;
        // ctx->cr, ctx->xer, ctx->ctr, ctx->lr.
        std::array<std::string, 4> Scalars;
        // Any member other than the six above.
        std::string OtherMember;
        // The pointer passed on as an argument.
        std::string PassedOn;
        // The pointer copied or its address taken.
        std::string Copied;
        // ctx->gpr / ctx->fpr used as a whole array.
        std::string WholeArray;
        // Any use of the name as a word.
        std::string AnyUse;
    };
    static ContextAccess ContextAccessPatterns(std::string_view contextName);
};

}  // namespace kavrel::core::analysis::native
