#pragma once

// Derives a guest ABI contract for every native function of the runtime (native overrides,
// registered native functions, fatal stubs) from its C++ source by pattern matching, and marks
// each as precise (read from an actual signature or body) or conservative (the complete state).
//
// A function that receives the CPU context is judged by how its body uses the context pointer;
// one that does not is judged by its signature under the guest calling convention. Precise needs
// positive evidence: the body read is the one definition of the registered name the compiler
// compiles (no other in the file, none in a group of #if the scan cannot decide, no #include in
// it), its macros are those the compiler has read where it stands, every use of the context in it
// is an access form the scan models, with no register's reference or address handed anywhere (an
// operand of an operator the port may declare, an assignment's value used as an lvalue), and no
// source keeps a context where any code may find it. An override also has its entry's effects: its
// parameters read from their registers, its result written to r3 or f1. Anything else ends as the
// complete, conservative contract; nothing here throws on source text. What it derives is what the
// native index records, as information: no call site trusts it (RuntimeNativeIndex::ToGuestEffectSet
// gives every native function the complete effect).

#include "core/analysis/native/NativeSourceFile.h"
#include "core/analysis/contracts/GuestAbiContract.h"
#include "core/analysis/native/RuntimeNativeGuestEffectSet.h"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kavrel::core::analysis::native {

class RuntimeNativeGuestEffectAnalyzer {
public:
    RuntimeNativeGuestEffectAnalyzer() = delete;

    struct FunctionDefinition {
        // The C++ return type text, trimmed.
        std::string ReturnRepresentation;
        // The parameter list text between the parentheses.
        std::string Arguments;
        // The text between the function's braces.
        std::string Body;
        // The name of its CPU-context pointer parameter, or "".
        std::string ContextName;

        bool operator==(const FunctionDefinition&) const = default;
    };

    struct StubSignature {
        std::string ReturnType;
        std::string Parameters;

        bool operator==(const StubSignature&) const = default;
    };

    // How one context access uses the register it names.
    struct Access {
        bool Read = false;
        bool Write = false;
        // The register's address or a reference to it may be handed on (&ctx->..., ++ctx->..., a
        // reference bound to it, a call or cast it is passed to, a member function called on it):
        // any register may be reached from it, so nothing precise can be said any more.
        bool Escapes = false;

        bool operator==(const Access&) const = default;
    };

    // The contract of every native function in the files (visited in the given order).
    // `includedFiles` are files the sources include from outside them (read for their macros
    // only). A body is read with the macros its file sees expanded; a context body whose file
    // includes a header that is neither among the files nor trusted (NativeSourceParsing::
    // IsTrustedHeader), or whose macros cannot be expanded, gets the complete contract.
    static RuntimeNativeGuestEffectSet AnalyzeSources(std::span<const NativeSourceFile> files,
                                                      std::span<const NativeSourceFile> includedFiles = {});

    // The boundary flags implied by the runtime words a body mentions (context lookup 1,
    // scheduler 1|2, thread switch 1|4, guest re-entry 1|8).
    static contracts::GuestCallBoundaryFlags AnalyzeBoundaryFlags(std::string_view body);

    // Everything read and written, r3/r4 and f1 returned, boundary flags `flags` | 1.
    static contracts::GuestAbiContract CompleteContextContract(contracts::GuestCallBoundaryFlags flags);

    // The return type and parameter list of an override macro's tail (after the symbol).
    static std::optional<StubSignature> TryParseStubTail(std::string_view tail, bool isVoid);

    // The first definition of `symbol` in `content` whose body brace closes (whether it is the
    // only one is judged by AnalyzeSources, which reads the file's #if groups).
    static std::optional<FunctionDefinition> TryExtractFunction(std::string_view content, std::string_view symbol);

    // The contract of a function with this signature, when its definition is found.
    static std::optional<contracts::GuestAbiContract> TryAnalyzeRegisteredFunction(std::string_view content,
                                                                                   std::string_view symbol,
                                                                                   std::string_view returnType,
                                                                                   std::string_view parameters);

    // The contract of a body that receives the CPU context as `contextName`.
    static contracts::GuestAbiContract AnalyzeContextBody(std::string_view body, std::string_view contextName);

    // How the context access body[start, end) is used, judged from the text around it: the
    // operators next to it, and, where it is an operand of a parenthesised expression, the
    // conditional operator, a call or cast, or a braced list, what is done with that (a call, a
    // cast to anything but a value type or a list may bind a reference to it, so it escapes).
    static Access ClassifyAccess(std::string_view body, std::size_t start, std::size_t end);
};

}  // namespace kavrel::core::analysis::native
