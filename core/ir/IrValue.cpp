#include "core/ir/IrValue.h"

#include <functional>
#include <map>
#include <mutex>

#include "core/ir/IrRecordHash.h"

namespace kavrel::core::ir {
namespace {

// Other kind texts are interned once for the life of the process so that equality of the
// pointers is equality of the texts. Nothing produces such kinds today; only a decoded
// payload can carry one, so the table stays tiny. Each text is kept with a view of itself, the
// form a value points to.
const std::string_view* InternOtherKind(std::string_view kind) {
    struct Interned {
        std::string Text;
        std::string_view View;
    };
    static std::mutex* const mutex = new std::mutex();
    static std::map<std::string, Interned*, std::less<>>* const table = new std::map<std::string, Interned*, std::less<>>();
    std::lock_guard<std::mutex> lock(*mutex);
    auto it = table->find(kind);
    if (it == table->end()) {
        auto* interned = new Interned{std::string(kind), {}};
        interned->View = interned->Text;
        it = table->emplace(std::string(kind), interned).first;
    }
    return &it->second->View;
}

}  // namespace

IrValue IrValue::Make(std::string_view kind, std::optional<std::string> registerName,
                      std::optional<std::int64_t> constant) {
    const std::string_view* text = kind == detail::RegisterKindText ? &detail::RegisterKindText
                                   : kind == detail::ConstKindText  ? &detail::ConstKindText
                                                                    : InternOtherKind(kind);
    IrValue value(text);
    value.RegisterName = std::move(registerName);
    value.Constant = constant;
    return value;
}

std::size_t HashValue(const IrValue& value) noexcept {
    std::size_t seed = std::hash<std::string_view>()(value.KindText());
    HashCombine(seed, value.RegisterName ? std::hash<std::string>()(*value.RegisterName) : 0x51ED27u);
    HashCombine(seed, value.Constant ? std::hash<std::int64_t>()(*value.Constant) : 0x2F0A3u);
    return seed;
}

std::size_t HashValue(const IrAddress& address) noexcept { return detail::HashMembersSeededByFirst(address); }

}  // namespace kavrel::core::ir
