// Kavrel-owned bulk registration; do not edit.
#include "guest_abi/guest_abi.h"
#include <cstddef>
extern "C" void add_leaf(CpuContext* ctx);
extern "C" void resident_caller(CpuContext* ctx);
namespace {
const BulkTranslatedFunctionRecord kRecords[] = {
    {0x80001400u, "add_leaf", &add_leaf, FunctionKind::BaseTranslated, true, 0x00000000u, 0u, 0ull, false},
    {0x80001500u, "resident_caller", &resident_caller, FunctionKind::BaseTranslated, true, 0x00000000u, 0u, 0ull, false},
};
const BulkTranslatedFunctionRegistrar kRegistrar(kRecords, std::size(kRecords));
} // namespace
