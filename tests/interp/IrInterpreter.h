#pragma once

// A reference interpreter of the IR: runs IrFunctions (linear or SSA form) against the
// architectural guest state and big-endian guest memory, so that decoding, walking, lifting,
// synthetic blocks, inlining and SSA can be checked for meaning against real hardware results.
//
// Values. Guest register names (and their SSA versions) read and write the architectural state
// directly, because helpers, compares and guest calls change registers that no IR name defines;
// temporaries live in the frame. In SSA form every definition of a register version is also
// recorded, and a read of a version other than the one defined last on the executed path is an
// SsaViolationError: the renaming would have read a stale value. Writes that no name shows
// (a compare's CR field, a helper's side effects, a guest call) end that tracking for the
// registers they touch, which are then read from the state.
//
// Floating point. An FPR value carries both paired-single slots. Single-precision results fill
// both slots; double-precision results, moves of ps0 (loads of 8 bytes, fsel, the sign
// operations, conversions, frsqrte) keep the destination's ps1, as the 750 does. An IrAssign
// copies the whole register.
//
// Control. Direct calls interpret the callee (asked from the function provider by address),
// indirect calls and jumps go through the address held in their operand, returns unwind. A block
// that does nothing but jump to itself is the program's parking loop: Run stops there.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/ir/IrFunction.h"
#include "interp/GuestMemory.h"
#include "interp/GuestState.h"

namespace kavrel::testing::interp {

// SSA form read a register version that is not the one the executed path defined last.
class SsaViolationError : public GuestFaultError {
public:
    using GuestFaultError::GuestFaultError;
};

enum class StopReason { Returned, Parked, BudgetExhausted };

struct InterpreterOptions {
    // Guest instructions (trace records) before Run gives up with BudgetExhausted.
    std::uint64_t MaxGuestInstructions = 200'000'000;
    std::uint32_t MaxCallDepth = 1024;
    // Check SSA version reads (see above); harmless on linear IR, which has no versions.
    bool CheckSsaVersions = true;
    // Stop at a checked return that leaves with another stack pointer or LR than its function was
    // entered with (PPC_CheckReturn), as the runtime does. Off where the leaving is the point: a
    // harness whose function is one instruction and a return through whatever LR it leaves.
    bool CheckReturns = true;
    // Called with the entry of every guest function entered (the first one included), in order.
    std::function<void(std::uint32_t)> OnCall{};
    // Runs at a system call (sc) in place of the fault it is otherwise; it may change any register
    // of the state, as a system call of the real runtime may.
    std::function<void(GuestState&)> OnSystemCall{};
};

class IrInterpreter {
public:
    using FunctionProvider = std::function<const core::ir::IrFunction&(std::uint32_t)>;

    IrInterpreter(GuestState& state, GuestMemory& memory, FunctionProvider provider, InterpreterOptions options = {});
    ~IrInterpreter();
    IrInterpreter(const IrInterpreter&) = delete;
    IrInterpreter& operator=(const IrInterpreter&) = delete;

    // Calls the guest function at `entry` and runs until it returns, the program parks or the
    // budget runs out. Faults (bad memory access, undefined instruction, trap, SSA violation) are
    // GuestFaultErrors whose message names the function, block and IR instruction.
    StopReason Run(std::uint32_t entry);

    std::uint64_t GuestInstructionCount() const noexcept { return guestInstructions_; }
    std::uint64_t IrInstructionCount() const noexcept { return irInstructions_; }
    std::uint32_t LastGuestAddress() const noexcept { return lastAddress_; }

    struct Value;
    struct Frame;
    struct CompiledFunction;

private:
    struct NameRef;

    void CallFunction(std::uint32_t entry, std::uint32_t depth);
    CompiledFunction& Compile(const core::ir::IrFunction& function);

    const NameRef& Resolve(Frame& frame, const std::string& name);
    Value Read(Frame& frame, const core::ir::IrValue& value);
    Value ReadName(Frame& frame, const std::string& name);
    void WriteName(Frame& frame, const std::string& name, const Value& value);
    Value ReadStorage(const Storage& storage) const;
    void WriteStorage(const Storage& storage, const Value& value);
    // A register written without an IR definition: SSA tracking of it (and its aliases) ends.
    void WriteHidden(Frame& frame, const Storage& storage, const Value& value);
    void ForgetAliases(Frame& frame, const Storage& storage);
    // The destination's current ps1 when it is an FPR (what ps0-only results keep), else 0.
    std::uint64_t Ps1Of(Frame& frame, const std::string& destination);

    void ExecuteBinary(Frame& frame, const core::ir::IrBinary& binary);
    void ExecuteLoad(Frame& frame, const core::ir::IrLoad& load);
    void ExecuteStore(Frame& frame, const core::ir::IrStore& store);
    void ExecuteHelper(Frame& frame, const core::ir::IrCall& call);
    // After a jump to `target`: a hand-on its target did not take stops the run.
    void HandedBack(std::uint32_t target);
    bool EvaluateBranch(Frame& frame, const core::ir::IrBranch& branch);

    GuestState& state_;
    GuestMemory& memory_;
    FunctionProvider provider_;
    InterpreterOptions options_;
    std::unordered_map<const core::ir::IrFunction*, std::unique_ptr<CompiledFunction>> compiled_;
    std::uint64_t guestInstructions_ = 0;
    std::uint64_t irInstructions_ = 0;
    std::uint32_t lastAddress_ = 0;
    // What a jump hands on, until its target's entry takes it (or the jump's check after it).
    struct Handed {
        std::uint32_t Target = 0;
        std::uint32_t Sp = 0;
        std::uint32_t Lr = 0;
        bool Armed = false;
    } handed_;
};

}  // namespace kavrel::testing::interp
