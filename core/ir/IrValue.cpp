#include "core/ir/IrValue.h"

#include <functional>
#include <mutex>
#include <set>

namespace kavrel::core::ir {
namespace {

const std::string& RegisterKindText() {
    static const std::string* const text = new std::string("register");
    return *text;
}

const std::string& ConstKindText() {
    static const std::string* const text = new std::string("const");
    return *text;
}

// Other kind texts are interned once for the life of the process so that equality of the
// pointers is equality of the texts. Nothing produces such kinds today; only a decoded
// payload can carry one, so the table stays tiny.
const std::string* InternOtherKind(std::string_view kind) {
    static std::mutex* const mutex = new std::mutex();
    static std::set<std::string, std::less<>>* const table = new std::set<std::string, std::less<>>();
    std::lock_guard<std::mutex> lock(*mutex);
    auto it = table->find(kind);
    if (it == table->end()) {
        it = table->emplace(kind).first;
    }
    return &*it;
}

}  // namespace

IrValue::IrValue() noexcept : Constant(0), kindText_(&ConstKindText()) {}

IrValue IrValue::Register(std::string name) {
    IrValue value;
    value.RegisterName = std::move(name);
    value.Constant.reset();
    value.kindText_ = &RegisterKindText();
    return value;
}

IrValue IrValue::Imm(std::int64_t constant) {
    IrValue value;
    value.Constant = constant;
    return value;
}

IrValue IrValue::Make(std::string_view kind, std::optional<std::string> registerName,
                      std::optional<std::int64_t> constant) {
    IrValue value;
    value.RegisterName = std::move(registerName);
    value.Constant = constant;
    if (kind == RegisterKindText()) {
        value.kindText_ = &RegisterKindText();
    } else if (kind == ConstKindText()) {
        value.kindText_ = &ConstKindText();
    } else {
        value.kindText_ = InternOtherKind(kind);
    }
    return value;
}

IrValueKind IrValue::Kind() const noexcept {
    if (kindText_ == &RegisterKindText()) {
        return IrValueKind::Register;
    }
    if (kindText_ == &ConstKindText()) {
        return IrValueKind::Const;
    }
    return IrValueKind::Other;
}

std::size_t HashValue(const IrValue& value) noexcept {
    std::size_t seed = std::hash<std::string_view>()(value.KindText());
    HashCombine(seed, value.RegisterName ? std::hash<std::string>()(*value.RegisterName) : 0x51ED27u);
    HashCombine(seed, value.Constant ? std::hash<std::int64_t>()(*value.Constant) : 0x2F0A3u);
    return seed;
}

std::size_t HashValue(const IrAddress& address) noexcept {
    std::size_t seed = std::hash<std::string>()(address.Base);
    HashCombine(seed, std::hash<std::int32_t>()(address.Offset));
    return seed;
}

}  // namespace kavrel::core::ir
