#include <gtest/gtest.h>

#include "EmitterTestSupport.h"
#include "core/analysis/abi/GuestFunctionAbi.h"
#include "core/analysis/abi/IGuestFunctionAbiProvider.h"
#include "core/codegen/CallWriter.h"
#include "core/codegen/MemoryAccessWriter.h"

namespace kavrel::testing::codegen {
namespace {

using irb::R;
namespace ir = core::ir;
namespace abi = core::analysis::abi;

// Knows one callee: it reads f2 as a scalar and leaves a paired-single result in f1.
class OneCalleeAbi final : public abi::IGuestFunctionAbiProvider {
public:
    bool TryGetGuestFunctionAbi(std::string_view target, std::shared_ptr<const abi::GuestFunctionAbi>& result) const override {
        if (target != "0x80004000") return false;
        result = std::make_shared<const abi::GuestFunctionAbi>(std::vector<std::string>{"f2"}, true, true,
                                                               std::vector<std::string>{"f2"}, true, false);
        return true;
    }
};

// A float-returning callee (one that leaves a pair in f1 too): its paired argument is made scalar
// before the call; f1 comes back scalar from every callee (the callee converts it before it
// returns), so the caller writes no conversion and a later single store of f1 needs none either.
TEST(CallWriterTest, F1IsScalarAfterACallAndOnlyScalarArgumentsAreConverted) {
    WriterContext w;
    const OneCalleeAbi provider;
    w.Context.AbiProvider = &provider;
    cg::PairedState paired;
    paired.Set("f1", true);
    paired.Set("f2", true);
    paired.Set("f3", true);
    std::string body;
    const cg::InstructionSite site{"0x100", 0};
    cg::CallWriter::Emit(w.Context, site, ir::IrCall{"", "0x80004000", ir::MakeIrValueList({R("f2"), R("f3")})}, "    ",
                         body, paired);
    cg::MemoryAccessWriter::Emit(w.Context, ir::IrStore{ir::IrAddress{"r4", 0}, R("f1"), 4}, "    ", body, paired);
    EXPECT_EQ(body,
              "    ctx->fpr[2].d = PPC_PsToScalarInline(ctx->fpr[2].d);\r\n"
              "    InvokeDirectCpu<0x80004000u>(ctx);\r\n"
              "    MemoryInline::FlatWriteFloat32(ctx->gpr[4], ctx->fpr[1].d);\r\n");
    EXPECT_FALSE(paired.IsPaired("f1"));
    EXPECT_FALSE(paired.IsPaired("f2"));
    EXPECT_TRUE(paired.IsPaired("f3"));  // not a scalar argument of the callee

    // An unknown callee: nothing is converted, but f1 is scalar after the call all the same.
    paired.Set("f1", true);
    body.clear();
    cg::CallWriter::Emit(w.Context, site, ir::IrCall{"", "0x80004100", ir::MakeIrValueList({R("f3")})}, "    ", body,
                         paired);
    EXPECT_EQ(body, "    InvokeDirectCpu<0x80004100u>(ctx);\r\n");
    EXPECT_FALSE(paired.IsPaired("f1"));
    EXPECT_TRUE(paired.IsPaired("f3"));
    EXPECT_EQ(w.Context.EmittedDirectCallTargets, (std::set<std::uint32_t>{0x80004000u, 0x80004100u}));
}

}  // namespace
}  // namespace kavrel::testing::codegen
