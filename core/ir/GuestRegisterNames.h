#pragma once

// The ways the analyses recognise guest register names, side by side. The rules differ on
// purpose, and each caller keeps the one it was built on; every rule removes the SSA version
// ("_" + digits, see RegisterNameUtils) first.
//
//   IsFloatRegisterStrict   "f" (lower case) + one or two ASCII digits below 32: "f0", "f31",
//                           "f07". The scalar-float and paired-return analyses, which also tell
//                           the zero-padded spellings apart (FloatRegisterCode).
//   IsFloatRegisterLenient  "f" or "F" + a number 0..31 read in the integer style (surrounding
//                           blanks, a sign): "F1", "f+1", "f 1 ". The representation classifier,
//                           which types call results by their register.
//   IsGprOrFprStrict        "r" or "f" (lower case) + one or two ASCII digits up to 31. The
//                           argument-register inference of the ABI provider.
//   IsCrField               "cr" (any case) + one digit 0..7.
//   IsGuestRegisterName     IsGprOrFprStrict, a CR field, or cr, lr, ctr, xer, fpscr (any case).
//
// Pure functions, safe on any thread.

#include <string_view>

namespace kavrel::core::ir {

class GuestRegisterNames {
public:
    GuestRegisterNames() = delete;

    // A distinct small number per strict float register spelling (0..31 for "f0".."f31", 32..41
    // for the zero-padded "f00".."f09"), or -1 for anything else.
    static int FloatRegisterCode(std::string_view name) noexcept;
    static bool IsFloatRegisterStrict(std::string_view name) noexcept { return FloatRegisterCode(name) >= 0; }
    static bool IsFloatRegisterLenient(std::string_view name) noexcept;
    static bool IsGprOrFprStrict(std::string_view name) noexcept;
    static bool IsCrField(std::string_view name) noexcept;
    static bool IsGuestRegisterName(std::string_view name) noexcept;
};

}  // namespace kavrel::core::ir
