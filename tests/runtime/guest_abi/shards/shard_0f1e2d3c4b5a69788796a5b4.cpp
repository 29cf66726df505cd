// Kavrel-owned content-addressed aggregate shard; do not edit.
#include "guest_abi/guest_abi.h"
#include "shard_0f1e2d3c4b5a69788796a5b4_traits.h"
#define ZUL_STATIC_TRANSLATED_CALL(Target, Entry, Context) do { Entry(Context); } while (false)
#line 1 "state_free_leaf.cpp"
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
#line 1 "state_free_caller.cpp"
#include <cstdint>
#include "guest_abi/guest_abi.h"

extern "C" ZulStateFreeResult2 add_leaf_sf(uint32_t, uint32_t, uint32_t, uint32_t);

extern "C" void resident_caller(CpuContext* ZUL_RESTRICT ctx)
{
    uint32_t r3 = ctx->gpr[3];
    uint32_t r4 = ctx->gpr[4];
    PPC_FPR f1 = ctx->fpr[1];
    PPC_FPR f2 = ctx->fpr[2];
    uint32_t cr = ctx->cr;
    uint32_t xer = ctx->xer;

    goto loc_80001500;

loc_80001500:
{
    r4 = (r4 + 1);
    ctx->xer = xer;
    if (ZulStateFreeAbiEnabled(0x80001400u) && KnownTranslatedCpuCall<0x80001400u>::kAvailable && !KnownTranslatedCpuCall<0x80001400u>::kMustRemainDynamicallyDispatchable && IsBaseTranslatedCpuTargetActive<0x80001400u>()) {
        const auto state_free_result_80001400_1F4 = add_leaf_sf(r3, r4, cr, xer);
        r3 = static_cast<uint32_t>(state_free_result_80001400_1F4[0]);
        cr = static_cast<uint32_t>(state_free_result_80001400_1F4[1]);
    } else {
        ctx->gpr[3] = r3;
        ctx->gpr[4] = r4;
        ctx->cr = cr;
        ZUL_STATIC_TRANSLATED_CALL(0x80001400u, add_leaf, ctx);
        r3 = ctx->gpr[3];
        r4 = ctx->gpr[4];
        cr = ctx->cr;
        xer = ctx->xer;
    }
    SetCRResident(cr, xer, 1, static_cast<uint32_t>(r3), static_cast<uint32_t>(100));
    SetCRFloatResident(cr, 2, f1.d, f2.d);
    r4 = GetCRBitResident(cr, 1, 0) ? 1 : 0;
    cr = PpcMcrfResident(cr, static_cast<uint32_t>(3), static_cast<uint32_t>(1));
    cr = PpcCrLogicalResident(cr, static_cast<uint32_t>(7), static_cast<uint32_t>(16), static_cast<uint32_t>(4), static_cast<uint32_t>(10));
    cr = PpcCrSetBitResident(cr, static_cast<uint32_t>(31), static_cast<uint32_t>(1));
    PpcSetPairedFprInline(f2, PPC_PsFromScalarInline(f1.d));
    f1.d = PPC_PsToScalarInline(f2.d);
    ctx->gpr[3] = r3;
    ctx->gpr[4] = r4;
    ctx->fpr[1] = f1;
    ctx->fpr[2] = f2;
    ctx->cr = cr;
    return;
}

}

// RECOMP_GUEST_ABI gpr_read=0x00000018 gpr_write=0x00000018 gpr_return=0x00000008 fpr_read=0x00000006 fpr_write=0x00000006 fpr_return=0x00000000 cr_read=0x00 cr_write=0xFF xer_read=1 xer_write=0 fence=0
#undef ZUL_STATIC_TRANSLATED_CALL
