/*
 * Runs GNU objdump over instruction words and turns its listing into structured lines that decoder
 * tests compare against. ObjdumpDisassemble writes the words as big-endian bytes to a temporary
 * file and runs one objdump process per batch. It feeds stdout through ParseObjdumpOutput, which
 * keeps only the lines ParseObjdumpLine accepts. Each batch is checked word by word against the
 * input, so a skipped or merged line is reported instead of shifting every later comparison.
 * ClassifyObjdumpOperand works separately on one operand string and uses the same hex, decimal and
 * register parsers.
 */
#include "support/ObjdumpOracle.h"

#include "core/Errors.h"
#include "support/ProcessRunner.h"

#include <cstdio>

namespace kavrel::testing {
namespace {

using kavrel::core::InvalidDataError;

// Words per objdump process: large enough that a whole executable is a handful of batches.
constexpr std::size_t kBatchWords = 1u << 20;

// Strips blanks, tabs and carriage returns from both ends, so a listing with CRLF line endings
// parses like one with LF.
std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Gives the value of one hex digit in either case, or -1 so that callers can reject the character.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Parses up to 16 hex digits; false on empty input, a non-hex digit or overflow.
bool ParseHex(std::string_view s, uint64_t& value) {
    if (s.empty() || s.size() > 16) return false;
    value = 0;
    for (char c : s) {
        int d = HexDigit(c);
        if (d < 0) return false;
        value = (value << 4) | static_cast<uint64_t>(d);
    }
    return true;
}

// Parses an unsigned decimal of at most 19 digits, which always fits in 64 bits; a sign or any
// other non-digit fails.
bool ParseDecimal(std::string_view s, uint64_t& value) {
    if (s.empty() || s.size() > 19) return false;
    value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

// "-0x10", "16", "0x8000" -> value.
bool ParseImmediate(std::string_view s, int64_t& value) {
    // A leading '-' is taken off first, so "-0x10" parses the magnitude 0x10 as hex and yields
    // -16.
    bool negative = false;
    if (!s.empty() && s.front() == '-') {
        negative = true;
        s.remove_prefix(1);
    }
    uint64_t magnitude = 0;
    // A bare "0x" is too short for the hex branch and then fails as a decimal.
    bool ok = (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) ? ParseHex(s.substr(2), magnitude)
                                                                              : ParseDecimal(s, magnitude);
    // Magnitudes above 2^62 are refused, which keeps the negation below within int64_t.
    if (!ok || magnitude > (uint64_t{1} << 62)) return false;
    value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    return true;
}

// Accepts r0-r31, f0-f31 and cr0-cr7 with no leading zero. "cr7" passes only the cr check, while
// "r03", "r32" and a bare "r" are all rejected.
bool IsRegister(std::string_view s) {
    auto numbered = [&](std::string_view prefix, unsigned limit) {
        if (s.size() <= prefix.size() || s.substr(0, prefix.size()) != prefix) return false;
        uint64_t n = 0;
        std::string_view digits = s.substr(prefix.size());
        if (digits.size() > 1 && digits[0] == '0') return false;
        return ParseDecimal(digits, n) && n < limit;
    };
    return numbered("r", 32) || numbered("f", 32) || numbered("cr", 8);
}

}  // namespace

std::optional<ObjdumpLine> ParseObjdumpLine(std::string_view line) {
    // "<address>:\t<four hex bytes> \t<text>"; addresses may be left-padded with blanks.
    std::string_view rest = line;
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    std::size_t colon = rest.find(':');
    // The address ends at the first colon. Headers such as "Disassembly of section .data:" also
    // have a colon but fail the hex parse below, and an empty or over-16-character address is
    // refused at once.
    if (colon == std::string_view::npos || colon == 0 || colon > 16) return std::nullopt;
    uint64_t address = 0;
    if (!ParseHex(rest.substr(0, colon), address) || address > 0xFFFFFFFFu) return std::nullopt;
    rest.remove_prefix(colon + 1);
    // A tab must follow the colon; without one the line is not an instruction line.
    if (rest.empty() || rest.front() != '\t') return std::nullopt;
    rest.remove_prefix(1);

    // The raw bytes: exactly four "xx" groups separated by single blanks.
    uint32_t word = 0;
    // Example: "3c 60 80 00 \taddis ..." builds the word 0x3C608000, most significant byte first.
    // The blank after each pair is optional, so the tab before the text is left for TrimBlanks.
    for (int i = 0; i < 4; ++i) {
        if (rest.size() < 2) return std::nullopt;
        int hi = HexDigit(rest[0]);
        int lo = HexDigit(rest[1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        word = (word << 8) | static_cast<uint32_t>(hi * 16 + lo);
        rest.remove_prefix(2);
        if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    }
    std::string_view text = TrimBlanks(rest);

    // Drop a trailing "<symbol+0x10>" annotation: it names a symbol, it is not an operand.
    if (!text.empty() && text.back() == '>') {
        std::size_t open = text.rfind(" <");
        if (open != std::string_view::npos) text = TrimBlanks(text.substr(0, open));
    }

    ObjdumpLine out;
    out.Address = static_cast<uint32_t>(address);
    out.Word = word;
    out.Text = std::string(text);
    // The mnemonic runs to the first blank or tab. With neither, as for "blr", there are no
    // operands and Text stays as trimmed.
    std::size_t split = text.find_first_of(" \t");
    out.Mnemonic = std::string(text.substr(0, split));
    if (split != std::string_view::npos) {
        std::string_view operands = TrimBlanks(text.substr(split));
        while (!operands.empty()) {
            // Splitting at every comma keeps "8(r1)" whole, because memory operands contain no
            // comma; "r3,0,-32768" gives three operands.
            std::size_t comma = operands.find(',');
            out.Operands.emplace_back(TrimBlanks(operands.substr(0, comma)));
            if (comma == std::string_view::npos) break;
            operands.remove_prefix(comma + 1);
        }
    }
    // Normalise the text to "mnemonic op,op" with one blank, whatever padding objdump used.
    if (!out.Operands.empty()) {
        out.Text = out.Mnemonic + " ";
        for (std::size_t i = 0; i < out.Operands.size(); ++i) {
            if (i != 0) out.Text += ',';
            out.Text += out.Operands[i];
        }
    }
    return out;
}

std::vector<ObjdumpLine> ParseObjdumpOutput(std::string_view output) {
    std::vector<ObjdumpLine> lines;
    while (!output.empty()) {
        std::size_t end = output.find('\n');
        std::string_view line = output.substr(0, end);
        if (std::optional<ObjdumpLine> parsed = ParseObjdumpLine(line)) lines.push_back(std::move(*parsed));
        if (end == std::string_view::npos) break;
        output.remove_prefix(end + 1);
    }
    return lines;
}

std::vector<ObjdumpLine> ObjdumpDisassemble(std::span<const uint32_t> words, uint32_t baseAddress) {
    std::vector<ObjdumpLine> all;
    all.reserve(words.size());
    if (words.empty()) return all;
    // One temporary directory serves all batches, and each batch overwrites words.bin inside it.
    TempDirectory dir("kavrel-objdump");
    for (std::size_t first = 0; first < words.size(); first += kBatchWords) {
        // Each batch is at most kBatchWords words, and the last one takes the remainder.
        std::size_t count = std::min(kBatchWords, words.size() - first);
        std::vector<unsigned char> bytes;
        bytes.reserve(count * 4);
        for (std::size_t i = 0; i < count; ++i) {
            uint32_t w = words[first + i];
            // Bytes are written most significant first, which matches the -EB flag.
            bytes.push_back(static_cast<unsigned char>(w >> 24));
            bytes.push_back(static_cast<unsigned char>(w >> 16));
            bytes.push_back(static_cast<unsigned char>(w >> 8));
            bytes.push_back(static_cast<unsigned char>(w));
        }
        std::filesystem::path file = dir.Path() / "words.bin";
        WriteBinaryFile(file, bytes.data(), bytes.size());
        uint32_t batchBase = baseAddress + static_cast<uint32_t>(first * 4);  // wraps like the guest address space
        char vma[16];
        // Formats the batch start as "0x%08x", e.g. 0x80003100, for --adjust-vma, so the printed
        // addresses match guest addresses.
        std::snprintf(vma, sizeof vma, "0x%08x", batchBase);
        // -z makes objdump print runs of zero words instead of eliding them as "...", and the
        // per-word count check below depends on that.
        ProcessResult r = RunProcess({"powerpc-linux-gnu-objdump", "-D", "-z", "-b", "binary", "-m", "powerpc:750", "-EB",
                                      "-M", "gekko,raw", std::string("--adjust-vma=") + vma, file.string()});
        if (r.ExitCode != 0) throw kavrel::core::IoError("powerpc-linux-gnu-objdump failed:\n" + r.StdErr);
        std::vector<ObjdumpLine> lines = ParseObjdumpOutput(r.StdOut);
        // A count mismatch means the listing cannot be lined up with the input words, so the whole
        // batch is rejected.
        if (lines.size() != count)
            throw InvalidDataError("powerpc-linux-gnu-objdump printed " + std::to_string(lines.size()) +
                                   " instruction lines for " + std::to_string(count) + " words.");
        for (std::size_t i = 0; i < count; ++i) {
            if (lines[i].Word != words[first + i] || lines[i].Address != batchBase + static_cast<uint32_t>(i * 4))
                throw InvalidDataError("powerpc-linux-gnu-objdump output is out of step at line " + std::to_string(i) + ".");
        }
        for (ObjdumpLine& l : lines) all.push_back(std::move(l));
    }
    return all;
}

ObjdumpOperand ClassifyObjdumpOperand(std::string_view operand) {
    ObjdumpOperand out;
    // Surrounding blanks are trimmed before any test, and Text keeps the trimmed form.
    operand = TrimBlanks(operand);
    out.Text = std::string(operand);
    // Registers are tried before immediates, so "0" alone is an Immediate while "r0" is a
    // Register.
    if (IsRegister(operand)) {
        out.OperandKind = ObjdumpOperand::Kind::Register;
        out.Register = out.Text;
        return out;
    }
    int64_t value = 0;
    if (ParseImmediate(operand, value)) {
        out.OperandKind = ObjdumpOperand::Kind::Immediate;
        out.Value = value;
        return out;
    }
    // Handles the memory form "disp(base)". "8(r1)" gives base r1 and displacement 8, "-0x10(r3)"
    // gives -16, and "(r4)" gives 0; a base of "0" is also accepted.
    std::size_t open = operand.find('(');
    if (open != std::string_view::npos && operand.back() == ')') {
        std::string_view disp = operand.substr(0, open);
        std::string_view base = operand.substr(open + 1, operand.size() - open - 2);
        if ((IsRegister(base) || base == "0") && (disp.empty() || ParseImmediate(disp, value))) {
            out.OperandKind = ObjdumpOperand::Kind::Memory;
            out.Register = std::string(base);
            out.Value = disp.empty() ? 0 : value;
            return out;
        }
    }
    // Anything else, such as "4*cr7+eq", falls through as Other with only Text set.
    return out;
}

}  // namespace kavrel::testing
