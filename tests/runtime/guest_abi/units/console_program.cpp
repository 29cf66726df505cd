#include <cstdint>
#include "guest_abi/guest_abi.h"

extern "C" void func_80003100(CpuContext* ZUL_RESTRICT ctx)
{
    goto loc_80003100;

loc_80003100:
{
    MemoryInline::FlatWrite8(ctx->gpr[3], static_cast<uint8_t>(111));
    MemoryInline::FlatWrite8((ctx->gpr[3] + 1), static_cast<uint8_t>(107));
    MemoryInline::FlatWrite8((ctx->gpr[3] + 2), static_cast<uint8_t>(10));
    MemoryInline::FlatWrite32(ctx->gpr[4], 3);
    InvokeDirectCpu<0x800031F0u>(ctx);
    return;
}

}

// RECOMP_GUEST_ABI gpr_read=0x00000018 gpr_write=0xFFFFFFFF gpr_return=0x00000000 fpr_read=0x00000000 fpr_write=0xFFFFFFFF fpr_return=0x00000000 cr_read=0x00 cr_write=0xFF xer_read=0 xer_write=1 fence=0
// RECOMP_REGISTRATION base 0x80003100 func_80003100 preserves=false fpr_mask=0xFFFFC000
