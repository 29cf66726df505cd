// A runtime source as a port writes one: every registration macro the native index reads, each
// registering its function when the program starts. 0x80001910 also has a translation registered
// by the build graph's records (its registration line below), which the wrapper beside it calls.
#include <cstdint>
#include "guest_abi/guest_abi.h"

void RuntimeDouble(CpuContext* ctx) { ctx->gpr[3] *= 2; }
REGISTER_NATIVE_FUNCTION(0x80001900, RuntimeDouble);

// RECOMP_REGISTRATION base 0x80001910 func_80001910 preserves=true fpr_mask=0x00000000
extern "C" void func_80001910(CpuContext* ZUL_RESTRICT ctx)
{
    ctx->gpr[3] = ctx->gpr[3] + 1;
    return;
}

void RuntimeWrapper(CpuContext* ctx) {
    func_80001910(ctx);
    ctx->gpr[3] *= 10;
}
REGISTER_NATIVE_WRAPPER_AS(0x80001910, RuntimeWrapper);

void RuntimeFunctionAs(CpuContext* ctx) { ctx->gpr[3] = 0xA5; }
REGISTER_NATIVE_FUNCTION_AS(0x80001914, RuntimeFunctionAs);

void RuntimeReplacementAs(CpuContext* ctx) { ctx->gpr[3] = 0x5A; }
REGISTER_NATIVE_REPLACEMENT_AS(0x80001918, RuntimeReplacementAs);

extern "C" void translated_by_hand(CpuContext* ZUL_RESTRICT ctx) { ctx->gpr[3] = ctx->gpr[3] - ctx->gpr[4]; }
REGISTER_TRANSLATED_FUNCTION(0x80001920, translated_by_hand);

// Every kind of parameter in one list: r3, f1, the context, f2, r4.
uint32_t RuntimeMixed(uint32_t a, float f, CpuContext* ctx, double d, int32_t b) {
    return a * 1000u + static_cast<uint32_t>(f * 10.0f) * 100u + static_cast<uint32_t>(d) * 10u +
           static_cast<uint32_t>(b) + (ctx->lr == 0x1234u ? 0x10000u : 0u);
}
PPC_NATIVE_OVERRIDE(80001930, RuntimeMixed, uint32_t,
                    (uint32_t a, float f, CpuContext* ctx, double d, int32_t b), (a, f, ctx, d, b));

double RuntimeHalf(double x) { return x / 2; }
PPC_NATIVE_OVERRIDE(80001934, RuntimeHalf, double, (double x), (x));

// A guest pointer arrives as the host address of the guest bytes.
void RuntimeStoreByte(uint8_t* where, uint32_t value) {
    if (where != nullptr) *where = static_cast<uint8_t>(value);
}
PPC_NATIVE_OVERRIDE_VOID(80001938, RuntimeStoreByte, (uint8_t* where, uint32_t value), (where, value));

GX_FATAL_STUB(8000193C);
