/*
 * Keeps the guest GPRs and FPRs of one emitted function, and optionally CR, XER and CTR, in C++
 * locals and rewrites the function's text to use them. CollectLeafRegisterCacheRegisters gathers
 * from the IR every register an instruction reads or writes, plus the written subset;
 * BuildLeafRegisterCacheInitializers picks those live at entry, which are loaded from ctx while
 * the rest start at zero. ApplyLeafRegisterCache then works on the finished C++ text: it renames
 * ctx slots to locals, prunes registers the renamed text no longer names, inserts declarations
 * after the opening brace and writes changed registers back to ctx before each bare return. The
 * cache and initializers must be built before the text pass.
 */
#include "core/codegen/LeafRegisterCache.h"

#include <array>
#include <vector>

#include "core/Text.h"
#include "core/analysis/contracts/GuestHelperEffectCatalog.h"
#include "core/codegen/EmissionText.h"
#include "core/codegen/RegisterAccess.h"
#include "core/codegen/RegisterLiveness.h"
#include "core/codegen/SaveRestoreThunkWriter.h"
#include "core/codegen/TranslationUnitLayout.h"
#include "core/ir/GuestTargetParser.h"

namespace kavrel::core::codegen {

namespace {

using ContractMap = translation::TranslationOptions::ContractMap;

// "r"/"R" or "f"/"F" followed by a decimal number 0 to 31, after the SSA suffix is dropped.
// The register cache and its liveness compare register names without regard to case.
bool TryParseRegister(std::string_view name, char letter, int& index) {
    // Only two or three characters are accepted, so r3 and f31 parse while r100 and cr0 fail; a
    // leading zero is allowed, so r07 gives 7. Values above 31, such as r32, are rejected.
    const std::string_view base = RegisterAccess::GetRegisterBaseName(TrimView(name));
    if (base.size() < 2 || base.size() > 3 || ToLowerAscii(base[0]) != letter) return false;
    int value = 0;
    for (std::size_t i = 1; i < base.size(); ++i) {
        if (base[i] < '0' || base[i] > '9') return false;
        value = value * 10 + (base[i] - '0');
    }
    if (value > 31) return false;
    index = value;
    return true;
}

// GPRs in the low word, FPRs in the high word.
using RegisterBits = std::uint64_t;

// Names that are neither GPR nor FPR, such as lr, ctr or CR fields, give no bit, so the sets built
// here never include them. For example f2 maps to bit 34.
RegisterBits BitOf(std::string_view name) {
    int n = 0;
    if (TryParseRegister(name, 'r', n)) return RegisterBits{1} << n;
    if (TryParseRegister(name, 'f', n)) return RegisterBits{1} << (32 + n);
    return 0;
}

RegisterBits ValueBits(const ir::IrValue& value) {
    return value.IsRegister() && value.RegisterName ? BitOf(*value.RegisterName) : 0;
}

RegisterBits Masks(std::uint32_t gprs, std::uint32_t fprs) {
    return static_cast<RegisterBits>(gprs) | (static_cast<RegisterBits>(fprs) << 32);
}

// Covers the thunk's FirstRegister through register 31 of its class: FirstRegister 14 gives ~((1
// << 14) - 1) = 0xFFFFC000, r14 to r31, and zero or less gives all 32. FPR thunks place the mask
// in the high word.
RegisterBits ThunkRange(const InlineGuestThunkSpec& spec) {
    const std::uint32_t mask = spec.FirstRegister <= 0 ? 0xFFFFFFFFu : ~((1u << spec.FirstRegister) - 1u);
    const bool fpr = spec.Kind == InlineGuestThunkKind::SaveFpr || spec.Kind == InlineGuestThunkKind::RestoreFpr;
    return fpr ? Masks(0, mask) : Masks(mask, 0);
}

bool IsSaveThunk(const InlineGuestThunkSpec& spec) {
    return spec.Kind == InlineGuestThunkKind::SaveGpr || spec.Kind == InlineGuestThunkKind::SaveFpr;
}

// What a call to guest code reads and writes: the callee's contract when it is known and crosses
// no full synchronisation fence, otherwise every register.
void GuestCallEffects(std::uint32_t address, bool isAddress, const ContractMap* contracts, RegisterBits& uses,
                      RegisterBits& defs) {
    if (isAddress && contracts != nullptr) {
        if (const auto it = contracts->find(address);
            it != contracts->end() && !it->second.HasFullSynchronizationFence()) {
            uses = Masks(it->second.GprReadBeforeWriteMask, it->second.FprReadBeforeWriteMask);
            defs = Masks(it->second.GprPossibleWriteMask, it->second.FprPossibleWriteMask);
            return;
        }
    }
    // Without a usable contract the call reads and writes all 64 tracked bits, which puts every
    // GPR and FPR into the cache.
    uses = defs = ~RegisterBits{0};
}

struct CallEffect {
    RegisterBits Reads = 0;
    RegisterBits Writes = 0;
    // Registers read through the call's argument list (not collected for guest calls).
    RegisterBits ArgumentReads = 0;
    // A helper's hidden FPR effects.
    RegisterBits HelperFprReads = 0;
    RegisterBits HelperFprWrites = 0;
};

// A destination counts as written whatever the target kind. Targets are tried in order: a known
// save/restore thunk address, then any other guest target, then a runtime helper described by
// GuestHelperEffectCatalog; the first that applies decides the result.
CallEffect EffectOf(const ir::IrCall& call, const ContractMap* contracts) {
    CallEffect effect;
    for (const ir::IrValue& argument : *call.Arguments) effect.ArgumentReads |= ValueBits(argument);
    if (!IsNullOrWhiteSpace(call.Destination)) effect.Writes |= BitOf(call.Destination);
    std::uint32_t address = 0;
    const bool isAddress = ir::GuestTargetParser::TryParseAddress(call.Target, address);
    InlineGuestThunkSpec spec;
    if (isAddress && SaveRestoreThunkWriter::TryGetInlineGuestThunkSpec(address, spec)) {
        (IsSaveThunk(spec) ? effect.Reads : effect.Writes) |= ThunkRange(spec);
        effect.ArgumentReads = 0;
        return effect;
    }
    // isAddress stays false for a guest target that is not a parsed address, so GuestCallEffects
    // gives such a call every register.
    if (isAddress || ir::GuestTargetParser::IsGuestCallTarget(call.Target)) {
        RegisterBits uses = 0;
        RegisterBits defs = 0;
        GuestCallEffects(address, isAddress, contracts, uses, defs);
        effect.Reads |= uses;
        effect.Writes |= defs;
        return effect;
    }
    // A helper's GPR effects join Reads and Writes directly, while its FPR effects are kept in the
    // Helper fields; ReadsAndWrites adds both.
    const auto helper = analysis::contracts::GuestHelperEffectCatalog::Analyze(call);
    effect.Reads |= Masks(helper.GprReadMask, 0);
    effect.Writes |= Masks(helper.GprWriteMask, 0);
    effect.HelperFprReads = Masks(0, helper.FprReadMask);
    effect.HelperFprWrites = Masks(0, helper.FprWriteMask);
    return effect;
}

// The registers one instruction reads and writes, as the cache collects them.
void ReadsAndWrites(const ir::IrInstruction& instruction, const ContractMap* contracts, RegisterBits& reads,
                    RegisterBits& writes) {
    // Each record kind reports only the GPR and FPR names it mentions; kinds not listed, such as
    // comments and undefined instructions, leave both masks zero.
    reads = writes = 0;
    ir::IrVisit(
        [&](const auto& record) {
            using T = std::decay_t<decltype(record)>;
            if constexpr (std::is_same_v<T, ir::IrAssign>) {
                reads = ValueBits(record.Value);
                writes = BitOf(record.Destination);
            } else if constexpr (std::is_same_v<T, ir::IrBinary>) {
                reads = ValueBits(record.Left) | ValueBits(record.Right);
                writes = BitOf(record.Destination);
            } else if constexpr (std::is_same_v<T, ir::IrLoad>) {
                reads = BitOf(record.Address.Base);
                writes = BitOf(record.Destination);
            } else if constexpr (std::is_same_v<T, ir::IrStore>) {
                reads = BitOf(record.Address.Base) | ValueBits(record.Source);
            } else if constexpr (std::is_same_v<T, ir::IrResolveGuestMemoryRange>) {
                reads = ValueBits(record.Base);
            } else if constexpr (std::is_same_v<T, ir::IrResolvedLoad>) {
                reads = BitOf(record.OriginalAddress.Base);
                writes = BitOf(record.Destination);
            } else if constexpr (std::is_same_v<T, ir::IrResolvedStore>) {
                reads = BitOf(record.OriginalAddress.Base) | ValueBits(record.Source);
            } else if constexpr (std::is_same_v<T, ir::IrResolvedPsqLoad>) {
                reads = ValueBits(record.OriginalAddress);
                writes = BitOf(record.Destination);
            } else if constexpr (std::is_same_v<T, ir::IrResolvedPsqStore>) {
                reads = ValueBits(record.OriginalAddress) | ValueBits(record.Source);
            } else if constexpr (std::is_same_v<T, ir::IrResolvedLoadPair>) {
                reads = BitOf(record.FirstOriginalAddress.Base) | BitOf(record.SecondOriginalAddress.Base);
                writes = BitOf(record.FirstDestination) | BitOf(record.SecondDestination);
            } else if constexpr (std::is_same_v<T, ir::IrResolvedStorePair>) {
                reads = BitOf(record.FirstOriginalAddress.Base) | BitOf(record.SecondOriginalAddress.Base) |
                        ValueBits(record.FirstSource) | ValueBits(record.SecondSource);
            } else if constexpr (std::is_same_v<T, ir::IrCall>) {
                const CallEffect effect = EffectOf(record, contracts);
                std::uint32_t address = 0;
                // The guest test repeats EffectOf's, so argument registers are added only for
                // helper calls; for a thunk they were already cleared.
                const bool guest = ir::GuestTargetParser::TryParseAddress(record.Target, address) ||
                                   ir::GuestTargetParser::IsGuestCallTarget(record.Target);
                // A guest call's arguments are not read: its effect masks stand for them.
                reads = effect.Reads | effect.HelperFprReads;
                writes = effect.Writes | effect.HelperFprWrites;
                if (!guest) reads |= effect.ArgumentReads;
            } else if constexpr (std::is_same_v<T, ir::IrIndirectCall>) {
                reads = ValueBits(record.Target);
                for (const ir::IrValue& argument : *record.Arguments) reads |= ValueBits(argument);
                if (!IsNullOrWhiteSpace(record.Destination)) writes = BitOf(record.Destination);
            } else if constexpr (std::is_same_v<T, ir::IrIndirectJump>) {
                reads = ValueBits(record.Target);
            } else if constexpr (std::is_same_v<T, ir::IrPhi>) {
                // Every phi source counts as a read and the phi destination as a write.
                for (const auto& [label, source] : *record.Sources) reads |= BitOf(source);
                writes = BitOf(record.Destination);
            } else if constexpr (std::is_same_v<T, ir::IrReturn>) {
                if (record.Value) reads = ValueBits(*record.Value);
            } else if constexpr (std::is_same_v<T, ir::IrBranch>) {
                reads = BitOf(record.ConditionRegister);
            } else if constexpr (std::is_same_v<T, ir::IrJumpTable>) {
                reads = BitOf(record.Selector);
            } else if constexpr (std::is_same_v<T, ir::IrSetCrField>) {
                reads = ValueBits(record.Left) | ValueBits(record.Right);
            }
        },
        instruction);
}

// Bit n below 32 is GPR n, and bit n from 32 up is FPR n - 32; the sets keep the numbers sorted.
void AddBits(RegisterBits bits, std::set<int>& gprs, std::set<int>& fprs) {
    for (int n = 0; n < 64; ++n) {
        if ((bits >> n) & 1u) (n < 32 ? gprs : fprs).insert(n % 32);
    }
}

// Formats as "[1, 2, 31]", or "[]" for an empty set.
std::string JoinSet(const std::set<int>& values) {
    std::string text = "[";
    for (const int value : values) {
        if (text.size() > 1) text.append(", ");
        text.append(std::to_string(value));
    }
    return text + "]";
}

bool StartsWithAny(std::string_view text, std::initializer_list<std::string_view> prefixes) {
    for (const std::string_view prefix : prefixes) {
        if (text.starts_with(prefix)) return true;
    }
    return false;
}

// What the unit does with cr, xer and ctr: a register is needed where the unit names its local or
// its context field or passes the context to a helper that reaches it, and written where it
// assigns the field or calls a helper that sets it.
struct SpecialRegisterUse {
    bool NeedsCr = false;
    bool NeedsXer = false;
    bool NeedsCtr = false;
    bool WritesCr = false;
    bool WritesXer = false;
    bool WritesCtr = false;
};

// One walk over the "cached_" and "ctx" names of the unit instead of a search per spelling.
SpecialRegisterUse ScanSpecialRegisterUse(std::string_view text) {
    constexpr std::string_view Local = "cached_";
    constexpr std::string_view Context = "ctx";
    SpecialRegisterUse use;
    // Any cached_cr, cached_xer or cached_ctr already in the text marks that register needed
    // without marking it written.
    for (std::size_t at = text.find(Local); at != std::string_view::npos; at = text.find(Local, at + 1)) {
        const std::string_view rest = text.substr(at + Local.size());
        use.NeedsCr = use.NeedsCr || rest.starts_with("cr");
        use.NeedsXer = use.NeedsXer || rest.starts_with("xer");
        use.NeedsCtr = use.NeedsCtr || rest.starts_with("ctr");
    }
    for (std::size_t at = text.find(Context); at != std::string_view::npos; at = text.find(Context, at + 1)) {
        const std::string_view before = text.substr(0, at);
        const std::string_view rest = text.substr(at + Context.size());
        // ctx followed by a comma is taken as a helper's context argument; only SetCR, SetCRFloat
        // and GetCRBit are recognised, and only the two setters count as writes to CR.
        if (rest.starts_with(",")) {
            const bool setCr = before.ends_with("SetCR(");
            const bool setCrFloat = before.ends_with("SetCRFloat(");
            use.NeedsCr = use.NeedsCr || setCr || setCrFloat || before.ends_with("GetCRBit(");
            // SetCR's resident form also takes the xer local (its summary-overflow bit).
            use.NeedsXer = use.NeedsXer || setCr;
            use.WritesCr = use.WritesCr || setCr || setCrFloat;
        } else if (rest.starts_with("->cr")) {
            use.NeedsCr = true;
            use.WritesCr = use.WritesCr || StartsWithAny(rest.substr(4), {" =", " |=", " &=", " ^="});
        } else if (rest.starts_with("->xer")) {
            use.NeedsXer = true;
            use.WritesXer = use.WritesXer || StartsWithAny(rest.substr(5), {" =", " |=", " &=", " ^="});
        } else if (rest.starts_with("->ctr")) {
            use.NeedsCtr = true;
            use.WritesCtr = use.WritesCtr || StartsWithAny(rest.substr(5), {" =", " +=", " -=", " |=", " &=", " ^="});
        }
    }
    return use;
}

// Each context slot of a cached register (`prefix` + the number without leading zeros + "]") becomes
// `local` + the number, in one pass over the text instead of one per register. The closing bracket
// is part of a slot, so register 1 never matches inside 10; slots of different registers never
// overlap and no local contains the prefix, so the order of the renames never mattered.
std::string RenameCachedSlots(std::string_view text, std::string_view prefix, const std::set<int>& cached,
                              std::string_view local) {
    std::string result;
    result.reserve(text.size());
    std::size_t copied = 0;
    for (std::size_t found = text.find(prefix); found != std::string_view::npos;
         found = text.find(prefix, found + 1)) {
        const std::size_t first = found + prefix.size();
        std::size_t end = first;
        int number = 0;
        // At most nine digits are read, so the number stays below 10^9 and fits an int.
        while (end < text.size() && end - first < 9 && text[end] >= '0' && text[end] <= '9') {
            number = number * 10 + (text[end] - '0');
            ++end;
        }
        // A number needs one to nine digits and no leading zero unless it is the single digit 0,
        // so ctx->gpr[03] and ctx->gpr[i] stay as they are. With 3 cached, ctx->gpr[3] becomes
        // cached_r3, and copied moves past the closing bracket so it is dropped.
        const bool spelled = end > first && (end - first == 1 || text[first] != '0');
        if (!spelled || end == text.size() || text[end] != ']' || !cached.contains(number)) continue;
        result.append(text.substr(copied, found - copied)).append(local).append(text.substr(first, end - first));
        copied = end + 1;
    }
    result.append(text.substr(copied));
    return result;
}

bool ContinuesIdentifier(char c) {
    const auto u = static_cast<unsigned char>(c);
    // A byte of a multi-byte UTF-8 sequence belongs to a letter or digit of the identifier.
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || u >= 0x80;
}

}  // namespace

// Spells each set through JoinSet and the flag as True or False.
std::string LeafRegisterCache::ToString() const {
    return "LeafRegisterCache { Gprs = " + JoinSet(Gprs) + ", Fprs = " + JoinSet(Fprs) +
           ", WrittenGprs = " + JoinSet(WrittenGprs) + ", WrittenFprs = " + JoinSet(WrittenFprs) +
           ", CacheSpecialRegisters = " + (CacheSpecialRegisters ? "True" : "False") + " }";
}

std::string LeafRegisterCacheInitializers::ToString() const {
    return "LeafRegisterCacheInitializers { Gprs = " + JoinSet(Gprs) + ", Fprs = " + JoinSet(Fprs) + " }";
}

// Unions the reads and writes of every instruction of every block; the written subset later drives
// the write-back. One guest call without a contract is enough to put all 32 GPRs and all 32 FPRs
// in both sets.
LeafRegisterCache LeafRegisterCacheWriter::CollectLeafRegisterCacheRegisters(const ir::IrFunction& function,
                                                                             const ContractMap* contracts) {
    LeafRegisterCache cache;
    RegisterBits all = 0;
    RegisterBits written = 0;
    for (const auto& block : *function.Blocks) {
        for (const auto& instruction : *block.Instructions) {
            RegisterBits reads = 0;
            RegisterBits writes = 0;
            ReadsAndWrites(instruction, contracts, reads, writes);
            all |= reads | writes;
            written |= writes;
        }
    }
    AddBits(all, cache.Gprs, cache.Fprs);
    AddBits(written, cache.WrittenGprs, cache.WrittenFprs);
    return cache;
}

LeafRegisterCacheInitializers LeafRegisterCacheWriter::BuildLeafRegisterCacheInitializers(
    const ir::IrFunction& function, const analysis::ssa::IrCfg& cfg, const LeafRegisterCache& cache,
    const ContractMap* contracts) {
    if (cache.IsEmpty()) return {};
    // The write-back before each return uses the written registers.
    const ReturnFlushRegisters flush{cache.WrittenGprs, cache.WrittenFprs};
    // Counting the write-back as a read of each written register means a register written on only
    // some paths is still loaded at entry, so the write-back on the other paths stores its
    // incoming value rather than zero.
    const RegisterLiveness liveness = RegisterLivenessAnalysis::ComputeRegisterLiveness(function, cfg, flush, contracts);
    LeafRegisterCacheInitializers initializers;
    // The graph is the function's own, so its index is the block's position.
    const int entry = cfg.IndexOf(function.EntryLabel);
    // If the entry label is not in the graph or lies past the liveness data, no register is loaded
    // from ctx and every local starts at zero.
    if (entry < 0 || static_cast<std::size_t>(entry) >= liveness.BlockCount()) return initializers;
    // Only cached registers live on entry to the entry block are loaded from ctx.
    for (const int n : cache.Gprs) {
        if (liveness.IsLiveIn(entry, RegisterAccess::GprRegisterName(n))) initializers.Gprs.insert(n);
    }
    for (const int n : cache.Fprs) {
        if (liveness.IsLiveIn(entry, RegisterAccess::FprRegisterName(n))) initializers.Fprs.insert(n);
    }
    return initializers;
}

// Replaces every non-overlapping occurrence from left to right, resuming after each match so
// inserted text is never searched again; matching is exact and case-sensitive, and an empty
// pattern returns the text unchanged.
std::string LeafRegisterCacheWriter::ReplaceOrdinal(std::string_view text, std::string_view from,
                                                    std::string_view to) {
    std::string result;
    if (from.empty()) return std::string(text);
    std::size_t start = 0;
    for (std::size_t found = text.find(from); found != std::string_view::npos; found = text.find(from, start)) {
        result.append(text.substr(start, found - start)).append(to);
        start = found + from.size();
    }
    result.append(text.substr(start));
    return result;
}

// A match counts when the text ends right after it or the next character cannot continue an
// identifier, so cached_r1 is not found in cached_r10 but is in "cached_r1;". An empty identifier
// is never found.
bool LeafRegisterCacheWriter::ContainsIdentifier(std::string_view text, std::string_view identifier) {
    if (identifier.empty()) return false;
    for (std::size_t found = text.find(identifier); found != std::string_view::npos;
         found = text.find(identifier, found + identifier.size())) {
        const std::size_t end = found + identifier.size();
        if (end == text.size() || !ContinuesIdentifier(text[end])) return true;
    }
    return false;
}

// Used to track brace depth line by line in ApplyLeafRegisterCache.
std::size_t LeafRegisterCacheWriter::CountChar(std::string_view text, char character) noexcept {
    std::size_t count = 0;
    for (const char c : text) count += c == character ? 1 : 0;
    return count;
}

// Keeps only registers whose local name appears in the renamed text and limits the written sets to
// the kept ones, so the write-back never names an undeclared local. The special-register flag is
// copied as it is.
LeafRegisterCache LeafRegisterCacheWriter::PruneUnusedRegisterCache(std::string_view text,
                                                                    const LeafRegisterCache& cache) {
    LeafRegisterCache pruned;
    pruned.CacheSpecialRegisters = cache.CacheSpecialRegisters;
    for (const int n : cache.Gprs) {
        if (ContainsIdentifier(text, "cached_r" + std::to_string(n))) pruned.Gprs.insert(n);
    }
    for (const int n : cache.Fprs) {
        if (ContainsIdentifier(text, "cached_f" + std::to_string(n))) pruned.Fprs.insert(n);
    }
    for (const int n : cache.WrittenGprs) {
        if (pruned.Gprs.contains(n)) pruned.WrittenGprs.insert(n);
    }
    for (const int n : cache.WrittenFprs) {
        if (pruned.Fprs.contains(n)) pruned.WrittenFprs.insert(n);
    }
    return pruned;
}

// Registers live at entry are loaded from ctx; the others start at 0 or an empty PPC_FPR. A blank
// line follows the declarations unless the cache is empty.
std::string LeafRegisterCacheWriter::BuildLeafRegisterCacheDeclarations(
    const LeafRegisterCache& cache, const LeafRegisterCacheInitializers& initializers) {
    std::string text;
    for (const int n : cache.Gprs) {
        const std::string number = std::to_string(n);
        if (initializers.Gprs.contains(n)) {
            AppendLine(text, "    uint32_t cached_r", number, " = ctx->gpr[", number, "];");
        } else {
            AppendLine(text, "    uint32_t cached_r", number, " = 0;");
        }
    }
    for (const int n : cache.Fprs) {
        const std::string number = std::to_string(n);
        if (initializers.Fprs.contains(n)) {
            AppendLine(text, "    PPC_FPR cached_f", number, " = ctx->fpr[", number, "];");
        } else {
            AppendLine(text, "    PPC_FPR cached_f", number, " = PPC_FPR{};");
        }
    }
    if (!cache.IsEmpty()) AppendLine(text);
    return text;
}

// Only written registers are stored back; registers that are only read need no write-back.
std::string LeafRegisterCacheWriter::BuildLeafRegisterCacheFlush(const LeafRegisterCache& cache) {
    std::string text;
    for (const int n : cache.WrittenGprs) {
        const std::string number = std::to_string(n);
        AppendLine(text, "    ctx->gpr[", number, "] = cached_r", number, ";");
    }
    for (const int n : cache.WrittenFprs) {
        const std::string number = std::to_string(n);
        AppendLine(text, "    ctx->fpr[", number, "] = cached_f", number, ";");
    }
    return text;
}

// Special-register uses are scanned only when CacheSpecialRegisters is set; otherwise all six
// flags stay false and CR, XER and CTR keep their ctx forms.
std::string LeafRegisterCacheWriter::ApplyLeafRegisterCache(std::string_view original, std::string_view symbol,
                                                            const LeafRegisterCache& cache,
                                                            const LeafRegisterCacheInitializers& initializers) {
    std::string text(original);
    const auto [needsCr, needsXer, needsCtr, writesCr, writesXer, writesCtr] =
        cache.CacheSpecialRegisters ? ScanSpecialRegisterUse(text) : SpecialRegisterUse{};
    if (cache.CacheSpecialRegisters) {
        // The helper calls are rewritten before the bare field names. The SetCR form needs both
        // locals, and any SetCR call in the text sets both flags in the scan.
        if (needsCr && needsXer) text = ReplaceOrdinal(text, "SetCR(ctx,", "SetCRResident(cached_cr, cached_xer,");
        if (needsCr) {
            text = ReplaceOrdinal(text, "SetCRFloat(ctx,", "SetCRFloatResident(cached_cr,");
            text = ReplaceOrdinal(text, "GetCRBit(ctx,", "GetCRBitResident(cached_cr,");
            text = ReplaceOrdinal(text, "ctx->cr", "cached_cr");
        }
        if (needsXer) text = ReplaceOrdinal(text, "ctx->xer", "cached_xer");
        if (needsCtr) text = ReplaceOrdinal(text, "ctx->ctr", "cached_ctr");
    }
    // GPR and FPR slots are renamed after the special registers, and pruning looks at the result,
    // so a register stays cached only where a renamed slot or an existing local names it.
    if (!cache.Gprs.empty()) text = RenameCachedSlots(text, "ctx->gpr[", cache.Gprs, "cached_r");
    if (!cache.Fprs.empty()) text = RenameCachedSlots(text, "ctx->fpr[", cache.Fprs, "cached_f");
    const LeafRegisterCache pruned = PruneUnusedRegisterCache(text, cache);
    // When no local remains, the renamed text is returned with no declaration or write-back.
    if (pruned.IsEmpty() && !needsCr && !needsXer && !needsCtr) return text;

    std::string declarations = BuildLeafRegisterCacheDeclarations(pruned, initializers);
    if (needsCr) AppendLine(declarations, "    uint32_t cached_cr = ctx->cr;");
    if (needsXer) AppendLine(declarations, "    uint32_t cached_xer = ctx->xer;");
    if (needsCtr) AppendLine(declarations, "    uint32_t cached_ctr = ctx->ctr;");
    if (needsCr || needsXer || needsCtr) AppendLine(declarations);
    // The write-back holds the written GPRs and FPRs, then CR, XER and CTR where the scan saw them
    // assigned.
    std::string flush = BuildLeafRegisterCacheFlush(pruned);
    if (writesCr) AppendLine(flush, "    ctx->cr = cached_cr;");
    if (writesXer) AppendLine(flush, "    ctx->xer = cached_xer;");
    if (writesCtr) AppendLine(flush, "    ctx->ctr = cached_ctr;");
    const bool flushes = writesCr || writesXer || writesCtr || pruned.HasFlushes();

    // Lines are split on \n after CRLF is folded, and every output line ends with LineEnd.
    const std::string normalized = ReplaceOrdinal(text, "\r\n", "\n");
    const std::string head = TranslationUnitLayout::FunctionDefinitionSignature(symbol);
    std::string result;
    result.reserve(normalized.size() + normalized.size() / 4);
    // armed means the signature line was seen, inBody means between the opening brace and its
    // match, and done means one body was rewritten, so a later definition with the same signature
    // is left alone.
    bool armed = false;
    bool inBody = false;
    bool done = false;
    std::int64_t depth = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = normalized.find('\n', start);
        const std::string_view line = std::string_view(normalized).substr(
            start, end == std::string::npos ? std::string::npos : end - start);
        if (!inBody && !done && line == head) {
            armed = true;
        } else if (armed && !inBody && !done && line == "{") {
            result.append("{").append(LineEnd).append(declarations);
            inBody = true;
            depth = 1;
            if (end == std::string::npos) break;
            start = end + 1;
            continue;
        }
        if (inBody) {
            // Only a line that trims to exactly "return;" gets the write-back, placed in front of
            // it.
            if (flushes && TrimView(line) == "return;") result.append(flush);
            // Depth counts every brace on the line; when it falls to zero the body has ended, and
            // the closing line is still copied first.
            depth += static_cast<std::int64_t>(CountChar(line, '{')) - static_cast<std::int64_t>(CountChar(line, '}'));
        }
        result.append(line).append(LineEnd);
        if (inBody && depth <= 0) {
            inBody = false;
            armed = false;
            done = true;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return result;
}

}  // namespace kavrel::core::codegen
