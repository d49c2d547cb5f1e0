// Hostile input against the built program: oversized bodies, headers and field values, invalid
// UTF-8 in every text field, numbers beyond 64 bits in every numeric field and malformed HTTP.
// Every case must get a clear answer, leave the service serving, and store nothing wrongly.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/base/bytes.h"
#include "tests/support/http_client.h"
#include "tests/support/mock_http.h"
#include "tests/support/process.h"
#include "tests/support/service.h"
#include "tests/support/stack.h"
#include "tests/support/test_db.h"

namespace varnholt::testing {
namespace {

using namespace std::chrono_literals;

// 8 MiB, or 8388608 bytes. The body tests send exactly this much and one byte more, so the
// constant must equal the limit the service applies.
constexpr size_t kBodyLimit = 8u << 20;
constexpr size_t kMiB = 1u << 20;
constexpr char kForm[] = "application/x-www-form-urlencoded";
constexpr char kJson[] = "application/json";
constexpr char kBean[] = "/varnholt/v1/auth/bean/1/2/3/4";
constexpr char kOrder[] = "/varnholt/v1/auth/order/1/2/3/4";
constexpr char kPayback[] = "/varnholt/v1/auth/payback/appstore/1/2/3/4";
constexpr int kVerifyPortA = VH_MOCK_PORT_A;  // compiled into varnholt-mock-a

// Invalid UTF-8 of several kinds: a stray continuation byte, an overlong "/", a lone
// surrogate, a truncated sequence and bytes that never occur.
const std::string kBadUtf8 =
    "a\x80"
    "b\xC0\xAF"
    "c\xED\xA0\x80"
    "d\xFF\xFE"
    "e\xE4\xBD";

// The 16 digest bytes become 32 upper-case digits, the form in which login returns an openid, so
// that a test can work out the openid of a uuid without asking the service.
std::string Md5Upper(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_md5(), nullptr);
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// The loop variable is unsigned so that a byte such as 0x80 gives the indexes 8 and 0; as a signed
// char it could index before the table.
std::string Hex(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : Bytes(s)) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// One generator per process, seeded from the random device. Nothing but decimal digits follows the
// prefix, which the UTF-8 test relies on when it searches for its rows.
std::string Unique(std::string_view prefix) {
  static std::mt19937_64 rng(std::random_device{}());
  return std::string(prefix) + std::to_string(rng());
}

// Strict JSON: a syntax error or invalid UTF-8 anywhere fails.
std::optional<boost::json::value> ParseStrict(std::string_view body) {
  // With an error code the parser reports bad input instead of throwing, so a malformed answer
  // becomes an empty result that the caller can check.
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec) return std::nullopt;
  return v;
}

// Passing the openid as hexadecimal keeps quotes and other special bytes out of the SQL text.
std::string ByOpenid(std::string_view openid) { return "`openid` = UNHEX('" + Hex(openid) + "')"; }

// What a raw connection saw: every byte the server sent, and whether it closed its side.
struct Exchange {
  std::string received;
  bool closed = false;
  // In "HTTP/1.1 200" the status is at positions 9 to 11, so 12 bytes must have arrived. Without a
  // status line the result is 0, which matches no expected status.
  int Status() const {
    return received.size() >= 12 && received.starts_with("HTTP/1.")
               ? std::atoi(received.substr(9, 3).c_str())
               : 0;
  }
  // Counts the places where a status line could begin, so a body that contained the same text
  // would be counted too.
  size_t Answers() const {
    size_t n = 0;
    for (size_t p = received.find("HTTP/1."); p != std::string::npos;
         p = received.find("HTTP/1.", p + 1)) {
      ++n;
    }
    return n;
  }
};

// Sends `bytes` while reading, so that a server answering early never deadlocks the sender;
// stops at the server's end of stream or after `limit`.
Exchange Talk(int port, std::string_view bytes, std::chrono::milliseconds limit = 10s) {
  // One loop does both directions on a non-blocking socket. It ends when the server closes or the
  // time is up; in the latter case closed stays false, and the tests treat that as a failure.
  Exchange ex;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "connect to " << port << " failed";
    if (fd >= 0) ::close(fd);
    return ex;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    // Writability is asked for only while something is left to send. An idle socket is nearly
    // always writable, so asking for it later would make poll return at once and the loop spin.
    pollfd p{fd, static_cast<short>(POLLIN | (bytes.empty() ? 0 : POLLOUT)), 0};
    // The short timeout brings the loop back to the deadline check even when nothing happens; an
    // interrupted poll is simply repeated.
    if (::poll(&p, 1, 50) <= 0) continue;
    if (p.revents & POLLOUT) {
      // At most 64 KiB go out per round, so that reading gets its turn. MSG_NOSIGNAL turns a write
      // to a closed connection into an error, where SIGPIPE would end the whole test program.
      ssize_t n = ::send(fd, bytes.data(), std::min<size_t>(bytes.size(), 1 << 16), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
      } else if (errno != EAGAIN && errno != EINTR) {
        bytes = {};  // the server stopped reading; what it sent is still to be read
      }
    }
    // Hang-ups and errors are taken to recv as well, which hands over data that is still queued
    // before it reports the end.
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got > 0) {
        ex.received.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        // A reset counts as closed just like an orderly end.
        ex.closed = true;
        break;
      }
    }
  }
  ::close(fd);
  return ex;
}

// Lines are written as given, without any check. Passing false for content_length lets a case
// bring its own length or a chunked encoding without a second, correct length being added beside
// it.
std::string Request(std::string_view method, std::string_view target, const HeaderList& headers,
                    std::string_view body = {}, bool content_length = true) {
  std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n";
  for (const auto& [k, v] : headers) r += k + ": " + v + "\r\n";
  if (content_length) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "\r\n";
  r.append(body);
  return r;
}

// Points the cancel_user setting at a mock, so that a test can read what the service sends there.
ServiceConfig Cancelling(const std::string& cancel_user) {
  ServiceConfig c;
  c.cancel_user = cancel_user;
  return c;
}

// A player made by login, with what the /auth routes need.
struct Player {
  std::string openid;
  std::string token;
  std::string AuthQuery() const {
    return "?userid=" + FormEscape(openid) + "&token=" + FormEscape(token);
  }
};

// A 200 JSON answer that parses strictly; its object, or an empty one after a failure.
boost::json::object ExpectJsonAnswer(const HttpReply& r) {
  EXPECT_EQ(r.status, 200) << r.raw.substr(0, 300);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  auto v = ParseStrict(r.body);
  EXPECT_TRUE(v.has_value()) << "not strict JSON: " << r.body.substr(0, 300);
  // After a failed check the caller receives an empty object, for which StatusOf() gives -1.
  if (!v || !v->is_object()) return {};
  return v->get_object();
}

// A missing status and one sent as text, such as "401", both give -1, a value that no test
// expects.
int64_t StatusOf(const boost::json::object& o) {
  auto it = o.find("status");
  return it != o.end() && it->value().is_int64() ? it->value().get_int64() : -1;
}

// One service and one mock serve all cases, and rows stay in the database between them; the cases
// therefore use fresh names instead of relying on empty tables.
class BadInput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without the stack nothing is started and both pointers stay null; SetUp() then deals with it
    // for each test.
    if (!StackDownReason().empty()) return;
    cancel_ = std::make_unique<MockHttp>();
    cancel_->ServeJson(R"({"status":0,"code":0,"msg":"ok","data":{"id":1}})");
    service_ = std::make_unique<RunningService>("varnholt", Cancelling(cancel_->Url()));
  }
  static void TearDownTestSuite() {
    // The service goes first because it is configured to call the mock.
    service_.reset();
    cancel_.reset();
  }
  void SetUp() override {
    VH_REQUIRE_STACK();
    ASSERT_NE(service_, nullptr);
    ASSERT_TRUE(service_->ok()) << service_->Tail();
  }
  // This runs even when SetUp() has ended the test early, which is why a null service has to be
  // accepted.
  void TearDown() override {
    // Still serving after every case.
    if (service_ == nullptr) return;
    EXPECT_TRUE(service_->Running()) << service_->Output();
    EXPECT_EQ(service_->Get("/test").body, "\"kk\"");
  }

  RunningService& svc() { return *service_; }

  // If the answer has no data object, the player comes back with empty fields and the failure is
  // already recorded.
  Player Login(const std::string& uuid) {
    auto o = ExpectJsonAnswer(
        svc().Post("/varnholt/v1/login", "uuid=" + FormEscape(uuid) + "&nickname=n"));
    EXPECT_EQ(StatusOf(o), 0);
    Player p;
    if (auto* d = o.if_contains("data"); d && d->is_object()) {
      p.openid = std::string(d->at("openid").as_string());
      p.token = std::string(d->at("token").as_string());
    }
    return p;
  }

  static std::unique_ptr<RunningService> service_;
  static std::unique_ptr<MockHttp> cancel_;
};

std::unique_ptr<RunningService> BadInput::service_;
std::unique_ptr<MockHttp> BadInput::cancel_;

TEST_F(BadInput, OversizedBodiesAreRefusedWith413) {
  const std::string login = "/varnholt/v1/login";
  std::string chunked_body;
  const std::string chunk(1 << 20, 'a');
  // "100000" is hexadecimal for 1048576, the size of each chunk. Nine of them make 9 MiB, although
  // every single chunk is well below the limit, so the service has to add up what it receives.
  for (int i = 0; i < 9; ++i) chunked_body += "100000\r\n" + chunk + "\r\n";
  chunked_body += "0\r\n\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    int want;
  };
  // The second case announces 2^40 bytes and sends none, so its answer must come from the header
  // alone. In the last case "nickname=n&uuid=" takes 16 bytes, which brings the body to exactly
  // 8388608. It also asks for the connection to be closed, since a served request would otherwise
  // leave it open until the time is up.
  const std::vector<Case> cases = {
      {"content-length one byte over, body sent",
       Request("POST", login, {{"Content-Type", kForm}}, std::string(kBodyLimit + 1, 'x')), 413},
      {"content-length far over, no body sent",
       Request("POST", login, {{"Content-Type", kForm}, {"Content-Length", "1099511627776"}}, "",
               false),
       413},
      {"chunked body over the limit",
       Request("POST", login, {{"Content-Type", kForm}, {"Transfer-Encoding", "chunked"}},
               chunked_body, false),
       413},
      {"exactly the limit is served",
       Request("POST", login, {{"Content-Type", kForm}, {"Connection", "close"}},
               "nickname=n&uuid=" + std::string(kBodyLimit - 16, 'u')),
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange ex = Talk(svc().port(), c.bytes, 20s);
    EXPECT_EQ(ex.Status(), c.want) << ex.received.substr(0, 200);
    EXPECT_TRUE(ex.closed);
  }
}

TEST_F(BadInput, OversizedHeadersAreRefused) {
  HeaderList many;
  // No single header is large, but at 20 bytes plus the digits of its number each, the 4000 of
  // them come to 94890 bytes.
  for (int i = 0; i < 4000; ++i) many.emplace_back("X-Pad-" + std::to_string(i), "0123456789");
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<int> want;  // any of these
  };
  // 70 KB is 71680 bytes and refused, 60 KB is 61440 and served, so the service's limit has to lie
  // between the two.
  const std::vector<Case> cases = {
      {"one 70 KB header", Request("GET", "/test", {{"X-Big", std::string(70 << 10, 'h')}}), {431}},
      {"4000 small headers", Request("GET", "/test", many), {431}},
      {"70 KB request target",
       Request("GET", "/test?q=" + std::string(70 << 10, 'q'), {}),
       {431, 400}},
      {"a 60 KB header still fits",
       Request("GET", "/test", {{"X-Big", std::string(60 << 10, 'h')}, {"Connection", "close"}}),
       {200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange ex = Talk(svc().port(), c.bytes);
    EXPECT_TRUE(std::find(c.want.begin(), c.want.end(), ex.Status()) != c.want.end())
        << ex.received.substr(0, 200);
    EXPECT_TRUE(ex.closed);
  }
}

// What the schema holds (TEXT columns: 65,535 bytes) is stored whole; what it cannot hold is
// refused or left unstored, never cut short.
TEST_F(BadInput, OversizedFieldValuesAreStoredWholeOrNotAtAll) {
  TestDb db;
  // 1048576 bytes are far more than a TEXT column holds, while the 60000 below fit.
  const std::string big(kMiB, 'v');
  const std::string fits(60000, 'w');

  {
    SCOPED_TRACE("1 MiB uuid: the openid is its digest");
    const std::string uuid = Unique("u") + big;
    auto o = ExpectJsonAnswer(svc().Post("/varnholt/v1/login", "nickname=n&uuid=" + uuid));
    EXPECT_EQ(StatusOf(o), 0);
    // The length of the uuid does not matter to the table, as only the 32 digits of its digest are
    // kept as openid.
    EXPECT_EQ(o["data"].as_object()["openid"].as_string(), Md5Upper(uuid));
    EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM `user` WHERE " + ByOpenid(Md5Upper(uuid))), "1");
  }
  // Login answers with status 0 for both nicknames. The difference shows only in the database: the
  // one that fits has a row of full length, the other has no row at all.
  for (const std::string* nick : {&fits, &big}) {
    SCOPED_TRACE("nickname of " + std::to_string(nick->size()) + " bytes");
    const std::string uuid = Unique("nick");
    auto o =
        ExpectJsonAnswer(svc().Post("/varnholt/v1/login", "uuid=" + uuid + "&nickname=" + *nick));
    EXPECT_EQ(StatusOf(o), 0);
    // Reading the whole column tells a missing row from a shortened one, and the message can then
    // show the length that was stored.
    auto lengths =
        db.Column("SELECT LENGTH(`nickname`) FROM `user` WHERE " + ByOpenid(Md5Upper(uuid)));
    if (nick->size() <= 65535) {
      EXPECT_EQ(lengths, std::vector<std::string>{std::to_string(nick->size())});
    } else {
      EXPECT_TRUE(lengths.empty()) << "stored cut to " << lengths[0];
    }
  }

  Player p = Login(Unique("orders"));
  const std::string orders = "SELECT COUNT(*) FROM `apple_order` WHERE " + ByOpenid(p.openid);
  for (const std::string* url : {&fits, &big}) {
    SCOPED_TRACE("order url of " + std::to_string(url->size()) + " bytes");
    // Counted before each request, so that a refused order can be shown to have added nothing.
    const std::string before = db.Scalar(orders);
    auto o = ExpectJsonAnswer(svc().Post(kOrder + p.AuthQuery(), "bean=1&url=" + *url));
    if (url->size() <= 65535) {
      EXPECT_EQ(StatusOf(o), 0);
      EXPECT_EQ(db.Scalar("SELECT LENGTH(`url`) FROM `apple_order` WHERE " + ByOpenid(p.openid) +
                          " ORDER BY `id` DESC LIMIT 1"),
                std::to_string(url->size()));
    } else {
      // Unlike a login with an oversized nickname, an order that cannot be stored is reported to
      // the client.
      EXPECT_EQ(StatusOf(o), 99);
      EXPECT_EQ(o["msg"].as_string(), "生成订单失败");
      EXPECT_EQ(db.Scalar(orders), before);
    }
  }

  struct Case {
    const char* name;
    std::string target;
    std::string body;
  };
  // For these only the answer is checked. The userid case is the one that goes to the bean route,
  // where it ends in 401 instead of a 200.
  const std::vector<Case> answered = {
      {"payback orderid", kPayback + p.AuthQuery(), "orderid=" + big},
      {"verify user_name", "/varnholt/v1/verify", "app_id=1&user_id=1&user_name=" + big},
      {"cancel identityName", "/varnholt/v1/wapi/cancel/user", "data=d&identityName=" + big},
      {"1 MiB userid", kBean, "bean=1&userid=" + big},
  };
  for (const auto& c : answered) {
    SCOPED_TRACE(c.name);
    auto r = svc().Post(c.target, c.body);
    if (c.target.starts_with(kBean)) {
      EXPECT_EQ(r.status, 401);  // no login token belongs to it
      EXPECT_TRUE(ParseStrict(r.body).has_value());
    } else {
      ExpectJsonAnswer(r);
    }
  }
}

// Every text field of login, order, verify and cancel, sent as form and as JSON: the answer is
// strict JSON, what reaches a peer is strict JSON, and a stored text is the bytes sent or absent.
TEST_F(BadInput, InvalidUtf8InEveryTextFieldIsAnsweredWithValidJson) {
  TestDb db;
  Player p = Login(Unique("utf8"));
  struct Route {
    std::string target;
    std::vector<std::string> fields;
  };
  const std::vector<Route> routes = {
      {"/varnholt/v1/login", {"uuid", "nickname"}},
      {kOrder + p.AuthQuery(), {"url", "token", "uuid", "nickname", "orderid"}},
      {kBean + p.AuthQuery(), {"uuid", "nickname", "url", "orderid"}},
      {kPayback + p.AuthQuery(), {"orderid"}},
      {"/varnholt/v1/verify",
       {"platform", "app_id", "channel_id", "openid", "user_name", "user_id_num", "reg_time"}},
      {"/varnholt/v1/is_verify", {"platform", "app_id", "channel_id", "openid"}},
      {"/varnholt/v1/is_verify2", {"app_id", "channel_id", "user_name"}},
      {"/varnholt/v1/wapi/cancel/user", {"data", "identityName", "identityNumber"}},
  };
  for (const auto& route : routes) {
    for (const auto& field : route.fields) {
      for (bool json : {false, true}) {
        SCOPED_TRACE(route.target.substr(0, 40) + " " + field + (json ? " json" : " form"));
        // Digits followed by bytes that begin with an "a": whatever stands before the first "a" is
        // the unique part, which the queries below use to find the row.
        const std::string value = Unique("") + kBadUtf8;
        // Login needs both of its fields; the others stay valid.
        std::vector<std::pair<std::string, std::string>> fields = {{field, value}};
        for (std::string other : {"uuid", "nickname"}) {
          if (other != field) fields.emplace_back(other, Unique("x"));
        }
        std::string body;
        for (const auto& [k, v] : fields) {
          if (json) {
            // In JSON the invalid bytes stand raw inside the string, which makes the request
            // itself invalid JSON; in the form they travel as percent escapes.
            body += (body.empty() ? "{\"" : ",\"") + k + "\":\"" + v + "\"";
          } else {
            body += (body.empty() ? "" : "&") + k + "=" + FormEscape(v);
          }
        }
        if (json) body += ",\"user_id\":1}";
        if (!json) body += "&user_id=1";
        // Remembering the count proves that the last request seen by the mock belongs to this
        // round and not to an earlier one.
        size_t peer_seen = cancel_->Requests().size();
        auto o = ExpectJsonAnswer(svc().Post(route.target, body, json ? kJson : kForm));
        if (route.target.find("cancel") != std::string::npos) {
          auto seen = cancel_->Requests();
          ASSERT_GT(seen.size(), peer_seen);
          EXPECT_TRUE(ParseStrict(seen.back().body).has_value()) << seen.back().body;
        }
        if (route.target == "/varnholt/v1/login" && field == "nickname") {
          // The uuid is the other one of the body; look the row up by nickname instead.
          auto stored = db.Column("SELECT HEX(`nickname`) FROM `user` WHERE `nickname` LIKE '" +
                                  value.substr(0, value.find('a')) + "%'");
          // No row is acceptable and the loop then checks nothing; a row that exists must hold
          // exactly the bytes sent.
          for (const auto& h : stored) EXPECT_EQ(h, Hex(value));
        }
        if (route.target.starts_with(kOrder) && field == "url") {
          auto stored =
              db.Column("SELECT HEX(`url`) FROM `apple_order` WHERE " + ByOpenid(p.openid) +
                        " AND `url` LIKE '" + value.substr(0, value.find('a')) + "%'");
          for (const auto& h : stored) EXPECT_EQ(h, Hex(value));
        }
      }
    }
  }
  SCOPED_TRACE("invalid UTF-8 as userid");
  auto r = svc().Post(std::string(kBean) + "?userid=" + FormEscape(kBadUtf8) + "&token=" + p.token,
                      "bean=1");
  EXPECT_EQ(r.status, 401);
  EXPECT_TRUE(ParseStrict(r.body).has_value()) << r.body;
}

// Numbers that do not fit in 64 bits bind as 0; sums that would leave the column's range are
// refused, and the stored balance never wraps.
TEST_F(BadInput, NumbersBeyond64BitsBindAsZeroAndNeverWrap) {
  TestDb db;
  Player p = Login(Unique("numbers"));
  // Read from the table, so that the stored balance is checked independently of the one in the
  // answer.
  auto balance = [&] { return db.Scalar("SELECT `bean` FROM `user` WHERE " + ByOpenid(p.openid)); };
  auto bean_op = [&](const std::string& body, const char* type) {
    return ExpectJsonAnswer(svc().Post(kBean + p.AuthQuery(), body, type));
  };
  // Starting from 5 makes a value bound as 0 visible: the balance stays 5, whereas a clamped or
  // wrapped amount would move it.
  ASSERT_EQ(StatusOf(bean_op("bean=5", kForm)), 0);

  struct Case {
    std::string body;
    const char* type;
  };
  // The values lie just outside the ranges: 18446744073709551616 is 2^64, -9223372036854775809 is
  // one below the smallest signed number, and 9223372036854775808 is one above the largest.
  const std::vector<Case> huge = {
      {"bean=18446744073709551616", kForm},
      {"bean=-9223372036854775809", kForm},
      {"bean=99999999999999999999999999999999", kForm},
      {R"({"bean":18446744073709551616})", kJson},
      {R"({"bean":-9223372036854775809})", kJson},
      {R"({"bean":1e30})", kJson},
      {R"({"bean":9223372036854775808})", kJson},
  };
  for (const auto& c : huge) {
    SCOPED_TRACE(c.body);
    auto o = bean_op(c.body, c.type);
    EXPECT_EQ(StatusOf(o), 0);
    EXPECT_EQ(o["data"].as_object()["bean"].to_number<uint64_t>(), 5u);
    EXPECT_EQ(balance(), "5");
    // The same amount is then used for an order, whose award must end in 0. Comparing the type
    // with kForm compares addresses, which works because the cases above use that very constant.
    auto order = ExpectJsonAnswer(
        svc().Post(kOrder + p.AuthQuery(), c.body + (c.type == kForm ? "&url=u" : ""), c.type));
    ASSERT_EQ(StatusOf(order), 0);
    std::string id(order["data"].as_object()["orderid"].as_string());
    EXPECT_EQ(db.Scalar("SELECT `award` FROM `apple_order` WHERE `order_id` = '" + id + "'"),
              "[15,0]");
  }

  SCOPED_TRACE("credits up to the column's range");
  const std::string max = "bean=9223372036854775807";
  // 5 + 9223372036854775807 = 9223372036854775812 no longer fits a signed number, hence the
  // unsigned conversion.
  EXPECT_EQ(bean_op(max, kForm)["data"].as_object()["bean"].to_number<uint64_t>(),
            9223372036854775812u);
  // The sum would be 18446744073709551619, which is 4 more than the column can hold, so the
  // balance must stay at its previous value.
  auto over = bean_op(max, kForm);  // past 2^64 - 1
  EXPECT_EQ(StatusOf(over), 99);
  EXPECT_EQ(over["msg"].as_string(), "更新失败");
  EXPECT_EQ(balance(), "9223372036854775812");
  // The smallest signed number is still a valid amount: 9223372036854775812 - 9223372036854775808
  // = 4.
  auto debit = bean_op("bean=-9223372036854775808", kForm);
  EXPECT_EQ(StatusOf(debit), 0);
  EXPECT_EQ(balance(), "4");
}

// user_id and the clamped app and channel numbers of real-name verification, with the outside
// service played by a mock.
TEST_F(BadInput, VerifyNumbersBeyond64BitsAreStoredAsBound) {
  // The mock has to listen on this fixed port, because the program variant started below has it
  // built in.
  MockHttp verify(kVerifyPortA);
  verify.ServeJson(R"({"msg":"ok","status":0,"auth_status":0})");
  RunningService a("varnholt-mock-a", Cancelling(cancel_->Url()));
  ASSERT_TRUE(a.ok()) << a.Tail();
  TestDb db;
  static std::mt19937_64 rng(std::random_device{}());
  // A random number from 1000000000 to 1999999999 marks the rows of this run, so that they can be
  // found and deleted afterwards.
  const std::string app_id = std::to_string(1'000'000'000 + rng() % 1'000'000'000);
  // Twenty nines exceed 64 bits in both fields, but with different results: channel_id is clamped
  // to 9223372036854775807 and user_id becomes 0.
  const std::string form = "platform=ios&app_id=" + app_id +
                           "&channel_id=99999999999999999999&user_id=99999999999999999999" +
                           "&openid=o&user_name=n&user_id_num=1234&reg_time=t";
  auto o = ExpectJsonAnswer(a.Post("/varnholt/v1/verify", form));
  EXPECT_EQ(o["auth_status"].as_int64(), 0);
  auto sent = ParseStrict(verify.Requests().back().body);
  ASSERT_TRUE(sent.has_value());
  // The outside service must be sent the same user_id that is stored.
  EXPECT_EQ(sent->as_object()["user_id"].as_int64(), 0);
  EXPECT_EQ(db.Column("SELECT CONCAT(`channel_id`, ' ', `user_id`) FROM `auth_user` WHERE "
                      "`app_id` = " +
                      app_id),
            std::vector<std::string>{"9223372036854775807 0"});
  // Sends the same numbers again; "done" shows that the second route accepts them after the first
  // has stored its row.
  auto again = ExpectJsonAnswer(a.Post("/varnholt/v1/is_verify2", form));
  EXPECT_EQ(again["msg"].as_string(), "done");
  db.Exec("DELETE FROM `auth_user` WHERE `app_id` = " + app_id);
}

TEST_F(BadInput, MalformedHttpIsAnswered400AndClosed) {
  // A valid request is appended to each malformed one. A server that carried on after the error
  // would answer it too, and Answers() would give 2.
  const std::string next = "GET /test HTTP/1.1\r\nHost: t\r\n\r\n";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not a request line", "GARBAGE\r\n\r\n"},
      {"header without colon", "GET /test HTTP/1.1\r\nHost: t\r\nBad Header\r\n\r\n"},
      {"blank before colon", "GET /test HTTP/1.1\r\nHost : t\r\n\r\n"},
      {"control byte in a value", std::string("GET /test HTTP/1.1\r\nX: a\x01z\r\n\r\n")},
      {"content-length not a number", "POST /test HTTP/1.1\r\nContent-Length: abc\r\n\r\n"},
      {"two content-lengths",
       "POST /test HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
      {"bad chunk size", "POST /test HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
      {"bad version", "GET /test HTTP/x.1\r\n\r\n"},
      {"blank in the target", "GET /te st HTTP/1.1\r\n\r\n"},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    Exchange ex = Talk(svc().port(), bytes + next);
    EXPECT_EQ(ex.Status(), 400) << ex.received.substr(0, 200);
    EXPECT_EQ(ex.Answers(), 1u) << "the request after it was served: " << ex.received;
    EXPECT_TRUE(ex.closed);
  }
}

}  // namespace
}  // namespace varnholt::testing
