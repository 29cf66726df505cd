/*
 * Lifts one decoded PowerPC instruction into IR records and provides the operand parsers the
 * family handlers share. LiftRecordsInto finds the instruction's family entries, by opcode when
 * the decoder's mnemonic is unchanged and otherwise by the lower-cased mnemonic. It then tries the
 * paired-single and floating families and, failing both, the first case-table entry whose guard
 * accepts the context. Handler errors are rolled back and, when unsupported instructions are
 * allowed, replaced by one IrUndefined record. Lift and LiftRecords run that per instruction over
 * a FunctionInstructions view that WithFunctionView builds once for the whole span.
 */
#include "core/lifting/PpcLifter.h"

#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "core/Errors.h"
#include "core/Text.h"
#include "core/disassembly/PpcInstructionFields.h"
#include "core/disassembly/PpcOperandText.h"
#include "core/lifting/LiftHelpers.h"
#include "core/lifting/LiftLoadStore.h"
#include "core/lifting/LifterCases.h"

namespace kavrel::core::lifting {

using disassembly::PpcImmediateOperand;
using disassembly::PpcInstruction;
using disassembly::PpcOperand;
using disassembly::PpcRegisterOperand;
using ir::IrInstruction;
using ir::IrValue;

namespace {

// The message of a list indexed past its end.
constexpr const char* IndexOutOfRangeMessage =
    "Index was out of range. Must be non-negative and less than the size of the collection. (Parameter 'index')";

// Built on the first call; C++ runs a function-local static's initialiser once, even when first
// calls race. The registration order below also fixes the order in which cases sharing a mnemonic
// are tried, for example LiftSystem's two "mfsr" cases.
const CaseTable& Cases() {
    static const CaseTable table = [] {
        CaseTable built;
        RegisterIntegerArithmeticCases(built);
        RegisterLogicalCases(built);
        RegisterBranchCases(built);
        RegisterLoadStoreCases(built);
        RegisterConditionRegisterCases(built);
        RegisterSystemCases(built);
        RegisterSpecialMemoryCases(built);
        return built;
    }();
    return table;
}

// Bounds-checked record access used by RegisterOperandName and ImmediateOperandValue, so a missing
// operand raises the same ArgumentOutOfRangeError message as LiftContext::O.
const PpcOperand& OperandAt(std::span<const PpcOperand> operands, std::size_t index) {
    if (index >= operands.size()) {
        throw ArgumentOutOfRangeError(IndexOutOfRangeMessage);
    }
    return operands[index];
}

// True when no byte would change under lower-casing (ASCII without capitals).
bool IsLowerAscii(std::string_view text) noexcept {
    // An empty text counts as lower case. Any byte of 0x80 or above returns false, so non-ASCII
    // mnemonics always take the ToLowerInvariant copy.
    for (const char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte >= 0x80 || (byte >= 'A' && byte <= 'Z')) {
            return false;
        }
    }
    return true;
}

// The field a CR bit number written as a field folds into ("cr8" -> 2), or nothing.
std::optional<std::int32_t> FoldedCrField(std::string_view name) {
    // Most names are "r3" or "f1": only a leading "c" can start a CR name.
    if (name.empty() || (name.front() != 'c' && name.front() != 'C')) {
        return std::nullopt;
    }
    std::int32_t bit = 0;
    // Example: "cr8" parses bit 8, which is above 7, giving field 8 / 4 = 2, and "cr31" gives 7.
    // "cr0" to "cr7" and names whose tail does not parse as an integer return nothing and stay as
    // written.
    if (name.size() >= 2 && StartsWithOrdinalIgnoreCase(name, "cr") && TryParseInt32(name.substr(2), bit) && bit > 7) {
        return bit / 4;
    }
    return std::nullopt;
}

// Produces "UNIMPLEMENTED 0x<address>: <mnemonic> <operands> (0x<word>)", both numbers as eight
// hex digits, trimmed at its ends.
std::string UnrecognisedText(const PpcInstruction& instruction, std::uint32_t raw) {
    std::string text = "UNIMPLEMENTED 0x";
    text += FormatHex8(instruction.Address);
    text += ": ";
    text += instruction.Mnemonic;
    text += ' ';
    text += instruction.OperandText();
    text += " (0x";
    text += FormatHex8(raw);
    text += ')';
    return Trim(text);
}

}  // namespace

// ---- Case table ----------------------------------------------------------------------------

void CaseTable::AddCase(std::string_view mnemonic, Case entry) { cases_.FindOrAdd(mnemonic, {}).push_back(entry); }

// Each Add overload appends one Case per mnemonic to that mnemonic's list, so repeated
// registrations are kept in call order rather than replacing earlier ones.
void CaseTable::Add(std::string_view mnemonic, CaseHandler handler, OperandCountGuard guard) {
    AddCase(mnemonic, Case{handler, nullptr, guard, nullptr});
}

// A predicate registration takes the Any count guard, so the predicate alone decides whether the
// case applies.
void CaseTable::Add(std::initializer_list<std::string_view> mnemonics, CaseHandler handler, CasePredicate guard) {
    for (std::string_view mnemonic : mnemonics) {
        AddCase(mnemonic, Case{handler, nullptr, OperandCountGuard::Any(), guard});
    }
}

void CaseTable::Add(std::string_view mnemonic, CaseAppender appender, OperandCountGuard guard) {
    AddCase(mnemonic, Case{nullptr, appender, guard, nullptr});
}

void CaseTable::Add(std::initializer_list<std::string_view> mnemonics, CaseAppender appender,
                    OperandCountGuard guard) {
    for (std::string_view mnemonic : mnemonics) {
        Add(mnemonic, appender, guard);
    }
}

void CaseTable::Add(std::initializer_list<std::string_view> mnemonics, CaseHandler handler,
                    OperandCountGuard guard) {
    for (std::string_view mnemonic : mnemonics) {
        Add(mnemonic, handler, guard);
    }
}

// A null list (no cases registered) and a list where no guard and predicate both accept yield
// null; the dispatch reports either as an unrecognised instruction.
const CaseTable::Case* CaseTable::Select(const CaseList* cases, const LiftContext& context) {
    if (cases == nullptr) {
        return nullptr;
    }
    for (const Case& entry : *cases) {
        if (entry.Guard.Accepts(context.Count()) && (entry.Predicate == nullptr || entry.Predicate(context))) {
            return &entry;
        }
    }
    return nullptr;
}

// Each text is built at most once per instruction, tracked by bit i of written_, so i must be
// below both the operand count and the bit width of unsigned. A text whose bound fits is formatted
// in a 32-byte stack buffer, and a longer one goes through ToOperandString. CR-bit names are then
// folded exactly as NormalizeRegister folds them, so lazy texts match the eager ones.
const std::string& OperandTexts::At(std::span<const PpcOperand> operands, std::size_t i) {
    std::string& text = texts_[i];
    if ((written_ & (1u << i)) == 0) {
        if (char buffer[32]; disassembly::OperandTextBound(operands[i]) <= sizeof buffer) {
            text.assign(buffer, disassembly::WriteOperandText(buffer, operands[i]));
        } else {
            text = disassembly::ToOperandString(operands[i]);
        }
        if (const auto field = FoldedCrField(text)) {
            text = "cr" + std::to_string(*field);
        }
        written_ |= 1u << i;
    }
    return text;
}

const std::string& LiftContext::O(std::size_t i) const {
    // With lazy texts the bound is the record count, because the Texts span is left empty in that
    // mode.
    if (LazyTexts != nullptr) {
        if (i >= Operands.size()) {
            throw ArgumentOutOfRangeError(IndexOutOfRangeMessage);
        }
        return LazyTexts->At(Operands, i);
    }
    if (i >= Texts.size()) {
        throw ArgumentOutOfRangeError(IndexOutOfRangeMessage);
    }
    return Texts[i];
}

std::int32_t LiftContext::ImmediateOf(std::size_t i) const {
    // Non-immediate records and INT32_MIN fall through to ParseImmediate(O(i)), so the result and
    // any parse error are the same as parsing the text.
    if (i < Operands.size()) {
        // The text of INT32_MIN in decimal does not parse back (its magnitude overflows).
        if (const auto* imm = std::get_if<PpcImmediateOperand>(&Operands[i]);
            imm != nullptr && imm->Value != std::numeric_limits<std::int32_t>::min()) {
            return imm->Value;
        }
    }
    return PpcLifter::ParseImmediate(O(i));
}

std::pair<std::string, std::int32_t> LiftContext::DisplacementOf(std::size_t i) const {
    if (i < Operands.size()) {
        // "offset(base)" splits at its parentheses: exactly the record's fields unless the base
        // name holds one itself.
        if (const auto* disp = std::get_if<disassembly::PpcDisplacementOperand>(&Operands[i]);
            disp != nullptr && disp->BaseRegister.find_first_of("()") == std::string_view::npos) {
            // The record's offset is reduced to 16 bits and sign-extended: Offset 0xFFF8 with base
            // "r1" gives {"r1", -8}, as parsing "-0x8(r1)" would.
            return {std::string(disp->BaseRegister), PpcLifter::SignExtend16(disp->Offset & 0xFFFF)};
        }
    }
    return ParseDisplacement(O(i));
}

IrInstruction Cr0Update(const std::string& destination) {
    // The false flag selects a signed comparison: field 0 records lt/gt/eq of the destination
    // against immediate 0.
    return ir::IrSetCrField{0, IrValue::Register(destination), IrValue::Imm(0), false};
}

// ---- Entry and dispatch ----------------------------------------------------------------------

namespace {

// What the families hold for one mnemonic.
struct MnemonicEntries {
    // Each pointer is null when its family has nothing for the mnemonic, and the dispatch hands it
    // to that family's row-taking lift as is.
    const PairedSingleRow* PairedSingle = nullptr;
    const FloatingRow* Floating = nullptr;
    const CaseTable::CaseList* Cases = nullptr;
};

// Expects the lower-cased mnemonic, because every family's table is keyed in lower case.
MnemonicEntries EntriesOf(std::string_view lowered) {
    return {FindPairedSingleRow(lowered), FindFloatingRow(lowered), Cases().FindCases(lowered)};
}

// The entries of every opcode, found once from the mnemonic table's texts.
const std::array<MnemonicEntries, disassembly::kPpcOpcodeCount>& OpcodeEntries() {
    // Slot 0 is skipped and stays all null; EntriesOfOpcode never returns it because it rejects
    // opcode 0.
    static const auto table = [] {
        std::array<MnemonicEntries, disassembly::kPpcOpcodeCount> built{};
        for (std::size_t i = 1; i < built.size(); ++i) {
            built[i] = EntriesOf(ToLowerInvariant(disassembly::kPpcMnemonics[i]));
        }
        return built;
    }();
    return table;
}

// The entries of the instruction's opcode when its mnemonic is still that opcode's own text, else
// null. The decoder hands out the table's own view, so the pointers mostly match; a build that keeps
// equal string literals apart (AddressSanitizer's) may give the decoder's unit a copy of its own, which
// the characters then tell.
const MnemonicEntries* EntriesOfOpcode(const PpcInstruction& instruction) noexcept {
    const auto index = static_cast<std::size_t>(instruction.Opcode);
    if (index == 0 || index >= disassembly::kPpcOpcodeCount) {
        return nullptr;
    }
    const std::string_view text = disassembly::kPpcMnemonics[index];
    // The pointer comparison settles the common case without reading characters; only a differing
    // pointer needs the text comparison, and a renamed mnemonic falls back to lookup by text.
    if (instruction.Mnemonic.data() != text.data() && instruction.Mnemonic != text) {
        return nullptr;
    }
    return &OpcodeEntries()[index];
}

}  // namespace

bool FunctionInstructions::contains(std::uint32_t address) const {
    // addresses_ is set only for a view built from lookup tables; an in-place view answers by
    // searching its ascending span.
    return addresses_ != nullptr ? addresses_->contains(address) : Find(address) != nullptr;
}

const PpcInstruction* FunctionInstructions::Find(std::uint32_t address) const {
    if (instructions_ != nullptr) {
        const auto found = instructions_->find(address);
        return found != instructions_->end() ? found->second : nullptr;
    }
    // The binary search depends on the strictly ascending order that WithFunctionView checked
    // before building this kind of view.
    const auto found = std::lower_bound(ascending_.begin(), ascending_.end(), address,
                                        [](const PpcInstruction& i, std::uint32_t a) { return i.Address < a; });
    return found != ascending_.end() && found->Address == address ? &*found : nullptr;
}

namespace {

// Calls `liftAll` with a view of the function's instructions: in place when they come in strictly
// ascending address order (a walk's order), else through lookup tables, after a check that no two
// instructions share an address (DuplicateKeyError, before anything is lifted).
template <class LiftAll>
void WithFunctionView(std::span<const PpcInstruction> instructions, const LiftAll& liftAll) {
    // Looks for the first adjacent pair not strictly increasing. An empty or one-element span
    // counts as ascending, and two equal neighbours also fail, which sends them to the duplicate
    // check below.
    const bool ascending =
        std::adjacent_find(instructions.begin(), instructions.end(), [](const PpcInstruction& a, const PpcInstruction& b) {
            return a.Address >= b.Address;
        }) == instructions.end();
    if (ascending) {
        liftAll(FunctionInstructions(instructions));
        return;
    }
    AddressSet addresses;
    addresses.reserve(instructions.size());
    InstructionMap byAddress;
    byAddress.reserve(instructions.size());
    for (const PpcInstruction& instruction : instructions) {
        addresses.insert(instruction.Address);
        // The duplicate's address appears in decimal in the error. Nothing has been lifted yet, so
        // the caller gets no partial result.
        if (!byAddress.emplace(instruction.Address, &instruction).second) {
            throw DuplicateKeyError(std::to_string(instruction.Address));
        }
    }
    liftAll(FunctionInstructions(addresses, byAddress));
}

}  // namespace

// Results come out in input order whichever view was built, one LiftedInstruction per input
// instruction.
std::vector<LiftedInstruction> PpcLifter::Lift(std::span<const PpcInstruction> instructions, bool allowUnsupported,
                                               std::optional<std::uint32_t> entryAddress,
                                               const AddressSet* knownEntries) const {
    std::vector<LiftedInstruction> lifted;
    lifted.reserve(instructions.size());
    WithFunctionView(instructions, [&](const FunctionInstructions& function) {
        for (const PpcInstruction& instruction : instructions) {
            lifted.push_back(LiftedInstruction{
                instruction, LiftWith(instruction, function, allowUnsupported, entryAddress, knownEntries)});
        }
    });
    return lifted;
}

// The same walk as Lift, keeping only each instruction's record vector.
std::vector<std::vector<ir::IrInstruction>> PpcLifter::LiftRecords(std::span<const PpcInstruction> instructions,
                                                                   bool allowUnsupported,
                                                                   std::optional<std::uint32_t> entryAddress,
                                                                   const AddressSet* knownEntries) const {
    std::vector<std::vector<ir::IrInstruction>> lifted;
    lifted.reserve(instructions.size());
    WithFunctionView(instructions, [&](const FunctionInstructions& function) {
        for (const PpcInstruction& instruction : instructions) {
            lifted.push_back(LiftRecordsOf(instruction, function, allowUnsupported, entryAddress, knownEntries));
        }
    });
    return lifted;
}

// The caller's set and map are used as given, so the duplicate check of WithFunctionView does not
// apply here.
ir::IrInstructionList PpcLifter::LiftInstruction(const PpcInstruction& instruction, const AddressSet& functionAddresses,
                                                 const InstructionMap& instructions, bool allowUnsupported,
                                                 std::optional<std::uint32_t> entryAddress,
                                                 const AddressSet* knownEntries) {
    return LiftWith(instruction, FunctionInstructions(functionAddresses, instructions), allowUnsupported, entryAddress,
                    knownEntries);
}

ir::IrInstructionList PpcLifter::LiftWith(const PpcInstruction& instruction, const FunctionInstructions& function,
                                          bool allowUnsupported, std::optional<std::uint32_t> entryAddress,
                                          const AddressSet* knownEntries) {
    IrList list = LiftRecordsOf(instruction, function, allowUnsupported, entryAddress, knownEntries);
    // An instruction that lifts to no records gets EmptyIrInstructionList instead of a list built
    // from an empty vector.
    return list.empty() ? ir::EmptyIrInstructionList() : ir::MakeIrInstructionList(std::move(list));
}

std::vector<ir::IrInstruction> PpcLifter::LiftRecordsOf(const PpcInstruction& instruction,
                                                        const FunctionInstructions& function, bool allowUnsupported,
                                                        std::optional<std::uint32_t> entryAddress,
                                                        const AddressSet* knownEntries) {
    std::vector<ir::IrInstruction> records;
    LiftRecordsInto(instruction, function, allowUnsupported, entryAddress, knownEntries, records);
    return records;
}

void PpcLifter::LiftRecordsInto(const PpcInstruction& instruction, const FunctionInstructions& function,
                                bool allowUnsupported, std::optional<std::uint32_t> entryAddress,
                                const AddressSet* knownEntries, std::vector<ir::IrInstruction>& out) {
    // A vector with zero capacity is necessarily empty, so moving the handler's vector in loses
    // nothing and copies no records. Otherwise records are moved to the end, keeping what `out`
    // already held.
    const auto append = [&out](IrList&& records) {
        if (out.capacity() == 0) {
            out = std::move(records);
            return;
        }
        out.reserve(out.size() + records.size());
        for (IrInstruction& record : records) {
            out.push_back(std::move(record));
        }
    };
    // A decoded instruction's opcode leads straight to its entries; any other mnemonic is looked up
    // by its text (the decoder's are already lower case; only a hand-built one needs a lowered copy).
    std::string lowered;
    std::string_view mnemonic = instruction.Mnemonic;
    MnemonicEntries found;
    if (const MnemonicEntries* entries = EntriesOfOpcode(instruction)) {
        found = *entries;
    } else {
        if (!IsLowerAscii(mnemonic)) {
            lowered = ToLowerInvariant(mnemonic);
            mnemonic = lowered;
        }
        found = EntriesOf(mnemonic);
    }
    const std::span<const PpcOperand> operands = instruction.Operands.AsSpan();
    OperandTexts texts;
    // Texts stays empty and LazyTexts points at `texts`, so O() formats operand text only for the
    // operands a handler actually reads.
    const std::uint32_t raw = ReadRawInstruction(instruction);
    const LiftContext context{instruction, mnemonic, operands, {}, raw, function, entryAddress, knownEntries, &texts};
    // Both families return nothing when their row is null. They run outside the try block, so what
    // they throw reaches the caller even when unsupported instructions are allowed.
    if (auto paired = TryLiftPairedSingleRow(context, found.PairedSingle)) {
        append(std::move(*paired));
        return;
    }
    if (auto floating = TryLiftFloatingRow(context, found.Floating)) {
        append(std::move(*floating));
        return;
    }

    if (const CaseTable::Case* entry = CaseTable::Select(found.Cases, context)) {
        // Marks where this instruction's records begin, so records an appender added before
        // throwing can be erased.
        const std::size_t start = out.size();
        try {
            if (entry->Appender != nullptr) {
                entry->Appender(context, out);
            } else {
                append(entry->Handler(context));
            }
        } catch (const std::bad_alloc&) {
            out.erase(out.begin() + static_cast<std::ptrdiff_t>(start), out.end());
            throw;
        } catch (const std::exception& error) {
            // Any other error leaves `out` as it was before this instruction, then is either
            // rethrown or replaced by one IrUndefined carrying the error's message.
            out.erase(out.begin() + static_cast<std::ptrdiff_t>(start), out.end());
            if (!allowUnsupported) {
                throw;
            }
            out.emplace_back(UndefinedRecord(instruction, error.what()));
        }
        return;
    }

    // Reached when no case list exists or no case's guard accepted the operand count and
    // predicate.
    std::string text = UnrecognisedText(instruction, raw);
    if (!allowUnsupported) {
        throw InvalidOperationError(text);
    }
    out.emplace_back(UndefinedRecord(instruction, std::move(text)));
}

// ---- Operand access and parsers --------------------------------------------------------------

std::string PpcLifter::RegisterOperandName(std::span<const PpcOperand> operands, std::size_t index) {
    // The name comes back normalised, so "cr9" written as a register yields "cr2".
    const auto* reg = std::get_if<PpcRegisterOperand>(&OperandAt(operands, index));
    if (reg == nullptr) {
        throw FormatError("Operand " + std::to_string(index) + " is not a register");
    }
    return NormalizeRegister(reg->Name);
}

std::int32_t PpcLifter::ImmediateOperandValue(std::span<const PpcOperand> operands, std::size_t index) {
    const auto* imm = std::get_if<PpcImmediateOperand>(&OperandAt(operands, index));
    if (imm == nullptr) {
        throw FormatError("Operand " + std::to_string(index) + " is not an immediate");
    }
    return imm->Value;
}

std::string PpcLifter::NormalizeRegister(std::string_view name) {
    if (const auto field = FoldedCrField(name)) {
        return "cr" + std::to_string(*field);
    }
    return std::string(name);
}

// Worked example: "-0x8" sets negative, parses hex 8 and negates it in unsigned arithmetic to
// 0xFFFFFFF8, which returns -8. "0x80000000" returns INT32_MIN through the same unsigned-to-signed
// conversion.
std::int32_t PpcLifter::ParseImmediate(std::string_view text) {
    std::string_view rest = TrimView(text);
    bool negative = false;
    if (!rest.empty() && rest.front() == '-') {
        negative = true;
        rest.remove_prefix(1);
    }
    std::uint32_t pattern = 0;
    if (rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) {
        pattern = ParseHexUInt32(rest.substr(2));
    } else {
        pattern = static_cast<std::uint32_t>(ParseInt32(rest));
    }
    if (negative) {
        pattern = 0u - pattern;
    }
    return static_cast<std::int32_t>(pattern);
}

std::int32_t PpcLifter::SignExtend16(std::int32_t value) noexcept {
    // Only the low 16 bits count: 0x7FFF gives 32767, and both 0x8000 and 0x12348000 give -32768.
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint32_t>(value) & 0xFFFFu));
}

std::int32_t PpcLifter::MaskUimm(std::int32_t value) noexcept {
    // The low 16 bits read as non-negative, so -1 gives 65535.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value) & 0xFFFFu);
}

std::int32_t PpcLifter::ParseCrFieldIndex(std::string_view name) {
    if (IsNullOrWhiteSpace(name)) {
        return 0;
    }
    const std::size_t underscore = name.find('_');
    if (underscore != std::string_view::npos) {
        name = name.substr(0, underscore);
    }
    // Text after an underscore is dropped first, so "cr3_eq" reads as "cr3" and gives 3. Blank
    // text, a bare "cr", a non-"cr" prefix, an unparsable number or a value outside 0..7 all give
    // field 0 without an error.
    if (EqualsOrdinalIgnoreCase(name, "cr") || name.size() < 2 || !StartsWithOrdinalIgnoreCase(name, "cr")) {
        return 0;
    }
    std::int32_t field = 0;
    if (!TryParseInt32(name.substr(2), field)) {
        return 0;
    }
    return field >= 0 && field <= 7 ? field : 0;
}

std::int32_t PpcLifter::ParseRegisterNumber(std::string_view name) {
    std::int32_t number = 0;
    // Example: "r31" gives 31 and "R5" gives 5. Any integer after the letter is accepted, negative
    // ones included, which is why Multiple rejects n < 0 itself. Names such as "f1" throw
    // FormatError.
    if (!name.empty() && (name.front() == 'r' || name.front() == 'R') && TryParseInt32(name.substr(1), number)) {
        return number;
    }
    throw FormatError("Invalid register: " + std::string(name));
}

std::uint32_t PpcLifter::ReadRawInstruction(const PpcInstruction& instruction) noexcept { return instruction.Word; }

ir::IrInstructionList PpcLifter::LiftUndefined(const PpcInstruction& instruction, std::string reason) {
    return ir::MakeIrInstructionList({UndefinedRecord(instruction, std::move(reason))});
}

ir::IrUndefined PpcLifter::UndefinedRecord(const PpcInstruction& instruction, std::string reason) {
    const std::string operandText = instruction.OperandText();
    std::string disassembly(instruction.Mnemonic);
    // The separating space and operand text are added only when the operand text is not blank, so
    // an operandless instruction reads as its bare mnemonic.
    if (!IsNullOrWhiteSpace(operandText)) {
        disassembly += ' ';
        disassembly += operandText;
    }
    return ir::IrUndefined{instruction.Address, instruction.Word, std::move(disassembly), std::move(reason)};
}

const ir::IrValueList& PpcLifter::AbiCallArguments() noexcept { return ir::AbiCallArguments(); }

const IgnoreCaseOrderedMap<std::int32_t>& PpcLifter::CrBitNames() {
    static const IgnoreCaseOrderedMap<std::int32_t> names = [] {
        static constexpr std::string_view bits[] = {"lt", "gt", "eq", "so"};
        IgnoreCaseOrderedMap<std::int32_t> built;
        for (std::int32_t field = 0; field < 8; ++field) {
            for (std::int32_t bit = 0; bit < 4; ++bit) {
                // Gives 32 case-insensitive names numbered field * 4 + bit in lt, gt, eq, so
                // order: "cr0lt" is 0, "cr2eq" is 2 * 4 + 2 = 10 and "cr7so" is 31.
                built.emplace("cr" + std::to_string(field) + std::string(bits[bit]), field * 4 + bit);
            }
        }
        return built;
    }();
    return names;
}

// ---- Shared builders ---------------------------------------------------------------------------

IrValue PpcLifter::BaseOrZero(const std::string& name) {
    // A name IsZeroBase accepts becomes immediate 0; any other name is read as a register.
    return IsZeroBase(name) ? IrValue::Imm(0) : IrValue::Register(name);
}

IrInstruction PpcLifter::LiftCompare(std::string_view fieldName, IrValue left, IrValue right, bool isUnsigned) {
    // An unparsable field name falls back to CR field 0 through ParseCrFieldIndex.
    return ir::IrSetCrField{ParseCrFieldIndex(fieldName), std::move(left), std::move(right), isUnsigned};
}

std::uint32_t PpcLifter::GetMask(std::int32_t mb, std::int32_t me) noexcept {
    // Bit i (0 = most significant) through bit 31 / from bit 0 through bit j, masked shift counts.
    const auto from = [](std::int32_t i) { return 0xFFFFFFFFu >> (static_cast<std::uint32_t>(i) & 31u); };
    const auto through = [](std::int32_t j) { return 0xFFFFFFFFu << (31u - (static_cast<std::uint32_t>(j) & 31u)); };
    // Worked examples: mb 4 and me 27 give 0x0FFFFFFF & 0xFFFFFFF0 = 0x0FFFFFF0. A wrapping mask
    // such as mb 28 and me 3 ORs 0x0000000F with 0xF0000000, giving 0xF000000F.
    return me >= mb ? (from(mb) & through(me)) : (from(mb) | through(me));
}

}  // namespace kavrel::core::lifting
