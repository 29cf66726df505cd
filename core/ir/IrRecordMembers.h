#pragma once

// Each IR record names its members once, in declaration order, with KAVREL_IR_MEMBERS; the debug
// text, the canonical SSA codec, hashing and structural comparison all walk that one list, so a
// member added to a record reaches every one of them (or fails to compile where a type has no
// form yet).
//
// The macro gives the record
//   template <class Visit, class... Records>
//   static constexpr void VisitMembers(Visit&& visit, Records&... records);
// which calls visit("Name", records.Name...) for every member in order. With one record it walks
// that record's members (const or not: a reader fills a fresh record in place); with two it walks
// the pairs of like members, as comparisons need.

#include <string_view>
#include <type_traits>

#define KAVREL_IR_MEMBER_VISIT_(name) visit(std::string_view(#name), records.name...);
#define KAVREL_IR_MEMBERS_1_(m, a) m(a)
#define KAVREL_IR_MEMBERS_2_(m, a, ...) m(a) KAVREL_IR_MEMBERS_1_(m, __VA_ARGS__)
#define KAVREL_IR_MEMBERS_3_(m, a, ...) m(a) KAVREL_IR_MEMBERS_2_(m, __VA_ARGS__)
#define KAVREL_IR_MEMBERS_4_(m, a, ...) m(a) KAVREL_IR_MEMBERS_3_(m, __VA_ARGS__)
#define KAVREL_IR_MEMBERS_5_(m, a, ...) m(a) KAVREL_IR_MEMBERS_4_(m, __VA_ARGS__)
#define KAVREL_IR_MEMBERS_6_(m, a, ...) m(a) KAVREL_IR_MEMBERS_5_(m, __VA_ARGS__)
#define KAVREL_IR_MEMBERS_7_(m, a, ...) m(a) KAVREL_IR_MEMBERS_6_(m, __VA_ARGS__)
#define KAVREL_IR_MEMBERS_8_(m, a, ...) m(a) KAVREL_IR_MEMBERS_7_(m, __VA_ARGS__)
#define KAVREL_IR_MEMBERS_PICK_(_1, _2, _3, _4, _5, _6, _7, _8, chosen, ...) chosen

#define KAVREL_IR_MEMBERS(...)                                                                                \
    template <class Visit, class... Records>                                                                  \
    static constexpr void VisitMembers(Visit&& visit, Records&... records) {                                  \
        KAVREL_IR_MEMBERS_PICK_(__VA_ARGS__, KAVREL_IR_MEMBERS_8_, KAVREL_IR_MEMBERS_7_, KAVREL_IR_MEMBERS_6_, \
                                KAVREL_IR_MEMBERS_5_, KAVREL_IR_MEMBERS_4_, KAVREL_IR_MEMBERS_3_,             \
                                KAVREL_IR_MEMBERS_2_, KAVREL_IR_MEMBERS_1_, unused)                           \
        (KAVREL_IR_MEMBER_VISIT_, __VA_ARGS__)                                                                \
    }                                                                                                         \
    static_assert(true)

namespace kavrel::core::ir {

namespace detail {
// Accepts any member; only used to ask whether a type describes its members.
struct IrMemberProbe {
    template <class M>
    void operator()(std::string_view, const M&) const noexcept {}
};
}  // namespace detail

// A record that names its members with KAVREL_IR_MEMBERS.
template <class T>
concept IrDescribedRecord = requires(const T& record) { T::VisitMembers(detail::IrMemberProbe{}, record); };

// Walks the members of one record, or the like members of several records of one type.
template <class Visit, class Record, class... Others>
constexpr void IrVisitMembers(Visit&& visit, Record& record, Others&... others) {
    std::remove_const_t<Record>::VisitMembers(visit, record, others...);
}

}  // namespace kavrel::core::ir
