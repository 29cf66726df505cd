// Branches and calls: relative branches, the simplified and raw conditional branches, the
// counter loops and the branches through LR and CTR.
//
// The lifter never creates blocks. Where only one path of a branch needs work (set LR and call,
// call through LR or CTR, jump through CTR, return) it names that path with a special label,
// "call_lr_A_E", "call_ctr_A_E", "indirect_ctr_A", "link_branch_R_T" or "return", and the
// per-function driver builds the block the label describes. "0x" + X8 names a guest address.
// Conditions the simplified mnemonics cannot express become a C++ expression over the context,
// built from BO and BI alone so that later stages can parse it back.

#include <string>
#include <utility>

#include "core/Errors.h"
#include "core/Text.h"
#include "core/lifting/LiftHelpers.h"
#include "core/lifting/LifterCases.h"
#include "core/lifting/ReturnCheckRecords.h"
#include "core/ir/SyntheticLabels.h"

namespace kavrel::core::lifting {

using disassembly::PpcConditionRegisterOperand;
using disassembly::PpcImmediateOperand;
using disassembly::PpcInstruction;
using ir::IrAssign;
using ir::IrBinary;
using ir::IrBranch;
using ir::IrCall;
using ir::IrIndirectCall;
using ir::IrValue;

namespace {


std::uint32_t FirstTargetOrZero(const PpcInstruction& instruction) {
    return instruction.BranchTargets.empty() ? 0u : instruction.BranchTargets[0];
}

// LR <- address, carried as the 32-bit pattern read as int32.
IrAssign SetLr(std::uint32_t address) { return IrAssign{"lr", IrValue::Imm(static_cast<std::int32_t>(address))}; }

IrBinary DecrementCtr() { return IrBinary{"ctr", IrValue::Register("ctr"), IrValue::Imm(-1), "add"}; }

void DecrementCtrIfCounting(IrList& ir, std::uint32_t bo) {
    if ((bo & 4u) == 0) {
        ir.push_back(DecrementCtr());
    }
}

// The tested CR field: the first operand when it is a condition-register operand, else cr0.
std::string ConditionField(const LiftContext& c) {
    if (!c.Operands.empty()) {
        if (const auto* field = std::get_if<PpcConditionRegisterOperand>(&c.Operands[0])) {
            return PpcLifter::NormalizeRegister(field->Name);
        }
    }
    return "cr0";
}

IrCall GuestCall(std::string target) { return IrCall{"", std::move(target), PpcLifter::AbiCallArguments()}; }

// ---- Unconditional ----

IrList B(const LiftContext& c) {
    const std::uint32_t t = FirstTargetOrZero(c.Instruction);
    if (c.Function.contains(t)) {
        return List(ir::IrJump{PpcLifter::TargetLabel(c.Instruction, c.Function, true)});
    }
    // Leaving the function: a tail call, after which a target that took nothing it was handed is
    // checked (ReturnCheckRecords).
    return List(GuestCall(PpcLifter::TargetLabel(c.Instruction, c.Function, false)), ReturnCheckRecords::HandedBack(t),
                ir::IrReturn{});
}

void Bl(const LiftContext& c, IrList& out) {
    out.push_back(SetLr(c.Instruction.EndAddress()));
    // A link to the next instruction (the program-counter idiom, whether or not an mflr follows at
    // once) only sets LR: calling the next address would run the rest of the function twice.
    if (c.Instruction.LinksToNextInstruction()) {
        return;
    }
    // A link whose target reads it and runs on (inline data after the bl) sets LR and jumps there:
    // inside the function a jump, outside it a tail call, as for "b".
    if (c.Instruction.SetsLinkAndJumps()) {
        for (ir::IrInstruction& instruction : B(c)) {
            out.push_back(std::move(instruction));
        }
        return;
    }
    out.push_back(GuestCall(PpcLifter::TargetLabel(c.Instruction, c.Function, false)));
}

void Blr(const LiftContext&, IrList& out) { out.push_back(ir::IrReturn{}); }

IrList Blrl(const LiftContext& c) {
    // The callee address must be read before LR is overwritten with the return address.
    const std::string copy = "addr_blrl_" + FormatHex8(c.Instruction.Address) + "_loc";
    const std::uint32_t e = c.Instruction.EndAddress();
    return {IrAssign{copy, IrValue::Register("lr")}, SetLr(e),
            IrIndirectCall{"", IrValue::Register(copy), PpcLifter::AbiCallArguments()}};
}

IrList Bctr(const LiftContext& c) {
    if (c.Instruction.ReturnsThroughCtr) {
        return List(ir::IrReturn{});
    }
    if (c.Instruction.BranchTargets.empty()) {
        return List(ir::IrIndirectJump{IrValue::Register("ctr")});
    }
    std::vector<ir::IrJumpTableCase> cases;
    for (const std::uint32_t target : c.Instruction.BranchTargets) {
        bool seen = false;
        for (const auto& existing : cases) {
            seen = seen || existing.TargetAddress == target;
        }
        if (!seen) {
            cases.push_back(ir::IrJumpTableCase{target, FormatAddress(target)});
        }
    }
    return List(ir::IrJumpTable{"ctr", ir::MakeIrJumpTableCaseList(std::move(cases))});
}

IrList Bctrl(const LiftContext& c) {
    const std::uint32_t e = c.Instruction.EndAddress();
    return List(SetLr(e), IrIndirectCall{"", IrValue::Register("ctr"), PpcLifter::AbiCallArguments()});
}

// ---- Conditional, by simplified mnemonic ----

IrList ConditionalBranch(const LiftContext& c) {
    const std::string target = PpcLifter::TargetLabel(c.Instruction, c.Function, false);
    return List(IrBranch{std::string(c.Mnemonic), target, FormatAddress(c.Instruction.EndAddress()), ConditionField(c)});
}

// The target alone, or (BI >= 4) the CR-field operand the decoder adds before it, which the
// counter loops do not test and so ignore.
bool CounterLoopOperands(const LiftContext& c) {
    return c.Count() == 1 ||
           (c.Count() == 2 && std::holds_alternative<PpcConditionRegisterOperand>(c.Operands[0]));
}

IrList CounterLoop(const LiftContext& c) {
    const std::string& target = c.O(c.Count() - 1);
    return {DecrementCtr(),
            IrBranch{std::string(c.Mnemonic), target, FormatAddress(c.Instruction.EndAddress()), "ctr"}};
}

IrList ConditionalReturn(const LiftContext& c) {
    const std::string condition(c.Mnemonic.substr(0, c.Mnemonic.size() - 2));  // drop "lr"
    return List(IrBranch{condition, std::string(ir::SyntheticLabels::Return), FormatAddress(c.Instruction.EndAddress()), ConditionField(c)});
}

IrList ConditionalCallLr(const LiftContext& c) {
    const std::string condition(c.Mnemonic.substr(0, c.Mnemonic.size() - 3));  // drop "lrl"
    return {IrBranch{condition, ir::SyntheticLabels::CallLr(c.Instruction.Address, c.Instruction.EndAddress()),
                     PpcLifter::LinkedFallthroughLabel(c.Instruction),
                     ConditionField(c)}};
}

// ---- Raw conditional: BO and BI from the word ----

std::uint32_t Bo(const LiftContext& c) { return c.D(); }
std::uint32_t Bi(const LiftContext& c) { return c.A(); }

IrList ConditionalLink(const LiftContext& c) {
    const std::uint32_t e = c.Instruction.EndAddress();
    IrList ir;
    // One that always branches (bcl 20,31) to code reading the link is, as the walk leaves it, no
    // conditional branch: as bl, LR then the jump, and no path to the word after it.
    if (c.Instruction.SetsLinkAndJumps() && !c.Instruction.IsConditional) {
        Bl(c, ir);
        return ir;
    }
    DecrementCtrIfCounting(ir, Bo(c));
    // LR is set whether or not the branch is taken. Where the target reads the link and runs on,
    // the taken path goes there as a plain branch (a tail call when it is no block of the function);
    // otherwise its label calls the target, or jumps to a block of the function there.
    ir.push_back(SetLr(e));
    std::string taken = c.Instruction.SetsLinkAndJumps() ? FormatAddress(FirstTargetOrZero(c.Instruction))
                                                         : ir::SyntheticLabels::LinkBranch(e, FirstTargetOrZero(c.Instruction));
    ir.push_back(IrBranch{"raw", std::move(taken), FormatAddress(e), PpcLifter::BuildBoConditionExpression(Bo(c), Bi(c), true)});
    return ir;
}

IrList Bclr(const LiftContext& c) {
    const std::uint32_t e = c.Instruction.EndAddress();
    IrList ir;
    DecrementCtrIfCounting(ir, Bo(c));
    ir.push_back(
        IrBranch{"raw", std::string(ir::SyntheticLabels::Return), FormatAddress(e), PpcLifter::BuildBoConditionExpression(Bo(c), Bi(c), true)});
    return ir;
}

IrList Bclrl(const LiftContext& c) {
    const std::uint32_t e = c.Instruction.EndAddress();
    IrList ir;
    DecrementCtrIfCounting(ir, Bo(c));
    ir.push_back(IrBranch{"raw", ir::SyntheticLabels::CallLr(c.Instruction.Address, e),
                          PpcLifter::LinkedFallthroughLabel(c.Instruction),
                          PpcLifter::BuildBoConditionExpression(Bo(c), Bi(c), true)});
    return ir;
}

// The branch through CTR cannot also count CTR down: its condition ignores the counter. Taken while
// CTR holds the function's link, it returns.
IrList Bcctr(const LiftContext& c) {
    const std::uint32_t e = c.Instruction.EndAddress();
    std::string taken = c.Instruction.ReturnsThroughCtr ? std::string(ir::SyntheticLabels::Return)
                                                        : ir::SyntheticLabels::IndirectCtr(c.Instruction.Address);
    return {IrBranch{"raw", std::move(taken), FormatAddress(e),
                     PpcLifter::BuildBoConditionExpression(Bo(c), Bi(c), false)}};
}

IrList Bcctrl(const LiftContext& c) {
    const std::uint32_t e = c.Instruction.EndAddress();
    return {IrBranch{"raw", ir::SyntheticLabels::CallCtr(c.Instruction.Address, e),
                     PpcLifter::LinkedFallthroughLabel(c.Instruction),
                     PpcLifter::BuildBoConditionExpression(Bo(c), Bi(c), false)}};
}

IrList Bc(const LiftContext& c) {
    const auto* bo = c.Operands.size() >= 3 ? std::get_if<PpcImmediateOperand>(&c.Operands[0]) : nullptr;
    const auto* bi = c.Operands.size() >= 3 ? std::get_if<PpcImmediateOperand>(&c.Operands[1]) : nullptr;
    if (bo != nullptr && bi != nullptr) {
        const auto boValue = static_cast<std::uint32_t>(bo->Value);
        const auto biValue = static_cast<std::uint32_t>(bi->Value);
        const std::string fall = FormatAddress(c.Instruction.EndAddress());
        IrList ir;
        DecrementCtrIfCounting(ir, boValue);
        // The target is the last operand: a CR-field operand sits between BI and it when BI >= 4.
        ir.push_back(IrBranch{"raw", c.O(c.Count() - 1), fall,
                              PpcLifter::BuildBoConditionExpression(boValue, biValue, true)});
        return ir;
    }
    return {IrBranch{"bc", PpcLifter::TargetLabel(c.Instruction, c.Function, false),
                     FormatAddress(c.Instruction.EndAddress()), ConditionField(c)}};
}

}  // namespace

std::string PpcLifter::TargetLabel(const PpcInstruction& instruction, const AddressSet& functionAddresses,
                                   bool fallThroughWhenOutside) {
    static const InstructionMap noInstructions;
    return TargetLabel(instruction, FunctionInstructions(functionAddresses, noInstructions), fallThroughWhenOutside);
}

std::string PpcLifter::TargetLabel(const PpcInstruction& instruction, const FunctionInstructions& function,
                                   bool fallThroughWhenOutside) {
    if (instruction.BranchTargets.empty()) {
        throw InvalidOperationError("Branch target missing for instruction at 0x" + FormatHex8(instruction.Address));
    }
    const std::uint32_t t = instruction.BranchTargets[0];
    if (fallThroughWhenOutside && !function.contains(t)) {
        return FormatAddress(instruction.EndAddress());
    }
    return FormatAddress(t);
}

std::string PpcLifter::LinkedFallthroughLabel(const PpcInstruction& instruction) {
    return ir::SyntheticLabels::LinkBranch(instruction.EndAddress(), instruction.EndAddress());
}

std::string PpcLifter::BuildBoConditionExpression(std::uint32_t bo, std::uint32_t bi, bool allowCounter) {
    std::string counter = "true";
    if (allowCounter && (bo & 4u) == 0) {
        counter = std::string("(((ctx->ctr != 0) ^ ") + ((bo & 2u) != 0 ? "true" : "false") + "))";
    }
    std::string condition = "true";
    if ((bo & 16u) == 0) {
        condition = "(GetCRBit(ctx, " + std::to_string(bi / 4) + ", " + std::to_string(bi % 4) +
                    ") == " + ((bo & 8u) != 0 ? "true" : "false") + ")";
    }
    return "((" + counter + ") && (" + condition + "))";
}

void RegisterBranchCases(CaseTable& table) {
    table.Add("b", B);
    table.Add("bl", Bl);
    table.Add("blr", Blr);
    table.Add("blrl", Blrl);
    table.Add("bctr", Bctr);
    table.Add("bctrl", Bctrl);

    // "bso" and "bns" lift like the other conditions so that valid code translates.
    table.Add({"blt", "bgt", "beq", "bge", "ble", "bne", "bso", "bns"}, ConditionalBranch);
    table.Add({"bdnz", "bdz"}, CounterLoop, CounterLoopOperands);
    table.Add({"bltlr", "bgtlr", "beqlr", "bgelr", "blelr", "bnelr", "bsolr", "bnslr"}, ConditionalReturn);
    table.Add({"bltlrl", "bgtlrl", "beqlrl", "bgelrl", "blelrl", "bnelrl", "bsolrl", "bnslrl"}, ConditionalCallLr);

    table.Add({"bcl", "bdnzl", "bdzl", "bltl", "bgtl", "beql", "bgel", "blel", "bnel", "bsol", "bnsl"},
              ConditionalLink);
    table.Add("bclr", Bclr);
    table.Add("bclrl", Bclrl);
    table.Add("bcctr", Bcctr);
    table.Add("bcctrl", Bcctrl);
    table.Add("bc", Bc);
}

}  // namespace kavrel::core::lifting
