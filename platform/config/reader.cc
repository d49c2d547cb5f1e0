/*
 * Turns YAML text into a tree of Node values and answers dotted-path lookups on it. Load takes the
 * first of Candidates, LoadFile reads that file, and Parse has a Converter copy the yaml-cpp tree
 * with its keys in lower case, so lookups no longer touch yaml-cpp. Find returns a pointer into
 * the Reader's own tree, good only as long as that tree. The conversion functions accept that
 * pointer, null included, and fall back to zero or empty; Unconvertible checks a present value
 * against a conversion.
 */
#include "platform/config/reader.h"

#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/config/convert.h"
#include "platform/text/ascii.h"

namespace varnholt::config {
namespace {

// Aliases let a small file expand into a huge tree; stop well before memory runs out.
constexpr size_t kMaxNodes = size_t{1} << 18;
// Deeper than any configuration needs; an alias that contains itself would recurse for ever.
constexpr size_t kMaxDepth = 64;

using text::AsciiLower;

// Resolves an untagged plain scalar to the type its spelling denotes.
Node ResolvePlain(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Node::Null();
  if (s == "true" || s == "True" || s == "TRUE") return Node::Bool(true);
  if (s == "false" || s == "False" || s == "FALSE") return Node::Bool(false);
  // Integers go before floats because the float pattern also matches bare digits: "10" must become
  // an Int. An integer too large for 64 bits fails here and becomes a Float.
  if (auto i = ParseIntAuto(s)) return Node::Int(*i);
  if (auto f = ParseYamlFloat(s)) return Node::Float(*f);
  return Node::String(s);
}

Node ResolveScalar(const YAML::Node& y) {
  const std::string& tag = y.Tag();
  const std::string& s = y.Scalar();
  // yaml-cpp gives the tag "?" to untagged plain scalars; a quoted "10" carries another tag and
  // stays a text.
  if (tag == "?") return ResolvePlain(s);
  constexpr std::string_view kCore = "tag:yaml.org,2002:";
  if (tag.starts_with(kCore)) {
    std::string_view t = std::string_view(tag).substr(kCore.size());
    if (t == "null") return Node::Null();
    // The tag does not force its own type, it only allows the spelling to decide: "!!int 1.5"
    // gives a Float, and "!!int abc" falls through to a text.
    if (t == "bool" || t == "int" || t == "float") {
      Node n = ResolvePlain(s);
      if (n.kind() != Node::Kind::kNull && n.kind() != Node::Kind::kString) return n;
    }
  }
  // Quoted and block scalars, "!!str", and anything with a tag of its own stay texts.
  return Node::String(s);
}

// Carries the two limits through the recursion: nodes counts over the whole document, depth only
// along the current path. Use a new one for each document.
struct Converter {
  size_t nodes = 0;
  size_t depth = 0;

  Node Convert(const YAML::Node& y) {
    // An aliased subtree is counted again at every place that refers to it, which is what bounds
    // the expansion. The exceptions thrown here are caught in Parse.
    if (++nodes > kMaxNodes) throw std::length_error("document has too many nodes");
    if (depth >= kMaxDepth) throw std::length_error("document nests too deep");
    ++depth;
    Node n = ConvertNode(y);
    --depth;
    return n;
  }

  Node ConvertNode(const YAML::Node& y) {
    switch (y.Type()) {
      case YAML::NodeType::Scalar:
        return ResolveScalar(y);
      case YAML::NodeType::Sequence: {
        std::vector<Node> items;
        items.reserve(y.size());
        for (const auto& item : y) items.push_back(Convert(item));
        return Node::Sequence(std::move(items));
      }
      case YAML::NodeType::Map: {
        std::vector<Node::Entry> entries;
        for (const auto& kv : y) {
          // Stays empty for a null key, whose value is thus stored under the empty text.
          std::string key;
          if (kv.first.IsScalar()) {
            key = AsciiLower(kv.first.Scalar());
          } else if (!kv.first.IsNull()) {
            continue;  // a mapping or sequence as key cannot be addressed by a path
          }
          Node value = Convert(kv.second);
          auto same = std::find_if(entries.begin(), entries.end(),
                                   [&](const auto& e) { return e.first == key; });
          // Keys that differ only in case meet here, and the later value wins in the earlier one's
          // place: "Port: 1" followed by "port: 2" leaves a single entry, port = 2.
          if (same != entries.end()) {
            same->second = std::move(value);
          } else {
            entries.emplace_back(std::move(key), std::move(value));
          }
        }
        return Node::Mapping(std::move(entries));
      }
      case YAML::NodeType::Null:
      case YAML::NodeType::Undefined:
        return Node::Null();
    }
    return Node::Null();
  }
};

Error ParseError(std::string_view message) {
  return Error(text::Format("While parsing config: %s", {message}));
}

}  // namespace

// Each of these factories sets kind_ together with the one field that kind uses, so check kind()
// before reading a value.
Node Node::String(std::string s) {
  Node n;
  n.kind_ = Kind::kString;
  n.str_ = std::move(s);
  return n;
}
Node Node::Int(int64_t v) {
  Node n;
  n.kind_ = Kind::kInt;
  n.int_ = v;
  return n;
}
Node Node::Float(double v) {
  Node n;
  n.kind_ = Kind::kFloat;
  n.float_ = v;
  return n;
}
Node Node::Bool(bool v) {
  Node n;
  n.kind_ = Kind::kBool;
  n.bool_ = v;
  return n;
}
Node Node::Sequence(std::vector<Node> items) {
  Node n;
  n.kind_ = Kind::kSequence;
  n.items_ = std::move(items);
  return n;
}
Node Node::Mapping(std::vector<Entry> entries) {
  Node n;
  n.kind_ = Kind::kMapping;
  n.entries_ = std::move(entries);
  return n;
}

// Lowers the asked key to match the stored ones. Returns null for a missing key and for a node
// that is not a mapping; a key holding null gives a Null node instead.
const Node* Node::Child(std::string_view key) const {
  if (kind_ != Kind::kMapping) return nullptr;
  std::string lower = AsciiLower(key);
  for (const auto& e : entries_) {
    if (e.first == lower) return &e.second;
  }
  return nullptr;
}

// The names in omit apply to this mapping's own keys, not to nested ones, and are compared
// exactly, so they must be in lower case.
text::Value Node::ToValue(std::initializer_list<std::string_view> omit) const {
  switch (kind_) {
    case Kind::kNull:
      return text::Value();
    case Kind::kString:
      return text::Value(str_);
    case Kind::kInt:
      return text::Value(int_);
    case Kind::kFloat:
      return text::Value(float_);
    case Kind::kBool:
      return text::Value(bool_);
    case Kind::kSequence: {
      std::vector<text::Value> items;
      items.reserve(items_.size());
      for (const auto& item : items_) items.push_back(item.ToValue());
      return text::List(items);
    }
    case Kind::kMapping: {
      std::vector<std::pair<text::Value, text::Value>> entries;
      for (const auto& e : entries_) {
        bool skip = false;
        for (auto o : omit) skip = skip || e.first == o;
        if (!skip) entries.emplace_back(text::Value(e.first), e.second.ToValue());
      }
      return text::Map(std::move(entries));
    }
  }
  return text::Value();
}

// Cuts floats toward zero (2.9 gives 2) and reads prefixed texts ("0x10" gives 16). A result of 0
// may also mean missing or unusable.
int64_t ToInt(const Node* n) {
  if (n == nullptr) return 0;
  switch (n->kind()) {
    case Node::Kind::kInt:
      return n->int_value();
    case Node::Kind::kFloat:
      return CutFloat(n->float_value()).value_or(0);
    case Node::Kind::kBool:
      return n->bool_value() ? 1 : 0;
    case Node::Kind::kString:
      return ParseIntAuto(n->str()).value_or(0);
    default:
      return 0;
  }
}

// Scalars are written back from their resolved value, not from their spelling in the file: an
// unquoted 010 was read as octal and gives "8". Quoting it in the YAML keeps the text.
std::string ToText(const Node* n) {
  if (n == nullptr) return "";
  switch (n->kind()) {
    case Node::Kind::kString:
      return n->str();
    case Node::Kind::kInt:
      return std::to_string(n->int_value());
    case Node::Kind::kFloat:
      return FloatText(n->float_value());
    case Node::Kind::kBool:
      return n->bool_value() ? "true" : "false";
    default:
      return "";
  }
}

// Numbers without a unit are nanoseconds, whether written plain or quoted: both 30 and "30" give
// 30ns.
std::chrono::nanoseconds ToDuration(const Node* n) {
  using std::chrono::nanoseconds;
  if (n == nullptr) return nanoseconds(0);
  switch (n->kind()) {
    case Node::Kind::kInt:
      return nanoseconds(n->int_value());
    case Node::Kind::kFloat:
      return nanoseconds(CutFloat(n->float_value()).value_or(0));
    case Node::Kind::kString: {
      const std::string& s = n->str();
      bool has_unit =
          s.find_first_of("nsumh") != std::string::npos || s.find("\xC2\xB5") != std::string::npos;
      // ParseDuration wants a unit after a number, so "30" is passed as "30ns" while "1m30s" goes
      // in unchanged.
      auto d = has_unit ? ParseDuration(s) : ParseDuration(s + "ns");
      return d.value_or(nanoseconds(0));
    }
    default:
      return nanoseconds(0);
  }
}

// A sequence gives one text per item, with an empty one for a nested list or mapping. A string is
// split at white space, and any other kind gives an empty list.
std::vector<std::string> ToTextList(const Node* n) {
  std::vector<std::string> out;
  if (n == nullptr) return out;
  if (n->kind() == Node::Kind::kSequence) {
    for (const auto& item : n->items()) out.push_back(ToText(&item));
  } else if (n->kind() == Node::Kind::kString) {
    const std::string& s = n->str();
    size_t i = 0;
    while (i < s.size()) {
      while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
      size_t j = i;
      while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
      // With trailing white space j equals i at the end of the string, and no empty item is added.
      if (j > i) out.push_back(s.substr(i, j - i));
      i = j;
    }
  }
  return out;
}

// The order is the precedence Candidates follows. The extension does not select a parser: LoadFile
// reads every file as YAML.
const std::vector<std::string_view>& Reader::Extensions() {
  static const std::vector<std::string_view> kExts = {
      "json", "toml", "yaml", "yml", "properties", "props", "prop", "hcl", "dotenv", "env", "ini"};
  return kExts;
}

Result<Reader> Reader::Parse(std::string_view yaml) {
  Reader r;
  try {
    YAML::Node doc = YAML::Load(std::string(yaml));
    Converter conv;
    Node root = conv.Convert(doc);
    // An empty document is a valid configuration in which every lookup finds nothing.
    if (root.kind() == Node::Kind::kNull) {
      root = Node::Mapping({});
    } else if (!root.is_mapping()) {
      return ParseError("the top level of the document is not a mapping");
    }
    r.root_ = std::move(root);
  } catch (const std::exception& e) {
    return ParseError(e.what());
  }
  return r;
}

std::vector<std::string> Reader::Candidates(const std::string& dir, std::string_view name) {
  std::vector<std::string> candidates;
  std::string base = dir;
  // An empty dir is left without a slash, so the name is looked up in the working directory and
  // not in the root.
  if (!base.empty() && base.back() != '/') base += '/';
  base += name;
  for (auto ext : Extensions()) candidates.push_back(base + "." + std::string(ext));
  candidates.push_back(base);
  std::vector<std::string> found;
  for (auto& path : candidates) {
    struct stat st {};
    // Directories are dropped, or one called just like the bare name would be taken for the file.
    if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) found.push_back(std::move(path));
  }
  return found;
}

Result<Reader> Reader::LoadFile(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return Error("open " + path + ": " + std::strerror(errno));
  std::string content;
  char buf[8192];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f.get())) > 0) content.append(buf, got);
  // fread returns 0 both at the end and on a failure; without this check a partly read file would
  // be parsed as if complete.
  if (std::ferror(f.get())) return Error("read " + path + ": " + std::strerror(errno));

  auto parsed = Parse(content);
  if (!parsed) return parsed.error();
  parsed->path_ = path;
  return parsed;
}

Result<Reader> Reader::Load(const std::string& dir, std::string_view name) {
  const std::vector<std::string> found = Candidates(dir, name);
  if (found.empty()) {
    return Error(text::Format("Config File %q Not Found in %q", {name, "[" + dir + "]"}));
  }
  return LoadFile(found.front());
}

// Missing and null values count as unset, not as unconvertible, and so does an empty string where
// a number or duration is wanted.
bool Unconvertible(const Node* n, Conversion c) {
  if (n == nullptr || n->kind() == Node::Kind::kNull) return false;
  const Node::Kind k = n->kind();
  if (k == Node::Kind::kMapping) return true;
  switch (c) {
    case Conversion::kText:
      return k == Node::Kind::kSequence;
    case Conversion::kTextList:
      // A lone number or boolean is refused because ToTextList would turn it into an empty list.
      return k != Node::Kind::kSequence && k != Node::Kind::kString;
    case Conversion::kInt:
      if (k == Node::Kind::kFloat) return !CutFloat(n->float_value()).has_value();
      if (k == Node::Kind::kString) return !n->str().empty() && !ParseIntAuto(n->str());
      return k == Node::Kind::kSequence;
    case Conversion::kDuration:
      if (k == Node::Kind::kFloat) return !CutFloat(n->float_value()).has_value();
      if (k == Node::Kind::kString) {
        const std::string& s = n->str();
        return !s.empty() && !ParseDuration(s) && !ParseDuration(s + "ns");
      }
      return k == Node::Kind::kSequence || k == Node::Kind::kBool;
  }
  return false;
}

namespace {

// Longest literal key first, so "a.b: 1" beside "a: {b: 2}" answers "a.b" with 1.
const Node* Search(const Node& node, const std::vector<std::string_view>& parts, size_t from) {
  for (size_t to = parts.size(); to > from; --to) {
    std::string key(parts[from]);
    for (size_t k = from + 1; k < to; ++k) {
      key += '.';
      key += parts[k];
    }
    const Node* child = node.Child(key);
    if (child == nullptr) continue;
    if (to == parts.size()) return child;
    // A prefix that leads nowhere does not end the search. For "a.b.c" with "a.b: {x: 1}" beside
    // "a: {b: {c: 2}}", the key "a.b" has no c, so the loop goes on to "a" and finds 2.
    if (child->is_mapping()) {
      if (const Node* found = Search(*child, parts, to)) return found;
    }
  }
  return nullptr;
}

}  // namespace

const Node* Reader::Find(std::string_view key) const {
  // Without this, an empty key would become one empty part and match the entry of a null key.
  if (key.empty()) return nullptr;
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = key.find('.', start);
    // The last part runs to the end of the key. The parts are views into key, which is enough
    // because Search copies them when it joins them.
    parts.push_back(key.substr(start, dot == std::string_view::npos ? key.npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return Search(root_, parts, 0);
}

}  // namespace varnholt::config
