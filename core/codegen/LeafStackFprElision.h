#pragma once

// Guest functions that use the non-volatile FPRs f14..f31 save them to stack slots in their
// prologue (an 8-byte store, sometimes followed by a paired-single store of the same register 8
// bytes higher) and reload them in their epilogue. In a leaf with one return, whose slot nothing
// else touches, that round trip through guest memory only restores the entry value, so it becomes
// a C++ local capturing the entry value and an assignment back from it at the restore point.
// Separately, a paired-single restore immediately overwritten by the 8-byte scalar restore of the
// same register is dead in any function and is dropped.

#include <string>

#include "core/analysis/representation/RepresentationEnvironment.h"
#include "core/analysis/representation/StackAddressFacts.h"
#include "core/ir/IrFunction.h"

namespace kavrel::core::codegen {

// Where an instruction sits: its block, its index there and its position in the whole function.
struct LeafInstructionSite {
    std::string BlockLabel{};
    int Index = 0;
    int Order = 0;
    bool operator==(const LeafInstructionSite&) const = default;
};

class LeafStackFprElision {
public:
    LeafStackFprElision() = delete;

    // The entry-value local of a saved FPR: "leaf_stack_saved_f" + n + "_entry".
    static std::string LeafStackSavedFprName(int fpr);

    // The very same function when nothing changes; the captured locals are learnt as doubles.
    static ir::IrFunction ElideLeafStackFprSaveRestore(const ir::IrFunction& function,
                                                       analysis::representation::RepresentationEnvironment& representations);
    static ir::IrFunction ElideOverwrittenPsqStackLoads(const ir::IrFunction& function);

    // Name (ignoring case) -> how often instructions read it.
    static IgnoreCaseOrderedMap<int> CountRegisterUses(const ir::IrFunction& function);
    // Stack-address temporaries -> the site of their last defining assignment or binary.
    static IgnoreCaseOrderedMap<LeafInstructionSite> CollectStackAddressTemporaryDefinitions(
        const ir::IrFunction& function, const analysis::representation::StackAddressFacts& facts);
    static bool InstructionUsesRegister(const ir::IrInstruction& instruction, std::string_view name);
    static bool InstructionDefinesRegister(const ir::IrInstruction& instruction, std::string_view name);
};

}  // namespace kavrel::core::codegen
