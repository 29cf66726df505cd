#include <cstdint>
#include "guest_abi/guest_abi.h"

extern "C" void func_80001100(CpuContext* ZUL_RESTRICT ctx)
{
    goto loc_80001100;

loc_80001100:
{
    ctx->xer = PPC_UpdateCarryAdd(ctx->gpr[3], ctx->gpr[3], 0);
    ctx->gpr[3] = (ctx->gpr[3] + ctx->gpr[3]);
    ctx->gpr[9] = PPC_GetCarry();
    ctx->gpr[10] = PpcRotl32Inline(static_cast<uint32_t>(ctx->gpr[3]), static_cast<uint32_t>(8));
    ctx->gpr[11] = PPC_Divw(static_cast<int32_t>(ctx->gpr[3]), static_cast<int32_t>(-3));
    ctx->gpr[12] = PPC_Cntlzw(ctx->gpr[3]);
    return;
}

}

// RECOMP_GUEST_ABI gpr_read=0x00000008 gpr_write=0x00001E08 gpr_return=0x00000008 fpr_read=0x00000000 fpr_write=0x00000000 fpr_return=0x00000000 cr_read=0x00 cr_write=0x00 xer_read=1 xer_write=1 fence=0
// RECOMP_REGISTRATION base 0x80001100 func_80001100 preserves=true fpr_mask=0x00000000
