#pragma once

// The fixed text of a function's C++ translation unit: the names of the function, its alias and
// its block labels, the escaping of texts that reach literals and comments, the head (includes
// and extern declarations), the definition head, the alias definition and the marker lines.
// The build graph and the runtime read these files back, so every fixed line here is a format.
//
//   #include <cstdint>
//   #include "guest_abi/guest_abi.h"
//
//   extern "C" void func_name(CpuContext* ctx);        named callees, if any
//
//   extern "C" void symbol(CpuContext* ZUL_RESTRICT ctx)
//   { ...body... }
//
//   extern "C" void func_XXXXXXXX(CpuContext* ZUL_RESTRICT ctx)   alias, when it differs
//   {
//       symbol(ctx);
//   }
//
//   // RECOMP_GUEST_ABI ...
//   // RECOMP_REGISTRATION base 0x...

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/OrderedContainers.h"
#include "core/codegen/EmissionContext.h"
#include "core/ir/IrFunction.h"

namespace kavrel::core::codegen {

class TranslationUnitLayout {
public:
    TranslationUnitLayout() = delete;

    static constexpr std::string_view LinkagePrefix = "extern \"C\" ";

    // The C identifier of a name: letters and digits kept, everything else "_", a leading "0x"
    // dropped, "func_" put in front when the result does not start with a letter or "_"; "_" for
    // a blank name.
    static std::string SanitizeIdentifier(std::string_view name);
    static std::string FormatSymbol(std::string_view name) { return SanitizeIdentifier(name); }
    // "loc_" + the IR label without a leading "0x", ":" and "-" made "_".
    static std::string SanitizeLabel(std::string_view label);
    // "func_" + the entry as eight upper-case hex digits.
    static std::string AliasFor(std::uint32_t entryPoint);
    // extern "C" void <symbol>(CpuContext* ZUL_RESTRICT ctx)
    static std::string FunctionDefinitionSignature(std::string_view symbol);

    // For the inside of a C++ string literal: backslash and double quote escaped, every control
    // character as \x plus two hex digits, the literal ended and restarted ("\x0A" "B") when a hex
    // digit follows such an escape, so the digit is not read as part of it.
    static std::string EscapeForCxxLiteral(std::string_view text);
    // For the rest of a "//" comment line: as the literal escape, without restarts, and with a
    // final backslash written as \x5C so that it cannot splice the next line into the comment.
    static std::string EscapeForCxxComment(std::string_view text);

    // Every IrCall target in block and instruction order, blanks skipped, duplicates kept.
    static std::vector<std::string> CollectCallTargets(const ir::IrFunction& function);
    // The names instructions define or use that are no CPU register, sorted ordinally. Not
    // counted: definitions by range resolutions and CR-field sets, phis altogether, and the CR
    // field a branch tests (none of them is ever a C++ variable of the body).
    static std::vector<std::string> CollectNonRegisterLocals(const ir::IrFunction& function);
    // IR block label -> C label.
    static IgnoreCaseOrderedMap<std::string> BuildLabelMap(const ir::IrFunction& function);
    // IR block label -> IR label of the block after it; the last block maps to an empty label.
    static IgnoreCaseOrderedMap<std::string> BuildNextBlockLabelMap(const ir::IrFunction& function);

    // The C label of `target`; InvalidOperationError when it is blank or unknown.
    static const std::string& RequireLabel(std::string_view target, const EmissionContext& context,
                                           std::string_view fromLabel);
    // "goto <label>;" unless `target` is the block written right after `source`.
    static void EmitGotoUnlessFallthrough(std::string& text, std::string_view indent, std::string_view source,
                                          std::string_view target, const EmissionContext& context);

    // The includes, the extern declarations of named callees, and the state-free declarations.
    static void AppendHead(std::string& text, const EmissionContext& context);
    // The alias definition (when the alias differs from the symbol), then the two marker lines.
    static void AppendTail(std::string& text, const EmissionContext& context, std::string_view guestAbiMarker,
                           std::string_view registrationLine);
};

}  // namespace kavrel::core::codegen
