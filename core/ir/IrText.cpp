#include "core/ir/IrText.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

namespace kavrel::core::ir {
namespace {

class RecordWriter {
public:
    RecordWriter(std::string& out, std::string_view typeName) : out_(out) {
        out_.append(typeName);
        out_.append(" { ");
    }
    ~RecordWriter() { out_.append(" }"); }
    RecordWriter(const RecordWriter&) = delete;
    RecordWriter& operator=(const RecordWriter&) = delete;

    template <class T>
    RecordWriter& Member(std::string_view name, const T& value) {
        if (!first_) {
            out_.append(", ");
        }
        first_ = false;
        out_.append(name);
        out_.append(" = ");
        Write(value);
        return *this;
    }

private:
    void Write(std::string_view text) { out_.append(text); }
    void Write(const std::string& text) { out_.append(text); }
    void Write(bool flag) { out_.append(flag ? "True" : "False"); }
    void Write(std::int32_t number) { out_.append(std::to_string(number)); }
    void Write(std::uint32_t number) { out_.append(std::to_string(number)); }
    void Write(std::int64_t number) { out_.append(std::to_string(number)); }
    void Write(const IrValue& value) { out_.append(ToString(value)); }
    void Write(const IrAddress& address) { out_.append(ToString(address)); }
    void Write(const IrJumpTableCase& jumpCase) { out_.append(ToString(jumpCase)); }
    void Write(const IrInstruction& instruction) { out_.append(ToString(instruction)); }
    void Write(const IrBasicBlock& block) { out_.append(ToString(block)); }
    template <class T>
    void Write(const std::optional<T>& value) {
        if (value) {
            Write(*value);
        }
    }
    template <class T>
    void Write(const std::shared_ptr<const std::vector<T>>& list) {
        out_.push_back('[');
        if (list) {
            bool first = true;
            for (const T& item : *list) {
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

    std::string& out_;
    bool first_ = true;
};

void WriteInstruction(std::string& out, const IrInstruction& instruction) {
    IrVisit(
        [&out](const auto& r) {
            using T = std::decay_t<decltype(r)>;
            RecordWriter w(out, T::TypeName);
            w.Member("Kind", T::Kind);
            if constexpr (std::is_same_v<T, IrAssign>) {
                w.Member("Destination", r.Destination).Member("Value", r.Value);
            } else if constexpr (std::is_same_v<T, IrBinary>) {
                w.Member("Destination", r.Destination).Member("Left", r.Left).Member("Right", r.Right).Member("Op", r.Op);
            } else if constexpr (std::is_same_v<T, IrLoad>) {
                w.Member("Destination", r.Destination).Member("Address", r.Address).Member("SizeBytes", r.SizeBytes);
            } else if constexpr (std::is_same_v<T, IrStore>) {
                w.Member("Address", r.Address).Member("Source", r.Source).Member("SizeBytes", r.SizeBytes);
            } else if constexpr (std::is_same_v<T, IrCall>) {
                w.Member("Destination", r.Destination).Member("Target", r.Target).Member("Arguments", r.Arguments);
            } else if constexpr (std::is_same_v<T, IrIndirectCall>) {
                w.Member("Destination", r.Destination).Member("Target", r.Target).Member("Arguments", r.Arguments);
            } else if constexpr (std::is_same_v<T, IrSetCrField>) {
                w.Member("FieldIndex", r.FieldIndex)
                    .Member("Left", r.Left)
                    .Member("Right", r.Right)
                    .Member("IsUnsigned", r.IsUnsigned);
            } else if constexpr (std::is_same_v<T, IrPhi>) {
                w.Member("Destination", r.Destination).Member("Sources", r.Sources);
            } else if constexpr (std::is_same_v<T, IrBranch>) {
                w.Member("Condition", r.Condition)
                    .Member("TrueLabel", r.TrueLabel)
                    .Member("FalseLabel", r.FalseLabel)
                    .Member("ConditionRegister", r.ConditionRegister);
            } else if constexpr (std::is_same_v<T, IrJump>) {
                w.Member("TargetLabel", r.TargetLabel);
            } else if constexpr (std::is_same_v<T, IrIndirectJump>) {
                w.Member("Target", r.Target);
            } else if constexpr (std::is_same_v<T, IrJumpTable>) {
                w.Member("Selector", r.Selector).Member("Cases", r.Cases);
            } else if constexpr (std::is_same_v<T, IrReturn>) {
                w.Member("Value", r.Value);
            } else if constexpr (std::is_same_v<T, IrComment>) {
                w.Member("Text", r.Text);
            } else if constexpr (std::is_same_v<T, IrTracePpc>) {
                w.Member("Address", r.Address).Member("Disassembly", r.Disassembly).Member("RawHex", r.RawHex);
            } else if constexpr (std::is_same_v<T, IrUndefined>) {
                w.Member("Address", r.Address)
                    .Member("RawInstruction", r.RawInstruction)
                    .Member("Disassembly", r.Disassembly)
                    .Member("Reason", r.Reason);
            } else if constexpr (std::is_same_v<T, IrResolveGuestMemoryRange>) {
                w.Member("Destination", r.Destination)
                    .Member("Base", r.Base)
                    .Member("MinOffset", r.MinOffset)
                    .Member("Length", r.Length)
                    .Member("NeedsReadAccess", r.NeedsReadAccess)
                    .Member("NeedsWriteAccess", r.NeedsWriteAccess);
            } else if constexpr (std::is_same_v<T, IrResolvedLoad>) {
                w.Member("Destination", r.Destination)
                    .Member("Range", r.Range)
                    .Member("OriginalAddress", r.OriginalAddress)
                    .Member("RangeOffset", r.RangeOffset)
                    .Member("SizeBytes", r.SizeBytes);
            } else if constexpr (std::is_same_v<T, IrResolvedStore>) {
                w.Member("Range", r.Range)
                    .Member("OriginalAddress", r.OriginalAddress)
                    .Member("RangeOffset", r.RangeOffset)
                    .Member("Source", r.Source)
                    .Member("SizeBytes", r.SizeBytes);
            } else if constexpr (std::is_same_v<T, IrResolvedPsqLoad>) {
                w.Member("Destination", r.Destination)
                    .Member("Range", r.Range)
                    .Member("OriginalAddress", r.OriginalAddress)
                    .Member("RangeOffset", r.RangeOffset)
                    .Member("W", r.W)
                    .Member("I", r.I)
                    .Member("KnownGqr", r.KnownGqr)
                    .Member("GuardKnownGqr", r.GuardKnownGqr);
            } else if constexpr (std::is_same_v<T, IrResolvedPsqStore>) {
                w.Member("Range", r.Range)
                    .Member("OriginalAddress", r.OriginalAddress)
                    .Member("RangeOffset", r.RangeOffset)
                    .Member("Source", r.Source)
                    .Member("W", r.W)
                    .Member("I", r.I)
                    .Member("KnownGqr", r.KnownGqr)
                    .Member("GuardKnownGqr", r.GuardKnownGqr);
            } else if constexpr (std::is_same_v<T, IrResolvedLoadPair>) {
                w.Member("FirstDestination", r.FirstDestination)
                    .Member("SecondDestination", r.SecondDestination)
                    .Member("Range", r.Range)
                    .Member("FirstOriginalAddress", r.FirstOriginalAddress)
                    .Member("SecondOriginalAddress", r.SecondOriginalAddress)
                    .Member("RangeOffset", r.RangeOffset)
                    .Member("ElementSizeBytes", r.ElementSizeBytes)
                    .Member("Descending", r.Descending);
            } else if constexpr (std::is_same_v<T, IrResolvedStorePair>) {
                w.Member("Range", r.Range)
                    .Member("FirstOriginalAddress", r.FirstOriginalAddress)
                    .Member("SecondOriginalAddress", r.SecondOriginalAddress)
                    .Member("RangeOffset", r.RangeOffset)
                    .Member("FirstSource", r.FirstSource)
                    .Member("SecondSource", r.SecondSource)
                    .Member("ElementSizeBytes", r.ElementSizeBytes)
                    .Member("Descending", r.Descending);
            } else {
                static_assert(sizeof(T) == 0, "record without a text form");
            }
        },
        instruction);
}

}  // namespace

std::string ToString(const IrValue& value) {
    std::string out;
    {
        RecordWriter w(out, "IrValue");
        w.Member("Kind", value.KindText()).Member("RegisterName", value.RegisterName).Member("Constant", value.Constant);
    }
    return out;
}

std::string ToString(const IrAddress& address) {
    std::string out;
    {
        RecordWriter w(out, "IrAddress");
        w.Member("Base", address.Base).Member("Offset", address.Offset);
    }
    return out;
}

std::string ToString(const IrJumpTableCase& jumpCase) {
    std::string out;
    {
        RecordWriter w(out, "IrJumpTableCase");
        w.Member("TargetAddress", jumpCase.TargetAddress).Member("TargetLabel", jumpCase.TargetLabel);
    }
    return out;
}

std::string ToString(const IrInstruction& instruction) {
    std::string out;
    WriteInstruction(out, instruction);
    return out;
}

std::string ToString(const IrBasicBlock& block) {
    std::string out;
    {
        RecordWriter w(out, "IrBasicBlock");
        w.Member("Label", block.Label).Member("Instructions", block.Instructions);
    }
    return out;
}

std::string ToString(const IrFunction& function) {
    std::string out;
    {
        RecordWriter w(out, "IrFunction");
        w.Member("Name", function.Name).Member("EntryLabel", function.EntryLabel).Member("Blocks", function.Blocks);
    }
    return out;
}

std::string ToListing(const IrFunction& function) {
    std::string out = "function " + function.Name + " entry " + function.EntryLabel + "\n";
    if (function.Blocks) {
        for (const IrBasicBlock& block : *function.Blocks) {
            out += "block " + block.Label + ":\n";
            if (block.Instructions) {
                for (const IrInstruction& instruction : *block.Instructions) {
                    out += "  ";
                    WriteInstruction(out, instruction);
                    out += '\n';
                }
            }
        }
    }
    return out;
}

}  // namespace kavrel::core::ir
