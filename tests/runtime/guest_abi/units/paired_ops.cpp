#include <cstdint>
#include "guest_abi/guest_abi.h"

extern "C" void paired_ops(CpuContext* ZUL_RESTRICT ctx)
{
    [[maybe_unused]] uint32_t zul_gqr0 = ctx->gqr[0];

    goto loc_80002000;

loc_80002000:
{
    PpcSetPairedFprInline(ctx->fpr[1], PPC_PsqLGqrInline<0u, 0u>(ctx, zul_gqr0, ctx->gpr[3]));
    PpcSetPairedFprInline(ctx->fpr[2], PPC_PsqLGqrInline<0u, 0u>(ctx, zul_gqr0, ctx->gpr[4]));
    PpcSetPairedFprInline(ctx->fpr[3], PPC_PsAddInline(ctx->fpr[1].d, ctx->fpr[2].d));
    PpcSetPairedFprInline(ctx->fpr[4], PPC_PsMaddInline(ctx->fpr[1].d, ctx->fpr[2].d, ctx->fpr[3].d));
    PpcSetPairedFprInline(ctx->fpr[5], PPC_PsMerge10Inline(ctx->fpr[4].d, ctx->fpr[1].d));
    PpcSetPairedFprInline(ctx->fpr[6], PPC_PsSel(ctx->fpr[1].d, ctx->fpr[2].d, ctx->fpr[3].d));
    PpcSetPairedFprInline(ctx->fpr[7], PPC_PsNmsubInline(ctx->fpr[1].d, ctx->fpr[2].d, ctx->fpr[3].d));
    PpcSetPairedFprInline(ctx->fpr[8], PPC_PsMuls1Inline(ctx->fpr[1].d, ctx->fpr[2].d));
    PpcSetPairedFprInline(ctx->fpr[9], PPC_PsSum0Inline(ctx->fpr[1].d, ctx->fpr[2].d, ctx->fpr[3].d));
    PpcSetPairedFprInline(ctx->fpr[10], PPC_PsDivInline(ctx->fpr[1].d, ctx->fpr[2].d));
    PpcSetPairedFprInline(ctx->fpr[11], PPC_PsNabs(ctx->fpr[2].d));
    PpcSetPairedFprInline(ctx->fpr[12], PPC_PsSubInline(ctx->fpr[2].d, ctx->fpr[1].d));
    PpcSetPairedFprInline(ctx->fpr[13], PPC_PsMulInline(ctx->fpr[1].d, ctx->fpr[2].d));
    PPC_PsCmpu0(1, ctx->fpr[1].d, ctx->fpr[2].d);
    PPC_PsCmpo1(2, ctx->fpr[1].d, ctx->fpr[2].d);
    PPC_PsqStGqrInline<0u, 0u>(ctx, zul_gqr0, ctx->gpr[20], ctx->fpr[3].d);
    PPC_PsqStGqrInline<0u, 0u>(ctx, zul_gqr0, ctx->gpr[21], ctx->fpr[4].d);
    PPC_PsqStGqrInline<0u, 0u>(ctx, zul_gqr0, ctx->gpr[22], ctx->fpr[5].d);
    PPC_PsqStGqrInline<0u, 0u>(ctx, zul_gqr0, ctx->gpr[23], ctx->fpr[6].d);
    PPC_PsqStGqrInline<0u, 0u>(ctx, zul_gqr0, ctx->gpr[24], ctx->fpr[7].d);
    PPC_PsqStGqrInline<1u, 0u>(ctx, zul_gqr0, ctx->gpr[25], ctx->fpr[8].d);
    MemoryInline::FlatWriteFloat32(ctx->gpr[26], PPC_PsToScalarInline(ctx->fpr[9].d));
    return;
}

}

extern "C" void func_80002000(CpuContext* ZUL_RESTRICT ctx)
{
    paired_ops(ctx);
}

// RECOMP_GUEST_ABI gpr_read=0x07F00018 gpr_write=0x00000000 gpr_return=0x00000000 fpr_read=0x00000000 fpr_write=0x00003FFE fpr_return=0x00000000 cr_read=0x00 cr_write=0x06 xer_read=0 xer_write=0 fence=0
// RECOMP_REGISTRATION base 0x80002000 paired_ops preserves=true fpr_mask=0x00000000
