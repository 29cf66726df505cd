#pragma once

// Exact ABIs of the runtime's void native stubs ("PPC_NATIVE_OVERRIDE_VOID"), read from their C++
// parameter lists under the guest calling convention: integers and pointers in r3..r10, float
// and double values in f1..f13, in parameter order.

#include "core/Text.h"
#include "core/analysis/native/NativeSourceFile.h"
#include "core/analysis/abi/IGuestFunctionAbiProvider.h"
#include "core/analysis/native/RuntimeNativeIndex.h"

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kavrel::core::analysis::native {

class RuntimeNativeFunctionAbiProvider final : public abi::IGuestFunctionAbiProvider {
public:
    using AbiMap = std::map<uint32_t, std::shared_ptr<const abi::GuestFunctionAbi>>;

    explicit RuntimeNativeFunctionAbiProvider(const AbiMap& abis);

    // A provider over the index's void-stub entries whose address is in `addresses`. `indexPath`
    // names where the index came from; two kept entries with one address make the index invalid
    // data naming it.
    static std::shared_ptr<const RuntimeNativeFunctionAbiProvider> FromIndex(const RuntimeNativeIndex& index,
                                                                              const std::set<uint32_t>& addresses,
                                                                              std::string_view indexPath);

    // The ABI of every void stub of the ".cpp" files, by guest address (a later stub of an address
    // replaces an earlier one). Stubs that take the CPU context, or whose address is not
    // hexadecimal, have no register ABI and are left out.
    static AbiMap AnalyzeVoidStubAbis(std::span<const NativeSourceFile> files);

    // The argument registers of a C++ parameter list (without its parentheses), in parameter
    // order; parameters beyond r10 or f13 get none.
    static std::vector<std::string> InferArgumentRegisters(std::string_view parameters);

    // Targets that parse as guest addresses ("0x" + hex, "func_" + hex) are looked up by address;
    // any other text as it is, ignoring letter case.
    bool TryGetGuestFunctionAbi(std::string_view target,
                                std::shared_ptr<const abi::GuestFunctionAbi>& abi) const override;

private:
    std::unordered_map<std::string, std::shared_ptr<const abi::GuestFunctionAbi>, OrdinalIgnoreCaseHash,
                       OrdinalIgnoreCaseEqual>
        abis_;
};

}  // namespace kavrel::core::analysis::native
