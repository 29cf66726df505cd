/*
 * Tests the C++ text the code generator emits for one guest function. It covers how names, labels,
 * literals and comments are sanitized or escaped, which extern declarations appear, and the whole
 * unit of a leaf with its alias and trailing marker comments. It also covers how terminators lower
 * to gotos, ifs and switches, when park-loop hooks appear, how locals are declared, and which
 * malformed IR is refused. Each test builds IR with the irb helpers, runs Emit, and checks the
 * resulting Code or the facts returned with it, such as label addresses and registration. Every
 * emitted line ends in CRLF, so the expected strings spell out "\r\n".
 */
#include <gtest/gtest.h>

#include "EmitterTestSupport.h"
#include "core/Errors.h"
#include "core/codegen/EmissionText.h"
#include "support/ErrorAssertions.h"

namespace kavrel::testing::codegen {
namespace {

using cg::TranslationUnitLayout;
using irb::Block;
using irb::C;
using irb::R;
namespace ir = core::ir;

TEST(TranslationUnitLayoutTest, NamesOfFunctionsAndLabels) {
    // Pairs of raw name and expected identifier. An empty or all-blank name becomes a single
    // underscore. A leading "0x" becomes "func_" even with no digits after it. A leading digit
    // gets a "func_" prefix. Each character that cannot appear in an identifier, a newline
    // included, becomes an underscore, so "my.func<int>" turns its '.', '<' and '>' into three
    // underscores.
    const std::pair<const char*, const char*> identifiers[] = {
        {"", "_"},
        {"  ", "_"},
        {"0x80001000", "func_80001000"},
        {"0x", "func_"},
        {"my.func<int>", "my_func_int_"},
        {"_under", "_under"},
        {"9lives", "func_9lives"},
        {"line\nbreak", "line_break"},
    };
    for (const auto& [name, expected] : identifiers) {
        // Streaming the raw name into the failure message shows which row failed.
        EXPECT_EQ(TranslationUnitLayout::SanitizeIdentifier(name), expected) << name;
    }
    // A label loses only a leading "0x" and gains "loc_". In the inlined label the inner "0x"
    // stays, while ':' and '-' each become an underscore.
    EXPECT_EQ(TranslationUnitLayout::SanitizeLabel("0x80001000"), "loc_80001000");
    EXPECT_EQ(TranslationUnitLayout::SanitizeLabel("inl1_0x80002000:x-y"), "loc_inl1_0x80002000_x_y");
    // The alias is "func_" followed by the address as eight uppercase hex digits.
    EXPECT_EQ(TranslationUnitLayout::AliasFor(0x8000ABCDu), "func_8000ABCD");
}

TEST(TranslationUnitLayoutTest, LiteralEscapingCoversEveryControlCharacter) {
    // Backslash and quote get backslash escapes. Every control character, and 0x7F, becomes \x
    // with two uppercase hex digits. A 'g' after an escape is not a hex digit, so the literal is
    // not split there.
    const std::pair<const char*, const char*> cases[] = {
        {"plain", "plain"},
        {"a\\b\"c", "a\\\\b\\\"c"},
        {"tab\there", "tab\\x09here"},
        // A hex digit after an escape starts a new literal so it is not read into the escape.
        {"x\nA", "x\\x0A\" \"A"},
        {"x\n9", "x\\x0A\" \"9"},
        {"x\ng", "x\\x0Ag"},
        {"\x7F", "\\x7F"},
        {"ends\\", "ends\\\\"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(TranslationUnitLayout::EscapeForCxxLiteral(text), expected) << text;
    }
    // In a comment there is no literal to split, so the 'A' follows \x0A directly. The trailing
    // backslash comes out as two backslashes and "x5C", so no single backslash ends the text.
    EXPECT_EQ(TranslationUnitLayout::EscapeForCxxComment("x\nA\\"), "x\\x0AA\\\\x5C");
}

TEST(TranslationUnitLayoutTest, ExternDeclarationsNameOnlyNonAddressGuestSymbolsOnce) {
    // The calls mix a case-only duplicate, an address name, a raw address, "func_test" and a
    // helper call whose name does not start with func_. Only the two distinct non-address guest
    // names should be declared.
    const ir::IrFunction function = irb::OneBlock({
        irb::Call("", "func_Zeta"),
        irb::Call("", "func_alpha"),
        irb::Call("", "FUNC_ALPHA"),
        irb::Call("", "func_80001234"),
        irb::Call("", "func_test"),
        irb::Call("", "0x80002000"),
        irb::Call("r3", "PPC_Addo", {R("r3"), R("r4")}),
    });
    const std::string unit = Emit(function).Code;
    // func_alpha precedes func_Zeta although 'Z' sorts before 'a' in ASCII, so the order ignores
    // case. The block ends with a blank line.
    EXPECT_NE(unit.find("extern \"C\" void func_alpha(CpuContext* ctx);\r\n"
                        "extern \"C\" void func_Zeta(CpuContext* ctx);\r\n\r\n"),
              std::string::npos)
        << unit;
    // FUNC_ALPHA collapses into func_alpha instead of getting a second declaration.
    EXPECT_EQ(unit.find("FUNC_ALPHA(CpuContext"), std::string::npos);
    // Address-named callees get no extern declaration here.
    EXPECT_EQ(unit.find("void func_80001234(CpuContext* ctx)"), std::string::npos);
    EXPECT_EQ(unit.find("void func_test(CpuContext* ctx)"), std::string::npos);
}

TEST(TranslationUnitLayoutTest, WholeUnitOfALeaf) {
    // A single add block. The SSA names r3_1, r3_0 and r4_0 all map onto the guest registers in
    // ctx.
    const ir::IrFunction function = irb::OneBlock({irb::Bin("r3_1", R("r3_0"), "add", R("r4_0"))}, "0x80001000");
    const auto result = Emit(function, "add2", 0x80001000u);
    // The body always starts with a goto to the entry label. Because "add2" is not the address
    // name, a func_80001000 alias that forwards to add2 follows it. In the ABI marker, gpr_read
    // 0x18 sets bits 3 and 4 for r3 and r4, while gpr_write and gpr_return 0x8 set bit 3 for r3.
    EXPECT_EQ(result.Code,
              "#include <cstdint>\r\n"
              "#include \"guest_abi/guest_abi.h\"\r\n"
              "\r\n"
              "extern \"C\" void add2(CpuContext* ZUL_RESTRICT ctx)\r\n"
              "{\r\n"
              "    goto loc_80001000;\r\n"
              "\r\n"
              "loc_80001000:\r\n"
              "{\r\n"
              "    ctx->gpr[3] = (ctx->gpr[3] + ctx->gpr[4]);\r\n"
              "    return;\r\n"
              "}\r\n"
              "\r\n"
              "}\r\n"
              "\r\n"
              "extern \"C\" void func_80001000(CpuContext* ZUL_RESTRICT ctx)\r\n"
              "{\r\n"
              "    add2(ctx);\r\n"
              "}\r\n"
              "\r\n"
              "// RECOMP_GUEST_ABI gpr_read=0x00000018 gpr_write=0x00000008 gpr_return=0x00000008 "
              "fpr_read=0x00000000 fpr_write=0x00000000 fpr_return=0x00000000 cr_read=0x00 cr_write=0x00 "
              "xer_read=0 xer_write=0 fence=0\r\n"
              "// RECOMP_REGISTRATION base 0x80001000 add2 preserves=true fpr_mask=0x00000000\r\n");
    // GuestAbiMarker is the text from "RECOMP_GUEST_ABI" up to the CRLF before the registration
    // line, so it excludes the leading "// ".
    EXPECT_EQ(result.GuestAbiMarker, result.Code.substr(result.Code.find("RECOMP_GUEST_ABI"),
                                                        result.Code.find("\r\n// RECOMP_REG") -
                                                            result.Code.find("RECOMP_GUEST_ABI")));
    EXPECT_TRUE(result.EmittedDirectCallTargets->empty());
    // Only the one guest-address label is recorded, and the registration facts are the symbol,
    // preserves=true and an fpr mask of 0.
    EXPECT_EQ(*result.EmittedLocalLabelAddresses, (std::vector<std::uint32_t>{0x80001000u}));
    EXPECT_EQ(result.Registration, (core::translation::CxxBuildRegistrationFacts{"add2", true, 0}));
    EXPECT_FALSE(result.StateFree.has_value());
    EXPECT_TRUE(result.StateFreeEntryVariants->empty());
}

TEST(TranslationUnitLayoutTest, ANameWithControlCharactersStaysOneIdentifierOnOneLine) {
    // The symbol holds a newline and a trailing backslash. Both would break the single-line
    // registration comment if copied through.
    const auto result = Emit(irb::OneBlock({}), "bad\nname\\", 0x80001000u);
    // Each offending character becomes one underscore.
    EXPECT_EQ(result.Registration.Symbol, "bad_name_");
    EXPECT_NE(result.Code.find("\r\n// RECOMP_REGISTRATION base 0x80001000 bad_name_ preserves=true fpr_mask=0x00000000\r\n"),
              std::string::npos);
    // Every '\n' in the unit must be preceded by '\r', which proves no bare newline leaked in from
    // the name. The first '\n' follows "#include", so i - 1 is always in range.
    for (std::size_t i = result.Code.find('\n'); i != std::string::npos; i = result.Code.find('\n', i + 1)) {
        ASSERT_EQ(result.Code[i - 1], '\r');
    }
}

TEST(TranslationUnitLayoutTest, NoAliasWhenTheSymbolIsTheAliasApartFromCase) {
    // The symbol equals the alias except for letter case. No alias is emitted, and the definition
    // keeps the caller's spelling.
    const auto unit = Emit(irb::OneBlock({}), "FUNC_8000abcd", 0x8000ABCDu).Code;
    EXPECT_EQ(unit.find("func_8000ABCD(CpuContext"), std::string::npos);
    EXPECT_NE(unit.find("extern \"C\" void FUNC_8000abcd(CpuContext* ZUL_RESTRICT ctx)\r\n"), std::string::npos);
}

TEST(TranslationUnitLayoutTest, TerminatorsGotosAndFallThrough) {
    // 0x104 jumps to the block right after it, 0x108 is a jump table, 0x10c is empty, and 0x110's
    // false target 0x114 is also the next block.
    const ir::IrFunction function = irb::Function(
        "0x100", {Block("0x100", {irb::Cmp(0, R("r3"), C(0)), irb::Br("0x104", "0x10c", "cr0_1", "beq")}),
                  Block("0x104", {irb::Jmp("0x108")}),
                  Block("0x108", {irb::Table("r4", {"0x10c", "0x108"})}),
                  Block("0x10c", {}),
                  Block("0x110", {irb::Br("0x100", "0x114", "cr0", "bne")}),
                  Block("0x114", {irb::IndirectJump("ctr")})});
    // beq tests the cr0 EQ bit as mask 0x20000000 != 0, and bne tests the same bit == 0. A switch
    // miss falls back to InvokeIndirectJump and returns. The empty 0x10c block returns instead of
    // falling through into 0x110.
    EXPECT_EQ(BodyOf(Emit(function).Code),
              "{\r\n"
              "    goto loc_100;\r\n\r\n"
              "loc_100:\r\n{\r\n"
              "    SetCR(ctx, 0, static_cast<int32_t>(ctx->gpr[3]), static_cast<int32_t>(0));\r\n"
              // The true target is the next block: an empty true arm.
              "    if (((ctx->cr & 0x20000000u) != 0)) {\r\n"
              "    } else {\r\n"
              "        goto loc_10c;\r\n"
              "    }\r\n}\r\n\r\n"
              // A jump to the next block writes no goto.
              "loc_104:\r\n{\r\n}\r\n\r\n"
              "loc_108:\r\n{\r\n"
              "    switch (static_cast<uint32_t>(ctx->gpr[4])) {\r\n"
              "    case 0x00000104u:\r\n        goto loc_10c;\r\n        break;\r\n"
              "    case 0x00000108u:\r\n        goto loc_108;\r\n        break;\r\n"
              "    default:\r\n        InvokeIndirectJump(ctx->gpr[4], ctx);\r\n        return;\r\n"
              "    }\r\n}\r\n\r\n"
              // No instructions and no successors: a return.
              "loc_10c:\r\n{\r\n    return;\r\n}\r\n\r\n"
              "loc_110:\r\n{\r\n"
              "    if (((ctx->cr & 0x20000000u) == 0)) {\r\n"
              "        goto loc_100;\r\n"
              "    }\r\n}\r\n\r\n"
              // An indirect jump returns by itself.
              "loc_114:\r\n{\r\n    InvokeIndirectJump(ctx->ctr, ctx);\r\n    return;\r\n}\r\n\r\n"
              "}\r\n");
}

TEST(TranslationUnitLayoutTest, OnlyABlockThatIsABranchToItselfReportsEachTurnToTheRuntime) {
    // A trace record is not work, so a block holding only a trace and a self-jump still counts as
    // a park loop.
    const ir::IrInstruction trace = ir::IrTracePpc{0x80001010u, "b 0x80001010", "0x48000000"};
    struct Case {
        const char* Name;
        ir::IrFunction Function;
        const char* Loop;  // the text of the looping block, or null when it must not report
    };
    // The hook takes its address from the label, including the part after an inl2_ prefix. A loop
    // body with real work, a conditional self-branch, and a jump to another block must all stay
    // silent.
    const Case cases[] = {
        {"the first word of the function", irb::Function("0x80001000", {Block("0x80001000", {irb::Jmp("0x80001000")})}),
         "loc_80001000:\r\n{\r\n    PPC_ParkLoop(0x80001000u);\r\n    goto loc_80001000;\r\n}"},
        {"inside the function, after its trace",
         irb::Function("0x80001000", {Block("0x80001000", {irb::Assign("r3", C(1))}),
                                      Block("0x80001010", {trace, irb::Jmp("0x80001010")})}),
         "loc_80001010:\r\n{\r\n    PPC_ParkLoop(0x80001010u);\r\n    goto loc_80001010;\r\n}"},
        {"in an inlined callee",
         irb::Function("0x80001000", {Block("0x80001000", {irb::Assign("r3", C(1))}),
                                      Block("inl2_0x80002008", {irb::Jmp("inl2_0x80002008")})}),
         "loc_inl2_0x80002008:\r\n{\r\n    PPC_ParkLoop(0x80002008u);\r\n    goto loc_inl2_0x80002008;\r\n}"},
        {"a loop that does work", irb::Function("0x80001000", {Block("0x80001000", {irb::Bin("r3", R("r3"), "add", C(1)),
                                                                                   irb::Jmp("0x80001000")})}),
         nullptr},
        {"a conditional branch to itself",
         irb::Function("0x80001000", {Block("0x80001000", {irb::Br("0x80001000", "0x80001004", "cr0", "bne")}),
                                      Block("0x80001004", {irb::Ret()})}),
         nullptr},
        {"a jump to another block", irb::Function("0x80001000", {Block("0x80001000", {irb::Jmp("0x80001008")}),
                                                                  Block("0x80001004", {irb::Ret()}),
                                                                  Block("0x80001008", {irb::Jmp("0x80001004")})}),
         nullptr},
    };
    for (const Case& c : cases) {
        const std::string code = Emit(c.Function).Code;
        // A null Loop means PPC_ParkLoop must appear nowhere in the unit.
        if (c.Loop == nullptr) {
            EXPECT_EQ(code.find("PPC_ParkLoop"), std::string::npos) << c.Name << "\n" << code;
        } else {
            EXPECT_NE(code.find(c.Loop), std::string::npos) << c.Name << "\n" << code;
        }
    }
    // With register residency the guest state is written back before the runtime hears of the park.
    cg::EmissionOptions resident;
    // With residency, r3 may stay in a host local across blocks, so the park in 0x80001004 must
    // first flush it to ctx->gpr[3].
    resident.EnableRegisterResidency = true;
    const std::string code =
        Emit(irb::Function("0x80001000", {Block("0x80001000", {irb::Bin("r3", R("r3"), "add", C(1))}),
                                         Block("0x80001004", {irb::Jmp("0x80001004")})}),
             "func_test", 0x80001000u, resident)
            .Code;
    const std::size_t loop = code.find("loc_80001004:");
    ASSERT_NE(loop, std::string::npos) << code;
    // Both searches start at the loop label, so the earlier write in the entry block cannot
    // satisfy the ordering check.
    const std::size_t written = code.find("ctx->gpr[3] = ", loop);
    const std::size_t hook = code.find("PPC_ParkLoop(0x80001004u);", loop);
    EXPECT_TRUE(written != std::string::npos && hook != std::string::npos && written < hook) << code;
}

TEST(TranslationUnitLayoutTest, OnlyGuestAddressLabelsAreRecorded) {
    // Labels such as inl1_0x80002000 and "return" are not guest addresses. They get loc_ labels
    // but are left out of EmittedLocalLabelAddresses.
    const ir::IrFunction function = irb::Function(
        "0x8000AB00", {Block("0x8000AB00", {irb::Br("inl1_0x80002000", "return")}),
                       Block("inl1_0x80002000", {irb::Jmp("return")}),
                       Block("return", {irb::Ret()})});
    const auto result = Emit(function);
    EXPECT_EQ(*result.EmittedLocalLabelAddresses, (std::vector<std::uint32_t>{0x8000AB00u}));
    EXPECT_NE(result.Code.find("\r\nloc_inl1_0x80002000:\r\n"), std::string::npos);
    EXPECT_NE(result.Code.find("\r\nloc_return:\r\n"), std::string::npos);
    // IndentPad gives four spaces per level, so 2 gives 8 and 12 gives 48.
    EXPECT_EQ(cg::IndentPad(2), "        ");
    EXPECT_EQ(cg::IndentPad(12), std::string(48, ' '));
}

TEST(TranslationUnitLayoutTest, LocalsAreDeclaredSortedWithTheirRepresentation) {
    // Host locals are declared, but guest registers such as r3, lr and f1 are not, because they
    // live in ctx. Alpha_1 comes from fdiv and so is a double. The abi_saved_lr_ local is declared
    // volatile.
    const ir::IrFunction function = irb::OneBlock({
        irb::Bin("zeta_1", R("r3"), "add", C(1)),
        irb::Assign("abi_saved_lr_3", R("lr")),
        irb::Bin("Alpha_1", R("f1"), "fdiv", R("f2")),
        irb::Assign("r3", R("zeta_1")),
        irb::Assign("lr", R("abi_saved_lr_3")),
        irb::Assign("f1", R("Alpha_1")),
    });
    const std::string body = BodyOf(Emit(function).Code);
    // Alpha_1 sorts before abi_saved_lr_3 only in byte order, since 'A' is 65 and 'a' is 97;
    // ignoring case, "ab" would come first. Each declaration is zero-initialized, and a blank line
    // ends the list.
    EXPECT_EQ(body.substr(0, body.find("    goto")),
              "{\r\n"
              "    double Alpha_1 = 0.0;\r\n"
              "    volatile uint32_t abi_saved_lr_3 = 0;\r\n"
              "    uint32_t zeta_1 = 0;\r\n"
              "\r\n");
}

TEST(TranslationUnitLayoutTest, MissingTargetsAndEntriesFail) {
    // A branch to a label that no block carries is refused, and the message names both the block
    // and the function.
    const ir::IrFunction missing = irb::Function("0x100", {Block("0x100", {irb::Jmp("0x999")})});
    EXPECT_EQ(ThrownMessage<core::InvalidOperationError>([&] { Emit(missing, "my_func"); }),
              "Block '0x100' in 'my_func' references missing target '0x999'.");
    // An empty target label is its own error, distinct from a missing one.
    const ir::IrFunction blank = irb::Function("0x100", {Block("0x100", {irb::Br("", "0x100")})});
    EXPECT_EQ(ThrownMessage<core::InvalidOperationError>([&] { Emit(blank, "my_func"); }),
              "Block '0x100' in 'my_func' references an empty target label.");
    // The entry 0x200 matches no block, so lookup fails and the message names the entry.
    const ir::IrFunction noEntry = irb::Function("0x200", {Block("0x100", {irb::Ret()})});
    EXPECT_NE(ThrownMessage<core::KeyNotFoundError>([&] { Emit(noEntry); }).find("0x200"), std::string::npos);
}

TEST(TranslationUnitLayoutTest, APhiOfALocalThatIsReadIsRefused) {
    // tmp_3 is never read. r3_3 is a version of r3, whose versions all share ctx->gpr[3], so
    // neither phi needs code.
    const ir::IrFunction dead = irb::Function(
        "0x100", {Block("0x100", {irb::Br("0x104", "0x108")}), Block("0x104", {irb::Jmp("0x108")}),
                  Block("0x108", {ir::IrPhi{"tmp_3", ir::MakeIrPhiSources({{"0x100", "tmp_1"}, {"0x104", "tmp_2"}})},
                                  ir::IrPhi{"r3_3", ir::MakeIrPhiSources({{"0x100", "r3_1"}, {"0x104", "r3_2"}})},
                                  irb::Assign("r4", R("r3_3")), irb::Ret()})});
    const std::string unit = Emit(dead).Code;
    // Neither phi writes anything, and neither its destination nor its sources are declared.
    EXPECT_EQ(unit.find("tmp_"), std::string::npos);
    EXPECT_EQ(unit.find("r3_3"), std::string::npos);

    // Here tmp_3 is read, and a phi of a local has no C++ storage to read from, so emission
    // throws.
    const ir::IrFunction live = irb::Function(
        "0x100", {Block("0x100", {irb::Br("0x104", "0x108")}), Block("0x104", {irb::Jmp("0x108")}),
                  Block("0x108", {ir::IrPhi{"tmp_3", ir::MakeIrPhiSources({{"0x100", "tmp_1"}, {"0x104", "tmp_2"}})},
                                  irb::Assign("r4", R("tmp_3")), irb::Ret()})});
    EXPECT_EQ(ThrownMessage<core::InvalidOperationError>([&] { Emit(live, "my_func"); }),
              "Block '0x108' in 'my_func' reads 'tmp_3', the result of a phi of a local, which has no C++ place.");
}

// A guest function whose name is a host C library, start-up or language symbol would become an
// extern "C" definition clashing with the runtime's headers or taking over the host's own symbol
// at link time: it is defined under its address name instead (and so needs no alias). Every other
// name, including underscore names the language leaves to programs, is kept.
TEST(TranslationUnitLayoutTest, HostReservedNamesAreDefinedUnderTheAddressName) {
    struct Case {
        const char* Name;
        const char* Symbol;
    };
    // Reserved C, start-up and keyword names fall back to func_80001000. Near misses such as Main,
    // memcpy_fast, _save_gpr_14 and x__y are kept. "0x8000" sanitizes to func_8000, which differs
    // from the address name, so an alias is also emitted.
    const Case cases[] = {
        {"memcpy", "func_80001000"},  {"memset", "func_80001000"},    {"_start", "func_80001000"},
        {"main", "func_80001000"},    {"exit", "func_80001000"},      {"sqrtf", "func_80001000"},
        {"__start", "func_80001000"}, {"_Init", "func_80001000"},     {"new", "func_80001000"},
        {"int", "func_80001000"},     {"stdout", "func_80001000"},    {"_save_gpr_14", "_save_gpr_14"},
        {"Main", "Main"},             {"guest_main", "guest_main"},   {"memcpy_fast", "memcpy_fast"},
        {"_", "_"},                   {"0x8000", "func_8000"},        {"x__y", "x__y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto result = Emit(irb::OneBlock({}), c.Name, 0x80001000u);
        EXPECT_EQ(result.Registration.Symbol, c.Symbol);
        EXPECT_NE(result.Code.find(std::string("extern \"C\" void ") + c.Symbol + "(CpuContext* ZUL_RESTRICT ctx)\r\n{"),
                  std::string::npos);
        EXPECT_NE(result.Code.find(std::string("// RECOMP_REGISTRATION base 0x80001000 ") + c.Symbol + " "),
                  std::string::npos);
        // When the symbol was replaced, the reserved name must never be defined as a function.
        if (std::string(c.Symbol) == "func_80001000") {
            EXPECT_EQ(result.Code.find(std::string(" ") + c.Name + "(CpuContext"), std::string::npos);
        }
        // The address alias is defined exactly once.
        const auto first = result.Code.find("void func_80001000(CpuContext");
        EXPECT_NE(first, std::string::npos);
        // Searching again after the first match must find nothing. A symbol that already equals
        // the address name must not also get an alias definition.
        EXPECT_EQ(result.Code.find("void func_80001000(CpuContext", first + 1), std::string::npos);
    }
}

}  // namespace
}  // namespace kavrel::testing::codegen
