#include <cstdint>
#include "guest_abi/guest_abi.h"

extern "C" void add_leaf(CpuContext* ZUL_RESTRICT ctx)
{
    goto loc_80001400;

loc_80001400:
{
    ctx->gpr[3] = (ctx->gpr[3] + ctx->gpr[4]);
    SetCR(ctx, 0, static_cast<int32_t>(ctx->gpr[3]), static_cast<int32_t>(0));
    return;
}

}

extern "C" ZUL_PPC_NO_INLINE ZulStateFreeResult2 add_leaf_sf(uint32_t native_r3, uint32_t native_r4, uint32_t native_cr, uint32_t native_xer)
{
    uint32_t cached_r3 = native_r3;
    uint32_t cached_cr = native_cr;
    uint32_t cached_xer = native_xer;

    goto loc_80001400;

loc_80001400:
{
    cached_r3 = (cached_r3 + native_r4);
    SetCRResident(cached_cr, cached_xer, 0, static_cast<int32_t>(cached_r3), static_cast<int32_t>(0));
    return { static_cast<uint64_t>(cached_r3), static_cast<uint64_t>(cached_cr) };
}

}
// RECOMP_STATE_FREE_ABI symbol=add_leaf_sf

extern "C" void func_80001400(CpuContext* ZUL_RESTRICT ctx)
{
    add_leaf(ctx);
}

// RECOMP_GUEST_ABI gpr_read=0x00000018 gpr_write=0x00000008 gpr_return=0x00000008 fpr_read=0x00000000 fpr_write=0x00000000 fpr_return=0x00000000 cr_read=0x00 cr_write=0x01 xer_read=1 xer_write=0 fence=0
// RECOMP_REGISTRATION base 0x80001400 add_leaf preserves=true fpr_mask=0x00000000
