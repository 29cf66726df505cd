/*
 * Runs each instruction case both under qemu-ppc and on the IR interpreter, then compares the two
 * result states field by field. Records packs each prepared input into a fixed-size big-endian
 * record. HarnessSource emits a program whose main loop walks a case table of (record, slot,
 * driver) triples. Each driver loads a record's state and enters the case's slot, and the save
 * code writes the result back and out to standard output, which RunUnderQemu parses.
 * InterpreterImage puts the same words at the same addresses, with marker writes in place of the
 * save branches, and RunOnInterpreter reads those markers back as the taken flag.
 */
#include "interp/InstructionDifferential.h"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <unordered_set>

#include "core/Errors.h"
#include "core/Text.h"
#include "core/image/ProgramImage.h"
#include "interp/GuestFunctionSource.h"
#include "interp/GuestMemory.h"
#include "interp/GuestState.h"
#include "interp/IrInterpreter.h"
#include "support/ProcessRunner.h"

namespace kavrel::testing::interp::differential {
namespace {

// One case's record in the harness: its input state, overwritten in place by its result.
constexpr std::uint32_t GprOffset = 0;
// 32 GPRs of 4 bytes end at 128; the 32 FPRs of 8 bytes that start here end at CrOffset, 384.
constexpr std::uint32_t FprOffset = 128;
constexpr std::uint32_t CrOffset = 384;
constexpr std::uint32_t XerOffset = 388;
constexpr std::uint32_t LrOffset = 392;
constexpr std::uint32_t CtrOffset = 396;
constexpr std::uint32_t FpscrOffset = 400;  // an 8-byte FPR image, FPSCR in the low word
// The 8-byte FPSCR image ends at 408; one word flags the path taken, and the word after it is
// unused.
constexpr std::uint32_t TakenFlagOffset = 408;
constexpr std::uint32_t WindowOffset = 416;
// 416 + 256 = 672 bytes per case, the stride that both RecordAddress and the qemu output parser
// use.
constexpr std::uint32_t RecordSize = WindowOffset + WindowSize;

// SPRs the interpreter-side landing code writes to tell the two paths apart (no guest state).
constexpr std::uint32_t FallMarkerSpr = 1020;
// The two markers must differ: RunOnInterpreter tells the fall-through and taken landings apart
// only by which SPR number appears in OtherSprs.
constexpr std::uint32_t TakenMarkerSpr = 1021;

// Big-endian, as the guest's lwz reads it: 0x12345678 is written as 12 34 56 78.
void Put32(std::vector<unsigned char>& out, std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) out[at + static_cast<std::size_t>(k)] = static_cast<unsigned char>(v >> (24 - 8 * k));
}
void Put64(std::vector<unsigned char>& out, std::size_t at, std::uint64_t v) {
    Put32(out, at, static_cast<std::uint32_t>(v >> 32));
    Put32(out, at + 4, static_cast<std::uint32_t>(v));
}
// The unsigned char cast keeps bytes of 0x80 and above from sign-extending into the higher bits.
std::uint32_t Get32(const std::string& in, std::size_t at) {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v = (v << 8) | static_cast<unsigned char>(in[at + static_cast<std::size_t>(k)]);
    return v;
}
std::uint64_t Get64(const std::string& in, std::size_t at) {
    return (std::uint64_t{Get32(in, at)} << 32) | Get32(in, at + 4);
}

// The input with the harness register holding the record's address.
MachineState Prepared(const DiffCase& c, std::size_t index) {
    // Both runners start from this state, so the base register holds the record address and a
    // through-register target points at the case's taken landing on either side; Taken is cleared
    // so the input always reads as not taken.
    MachineState s = c.Input;
    s.Gpr[c.BaseRegister & 31u] = RecordAddress(index);
    if (c.TargetInLr) s.Lr = TakenAddress(index);
    if (c.TargetInCtr) s.Ctr = TakenAddress(index);
    s.Taken = false;
    return s;
}

std::string Reg(std::uint32_t n) { return "r" + std::to_string(n); }

// The driver loads a case's state (everything but CTR and the base register, which the slot sets)
// and enters the slot through CTR; the save code stores the result state back into the record,
// writes the record to standard output and returns to the main loop. One pair per base register.
std::string DriverAndSave(std::uint32_t x) {
    const std::string X = Reg(x);
    const std::string s = std::to_string(x);
    std::ostringstream a;
    // r5 and r6 start 4 below window and record window because lwzu and stwu add 4 before each
    // access; 256/4 = 64 words are copied. CTR then holds the slot address while X takes the
    // record. CR, XER, LR and FPSCR are loaded through r0 and f0 first, so the loops below
    // overwrite those scratch registers with the case's own values.
    a << "driver_" << s << ":\n"
      << "  lis r5, window@ha\n  addi r5, r5, window@l\n  addi r5, r5, -4\n"
      << "  addi r6, r3, " << WindowOffset - 4 << "\n  li r7, " << WindowSize / 4 << "\n  mtctr r7\n"
      << "1: lwzu r8, 4(r6)\n  stwu r8, 4(r5)\n  bdnz 1b\n"
      // A stwcx. clears any reservation an earlier case left (it stores nothing: no reservation of
      // the scratch word is ever made).
      << "  lis r8, scratch@ha\n  addi r8, r8, scratch@l\n  stwcx. r8, 0, r8\n"
      << "  mtctr r4\n  mr " << X << ", r3\n"
      << "  lwz r0, " << CrOffset << "(" << X << ")\n  mtcrf 0xff, r0\n"
      << "  lwz r0, " << XerOffset << "(" << X << ")\n  mtxer r0\n"
      << "  lwz r0, " << LrOffset << "(" << X << ")\n  mtlr r0\n"
      << "  lfd f0, " << FpscrOffset << "(" << X << ")\n  mtfsf 0xff, f0\n";
    // f0 is reloaded here after mtfsf has used it.
    for (std::uint32_t f = 0; f < 32; ++f) a << "  lfd f" << f << ", " << FprOffset + 8 * f << "(" << X << ")\n";
    for (std::uint32_t r = 0; r < 32; ++r) {
        // X is skipped because it must keep the record address until the slot, which reads CTR
        // through it and then sets it itself.
        if (r != x) a << "  lwz r" << r << ", " << GprOffset + 4 * r << "(" << X << ")\n";
    }
    a << "  bctr\n";
    // r0 is stored to its record slot first so that it can carry the path flag: 0 on fall-through,
    // 1 on the taken landing.
    a << "save_fall_" << s << ":\n  stw r0, 0(" << X << ")\n  li r0, 0\n  b save_" << s << "\n";
    a << "save_taken_" << s << ":\n  stw r0, 0(" << X << ")\n  li r0, 1\n";
    a << "save_" << s << ":\n  stw r0, " << TakenFlagOffset << "(" << X << ")\n";
    // r0 is already stored; X is stored too and so records the record address, as Prepared gives
    // the interpreter.
    for (std::uint32_t r = 1; r < 32; ++r) a << "  stw r" << r << ", " << GprOffset + 4 * r << "(" << X << ")\n";
    a << "  mfcr r0\n  stw r0, " << CrOffset << "(" << X << ")\n"
      << "  mfxer r0\n  stw r0, " << XerOffset << "(" << X << ")\n"
      << "  mflr r0\n  stw r0, " << LrOffset << "(" << X << ")\n"
      << "  mfctr r0\n  stw r0, " << CtrOffset << "(" << X << ")\n";
    for (std::uint32_t f = 0; f < 32; ++f) a << "  stfd f" << f << ", " << FprOffset + 8 * f << "(" << X << ")\n";
    // mffs runs only after f0 has been stored, and it puts FPSCR in the low word of the 8-byte
    // image, which the parser reads at offset +4.
    a << "  mffs f0\n  stfd f0, " << FpscrOffset << "(" << X << ")\n"
      << "  mr r3, " << X << "\n  b save_common\n";
    return a.str();
}

std::string HarnessSource(const std::vector<DiffCase>& cases) {
    std::ostringstream a;
    // The loop ends once counter reaches cases.size(), built from lis/ori halves and compared
    // unsigned; each table entry is 12 bytes and gives r3 = record, r4 = slot and CTR = driver.
    // save_common copies the window back, then loops on sc with r0 = 4 to write the record to fd 1
    // until all 672 bytes are out; a result of zero or less exits with status 3, and finish exits
    // with 0.
    a << "  .section .text, \"ax\"\n  .globl _start\n_start:\n"
      << "main_loop:\n  lis r9, counter@ha\n  lwz r3, counter@l(r9)\n"
      << "  lis r10, " << (cases.size() >> 16) << "\n  ori r10, r10, " << (cases.size() & 0xFFFFu) << "\n"
      << "  cmplw r3, r10\n  bge finish\n  addi r4, r3, 1\n  stw r4, counter@l(r9)\n"
      << "  mulli r6, r3, 12\n  lis r7, case_table@ha\n  addi r7, r7, case_table@l\n  add r7, r7, r6\n"
      << "  lwz r3, 0(r7)\n  lwz r4, 4(r7)\n  lwz r5, 8(r7)\n  mtctr r5\n  bctr\n"
      // r3 = the record: copy the window back, write the record, next case.
      << "save_common:\n  lis r5, window@ha\n  addi r5, r5, window@l\n  addi r5, r5, -4\n"
      << "  addi r6, r3, " << WindowOffset - 4 << "\n  li r7, " << WindowSize / 4 << "\n  mtctr r7\n"
      << "1: lwzu r8, 4(r5)\n  stwu r8, 4(r6)\n  bdnz 1b\n"
      << "  mr r4, r3\n  li r5, " << RecordSize << "\n"
      << "2: li r0, 4\n  li r3, 1\n  sc\n  cmpwi r3, 0\n  ble fail\n  add r4, r4, r3\n  subf. r5, r3, r5\n  bne 2b\n"
      << "  b main_loop\n"
      << "fail:\n  li r0, 1\n  li r3, 3\n  sc\n"
      << "finish:\n  li r0, 1\n  li r3, 0\n  sc\n";
    std::unordered_set<std::uint32_t> bases;
    // Drivers are emitted only for base registers that some case uses, once each.
    for (const auto& c : cases) bases.insert(c.BaseRegister & 31u);
    for (std::uint32_t x = 0; x < 32; ++x) {
        if (bases.contains(x)) a << DriverAndSave(x);
    }
    // Each slot is 64 bytes: four setup words (16), MaxPrefix words of nops and prefix (32), the
    // word at 48 = InstructionOffset, then b save_fall at +4, a nop at +8 and b save_taken at +12
    // = TakenOffset.
    a << "  .section .slots, \"ax\"\n";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string X = Reg(cases[i].BaseRegister & 31u);
        const std::string s = std::to_string(cases[i].BaseRegister & 31u);
        const std::uint32_t record = RecordAddress(i);
        // X still holds the record address from the driver, so the case's CTR is loaded through it
        // before lis/ori rebuild the address; ori zero-extends, so the two halves give the address
        // exactly.
        a << "  lwz " << X << ", " << CtrOffset << "(" << X << ")\n  mtctr " << X << "\n"
          << "  lis " << X << ", " << (record >> 16) << "\n  ori " << X << ", " << X << ", " << (record & 0xFFFFu) << "\n";
        // The nops pad so that the prefix ends right before the word: a 2-word prefix gets 6 nops.
        for (std::size_t k = cases[i].Prefix.size(); k < MaxPrefix; ++k) a << "  nop\n";
        for (const std::uint32_t word : cases[i].Prefix) a << "  .long 0x" << core::FormatHex8(word) << "\n";
        a << "  .long 0x" << core::FormatHex8(cases[i].Word) << "   # " << cases[i].Text << "\n"
          << "  b save_fall_" << s << "\n  nop\n  b save_taken_" << s << "\n";
    }
    // counter starts at 0 each run; scratch is the word the driver's stwcx. targets.
    a << "  .section .data, \"aw\"\n  .balign 4\ncounter: .long 0\nscratch: .long 0\ncase_table:\n";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // InstructionAddress - InstructionOffset is the slot's first word, the lwz that loads CTR.
        a << "  .long 0x" << core::FormatHex8(RecordAddress(i)) << ", 0x"
          << core::FormatHex8(InstructionAddress(i) - InstructionOffset) << ", driver_" << (cases[i].BaseRegister & 31u)
          << "\n";
    }
    // records.bin is linked at RecordBase, so each record's data sits at RecordAddress(i), the
    // address the slots and table use.
    a << "  .section .window, \"aw\"\nwindow: .space " << WindowSize << "\n"
      << "  .section .records, \"aw\"\n  .incbin \"records.bin\"\n";
    return a.str();
}

// Field order and offsets match DriverAndSave's loads and the parser in RunUnderQemu.
std::vector<unsigned char> Records(const std::vector<DiffCase>& cases) {
    std::vector<unsigned char> out(cases.size() * RecordSize, 0);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const MachineState s = Prepared(cases[i], i);
        const std::size_t at = i * RecordSize;
        for (std::size_t r = 0; r < 32; ++r) Put32(out, at + GprOffset + 4 * r, s.Gpr[r]);
        for (std::size_t f = 0; f < 32; ++f) Put64(out, at + FprOffset + 8 * f, s.Fpr[f]);
        Put32(out, at + CrOffset, s.Cr);
        Put32(out, at + XerOffset, s.Xer);
        Put32(out, at + LrOffset, s.Lr);
        Put32(out, at + CtrOffset, s.Ctr);
        Put64(out, at + FpscrOffset, s.Fpscr);
        std::memcpy(out.data() + at + WindowOffset, s.Window.data(), WindowSize);
    }
    return out;
}

// Keeps at most 4000 characters of stderr in the error.
void Check(const ProcessResult& result, const std::string& what) {
    if (result.ExitCode != 0) {
        throw core::InvalidOperationError(what + " failed (exit " + std::to_string(result.ExitCode) + "): " +
                                          result.StdErr.substr(0, 4000));
    }
}

// The image the interpreter walks: at each instruction address the case's word, then a marker of
// the fall-through path and a return; at the taken landing a marker of the taken path and a return.
core::image::ProgramImage InterpreterImage(const std::vector<DiffCase>& cases) {
    // The image starts at SlotBase; only the prefix, the word and the landings are written, so
    // each slot's setup words stay zero, which is fine because EntryAddress starts past them and
    // Prepared has already set the base register and CTR.
    const std::uint32_t size = static_cast<std::uint32_t>(cases.size()) * SlotSize + 64;
    std::vector<std::uint8_t> memory(size, 0);
    auto put = [&](std::uint32_t address, std::uint32_t word) {
        const std::uint32_t at = address - SlotBase;
        for (int k = 0; k < 4; ++k) memory[at + static_cast<std::uint32_t>(k)] = static_cast<std::uint8_t>(word >> (24 - 8 * k));
    };
    // mtspr spr, r0: primary 31, extended 467, the SPR number's halves swapped.
    auto mtspr = [](std::uint32_t spr) { return (31u << 26) | (((spr & 31u) << 5 | (spr >> 5)) << 11) | (467u << 1); };
    constexpr std::uint32_t Blr = 0x4E800020u;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::uint32_t a = InstructionAddress(i);
        const auto prefix = static_cast<std::uint32_t>(cases[i].Prefix.size());
        // A 2-word prefix lands at a-8 and a-4.
        for (std::uint32_t k = 0; k < prefix; ++k) put(a - 4 * (prefix - k), cases[i].Prefix[k]);
        put(a, cases[i].Word);
        // The fall-through landing sits at a+4 and the taken landing at a+12, the same offsets as
        // the qemu slot, so a ".+12" branch reaches the same landing.
        put(a + 4, mtspr(FallMarkerSpr));
        put(a + 8, Blr);
        put(a + TakenOffset, mtspr(TakenMarkerSpr));
        put(a + TakenOffset + 4, Blr);
    }
    return core::image::ProgramImage(std::move(memory), "", SlotBase, core::image::AddressRange{SlotBase, SlotBase + size});
}

std::string Hex8(std::uint32_t v) { return "0x" + core::FormatHex8(v); }
// All 16 hex digits of the 64-bit value.
std::string Hex16(std::uint64_t v) { return "0x" + core::FormatHex8(static_cast<std::uint32_t>(v >> 32)) + core::FormatHex8(static_cast<std::uint32_t>(v)); }

struct Field {
    std::string Name;
    std::string Value;
};

// The order is fixed: r0-r31 at 0-31, f0-f31 at 32-63, then cr, xer, lr, ctr, fpscr (masked),
// taken, then 64 window words named by byte offset. Differences and DescribeState pair fields by
// index.
std::vector<Field> Fields(const MachineState& s, std::uint32_t fpscrMask) {
    std::vector<Field> fields;
    for (std::size_t r = 0; r < 32; ++r) fields.push_back({"r" + std::to_string(r), Hex8(s.Gpr[r])});
    for (std::size_t f = 0; f < 32; ++f) fields.push_back({"f" + std::to_string(f), Hex16(s.Fpr[f])});
    fields.push_back({"cr", Hex8(s.Cr)});
    fields.push_back({"xer", Hex8(s.Xer)});
    fields.push_back({"lr", Hex8(s.Lr)});
    fields.push_back({"ctr", Hex8(s.Ctr)});
    fields.push_back({"fpscr", Hex8(s.Fpscr & fpscrMask)});
    fields.push_back({"taken", s.Taken ? "1" : "0"});
    // Window words are read big-endian, matching the guest's view.
    for (std::size_t k = 0; k < WindowSize; k += 4) {
        std::uint32_t w = 0;
        for (std::size_t j = 0; j < 4; ++j) w = (w << 8) | s.Window[k + j];
        fields.push_back({"mem+" + std::to_string(k), Hex8(w)});
    }
    return fields;
}

}  // namespace

// Index 2 gives RecordBase + 2 * 672 = 0x11000540.
std::uint32_t RecordAddress(std::size_t index) { return RecordBase + static_cast<std::uint32_t>(index) * RecordSize; }

bool QemuHarnessAvailable() {
    return FindOnPath("qemu-ppc").has_value() && FindOnPath("powerpc-linux-gnu-as").has_value() &&
           FindOnPath("powerpc-linux-gnu-ld").has_value();
}

namespace {

// The first instruction a case runs.
std::uint32_t EntryAddress(const DiffCase& c, std::size_t index) {
    // With a 3-word prefix the case starts 12 bytes before its word.
    return InstructionAddress(index) - 4 * static_cast<std::uint32_t>(c.Prefix.size());
}

void CheckBatch(const std::vector<DiffCase>& cases) {
    // An empty batch passes; limits are checked before any file or process is made.
    if (cases.size() > MaxCases) throw core::ArgumentOutOfRangeError("More than " + std::to_string(MaxCases) + " cases in one batch");
    for (const auto& c : cases) {
        if (c.Prefix.size() > MaxPrefix) {
            throw core::ArgumentOutOfRangeError("Case '" + c.Text + "' runs more than " + std::to_string(MaxPrefix) +
                                                " instructions before its last");
        }
    }
}

}  // namespace

std::vector<MachineState> RunUnderQemu(const std::vector<DiffCase>& cases) {
    CheckBatch(cases);
    // An empty batch returns before any tool runs.
    if (cases.empty()) return {};
    TempDirectory dir("kavrel-instruction-diff");
    const std::vector<unsigned char> records = Records(cases);
    // The name must match the harness's .incbin.
    WriteBinaryFile(dir.Path() / "records.bin", records.data(), records.size());
    WriteTextFile(dir.Path() / "harness.S", HarnessSource(cases));
    Check(RunProcess({"powerpc-linux-gnu-as", "-mregnames", "-many", "-o", "harness.o", "harness.S"}, dir.Path()),
          "Assembling the harness");
    // The section addresses must agree with the constants that HarnessSource writes as absolute
    // values into slots and the case table.
    Check(RunProcess({"powerpc-linux-gnu-ld", "-static", "--build-id=none", "-z", "noexecstack", "--no-warn-rwx-segments",
                      "-e", "_start", "-Ttext=0x10000000", "--section-start=.slots=0x" + core::FormatHex8(SlotBase),
                      "--section-start=.window=0x" + core::FormatHex8(WindowBase),
                      "--section-start=.records=0x" + core::FormatHex8(RecordBase), "-o", "harness.elf", "harness.o"},
                     dir.Path()),
          "Linking the harness");
    const ProcessResult run = RunProcess({"qemu-ppc", "-cpu", "750", "harness.elf"}, dir.Path());
    // Each case's record is written in full before the next starts, so a case that stops the
    // program leaves done = its index; done == size with a nonzero exit is reported as after the
    // last case.
    const std::size_t done = run.StdOut.size() / RecordSize;
    if (run.ExitCode != 0 || done != cases.size()) {
        const std::string which = done < cases.size() ? "case " + std::to_string(done) + " (" + cases[done].Text + ")" : "after the last case";
        throw core::InvalidOperationError("qemu-ppc stopped at " + which + " with exit " + std::to_string(run.ExitCode) +
                                          ": " + run.StdErr.substr(0, 2000));
    }
    std::vector<MachineState> results(cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::size_t at = i * RecordSize;
        MachineState& s = results[i];
        for (std::size_t r = 0; r < 32; ++r) s.Gpr[r] = Get32(run.StdOut, at + GprOffset + 4 * r);
        for (std::size_t f = 0; f < 32; ++f) s.Fpr[f] = Get64(run.StdOut, at + FprOffset + 8 * f);
        s.Cr = Get32(run.StdOut, at + CrOffset);
        s.Xer = Get32(run.StdOut, at + XerOffset);
        s.Lr = Get32(run.StdOut, at + LrOffset);
        s.Ctr = Get32(run.StdOut, at + CtrOffset);
        // FPSCR is the low word of the 8-byte mffs image.
        s.Fpscr = Get32(run.StdOut, at + FpscrOffset + 4);
        s.Taken = Get32(run.StdOut, at + TakenFlagOffset) != 0;
        std::memcpy(s.Window.data(), run.StdOut.data() + at + WindowOffset, WindowSize);
    }
    return results;
}

std::vector<InterpreterOutcome> RunOnInterpreter(const std::vector<DiffCase>& cases) {
    CheckBatch(cases);
    auto image = std::make_shared<const core::image::ProgramImage>(InterpreterImage(cases));
    GuestFunctionSource::AddressSet entries;
    // Each case's first instruction is an entry, so each case is lifted as its own function.
    for (std::size_t i = 0; i < cases.size(); ++i) entries.insert(EntryAddress(cases[i], i));
    GuestFunctionSource source(image, entries, false);
    std::vector<InterpreterOutcome> outcomes(cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const MachineState input = Prepared(cases[i], i);
        GuestState state;
        state.Gpr = input.Gpr;
        for (std::size_t f = 0; f < 32; ++f) {
            // Without PairedSlots, ps1 starts as a copy of ps0.
            state.Fpr[f] = FprValue{input.Fpr[f], cases[i].PairedSlots ? cases[i].Ps1[f] : input.Fpr[f]};
        }
        state.Cr = input.Cr;
        state.Xer() = input.Xer;
        state.Lr() = input.Lr;
        state.Ctr() = input.Ctr;
        state.Fpscr() = input.Fpscr;
        for (std::uint32_t q = 0; q < 8; ++q) state.Gqr(q) = cases[i].Gqr[q];
        // A fresh window per case, so no case sees another's stores.
        GuestMemory memory(WindowBase, WindowSize);
        std::memcpy(memory.Bytes().data(), input.Window.data(), WindowSize);
        InterpreterOutcome& out = outcomes[i];
        try {
            InterpreterOptions options;
            options.MaxGuestInstructions = 64;
            // Each case returns through the LR its instruction leaves (mtlr, bl, blrl): the
            // instruction's effect is what is compared, not where the return goes.
            options.CheckReturns = false;
            IrInterpreter interpreter(state, memory, source.Provider(IrForm::Linear), options);
            // Any stop other than Returned is recorded as an error, but the state is still read
            // back below.
            if (interpreter.Run(EntryAddress(cases[i], i)) != StopReason::Returned) out.Error = "the run did not return";
        } catch (const std::exception& error) {
            out.Error = error.what();
        }
        MachineState& s = out.State;
        s.Gpr = state.Gpr;
        for (std::size_t f = 0; f < 32; ++f) {
            s.Fpr[f] = state.Fpr[f].Ps0;
            out.Ps1[f] = state.Fpr[f].Ps1;
        }
        s.Cr = state.Cr;
        s.Xer = state.Xer();
        s.Lr = state.Lr();
        s.Ctr = state.Ctr();
        s.Fpscr = state.Fpscr();
        std::memcpy(s.Window.data(), memory.Bytes().data(), WindowSize);
        // The landing's mtspr writes the marker SPR into OtherSprs.
        const bool fell = state.OtherSprs.contains(static_cast<std::int32_t>(FallMarkerSpr));
        const bool taken = state.OtherSprs.contains(static_cast<std::int32_t>(TakenMarkerSpr));
        // A return through LR without reaching either landing is the taken path of a bclr form.
        s.Taken = taken || !fell;
    }
    return outcomes;
}

std::vector<FieldDifference> Differences(const DiffCase& c, const MachineState& qemu, const MachineState& interp) {
    const auto a = Fields(qemu, c.FpscrMask);
    const auto b = Fields(interp, c.FpscrMask);
    std::vector<FieldDifference> differences;
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (a[k].Value == b[k].Value) continue;
        FieldDifference d{a[k].Name, a[k].Value, b[k].Value};
        if (a[k].Name == "cr") {
            for (std::uint32_t field = 0; field < 8; ++field) {
                // Field 0 is the top nibble: a difference in 0x0F000000 shifts by 24 for field 1
                // and sets bit 1.
                if (((qemu.Cr ^ interp.Cr) >> (28 - 4 * field)) & 0xFu) d.CrFields |= 1u << field;
            }
        }
        if (a[k].Name == "fpscr") d.FpscrBits = (qemu.Fpscr ^ interp.Fpscr) & c.FpscrMask;
        if (k >= 32 && k < 64) {  // the FPRs follow the 32 GPRs
            const std::size_t f = k - 32;
            const std::uint64_t x = qemu.Fpr[f];
            const std::uint64_t y = interp.Fpr[f];
            // Records whether only the high 32 bits of the FPR differ.
            d.HighWordOnly = static_cast<std::uint32_t>(x) == static_cast<std::uint32_t>(y);
            if (c.EstimateTolerance > 0) {
                const double p = std::bit_cast<double>(x);
                const double q = std::bit_cast<double>(y);
                // Same sign, finite, and relative error within tolerance: p = 1.0, q = 1.0004 with
                // tolerance 0.001 is accepted; when p is 0 only an equal q passes.
                if (std::isfinite(p) && std::isfinite(q) && std::signbit(p) == std::signbit(q) &&
                    std::fabs(p - q) <= std::fabs(p) * c.EstimateTolerance) {
                    continue;
                }
            }
        }
        differences.push_back(std::move(d));
    }
    return differences;
}

std::string DifferenceText(const std::vector<FieldDifference>& differences) {
    std::string text;
    // Empty when there are no differences.
    for (const auto& d : differences) text += "  " + d.Name + ": qemu " + d.Qemu + ", interpreter " + d.Interpreter + "\n";
    return text;
}

std::string DescribeState(const MachineState& state, const MachineState* input) {
    const auto a = Fields(state, 0xFFFFFFFFu);
    std::vector<Field> base;
    // Both lists use the all-ones FPSCR mask, so every FPSCR bit shows.
    if (input != nullptr) base = Fields(*input, 0xFFFFFFFFu);
    std::string text;
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (input == nullptr || base[k].Value != a[k].Value) text += " " + a[k].Name + "=" + a[k].Value;
    }
    return text;
}

std::uint32_t EnvNumber(const char* name, std::uint32_t fallback) {
    const char* text = std::getenv(name);
    std::uint32_t value = 0;
    // A missing or unparsable variable, or one set to 0, gives fallback.
    return text != nullptr && core::TryParseUInt32(text, value) && value > 0 ? value : fallback;
}

}  // namespace kavrel::testing::interp::differential
