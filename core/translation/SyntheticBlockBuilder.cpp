#include "core/translation/SyntheticBlockBuilder.h"

#include <vector>

#include "core/Text.h"
#include "core/ir/GuestTargetParser.h"
#include "core/ir/IrInstruction.h"

namespace kavrel::core::translation {

namespace {

using ir::IrValue;

constexpr std::string_view IndirectCtrPrefix = "indirect_ctr_";
constexpr std::string_view CallCtrPrefix = "call_ctr_";
constexpr std::string_view CallLrPrefix = "call_lr_";
constexpr std::string_view LinkBranchPrefix = "link_branch_";

// Guest addresses travel in IR constants as the signed reading of their 32 bits.
IrValue AddressConstant(std::uint32_t address) { return IrValue::Imm(static_cast<std::int32_t>(address)); }

ir::IrBasicBlock MakeBlock(std::string_view label, std::vector<ir::IrInstruction> instructions) {
    return ir::IrBasicBlock{std::string(label), ir::MakeIrInstructionList(std::move(instructions))};
}

}  // namespace

std::string SyntheticBlockBuilder::LabelFor(std::uint32_t address) { return FormatAddress(address); }

bool SyntheticBlockBuilder::TryParseTwoAddresses(std::string_view rest, std::uint32_t& first,
                                                 std::uint32_t& second) noexcept {
    std::string_view parts[2];
    std::size_t count = 0;
    std::size_t position = 0;
    while (count < 2 && position <= rest.size()) {
        const std::size_t end = rest.find('_', position);
        const std::string_view part = rest.substr(position, end == std::string_view::npos ? rest.size() - position
                                                                                          : end - position);
        if (!part.empty()) {
            parts[count++] = part;
        }
        if (end == std::string_view::npos) {
            break;
        }
        position = end + 1;
    }
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    if (count < 2 || !ir::GuestTargetParser::TryParseHexAddress(parts[0], a) ||
        !ir::GuestTargetParser::TryParseHexAddress(parts[1], b)) {
        first = 0;
        second = 0;
        return false;
    }
    first = a;
    second = b;
    return true;
}

bool SyntheticBlockBuilder::TryParseCallLabel(std::string_view label, std::string_view prefix, std::uint32_t& site,
                                              std::uint32_t& returnAddress) noexcept {
    if (!StartsWithOrdinalIgnoreCase(label, prefix)) {
        site = 0;
        returnAddress = 0;
        return false;
    }
    return TryParseTwoAddresses(label.substr(prefix.size()), site, returnAddress);
}

bool SyntheticBlockBuilder::TryParseLinkBranchLabel(std::string_view label, std::uint32_t& returnAddress,
                                                    std::uint32_t& target) noexcept {
    return TryParseCallLabel(label, LinkBranchPrefix, returnAddress, target);
}

bool SyntheticBlockBuilder::TryBuildSyntheticBlock(std::string_view label, const LabelSet& existingLabels,
                                                   std::optional<ir::IrBasicBlock>& block) {
    block.reset();
    const ir::IrValueList& arguments = ir::AbiCallArguments();

    if (StartsWithOrdinalIgnoreCase(label, IndirectCtrPrefix)) {
        block = MakeBlock(label, {ir::IrIndirectJump{IrValue::Register("ctr")}});
        return true;
    }

    std::uint32_t site = 0;
    std::uint32_t returnAddress = 0;
    if (TryParseCallLabel(label, CallCtrPrefix, site, returnAddress)) {
        block = MakeBlock(label, {ir::IrAssign{"lr", AddressConstant(returnAddress)},
                                  ir::IrIndirectCall{"", IrValue::Register("ctr"), arguments},
                                  ir::IrJump{LabelFor(returnAddress)}});
        return true;
    }
    if (TryParseCallLabel(label, CallLrPrefix, site, returnAddress)) {
        // The callee address lives in LR, which the call overwrites with the return address.
        std::string saved = "addr_bclrl_" + FormatHex8(site) + "_loc";
        block = MakeBlock(label, {ir::IrAssign{saved, IrValue::Register("lr")},
                                  ir::IrAssign{"lr", AddressConstant(returnAddress)},
                                  ir::IrIndirectCall{"", IrValue::Register(saved), arguments},
                                  ir::IrJump{LabelFor(returnAddress)}});
        return true;
    }

    std::uint32_t target = 0;
    if (TryParseLinkBranchLabel(label, returnAddress, target)) {
        std::string targetLabel = LabelFor(target);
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

    if (ir::GuestTargetParser::TryParseHexAddress(label, target)) {
        block = MakeBlock(label, {ir::IrCall{"", LabelFor(target), arguments}, ir::IrReturn{}});
        return true;
    }
    return false;
}

}  // namespace kavrel::core::translation
