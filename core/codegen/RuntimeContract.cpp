// The runtime contract: one row per name or family of names, grouped as a port's runtime is
// usually organised. The meanings are what a runtime author needs to implement the name; the test
// runtime's guest_abi.h holds the exact signatures.

#include "core/codegen/RuntimeContract.h"

#include <array>

#include "core/Errors.h"

namespace kavrel::core::codegen {

namespace {

using K = RuntimeNameKind;

// Each array's declared size has to match its count of initialisers. A surplus size would add
// value-initialised rows: an empty name of kind Function, which Expand turns into one empty name
// in Names().
constexpr std::array<RuntimeContractRow, 10> ContextRows{{
    {"CpuContext", K::Type, "the registers"},
    {"CpuContext::{gpr,gqr}", K::Member, "`uint32_t[32]`, `uint32_t[8]`"},
    {"CpuContext::fpr", K::Member, "`PPC_FPR[32]`"},
    {"CpuContext::{cr,xer,ctr,lr,fpscr,msr,srr0,srr1,hid0,hid1,hid2}", K::Member, "`uint32_t`"},
    {"PPC_FPR", K::Type, "64 bits: a `double`, or two singles (ps0 high)"},
    {"PPC_FPR::{d,raw}", K::Member, "`double`, `uint64_t`"},
    {"ZulStateFreeResult2", K::Type, "two `uint64_t`: `{a, b}`, `[0]`, `[1]`"},
    {"ZUL_{RESTRICT,PPC_NO_INLINE,PPC_ALWAYS_INLINE_BODY}", K::Macro,
     "attributes (may be empty)"},
    {"UNDEFINED", K::Function, "`(address, word, message)`, does not return"},
    {"OSSystemCall", K::Function, "`sc`"},
}};

// Sequential brace groups multiply. The Flat row alone expands to 3 × 6 = 18 names, FlatRead8
// through FlatWriteRamFloat64.
constexpr std::array<RuntimeContractRow, 7> MemoryRows{{
    {"MemoryInline::Flat{Read,Write,WriteRam}{8,16,32,64,Float32,Float64}", K::Function,
     "`(address[, value])`"},
    {"MemoryInline::ResolveRangeHost", K::Function,
     "`(base, offset, length, read, write)`: host pointer or null"},
    {"MemoryInline::{Read,Write}Resolved{8,16,32,64,Float32,Float64}", K::Function,
     "`(range, offset, address[, value])`"},
    {"MemoryInline::ReadResolvedPair{16,32}", K::Function, "`(range, offset)`: `.valid`, `.first`, `.second`"},
    {"MemoryInline::WriteResolvedPair{16,32}", K::Function, "`(range, offset, packed)`: false without a range"},
    {"Memory::Read{8,16,32,64}", K::Function, "`(address)`: hardware registers"},
    {"Memory::{Contains,GetPointer}", K::Function, "`(address, size)`, in `memory.h` (data initialiser)"},
}};

// The Meaning strings are free prose for the Markdown only. Names() reads just the name families
// and kinds.
constexpr std::array<RuntimeContractRow, 8> CallRows{{
    {"InvokeDirectCpu", K::Function, "`<Address>(ctx)`"},
    {"Invoke{IndirectCpu,IndirectJump}", K::Function,
     "`(address, ctx)`"},
    {"KnownTranslatedCpuCall", K::Type, "`<Address>`: `kAvailable`, `kMustRemainDynamicallyDispatchable`"},
    {"ZUL_TRANSLATED_TRAIT", K::Macro, "`(ADDRESS, Symbol, FprMask)`"},
    {"IsBaseTranslatedCpuTargetActive", K::Function, "`<Address>()`"},
    {"ZulStateFreeAbiEnabled", K::Function, "`(address)`"},
    {"PPC_ParkLoop", K::Function, "`(address)`: each turn of a loop that branches to itself"},
    {"ZUL_NATIVE_EFFECT_STOP", K::Macro,
     "`(message)`, optional: how a checked call stops the program when a native function wrote a register outside "
     "its effects (by default the message on standard error, then `std::abort()`)"},
}};

// These rows have empty meanings, so Markdown writes only the backquoted names for this group.
constexpr std::array<RuntimeContractRow, 5> RegistrationRows{{
    {"BulkTranslatedFunction{Record,Registrar}", K::Type, ""},
    {"FunctionKind", K::Type, ""},
    {"FunctionKind::BaseTranslated", K::Member, ""},
    {"RawDispatchRecord", K::Type, ""},
    {"StaticIndirectDispatch{Page,Segment,Table,TableRegistrar}", K::Type, ""},
}};

// An empty alternative drops the group's text. "SetCR{,Float}{,Resident}" yields SetCR,
// SetCRResident, SetCRFloat and SetCRFloatResident, in that order.
constexpr std::array<RuntimeContractRow, 6> ConditionRows{{
    {"SetCR{,Float}{,Resident}", K::Function, "`(ctx, field, a, b)`, `(cr&, [xer,] field, a, b)`"},
    {"GetCRBit{,Resident}", K::Function, "`(ctx or cr, field, bit)`"},
    {"CompareUnsigned", K::Function, "`(a, b)`"},
    {"Ppc{Mcrf,CrSetBit,CrLogical}Resident", K::Function, "return the new CR"},
    {"PPC_{CrLogical,CrSetBit,Mcrf,Mcrfs,Mcrxr}", K::Function, "return the new CR"},
    {"PPC_Fcmp", K::Function, "`(field, a, b)`"},
}};

constexpr std::array<RuntimeContractRow, 5> IntegerRows{{
    {"PPC_{Addo,Addco,Addeo,Addmeo,Addzeo,Subfo,Subfco,Subfeo,Subfmeo,Subfzeo,Mullwo,Divwo,Divwuo,Nego}",
     K::Function, "set the context's XER"},
    {"PPC_GetCarry", K::Function, "XER[CA]"},
    {"PPC_UpdateCarry{Add,Sub,ShiftRight}", K::Function, "return the new XER"},
    {"PPC_{Divw,Divwu,Slw,Srw,Sraw,Cntlzw,CntlzwInline}", K::Function, "any operands"},
    {"PpcRotl32Inline", K::Function, ""},
}};

// The adjacent string literals join at compile time into one family. The trailing comma of the
// first piece is what separates "Fsel" from "Fctiw".
constexpr std::array<RuntimeContractRow, 6> FloatRows{{
    {"PPC_{Fadds,Fsubs,Fmuls,Fdivs,Fmadds,Fmsubs,Fnmadds,Fnmsubs,Fmadd,Fmsub,Fnmadd,Fnmsub,Fsqrt,Fres,Frsqrte,Fsel,"
     "Fctiw,Fctiwz}",
     K::Function, "rounded in FPSCR[RN]"},
    {"Ppc{Fmuls,FmulsNoNi,Fmadd,Fmsub,Fnmadd,Fnmsub,ForceSingleValue}Inline", K::Function, ""},
    {"PpcBitCastTo{U32,Double}Inline", K::Function, ""},
    {"PpcConvertToDoubleBitsInline", K::Function, ""},
    {"PPC_FprLowWordInline", K::Function, ""},
    {"PPC_{Mffs,Mtfsf,Mtfsfi,Mtfsb0,Mtfsb1}", K::Function,
     "writers set the host's rounding mode to RN"},
}};

// The out-of-line and Inline families overlap in stems but not in spelled names, because the
// Inline suffix lies outside the brace group.
constexpr std::array<RuntimeContractRow, 6> PairedRows{{
    {"PPC_Ps{Add,Sub,Mul,Div,Madd,Msub,Nmadd,Nmsub,Madds0,Madds1,Muls0,Muls1,Sum0,Sum1,Res,Rsqrte,Sel,Mr,Neg,Abs,Nabs,"
     "Merge00,Merge01,Merge10,Merge11}",
     K::Function, ""},
    {"PPC_PsCmp{u0,o0,u1,o1}", K::Function, "`(field, a, b)`"},
    {"PPC_Ps{Add,AddNoNi,Sub,SubNoNi,Mul,MulNoNi,Div,Madd,MaddNoNi,Msub,MsubNoNi,Nmadd,Nmsub,NmsubNoNi,Madds0,Madds1,"
     "Muls0,Muls1,Sum0,Sum1,Neg,Abs,Merge00,Merge01,Merge10,Merge11,FromScalar,FromScalarNoNi,ToScalar}Inline",
     K::Function, ""},
    {"PpcGetPs{0,1}Inline", K::Function, ""},
    {"PpcSetPairedFprInline", K::Function, "`(PPC_FPR&, packed)`"},
    {"GX_HLE_FIFO_Write{8,16,32,Float,Burst}", K::Function, "the write-gather pipe"},
}};

// The second row expands to 2 × 6 = 12 names, from PPC_PsqLInline to PPC_PsqStKnownResolvedInline.
constexpr std::array<RuntimeContractRow, 3> QuantisedRows{{
    {"PPC_Psq{L,St}", K::Function, "`(address[, value], w, i)`"},
    {"PPC_Psq{L,St}{,Stack,Resolved,Known,KnownStack,KnownResolved}Inline", K::Function,
     "`<W, I[, Gqr]>(ctx, ...)`"},
    {"PPC_Psq{L,St}{Gqr,State,ResolvedState}Inline", K::Function, "the GQR value passed in"},
}};

constexpr std::array<RuntimeContractRow, 9> SystemRows{{
    {"PPC_{Load,Store}{Halfword,Word}ByteReverse", K::Function, ""},
    {"PPC_{Lwarx,Stwcx,Lswi,Lswx,Stswi,Stswx,Eciwx,Ecowx,Stfiwx}", K::Function,
     ""},
    {"memset_zero_32", K::Function, "`dcbz`"},
    {"PPC_{ReadSpr,WriteSpr}", K::Function, "by SPR number"},
    {"PPC_{Mftb,Mftbu,TrapWord}", K::Function, ""},
    {"PPC_CheckReturn", K::Function,
     "`(function, target, entrySp, entryLr, sp, lr)`: stops unless sp and lr are entrySp and entryLr"},
    {"PPC_TakeHanded", K::Function,
     "`(function, sp&, lr&)`: at a function's entry, replaces sp and lr with what a jump to it handed it"},
    {"PPC_HandOn", K::Function,
     "`(target, handedSp, handedLr, sp, lr)`: before a jump, hands handedSp and handedLr to the target "
     "where sp or lr differ from them"},
    {"PPC_HandedBack", K::Function,
     "`(target)`: after a jump, stops if the target returned without taking what the jump handed it"},
}};

// These rows use the SourceMacro kind, so Markdown does not mark them "(macro)", unlike the Macro
// rows.
constexpr std::array<RuntimeContractRow, 5> NativeSourceRows{{
    {"REGISTER_NATIVE_FUNCTION", K::SourceMacro, "`(0xADDRESS, Function)`: replaces the guest function"},
    {"REGISTER_NATIVE_{FUNCTION,WRAPPER,REPLACEMENT}_AS", K::SourceMacro,
     "`(0xADDRESS, Function)`: replaces it beside the translation (`func_XXXXXXXX`, for Function to call)"},
    {"REGISTER_TRANSLATED_FUNCTION", K::SourceMacro, "`(0xADDRESS, symbol)`: a hand-written translation"},
    {"PPC_NATIVE_OVERRIDE{,_VOID}", K::SourceMacro,
     "`(ADDRESS, name, [type,] (parameters), (arguments))`: calls `name(arguments)` with the parameters "
     "from the argument registers, its result in r3 or f1"},
    {"GX_FATAL_STUB", K::SourceMacro, "`(ADDRESS)`: a fatal error"},
}};

// Each group holds a span over one of the arrays above. All of them have static storage, so the
// spans never dangle. Group order here fixes the order of Names() and of the Markdown bullets.
constexpr std::array<RuntimeContractGroup, 11> TheGroups{{
    {"Context", "helpers without a `ctx` parameter act on the running thread's context", ContextRows},
    {"Memory", "guest addresses are `uint32_t`, memory is big-endian", MemoryRows},
    {"Calls", "", CallRows},
    {"Registration", "records and registrars of the registration shards and the dispatch table, fields in the "
     "order of the test runtime's", RegistrationRows},
    {"Condition register", "", ConditionRows},
    {"Integer", "", IntegerRows},
    {"Floating point", "", FloatRows},
    {"Paired singles", "", PairedRows},
    {"Quantised loads and stores", "W is 1 for one value, I the GQR number", QuantisedRows},
    {"Special memory", "", SystemRows},
    {"Native sources", "macros of the runtime's own sources, read by `emit-native-index`; the entry each registers "
     "but a translation's and a fatal stub's sets the host's rounding mode to FPSCR[RN] once the function returns",
     NativeSourceRows},
}};

}  // namespace

// The span refers to the constexpr table itself, so callers may keep it for the life of the
// program.
std::span<const RuntimeContractGroup> RuntimeContract::Groups() { return TheGroups; }

std::vector<std::string> RuntimeContract::Expand(std::string_view family) {
    // Only the first brace group is split here. Any text after its closing brace goes back through
    // Expand, so several groups in a row multiply in written order.
    const std::size_t open = family.find('{');
    if (open == std::string_view::npos) return {std::string(family)};
    const std::size_t close = family.find('}', open);
    // A '{' that comes before the matching '}' means nested braces, as in "A{B{C}}". Like an
    // unclosed '{', it is rejected with a FormatError.
    if (close == std::string_view::npos || family.find('{', open + 1) < close) {
        throw FormatError("Runtime name family '" + std::string(family) + "' has no matching brace.");
    }
    const std::string_view head = family.substr(0, open);
    // "{}" leaves an empty alternatives text, which still counts as one empty alternative, giving
    // head plus each tail.
    const std::string_view alternatives = family.substr(open + 1, close - open - 1);
    // The tails are expanded once, before the loop, and every alternative is then paired with each
    // of them. For "X{a,b}{1,2}" this gives Xa1, Xa2, Xb1, Xb2.
    const std::vector<std::string> tails = Expand(family.substr(close + 1));
    std::vector<std::string> names;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = alternatives.find(',', start);
        // On the last alternative, comma is npos. substr then takes everything from start to the
        // end of the text.
        const std::string_view alternative = alternatives.substr(start, comma - start);
        for (const std::string& tail : tails) names.push_back(std::string(head) + std::string(alternative) + tail);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return names;
}

std::vector<RuntimeContractName> RuntimeContract::Names() {
    // Names come out in group order, then row order, then expansion order. A name listed in two
    // rows appears twice.
    std::vector<RuntimeContractName> names;
    for (const RuntimeContractGroup& group : Groups()) {
        for (const RuntimeContractRow& row : group.Rows) {
            for (std::string& name : Expand(row.Names)) names.push_back({std::move(name), row.Kind});
        }
    }
    return names;
}

std::string RuntimeContract::Markdown() {
    std::string text;
    for (const RuntimeContractGroup& group : Groups()) {
        // Each bullet reads "- **Title** (Description): `Names` (macro) Meaning; …". The
        // parenthesis is left out when the description is empty.
        text.append("- **").append(group.Title).append("**");
        if (!group.Description.empty()) text.append(" (").append(group.Description).append(")");
        text.append(":");
        // The first row follows the colon after a space. Every later row follows "; ".
        const char* separator = " ";
        for (const RuntimeContractRow& row : group.Rows) {
            text.append(separator).append("`").append(row.Names).append("`");
            // Only Macro rows are marked. SourceMacro rows are also macros but carry no mark.
            if (row.Kind == RuntimeNameKind::Macro) text.append(" (macro)");
            if (!row.Meaning.empty()) text.append(" ").append(row.Meaning);
            separator = "; ";
        }
        // Every group, the last included, ends with "\n". The text is empty only if the table is.
        text.append("\n");
    }
    return text;
}

}  // namespace kavrel::core::codegen
