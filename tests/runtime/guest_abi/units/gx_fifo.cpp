#include <cstdint>
#include "guest_abi/guest_abi.h"

extern "C" void gx_fifo(CpuContext* ZUL_RESTRICT ctx)
{
    uint8_t zul_fifo_burst_0[11];

    goto loc_80001300;

loc_80001300:
{
    GX_HLE_FIFO_Write8(static_cast<uint8_t>(ctx->gpr[3]));
    GX_HLE_FIFO_Write32(static_cast<uint32_t>(ctx->gpr[4]));
    GX_HLE_FIFO_Write16(static_cast<uint16_t>(ctx->gpr[5]));
    GX_HLE_FIFO_WriteFloat(static_cast<float>(ctx->fpr[1].d));
    zul_fifo_burst_0[0] = static_cast<uint8_t>(ctx->gpr[3]);
    {
        const uint32_t zul_fifo_word = static_cast<uint32_t>(ctx->gpr[5]);
        zul_fifo_burst_0[1] = static_cast<uint8_t>((zul_fifo_word >> 8));
        zul_fifo_burst_0[2] = static_cast<uint8_t>(zul_fifo_word);
    }
    {
        const uint32_t zul_fifo_word = PpcBitCastToU32Inline(static_cast<float>(ctx->fpr[1].d));
        zul_fifo_burst_0[3] = static_cast<uint8_t>((zul_fifo_word >> 24));
        zul_fifo_burst_0[4] = static_cast<uint8_t>((zul_fifo_word >> 16));
        zul_fifo_burst_0[5] = static_cast<uint8_t>((zul_fifo_word >> 8));
        zul_fifo_burst_0[6] = static_cast<uint8_t>(zul_fifo_word);
    }
    {
        const uint32_t zul_fifo_word = static_cast<uint32_t>(ctx->gpr[4]);
        zul_fifo_burst_0[7] = static_cast<uint8_t>((zul_fifo_word >> 24));
        zul_fifo_burst_0[8] = static_cast<uint8_t>((zul_fifo_word >> 16));
        zul_fifo_burst_0[9] = static_cast<uint8_t>((zul_fifo_word >> 8));
        zul_fifo_burst_0[10] = static_cast<uint8_t>(zul_fifo_word);
    }
    GX_HLE_FIFO_WriteBurst(zul_fifo_burst_0, 11u);
    return;
}

}

extern "C" void func_80001300(CpuContext* ZUL_RESTRICT ctx)
{
    gx_fifo(ctx);
}

// RECOMP_GUEST_ABI gpr_read=0x00000038 gpr_write=0x00000000 gpr_return=0x00000000 fpr_read=0x00000002 fpr_write=0x00000000 fpr_return=0x00000000 cr_read=0x00 cr_write=0x00 xer_read=0 xer_write=0 fence=0
// RECOMP_REGISTRATION base 0x80001300 gx_fifo preserves=true fpr_mask=0x00000000
