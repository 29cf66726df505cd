/*
 * Pins the text rules used to read names and targets in the IR. These cover guest addresses from
 * call targets, hex text and local labels, register-name suffixes and bases, and Unicode decimal
 * digits. They also cover the several register-name predicates and the synthetic branch labels
 * with their parsers. Most tests are tables of input and expected result run in a loop, each
 * failure quoting the input in single quotes so blanks stay visible. Failure results are checked
 * too: out-parameters read zero, optional results are empty, and the throwing hex parser raises
 * FormatError with a fixed message.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/Errors.h"
#include "core/ir/GuestRegisterNames.h"
#include "core/ir/GuestTargetParser.h"
#include "core/ir/IrRegisterDataFlow.h"
#include "core/ir/RegisterNameUtils.h"
#include "core/ir/SyntheticLabels.h"

namespace kavrel::core::ir {
namespace {

// An empty Expected means the parse must fail; the loops then also expect the output to read 0.
struct AddressCase {
    std::string Text;
    std::optional<std::uint32_t> Expected;
};

// Only a "0x" or "func_" prefix, in any letter case, makes text an address, so bare hex such as
// "1F0" is refused. White space is trimmed around the whole text and blanks right after the prefix
// are skipped. Digits count toward 32 bits only after leading zeros, so "0x00000000FF" fits while
// "0x100000000" does not.
TEST(GuestTargetParserTest, TryParseAddressNeedsAPrefix) {
    const std::vector<AddressCase> cases = {
        {"0x1F0", 0x1F0u},
        {"func_1F0", 0x1F0u},
        {"FUNC_1", 1u},
        {"Func_ffffffff", 0xFFFFFFFFu},
        {"0X1a", 0x1Au},
        {"  0x80001000\t", 0x80001000u},
        {"\xC2\xA0" "0x10", 0x10u},       // Unicode white space is trimmed around the whole text
        {"0x 1F", 0x1Fu},                  // hex parsing tolerates blanks after the prefix
        {"func_ 1", 1u},
        {"0x00000000FF", 0xFFu},          // leading zeros do not count towards the 32 bits
        {"1F0", std::nullopt},
        {"0x", std::nullopt},
        {"0x ", std::nullopt},
        {"func_", std::nullopt},
        {"func1", std::nullopt},
        {"fun_1", std::nullopt},
        {"0x100000000", std::nullopt},
        {"0x+1", std::nullopt},
        {"0x-1", std::nullopt},
        {"0x1 2", std::nullopt},
        {"0x\xC2\xA0" "10", std::nullopt},  // but only ASCII blanks inside
        {"0x0x1", std::nullopt},
        {"PPC_Divw", std::nullopt},
        {"", std::nullopt},
        {" \t", std::nullopt},
    };
    for (const AddressCase& c : cases) {
        // Seeded with a value no case expects, so the check below proves the parser writes 0 on
        // failure rather than leaving the output alone.
        std::uint32_t address = 0xDEADBEEFu;
        const bool ok = GuestTargetParser::TryParseAddress(c.Text, address);
        EXPECT_EQ(ok, c.Expected.has_value()) << "'" << c.Text << "'";
        EXPECT_EQ(address, c.Expected.value_or(0)) << "'" << c.Text << "'";
    }
}

// The same number rules apply with the prefix optional, but "func_" is not a prefix here; each
// case also goes through ParseHexAddress, which returns the value or throws.
TEST(GuestTargetParserTest, TryParseHexAddressPrefixOptional) {
    const std::vector<AddressCase> cases = {
        {" 0X1a ", 0x1Au},
        {"1a", 0x1Au},
        {"FFFFFFFF", 0xFFFFFFFFu},
        {"000000000001", 1u},
        {"0x 1", 1u},
        {"0x", std::nullopt},
        {"100000000", std::nullopt},
        {"+1", std::nullopt},
        {"func_1", std::nullopt},
        {"1g", std::nullopt},
        {"", std::nullopt},
        {"  ", std::nullopt},
    };
    for (const AddressCase& c : cases) {
        std::uint32_t address = 0xDEADBEEFu;
        const bool ok = GuestTargetParser::TryParseHexAddress(c.Text, address);
        EXPECT_EQ(ok, c.Expected.has_value()) << "'" << c.Text << "'";
        EXPECT_EQ(address, c.Expected.value_or(0)) << "'" << c.Text << "'";
        if (c.Expected) {
            EXPECT_EQ(GuestTargetParser::ParseHexAddress(c.Text), *c.Expected);
        } else {
            // Every refusal, overflow included, must throw FormatError whose message quotes the
            // input untrimmed, exactly as given.
            try {
                GuestTargetParser::ParseHexAddress(c.Text);
                ADD_FAILURE() << "'" << c.Text << "' parsed";
            } catch (const FormatError& error) {  // overflow too is a format error here
                EXPECT_EQ(std::string(error.what()), "'" + c.Text + "' is not a hexadecimal guest address.");
            }
        }
    }
    // Letters outside hex fail the same way.
    EXPECT_THROW(GuestTargetParser::ParseHexAddress("zz"), FormatError);
}

// Local labels take "loc_" or "0x" in any letter case, with outer blanks trimmed; "func_" and
// digits split by an underscore are refused, and the result comes back as an optional.
TEST(GuestTargetParserTest, TryParseLocalLabelAddress) {
    const std::vector<AddressCase> cases = {
        {"loc_1F0", 0x1F0u},
        {"0x1F0", 0x1F0u},
        {"LOC_1f0", 0x1F0u},
        {" 0X80000000 ", 0x80000000u},
        {"func_1F0", std::nullopt},
        {"loc_", std::nullopt},
        {"loc1F0", std::nullopt},
        {"loc_zz", std::nullopt},
        {"0x1_2", std::nullopt},
        {"return", std::nullopt},
        {"0x100000000", std::nullopt},
        {"", std::nullopt},
    };
    for (const AddressCase& c : cases) {
        EXPECT_EQ(GuestTargetParser::TryParseLocalLabelAddress(c.Text), c.Expected) << "'" << c.Text << "'";
    }
}

// The GQR analyses also take a decimal target as a guest address; everything else is a helper.
TEST(GuestTargetParserTest, GuestOrDecimalCallTargetsAndTheirAddresses) {
    // This predicate looks at the form only. Any "0x" or "func_" prefix counts even with bad or no
    // digits ("FUNC_zz", "0x"), and so does a signed decimal with outer blanks, but a decimal
    // followed by letters does not.
    const std::vector<std::pair<std::string, bool>> targets = {
        {"0x80001000", true}, {"0X8", true},       {"0x", true},    {"func_80001000", true}, {"FUNC_zz", true},
        {"func_", true},      {"func", false},     {"12345", true}, {" -42 ", true},         {"PPC_PsqL", false},
        {"0", true},          {"", false},         {"memcpy", false}, {" func_10", true},    {"12a", false},
    };
    for (const auto& [target, guest] : targets) {
        EXPECT_EQ(GuestTargetParser::IsGuestOrDecimalCallTarget(target), guest) << "'" << target << "'";
    }
    // Reading the address is stricter. A decimal is taken as a 32-bit pattern from signed or
    // unsigned text: 2147487744 is 0x80001000, and -2147479552 plus 4294967296 gives the same
    // value. 4294967296 itself needs 33 bits and fails, as does "func_zz".
    const std::vector<AddressCase> addresses = {
        {"func_80001000", 0x80001000u}, {"-2147479552", 0x80001000u}, {"2147487744", 0x80001000u},
        {"0x10", 0x10u},                {"func_zz", std::nullopt},    {"4294967296", std::nullopt},
        {"PPC_PsqL", std::nullopt},     {"", std::nullopt},
    };
    for (const AddressCase& c : addresses) {
        EXPECT_EQ(GuestTargetParser::TryParseCallAddress(c.Text), c.Expected) << "'" << c.Text << "'";
    }
}

struct NameCase {
    std::string Name;
    std::string Expected;
};

// Only the last underscore and the decimal digits after it are removed, with digits from any
// script or none at all: "r3_1_2" gives "r3_1" and "r3_" gives "r3". An underscore at the very
// start does not count ("_5" stays), a letter among the digits stops the strip ("r3_1a"), and
// bytes that do not decode as a character are not digits.
TEST(RegisterNameUtilsTest, StripNumericSuffix) {
    const std::vector<NameCase> cases = {
        {"r3_12", "r3"},
        {"r3_ca", "r3_ca"},
        {"r3_", "r3"},
        {"_5", "_5"},
        {"__5", "_"},
        {"r3_1_2", "r3_1"},
        {"r3", "r3"},
        {"", ""},
        {"addr_lbzux_800001F0_loc", "addr_lbzux_800001F0_loc"},
        {"r3_\xD9\xA1", "r3"},               // ARABIC-INDIC DIGIT ONE is a decimal digit
        {"r3_\xEF\xBC\x91", "r3"},           // FULLWIDTH DIGIT ONE
        {"r3_\xD9\xA1" "7", "r3"},           // ASCII digits after another script's
        {"r3_\xC2\xB2", "r3_\xC2\xB2"},      // SUPERSCRIPT TWO is not
        {"r3_\xC0\xB1", "r3_\xC0\xB1"},      // an overlong '1' is not a character
        {"r3_1a", "r3_1a"},
    };
    for (const NameCase& c : cases) {
        EXPECT_EQ(RegisterNameUtils::StripNumericSuffix(c.Name), c.Expected) << "'" << c.Name << "'";
        const std::string_view span = RegisterNameUtils::StripNumericSuffixSpan(c.Name);
        EXPECT_EQ(span, c.Expected);
        // The span form returns a view starting at the argument's own first byte, not a copy.
        EXPECT_EQ(span.data(), c.Name.data()) << "the span form slices its input";
    }
}

// The base is what comes before the first underscore after the first character. "r3_ca_7" gives
// "r3" and "addr_lbzux_1F0_loc" gives "addr", while a leading underscore belongs to the base
// ("_tmp_2" gives "_tmp").
TEST(RegisterNameUtilsTest, HardwareBase) {
    const std::vector<NameCase> cases = {
        {"r3_ca_7", "r3"},
        {"addr_lbzux_1F0_loc", "addr"},
        {"cr0", "cr0"},
        {"lr_4", "lr"},
        {"r3_ea", "r3"},
        {"_tmp_2", "_tmp"},
        {"_5", "_5"},
        {"r3_", "r3"},
        {"", ""},
    };
    for (const NameCase& c : cases) {
        EXPECT_EQ(RegisterNameUtils::HardwareBase(c.Name), c.Expected) << "'" << c.Name << "'";
        const std::string_view span = RegisterNameUtils::HardwareBaseSpan(c.Name);
        EXPECT_EQ(span, c.Expected);
        EXPECT_EQ(span.data(), c.Name.data());
    }
}

// The empty string counts as all digits. Text is read as UTF-8; only decimal digits within the
// Basic Multilingual Plane pass, and malformed or truncated bytes fail.
TEST(RegisterNameUtilsTest, AllDecimalDigits) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true},
        {"0123456789", true},
        {"1\xD9\xA1\xEF\xBC\x99", true},  // ARABIC-INDIC DIGIT ONE, FULLWIDTH DIGIT NINE
        {"1a", false},
        {"\xC2\xB2", false},                // SUPERSCRIPT TWO
        {"\xC0\xB1", false},                // overlong '1'
        {"\xEF\xBC", false},                // truncated sequence
        {"\xF0\x9D\x9F\x8E", false},      // MATHEMATICAL BOLD DIGIT ZERO lies beyond the BMP
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(RegisterNameUtils::AllDecimalDigits(text), expected) << "'" << text << "'";
    }
}

// The families differ in letter case and number reading. "r" and "f" must be lowercase, while cr,
// crb, gqr, hid and the special registers match in any case. Numbers take a sign, zeros and blanks
// for r, f and crb ("r+1", "crb07") but not for gqr or cr ("gqr+1", "cr 1"). One trailing
// "_digits" suffix is allowed, other suffixes such as "_ca" or "_ea" are refused, and bare "cr" is
// a name.
TEST(RegisterNameUtilsTest, IsRegisterName) {
    const std::vector<std::string> accepted = {
        "r31", "r0", "f0_4", "f31", "CR7", "cr0", "Cr0_12", "crb31", "crb0", "CRB7", "gqr7_2", "GQR0", "Lr",
        "hid2", "HID0", "cr", "CR", "ctr", "xer", "XER", "fpscr", "msr", "dar", "dsisr", "iccr", "tbr", "tbl",
        "tbu", "hid1", "srr0", "srr1", "r3_", "lr_0",
        // Register numbers are read with integer tolerance: leading zeros, a sign, blanks.
        "r01", "f09", "r+1", "r-0", "r 1", "crb+1", "crb07",
    };
    const std::vector<std::string> rejected = {
        "r32", "cr8", "gqr8", "crb32", "hid3", "r3_ca", "R3", "F1", "", " ", "r", "f", "r100", "f-1", "crb",
        "crb-1", "gqr", "cr 1", "x", "ctr_ea", "r3_ca_1", "lr_ca", "srr2", "hid", "fpscr1", "gqr+1", "cr-1", "pc",
        "(ctx->cr & 1) != 0",
    };
    for (const std::string& name : accepted) {
        EXPECT_TRUE(IrRegisterDataFlow::IsRegisterName(name)) << "'" << name << "'";
    }
    for (const std::string& name : rejected) {
        EXPECT_FALSE(IrRegisterDataFlow::IsRegisterName(name)) << "'" << name << "'";
    }
}

// The register rules side by side: where they part is the point of having several.
TEST(GuestRegisterNamesTest, RulesSideBySide) {
    // The columns are the strict and lenient float-register tests, the strict GPR-or-FPR test and
    // the general guest register test.
    struct Row {
        const char* Name;
        bool Strict;
        bool Lenient;
        bool GprOrFpr;
        bool Guest;
    };
    // Strict float names are lowercase "f" with digits 0–31, zero padding allowed; the lenient
    // test also takes an uppercase letter, a sign and blanks. Only lowercase "r" joins "f" in the
    // GPR-or-FPR test. The guest test adds CR fields, LR and fpscr, the first two also in
    // uppercase, but not gqr0.
    const Row rows[] = {
        {"f1", true, true, true, true},        {"f31_7", true, true, true, true},
        {"f07", true, true, true, true},       {"F1", false, true, false, false},
        {"f+1", false, true, false, false},    {"f 1 ", false, true, false, false},
        {"f32", false, false, false, false},   {"f100", false, false, false, false},
        {"r3", false, false, true, true},      {"R3", false, false, false, false},
        {"cr7", false, false, false, true},    {"CR0_2", false, false, false, true},
        {"LR", false, false, false, true},     {"fpscr", false, false, false, true},
        {"gqr0", false, false, false, false},  {"", false, false, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(GuestRegisterNames::IsFloatRegisterStrict(row.Name), row.Strict);
        EXPECT_EQ(GuestRegisterNames::IsFloatRegisterLenient(row.Name), row.Lenient);
        EXPECT_EQ(GuestRegisterNames::IsGprOrFprStrict(row.Name), row.GprOrFpr);
        EXPECT_EQ(GuestRegisterNames::IsGuestRegisterName(row.Name), row.Guest);
    }
    // The strict float codes keep the zero-padded spellings apart.
    EXPECT_EQ(GuestRegisterNames::FloatRegisterCode("f1_3"), 1);
    EXPECT_EQ(GuestRegisterNames::FloatRegisterCode("f01"), 33);
    EXPECT_EQ(GuestRegisterNames::FloatRegisterCode("F1"), -1);
}

// What the lifter writes, the driver reads back; the readers also take the looser spellings.
TEST(SyntheticLabelsTest, MakersRoundTripAndParsersAcceptLooserSpellings) {
    // Seeded non-zero so a failed parse can be seen resetting both outputs to 0.
    std::uint32_t first = 1;
    std::uint32_t second = 1;
    // Makers write each address as eight uppercase hex digits without a prefix, and each parser
    // reads back what its maker wrote.
    EXPECT_EQ(SyntheticLabels::CallLr(0x80001000, 0x80001004), "call_lr_80001000_80001004");
    EXPECT_TRUE(SyntheticLabels::TryParseCallLr(SyntheticLabels::CallLr(0x80001000, 0x80001004), first, second));
    EXPECT_EQ(first, 0x80001000u);
    EXPECT_EQ(second, 0x80001004u);
    EXPECT_EQ(SyntheticLabels::CallCtr(0xA, 0xB), "call_ctr_0000000A_0000000B");
    EXPECT_TRUE(SyntheticLabels::TryParseCallCtr(SyntheticLabels::CallCtr(0xA, 0xB), first, second));
    EXPECT_EQ(first, 0xAu);
    EXPECT_EQ(second, 0xBu);
    EXPECT_EQ(SyntheticLabels::LinkBranch(0x80001014, 0x80002000), "link_branch_80001014_80002000");
    EXPECT_TRUE(SyntheticLabels::TryParseLinkBranch(SyntheticLabels::LinkBranch(0xFFFFFFFF, 0), first, second));
    EXPECT_EQ(first, 0xFFFFFFFFu);
    EXPECT_EQ(second, 0u);
    EXPECT_EQ(SyntheticLabels::IndirectCtr(0x80001000), "indirect_ctr_80001000");
    EXPECT_TRUE(SyntheticLabels::IsIndirectCtr(SyntheticLabels::IndirectCtr(1)));
    EXPECT_TRUE(SyntheticLabels::IsIndirectCtr("INDIRECT_CTR_x"));
    // A guest block label is "0x" plus eight uppercase digits.
    EXPECT_EQ(SyntheticLabels::GuestBlock(0x8000abcd), "0x8000ABCD");
    EXPECT_TRUE(SyntheticLabels::TryParseGuestBlock(SyntheticLabels::GuestBlock(0x8000abcd), first));
    EXPECT_EQ(first, 0x8000ABCDu);

    // The readers take any letter case, a "0x" before a number and an extra trailing part:
    // "Call_Lr_0x10_20_30" still yields 0x10 and 0x20.
    EXPECT_TRUE(SyntheticLabels::TryParseCallLr("Call_Lr_0x10_20_30", first, second));
    EXPECT_EQ(first, 0x10u);
    EXPECT_EQ(second, 0x20u);
    // One number where two are needed fails and zeroes both outputs.
    EXPECT_FALSE(SyntheticLabels::TryParseCallLr("call_lr_10", first, second));
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(second, 0u);
    // Each reader accepts only its own prefix.
    EXPECT_FALSE(SyntheticLabels::TryParseCallLr("call_ctr_10_20", first, second));
    EXPECT_FALSE(SyntheticLabels::TryParseCallCtr("call_lr_10_20", first, second));
    // Blanks around the numbers are tolerated.
    EXPECT_TRUE(SyntheticLabels::TryParseLinkBranch("link_branch_ 10 _20", first, second));
    EXPECT_EQ(first, 0x10u);
    EXPECT_EQ(second, 0x20u);
    EXPECT_FALSE(SyntheticLabels::TryParseLinkBranch("link_branch_80001014", first, second));
}

}  // namespace
}  // namespace kavrel::core::ir
