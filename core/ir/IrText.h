#pragma once

// Debug text of IR, deterministic so that tests can compare IR against golden text. Nothing the
// system writes depends on it.
//
// Record form: the type name, " { ", then "Name = value" for `Kind` and every member in declaration
// order joined by ", ", then " }". Strings print as they are (no quotes), integers in decimal,
// booleans as "True"/"False", an absent value as nothing ("Constant = "), nested records in record
// form, lists as "[a, b]" and phi sources as "[label: name, ...]". Examples:
//   IrValue { Kind = register, RegisterName = r4, Constant =  }
//   IrAssign { Kind = assign, Destination = r3, Value = IrValue { Kind = const, RegisterName = , Constant = 1 } }
//
// Listing form of a function (each line ends in "\n"):
//   function <Name> entry <EntryLabel>
//   block <Label>:
//     <instruction in record form>

#include <string>

#include "core/ir/IrFunction.h"

namespace kavrel::core::ir {

std::string ToString(const IrValue& value);
std::string ToString(const IrAddress& address);
std::string ToString(const IrJumpTableCase& jumpCase);
std::string ToString(const IrInstruction& instruction);
std::string ToString(const IrBasicBlock& block);
std::string ToString(const IrFunction& function);

std::string ToListing(const IrFunction& function);

}  // namespace kavrel::core::ir
