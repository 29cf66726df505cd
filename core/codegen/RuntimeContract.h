#pragma once

// What generated C++ needs from the hand-written runtime it is compiled against: every name the
// emitter, the build-shard writers and the data initialiser can write (functions, types, context
// members, macros), and the macros of the runtime's own sources that "emit-native-index" reads.
// A port implements these; the test runtime (tests/runtime/guest_abi) is the reference.
//
// The table is written down once, here, and checked from both sides: a test scans the emitter's
// sources and its generated text for runtime names and requires each to be listed, the test
// runtime compiles a unit that names every listed name, and the README's runtime-contract section
// is this table's Markdown, word for word.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::core::codegen {

enum class RuntimeNameKind {
    Function,     // a function, overload set or function template (MemoryInline:: and Memory:: included)
    Type,         // a class, union, enumeration or class template
    Member,       // a member or enumerator, written Type::member
    Macro,        // a macro the generated text expands
    SourceMacro,  // a macro of the runtime's own sources that emit-native-index reads (not generated)
};

// One row: a name, or a family written with one brace group ("MemoryInline::FlatRead{8,16,32}").
struct RuntimeContractRow {
    std::string_view Names;
    RuntimeNameKind Kind;
    std::string_view Meaning;
};

struct RuntimeContractGroup {
    std::string_view Title;
    std::string_view Description;
    std::span<const RuntimeContractRow> Rows;
};

struct RuntimeContractName {
    std::string Name;
    RuntimeNameKind Kind;

    bool operator==(const RuntimeContractName&) const = default;
};

class RuntimeContract {
public:
    RuntimeContract() = delete;

    static std::span<const RuntimeContractGroup> Groups();

    // Every listed name with its kind, families expanded, in table order.
    static std::vector<RuntimeContractName> Names();

    // The names of a family: the text before the braces, each alternative, the text after them.
    // A text without braces is one name.
    static std::vector<std::string> Expand(std::string_view family);

    // The table as Markdown ("\n" line ends): one bullet per group, its rows separated by "; ".
    static std::string Markdown();
};

}  // namespace kavrel::core::codegen
