#include <cstdint>
#include "guest_abi/guest_abi.h"

extern "C" void forms(CpuContext* ZUL_RESTRICT ctx)
{
    uint8_t* guest_range_0 = nullptr;
    uint8_t* guest_range_1 = nullptr;
    const bool gqr_entry_5_00040004 = ctx->gqr[5u] == 0x00040004u;

    goto loc_80001700;

loc_80001700:
{
    PpcSetPairedFprInline(ctx->fpr[1], gqr_entry_5_00040004 ? PPC_PsqLKnownInline<0u, 5u, 0x00040004u>(ctx, ctx->gpr[3]) : PPC_PsqLInline<0u, 5u>(ctx, ctx->gpr[3]));
    if (gqr_entry_5_00040004) PPC_PsqStKnownInline<0u, 5u, 0x00040004u>(ctx, ctx->gpr[4], ctx->fpr[1].d);
    else PPC_PsqStInline<0u, 5u>(ctx, ctx->gpr[4], ctx->fpr[1].d);
    guest_range_0 = MemoryInline::ResolveRangeHost(ctx->gpr[6], 0, 8u, true, false);
    {
        const auto resolved_pair = MemoryInline::ReadResolvedPair32(guest_range_0, 0u);
        if (resolved_pair.valid) {
            ctx->gpr[5] = resolved_pair.first;
            ctx->gpr[7] = resolved_pair.second;
        } else {
            ctx->gpr[5] = MemoryInline::ReadResolved32(guest_range_0, 0u, ctx->gpr[6]);
            ctx->gpr[7] = MemoryInline::ReadResolved32(guest_range_0, 4u, (ctx->gpr[6] + 4));
        }
    }
    guest_range_1 = MemoryInline::ResolveRangeHost(ctx->gpr[8], 0, 8u, false, true);
    if (!MemoryInline::WriteResolvedPair32(guest_range_1, 0u, ((static_cast<uint64_t>(static_cast<uint32_t>(ctx->gpr[7])) << 32) | static_cast<uint32_t>(ctx->gpr[5])))) {
        MemoryInline::WriteResolved32(guest_range_1, 0u, ctx->gpr[8], ctx->gpr[7]);
        MemoryInline::WriteResolved32(guest_range_1, 4u, (ctx->gpr[8] + 4), ctx->gpr[5]);
    }
    {
        uint8_t* const guest_thunk_stack = MemoryInline::ResolveRangeHost((ctx->gpr[11] + -12), 0, 12u, false, true);
        MemoryInline::WriteResolved32(guest_thunk_stack, 0u, (ctx->gpr[11] + -12), static_cast<uint32_t>(ctx->gpr[29]));
        MemoryInline::WriteResolved32(guest_thunk_stack, 4u, (ctx->gpr[11] + -8), static_cast<uint32_t>(ctx->gpr[30]));
        MemoryInline::WriteResolved32(guest_thunk_stack, 8u, (ctx->gpr[11] + -4), static_cast<uint32_t>(ctx->gpr[31]));
    }
    ctx->fpr[3].d = static_cast<double>(PpcForceSingleValueInline(ctx->fpr[2].d));
    ctx->fpr[4].d = PPC_Fctiwz(ctx->fpr[2].d);
    ctx->gpr[9] = PPC_FprLowWordInline(ctx->fpr[4].d);
    ctx->fpr[5].d = PPC_Fadds(ctx->fpr[2].d, ctx->fpr[6].d);
    ctx->fpr[7].d = PpcFmulsInline(ctx->fpr[2].d, ctx->fpr[6].d);
    ctx->fpr[8].d = PpcFmaddInline(ctx->fpr[2].d, ctx->fpr[6].d, ctx->fpr[3].d);
    ctx->fpr[9].d = MemoryInline::FlatReadFloat32(ctx->gpr[6]);
    ctx->gpr[10] = Memory::Read16((ctx->gpr[6] + 2));
    MemoryInline::FlatWriteFloat64((ctx->gpr[8] + 8), ctx->fpr[5].d);
    MemoryInline::FlatWriteRamFloat32((ctx->gpr[8] + 16), ctx->fpr[8].d);
    SetCRFloat(ctx, 6, ctx->fpr[2].d, ctx->fpr[6].d);
    return;
}

}

extern "C" void func_80001700(CpuContext* ZUL_RESTRICT ctx)
{
    forms(ctx);
}

// RECOMP_GUEST_ABI gpr_read=0xE0000978 gpr_write=0x000006A0 gpr_return=0x00000000 fpr_read=0x00000044 fpr_write=0x000003BA fpr_return=0x00000000 cr_read=0x00 cr_write=0x02 xer_read=0 xer_write=0 fence=0
// RECOMP_REGISTRATION base 0x80001700 forms preserves=true fpr_mask=0x00000000
