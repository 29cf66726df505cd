#include <cstdint>
#include "guest_abi/guest_abi.h"

extern "C" void quantised_copy(CpuContext* ZUL_RESTRICT ctx)
{
    uint8_t* guest_range_0 = nullptr;
    uint8_t* guest_range_1 = nullptr;

    goto loc_80002100;

loc_80002100:
{
    guest_range_0 = MemoryInline::ResolveRangeHost(ctx->gpr[3], 0, 8u, true, false);
    PpcSetPairedFprInline(ctx->fpr[1], PPC_PsqLResolvedInline<0u, 1u>(ctx, guest_range_0, 0u, ctx->gpr[3]));
    PPC_PsqStInline<0u, 2u>(ctx, ctx->gpr[4], ctx->fpr[1].d);
    PpcSetPairedFprInline(ctx->fpr[2], PPC_PsqLInline<1u, 3u>(ctx, ctx->gpr[5]));
    guest_range_1 = MemoryInline::ResolveRangeHost(ctx->gpr[6], 0, 4u, false, true);
    PPC_PsqStResolvedInline<1u, 4u>(ctx, guest_range_1, 0u, ctx->gpr[6], ctx->fpr[2].d);
    return;
}

}

extern "C" void func_80002100(CpuContext* ZUL_RESTRICT ctx)
{
    quantised_copy(ctx);
}

// RECOMP_GUEST_ABI gpr_read=0x00000078 gpr_write=0x00000000 gpr_return=0x00000000 fpr_read=0x00000000 fpr_write=0x00000006 fpr_return=0x00000000 cr_read=0x00 cr_write=0x00 xer_read=0 xer_write=0 fence=0
// RECOMP_REGISTRATION base 0x80002100 quantised_copy preserves=true fpr_mask=0x00000000
