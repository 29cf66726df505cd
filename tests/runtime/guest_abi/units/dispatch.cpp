#include <cstdint>
#include "guest_abi/guest_abi.h"

extern "C" void dispatch(CpuContext* ZUL_RESTRICT ctx)
{
    goto loc_80001200;

loc_80001200:
{
    switch (static_cast<uint32_t>(ctx->gpr[3])) {
    case 0x80001210u:
        goto loc_80001210;
        break;
    case 0x80001220u:
        goto loc_80001220;
        break;
    default:
        InvokeIndirectJump(ctx->gpr[3], ctx);
        return;
    }
}

loc_80001210:
{
    ctx->gpr[5] = 1;
    InvokeIndirectCpu(ctx->gpr[6], ctx);
    return;
}

loc_80001220:
{
    UNDEFINED(0x80001220u, 0x00000000u, "(bad) | unknown opcode");
    return;
}

}

extern "C" void func_80001200(CpuContext* ZUL_RESTRICT ctx)
{
    dispatch(ctx);
}

// RECOMP_GUEST_ABI gpr_read=0xFFFFFFFF gpr_write=0xFFFFFFFF gpr_return=0x00000008 fpr_read=0xFFFFFFFF fpr_write=0xFFFFFFFF fpr_return=0x00000002 cr_read=0xFF cr_write=0xFF xer_read=1 xer_write=1 fence=1
// RECOMP_REGISTRATION base 0x80001200 dispatch preserves=false fpr_mask=0xFFFFC000
