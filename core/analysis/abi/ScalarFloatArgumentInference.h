#pragma once

// Which of a guest function's floating-point argument registers f1..f13 reach a scalar use with
// their entry value. A guest FPR holds a double or a pair of singles; a caller that holds a paired
// value must reduce it to its first slot before calling a function that reads the argument as a
// plain scalar, so the emitter needs to know these arguments.
//
// A forward data flow tracks, for every float register, which arguments' entry values it may
// hold (a bit set per register, -1 for none). Copies move the set, every other definition clears
// it; a scalar use (arithmetic, a compare, a 4- or 8-byte store, a scalar runtime helper, an
// argument the callee itself uses as a scalar) adds the arguments in the set to the result. A
// guest callee is asked of the ABI provider, which is how the inference recurses into callees.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/analysis/abi/IGuestFunctionAbiProvider.h"
#include "core/analysis/ssa/IrCfg.h"
#include "core/ir/IrFunction.h"

namespace kavrel::core::analysis::abi {

class ScalarFloatArgumentInference {
public:
    ScalarFloatArgumentInference() = delete;

    // Dense slots of the float registers a function mentions: f1..f13 take slots 0..12, every
    // other float register the next slot on first sight, in block and instruction order.
    class AliasKeys {
    public:
        explicit AliasKeys(const ir::IrFunction& function);

        // The slot of a float register name (SSA suffix ignored), or -1.
        int SlotOf(std::string_view name) const noexcept;
        int Count() const noexcept { return count_; }

        // Every slot -1.
        std::vector<std::int32_t> EmptyState() const;
        // EmptyState with slot i = 1 << i for the thirteen argument registers.
        std::vector<std::int32_t> InitialState() const;

    private:
        void Add(std::string_view name);
        std::array<int, 42> slotByCode_{};
        int count_ = 0;
    };

    // The argument registers ("f1".."f13") used as scalars, in the order first found. Callees are
    // asked of `callees`; the graph supplies the predecessors.
    static std::vector<std::string> Infer(const ir::IrFunction& function, const ssa::IrCfg& graph,
                                          const IGuestFunctionAbiProvider& callees);


    // Runtime helpers whose operands are read as scalars.
    static bool IsScalarHelperConsumer(std::string_view target) noexcept;
};

}  // namespace kavrel::core::analysis::abi
