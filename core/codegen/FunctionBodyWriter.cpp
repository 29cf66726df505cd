#include "core/codegen/FunctionBodyWriter.h"

#include <optional>
#include <utility>

#include "core/Errors.h"
#include "core/OrderedContainers.h"
#include "core/Text.h"
#include "core/codegen/EmissionText.h"
#include "core/codegen/FlagElision.h"
#include "core/codegen/GqrEmission.h"
#include "core/codegen/InstructionWriter.h"
#include "core/codegen/PairedFlowStates.h"
#include "core/codegen/RegisterAccess.h"
#include "core/codegen/RegisterResidency.h"
#include "core/codegen/SaveRestoreThunkWriter.h"
#include "core/codegen/RepresentationFormatter.h"
#include "core/codegen/TranslationUnitLayout.h"
#include "core/ir/GuestTargetParser.h"
#include "core/lifting/ReturnCheckRecords.h"

namespace kavrel::core::codegen {

namespace {

// The thread's reusable body buffer: taken out while a pass writes into it (a nested pass gets a
// fresh one) and returned emptied, so its capacity survives from function to function.
thread_local std::string bodyBuffer;

constexpr std::size_t InitialBodyCapacity = 16384;

// Restores the slots of the calling pass and returns the buffer, on every exit.
class PassSlots {
public:
    PassSlots(EmissionContext& context, RegisterResidency* residency)
        : context_(context), savedResidency_(context.Residency) {
        buffer_.swap(bodyBuffer);
        if (buffer_.capacity() < InitialBodyCapacity) {
            buffer_.reserve(InitialBodyCapacity);
        }
        context_.Residency = residency;
    }
    ~PassSlots() {
        context_.Residency = savedResidency_;
        buffer_.clear();
        if (buffer_.capacity() >= bodyBuffer.capacity()) {
            bodyBuffer.swap(buffer_);
        }
    }
    PassSlots(const PassSlots&) = delete;
    PassSlots& operator=(const PassSlots&) = delete;

    std::string& Buffer() noexcept { return buffer_; }

private:
    EmissionContext& context_;
    RegisterResidency* savedResidency_;
    std::string buffer_;
};

bool IsTerminator(const ir::IrInstruction& instruction) {
    return ir::IrIs<ir::IrBranch>(instruction) || ir::IrIs<ir::IrJump>(instruction) ||
           ir::IrIs<ir::IrReturn>(instruction) || ir::IrIs<ir::IrJumpTable>(instruction) ||
           ir::IrIs<ir::IrUndefined>(instruction);
}

// The link-register value of a call whose previous instruction assigns a constant to lr.
std::optional<std::uint32_t> LocalFallthroughLr(const std::vector<ir::IrInstruction>& instructions, std::size_t index) {
    if (index == 0 || !ir::IrIs<ir::IrCall>(instructions[index])) {
        return std::nullopt;
    }
    const auto* assign = ir::IrGetIf<ir::IrAssign>(instructions[index - 1]);
    if (assign == nullptr || !EqualsOrdinalIgnoreCase(RegisterAccess::GetRegisterBaseName(assign->Destination), "lr") ||
        !assign->Value.IsConst() || !assign->Value.Constant) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(*assign->Value.Constant));
}

void WriteDeclarations(EmissionContext& context, std::string& body) {
    bool wrote = false;
    for (const std::string& name : context.Locals) {
        const analysis::representation::ValueRepresentation representation = context.Representations->Get(name);
        const std::string_view defaultValue = RepresentationFormatter::DefaultValue(representation);
        body.append("    ");
        if (name.starts_with("abi_saved_lr_")) {
            body.append("volatile ");
        }
        body.append(RepresentationFormatter::ToCxx(representation));
        body.push_back(' ');
        body.append(name);
        if (!IsNullOrWhiteSpace(defaultValue)) {
            body.append(" = ");
            body.append(defaultValue);
        }
        AppendLine(body, ";");
        wrote = true;
    }
    for (const ir::IrResolveGuestMemoryRange& range : context.RangeDeclarations) {
        AppendLine(body, "    uint8_t* ", range.Destination, " = nullptr;");
        wrote = true;
    }
    GqrEmission::AppendGqrEntryGuardDeclarations(body, context.GqrEntryGuards);
    wrote = wrote || !context.GqrEntryGuards.empty();
    for (const GpuFifoBurstRun& run : context.FifoPlan->Runs) {
        AppendLine(body, "    uint8_t ", run.BufferName, "[", std::to_string(run.TotalBytes), "];");
        wrote = true;
    }
    if (wrote) {
        AppendLine(body);
    }
}

// An edge to `target`: the paired-form conversions the target expects, then the goto. The
// source's form is the one the block's own writing left, which the flow analysis agrees with.
void WriteEdge(EmissionContext& context, std::string& text, std::string_view indent, std::string_view source,
               std::string_view target, const PairedState& paired) {
    PairedFlowStates::EmitNormalizePairedStateOnEdge(context, text, indent, paired.Mask, target);
    TranslationUnitLayout::EmitGotoUnlessFallthrough(text, indent, source, target, context);
}

// A return hands f1 to the caller in scalar form: a caller cannot know the form the function left
// it in (one that calls through a pointer does not even know the function), so the context holds a
// scalar f1 across every return.
void WriteReturn(EmissionContext& context, std::string& body, const PairedState& paired) {
    if (paired.IsPaired("f1")) {
        const std::string f1 = context.Residency != nullptr ? std::string(context.Residency->FprScalar(1, true))
                                                            : std::string(RegisterAccess::CtxFprScalarName(1));
        AppendLine(body, "    ", f1, " = PPC_PsToScalarInline(", f1, ");");
    }
    RegisterResidency::AppendExitFlush(context, body, "    ");
    AppendLine(body, "    return;");
}

void WriteBranch(EmissionContext& context, const ir::IrBasicBlock& block, const ir::IrBranch& branch,
                 std::string& body, const PairedState& paired) {
    TranslationUnitLayout::RequireLabel(branch.TrueLabel, context, block.Label);
    TranslationUnitLayout::RequireLabel(branch.FalseLabel, context, block.Label);
    // A fused branch tests the compared operands; its compare was not written.
    const auto fused = context.FlagPlan->FusedBranches.find(block.Label);
    const std::string condition =
        fused != context.FlagPlan->FusedBranches.end()
            ? FlagElision::FusedConditionExpression(fused->second, context, paired)
            : InstructionWriter::ToCondition(branch.Condition, branch.ConditionRegister, context);
    std::string falseEdge;
    WriteEdge(context, falseEdge, "        ", block.Label, branch.FalseLabel, paired);
    AppendLine(body, "    if (", condition, ") {");
    WriteEdge(context, body, "        ", block.Label, branch.TrueLabel, paired);
    if (!falseEdge.empty()) {
        AppendLine(body, "    } else {");
        body.append(falseEdge);
    }
    AppendLine(body, "    }");
}

void WriteJumpTable(EmissionContext& context, const ir::IrBasicBlock& block, const ir::IrJumpTable& table,
                    std::string& body, const PairedState& paired) {
    const std::string selector = RegisterAccess::ToExpression(ir::IrValue::Register(table.Selector), context);
    AppendLine(body, "    switch (static_cast<uint32_t>(", selector, ")) {");
    for (const ir::IrJumpTableCase& entry : *table.Cases) {
        const std::string& label = TranslationUnitLayout::RequireLabel(entry.TargetLabel, context, block.Label);
        std::string line = "    case 0x";
        AppendHex8(line, entry.TargetAddress);
        line.append("u:");
        AppendLine(body, line);
        PairedFlowStates::EmitNormalizePairedStateOnEdge(context, body, "        ", paired.Mask, entry.TargetLabel);
        AppendLine(body, "        goto ", label, ";");
        AppendLine(body, "        break;");
    }
    AppendLine(body, "    default:");
    RegisterResidency::AppendExitFlush(context, body, "        ");
    AppendLine(body, "        InvokeIndirectJump(", selector, ", ctx);");
    AppendLine(body, "        return;");
    AppendLine(body, "    }");
}

// The guest address of a block label, through the "inl<k>_" prefixes of inlined callee blocks.
std::optional<std::uint32_t> GuestAddressOfLabel(std::string_view label) {
    while (label.size() > 3 && StartsWithOrdinalIgnoreCase(label, "inl")) {
        const std::size_t underscore = label.find('_');
        if (underscore == std::string_view::npos) break;
        label.remove_prefix(underscore + 1);
    }
    return ir::GuestTargetParser::TryParseLocalLabelAddress(label);
}

// A block that is only a branch to itself parks the guest: it waits for something only the host can
// give (an interrupt, another thread) and, translated as it stands, would be an endless loop the host
// cannot stop. Each turn tells the runtime, with the guest state written back, so the runtime can
// end the run or let the loop go on. Other blocks are written as they are.
void WriteParkLoopHook(EmissionContext& context, const ir::IrBasicBlock& block, std::size_t bodyCount,
                       std::string_view target, std::string& body) {
    if (!EqualsOrdinalIgnoreCase(target, block.Label)) {
        return;
    }
    // Only the branch's trace (or a comment) may precede it.
    for (std::size_t i = 0; i < bodyCount; ++i) {
        const ir::IrInstruction& instruction = (*block.Instructions)[i];
        if (!ir::IrIs<ir::IrTracePpc>(instruction) && !ir::IrIs<ir::IrComment>(instruction)) return;
    }
    const std::optional<std::uint32_t> address = GuestAddressOfLabel(block.Label);
    if (!address) {
        return;
    }
    RegisterResidency::AppendExitFlush(context, body, "    ");
    std::string line = "    PPC_ParkLoop(0x";
    AppendHex8(line, *address);
    line.append("u);");
    AppendLine(body, line);
}

void WriteBlock(EmissionContext& context, const ir::IrBasicBlock& block, std::string& body) {
    const std::string& label = context.LabelMap.at(block.Label);
    context.RecordEmittedLocalLabel(label);
    if (context.Residency != nullptr) {
        context.Residency->BeginBlock(block.Label);
    }
    AppendLine(body, label, ":");
    AppendLine(body, "{");

    PairedState paired{context.PairedFlow.InOf(context.Cfg->IndexOf(block.Label))};
    const auto& instructions = *block.Instructions;
    const bool hasTerminator = !instructions.empty() && IsTerminator(instructions.back());
    const std::size_t bodyCount = hasTerminator ? instructions.size() - 1 : instructions.size();

    // Flag instructions the plan drops are skipped.
    const auto masks = context.SuppressedMasks.find(block.Label);
    const std::vector<bool>* suppressed = masks == context.SuppressedMasks.end() ? nullptr : &masks->second;

    // Call ordinals count earlier calls with the same target in this block.
    OrdinalOrderedMap<int> callCounts;
    for (std::size_t i = 0; i < bodyCount; ++i) {
        if (suppressed != nullptr && i < suppressed->size() && (*suppressed)[i]) {
            continue;
        }
        const ir::IrInstruction& instruction = instructions[i];
        InstructionSite site;
        site.BlockLabel = block.Label;
        if (const auto* call = ir::IrGetIf<ir::IrCall>(instruction)) {
            int& count = callCounts[call->Target];
            site.CallOrdinal = count++;
            site.KnownLinkRegister = LocalFallthroughLr(instructions, i);
            site.ProvenStackFrameBase =
                context.StackFacts && SaveRestoreThunkWriter::HasLocallyProvenStackFrameBase(instructions, i, *context.StackFacts);
        }
        context.CurrentFifoSlot = context.FifoPlan->Slot(block.Label, i);
        InstructionWriter::EmitInstruction(context, site, instruction, body, paired);
        context.CurrentFifoSlot = nullptr;
        if (const GpuFifoBurstRun* run = context.FifoPlan->Completion(block.Label, i)) {
            AppendLine(body, "    GX_HLE_FIFO_WriteBurst(", run->BufferName, ", ", std::to_string(run->TotalBytes), "u);");
        }
        GqrEmission::EmitHoistedGqrReloads(body, "    ", instruction, context.HoistedGqrs,
                                           context.Options.GqrCalleeWriteMasks.get());
    }

    const ir::IrInstruction* last = instructions.empty() ? nullptr : &instructions.back();
    if (hasTerminator) {
        const ir::IrInstruction& terminator = *last;
        if (ir::IrIs<ir::IrUndefined>(terminator)) {
            InstructionSite site;
            site.BlockLabel = block.Label;
            InstructionWriter::EmitInstruction(context, site, terminator, body, paired);
            RegisterResidency::AppendExitFlush(context, body, "    ");
            AppendLine(body, "    return;");
        } else if (ir::IrIs<ir::IrReturn>(terminator)) {
            WriteReturn(context, body, paired);
        } else if (const auto* jump = ir::IrGetIf<ir::IrJump>(terminator)) {
            WriteParkLoopHook(context, block, bodyCount, jump->TargetLabel, body);
            WriteEdge(context, body, "    ", block.Label, jump->TargetLabel, paired);
        } else if (const auto* branch = ir::IrGetIf<ir::IrBranch>(terminator)) {
            WriteBranch(context, block, *branch, body, paired);
        } else if (const auto* table = ir::IrGetIf<ir::IrJumpTable>(terminator)) {
            WriteJumpTable(context, block, *table, body, paired);
        }
    } else {
        const auto& successors = context.Cfg->SuccessorsOf(block.Label);
        if (successors.empty()) {
            if (last == nullptr || !ir::IrIs<ir::IrIndirectJump>(*last)) {
                WriteReturn(context, body, paired);
            }
        } else {
            WriteEdge(context, body, "    ", block.Label, successors.front(), paired);
        }
    }
    AppendLine(body, "}");
    AppendLine(body);
}

// What the function's return checks compare with (its markers and its entry's records,
// lifting::ReturnCheckRecords), taken before the first block: r1 and LR as the caller left them in
// the context, which the function's contract reads (its entry records them in the IR too), so the
// caller has put them in place; then, in a function that takes what it is handed, what a jump to it
// handed it instead (PPC_TakeHanded). Read from the context itself, since a register cache holds
// only what the IR reads before it writes; where the body keeps r1 in a local loaded just above, the
// compiler reads it once.
void WriteEntryCaptures(EmissionContext& context, std::string& body) {
    disassembly::ReturnCheck wanted = disassembly::ReturnCheck::None;
    for (const ir::IrBasicBlock& block : *context.Function.Blocks) {
        for (const ir::IrInstruction& instruction : *block.Instructions) {
            const auto* comment = ir::IrGetIf<ir::IrComment>(instruction);
            if (comment == nullptr) continue;
            std::uint32_t function = 0;
            disassembly::ReturnCheck checks = disassembly::ReturnCheck::None;
            if (lifting::ReturnCheckRecords::TryParseMarker(comment->Text, function, checks)) {
                wanted |= checks;
            } else if (lifting::ReturnCheckRecords::TryParseTakeMarker(comment->Text, function) &&
                       function == context.EntryPoint) {
                context.TakesHanded = true;
            }
        }
    }
    if (context.TakesHanded) {
        AppendLine(body, "    uint32_t ", FunctionBodyWriter::EntryStackLocal, " = ctx->gpr[1];");
        AppendLine(body, "    uint32_t ", FunctionBodyWriter::EntryLinkLocal, " = ctx->lr;");
        std::string line = "    PPC_TakeHanded(0x";
        AppendHex8(line, context.EntryPoint);
        line.append("u, ");
        AppendLine(body, line, FunctionBodyWriter::EntryStackLocal, ", ", FunctionBodyWriter::EntryLinkLocal, ");");
        AppendLine(body);
        return;
    }
    if (disassembly::Has(wanted, disassembly::ReturnCheck::Stack)) {
        AppendLine(body, "    const uint32_t ", FunctionBodyWriter::EntryStackLocal, " = ctx->gpr[1];");
    }
    if (disassembly::Has(wanted, disassembly::ReturnCheck::Link)) {
        AppendLine(body, "    const uint32_t ", FunctionBodyWriter::EntryLinkLocal, " = ctx->lr;");
    }
    if (wanted != disassembly::ReturnCheck::None) {
        AppendLine(body);
    }
}

}  // namespace

std::string FunctionBodyWriter::EmitFunctionBody(EmissionContext& context, RegisterResidency* residency) {
    PassSlots slots(context, residency);
    std::string& body = slots.Buffer();

    AppendLine(body, "{");
    WriteDeclarations(context, body);
    if (residency != nullptr) {
        residency->AppendEntryLoads(body);
    }
    WriteEntryCaptures(context, body);
    GqrEmission::EmitHoistedGqrPrologue(body, context.HoistedGqrs);
    const auto entry = context.LabelMap.find(context.Function.EntryLabel);
    if (entry == context.LabelMap.end()) {
        throw KeyNotFoundError("The given key '" + context.Function.EntryLabel + "' was not present in the dictionary.");
    }
    AppendLine(body, "    goto ", entry->second, ";");
    AppendLine(body);
    for (const ir::IrBasicBlock& block : *context.Function.Blocks) {
        WriteBlock(context, block, body);
    }
    body.append("}");
    return std::string(body);
}

}  // namespace kavrel::core::codegen
