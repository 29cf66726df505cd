/*
 * Recognises one synthetic label at a time by trying the SyntheticLabels parsers in a fixed order:
 * indirect jump through CTR, call through CTR, call through LR, link branch, and last a plain
 * guest address. The first parser that accepts the label decides the block, which is a single
 * block under that same label. A label no parser accepts yields false. Every call built here
 * passes the same ABI argument list, and every continuation jumps to the guest block label of the
 * return address.
 */
#include "core/translation/SyntheticBlockBuilder.h"

#include <vector>

#include "core/Text.h"
#include "core/ir/IrInstruction.h"
#include "core/ir/SyntheticLabels.h"
#include "core/lifting/ReturnCheckRecords.h"

namespace kavrel::core::translation {

namespace {

using ir::IrValue;

// Guest addresses travel in IR constants as the signed reading of their 32 bits.
IrValue AddressConstant(std::uint32_t address) { return IrValue::Imm(static_cast<std::int32_t>(address)); }

// Keeps the synthetic label on the block, so the branch that named it reaches this block
// unchanged.
ir::IrBasicBlock MakeBlock(std::string_view label, std::vector<ir::IrInstruction> instructions) {
    return ir::IrBasicBlock{std::string(label), ir::MakeIrInstructionList(std::move(instructions))};
}

}  // namespace

std::string SyntheticBlockBuilder::LabelFor(std::uint32_t address) { return ir::SyntheticLabels::GuestBlock(address); }

bool SyntheticBlockBuilder::TryBuildSyntheticBlock(std::string_view label, const LabelSet& existingLabels,
                                                   std::optional<ir::IrBasicBlock>& block) {
    // Cleared first, so a false result never leaves a block from an earlier call in the out
    // parameter.
    block.reset();
    const ir::IrValueList& arguments = ir::AbiCallArguments();

    if (ir::SyntheticLabels::IsIndirectCtr(label)) {
        block = MakeBlock(label, {ir::IrIndirectJump{IrValue::Register("ctr")}});
        return true;
    }

    std::uint32_t site = 0;
    std::uint32_t returnAddress = 0;
    if (ir::SyntheticLabels::TryParseCallCtr(label, site, returnAddress)) {
        // The return address goes into LR before the call, so the callee comes back to R. For R =
        // 0x80000010 the constant is -2147483632, the signed reading of those bits.
        block = MakeBlock(label, {ir::IrAssign{"lr", AddressConstant(returnAddress)},
                                  ir::IrIndirectCall{"", IrValue::Register("ctr"), arguments},
                                  ir::IrJump{LabelFor(returnAddress)}});
        return true;
    }
    if (ir::SyntheticLabels::TryParseCallLr(label, site, returnAddress)) {
        // The callee address lives in LR, which the call overwrites with the return address.
        std::string saved = "addr_bclrl_" + FormatHex8(site) + "_loc";
        block = MakeBlock(label, {ir::IrAssign{saved, IrValue::Register("lr")},
                                  ir::IrAssign{"lr", AddressConstant(returnAddress)},
                                  ir::IrIndirectCall{"", IrValue::Register(saved), arguments},
                                  ir::IrJump{LabelFor(returnAddress)}});
        return true;
    }

    std::uint32_t target = 0;
    if (ir::SyntheticLabels::TryParseLinkBranch(label, returnAddress, target)) {
        std::string targetLabel = LabelFor(target);
        // existingLabels compares exactly, so the target is looked up in the LabelFor spelling.
        // With R = T = 0x100 the first test fails and the block only sets LR and jumps. A call is
        // made only when T differs from R and names no block here.
        if (target != returnAddress && !existingLabels.contains(targetLabel)) {
            block = MakeBlock(label, {ir::IrAssign{"lr", AddressConstant(returnAddress)},
                                      ir::IrCall{"", std::move(targetLabel), arguments},
                                      ir::IrJump{LabelFor(returnAddress)}});
        } else {
            // The program-counter idiom (target = return address) and links into the function's
            // own blocks only set LR and go on.
            block = MakeBlock(label, {ir::IrAssign{"lr", AddressConstant(returnAddress)},
                                      ir::IrJump{std::move(targetLabel)}});
        }
        return true;
    }

    if (ir::SyntheticLabels::TryParseGuestBlock(label, target)) {
        // The HandedBack record from the return-check records sits between the call and the
        // return.
        block = MakeBlock(label, {ir::IrCall{"", LabelFor(target), arguments}, lifting::ReturnCheckRecords::HandedBack(target),
                                  ir::IrReturn{}});
        return true;
    }
    return false;
}

}  // namespace kavrel::core::translation
