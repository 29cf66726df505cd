/*
 * Renders IR as deterministic text through one TextWriter that appends into a string the caller
 * owns. Overload resolution picks the form for each value. Scalars and strings append directly.
 * IrValue and described records go through Record, which calls Write again for every member, so
 * nested records, optionals and lists recurse. Instructions are visited down to their concrete
 * record type. Text wraps a temporary writer for the ToString entry points. ToListing keeps one
 * writer and appends the header lines itself.
 */
#include "core/ir/IrText.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

namespace kavrel::core::ir {
namespace {

// Writes values in their text form; records go through their member descriptions.
class TextWriter {
public:
    explicit TextWriter(std::string& out) : out_(out) {}

    void Write(std::string_view text) { out_.append(text); }
    void Write(const std::string& text) { out_.append(text); }
    void Write(const IrSharedText& text) { out_.append(text.View()); }
    void Write(bool flag) { out_.append(flag ? "True" : "False"); }
    void Write(std::int32_t number) { out_.append(std::to_string(number)); }
    void Write(std::uint32_t number) { out_.append(std::to_string(number)); }
    void Write(std::int64_t number) { out_.append(std::to_string(number)); }
    // IrValue has no member description, so its three members are listed by hand; KindText yields
    // "register", "const" or the raw text of an Other kind.
    void Write(const IrValue& value) {
        Record("IrValue", [&](auto member) {
            member("Kind", value.KindText());
            member("RegisterName", value.RegisterName);
            member("Constant", value.Constant);
        });
    }
    void Write(const IrInstruction& instruction) {
        IrVisit([this](const auto& record) { Write(record); }, instruction);
    }
    // "TypeName { Kind = kind, Name = value, ... }"; only instruction records have a kind.
    template <IrDescribedRecord T>
    void Write(const T& record) {
        Record(T::TypeName, [&](auto member) {
            // The requires-expression checks for a static Kind, so instruction records print "Kind
            // = ..." first while IrAddress, which has none, starts with Base.
            if constexpr (requires { T::Kind; }) {
                member("Kind", T::Kind);
            }
            IrVisitMembers(member, record);
        });
    }
    template <class T>
    void Write(const std::optional<T>& value) {
        if (value) {
            Write(*value);
        }
    }
    template <class T>
    void Write(const std::shared_ptr<const std::vector<T>>& list) {
        out_.push_back('[');
        // A null list pointer prints "[]", the same as an empty list.
        if (list) {
            bool first = true;
            for (const T& item : *list) {
                // The first flag puts ", " only between items, giving "[a, b]" rather than a
                // leading or trailing separator.
                if (!first) {
                    out_.append(", ");
                }
                first = false;
                Write(item);
            }
        }
        out_.push_back(']');
    }
    void Write(const IrPhiSources& sources) {
        out_.push_back('[');
        // Null phi sources also print "[]"; each pair is written as label, ": ", name.
        if (sources) {
            bool first = true;
            for (const auto& [label, name] : *sources) {
                if (!first) {
                    out_.append(", ");
                }
                first = false;
                out_.append(label);
                out_.append(": ");
                out_.append(name);
            }
        }
        out_.push_back(']');
    }

private:
    // `members` receives a callable taking (name, value) and calls it for each member in order.
    template <class Members>
    void Record(std::string_view typeName, const Members& members) {
        out_.append(typeName);
        out_.append(" { ");
        bool first = true;
        // The lambda captures first by reference so the flag survives across member calls;
        // Write(value) recurses, so a nested IrValue becomes a full "IrValue { ... }" inside the
        // outer record.
        members([this, &first](std::string_view name, const auto& value) {
            if (!first) {
                out_.append(", ");
            }
            first = false;
            out_.append(name);
            out_.append(" = ");
            Write(value);
        });
        out_.append(" }");
    }

    std::string& out_;
};

template <class T>
std::string Text(const T& value) {
    std::string out;
    // The writer only holds a reference to out, which lives until the return, so the temporary is
    // enough.
    TextWriter(out).Write(value);
    return out;
}

}  // namespace

std::string ToString(const IrValue& value) { return Text(value); }
std::string ToString(const IrAddress& address) { return Text(address); }
std::string ToString(const IrJumpTableCase& jumpCase) { return Text(jumpCase); }
std::string ToString(const IrInstruction& instruction) { return Text(instruction); }
std::string ToString(const IrBasicBlock& block) { return Text(block); }
std::string ToString(const IrFunction& function) { return Text(function); }

std::string ToListing(const IrFunction& function) {
    // The header line is built with string concatenation before the writer exists; writer and +=
    // then append to the same string in order.
    std::string out = "function " + function.Name + " entry " + function.EntryLabel + "\n";
    TextWriter writer(out);
    // A null block list, or a null instruction list in a block, is skipped, leaving just the
    // header lines.
    if (function.Blocks) {
        for (const IrBasicBlock& block : *function.Blocks) {
            out += "block " + block.Label + ":\n";
            if (block.Instructions) {
                for (const IrInstruction& instruction : *block.Instructions) {
                    out += "  ";
                    writer.Write(instruction);
                    out += '\n';
                }
            }
        }
    }
    return out;
}

}  // namespace kavrel::core::ir
