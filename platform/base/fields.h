// One field list per record. A record names its members once with BOOST_DESCRIBE_STRUCT, in
// declaration order; its column mapping (platform/sql/record.h), printed form
// (platform/text/form.h), request binding (platform/http/bind.h) and JSON writer
// (platform/http/json_record.h) all walk that list, as do the decoders of outside answers.
//
// By default every member takes part in all four, under the lower snake case of its name as
// column and key (a capital after a lower-case letter starts a word: OrderId -> order_id,
// AppID -> app_id, Openid -> openid) and under its own name in the printed form. What differs
// is noted once beside the description, in a function found by argument-dependent lookup:
//
//   BOOST_DESCRIBE_STRUCT(User, (), (Id, Token, Openid))
//   constexpr auto FieldNotes(const User*) {
//     return std::array{fields::Note{.member = "Token", .skip = fields::kColumn,
//                                    .mask = &log::MaskToken}};
//   }
//
// Everything here is resolved at compile time; a plain record with a member left out of its
// description, or a note naming no described member, does not compile.
#pragma once

#include <boost/describe/class.hpp>
#include <boost/describe/members.hpp>
#include <boost/describe/modifiers.hpp>
#include <boost/mp11/algorithm.hpp>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace varnholt::fields {

// The derivations a field can be left out of.
enum Use : unsigned {
  kColumn = 1u << 0,  // stored: a column of the record's table
  kBind = 1u << 1,    // bound from request parameters
  kJson = 1u << 2,    // written as JSON
  kForm = 1u << 3,    // printed
  kAll = kColumn | kBind | kJson | kForm,
};

// A printed text in place of the field's own (a secret shown in part). Whether one is set is
// kept beside the function: a function's address is not a constant to compare in every build
// (the sanitizers' builds keep null checks of it).
struct Mask {
  using Fn = std::string (*)(std::string_view);
  constexpr Mask() = default;
  constexpr Mask(Fn f) : fn(f), set(true) {}  // NOLINT: written as `.mask = &MaskName`
  Fn fn = nullptr;
  bool set = false;
};

struct Note {
  std::string_view member = {};  // the described member this note is about
  std::string_view key = {};     // column and key when not the snake case of the member's name
  unsigned skip = 0;             // Use bits the field is left out of
  Mask mask = {};                // printed form: the text this returns
};

template <typename R>
concept Described = boost::describe::has_describe_members<R>::value;

template <typename R>
constexpr auto NotesOf() {
  if constexpr (requires { FieldNotes(static_cast<const R*>(nullptr)); }) {
    return FieldNotes(static_cast<const R*>(nullptr));
  } else {
    return std::span<const Note>();
  }
}

namespace detail {

template <typename R>
using Members = boost::describe::describe_members<R, boost::describe::mod_public>;

template <typename R, typename D>
constexpr Note NoteFor() {
  for (const Note& n : NotesOf<R>()) {
    if (n.member == std::string_view(D::name)) return n;
  }
  return Note{};
}

template <typename R>
constexpr bool NotesNameMembers() {
  for (const Note& n : NotesOf<R>()) {
    int seen = 0;
    boost::mp11::mp_for_each<Members<R>>([&](auto d) {
      if (n.member == std::string_view(decltype(d)::name)) ++seen;
    });
    int repeated = 0;
    for (const Note& m : NotesOf<R>()) repeated += m.member == n.member;
    if (seen != 1 || repeated != 1) return false;
  }
  return true;
}

constexpr bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool IsLower(char c) { return c >= 'a' && c <= 'z'; }

template <std::size_t N>
struct Text {
  char data[N] = {};
  std::size_t size = 0;
};

template <typename D>
struct SnakeName {
  static constexpr std::size_t kLength = std::string_view(D::name).size();
  static constexpr Text<2 * kLength + 1> kText = [] {
    Text<2 * kLength + 1> t;
    const std::string_view in(D::name);
    for (std::size_t i = 0; i < in.size(); ++i) {
      const char c = in[i];
      if (IsUpper(c) && i > 0 && IsLower(in[i - 1])) t.data[t.size++] = '_';
      t.data[t.size++] = IsUpper(c) ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return t;
  }();
  static constexpr std::string_view value{kText.data, kText.size};
};

// Counts the members of an aggregate: the most initializers R{...} takes.
struct AnyMember {
  template <typename T>
  operator T() const;  // NOLINT: never called, only looked at
};

template <typename R, std::size_t... I>
constexpr bool TakesInitializers(std::index_sequence<I...>) {
  return requires { R{(static_cast<void>(I), AnyMember{})...}; };
}

template <typename R, std::size_t N = 0>
constexpr std::size_t AggregateMembers() {
  if constexpr (TakesInitializers<R>(std::make_index_sequence<N + 1>())) {
    return AggregateMembers<R, N + 1>();
  } else {
    return N;
  }
}

template <typename R>
constexpr bool DescribesEveryMember() {
  if constexpr (std::is_aggregate_v<R>) {
    return AggregateMembers<R>() == boost::mp11::mp_size<Members<R>>::value;
  } else {
    return true;
  }
}

template <typename R, unsigned kUse>
struct UsedIn {
  template <typename D>
  using fn = boost::mp11::mp_bool<(NoteFor<R, D>().skip & kUse) == 0>;
};

}  // namespace detail

// One described member of R as a derivation sees it.
template <typename R, typename D>
struct Field {
  static constexpr auto pointer = D::pointer;
  static constexpr std::string_view name{D::name};
  static constexpr Note note = detail::NoteFor<R, D>();
  static constexpr std::string_view key = note.key.empty() ? detail::SnakeName<D>::value : note.key;
  static constexpr Mask mask = note.mask;
  using type = std::remove_cvref_t<decltype(std::declval<const R&>().*pointer)>;
};

template <Described R, unsigned kUse>
struct MembersOf {
  static_assert(detail::DescribesEveryMember<R>(), "a member is missing from the description");
  static_assert(detail::NotesNameMembers<R>(),
                "every field note names one described member, and only once");
  using type = boost::mp11::mp_copy_if_q<detail::Members<R>, detail::UsedIn<R, kUse>>;
};

// The descriptors of R's members that take part in `kUse`, in declaration order.
template <Described R, unsigned kUse>
using MembersFor = typename MembersOf<R, kUse>::type;

template <Described R, unsigned kUse>
inline constexpr std::size_t kCount = boost::mp11::mp_size<MembersFor<R, kUse>>::value;

// Calls f(Field<R, D>{}) for every member of R that takes part in `kUse`, in declaration order.
template <Described R, unsigned kUse, typename F>
constexpr void ForEach(F&& f) {
  boost::mp11::mp_for_each<MembersFor<R, kUse>>([&](auto d) { f(Field<R, decltype(d)>{}); });
}

// The first member of R that takes part in `kUse` (a table's primary key for kColumn).
template <Described R, unsigned kUse>
using First = Field<R, boost::mp11::mp_front<MembersFor<R, kUse>>>;

}  // namespace varnholt::fields
