// YAML configuration reader: one file found in one directory, keys matched without regard to
// letter case at every level and addressed by dotted paths, and the integer, text and duration
// conversions under which a missing or unconvertible value silently reads as its zero value.
//
// A Reader is immutable after loading; any number of threads may read it at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/config/convert.h"
#include "platform/text/value.h"

namespace varnholt::config {

// A parsed YAML value. Plain scalars carry the type they resolve to (null, truth value,
// integer, float, else text); quoted and block scalars are always texts. Mapping keys are
// stored lower-cased, in file order, each at most once (a later duplicate replaces the
// earlier value).
class Node {
 public:
  enum class Kind { kNull, kString, kInt, kFloat, kBool, kSequence, kMapping };
  using Entry = std::pair<std::string, Node>;

  Node() = default;
  static Node Null() { return Node(); }
  static Node String(std::string s);
  static Node Int(int64_t v);
  static Node Float(double v);
  static Node Bool(bool v);
  static Node Sequence(std::vector<Node> items);
  static Node Mapping(std::vector<Entry> entries);  // keys as given; the caller lower-cases

  Kind kind() const { return kind_; }
  bool is_mapping() const { return kind_ == Kind::kMapping; }
  const std::string& str() const { return str_; }                 // kString
  int64_t int_value() const { return int_; }                      // kInt
  double float_value() const { return float_; }                   // kFloat
  bool bool_value() const { return bool_; }                       // kBool
  const std::vector<Node>& items() const { return items_; }       // kSequence
  const std::vector<Entry>& entries() const { return entries_; }  // kMapping

  // The direct child under `key` (compared lower-cased) of a mapping; nullptr otherwise.
  const Node* Child(std::string_view key) const;

  // The value in its default printed form: a mapping as "map[k:v ...]" sorted by key, a
  // sequence as "[a b]", null as "<nil>". Top-level mapping keys named in `omit` are left
  // out. A text scalar borrows this node's storage, so the node must outlive the value.
  text::Value ToValue(std::initializer_list<std::string_view> omit = {}) const;

 private:
  Kind kind_ = Kind::kNull;
  std::string str_;
  int64_t int_ = 0;
  double float_ = 0;
  bool bool_ = false;
  std::vector<Node> items_;
  std::vector<Entry> entries_;
};

// Conversions of one value; none of them fails.
// Integer: integers unchanged, floats cut toward zero (0 when out of range), true/false as 1/0,
// texts by ParseIntAuto; anything else 0.
int64_t ToInt(const Node* n);
// Text: texts unchanged, integers in decimal, floats in their shortest fixed-point form,
// truth values as "true"/"false"; anything else "".
std::string ToText(const Node* n);
// Duration: numbers count nanoseconds (fraction cut); a text containing any of n s u µ m h
// is read by ParseDuration; any other text counts nanoseconds; anything else 0.
std::chrono::nanoseconds ToDuration(const Node* n);
// A sequence as the texts of its items; a text split at white space; anything else empty.
std::vector<std::string> ToTextList(const Node* n);

// The conversions a value can be read under.
enum class Conversion { kInt, kText, kDuration, kTextList };
// True when a value present in the file reads as zero or empty under `c` only because it cannot
// be read that way ("port: abc", "maxidletime: 60 seconds", a mapping read as text). A missing
// or null value, an empty text and a literal zero are not.
bool Unconvertible(const Node* n, Conversion c);

class Reader {
 public:
  // Extensions tried, in order, after the base name and a dot; the bare base name comes last.
  static const std::vector<std::string_view>& Extensions();

  // An empty reader: every key is missing.
  Reader() = default;

  // Reads the first existing file `dir`/`name`.<ext> (then `dir`/`name`) and parses it as
  // YAML whatever its extension. Errors: "Config File %q Not Found in %q" (name, "[dir]"),
  // the file system's error text, or "While parsing config: %s".
  static Result<Reader> Load(const std::string& dir, std::string_view name = "config");
  // Reads and parses exactly `path` (any name); errors as Load, less the not-found one.
  static Result<Reader> LoadFile(const std::string& path);
  // The files Load would consider, in its order of preference, that exist; Load reads the first.
  static std::vector<std::string> Candidates(const std::string& dir,
                                             std::string_view name = "config");
  // Parses YAML text; error "While parsing config: %s". The top level must be a mapping
  // (or empty).
  static Result<Reader> Parse(std::string_view yaml);

  // The value at a dotted, case-insensitive path; nullptr when missing. A literal key that
  // contains dots is found as well ("a.b: 1" answers "a.b").
  const Node* Find(std::string_view key) const;
  bool IsSet(std::string_view key) const { return Find(key) != nullptr; }

  int64_t GetInt(std::string_view key) const { return ToInt(Find(key)); }
  std::string GetString(std::string_view key) const { return ToText(Find(key)); }
  std::chrono::nanoseconds GetDuration(std::string_view key) const { return ToDuration(Find(key)); }
  std::vector<std::string> GetStringList(std::string_view key) const {
    return ToTextList(Find(key));
  }

  // The file that was read, empty for Parse and the empty reader.
  const std::string& path() const { return path_; }
  const Node& root() const { return root_; }

 private:
  Node root_ = Node::Mapping({});
  std::string path_;
};

}  // namespace varnholt::config
