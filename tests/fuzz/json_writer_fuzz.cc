// The answer writer: whatever bytes a handler puts into a text, the answer must be strict JSON
// (valid UTF-8 included) and give back valid UTF-8 unchanged. A second pass drives JsonWriter
// through arbitrary well-nested documents and the envelope.
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/xnet/xnet.h"
#include "platform/http/json_writer.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

using varnholt::fuzz::Check;
using varnholt::fuzz::IsValidUtf8;

// Strict parse: any invalid UTF-8 or syntax error is a failure.
bool ParseStrict(std::string_view json, boost::json::value& out) {
  boost::system::error_code ec;
  boost::json::parse_options opts;
  opts.max_depth = 4096;
  out = boost::json::parse(json, ec, {}, opts);
  return !ec;
}

void CheckString(std::string_view in) {
  std::string out;
  varnholt::http::AppendJsonString(out, in);
  // Characters that must never appear raw in an answer.
  for (unsigned char c : out) Check(c >= 0x20 && c != '<' && c != '>' && c != '&');
  Check(out.find("\xE2\x80\xA8") == std::string::npos);
  Check(out.find("\xE2\x80\xA9") == std::string::npos);
  boost::json::value v;
  Check(ParseStrict(out, v));
  Check(v.is_string());
  if (IsValidUtf8(in)) Check(std::string_view(v.get_string()) == in);
}

// Drives the writer with the input as a list of operations; the open containers are tracked so
// that only well-formed documents are asked for.
void CheckDocument(std::string_view in) {
  using varnholt::http::JsonWriter;
  JsonWriter w;
  std::vector<bool> stack;  // true: object
  bool need_value = false;  // a key was written
  size_t values = 0;
  auto take = [&](size_t max) {
    size_t n = in.empty() ? 0 : static_cast<unsigned char>(in[0]) % (max + 1);
    if (!in.empty()) in.remove_prefix(1);
    n = std::min(n, in.size());
    std::string_view s = in.substr(0, n);
    in.remove_prefix(n);
    return s;
  };
  w.BeginArray();
  stack.push_back(false);
  while (!in.empty() && stack.size() < 200) {
    unsigned char op = static_cast<unsigned char>(in[0]) % 9;
    in.remove_prefix(1);
    bool in_object = stack.back();
    if (in_object && !need_value && op != 8) {
      w.Key(take(16));
      need_value = true;
    }
    switch (op) {
      case 0:
        w.BeginObject();
        stack.push_back(true);
        need_value = false;
        continue;
      case 1:
        w.BeginArray();
        stack.push_back(false);
        need_value = false;
        continue;
      case 2:
        w.String(take(32));
        break;
      case 3:
        w.Int(static_cast<int64_t>(std::hash<std::string_view>{}(take(8))));
        break;
      case 4:
        w.Uint(std::hash<std::string_view>{}(take(8)));
        break;
      case 5:
        w.Bool(take(1) == "t");
        break;
      case 6:
        w.Null();
        break;
      case 7:
        w.Raw("[1,\"x\",{}]");
        break;
      case 8:  // close the innermost container
        if (stack.size() == 1 || need_value) continue;
        if (stack.back()) {
          w.EndObject();
        } else {
          w.EndArray();
        }
        stack.pop_back();
        break;
    }
    need_value = false;
    ++values;
  }
  if (need_value) w.Null();
  while (!stack.empty()) {
    if (stack.back()) {
      w.EndObject();
    } else {
      w.EndArray();
    }
    stack.pop_back();
  }
  boost::json::value v;
  Check(ParseStrict(w.str(), v));
  Check(v.is_array());
  (void)values;
}

void CheckEnvelope(std::string_view in) {
  size_t cut = in.find('\0');
  std::string_view msg = in.substr(0, cut);
  std::string_view data = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
  varnholt::xnet::base b = varnholt::xnet::NewDefaultResponse();
  b.Status = static_cast<int64_t>(in.size()) - 50;
  b.Msg = std::string(msg);
  if (!data.empty()) {
    b.SetDataWith([&](varnholt::http::JsonWriter& w) {
      w.BeginObject().Key(data).String(msg).Key("n").Int(b.Status).EndObject();
    });
  }
  boost::json::value v;
  Check(ParseStrict(varnholt::xnet::ToJson(b), v));
  const boost::json::object& o = v.as_object();
  Check(o.size() == 3);
  Check(o.begin()->key() == "status" && o.begin()->value().as_int64() == b.Status);
  if (IsValidUtf8(msg)) Check(o.at("msg").as_string() == msg);
  Check(data.empty() ? o.at("data").is_null() : o.at("data").is_object());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  CheckString(in);
  CheckDocument(in);
  CheckEnvelope(in);
  return 0;
}
