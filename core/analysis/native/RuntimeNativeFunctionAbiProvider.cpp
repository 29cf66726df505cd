/*
 * Builds a case-insensitive table of guest-function ABIs for the runtime's void native stubs,
 * keyed by "func_" plus the formatted address. The table comes either from a prebuilt index,
 * filtered to a set of addresses, or from a regex scan of C++ sources whose parameter lists are
 * turned into argument registers. Lookups normalise any target that parses as an address to the
 * same key, so the address form and the name form both find an entry.
 */
#include "core/analysis/native/RuntimeNativeFunctionAbiProvider.h"

#include "core/Errors.h"
#include "core/analysis/native/NativeMacros.h"
#include "core/analysis/native/NativeSourceParsing.h"
#include "core/Regex.h"
#include "core/Text.h"
#include "core/analysis/native/RuntimeNativePatterns.h"
#include "core/ir/GuestTargetParser.h"

#include <fmt/format.h>

#include <optional>

namespace kavrel::core::analysis::native {

namespace {

// Construction and lookup both build keys here, so an address and its "func_" spelling meet in one
// entry.
std::string FunctionKey(uint32_t address) { return "func_" + FormatHex8(address); }

std::shared_ptr<const abi::GuestFunctionAbi> VoidStubAbi(const std::vector<std::string>& scalarFloatArguments,
                                                         const std::vector<std::string>& arguments) {
    // Every stub ABI differs only in its two register lists; the other constructor flags are fixed
    // for all of them.
    return std::make_shared<const abi::GuestFunctionAbi>(scalarFloatArguments, false, false, arguments, true, false);
}

}  // namespace

RuntimeNativeFunctionAbiProvider::RuntimeNativeFunctionAbiProvider(const AbiMap& abis) {
    abis_.reserve(abis.size());
    for (const auto& [address, abi] : abis) {
        abis_.emplace(FunctionKey(address), abi);
    }
}

std::shared_ptr<const RuntimeNativeFunctionAbiProvider> RuntimeNativeFunctionAbiProvider::FromIndex(
    const RuntimeNativeIndex& index, const std::set<uint32_t>& addresses, std::string_view indexPath) {
    AbiMap abis;
    for (const RuntimeNativeAbiEntry& entry : index.VoidStubAbis) {
        if (!addresses.contains(entry.Address)) {
            continue;
        }
        // Entries outside `addresses` are skipped first, so only a duplicate among the kept
        // addresses makes the index invalid.
        if (!abis.emplace(entry.Address, VoidStubAbi(entry.ScalarFloatArgumentRegisters, entry.ArgumentRegisters))
                 .second) {
            throw InvalidDataError("The native index " + std::string(indexPath) +
                                   " lists more than one void-stub ABI for " + FormatAddress(entry.Address) + ".");
        }
    }
    return std::make_shared<const RuntimeNativeFunctionAbiProvider>(abis);
}

RuntimeNativeFunctionAbiProvider::AbiMap RuntimeNativeFunctionAbiProvider::AnalyzeVoidStubAbis(
    std::span<const NativeSourceFile> files) {
    static const Regex voidStub(RuntimeNativePatterns::VoidStub, RegexOptions::Singleline | RegexOptions::CultureInvariant);
    AbiMap abis;
    for (const NativeSourceFile& file : files) {
        if (!EndsWithOrdinalIgnoreCase(file.FullPath, ".cpp")) {
            continue;
        }
        // A stub in a group the compiler skips (#if 0) is none.
        std::optional<NativeMacros::Regions> regions;
        for (const RegexMatch& match : voidStub.Matches(file.Content)) {
            // Regions are computed lazily, on the first match of a file, so files without stubs
            // never parse their #if groups.
            if (!regions) regions = NativeMacros::ConditionalRegions(file.Content);
            if (regions->IsSkipped(match.Index())) continue;
            const std::string_view args = match.Group("args").Value();
            // A stub taking the CPU context reads its registers itself, so no register ABI can be
            // inferred from its parameters.
            if (args.find("CpuContext") != std::string_view::npos) {
                continue;
            }
            uint32_t address = 0;
            if (!ir::GuestTargetParser::TryParseHexAddress(match.Group("addr").Value(), address)) {
                continue;
            }
            std::vector<std::string> registers = InferArgumentRegisters(args);
            std::vector<std::string> floats;
            for (const std::string& name : registers) {
                // InferArgumentRegisters only yields "rN" and "fN" names, so the first letter
                // alone separates the float registers.
                if (name.front() == 'f' || name.front() == 'F') {
                    floats.push_back(name);
                }
            }
            // A later match for the same address, in this file or a later one, replaces the
            // earlier ABI.
            abis.insert_or_assign(address, VoidStubAbi(floats, registers));
        }
    }
    return abis;
}

std::vector<std::string> RuntimeNativeFunctionAbiProvider::InferArgumentRegisters(std::string_view parameters) {
    std::vector<std::string> registers;
    // Each counter keeps advancing past its limit, so later parameters of that kind get no
    // register. For example, "int a, double b, int c" gives r3, f1, r4, because floats do not use
    // up GPRs.
    int nextGpr = 3;
    int nextFpr = 1;
    for (const std::string_view parameter : NativeSourceParsing::ValueParameters(parameters)) {
        if (NativeSourceParsing::IsFloatingPointValueArgument(parameter)) {
            if (nextFpr <= 13) {
                registers.push_back(fmt::format("f{}", nextFpr));
            }
            ++nextFpr;
        } else {
            if (nextGpr <= 10) {
                registers.push_back(fmt::format("r{}", nextGpr));
            }
            ++nextGpr;
        }
    }
    return registers;
}

bool RuntimeNativeFunctionAbiProvider::TryGetGuestFunctionAbi(std::string_view target,
                                                              std::shared_ptr<const abi::GuestFunctionAbi>& abi) const {
    uint32_t address = 0;
    // A target that parses as an address is looked up by its normalised key; any other text is
    // looked up as written, compared ignoring case.
    const auto found = ir::GuestTargetParser::TryParseAddress(target, address) ? abis_.find(FunctionKey(address))
                                                                               : abis_.find(target);
    if (found == abis_.end()) {
        // On a miss the out-parameter is still set, to the empty ABI, so callers never see a stale
        // value.
        abi = abi::GuestFunctionAbi::Empty();
        return false;
    }
    abi = found->second;
    return true;
}

}  // namespace kavrel::core::analysis::native
