/*
 * Assembles PowerPC snippets with GNU as in a scratch directory and pulls the .text words straight
 * from the resulting ELF object. AssemblePpc fronts a process-wide cache keyed by source text. On
 * a miss, AssembleUncached writes the source, runs the assembler and parses the section headers
 * with ReadSections. It then refuses objects with relocations against .text and reads the words
 * big-endian.
 */
#include "support/PpcAssembler.h"

#include "core/Errors.h"
#include "support/ProcessRunner.h"

#include <map>
#include <mutex>
#include <string>

namespace kavrel::testing {
namespace {

using kavrel::core::InvalidDataError;

constexpr const char* kAssembler = "powerpc-linux-gnu-as";

uint32_t Be32(const std::vector<unsigned char>& b, std::size_t at) {
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | uint32_t{b[at + 3]};
}

uint16_t Be16(const std::vector<unsigned char>& b, std::size_t at) {
    return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

struct Section {
    std::string Name;
    uint32_t Type = 0;
    uint32_t Offset = 0;
    uint32_t Size = 0;
    uint32_t Info = 0;
};

// Reads the sections of a 32-bit big-endian relocatable ELF object. Reading the object directly
// (instead of a second objcopy process) halves the cost of each snippet.
std::vector<Section> ReadSections(const std::vector<unsigned char>& elf) {
    auto bad = [] { return InvalidDataError("The assembler produced an object that is not 32-bit big-endian ELF."); };
    // Requires the ELF magic, class 1 (32-bit) and data encoding 2 (big-endian); 52 bytes is the
    // size of an ELF32 header.
    if (elf.size() < 52 || elf[0] != 0x7F || elf[1] != 'E' || elf[2] != 'L' || elf[3] != 'F' || elf[4] != 1 || elf[5] != 2)
        throw bad();
    // Reads the ELF32 header fields e_shoff, e_shentsize, e_shnum and e_shstrndx at their standard
    // offsets.
    uint32_t shoff = Be32(elf, 32);
    uint16_t shentsize = Be16(elf, 46);
    uint16_t shnum = Be16(elf, 48);
    uint16_t shstrndx = Be16(elf, 50);
    // The whole section header table must lie inside the file; the sum is computed in 64 bits so
    // that a large offset cannot wrap.
    if (shentsize < 40 || shstrndx >= shnum || uint64_t{shoff} + uint64_t{shnum} * shentsize > elf.size()) throw bad();
    std::vector<Section> sections(shnum);
    std::vector<uint32_t> nameOffsets(shnum);
    for (uint16_t i = 0; i < shnum; ++i) {
        std::size_t h = shoff + std::size_t{i} * shentsize;
        // Reads sh_name, sh_type, sh_offset, sh_size and sh_info at their ELF32 offsets 0, 4, 16,
        // 20 and 28.
        nameOffsets[i] = Be32(elf, h);
        sections[i].Type = Be32(elf, h + 4);
        sections[i].Offset = Be32(elf, h + 16);
        sections[i].Size = Be32(elf, h + 20);
        sections[i].Info = Be32(elf, h + 28);
        // NOBITS sections such as .bss occupy no file bytes, so only the other sections are
        // bounds-checked.
        if (sections[i].Type != 8 /* NOBITS */ && uint64_t{sections[i].Offset} + sections[i].Size > elf.size()) throw bad();
    }
    const Section& names = sections[shstrndx];
    for (uint16_t i = 0; i < shnum; ++i) {
        // Each name is copied from the section name table up to a NUL or the end of that table.
        for (std::size_t p = names.Offset + std::size_t{nameOffsets[i]}; p < names.Offset + std::size_t{names.Size} && elf[p] != 0; ++p)
            sections[i].Name.push_back(static_cast<char>(elf[p]));
    }
    return sections;
}

std::vector<uint32_t> AssembleUncached(std::string_view source) {
    TempDirectory dir("kavrel-as");
    std::string text(source);
    // Makes sure the final line ends with a newline before it is handed to the assembler.
    if (text.empty() || text.back() != '\n') text.push_back('\n');
    WriteTextFile(dir.Path() / "snippet.s", text);
    // Runs inside the scratch directory, so the relative names snippet.s and snippet.o resolve
    // there.
    ProcessResult r = RunProcess({kAssembler, "-mgekko", "-mregnames", "-o", "snippet.o", "snippet.s"}, dir.Path());
    if (r.ExitCode != 0) throw InvalidDataError("Assembly failed:\n" + r.StdErr + "Source:\n" + text);

    std::vector<unsigned char> elf = ReadBinaryFile(dir.Path() / "snippet.o");
    std::vector<Section> sections = ReadSections(elf);
    const Section* textSection = nullptr;
    std::size_t textIndex = 0;
    // If several sections were named .text, the last one would be taken.
    for (std::size_t i = 0; i < sections.size(); ++i) {
        if (sections[i].Name == ".text") {
            textSection = &sections[i];
            textIndex = i;
        }
    }
    if (textSection == nullptr) throw InvalidDataError("The assembled snippet has no .text section.");
    // A REL or RELA section applies to .text when its sh_info holds the index of the .text
    // section.
    for (const Section& s : sections) {
        // An unresolved reference would leave a zero field in the word and silently test the wrong thing.
        if ((s.Type == 4 /* RELA */ || s.Type == 9 /* REL */) && s.Info == textIndex && s.Size != 0)
            throw InvalidDataError("The snippet references symbols it does not define (" + s.Name +
                                   " is not empty); define every label it uses.\nSource:\n" + text);
    }
    if (textSection->Size % 4 != 0)
        throw InvalidDataError("The snippet's .text is " + std::to_string(textSection->Size) +
                               " bytes, not a whole number of words.");
    std::vector<uint32_t> words;
    words.reserve(textSection->Size / 4);
    for (uint32_t at = 0; at < textSection->Size; at += 4) words.push_back(Be32(elf, textSection->Offset + at));
    return words;
}

}  // namespace

bool PpcToolsAvailable() {
    // Evaluated once, on the first call; later changes to PATH are not seen.
    static const bool available = FindOnPath("powerpc-linux-gnu-as").has_value() &&
                                  FindOnPath("powerpc-linux-gnu-objcopy").has_value() &&
                                  FindOnPath("powerpc-linux-gnu-objdump").has_value();
    return available;
}

std::vector<uint32_t> AssemblePpc(std::string_view source) {
    // The mutex guards only the cache map. It is released while the assembler runs, so concurrent
    // calls on different sources do not wait on each other's processes.
    static std::mutex mutex;
    // std::less<> lets find take the string_view without building a std::string.
    static std::map<std::string, std::vector<uint32_t>, std::less<>> cache;
    {
        std::lock_guard lock(mutex);
        if (auto it = cache.find(source); it != cache.end()) return it->second;
    }
    // Two threads that miss on the same source both assemble it. emplace then keeps the first
    // entry unchanged, and each caller returns its own equal result.
    std::vector<uint32_t> words = AssembleUncached(source);
    std::lock_guard lock(mutex);
    cache.emplace(std::string(source), words);
    return words;
}

}  // namespace kavrel::testing
