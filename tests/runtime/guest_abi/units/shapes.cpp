#include <cstdint>
#include "guest_abi/guest_abi.h"

extern "C" void shapes(CpuContext* ZUL_RESTRICT ctx)
{
    uint8_t* guest_range_0 = nullptr;
    [[maybe_unused]] uint32_t zul_gqr2 = ctx->gqr[2];

    goto loc_80001800;

loc_80001800:
{
    guest_range_0 = MemoryInline::ResolveRangeHost(ctx->gpr[3], 0, 64u, true, true);
    PpcSetPairedFprInline(ctx->fpr[1], PPC_PsqLStackInline<0u, 2u>(ctx, ctx->gpr[3]));
    PpcSetPairedFprInline(ctx->fpr[2], PPC_PsqLKnownStackInline<1u, 2u, 0x00050005u>(ctx, (ctx->gpr[3] + 8)));
    PpcSetPairedFprInline(ctx->fpr[3], PPC_PsqLKnownResolvedInline<0u, 2u, 0x00050005u>(ctx, guest_range_0, 8u, (ctx->gpr[3] + 8)));
    PpcSetPairedFprInline(ctx->fpr[4], PPC_PsqLStateInline<0u, 2u, false>(zul_gqr2, ctx->gpr[3]));
    PpcSetPairedFprInline(ctx->fpr[5], PPC_PsqLResolvedStateInline<0u, 2u>(zul_gqr2, guest_range_0, 0u, ctx->gpr[3]));
    PpcSetPairedFprInline(ctx->fpr[6], PPC_PsqLKnownInline<0u, 2u, 0x00050005u>(nullptr, (ctx->gpr[3] + 8)));
    PPC_PsqStStackInline<0u, 2u>(ctx, (ctx->gpr[3] + 16), ctx->fpr[1].d);
    PPC_PsqStKnownStackInline<0u, 2u, 0x00050005u>(ctx, (ctx->gpr[3] + 24), ctx->fpr[3].d);
    PPC_PsqStKnownResolvedInline<1u, 2u, 0x00050005u>(ctx, guest_range_0, 28u, (ctx->gpr[3] + 28), ctx->fpr[3].d);
    PPC_PsqStStateInline<0u, 2u, true>(zul_gqr2, (ctx->gpr[3] + 32), ctx->fpr[4].d);
    PPC_PsqStResolvedStateInline<0u, 2u>(zul_gqr2, guest_range_0, 40u, (ctx->gpr[3] + 40), ctx->fpr[5].d);
    PPC_PsqStKnownInline<0u, 2u, 0x00050005u>(nullptr, (ctx->gpr[3] + 48), ctx->fpr[6].d);
    PPC_PsqStResolvedInline<0u, 2u>(ctx, guest_range_0, 56u, (ctx->gpr[3] + 56), PPC_PsFromScalarNoNiInline(ctx->fpr[7].d));
    PpcSetPairedFprInline(ctx->fpr[8], PPC_PsAddNoNiInline(PPC_PsFromScalarNoNiInline(ctx->fpr[7].d), ctx->fpr[1].d));
    PpcSetPairedFprInline(ctx->fpr[9], PPC_PsMulNoNiInline(ctx->fpr[8].d, ctx->fpr[1].d));
    PpcSetPairedFprInline(ctx->fpr[10], PPC_PsMaddNoNiInline(ctx->fpr[8].d, ctx->fpr[1].d, ctx->fpr[9].d));
    PpcSetPairedFprInline(ctx->fpr[11], PPC_PsMsubNoNiInline(ctx->fpr[8].d, ctx->fpr[1].d, ctx->fpr[9].d));
    PpcSetPairedFprInline(ctx->fpr[12], PPC_PsNmsubNoNiInline(ctx->fpr[8].d, ctx->fpr[1].d, ctx->fpr[9].d));
    PpcSetPairedFprInline(ctx->fpr[13], PPC_PsSubNoNiInline(ctx->fpr[8].d, ctx->fpr[1].d));
    ctx->fpr[14].d = static_cast<double>(static_cast<float>(ctx->fpr[7].d * ctx->fpr[7].d));
    ctx->fpr[15].d = PpcFmulsNoNiInline(ctx->fpr[7].d, ctx->fpr[7].d);
    ctx->fpr[16].d = PPC_Fctiw(ctx->fpr[7].d);
    ctx->fpr[17].d = std::sqrt(ctx->fpr[7].d);
    ctx->fpr[18].d = std::fabs(ctx->fpr[17].d);
    ctx->fpr[19].d = PpcBitCastToDoubleInline(PpcConvertToDoubleBitsInline(MemoryInline::ReadResolved32(guest_range_0, 0u, ctx->gpr[3])));
    ctx->fpr[20].d = MemoryInline::ReadResolvedFloat32(guest_range_0, 0u, ctx->gpr[3]);
    ctx->fpr[21].d = MemoryInline::ReadResolvedFloat64(guest_range_0, 0u, ctx->gpr[3]);
    MemoryInline::WriteResolvedFloat64(guest_range_0, 8u, (ctx->gpr[3] + 8), ctx->fpr[21].d);
    MemoryInline::WriteResolvedFloat32(guest_range_0, 16u, (ctx->gpr[3] + 16), ctx->fpr[20].d);
    ctx->gpr[4] = MemoryInline::ReadResolved8(guest_range_0, 1u, (ctx->gpr[3] + 1));
    ctx->gpr[5] = MemoryInline::ReadResolved16(guest_range_0, 2u, (ctx->gpr[3] + 2));
    ctx->gpr[6] = static_cast<uint32_t>(MemoryInline::ReadResolved64(guest_range_0, 0u, ctx->gpr[3]) >> 32);
    MemoryInline::WriteResolved8(guest_range_0, 60u, (ctx->gpr[3] + 60), static_cast<uint8_t>(ctx->gpr[4]));
    MemoryInline::WriteResolved16(guest_range_0, 62u, (ctx->gpr[3] + 62), static_cast<uint16_t>(ctx->gpr[5]));
    MemoryInline::WriteResolved64(guest_range_0, 48u, (ctx->gpr[3] + 48), static_cast<uint64_t>(ctx->gpr[6]));
    {
        const auto resolved_pair = MemoryInline::ReadResolvedPair16(guest_range_0, 4u);
        if (resolved_pair.valid) {
            ctx->gpr[7] = resolved_pair.second;
            ctx->gpr[8] = resolved_pair.first;
        } else {
            ctx->gpr[7] = MemoryInline::ReadResolved16(guest_range_0, 6u, (ctx->gpr[3] + 6));
            ctx->gpr[8] = MemoryInline::ReadResolved16(guest_range_0, 4u, (ctx->gpr[3] + 4));
        }
    }
    if (!MemoryInline::WriteResolvedPair16(guest_range_0, 44u, ((static_cast<uint32_t>(static_cast<uint16_t>(ctx->gpr[7])) << 16) | static_cast<uint16_t>(ctx->gpr[8])))) {
        MemoryInline::WriteResolved16(guest_range_0, 44u, (ctx->gpr[3] + 44), ctx->gpr[7]);
        MemoryInline::WriteResolved16(guest_range_0, 46u, (ctx->gpr[3] + 46), ctx->gpr[8]);
    }
    ctx->gpr[9] = static_cast<uint32_t>(MemoryInline::FlatRead64(ctx->gpr[3]));
    MemoryInline::FlatWriteRam64((ctx->gpr[3] + 64), static_cast<uint64_t>(ctx->gpr[9]));
    MemoryInline::FlatWriteRam8((ctx->gpr[3] + 72), static_cast<uint8_t>(ctx->gpr[9]));
    MemoryInline::FlatWriteRam16((ctx->gpr[3] + 74), static_cast<uint16_t>(ctx->gpr[9]));
    MemoryInline::FlatWriteRamFloat64((ctx->gpr[3] + 80), ctx->fpr[7].d);
    ctx->gpr[10] = Memory::Read8(ctx->gpr[3]) + Memory::Read32(ctx->gpr[3]) + static_cast<uint32_t>(Memory::Read64(ctx->gpr[3]));
    ctx->gpr[11] = (CompareUnsigned(static_cast<uint32_t>(ctx->gpr[4]), static_cast<uint32_t>(ctx->gpr[5])));
    ctx->gpr[12] = PPC_Divwu(static_cast<uint32_t>(ctx->gpr[5]), static_cast<uint32_t>(0));
    ctx->gpr[14] = PPC_Sraw(static_cast<uint32_t>(0x80000000u), static_cast<uint32_t>(40));
    ctx->gpr[15] = PPC_Srw(static_cast<uint32_t>(0x80000000u), static_cast<uint32_t>(31));
    ctx->gpr[16] = PPC_Slw(static_cast<uint32_t>(1), static_cast<uint32_t>(32));
    ctx->gpr[17] = (GetCRBit(ctx, 7, 3) ? 1u : 0u);
    SetCRFloat(ctx, 7, PpcGetPs0Inline(ctx->fpr[1].d), PpcGetPs1Inline(ctx->fpr[1].d));
    return;
}

}

extern "C" void func_80001800(CpuContext* ZUL_RESTRICT ctx)
{
    shapes(ctx);
}

// RECOMP_GUEST_ABI gpr_read=0x00000008 gpr_write=0x0003DFF0 gpr_return=0x00000000 fpr_read=0x00000080 fpr_write=0x003FFF7E fpr_return=0x00000000 cr_read=0x01 cr_write=0x01 xer_read=1 xer_write=0 fence=0
// RECOMP_REGISTRATION base 0x80001800 shapes preserves=false fpr_mask=0x003FC000
