#include "core/analysis/native/RuntimeNativeGuestEffectAnalyzer.h"

#include "core/analysis/native/NativeSourceParsing.h"
#include "core/Regex.h"
#include "core/Text.h"
#include "core/analysis/native/RuntimeNativePatterns.h"
#include "core/ir/GuestTargetParser.h"

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

namespace kavrel::core::analysis::native {

namespace {

using Flags = contracts::GuestCallBoundaryFlags;

constexpr RegexOptions kInvariant = RegexOptions::CultureInvariant;

const Regex& OverridePattern() {
    static const Regex regex(RuntimeNativePatterns::OverrideSignature, RegexOptions::Singleline | kInvariant);
    return regex;
}

const Regex& RegistrationPattern() {
    static const Regex regex(RuntimeNativePatterns::NativeRegistration, kInvariant);
    return regex;
}

const Regex& FatalStubPattern() {
    static const Regex regex(RuntimeNativePatterns::FatalStub, kInvariant);
    return regex;
}

const Regex& FollowableContextParameterPattern() {
    static const Regex regex(RuntimeNativePatterns::FollowableContextParameter, kInvariant);
    return regex;
}

const Regex& ContextTypePattern() {
    static const Regex regex(RuntimeNativePatterns::ContextType, kInvariant);
    return regex;
}

// How a parameter list hands over the CPU context.
struct ContextParameter {
    // Some parameter mentions the context type.
    bool Present = false;
    // Every context parameter is a plain named pointer (or unnamed, so the body cannot use it).
    bool Followable = true;
    // The name to follow through the body, when there is one.
    std::optional<std::string> Name;
};

ContextParameter FindContextParameter(std::string_view parameters) {
    static const Regex unnamedPointer(R"(^\s*(?:const\s+)?CpuContext\s*\*\s*$)", kInvariant);
    ContextParameter result;
    for (const std::string_view parameter : NativeSourceParsing::SplitArguments(parameters)) {
        if (!ContextTypePattern().IsMatch(parameter)) {
            continue;
        }
        result.Present = true;
        const RegexMatch match = FollowableContextParameterPattern().Match(parameter);
        const std::string_view name = match.Success() ? match.Group("name").Value() : std::string_view();
        if (!name.empty() && name != "const" && name != "volatile" && !name.starts_with("__") && !result.Name) {
            result.Name = std::string(name);
        } else if (!unnamedPointer.IsMatch(parameter)) {
            // A reference, a qualifier, a second context: beyond what the body scan follows.
            result.Followable = false;
        }
    }
    return result;
}

const Regex& VoidReturnPattern() {
    static const Regex regex(RuntimeNativePatterns::VoidReturn, kInvariant);
    return regex;
}

const Regex& FloatReturnPattern() {
    static const Regex regex(RuntimeNativePatterns::FloatReturn, kInvariant);
    return regex;
}

struct BoundaryWords {
    Regex Words;
    Flags Implied;
};

const std::array<BoundaryWords, 4>& BoundaryWordLists() {
    static const std::array<BoundaryWords, 4> lists{{
        {Regex(RuntimeNativePatterns::ContextWords, kInvariant), Flags::FullSynchronizationFence},
        {Regex(RuntimeNativePatterns::ReentryWords, kInvariant), Flags::FullSynchronizationFence | Flags::GuestReentry},
        {Regex(RuntimeNativePatterns::SchedulerWords, kInvariant),
         Flags::FullSynchronizationFence | Flags::SchedulerYield},
        {Regex(RuntimeNativePatterns::ThreadSwitchWords, kInvariant),
         Flags::FullSynchronizationFence | Flags::GuestThreadSwitch},
    }};
    return lists;
}

bool IsIdentifierStart(char c) { return IsIdentifierChar(c) && !(c >= '0' && c <= '9'); }

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Index of the last non-blank character before `position`, or npos.
std::size_t PreviousNonBlank(std::string_view text, std::size_t position) {
    while (position > 0) {
        --position;
        if (!IsBlank(text[position])) {
            return position;
        }
    }
    return std::string_view::npos;
}

std::size_t SkipBlanks(std::string_view text, std::size_t position) {
    while (position < text.size() && IsBlank(text[position])) {
        ++position;
    }
    return position;
}

// Start of the identifier that ends at `last` (inclusive).
std::size_t IdentifierStart(std::string_view text, std::size_t last) {
    std::size_t start = last;
    while (start > 0 && IsIdentifierChar(text[start - 1])) {
        --start;
    }
    return start;
}

// Position of the bracket closing the one at `open`, or npos. Used to step over an index or a
// call argument list in a member chain.
std::size_t FindClosing(std::string_view text, std::size_t open, char openChar, char closeChar) {
    int depth = 0;
    for (std::size_t i = open; i < text.size(); ++i) {
        if (text[i] == openChar) {
            ++depth;
        } else if (text[i] == closeChar) {
            if (depth == 1) {
                return i;
            }
            --depth;
        }
    }
    return std::string_view::npos;
}

// The contract two different definitions of one native function allow together. Only the
// members a native contract can carry take part.
contracts::GuestAbiContract MergeAlternativeContracts(const contracts::GuestAbiContract& a,
                                                      const contracts::GuestAbiContract& b) {
    contracts::GuestAbiContract merged;
    merged.GprReadBeforeWriteMask = a.GprReadBeforeWriteMask | b.GprReadBeforeWriteMask;
    merged.GprPossibleWriteMask = a.GprPossibleWriteMask | b.GprPossibleWriteMask;
    merged.GprReturnMask = a.GprReturnMask | b.GprReturnMask;
    merged.FprReadBeforeWriteMask = a.FprReadBeforeWriteMask | b.FprReadBeforeWriteMask;
    merged.FprPossibleWriteMask = a.FprPossibleWriteMask | b.FprPossibleWriteMask;
    merged.FprReturnMask = a.FprReturnMask | b.FprReturnMask;
    merged.CrReadBeforeWriteMask = static_cast<uint8_t>(a.CrReadBeforeWriteMask | b.CrReadBeforeWriteMask);
    merged.CrPossibleWriteMask = static_cast<uint8_t>(a.CrPossibleWriteMask | b.CrPossibleWriteMask);
    merged.ReadsXerBeforeWrite = a.ReadsXerBeforeWrite || b.ReadsXerBeforeWrite;
    merged.MayWriteXer = a.MayWriteXer || b.MayWriteXer;
    merged.ReadsCtrBeforeWrite = a.ReadsCtrBeforeWrite || b.ReadsCtrBeforeWrite;
    merged.MayWriteCtr = a.MayWriteCtr || b.MayWriteCtr;
    merged.ReadsLrBeforeWrite = a.ReadsLrBeforeWrite || b.ReadsLrBeforeWrite;
    merged.MayWriteLr = a.MayWriteLr || b.MayWriteLr;
    merged.BoundaryFlags = a.BoundaryFlags | b.BoundaryFlags;
    return merged;
}

// The compiled patterns that follow one context pointer name through a body.
struct ContextPatterns {
    explicit ContextPatterns(const RuntimeNativePatterns::ContextAccess& texts)
        : Gpr(texts.Gpr, kInvariant),
          Fpr(texts.Fpr, kInvariant),
          Scalars{Regex(texts.Scalars[0], kInvariant), Regex(texts.Scalars[1], kInvariant),
                  Regex(texts.Scalars[2], kInvariant), Regex(texts.Scalars[3], kInvariant)},
          VariableIndex(texts.VariableIndex, kInvariant),
          OtherMember(texts.OtherMember, kInvariant),
          PassedOn(texts.PassedOn, kInvariant),
          Copied(texts.Copied, kInvariant),
          WholeArray(texts.WholeArray, kInvariant),
          AnyUse(texts.AnyUse, kInvariant) {}

    Regex Gpr;
    Regex Fpr;
    std::array<Regex, 4> Scalars;  // cr, xer, ctr, lr
    Regex VariableIndex;
    Regex OtherMember;
    Regex PassedOn;
    Regex Copied;
    Regex WholeArray;
    Regex AnyUse;
};

// A use of the context name that is neither a member access (followed separately) nor a null
// test: dereferencing, indexing, returning, capturing or handing the pointer on in any other way
// lets code we cannot see touch any register.
bool UsesContextOpaquely(std::string_view body, const ContextPatterns& patterns) {
    for (const RegexMatch& use : patterns.AnyUse.Matches(body)) {
        const std::size_t start = use.Index();
        const std::size_t next = SkipBlanks(body, start + use.Length());
        const std::string_view after = body.substr(next);
        if (after.starts_with("->") || after.starts_with("==") || after.starts_with("!=")) {
            continue;
        }
        const std::size_t previous = PreviousNonBlank(body, start);
        if (previous != std::string_view::npos) {
            const std::string_view before = body.substr(0, previous + 1);
            // A member of another object that happens to share the name.
            if (before.ends_with(".") || before.ends_with("->") || before.ends_with("::")) {
                continue;
            }
            if (before.ends_with("==") || before.ends_with("!=") || before.ends_with("(void)")) {
                continue;
            }
            if (before.ends_with("!")) {
                continue;
            }
        }
        return true;
    }
    return false;
}

// Every function definition head of one file, by name, found in one pass. Looking a symbol up
// gives what the first match of RuntimeNativePatterns::FunctionDefinition(symbol) whose body
// closes gives, without compiling and running a pattern over the whole file per symbol (which
// made a file of thousands of registrations quadratic).
//
// Why the two agree: a head's name is followed by "(", which ends the run of return-type
// characters, so a run holds at most one head of a name, and the pattern's lazy return type
// starts at the first letter of the run that holds the name. The pattern's matches never overlap,
// but a head it skips (inside another head's parameter list) shares that head's "{" and so its
// fate.
class DefinitionIndex {
public:
    struct Head {
        std::size_t ReturnStart;  // the return type's first letter, or npos when there is none
        std::size_t NameStart;
        std::size_t ArgumentsStart;
        std::size_t ArgumentsLength;
        std::size_t OpenBrace;
    };

    explicit DefinitionIndex(std::string_view content) {
        static const Regex headPattern(RuntimeNativePatterns::DefinitionHead, kInvariant);
        static const Regex runPattern(RuntimeNativePatterns::ReturnTypeRun, kInvariant);
        const std::vector<RegexMatch> runs = runPattern.Matches(content);
        std::size_t run = 0;
        for (const RegexMatch& match : headPattern.Matches(content)) {
            const RegexGroup name = match.Group("name");
            const RegexGroup arguments = match.Group("args");
            const std::size_t start = name.Index();
            while (run < runs.size() && runs[run].Index() + runs[run].Length() <= start) ++run;
            std::size_t returnStart = std::string_view::npos;
            if (run < runs.size() && runs[run].Index() < start) {
                for (std::size_t i = runs[run].Index(); i < start; ++i) {
                    const char c = content[i];
                    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_') {
                        returnStart = i;
                        break;
                    }
                }
            }
            const std::size_t close = arguments.Index() + arguments.Length();
            heads_[name.Value()].push_back(
                Head{returnStart, start, arguments.Index(), arguments.Length(), content.find('{', close)});
        }
    }

    std::optional<RuntimeNativeGuestEffectAnalyzer::FunctionDefinition> Find(std::string_view content,
                                                                                std::string_view symbol) const {
        const auto found = heads_.find(symbol);
        if (found == heads_.end()) return std::nullopt;
        for (const Head& head : found->second) {
            if (head.ReturnStart == std::string_view::npos) continue;
            const std::size_t close = FindClosing(content, head.OpenBrace, '{', '}');
            if (close == std::string_view::npos) continue;
            RuntimeNativeGuestEffectAnalyzer::FunctionDefinition result;
            result.ReturnRepresentation = Trim(content.substr(head.ReturnStart, head.NameStart - head.ReturnStart));
            result.Arguments = std::string(content.substr(head.ArgumentsStart, head.ArgumentsLength));
            result.Body = std::string(content.substr(head.OpenBrace + 1, close - head.OpenBrace - 1));
            const ContextParameter context = FindContextParameter(result.Arguments);
            if (context.Followable && context.Name) result.ContextName = *context.Name;
            return result;
        }
        return std::nullopt;
    }

private:
    std::unordered_map<std::string_view, std::vector<Head>> heads_;
};

class Scanner {
public:
    const ContextPatterns& PatternsFor(std::string_view contextName) {
        auto found = contextPatterns_.find(contextName);
        if (found == contextPatterns_.end()) {
            found = contextPatterns_
                        .emplace(std::string(contextName), std::make_unique<const ContextPatterns>(
                                                                RuntimeNativePatterns::ContextAccessPatterns(contextName)))
                        .first;
        }
        return *found->second;
    }

    // Definitions are looked up twice for a registration (once to find the signature, once to
    // read the body); they are remembered per file.
    const std::optional<RuntimeNativeGuestEffectAnalyzer::FunctionDefinition>& ExtractFunction(
        std::string_view content, std::string_view symbol) {
        if (!index_ || content.data() != cachedContent_.data() || content.size() != cachedContent_.size()) {
            definitions_.clear();
            cachedContent_ = content;
            index_.emplace(content);
        }
        auto found = definitions_.find(symbol);
        if (found == definitions_.end()) {
            found = definitions_.emplace(std::string(symbol), index_->Find(content, symbol)).first;
        }
        return found->second;
    }

    std::optional<contracts::GuestAbiContract> AnalyzeRegisteredFunction(std::string_view content,
                                                                         std::string_view symbol,
                                                                         std::string_view returnType,
                                                                         std::string_view parameters) {
        const auto& definition = ExtractFunction(content, symbol);
        if (!definition) {
            return std::nullopt;
        }
        // The body is read with the definition's own parameter names (a declaration may name the
        // context differently). Where either side hands over the context in a form the scan cannot
        // follow, or only one side has it at all (another overload, perhaps), nothing precise can
        // be said.
        const ContextParameter declared = FindContextParameter(parameters);
        const ContextParameter defined = FindContextParameter(definition->Arguments);
        if (!declared.Followable || !defined.Followable || declared.Present != defined.Present) {
            return RuntimeNativeGuestEffectAnalyzer::CompleteContextContract(
                RuntimeNativeGuestEffectAnalyzer::AnalyzeBoundaryFlags(definition->Body));
        }
        if (defined.Name) {
            return AnalyzeContextBody(definition->Body, *defined.Name);
        }
        const Flags flags = RuntimeNativeGuestEffectAnalyzer::AnalyzeBoundaryFlags(definition->Body);
        if (contracts::HasFlag(flags, Flags::FullSynchronizationFence)) {
            return RuntimeNativeGuestEffectAnalyzer::CompleteContextContract(flags);
        }
        return SignatureContract(returnType, parameters, flags);
    }

    contracts::GuestAbiContract AnalyzeContextBody(std::string_view body, std::string_view contextName) {
        const ContextPatterns& patterns = PatternsFor(contextName);
        Flags flags = Flags::None;
        uint32_t gprRead = 0;
        uint32_t gprWrite = 0;
        uint32_t fprRead = 0;
        uint32_t fprWrite = 0;
        const auto analyzeIndexed = [&](const Regex& pattern, uint32_t& readMask, uint32_t& writeMask) {
            for (const RegexMatch& match : pattern.Matches(body)) {
                int32_t index = 0;
                if (!TryParseInt32(match.Group("index").Value(), index) || index < 0 || index > 31) {
                    flags |= Flags::FullSynchronizationFence;
                    continue;
                }
                const auto access =
                    RuntimeNativeGuestEffectAnalyzer::ClassifyAccess(body, match.Index(), match.Index() + match.Length());
                const uint32_t bit = 1u << (static_cast<uint32_t>(index) & 31u);
                if (access.Escapes) {
                    flags |= Flags::FullSynchronizationFence;
                }
                if (access.Read) {
                    readMask |= bit;
                }
                if (access.Write) {
                    writeMask |= bit;
                }
            }
        };
        analyzeIndexed(patterns.Gpr, gprRead, gprWrite);
        analyzeIndexed(patterns.Fpr, fprRead, fprWrite);

        std::array<bool, 4> scalarRead{};
        std::array<bool, 4> scalarWrite{};
        for (std::size_t i = 0; i < patterns.Scalars.size(); ++i) {
            for (const RegexMatch& match : patterns.Scalars[i].Matches(body)) {
                const auto access =
                    RuntimeNativeGuestEffectAnalyzer::ClassifyAccess(body, match.Index(), match.Index() + match.Length());
                if (access.Escapes) {
                    flags |= Flags::FullSynchronizationFence;
                }
                scalarRead[i] = scalarRead[i] || access.Read;
                scalarWrite[i] = scalarWrite[i] || access.Write;
            }
        }

        if (patterns.VariableIndex.IsMatch(body) || patterns.OtherMember.IsMatch(body) ||
            patterns.PassedOn.IsMatch(body) || patterns.Copied.IsMatch(body) || patterns.WholeArray.IsMatch(body) ||
            UsesContextOpaquely(body, patterns)) {
            flags |= Flags::FullSynchronizationFence;
        }
        flags |= RuntimeNativeGuestEffectAnalyzer::AnalyzeBoundaryFlags(body);
        if (contracts::HasFlag(flags, Flags::FullSynchronizationFence)) {
            return RuntimeNativeGuestEffectAnalyzer::CompleteContextContract(flags);
        }
        contracts::GuestAbiContract contract;
        contract.GprReadBeforeWriteMask = gprRead;
        contract.GprPossibleWriteMask = gprWrite;
        contract.GprReturnMask = gprWrite & 0x18u;
        contract.FprReadBeforeWriteMask = fprRead;
        contract.FprPossibleWriteMask = fprWrite;
        contract.FprReturnMask = fprWrite & 0x2u;
        contract.CrReadBeforeWriteMask = scalarRead[0] ? 0xFF : 0;
        contract.CrPossibleWriteMask = scalarWrite[0] ? 0xFF : 0;
        contract.ReadsXerBeforeWrite = scalarRead[1];
        contract.MayWriteXer = scalarWrite[1];
        contract.ReadsCtrBeforeWrite = scalarRead[2];
        contract.MayWriteCtr = scalarWrite[2];
        contract.ReadsLrBeforeWrite = scalarRead[3];
        contract.MayWriteLr = scalarWrite[3];
        contract.BoundaryFlags = flags;
        return contract;
    }

private:
    // The effect of a native function that never sees the CPU context: its arguments arrive in
    // r3..r10 and f1..f13 (further arguments through the stack, so r1), its result goes
    // to r3 or f1.
    static contracts::GuestAbiContract SignatureContract(std::string_view returnType, std::string_view parameters,
                                                         Flags flags) {
        uint32_t gprBits = 0;
        uint32_t fprBits = 0;
        uint32_t nextGpr = 3;
        uint32_t nextFpr = 1;
        for (const std::string_view parameter : NativeSourceParsing::ValueParameters(parameters)) {
            if (NativeSourceParsing::IsFloatingPointValueArgument(parameter)) {
                // Beyond f13 a floating-point argument goes to the stack, read through r1.
                fprBits |= nextFpr <= 13 ? 1u << nextFpr : 0u;
                gprBits |= nextFpr <= 13 ? 0u : 1u << 1;
                ++nextFpr;
            } else {
                gprBits |= nextGpr <= 10 ? 1u << nextGpr : 1u << 1;
                ++nextGpr;
            }
        }
        const std::string_view trimmedReturn = TrimView(returnType);
        const bool returnsVoid = VoidReturnPattern().IsMatch(trimmedReturn);
        const bool returnsFloat = !returnsVoid && FloatReturnPattern().IsMatch(trimmedReturn);
        const uint32_t gprResult = returnsVoid || returnsFloat ? 0 : 0x8u;
        const uint32_t fprResult = returnsFloat ? 0x2u : 0;
        contracts::GuestAbiContract contract;
        contract.GprReadBeforeWriteMask = gprBits;
        contract.GprPossibleWriteMask = gprResult;
        contract.GprReturnMask = gprResult;
        contract.FprReadBeforeWriteMask = fprBits;
        contract.FprPossibleWriteMask = fprResult;
        contract.FprReturnMask = fprResult;
        contract.BoundaryFlags = flags;
        return contract;
    }

    std::map<std::string, std::unique_ptr<const ContextPatterns>, std::less<>> contextPatterns_;
    std::string_view cachedContent_;
    std::optional<DefinitionIndex> index_;
    std::map<std::string, std::optional<RuntimeNativeGuestEffectAnalyzer::FunctionDefinition>, std::less<>>
        definitions_;
};

// The effect set under construction. A second contract for an address (an override in one file
// and a registration in another, say) is merged with the first: either body may be the one that
// runs.
class EffectSetBuilder {
public:
    void Add(uint32_t address, const contracts::GuestAbiContract& contract, bool precise) {
        auto found = contracts_->find(address);
        if (found != contracts_->end()) {
            const contracts::GuestAbiContract merged = MergeAlternativeContracts(found->second, contract);
            precise = precise && precise_->contains(address) &&
                      !contracts::HasFlag(merged.BoundaryFlags, Flags::FullSynchronizationFence);
            found->second = merged;
        } else {
            contracts_->emplace(address, contract);
        }
        if (precise) {
            precise_->insert(address);
            conservative_->erase(address);
        } else {
            conservative_->insert(address);
            precise_->erase(address);
        }
    }

    void AddConservative(uint32_t address) {
        Add(address, RuntimeNativeGuestEffectAnalyzer::CompleteContextContract(Flags::None), false);
    }

    void AddAnalyzed(uint32_t address, const std::optional<contracts::GuestAbiContract>& contract) {
        if (contract) {
            Add(address, *contract, !contracts::HasFlag(contract->BoundaryFlags, Flags::FullSynchronizationFence));
        } else {
            AddConservative(address);
        }
    }

    RuntimeNativeGuestEffectSet Build() { return {std::move(contracts_), std::move(precise_), std::move(conservative_)}; }

private:
    std::shared_ptr<RuntimeNativeGuestEffectSet::ContractMap> contracts_ =
        std::make_shared<RuntimeNativeGuestEffectSet::ContractMap>();
    std::shared_ptr<RuntimeNativeGuestEffectSet::AddressSet> precise_ =
        std::make_shared<RuntimeNativeGuestEffectSet::AddressSet>();
    std::shared_ptr<RuntimeNativeGuestEffectSet::AddressSet> conservative_ =
        std::make_shared<RuntimeNativeGuestEffectSet::AddressSet>();
};

uint32_t ParseAddressGroup(const RegexMatch& match) {
    return ir::GuestTargetParser::ParseHexAddress(match.Group("address").Value());
}

}  // namespace

RuntimeNativeGuestEffectSet RuntimeNativeGuestEffectAnalyzer::AnalyzeSources(std::span<const NativeSourceFile> files) {
    Scanner scanner;
    EffectSetBuilder effects;
    for (const NativeSourceFile& file : files) {
        const std::string_view content = file.Content;
        std::set<uint32_t> overridden;
        for (const RegexMatch& match : OverridePattern().Matches(content)) {
            const uint32_t address = ParseAddressGroup(match);
            overridden.insert(address);
            const std::string_view symbol = match.Group("symbol").Value();
            const auto signature = TryParseStubTail(match.Group("tail").Value(), match.Group("void").Success());
            effects.AddAnalyzed(address, signature ? scanner.AnalyzeRegisteredFunction(content, symbol,
                                                                                       signature->ReturnType,
                                                                                       signature->Parameters)
                                                   : std::nullopt);
        }
        // A registration whose call is cut off by the end of the file registers nothing (the index
        // builder reads it the same way), so it has no effect to describe either.
        std::optional<ParenthesisIndex> parentheses;
        const auto complete = [&](const RegexMatch& match) {
            if (!parentheses) parentheses.emplace(content);
            return parentheses->ClosesFrom(match.Index());
        };
        for (const RegexMatch& match : RegistrationPattern().Matches(content)) {
            const uint32_t address = ParseAddressGroup(match);
            if (overridden.contains(address) || !complete(match)) {
                continue;
            }
            const std::string_view symbol = match.Group("symbol").Value();
            const auto& definition = scanner.ExtractFunction(content, symbol);
            effects.AddAnalyzed(address, definition ? scanner.AnalyzeRegisteredFunction(content, symbol,
                                                                                        definition->ReturnRepresentation,
                                                                                        definition->Arguments)
                                                    : std::nullopt);
        }
        for (const RegexMatch& match : FatalStubPattern().Matches(content)) {
            if (complete(match)) effects.AddConservative(ParseAddressGroup(match));
        }
    }
    return effects.Build();
}

contracts::GuestCallBoundaryFlags RuntimeNativeGuestEffectAnalyzer::AnalyzeBoundaryFlags(std::string_view body) {
    Flags flags = Flags::None;
    for (const BoundaryWords& list : BoundaryWordLists()) {
        if (list.Words.IsMatch(body)) {
            flags |= list.Implied;
        }
    }
    return flags;
}

contracts::GuestAbiContract RuntimeNativeGuestEffectAnalyzer::CompleteContextContract(
    contracts::GuestCallBoundaryFlags flags) {
    contracts::GuestAbiContract contract;
    contract.GprReadBeforeWriteMask = 0xFFFFFFFFu;
    contract.GprPossibleWriteMask = 0xFFFFFFFFu;
    contract.GprReturnMask = 0x18u;
    contract.FprReadBeforeWriteMask = 0xFFFFFFFFu;
    contract.FprPossibleWriteMask = 0xFFFFFFFFu;
    contract.FprReturnMask = 0x2u;
    contract.CrReadBeforeWriteMask = 0xFF;
    contract.CrPossibleWriteMask = 0xFF;
    contract.ReadsXerBeforeWrite = true;
    contract.MayWriteXer = true;
    contract.ReadsCtrBeforeWrite = true;
    contract.MayWriteCtr = true;
    contract.ReadsLrBeforeWrite = true;
    contract.MayWriteLr = true;
    contract.BoundaryFlags = flags | Flags::FullSynchronizationFence;
    return contract;
}

std::optional<RuntimeNativeGuestEffectAnalyzer::StubSignature> RuntimeNativeGuestEffectAnalyzer::TryParseStubTail(
    std::string_view tail, bool isVoid) {
    StubSignature signature{"void", ""};
    std::size_t position = 0;
    if (!isVoid) {
        const std::size_t comma = NativeSourceParsing::FindTopLevelComma(tail);
        if (comma == std::string_view::npos) {
            return std::nullopt;
        }
        signature.ReturnType = Trim(tail.substr(0, comma));
        position = comma + 1;
    }
    // White space in the .NET sense; the ASCII blanks are the ones that occur in C++ sources.
    while (position < tail.size() && IsBlank(tail[position])) {
        ++position;
    }
    if (position >= tail.size() || tail[position] != '(') {
        return std::nullopt;
    }
    const std::size_t close = FindClosing(tail, position, '(', ')');
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    signature.Parameters = std::string(tail.substr(position + 1, close - position - 1));
    return signature;
}

std::optional<RuntimeNativeGuestEffectAnalyzer::FunctionDefinition> RuntimeNativeGuestEffectAnalyzer::TryExtractFunction(
    std::string_view content, std::string_view symbol) {
    Scanner scanner;
    return scanner.ExtractFunction(content, symbol);
}

std::optional<contracts::GuestAbiContract> RuntimeNativeGuestEffectAnalyzer::TryAnalyzeRegisteredFunction(
    std::string_view content, std::string_view symbol, std::string_view returnType, std::string_view parameters) {
    Scanner scanner;
    return scanner.AnalyzeRegisteredFunction(content, symbol, returnType, parameters);
}

contracts::GuestAbiContract RuntimeNativeGuestEffectAnalyzer::AnalyzeContextBody(std::string_view body,
                                                                                 std::string_view contextName) {
    Scanner scanner;
    return scanner.AnalyzeContextBody(body, contextName);
}

RuntimeNativeGuestEffectAnalyzer::Access RuntimeNativeGuestEffectAnalyzer::ClassifyAccess(std::string_view body,
                                                                                          std::size_t start,
                                                                                          std::size_t end) {
    Access access;

    // What stands before the access: taking its address, a prefix increment or decrement, or
    // binding a reference to it lets the register change where we cannot see it.
    const std::size_t previous = PreviousNonBlank(body, start);
    if (previous != std::string_view::npos) {
        const char c = body[previous];
        const char beforeC = previous > 0 ? body[previous - 1] : '\0';
        if ((c == '+' && beforeC == '+') || (c == '-' && beforeC == '-')) {
            access.Escapes = true;
        } else if (c == '&' && beforeC != '&') {
            // Unary "&" unless an operand ends right before it ("mask & ctx->gpr[3]").
            const std::size_t operand = PreviousNonBlank(body, previous);
            bool binary = false;
            if (operand != std::string_view::npos) {
                const char o = body[operand];
                if (o == ')' || o == ']') {
                    binary = true;
                } else if (IsIdentifierChar(o)) {
                    const std::string_view word =
                        body.substr(IdentifierStart(body, operand), operand + 1 - IdentifierStart(body, operand));
                    binary = word != "return" && word != "co_return" && word != "co_yield" && word != "throw" &&
                             word != "case";
                }
            }
            access.Escapes = !binary;
        } else if (c == '=' && beforeC != '\0' && std::string_view("=!<>+-*/%&|^").find(beforeC) == std::string_view::npos) {
            // "T& name = ctx->..." binds a reference (a plain assignment with a name after '&').
            std::size_t nameEnd = PreviousNonBlank(body, previous);
            if (nameEnd != std::string_view::npos && IsIdentifierChar(body[nameEnd])) {
                const std::size_t nameStart = IdentifierStart(body, nameEnd);
                const std::size_t amp = PreviousNonBlank(body, nameStart);
                if (IsIdentifierStart(body[nameStart]) && amp != std::string_view::npos && body[amp] == '&') {
                    access.Escapes = true;
                }
            }
        }
    }
    if (access.Escapes) {
        access.Read = true;
        access.Write = true;
        return access;
    }

    // Step over the rest of a member chain the pattern stopped before ("ctx->fpr[1].ps[1]"): an
    // assignment to such a part changes only part of the register, which is a read and a write.
    std::size_t position = end;
    bool chained = false;
    while (true) {
        const std::size_t next = SkipBlanks(body, position);
        if (next < body.size() && body[next] == '[') {
            const std::size_t close = FindClosing(body, next, '[', ']');
            if (close == std::string_view::npos) {
                break;
            }
            position = close + 1;
            chained = true;
            continue;
        }
        std::size_t member = std::string_view::npos;
        if (next < body.size() && body[next] == '.') {
            member = next + 1;
        } else if (body.substr(next).starts_with("->")) {
            member = next + 2;
        }
        if (member == std::string_view::npos) {
            break;
        }
        member = SkipBlanks(body, member);
        if (member >= body.size() || !IsIdentifierStart(body[member])) {
            break;
        }
        while (member < body.size() && IsIdentifierChar(body[member])) {
            ++member;
        }
        position = member;
        chained = true;
    }

    const std::string_view rest = body.substr(SkipBlanks(body, position));
    static constexpr std::array<std::string_view, 12> compound{"<<=", ">>=", "*=", "+=", "-=", "/=",
                                                               "%=",  "|=",  "&=", "^=", "++", "--"};
    for (const std::string_view op : compound) {
        if (rest.starts_with(op)) {
            access.Read = true;
            access.Write = true;
            return access;
        }
    }
    if (rest.starts_with("(")) {
        // A member function called on the register may change it.
        access.Read = true;
        access.Write = true;
        return access;
    }
    if (rest.starts_with("=") && !rest.starts_with("==")) {
        access.Write = true;
        access.Read = chained;
        return access;
    }
    access.Read = true;
    return access;
}

}  // namespace kavrel::core::analysis::native
