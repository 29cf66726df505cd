#include <cstdint>
#include "guest_abi/guest_abi.h"

extern "C" void sum_words(CpuContext* ZUL_RESTRICT ctx)
{
    uint32_t sum = 0;
    uint8_t* guest_range_0 = nullptr;

    goto loc_80001000;

loc_80001000:
{
    ctx->ctr = ctx->gpr[4];
    ctx->gpr[5] = 0;
    SetCR(ctx, 0, static_cast<int32_t>(ctx->gpr[4]), static_cast<int32_t>(0));
    if (((ctx->cr & 0x20000000u) != 0)) {
        goto loc_80001030;
    }
}

loc_80001010:
{
    guest_range_0 = MemoryInline::ResolveRangeHost(ctx->gpr[3], 0, 4u, true, false);
    sum = MemoryInline::ReadResolved32(guest_range_0, 0u, ctx->gpr[3]);
    ctx->gpr[5] = (ctx->gpr[5] + sum);
    ctx->gpr[3] = (ctx->gpr[3] + 4);
    ctx->ctr = (ctx->ctr - 1);
    if ((ctx->ctr != 0)) {
        goto loc_80001010;
    }
}

loc_80001030:
{
    ctx->gpr[3] = ctx->gpr[5];
    ctx->lr = 0x8000103Cu;
    InvokeDirectCpu<0x80001100u>(ctx);
    MemoryInline::FlatWrite32((ctx->gpr[6] + 4), ctx->gpr[3]);
    MemoryInline::FlatWrite16((ctx->gpr[6] + 8), static_cast<uint16_t>(ctx->gpr[3]));
    MemoryInline::FlatWrite8((ctx->gpr[6] + 10), static_cast<uint8_t>(ctx->gpr[3]));
    ctx->gpr[7] = MemoryInline::FlatRead16((ctx->gpr[6] + 8));
    ctx->gpr[8] = MemoryInline::FlatRead8((ctx->gpr[6] + 10));
    return;
}

}

extern "C" void func_80001000(CpuContext* ZUL_RESTRICT ctx)
{
    sum_words(ctx);
}

// RECOMP_GUEST_ABI gpr_read=0x00000058 gpr_write=0x000001E8 gpr_return=0x00000008 fpr_read=0x00000000 fpr_write=0x00000000 fpr_return=0x00000000 cr_read=0x00 cr_write=0x01 xer_read=1 xer_write=0 fence=0
// RECOMP_REGISTRATION base 0x80001000 sum_words preserves=true fpr_mask=0x00000000
