/*
 * Checks RepresentationClassifier two ways: against small hand-built IR functions, one
 * parameterized case per rule, and against a plain re-implementation of its propagation run on
 * random functions. Each case builds blocks with the IrBuild helpers, classifies them with or
 * without a seed, and reads single entries back through the environment's Get. The model is
 * ModelPropagate driven by ModelClassify. It applies one rule per instruction kind through the
 * environment's own Get, Merge and Unify, and repeats whole passes in block order until a pass
 * changes nothing or MaxPasses is reached. Other tests pin the pass cap with copy chains and check
 * the register-name predicates the rules use.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "analysis/IrBuild.h"
#include "core/analysis/representation/RepresentationClassifier.h"
#include "core/Text.h"
#include "core/ir/GuestRegisterNames.h"

namespace {

using namespace kavrel::testing::irb;
using kavrel::core::analysis::representation::RepresentationClassifier;
using kavrel::core::analysis::representation::RepresentationEnvironment;
using kavrel::core::analysis::representation::RepresentationSeed;
using kavrel::core::analysis::representation::ValueRepresentation;
using VR = ValueRepresentation;

// Builds a load of the given byte width from base "r31_1" at offset 0. Only the destination and
// the size vary, so the cases isolate the size rule.
ir::IrInstruction SizedLoad(std::string destination, std::int32_t size) {
    return ir::IrLoad{std::move(destination), ir::IrAddress{"r31_1", 0}, size};
}

// One parameterized case. Blocks form the function, with the first block as entry. Seed is passed
// only when non-empty. Each Expected pair is checked through Get, and names not listed are left
// unconstrained.
struct ClassifyCase {
    std::string Name;
    std::vector<ir::IrBasicBlock> Blocks;
    RepresentationSeed Seed;
    std::vector<std::pair<std::string, VR>> Expected;
};

// Lets gtest print a failing parameter as its Name instead of a byte dump.
void PrintTo(const ClassifyCase& c, std::ostream* os) { *os << c.Name; }

// Traced cases. Load sizes 1, 2 and 4 give UInt32, 8 gives UInt64, and 0, 3, 16 and -4 stay
// Unknown. k_1 and k_2 share the entry "k": the constant gives Int32, and r5's UInt32 has equal
// size, so Int32 stays. cr8 is not a CR field, so it takes the merged Double of f1 and f2. r3_2
// widens the shared r3 entry from UInt32 to Double. Phi p is read before ta and tb are set, so it
// stays Unknown in pass one and becomes Merge(Int32, UInt64) = UInt64 in pass two.
std::vector<ClassifyCase> ClassifyCases() {
    return {
        {"LoadsBySize",
         {Block("0x10", {SizedLoad("t1", 1), SizedLoad("t2", 2), SizedLoad("t4", 4), SizedLoad("t8", 8),
                         SizedLoad("t16", 16), SizedLoad("t0", 0), SizedLoad("t3", 3), SizedLoad("tneg", -4)})},
         {},
         {{"t1", VR::UInt32()}, {"t2", VR::UInt32()}, {"t4", VR::UInt32()}, {"t8", VR::UInt64()},
          {"t16", VR::Unknown()}, {"t0", VR::Unknown()}, {"t3", VR::Unknown()}, {"tneg", VR::Unknown()}}},
        {"ConstantThenRegisterKeepsInt32",
         {Block("0x10", {Assign("k_1", C(5)), Assign("k_2", R("r5_0"))})},
         {},
         {{"k", VR::Int32()}, {"k_2", VR::Int32()}}},
        {"CrFieldIsUInt32WhateverItsOperands",
         {Block("0x10", {Bin("cr1", R("f1"), "fcmpu", R("f2")), Bin("cr1_3", R("f3_1"), "fcmpu", R("f4_0")),
                         Bin("CR2_1", C(1), "add", C(2)), Bin("cr8", R("f1"), "fcmpu", R("f2"))})},
         {},
         {{"cr1", VR::UInt32()}, {"cr2", VR::UInt32()}, {"cr8", VR::Double()}}},
        {"BinaryIsTypedByItsOperandsNotItsOperation",
         {Block("0x10", {Bin("d", R("r3_1"), "fadd", R("f2_0")), Bin("s", R("r4_0"), "slw", C(2)),
                         Bin("u", R("unset"), "add", C(1))})},
         {},
         {{"d", VR::Double()}, {"s", VR::UInt32()}, {"u", VR::Int32()}, {"unset", VR::Unknown()}}},
        {"ResultWidensTheEntryItSharesWithItsOperand",
         {Block("0x10", {Bin("r3_2", R("r3_1"), "add", R("f1_0"))})},
         {},
         {{"r3", VR::Double()}, {"f1", VR::Double()}}},
        {"TiesKeepTheLeftOperand",
         {Block("0x10", {Bin("a", R("sf"), "add", R("r4")), Bin("b", R("r4"), "add", R("sf"))})},
         {{"sf", VR::Float()}},
         {{"a", VR::Float()}, {"b", VR::UInt32()}}},
        {"CallResultsByDestinationRegister",
         {Block("0x10", {Call("f1_4", "0x80001000"), Call("r3_2", "0x80001000"), Call("res", "PPC_Helper"),
                         Call("f5_1", "0x80001000"), Call("", "0x80001000"),
                         ir::IrIndirectCall{"f+7", R("ctr_1"), ir::EmptyIrValueList()},
                         ir::IrIndirectCall{"fx", R("ctr_1"), ir::EmptyIrValueList()}})},
         {{"f5", VR::Float()}},
         {{"f1", VR::Double()}, {"r3", VR::UInt32()}, {"res", VR::UInt32()}, {"f5", VR::Double()},
          {"f+7", VR::Double()}, {"fx", VR::UInt32()}, {"", VR::Unknown()}}},
        {"StoreBaseBecomesUInt32",
         {Block("0x10", {Store("addr_x_loc", R("val")), Store("r31_1", C(0))})},
         {},
         {{"addr_x_loc", VR::UInt32()}, {"val", VR::Unknown()}}},
        {"JumpTableSelectorIsUInt32", {Block("0x10", {Table("sel_1", {"0x10"})})}, {}, {{"sel", VR::UInt32()}}},
        {"PhiOfLaterTemporariesSettlesInALaterPass",
         {Block("0x10", {ir::IrPhi{"p", ir::MakeIrPhiSources({{"0x20", "ta"}, {"0x30", "tb"}})}, Jmp("0x20")}),
          Block("0x20", {Assign("ta", C(1)), Jmp("0x30")}),
          Block("0x30", {SizedLoad("tb", 8), Ret()})},
         {},
         {{"p", VR::UInt64()}, {"ta", VR::Int32()}, {"tb", VR::UInt64()}}},
        {"CommentsAndCompareFieldsDoNothing",
         {Block("0x10", {Note(), Cmp(0, R("q"), C(1)), Ret(R("q"))})},
         {},
         {{"q", VR::Unknown()}, {"cr0", VR::Unknown()}}},
    };
}

class RepresentationClassifierCases : public ::testing::TestWithParam<ClassifyCase> {};

// Runs one case: build the function, classify it, then compare each listed entry.
TEST_P(RepresentationClassifierCases, Classifies) {
    const ClassifyCase& c = GetParam();
    // The function's entry label is taken from the first block, so every case must list its entry
    // block first.
    const ir::IrFunction function = Function(c.Blocks.front().Label, c.Blocks);
    const RepresentationClassifier classifier;
    // An empty seed goes through the one-argument overload, so the cases exercise both Classify
    // overloads.
    const RepresentationEnvironment environment =
        c.Seed.empty() ? classifier.Classify(function) : classifier.Classify(function, c.Seed);
    for (const auto& [name, expected] : c.Expected) {
        EXPECT_EQ(environment.Get(name), expected) << name;
    }
}

// Names each instantiation after the case's Name, so case names must stay valid gtest identifiers
// (letters, digits, underscores).
INSTANTIATE_TEST_SUITE_P(Cases, RepresentationClassifierCases, ::testing::ValuesIn(ClassifyCases()),
                         [](const auto& info) { return info.param.Name; });

// A chain of copies written against block order moves one link per pass: link k is typed in pass
// k + 1. With 19 links the 20th pass types the last one; with 20 links the cap stops one short.
TEST(RepresentationClassifierTest, StopsAfterTwentyPasses) {
    for (int links : {19, 20}) {
        std::vector<ir::IrInstruction> instructions;
        // Emits link k = link k-1 from the highest k down, so each copy reads a name that is
        // assigned only later in the block.
        for (int k = links; k >= 1; --k) {
            instructions.push_back(Assign("link" + std::to_string(k), R("link" + std::to_string(k - 1))));
        }
        // The only typed source is this 8-byte load at the end, which sets link0 to UInt64 in pass
        // one.
        instructions.push_back(SizedLoad("link0", 8));
        instructions.push_back(Ret());
        const RepresentationEnvironment environment =
            RepresentationClassifier().Classify(Function("0x10", {Block("0x10", instructions)}));
        // Every link below the last one is reached within the cap for both chain lengths.
        for (int k = 0; k < links; ++k) {
            EXPECT_EQ(environment.Get("link" + std::to_string(k)), VR::UInt64()) << links << " links, link " << k;
        }
        EXPECT_EQ(environment.Get("link" + std::to_string(links)), links == 19 ? VR::UInt64() : VR::Unknown())
            << links << " links";
    }
}

// The classification as a plain propagation through the environment's own Get and Unify, name by
// name and pass by pass: the model the classifier must agree with, entry for entry, including the
// order entries are learnt in and the spelling of their keys.
void ModelPropagate(const ir::IrInstruction& instruction, RepresentationEnvironment& environment, bool& changed) {
    // A register operand reads its entry, a constant reads Int32, and any other value (no register
    // name, not constant) reads Unknown.
    const auto of = [&](const ir::IrValue& value) {
        return value.RegisterName ? environment.Get(*value.RegisterName)
                                  : value.IsConst() ? VR::Int32() : VR::Unknown();
    };
    // Records whether any Unify in this instruction widened an entry, which is what keeps the
    // passes going.
    const auto unify = [&](std::string_view name, const VR& representation) {
        changed |= environment.Unify(name, representation);
    };
    if (const auto* assign = ir::IrGetIf<ir::IrAssign>(instruction)) {
        unify(assign->Destination, of(assign->Value));
    } else if (const auto* binary = ir::IrGetIf<ir::IrBinary>(instruction)) {
        const VR left = of(binary->Left);
        const VR right = of(binary->Right);
        // A CR-field destination is UInt32 whatever its operands are. Otherwise it gets
        // Merge(left, right): known beats Unknown, larger size wins, and a tie keeps the left
        // operand.
        unify(binary->Destination, ir::GuestRegisterNames::IsCrField(binary->Destination)
                                       ? VR::UInt32()
                                       : RepresentationEnvironment::Merge(left, right));
        // Each register operand is then unified with the value read for it before the destination
        // was widened. These calls are part of the model that the entries are compared against.
        if (binary->Left.RegisterName) unify(*binary->Left.RegisterName, left);
        if (binary->Right.RegisterName) unify(*binary->Right.RegisterName, right);
    } else if (const auto* load = ir::IrGetIf<ir::IrLoad>(instruction)) {
        // Widths 1, 2 and 4 give UInt32 and width 8 gives UInt64. Every other width, including
        // zero and negatives, gives Unknown, which Unify ignores.
        unify(load->Destination, load->SizeBytes == 8                                              ? VR::UInt64()
                                 : load->SizeBytes == 1 || load->SizeBytes == 2 || load->SizeBytes == 4 ? VR::UInt32()
                                                                                                          : VR::Unknown());
    } else if (const auto* store = ir::IrGetIf<ir::IrStore>(instruction)) {
        // A store's address base is always UInt32. The source is unified only when it is a
        // register, and then with its own current value.
        unify(store->Address.Base, VR::UInt32());
        if (store->Source.RegisterName) unify(*store->Source.RegisterName, of(store->Source));
    } else if (ir::IrIs<ir::IrCall>(instruction) || ir::IrIs<ir::IrIndirectCall>(instruction)) {
        // Both call kinds share one rule, so the destination is read from whichever alternative
        // the instruction holds.
        const std::string& destination = ir::IrIs<ir::IrCall>(instruction)
                                             ? ir::IrGetIf<ir::IrCall>(instruction)->Destination
                                             : ir::IrGetIf<ir::IrIndirectCall>(instruction)->Destination;
        // Calls with empty or whitespace-only destinations add no entry.
        if (!kavrel::core::IsNullOrWhiteSpace(destination)) {
            // A name the lenient float-register predicate accepts (e.g. "f1_4", "f+7") gets
            // Double. Any other name, e.g. "fx" or "res", gets UInt32.
            unify(destination, ir::GuestRegisterNames::IsFloatRegisterLenient(destination) ? VR::Double() : VR::UInt32());
        }
    } else if (const auto* phi = ir::IrGetIf<ir::IrPhi>(instruction)) {
        // Starting from Unknown lets the first known source win. Sources merge in listed order, so
        // size ties keep the earlier source.
        VR merged = VR::Unknown();
        for (const auto& [label, name] : *phi->Sources) {
            merged = RepresentationEnvironment::Merge(merged, environment.Get(name));
        }
        unify(phi->Destination, merged);
    } else if (const auto* table = ir::IrGetIf<ir::IrJumpTable>(instruction)) {
        unify(table->Selector, VR::UInt32());
    }
}

// Starts from the seed, which falls back to the register defaults when empty. It visits blocks in
// stored order, not control-flow order, which is why forward references need extra passes.
RepresentationEnvironment ModelClassify(const ir::IrFunction& function, const RepresentationSeed& seed) {
    RepresentationEnvironment environment(seed);
    for (int pass = 0; pass < RepresentationClassifier::MaxPasses; ++pass) {
        bool changed = false;
        for (const ir::IrBasicBlock& block : *function.Blocks) {
            for (const ir::IrInstruction& instruction : *block.Instructions) ModelPropagate(instruction, environment, changed);
        }
        // A pass that widened nothing has reached a fixed point, so later passes would repeat it.
        if (!changed) break;
    }
    return environment;
}

// Names that meet in one entry under other spellings (case, versions, "r03" apart from "r3", a
// base that itself ends in "_digits"), blank names and names the defaults already hold.
TEST(RepresentationClassifierTest, AgreesWithThePlainPropagationOnGeneratedFunctions) {
    const std::vector<std::string> names = {"r3",   "R3_1", "r3_2", "r03",  "f1_4",  "F1",   "f12_1", "t1",
                                            "T1_2", "t1_3", "a_1_2", "A_1", "a",     "",     " ",     "cr0_1",
                                            "CR1",  "x_",   "_1",   "f+7",  "sel_1", "lr_2", "ctr",   "q_9"};
    // Two seeds: none, and one that overrides entries under other spellings. "r3_0" overrides the
    // r3 default, "a_1" meets "a_1_2", and "CR1" is set to Void.
    const std::vector<RepresentationSeed> seeds = {
        {}, {{"t1", VR::Float()}, {"r3_0", VR::UInt64()}, {"a_1", VR::Int64()}, {"CR1", VR::Void()}}};
    // A fixed generator seed makes every round reproducible, so a failing round number identifies
    // the function.
    std::mt19937 random(53);
    const auto pick = [&](std::size_t count) { return static_cast<std::size_t>(random() % count); };
    const auto name = [&] { return names[pick(names.size())]; };
    // Kind 0 gives a constant and kind 1 a value with no register name. Kinds 2 and 3 give a
    // random name, so half the operands are registers.
    const auto value = [&]() -> ir::IrValue {
        const std::size_t kind = pick(4);
        return kind == 0 ? C(7) : kind == 1 ? ir::IrValue::Make("other", std::nullopt, std::nullopt) : R(name());
    };
    for (int round = 0; round < 300; ++round) {
        std::vector<ir::IrBasicBlock> blocks;
        // One to four blocks, each with zero to eleven random instructions before its return.
        const std::size_t blockCount = 1 + pick(4);
        for (std::size_t b = 0; b < blockCount; ++b) {
            std::vector<ir::IrInstruction> instructions;
            for (std::size_t i = 0, count = pick(12); i < count; ++i) {
                // Choices 0 to 7 pick one instruction kind each. Choice 8 falls to the default and
                // emits a note, which the model ignores.
                switch (pick(9)) {
                    case 0: instructions.push_back(Assign(name(), value())); break;
                    case 1: instructions.push_back(Bin(name(), value(), "add", value())); break;
                    // Sizes 0 to 9 mix the three UInt32 widths and the UInt64 width with widths
                    // the rule rejects.
                    case 2: instructions.push_back(SizedLoad(name(), static_cast<std::int32_t>(pick(10)))); break;
                    case 3: instructions.push_back(Store(name(), value())); break;
                    case 4: instructions.push_back(Call(name(), "0x80001000")); break;
                    case 5: instructions.push_back(ir::IrIndirectCall{name(), R("ctr_1"), ir::EmptyIrValueList()}); break;
                    case 6: instructions.push_back(ir::IrPhi{name(), ir::MakeIrPhiSources({{"0x10", name()}, {"0x20", name()}})}); break;
                    case 7: instructions.push_back(Table(name(), {"0x10"})); break;
                    default: instructions.push_back(Note()); break;
                }
            }
            instructions.push_back(Ret());
            // Labels run "0x10", "0x20", and so on, so the phi sources and table target refer to
            // generated blocks.
            blocks.push_back(Block("0x" + std::to_string(10 * (b + 1)), std::move(instructions)));
        }
        const ir::IrFunction function = Function(blocks.front().Label, blocks);
        for (const RepresentationSeed& seed : seeds) {
            const RepresentationEnvironment expected = ModelClassify(function, seed);
            const RepresentationEnvironment actual = seed.empty() ? RepresentationClassifier().Classify(function)
                                                                  : RepresentationClassifier().Classify(function, seed);
            // Entries are compared as ordered lists, so the classifier must match the model's key
            // spelling and insertion order, not just the lookups.
            std::vector<std::pair<std::string, VR>> expectedEntries(expected.Entries().begin(), expected.Entries().end());
            std::vector<std::pair<std::string, VR>> actualEntries(actual.Entries().begin(), actual.Entries().end());
            // ASSERT stops at the first differing function, and the message gives its round and
            // seed.
            ASSERT_EQ(actualEntries, expectedEntries) << "round " << round << ", seeded " << !seed.empty();
        }
    }
}

// Pins the name predicates the rules branch on. f0 to f31 are float registers, including spellings
// such as "F1_4", "f+1", "f-0" and "f 1 ", but not "f32", "f-1", "f1a" or "fx". cr0 to cr7 are CR
// fields in any case and with a version suffix, but "cr8", "cr10" and bare "cr" are not.
TEST(RepresentationClassifierTest, RegisterNamePredicates) {
    struct Case {
        std::string Name;
        bool IsFloat;
        bool IsCr;
    };
    const std::vector<Case> cases = {
        {"f0", true, false},    {"f31", true, false},  {"F1_4", true, false},  {"f32", false, false},
        {"f-1", false, false},  {"f-0", true, false},  {"f+1", true, false},   {"f 1 ", true, false},
        {"f", false, false},    {"fx", false, false},  {"f1a", false, false},  {"fpscr", false, false},
        {"r1", false, false},   {"cr0", false, true},  {"CR7_2", false, true}, {"Cr3", false, true},
        {"cr8", false, false},  {"cr", false, false},  {"cr10", false, false}, {"crx", false, false},
        {"", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ir::GuestRegisterNames::IsFloatRegisterLenient(c.Name), c.IsFloat) << c.Name;
        EXPECT_EQ(ir::GuestRegisterNames::IsCrField(c.Name), c.IsCr) << c.Name;
    }
}

}  // namespace
