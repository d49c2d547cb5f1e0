// docs/data-envelope.md, scripts/data-envelope and the service's decoder describe one envelope:
// the document's test vectors are checked against the C++ code and the script, and envelopes
// the script seals are opened by the service's parser (and the other way round).

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/data/authcode_parser.h"
#include "lib/utils/authcode.h"
#include "lib/utils/codec.h"
#include "tests/support/process.h"

namespace varnholt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Holds the envelope document, the script and the C++ code to the same format by sealing with one
// and opening with another. DocVector() reads a numbered example out of the document, and the
// parameterised tests recompute its intermediate values and its header, first in C++ and then
// through the script. The last two tests cross the script and the service in both directions with
// fresh envelopes, including expired, damaged and wrongly keyed ones. Transport() supplies the
// header alphabet wherever AuthcodeAt output is compared with a header or passed to the script.
const std::string kSource = VH_SOURCE_DIR;
const std::string kDoc = kSource + "/docs/data-envelope.md";
const std::string kScript = kSource + "/scripts/data-envelope";

using Vector = std::map<std::string, std::string>;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The "name: value" lines of the fenced block after "<!-- test vector N: ... -->".
Vector DocVector(int n) {
  // A missing document, marker or fence gives an empty map, which the callers turn into a failure
  // by asserting that the fields they need are present.
  const std::string text = ReadFile(kDoc);
  const std::string marker = "<!-- test vector " + std::to_string(n) + ":";
  Vector v;
  size_t at = text.find(marker);
  if (at == std::string::npos) return v;
  size_t open = text.find("```text\n", at);
  if (open == std::string::npos) return v;
  // Eight is the length of the opening fence with its newline, so the block's text starts here.
  open += 8;
  const size_t close = text.find("```", open);
  std::istringstream lines(text.substr(open, close - open));
  // Names may contain spaces, as "plain block" does, but a value must be one run of non-blank
  // characters; a line with a blank inside its value is skipped.
  static const std::regex kLine(R"(^([a-zA-Z][a-zA-Z_ ]*):\s+(\S+)\s*$)");
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (std::regex_match(line, m, kLine)) v[m[1].str()] = m[2].str();
  }
  return v;
}

std::string Transport(std::string s) {
  for (char& c : s) {
    if (c == '/') {
      c = '-';
    } else if (c == '+') {
      c = ',';
    }
  }
  return s;
}

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct ScriptRun {
  bool ok = false;
  std::string out;  // stdout without its final newline
  std::string err;
};

// A script that can't be started comes back as ok == false with the reason in err. After a run,
// err holds the exit description even on success, so callers must test ok and not whether err is
// empty.
ScriptRun RunScript(std::vector<std::string> args) {
  ScriptRun r;
  auto p = testing::Process::Start({.program = kScript, .args = std::move(args)});
  if (!p.ok()) {
    r.err = p.error().text;
    return r;
  }
  const testing::ExitInfo e = (*p)->Wait(30s);
  r.ok = e.Exited(0);
  r.out = (*p)->Stdout();
  if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  r.err = e.Describe() + "\n" + (*p)->Stderr();
  return r;
}

// This is a macro because GTEST_SKIP returns from the function it is written in; inside a helper
// it would leave only the helper, and the test would go on.
#define VH_REQUIRE_PYTHON()                   \
  if (testing::FindOnPath("python3").empty()) \
  GTEST_SKIP() << "python3 is not installed (scripts/install-deps)"

class DocVectors : public ::testing::TestWithParam<int> {};

TEST_P(DocVectors, AreWhatTheServiceSealsAndOpens) {
  Vector v = DocVector(GetParam());
  for (const char* field : {"appkey", "app_id", "time", "expiry", "payload", "header"}) {
    ASSERT_TRUE(v.count(field)) << kDoc << " vector " << GetParam() << " lacks " << field;
  }
  const std::string key = v["app_id"] + v["appkey"] + v["app_id"];
  // Each derived value the document spells out must be the one computed here.
  auto expect_doc = [&v](const char* field, const std::string& want) {
    if (v.count(field)) {
      EXPECT_EQ(v[field], want) << field;
    }
  };
  expect_doc("key", key);
  const int64_t time = std::stoll(v["time"]);
  const int64_t expiry = std::stoll(v["expiry"]);

  const std::string mkey = utils::Md5Sum(key);
  const std::string key_a = utils::Md5Sum(mkey.substr(0, 16));
  const std::string key_b = utils::Md5Sum(mkey.substr(16));
  // An MD5 sum has 32 hex digits, so cutting at 22 keeps the last ten.
  const std::string key_c = utils::Md5Sum(v["time"]).substr(22);
  expect_doc("mKey", mkey);
  expect_doc("keyA", key_a);
  expect_doc("keyB", key_b);
  expect_doc("keyC", key_c);
  expect_doc("cryptKey", key_a + utils::Md5Sum(key_a + key_c));
  // The expiry field is ten digits wide. With expiry 0 the text "0" gets nine zeros in front;
  // otherwise it is the absolute second, time plus expiry. Sixteen hex digits of check sum and
  // then the payload follow it.
  std::string field = std::to_string(expiry > 0 ? time + expiry : 0);
  field.insert(0, field.size() < 10 ? 10 - field.size() : 0, '0');
  expect_doc("plain block",
             field + utils::Md5Sum(v["payload"] + key_b).substr(0, 16) + v["payload"]);

  // The service's own encoder gives the header; its parser opens it.
  EXPECT_EQ(Transport(utils::AuthcodeAt(time, v["payload"], true, key, expiry)), v["header"]);
  // The parser builds its key from this app_id, so a vector must use 1001 to be opened here.
  data::ParamMap m{{"app_id", "1001"}};
  if (expiry == 0) {
    ASSERT_TRUE(data::AuchCodeParser(v["header"], m, v["appkey"]).ok());
    EXPECT_EQ(m["orderid"], "202406011200000071230001");
    EXPECT_EQ(m["receipt"], "sandbox-ok");
  } else {
    // Open until the second before the expiry time, refused from that second on.
    std::string body = v["header"];
    // Undoes Transport(), because AuthcodeAt is called directly here and not through the parser.
    for (char& c : body) c = c == '-' ? '/' : c == ',' ? '+' : c;
    EXPECT_EQ(utils::AuthcodeAt(time + expiry - 1, body, false, key), v["payload"]);
    EXPECT_EQ(utils::AuthcodeAt(time + expiry, body, false, key), "");
    EXPECT_FALSE(data::AuchCodeParser(v["header"], m, v["appkey"]).ok());  // long expired by now
  }
}

TEST_P(DocVectors, AreWhatTheScriptSeals) {
  VH_REQUIRE_PYTHON();
  Vector v = DocVector(GetParam());
  ASSERT_TRUE(v.count("header"));
  // Passing the vector's own time and expiry makes the script's output repeatable, so it can be
  // compared character for character.
  ScriptRun r = RunScript({"--appkey", v["appkey"], "--app-id", v["app_id"], "--time", v["time"],
                           "--expiry", v["expiry"], "--payload", v["payload"]});
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.out, v["header"]);
}

INSTANTIATE_TEST_SUITE_P(Doc, DocVectors, ::testing::Values(1, 2),
                         [](const auto& p) { return "Vector" + std::to_string(p.param); });

TEST(DataEnvelopeScript, SealsWhatTheServiceOpens) {
  VH_REQUIRE_PYTHON();
  const std::string appkey = "ABCDEF0123456789abcdef0123456789";
  // A base64 receipt with "+", "/" and "=", and text that needs escaping.
  const std::string receipt = "MIIT+ab/cd==";
  const std::string order = "202612200627406830970001";
  // No app id or time is given, so the script's defaults apply; the parser opening the result
  // under 1001 shows that the default app id agrees.
  ScriptRun r = RunScript({"--appkey", appkey, "--expiry", "300", "orderid=" + order,
                           "receipt=" + receipt, "note=a b&c;d 票"});
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.out.find_first_of("/+="), std::string::npos) << r.out;

  data::ParamMap m{{"app_id", "1001"}};
  ASSERT_TRUE(data::AuchCodeParser(r.out, m, appkey).ok()) << r.out;
  EXPECT_EQ(m["orderid"], order);
  EXPECT_EQ(m["receipt"], receipt);
  // The "&" and ";" survive only if the script escapes them: a raw "&" would split the pair, and a
  // raw ";" makes the parser refuse the payload.
  EXPECT_EQ(m["note"], "a b&c;d 票");

  // Another key opens nothing.
  data::ParamMap other{{"app_id", "1001"}};
  EXPECT_FALSE(data::AuchCodeParser(r.out, other, "0123456789abcdefABCDEF0123456789").ok());
  EXPECT_EQ(other.size(), 1u);
}

TEST(DataEnvelopeScript, OpensWhatTheServiceSeals) {
  VH_REQUIRE_PYTHON();
  const std::string appkey = "0123456789abcdefABCDEF0123456789";
  const std::string key = "1001" + appkey + "1001";
  const std::string payload = "orderid=1&receipt=x%2By";
  const std::string sealed = Transport(utils::AuthcodeAt(Now(), payload, true, key, 600));
  ScriptRun r = RunScript({"--appkey", appkey, "--decode", sealed});
  ASSERT_TRUE(r.ok) << r.err;
  // The script prints the payload as it was sealed, with %2B still escaped.
  EXPECT_EQ(r.out, payload);

  // Expired, and damaged, envelopes are refused as the service refuses them.
  const std::string old = Transport(utils::AuthcodeAt(Now() - 100, payload, true, key, 60));
  EXPECT_FALSE(RunScript({"--appkey", appkey, "--decode", old}).ok);
  std::string damaged = sealed;  // inside the payload: the check does not cover the expiry field
  const size_t at = damaged.size() - 5;
  // Choosing B when the character is already A guarantees that it really changes.
  damaged[at] = damaged[at] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(RunScript({"--appkey", appkey, "--decode", damaged}).ok);
}

}  // namespace
}  // namespace varnholt
