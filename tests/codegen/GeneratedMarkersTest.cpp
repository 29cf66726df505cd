/*
 * Checks the marker lines the code generator writes into units: the guest ABI summary with every
 * field at a fixed width, and the base registration line together with its reader and its remover.
 */
#include <gtest/gtest.h>

#include "core/Errors.h"
#include "core/codegen/GeneratedMarkers.h"
#include "support/ErrorAssertions.h"

namespace kavrel::testing::codegen {
namespace {

using core::codegen::GeneratedMarkers;

// Masks print as uppercase hex, with eight digits for GPR and FPR masks and two for CR masks,
// while the XER flags and the fence print as 0 or 1; fields left at their defaults still print as
// zeros.
TEST(GeneratedMarkersTest, GuestAbiMarkerWritesEveryFieldInFull) {
    core::analysis::contracts::GuestAbiContract contract;
    contract.GprReadBeforeWriteMask = 0x18;
    contract.GprPossibleWriteMask = 0x8;
    contract.GprReturnMask = 0x8;
    contract.CrReadBeforeWriteMask = 0x01;
    EXPECT_EQ(GeneratedMarkers::GuestAbi(contract),
              "RECOMP_GUEST_ABI gpr_read=0x00000018 gpr_write=0x00000008 gpr_return=0x00000008 "
              "fpr_read=0x00000000 fpr_write=0x00000000 fpr_return=0x00000000 cr_read=0x01 cr_write=0x00 "
              "xer_read=0 xer_write=0 fence=0");
    core::analysis::contracts::GuestAbiContract full;
    full.FprPossibleWriteMask = 0xFFFFFFFFu;
    full.CrPossibleWriteMask = 0xFF;
    full.ReadsXerBeforeWrite = true;
    full.MayWriteXer = true;
    // Setting the FullSynchronizationFence boundary flag is what prints fence=1.
    full.BoundaryFlags = core::analysis::contracts::GuestCallBoundaryFlags::FullSynchronizationFence;
    EXPECT_EQ(GeneratedMarkers::GuestAbi(full),
              "RECOMP_GUEST_ABI gpr_read=0x00000000 gpr_write=0x00000000 gpr_return=0x00000000 "
              "fpr_read=0x00000000 fpr_write=0xFFFFFFFF fpr_return=0x00000000 cr_read=0x00 cr_write=0xFF "
              "xer_read=1 xer_write=1 fence=1");
}

TEST(GeneratedMarkersTest, RegistrationLinesAreWrittenReadBackAndRemoved) {
    // The entry is padded to eight hex digits, so 1 prints as 0x00000001, and preserves prints as
    // true or false.
    const std::string line = GeneratedMarkers::BaseRegistration(0x80003100u, "entry_fn", false, 0x0000C000u);
    EXPECT_EQ(line, "// RECOMP_REGISTRATION base 0x80003100 entry_fn preserves=false fpr_mask=0x0000C000");
    EXPECT_EQ(GeneratedMarkers::BaseRegistration(1, "f", true, 0),
              "// RECOMP_REGISTRATION base 0x00000001 f preserves=true fpr_mask=0x00000000");

    // The reader finds the line inside the surrounding code and returns all four fields.
    const auto read = GeneratedMarkers::ReadBaseRegistration("code;\r\n" + line + "\r\n", "a.cpp");
    EXPECT_EQ(read, (core::codegen::BaseRegistration{0x80003100u, "entry_fn", false, 0xC000u}));
    // Lower-case digits and text before the line are accepted by the (unanchored) reader.
    const auto lower = GeneratedMarkers::ReadBaseRegistration(
        "x // RECOMP_REGISTRATION base 0x8000abcd g preserves=true fpr_mask=0x0", "b.cpp");
    EXPECT_EQ(lower.EntryPoint, 0x8000ABCDu);
    // A symbol that begins with a digit does not match the line, so the reader reports the
    // metadata as missing and names the file.
    EXPECT_EQ(ThrownMessage<core::InvalidDataError>([] {
                  GeneratedMarkers::ReadBaseRegistration(
                      "// RECOMP_REGISTRATION base 0x80003100 9fn preserves=true fpr_mask=0x0", "c.cpp");
              }),
              "Missing base registration metadata in 'c.cpp'.");
    // A mask wider than 32 bits fails in the address parser.
    EXPECT_EQ(ThrownMessage<core::FormatError>([] {
                  // 0x123456789 needs 33 bits, so parsing the mask itself fails.
                  GeneratedMarkers::ReadBaseRegistration(
                      "// RECOMP_REGISTRATION base 0x80003100 fn preserves=true fpr_mask=0x123456789", "d.cpp");
              }),
              "'123456789' is not a hexadecimal guest address.");

    // Only a line that is exactly the marker is dropped; the line with text before it is kept,
    // even though the reader would accept it.
    EXPECT_EQ(GeneratedMarkers::RemoveRegistrationLines("a\r\n" + line + "\r\nb\r\nx " + line + "\n"),
              "a\r\nb\r\nx " + line + "\n");
}

}  // namespace
}  // namespace kavrel::testing::codegen
