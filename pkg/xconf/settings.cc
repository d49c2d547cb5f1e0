/*
 * Walks the described settings records member by member to do two jobs from one definition:
 * Describe lists each key with its type, and ReadOne looks up each value. Both build key names
 * with Join, so the list and the reading agree. A member missing from its BOOST_DESCRIBE_STRUCT is
 * neither listed nor read and keeps its default.
 */
#include "pkg/xconf/settings.h"

#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>
#include <type_traits>

#include "pkg/xconf/xconf.h"

namespace varnholt::xconf {
namespace {

template <typename R>
using Members = boost::describe::describe_members<R, boost::describe::mod_public>;

std::string Join(std::string_view prefix, std::string_view name) {
  return prefix.empty() ? std::string(name) : Key(prefix, name);
}

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
// Given<T> only derives from std::optional<T>, which the exact-match trait above does not see, so
// it needs its own.
template <typename T>
struct IsGiven : std::false_type {};
template <typename T>
struct IsGiven<Given<T>> : std::true_type {};

template <typename T>
constexpr KeyType TypeOf() {
  if constexpr (IsOptional<T>::value || IsGiven<T>::value) {
    return TypeOf<typename T::value_type>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return KeyType::kText;
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return KeyType::kInt;
  } else if constexpr (std::is_same_v<T, Duration>) {
    return KeyType::kDuration;
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return KeyType::kTextList;
  } else if constexpr (std::is_same_v<T, Subtree>) {
    return KeyType::kSubtree;
  } else {
    static_assert(fields::Described<T>, "a setting is a text, integer, duration, list or record");
    return KeyType::kRecord;
  }
}

template <typename R>
void Describe(std::string_view prefix, std::vector<KeySpec>& out) {
  boost::mp11::mp_for_each<Members<R>>([&](auto d) {
    using T = std::remove_cvref_t<decltype(std::declval<R&>().*d.pointer)>;
    const std::string key = Join(prefix, d.name);
    // Only records are entered: "appstore.api" leads on to "appstore.api.key_id", while the
    // Subtree "appstore.products" stays a single entry.
    out.push_back({key, TypeOf<T>()});
    if constexpr (TypeOf<T>() == KeyType::kRecord) Describe<T>(key, out);
  });
}

void ReadOne(const std::string& key, std::string& v) { v = GetString(key); }
void ReadOne(const std::string& key, int64_t& v) { v = GetInt(key); }
void ReadOne(const std::string& key, Duration& v) { v = GetDuration(key); }
void ReadOne(const std::string& key, std::vector<std::string>& v) { v = GetStringList(key); }
void ReadOne(const std::string& key, Subtree& v) {
  const config::Node* n = Get(key);
  v.node = n != nullptr ? std::optional<config::Node>(*n) : std::nullopt;
}
template <typename T>
void ReadOne(const std::string& key, std::optional<T>& v) {
  // Presence alone decides, so a key holding an empty list yields a set but empty value, distinct
  // from a missing key.
  v.reset();
  if (!IsSet(key)) return;
  T t{};
  ReadOne(key, t);
  v.emplace(std::move(t));
}
// Preferred over the optional overload for a Given because it needs no derived-to-base conversion.
// The text is tested, not the converted value, so a 0 counts as given.
template <typename T>
void ReadOne(const std::string& key, Given<T>& v) {
  v.reset();
  if (GetString(key).empty()) return;
  T t{};
  ReadOne(key, t);
  v.emplace(std::move(t));
}
// Stays last: the overloads lie in an unnamed namespace, which argument-dependent lookup does not
// search, so the call below finds only those declared earlier and itself.
template <fields::Described R>
void ReadOne(const std::string& prefix, R& r) {
  boost::mp11::mp_for_each<Members<R>>(
      [&](auto d) { ReadOne(Join(prefix, d.name), r.*d.pointer); });
}

}  // namespace

const std::vector<KeySpec>& SettingKeys() {
  static const std::vector<KeySpec> keys = [] {
    std::vector<KeySpec> out;
    Describe<Settings>("", out);
    return out;
  }();
  return keys;
}

Settings ReadSettings() {
  Settings s;
  ReadOne(std::string(), s);
  return s;
}

}  // namespace varnholt::xconf
