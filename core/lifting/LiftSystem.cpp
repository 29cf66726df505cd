// Special-purpose registers and system instructions: SPR moves, the time base, segment and BAT
// registers, system call, return from interrupt, traps, and cache/TLB/ordering instructions.
//
// A translated program runs without a supervisor. The SPRs the generated code needs are plain IR
// values ("lr", "ctr", "xer", "gqr0".."gqr7", "hid0".."hid2", ...); processor identification,
// fault and translation registers read as 0; other SPRs go through "PPC_ReadSpr"/"PPC_WriteSpr";
// cache, TLB and ordering instructions are comments. A few writes that a translation cannot honour
// (DAR, DSISR, ICCR, the time base, BATs) are refused as not implemented.

#include <optional>
#include <string>
#include <string_view>

#include "core/Errors.h"
#include "core/Text.h"
#include "core/lifting/LiftHelpers.h"
#include "core/lifting/LifterCases.h"

namespace kavrel::core::lifting {

using ir::IrAssign;
using ir::IrCall;
using ir::IrComment;
using ir::IrValue;

namespace {

// The SPRs that have an IR value name (both directions).
std::optional<std::string> SprName(std::int32_t spr) {
    switch (spr) {
        case 1: return "xer";
        case 8: return "lr";
        case 9: return "ctr";
        case 26: return "srr0";
        case 27: return "srr1";
        case 920: return "hid2";
        case 1008: return "hid0";
        case 1009: return "hid1";
        default: break;
    }
    if (spr >= 912 && spr <= 919) {
        return "gqr" + std::to_string(spr - 912);
    }
    return std::nullopt;
}

// Supervisor and operating-system SPRs that mtspr writes through the runtime.
bool IsPrivilegedSpr(std::int32_t spr) {
    switch (spr) {
        case 16: case 22: case 952: case 953: case 954: case 956: case 957: case 958: case 1010: case 1011:
        case 1013: case 1017:
            return true;
        default:
            return spr >= 272 && spr <= 279;
    }
}

[[noreturn]] void ThrowUnimplemented(const LiftContext& c, const std::string& text) {
    throw NotImplementedError("UNIMPLEMENTED instruction '" + text + "' @ 0x" + Address(c));
}

// ---- SPR moves ----

IrList Mfspr(const LiftContext& c) {
    const std::string& destination = c.O(0);
    const std::int32_t spr = c.ImmediateOf(1);
    if (auto name = SprName(spr)) {
        return List(IrAssign{destination, R(*name)});
    }
    return {IrComment{"mfspr " + std::to_string(spr) + " unsupported @ 0x" + Address(c)},
            IrCall{destination, "PPC_ReadSpr", ir::MakeIrValueList({Imm(spr)})}};
}

IrList Mtspr(const LiftContext& c) {
    const std::int32_t spr = c.ImmediateOf(0);
    const std::string& source = c.O(1);
    if (auto name = SprName(spr)) {
        return List(IrAssign{*name, R(source)});
    }
    const char* kind = IsPrivilegedSpr(spr) ? " (privileged/OS register) @ 0x" : " (unknown SPR) @ 0x";
    return {IrComment{"mtspr " + std::to_string(spr) + kind + Address(c)},
            IrCall{"", "PPC_WriteSpr", ir::MakeIrValueList({Imm(spr), R(source)})}};
}

template <const char* Name>
IrList MoveFrom(const LiftContext& c) {
    return List(IrAssign{c.O(0), R(Name)});
}

template <const char* Name>
IrList MoveTo(const LiftContext& c) {
    return List(IrAssign{Name, R(c.O(0))});
}

constexpr char kLr[] = "lr";
constexpr char kCtr[] = "ctr";
constexpr char kXer[] = "xer";
constexpr char kMsr[] = "msr";
constexpr char kIccr[] = "iccr";

IrList ReadsZero(const LiftContext& c) { return {IrAssign{c.O(0), Imm(0)}}; }

IrList Mfsr(const LiftContext& c) {
    (void)c.ImmediateOf(1);  // the segment number must read, its value does not matter
    return List(IrAssign{c.O(0), Imm(0)});
}

IrList MfsrUnimplemented(const LiftContext& c) { ThrowUnimplemented(c, "mfsr r" + std::to_string(c.D()) + ", SR"); }

IrList Mtsr(const LiftContext& c) {
    const std::int32_t segment = c.ImmediateOf(0);
    return List(IrComment{"mtsr " + std::to_string(segment) + " @ 0x" + Address(c) + " (no-op)"});
}

IrList MtsrFromWord(const LiftContext& c) { return {IrComment{"mtsr @ 0x" + Address(c) + " (no-op)"}}; }

IrList Mtsrin(const LiftContext& c) { return {IrComment{"mtsrin @ 0x" + Address(c) + " (no-op)"}}; }

IrList RefuseOne(const LiftContext& c) { ThrowUnimplemented(c, std::string(c.Mnemonic) + " " + c.O(0)); }

IrList RefuseTwo(const LiftContext& c) {
    ThrowUnimplemented(c, std::string(c.Mnemonic) + " " + c.O(0) + ", " + c.O(1));
}

// ---- Time base ----

IrList Mftb(const LiftContext& c) {
    std::string destination;
    bool upper = false;
    if (c.Count() >= 1) {
        destination = c.O(0);
        upper = c.Count() >= 2 && c.ImmediateOf(1) == 269;
    } else {
        destination = Gpr(c.D());
        // TBR 269 with its two five-bit halves swapped, as encoded.
        upper = ((c.Raw >> 11) & 0x3FFu) == 0x1A8u;
    }
    return List(IrCall{destination, upper ? "PPC_Mftbu" : "PPC_Mftb", ir::EmptyIrValueList()});
}

IrList Mftbu(const LiftContext& c) {
    return List(IrCall{c.Count() >= 1 ? c.O(0) : Gpr(c.D()), "PPC_Mftbu", ir::EmptyIrValueList()});
}

// ---- System and traps ----

IrList SystemCall(const LiftContext&) { return {IrCall{"", "OSSystemCall", ir::EmptyIrValueList()}}; }

IrList Rfi(const LiftContext&) { return {ir::IrReturn{}}; }

IrList Tw(const LiftContext& c) {
    return {IrCall{"", "PPC_TrapWord",
                   ir::MakeIrValueList({Imm(c.D()), R(Gpr(c.A())), R(Gpr(c.B()))})}};
}

IrList Twi(const LiftContext& c) {
    return {IrCall{"", "PPC_TrapWord",
                   ir::MakeIrValueList({Imm(c.D()), R(Gpr(c.A())),
                                        Imm(PpcLifter::SignExtend16(static_cast<std::int32_t>(c.Raw)))})}};
}

// ---- Cache, TLB and ordering: comments ----

IrList NoOpNamedAsWritten(const LiftContext& c) {
    return List(IrComment{std::string(c.Mnemonic) + " @ 0x" + Address(c) + " (no-op)"});
}

template <const char* Name>
IrList NoOpNamed(const LiftContext& c) {
    return List(IrComment{std::string(Name) + " @ 0x" + Address(c) + " (no-op)"});
}

constexpr char kDcbst[] = "dcbst";
constexpr char kDcbf[] = "dcbf";
constexpr char kDcbi[] = "dcbi";

}  // namespace

void RegisterSystemCases(CaseTable& table) {
    const auto one = OperandCountGuard::Exactly(1);
    const auto two = OperandCountGuard::Exactly(2);

    table.Add("mfspr", Mfspr, two);
    table.Add("mtspr", Mtspr, two);
    table.Add("mflr", MoveFrom<kLr>, one);
    table.Add("mfctr", MoveFrom<kCtr>, one);
    table.Add("mfxer", MoveFrom<kXer>, one);
    table.Add("mfmsr", MoveFrom<kMsr>, one);
    table.Add("mficcr", MoveFrom<kIccr>, one);
    table.Add("mtlr", MoveTo<kLr>, one);
    table.Add("mtctr", MoveTo<kCtr>, one);
    table.Add("mtxer", MoveTo<kXer>, one);
    table.Add("mtmsr", MoveTo<kMsr>, one);
    table.Add({"mfpvr", "mfdar", "mfdsisr"}, ReadsZero, one);
    table.Add({"mfsrin", "mfdbatu", "mfdbatl", "mfibatu", "mfibatl"}, ReadsZero, two);
    table.Add("mfsr", Mfsr, two);
    table.Add("mfsr", MfsrUnimplemented);
    table.Add("xo_595", MfsrUnimplemented);
    table.Add("mtsr", Mtsr, two);
    table.Add("mtsr", MtsrFromWord);
    table.Add("xo_210", MtsrFromWord);
    table.Add("mtsrin", Mtsrin, two);
    table.Add({"mtdar", "mtdsisr", "mticcr", "mttbl", "mttbu"}, RefuseOne, one);
    table.Add({"mtdbatu", "mtdbatl", "mtibatu", "mtibatl"}, RefuseTwo, two);

    table.Add({"mftb", "xo_371"}, Mftb);
    table.Add("mftbu", Mftbu);

    table.Add({"sc", "opc_17"}, SystemCall);
    table.Add("rfi", Rfi);
    table.Add("tw", Tw);
    table.Add({"twi", "opc_3"}, Twi);

    table.Add({"icbi", "dcbf", "dcbi", "dcbt", "dcbtst", "dcba", "tlbie", "tlbsync", "sync", "isync", "eieio",
               "xo_246", "xo_278", "xo_306", "xo_566", "xo_598", "xo_758"},
              NoOpNamedAsWritten);
    table.Add({"dcbst", "xo_54"}, NoOpNamed<kDcbst>);
    table.Add("xo_86", NoOpNamed<kDcbf>);
    table.Add("xo_470", NoOpNamed<kDcbi>);
}

}  // namespace kavrel::core::lifting
