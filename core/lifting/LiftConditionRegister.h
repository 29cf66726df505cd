#pragma once

// Condition-register operand parsers and builders shared with the paired-single family. "cr" is
// the whole 32-bit register in the IR; bit 0 is its most significant bit, field 0 its top nibble.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/lifting/LifterCases.h"

namespace kavrel::core::lifting {

// A CR bit operand ("crb6", "cr1eq", "cr7so", "6") as a bit index 0-31. Never fails: malformed
// texts give 0, out-of-range numbers are clamped (after 32-bit wrap-around of 4 * field + bit).
std::int32_t ParseCrBitIndex(std::string_view text);

// A CR field operand ("cr6", "crf3", "6") as a field 0-7. Never fails: malformed texts give 0,
// out-of-range numbers are clamped.
std::int32_t ParseCrFieldName(std::string_view text);

// IrCall("cr", "PPC_CrLogical", [code, d, a, b]); the code selects the operation (crnor 0, crandc 1,
// crxor 2, crnand 3, crand 4, creqv 5, crorc 6, cror 7; anything else 0).
IrList LiftCrLogical(std::string_view mnemonic, std::string_view destinationBit, std::string_view bitA,
                     std::string_view bitB);

// mtcrf: the CR fields selected by the low eight bits of `crm` (bit 7 = cr0) are taken from
// `source`, the others kept; a CRM selecting nothing is a comment.
IrList LiftMtcrfMasked(std::int32_t crm, const std::string& source);

}  // namespace kavrel::core::lifting
