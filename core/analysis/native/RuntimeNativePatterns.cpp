#include "core/analysis/native/RuntimeNativePatterns.h"

#include "core/Regex.h"

namespace kavrel::core::analysis::native {

std::string RuntimeNativePatterns::FunctionDefinition(std::string_view symbol) {
    // The optional extern "C" prefix can never match blanked sources; a leading "extern" simply
    // becomes part of the return type text.
    return R"((?:extern\s+\"C\"\s+)?(?<return>[A-Za-z_][A-Za-z0-9_:<>\s*&]*?)\b)" + Regex::Escape(symbol) +
           R"(\s*\((?<args>[^)]*)\)\s*(?:noexcept\s*)?\{)";
}

RuntimeNativePatterns::ContextAccess RuntimeNativePatterns::ContextAccessPatterns(std::string_view contextName) {
    const std::string name = Regex::Escape(contextName);
    const std::string access = R"(\b)" + name + R"(\s*->\s*)";
    // Up to the opening bracket: the index is any constant expression, read by the analysis.
    const auto indexed = [&access](std::string_view member) { return access + std::string(member) + R"(\s*\[)"; };
    ContextAccess patterns;
    patterns.Gpr = indexed("gpr");
    patterns.Fpr = indexed("fpr");
    patterns.Scalars = {access + R"(cr\b)", access + R"(xer\b)", access + R"(ctr\b)", access + R"(lr\b)"};
    // The blanks after "->" are all taken first: none may stand in for the member's name.
    patterns.OtherMember = access + R"((?!\s|gpr\b|fpr\b|cr\b|xer\b|ctr\b|lr\b))";
    patterns.PassedOn = R"((?:\(|,)\s*)" + name + R"(\s*(?:,|\)))";
    patterns.Copied = R"([=&]\s*)" + name + R"(\s*;)";
    patterns.WholeArray = access + R"((?:gpr|fpr)\b(?!\s*\[))";
    patterns.AnyUse = R"(\b)" + name + R"(\b)";
    return patterns;
}

}  // namespace kavrel::core::analysis::native
