// Hostile connections against the built program: idle floods up to the connection cap, heads
// and bodies dribbled past their deadlines, framing that another reader could take for two
// requests, and the memory a burst of half-sent heads leaves behind.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/service.h"
#include "tests/support/stack.h"

namespace varnholt::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kProbe = "GET /test HTTP/1.1\r\nHost: t\r\n\r\n";

// One raw client connection.
class Raw {
 public:
  explicit Raw(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  bool ok() const { return ok_; }
  bool Send(std::string_view d) {
    while (!d.empty()) {
      ssize_t n = ::send(fd_, d.data(), d.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      d.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads until `limit`, the server's end of stream, or (with `until`) that text arrived.
  // True when the server closed.
  bool Read(std::chrono::milliseconds limit, std::string_view until = {}) {
    auto end = Clock::now() + limit;
    char buf[65536];
    while (Clock::now() < end) {
      if (!until.empty() && got_.find(until) != std::string::npos) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(1, left.count()))) <= 0) continue;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      got_.append(buf, static_cast<size_t>(n));
    }
    return false;
  }
  // Whether the server has closed, without waiting.
  bool ClosedNow() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    return Read(10ms);
  }
  const std::string& got() const { return got_; }
  void Forget() { got_.clear(); }
  size_t Answers() const {
    size_t n = 0;
    for (size_t p = got_.find("HTTP/1.1 "); p != std::string::npos;
         p = got_.find("HTTP/1.1 ", p + 1))
      ++n;
    return n;
  }
  int Status() const { return got_.size() >= 12 ? std::atoi(got_.substr(9, 3).c_str()) : 0; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string got_;
};

ServiceConfig With(std::string yaml) {
  ServiceConfig c;
  c.extra_yaml = std::move(yaml);
  return c;
}

long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Connections that never finish a request fill the cap; a new client is still served at
// once, in place of the one that has waited longest. Kept-alive connections idle for less
// than http_evict_idle_after are clients between two requests: they are spared.
TEST(HostileConn, FloodToTheCapStillServesANewClient) {
  VH_REQUIRE_STACK();
  constexpr int kCap = 300;
  RunningService svc("varnholt", With("http_max_clients: " + std::to_string(kCap) +
                                      "\nhttp_threads: 3\nhttp_evict_idle_after: 60s\n"));
  ASSERT_TRUE(svc.ok()) << svc.Tail();
  const int port = svc.port();

  // Oldest first: kept-alive connections after one answer, then ones halfway into a head.
  std::vector<std::unique_ptr<Raw>> flood;
  for (int i = 0; i < kCap; ++i) {
    flood.push_back(std::make_unique<Raw>(port));
    ASSERT_TRUE(flood.back()->ok()) << i;
    if (i < kCap / 2) {
      flood.back()->Send(kProbe);
      ASSERT_FALSE(flood.back()->Read(5s, "\"kk\"")) << i;
    } else {
      flood.back()->Send("GET /test HTTP/1.1\r\nHo");
    }
  }
  std::this_thread::sleep_for(200ms);  // every one accepted and waiting

  // Each new client is told to close on its answer (near the cap), so the service stays at or
  // just below the cap.
  constexpr size_t kRounds = 20;
  std::vector<std::unique_ptr<Raw>> fresh;
  for (size_t round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto t0 = Clock::now();
    fresh.push_back(std::make_unique<Raw>(port));
    Raw& c = *fresh.back();
    ASSERT_TRUE(c.ok());
    c.Send(kProbe);
    c.Read(2s, "\"kk\"");
    const auto took = Clock::now() - t0;
    EXPECT_EQ(c.Status(), 200) << c.got();
    EXPECT_NE(c.got().find("Connection: close"), std::string::npos) << c.got();
    EXPECT_LT(took, 100ms);
  }
  std::this_thread::sleep_for(100ms);
  // Half-sent heads made room; no kept-alive client was closed under a request.
  size_t heads_closed = 0;
  for (size_t i = 0; i < flood.size(); ++i) {
    if (i < kCap / 2) {
      EXPECT_FALSE(flood[i]->ClosedNow()) << "kept-alive connection " << i << " closed";
    } else if (flood[i]->ClosedNow()) {
      ++heads_closed;
    }
  }
  EXPECT_GE(heads_closed, 1u);
  EXPECT_LE(heads_closed, kRounds);
  // The newest of the flood are untouched.
  for (size_t i = flood.size() - 10; i < flood.size(); ++i) EXPECT_FALSE(flood[i]->ClosedNow());
}

// Each wait has its own deadline: a head from its first byte (a new connection's from its
// start), the idle time between requests, a body without progress.
TEST(HostileConn, SlowClientsAreClosedAtTheirDeadlines) {
  VH_REQUIRE_STACK();
  // A minimum body rate of 2 bytes a second: the dribbled body below passes it, a stopped one
  // does not (the unit tests of the server take the rate further).
  RunningService svc("varnholt", With("http_header_timeout: 400ms\nhttp_idle_timeout: 900ms\n"
                                      "http_body_timeout: 400ms\nhttp_body_min_rate: 2\n"));
  ASSERT_TRUE(svc.ok()) << svc.Tail();
  const int port = svc.port();
  auto closed_within = [](Raw& c, Clock::time_point from, std::chrono::milliseconds at) {
    bool closed = c.Read(at + 2s);
    auto when = Clock::now() - from;
    EXPECT_TRUE(closed);
    EXPECT_GE(when, at - 50ms);
    EXPECT_LT(when, at + 1s);
  };

  {
    SCOPED_TRACE("a connection that sends nothing");
    auto t0 = Clock::now();
    Raw c(port);
    closed_within(c, t0, 400ms);
    EXPECT_TRUE(c.got().empty());
  }
  {
    SCOPED_TRACE("a head dribbled a byte at a time");
    Raw c(port);
    auto t0 = Clock::now();
    std::string head = "GET /test HTTP/1.1\r\nHost: t\r\nX-Slow: ";
    for (size_t i = 0; Clock::now() - t0 < 1200ms; ++i) {
      if (!c.Send(std::string(1, i < head.size() ? head[i] : 'a'))) break;
      if (c.ClosedNow()) break;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(c.Read(2s) || c.ClosedNow());
    EXPECT_LT(Clock::now() - t0, 2s);
    EXPECT_EQ(c.Answers(), 0u);
  }
  {
    SCOPED_TRACE("kept alive: the idle time-out, then the head deadline from its first byte");
    Raw c(port);
    c.Send(kProbe);
    ASSERT_FALSE(c.Read(2s, "\"kk\""));
    c.Forget();
    std::this_thread::sleep_for(600ms);  // past the head deadline, within the idle time-out
    c.Send(kProbe);
    ASSERT_FALSE(c.Read(2s, "\"kk\"")) << c.got();  // answered, not closed
    EXPECT_EQ(c.Status(), 200) << c.got();
    auto t0 = Clock::now();
    closed_within(c, t0, 900ms);
  }
  {
    SCOPED_TRACE("a body that keeps coming in above the minimum rate is read to its end");
    Raw c(port);
    const std::string form = "uuid=slow-body-" + std::to_string(::getpid()) + "&nickname=nnnnnn";
    c.Send(
        "POST /varnholt/v1/login HTTP/1.1\r\nHost: t\r\nContent-Type: "
        "application/x-www-form-urlencoded\r\nContent-Length: " +
        std::to_string(form.size()) + "\r\n\r\n");
    auto t0 = Clock::now();
    // 300 ms apart for 1.5 s, longer in all than any deadline but never idle for one.
    for (size_t i = 0; i < form.size(); ++i) {
      if (Clock::now() - t0 > 1500ms) {
        c.Send(form.substr(i));
        break;
      }
      c.Send(form.substr(i, 1));
      std::this_thread::sleep_for(300ms);
    }
    EXPECT_FALSE(c.Read(5s, "\"status\":0"));
    EXPECT_EQ(c.Status(), 200) << c.got();
  }
  {
    SCOPED_TRACE("a body that stops");
    Raw c(port);
    c.Send("POST /varnholt/v1/login HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nuuid=");
    auto t0 = Clock::now();
    closed_within(c, t0, 400ms);
    EXPECT_EQ(c.Answers(), 0u);
  }
  EXPECT_TRUE(svc.Running());
}

// Framing that this parser and another reader of the same bytes could split differently is
// refused before any body is read: 400, closed, and the request smuggled behind it unanswered.
TEST(HostileConn, AmbiguousFramingIs400AndClosed) {
  VH_REQUIRE_STACK();
  RunningService svc("varnholt", ServiceConfig{});
  ASSERT_TRUE(svc.ok()) << svc.Tail();
  const std::string smuggled = "GET /test HTTP/1.1\r\nHost: t\r\n\r\n";
  const std::string chunked_body = "5\r\nabcde\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;  // up to the blank line
  };
  const std::vector<Case> refused = {
      {"final coding not chunked", "Transfer-Encoding: xchunked\r\n"},
      {"chunked then identity", "Transfer-Encoding: chunked, identity\r\n"},
      {"two fields, the last not chunked",
       "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n"},
      {"coding with a parameter", "Transfer-Encoding: chunked;x=1\r\n"},
      {"identity alone", "Transfer-Encoding: identity\r\n"},
      {"empty coding", "Transfer-Encoding: \r\n"},
      {"chunked with content-length", "Transfer-Encoding: chunked\r\nContent-Length: 19\r\n"},
      {"content-length then chunked", "Content-Length: 19\r\nTransfer-Encoding: chunked\r\n"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    Raw r(svc.port());
    r.Send("POST /varnholt/v1/is_verify2 HTTP/1.1\r\nHost: t\r\n" + c.head + "\r\n" + chunked_body +
           smuggled);
    EXPECT_TRUE(r.Read(5s)) << "not closed: " << r.got();
    EXPECT_EQ(r.Status(), 400) << r.got();
    EXPECT_EQ(r.Answers(), 1u) << r.got();
  }
  const std::vector<std::pair<const char*, std::string>> refused_heads = {
      {"HTTP/1.0 with chunked",
       "POST /varnholt/v1/is_verify2 HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunked_body},
      {"HTTP/1.1 without Host", "GET /test HTTP/1.1\r\n\r\n"},
      {"two Host fields", "GET /test HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"},
  };
  for (const auto& [name, bytes] : refused_heads) {
    SCOPED_TRACE(name);
    Raw r(svc.port());
    r.Send(bytes + smuggled);
    EXPECT_TRUE(r.Read(5s)) << "not closed: " << r.got();
    EXPECT_EQ(r.Status(), 400) << r.got();
    EXPECT_EQ(r.Answers(), 1u) << r.got();
  }
  // What stays accepted: the coding compared without regard to case, and HTTP/1.0 without
  // Host; each followed by a second request on the same connection.
  const std::vector<std::pair<const char*, std::string>> served = {
      {"Chunked in capitals",
       "POST /varnholt/v1/is_verify2 HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: CHUNKED\r\n\r\n" +
           chunked_body},
      {"HTTP/1.0 without Host", "GET /test HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"},
  };
  for (const auto& [name, bytes] : served) {
    SCOPED_TRACE(name);
    Raw r(svc.port());
    r.Send(bytes + smuggled);
    r.Read(5s, "\"kk\"");
    EXPECT_EQ(r.Status(), 200) << r.got();
    EXPECT_NE(r.got().find("\"kk\""), std::string::npos) << r.got();
  }
  // Every refusal above is counted for the operator.
  auto m = HttpGet(svc.port(), "/metrics");
  ASSERT_TRUE(m.ok()) << m.error().text;
  const std::string line = "varnholt_http_refused_total{code=\"400\"} " +
                           std::to_string(refused.size() + refused_heads.size());
  EXPECT_NE(m->body.find(line), std::string::npos) << m->body;
}

// A burst of connections each holding most of a head takes memory while it lasts; once they
// are gone the service gives it back.
TEST(HostileConn, MemoryOfAPartialHeadBurstIsGivenBack) {
  VH_REQUIRE_STACK();
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator keeps freed memory in quarantine: resident memory says nothing.
  GTEST_SKIP() << "resident memory is not measured under AddressSanitizer";
#endif
  constexpr int kConns = 5000;
  RunningService svc("varnholt", With("http_header_timeout: 60s\n"));
  ASSERT_TRUE(svc.ok()) << svc.Tail();
  const pid_t pid = svc.proc().Pid();
  for (int i = 0; i < 50; ++i) ASSERT_EQ(svc.Get("/test").status, 200);
  std::this_thread::sleep_for(300ms);
  const long baseline = RssKiB(pid);
  ASSERT_GT(baseline, 0);

  const std::string partial =
      "GET /test HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(60 << 10, 'p') + "\r\n";
  long peak = 0;
  {
    std::vector<std::unique_ptr<Raw>> burst;
    for (int i = 0; i < kConns; ++i) {
      burst.push_back(std::make_unique<Raw>(svc.port()));
      ASSERT_TRUE(burst.back()->ok()) << i;
      ASSERT_TRUE(burst.back()->Send(partial)) << i;
    }
    // Until the service has read them all (its memory stops growing).
    long last = 0;
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(100ms);
      long now = RssKiB(pid);
      if (now == last && now > baseline) break;
      last = now;
    }
    peak = RssKiB(pid);
    EXPECT_EQ(svc.Get("/test").status, 200);
  }
  // Closed by the clients; the trim runs within a couple of seconds.
  long after = 0;
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(100ms);
    after = RssKiB(pid);
    if (after < baseline + 16 * 1024) break;
  }
  std::printf("RSS KiB: baseline %ld, with %d partial heads %ld, after they closed %ld\n", baseline,
              kConns, peak, after);
  ::testing::Test::RecordProperty("rss_baseline_kib", static_cast<int>(baseline));
  ::testing::Test::RecordProperty("rss_peak_kib", static_cast<int>(peak));
  ::testing::Test::RecordProperty("rss_after_kib", static_cast<int>(after));
  EXPECT_GT(peak, baseline + 100 * 1024) << "the burst did not reach the service";
  EXPECT_LT(after, baseline + 32 * 1024);
  EXPECT_EQ(svc.Get("/test").status, 200);
}

}  // namespace
}  // namespace varnholt::testing
