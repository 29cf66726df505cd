#pragma once

// State-free leaf variants: the second definition of a function with the state-free calling
// convention (StateFreeAbi). Its body is not generated from IR: it is cut out of the already
// emitted C++ after the leaf register cache rewrite and transformed by text rules until it no
// longer mentions the CPU context; a body that still does is an error. The ordinary definition
// keeps a body without the cache (the fallback body), so callers that cannot use the state-free
// form run the ordinary code.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/analysis/contracts/GuestAbiContract.h"
#include "core/ir/IrFunction.h"
#include "core/translation/GuestStateFreeEmissionFacts.h"

namespace kavrel::core::codegen {

class StateFreeLeafVariant {
public:
    StateFreeLeafVariant() = delete;

    // Inserts the variant right after the ordinary definition of `symbol` (so later variants come
    // first) and returns the text; `facts` receives the variant's address, symbol and contract.
    // `callerContract`, when given, is the contract callers declare the variant with; the
    // variant's return type and parameters must match it (with C linkage a mismatch would link and
    // corrupt values at run time). Every failure is an InvalidOperationError naming the address.
    static std::string AppendStateFreeLeafVariant(std::string_view text, std::string_view symbol,
                                                  std::string_view stateFreeSymbol, std::uint32_t address,
                                                  const analysis::contracts::GuestAbiContract& contract,
                                                  bool entryVariant,
                                                  const std::optional<analysis::contracts::GuestAbiContract>& callerContract,
                                                  translation::GuestStateFreeEmissionFacts& facts);

    // The return statement of the variant: the cached local of each output when the body declares
    // one, else its parameter. An output that is neither is an InvalidOperationError naming it.
    static std::string StateFreeReturnExpression(std::uint32_t address,
                                                 const analysis::contracts::GuestAbiContract& contract,
                                                 std::string_view body);

    // Each "if (ZulStateFreeAbiEnabled(...)) { native } else { fallback }" reduced to its native
    // branch; a site whose condition is "false" is left as it is.
    static std::string RemoveStateFreeDirectCallFallbacks(std::string_view body);
    // The names of the "uint32_t cached_..." and "PPC_FPR cached_..." declarations.
    static std::set<std::string> CollectStateFreeCachedDeclarations(std::string_view body);

    // The runtime's helpers reach the condition, fixed-point exception, count and link registers,
    // and the GPRs and FPRs their arguments do not name, in the running thread's context on their
    // own, while the variant keeps registers in locals and parameters: a call of a helper that reads
    // one of them (or writes one other than its result) would see or leave stale state.
    // InvalidOperationError naming the address and the helper.
    static void RequireNoImplicitRegisterHelpers(const ir::IrFunction& function, std::uint32_t address);
    // Whether the function calls such a helper (the planner leaves it without a state-free form).
    static bool UsesImplicitRegisterHelpers(const ir::IrFunction& function);
    // Whether the function keeps its context form whatever its contract: it calls such a helper, or
    // its leaving is checked (lifting::ReturnCheckRecords), since a check compares r1 and LR with
    // what the context held at the function's entry, which the variant keeps nowhere.
    static bool KeepsContextForm(const ir::IrFunction& function);

    // The body of `symbol`'s definition, braces included.
    static std::string ExtractFunctionBody(std::string_view text, std::string_view symbol);
    // The text with that body replaced.
    static std::string ReplaceFunctionBody(std::string_view text, std::string_view symbol, std::string_view body);
    // The position of the brace closing the one at `openBrace`; InvalidOperationError naming the
    // symbol when there is none.
    static std::size_t FindFunctionCloseBrace(std::string_view text, std::size_t openBrace, std::string_view symbol);
};

}  // namespace kavrel::core::codegen
