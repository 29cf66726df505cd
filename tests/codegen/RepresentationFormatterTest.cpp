/*
 * Pins the C++ type name and default initialiser that RepresentationFormatter gives each
 * ValueRepresentation, through both its pointer and its reference overloads. One loop checks a
 * table of rows. Void gets an empty default. An unknown representation, a foreign one built from a
 * name, a width and a flag, and a null pointer all fall back to uint32_t with "0". The copy of
 * Float shows the mapping follows the value, not identity with the factory's object.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/analysis/representation/ValueRepresentation.h"
#include "core/codegen/RepresentationFormatter.h"

namespace {

using kavrel::core::analysis::representation::ValueRepresentation;
using kavrel::core::codegen::RepresentationFormatter;

TEST(RepresentationFormatterTest, TypeAndDefaultOfEveryRepresentation) {
    struct Row {
        const ValueRepresentation* Representation;
        std::string Type;
        std::string Default;
    };
    const ValueRepresentation copyOfFloat = ValueRepresentation::Float();
    const ValueRepresentation foreign{"int16", 2, false};
    const std::vector<Row> rows = {
        {&ValueRepresentation::Void(), "void", ""},
        {&ValueRepresentation::Int32(), "int32_t", "0"},
        {&ValueRepresentation::UInt32(), "uint32_t", "0"},
        {&ValueRepresentation::Int64(), "int64_t", "0"},
        {&ValueRepresentation::UInt64(), "uint64_t", "0"},
        {&ValueRepresentation::Float(), "float", "0.0f"},
        {&ValueRepresentation::Double(), "double", "0.0"},
        {&ValueRepresentation::Unknown(), "uint32_t", "0"},
        {&copyOfFloat, "float", "0.0f"},  // equal by value, another object
        {&foreign, "uint32_t", "0"},
        {nullptr, "uint32_t", "0"},
    };
    for (const Row& row : rows) {
        // The trace names the failing row; a null pointer has no ToString, so its label is written
        // by hand.
        SCOPED_TRACE(row.Representation == nullptr ? std::string("null") : row.Representation->ToString());
        EXPECT_EQ(RepresentationFormatter::ToCxx(row.Representation), row.Type);
        EXPECT_EQ(RepresentationFormatter::DefaultValue(row.Representation), row.Default);
        // The reference overloads need a live object, so the null row exercises only the pointer
        // overloads.
        if (row.Representation != nullptr) {
            EXPECT_EQ(RepresentationFormatter::ToCxx(*row.Representation), row.Type);
            EXPECT_EQ(RepresentationFormatter::DefaultValue(*row.Representation), row.Default);
        }
    }
}

}  // namespace
