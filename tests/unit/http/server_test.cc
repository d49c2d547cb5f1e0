// The server on a real socket (port 0): keep-alive, limits, malformed input, chains on
// coroutines and shutdown. Slow handlers wait on latches the test opens.
#include "platform/http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/async.h"
#include "platform/http/middleware.h"
#include "platform/log/logger.h"
#include "platform/text/ascii.h"

namespace varnholt::http {
namespace {

constexpr int kWaitMs = 10'000;  // bound on every wait for the server

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// A blocking HTTP/1.1 client on one connection, reading answers by Content-Length.
class Conn {
 public:
  explicit Conn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  void Get(std::string_view path, std::string_view extra = "") {
    Send(std::string("GET ") + std::string(path) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) +
         "\r\n");
  }

  // One answer; nullopt when the connection closed (or nothing came in time) first.
  std::optional<Response> Read(bool head = false) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    Response r;
    std::string head_text = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    size_t line_end = head_text.find("\r\n");
    std::string status_line = head_text.substr(0, line_end);
    r.status = std::stoi(status_line.substr(9, 3));
    size_t pos = line_end;
    while (pos != std::string::npos && pos < head_text.size()) {
      size_t next = head_text.find("\r\n", pos + 2);
      std::string line =
          head_text.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      size_t colon = line.find(':');
      const std::string name = text::AsciiLower(line.substr(0, colon));
      r.headers[name] = std::string(text::Trim(line.substr(colon + 1), " ", ""));
      pos = next;
    }
    size_t len = 0;
    if (auto it = r.headers.find("content-length"); it != r.headers.end() && !head) {
      len = std::stoul(it->second);
    }
    while (buf_.size() < len) {
      if (!Fill()) return std::nullopt;
    }
    r.body = buf_.substr(0, len);
    buf_.erase(0, len);
    return r;
  }

  // Whether the server closed the connection (EOF or reset) with nothing more to read.
  bool ClosedByServer() { return buf_.empty() && !Fill(); }

 private:
  bool Fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kWaitMs) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// A latch that slow handlers wait on. They run on coroutines of the I/O threads, so the wait
// suspends (and gives up when the server stops) instead of blocking the thread.
class Gate {
 public:
  void Wait() {
    while (!open_.load() && !async::Stopping()) async::SleepFor(std::chrono::milliseconds(1));
  }
  void Open() { open_.store(true); }

 private:
  std::atomic<bool> open_{false};
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.GET("/test", {"Demo", [](Context& c) { c.JSON(200, "\"kk\""); }}, true);
    router_.GET("/fast", {"Fast", [](Context& c) { c.Data(200, "text/plain", "fast"); }});
    router_.GET("/slow", {"Slow", [this](Context& c) {
                            started_.fetch_add(1);
                            gate_.Wait();
                            c.Data(200, "text/plain", "slow");
                          }});
    router_.POST("/echo",
                 {"Echo", [](Context& c) {
                    c.Data(200, "text/plain",
                           std::to_string(c.Body().size()) + " " + std::string(c.PostForm("a")));
                  }});
    router_.GET("/throw", {"Throw", [](Context&) -> void { throw std::runtime_error("boom"); }});
  }

  void Start(ServerOptions o = {}) {
    if (o.io_threads == 0) o.io_threads = 2;
    std::promise<int> listening;
    o.on_listening = [&](int port) { listening.set_value(port); };
    server_ = std::make_unique<Server>(router_, o);
    serve_ = std::async(std::launch::async, [this] { return server_->Serve(); });
    auto f = listening.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
    port_ = f.get();
    ASSERT_GT(port_, 0);
    EXPECT_EQ(server_->port(), port_);
  }

  void TearDown() override {
    if (!gate_opened_) OpenGate();
    if (server_) {
      server_->Shutdown(std::chrono::milliseconds(kWaitMs));
      serve_.wait();
      server_.reset();
    }
  }

  void OpenGate() {
    gate_opened_ = true;
    gate_.Open();
  }

  // Waits until `n` slow handlers are running.
  bool SlowStarted(int n) {
    for (int i = 0; i < kWaitMs && started_.load() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return started_.load() >= n;
  }

  Router router_;
  std::unique_ptr<Server> server_;
  std::future<Status> serve_;
  int port_ = 0;
  Gate gate_;
  bool gate_opened_ = false;
  std::atomic<int> started_{0};
};

TEST_F(ServerTest, KeepAliveHeadAndPipelining) {
  Start();
  Conn c(port_);
  ASSERT_TRUE(c.connected());
  c.Get("/test");
  auto r1 = c.Read();
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, 200);
  EXPECT_EQ(r1->body, "\"kk\"");
  EXPECT_EQ(r1->headers["content-type"], "application/json; charset=utf-8");
  EXPECT_EQ(r1->headers.count("connection"), 0u);
  EXPECT_FALSE(r1->headers["date"].empty());

  // HEAD is a method of its own; its 404 comes without a body, so the next answer parses.
  c.Send("HEAD /fast HTTP/1.1\r\nHost: t\r\n\r\n");
  auto h = c.Read(/*head=*/true);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 404);
  EXPECT_EQ(h->headers["content-length"], "18");

  // Two requests in one write come back in order on the same connection.
  c.Send("GET /fast HTTP/1.1\r\nHost: t\r\n\r\nGET /test HTTP/1.1\r\nHost: t\r\n\r\n");
  auto a = c.Read();
  auto b = c.Read();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, "fast");
  EXPECT_EQ(b->body, "\"kk\"");

  c.Send("GET /fast HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  auto last = c.Read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->headers["connection"], "close");
  EXPECT_TRUE(c.ClosedByServer());
}

TEST_F(ServerTest, HeadAnswersWithoutBody) {
  router_.Root().Handle("HEAD", "/h",
                        {"H", [](Context& c) { c.Data(200, "text/plain", "12345"); }});
  Start();
  Conn c(port_);
  c.Send("HEAD /h HTTP/1.1\r\nHost: t\r\n\r\n");
  auto h = c.Read(/*head=*/true);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->headers["content-length"], "5");
  c.Get("/test");
  auto next = c.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "\"kk\"");
}

TEST_F(ServerTest, BodiesFormsAndContinue) {
  Start();
  Conn c(port_);
  c.Send(
      "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 5\r\n\r\na=xyz");
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "5 xyz");

  // A client that waits for 100 Continue gets it, then its answer.
  c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  auto cont = c.Read();
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status, 100);
  c.Send("a=1");
  auto done = c.Read();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->body, "3 ");

  c.Send(
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n");
  auto chunked = c.Read();
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->body, "4 ");
}

TEST_F(ServerTest, OversizedBodyIs413WithoutReachingTheChain) {
  std::atomic<int> reached{0};
  router_.Use({"count", [&](Context&) { reached.fetch_add(1); }});
  router_.POST("/upload", {"Upload", [](Context& c) { c.Status(204); }});
  Start();
  {
    Conn c(port_);
    c.Send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 8388609\r\n\r\n");
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->headers["connection"], "close");
    EXPECT_TRUE(c.ClosedByServer());
  }
  {
    // The limit holds for bodies without a declared length too; the server reads on until
    // the client stops, so the refusal arrives intact.
    Conn c(port_);
    c.Send("POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n");
    std::string chunk(1 << 20, 'x');
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
    for (int i = 0; i < 9; ++i) c.Send(std::string(size_line) + chunk + "\r\n");
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
  }
  {
    // Exactly the limit is fine.
    Conn c(port_);
    c.Send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 8388608\r\n\r\n");
    c.Send(std::string(8u << 20, 'y'));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204);
  }
  EXPECT_EQ(reached.load(), 1);
}

TEST_F(ServerTest, MalformedRequestIs400AndClosed) {
  Start();
  for (const char* garbage :
       {"GARBAGE\r\n\r\n", "GET / HTTP/9.9\r\n\r\n", "GET /test HTTP/1.1\r\nBad Header\r\n\r\n"}) {
    SCOPED_TRACE(garbage);
    Conn c(port_);
    c.Send(garbage);
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(c.ClosedByServer());
  }
  Conn ok(port_);
  ok.Get("/test");
  auto r = ok.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// A trailer section is bounded like a head: past 64 KiB, or with a field Beast cannot store,
// it is 431 and closed, and the server goes on serving. Trailer fields never reach the handler.
TEST_F(ServerTest, OversizedTrailersAre431AndServingGoesOn) {
  router_.POST("/hdr", {"Hdr", [](Context& c) {
                          c.Data(200, "text/plain",
                                 std::string(c.Header("X-T")) + "|" + std::string(c.Body()));
                        }});
  Start();
  const std::string head =
      "POST /hdr HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n";
  struct Case {
    const char* name;
    std::string trailer;
    int status;
  };
  const Case cases[] = {
      {"one field of 65534 bytes", "X-T: " + std::string(65534, 'v') + "\r\n", 431},
      {"one field of 200 KiB", "X-T: " + std::string(200 << 10, 'v') + "\r\n", 431},
      {"many small fields",
       [] {
         std::string t;
         for (int i = 0; i < 20000; ++i) t += "X-" + std::to_string(i) + ": 1\r\n";
         return t;
       }(),
       431},
      {"small", "X-T: 1\r\nX-U: 2\r\n", 200},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Conn c(port_);
    c.Send(head + k.trailer + "\r\n");
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    if (k.status == 200) {
      EXPECT_EQ(r->body, "|ab");
    } else {
      EXPECT_EQ(r->headers["connection"], "close");
      EXPECT_TRUE(c.ClosedByServer());
    }
  }
  Conn ok(port_);
  ok.Get("/test");
  auto r = ok.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// Framing RFC 9112 leaves to the server: a coding it does not apply is 501, a Host that is no
// host[:port] is 400, and an absolute-form target is served as its path.
TEST_F(ServerTest, CodingsHostsAndAbsoluteTargets) {
  router_.GET("/host", {"Host", [](Context& c) {
                          c.Data(200, "text/plain",
                                 std::string(c.Host()) + " " + std::string(c.Query("q")));
                        }});
  Start();
  struct Case {
    std::string request;
    int status;
    std::string body;
  };
  const std::string post = "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: ";
  const Case cases[] = {
      {post + "gzip, chunked\r\n\r\n0\r\n\r\n", 501, ""},
      {post + "foo, chunked\r\n\r\n0\r\n\r\n", 501, ""},
      {post + "gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501, ""},
      {post + "chunked, chunked\r\n\r\n0\r\n\r\n", 400, ""},
      {post + "Chunked\r\n\r\n0\r\n\r\n", 200, "0 "},
      {"GET /host HTTP/1.1\r\nHost: a b/c\r\n\r\n", 400, ""},
      {"GET /host HTTP/1.1\r\nHost: a/b\r\n\r\n", 400, ""},
      {"GET /host HTTP/1.1\r\nHost: h:8x\r\n\r\n", 400, ""},
      {"GET /host HTTP/1.1\r\nHost: [::1\r\n\r\n", 400, ""},
      {"GET /host HTTP/1.1\r\nHost: api.example-1.com:8080\r\n\r\n", 200,
       "api.example-1.com:8080 "},
      {"GET /host HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", 200, "[::1]:80 "},
      {"GET /host HTTP/1.1\r\nHost: a%2Db\r\n\r\n", 200, "a%2Db "},
      {"GET http://h.example:81/host?q=1 HTTP/1.1\r\nHost: other\r\n\r\n", 200, "h.example:81 1"},
      {"GET HTTP://h/host HTTP/1.1\r\nHost: h\r\n\r\n", 200, "h "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.request);
    Conn c(port_);
    c.Send(k.request);
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    if (k.status == 200) {
      EXPECT_EQ(r->body, k.body);
    } else {
      EXPECT_TRUE(c.ClosedByServer());
    }
  }
}

// The bounds on hostile clients, in one pass with short values (the e2e tests take each
// further): ambiguous framing, the head deadline, the idle time-out and the connection cap.
TEST_F(ServerTest, HostileClientsAreBounded) {
  ServerOptions o;
  o.header_timeout = std::chrono::milliseconds(150);
  o.idle_timeout = std::chrono::milliseconds(800);
  o.body_timeout = std::chrono::milliseconds(150);
  o.max_clients = 4;
  Start(o);
  auto elapsed = [t0 = std::chrono::steady_clock::now()] {
    return std::chrono::steady_clock::now() - t0;
  };
  {
    Conn c(port_);
    c.Send(
        "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, identity\r\n\r\n"
        "GET /test HTTP/1.1\r\nHost: t\r\n\r\n");
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(c.ClosedByServer());
  }
  {
    Conn silent(port_);
    Conn kept(port_);
    kept.Get("/test");
    ASSERT_TRUE(kept.Read());
    Conn body(port_);
    body.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 9\r\n\r\na=");
    EXPECT_TRUE(silent.ClosedByServer());
    EXPECT_TRUE(body.ClosedByServer());
    EXPECT_LT(elapsed(), std::chrono::milliseconds(700));  // before the idle time-out
    EXPECT_TRUE(kept.ClosedByServer());
    EXPECT_LT(elapsed(), std::chrono::seconds(5));
  }
  std::vector<std::unique_ptr<Conn>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<Conn>(port_));
    idle.back()->Send("GET /te");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Conn fresh(port_);
  fresh.Get("/test");
  auto r = fresh.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "\"kk\"");
  EXPECT_TRUE(idle[0]->ClosedByServer());  // the one waiting longest made room
}

// A body must keep a minimum rate over each body window: a trickle that makes progress all
// the time is still closed, while a body sent at a fair pace is served.
TEST_F(ServerTest, ABodyBelowTheMinimumRateIsClosed) {
  ServerOptions o;
  o.body_timeout = std::chrono::milliseconds(200);
  o.body_min_rate = 2000;  // 400 bytes per window
  Start(o);
  Conn fair(port_);
  fair.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 2000\r\n\r\n");
  for (int i = 0; i < 4; ++i) {
    fair.Send(std::string(500, 'x'));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto served = fair.Read();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->body, "2000 ");

  Conn trickle(port_);
  trickle.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n");
  trickle.Send(std::string(90000, 'x'));
  const auto t0 = std::chrono::steady_clock::now();
  bool open = true;
  while (open && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(3)) {
    trickle.Send(std::string(10, 'x'));  // 200 bytes a second: progress, but too little
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pollfd p{trickle.fd(), POLLIN, 0};
    open = ::poll(&p, 1, 0) == 0;
  }
  EXPECT_FALSE(open);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}

// Unfinished heads and bodies share one byte budget: past it the connection holding the most
// is answered 503 and closed, counted, and the others go on.
TEST_F(ServerTest, PendingBytesPastTheBudgetShedTheLargest) {
  std::vector<int> refused;
  std::mutex mu;
  ServerOptions o;
  o.io_threads = 1;
  o.pending_bytes = 1 << 20;
  o.on_refused = [&](int code) {
    std::lock_guard lock(mu);
    refused.push_back(code);
  };
  Start(o);
  Conn big(port_);
  big.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 700000\r\n\r\n");
  big.Send(std::string(1000, 'x'));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Conn small(port_);
  small.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 400000\r\n\r\n");
  small.Send(std::string(1000, 'y'));
  auto shed = big.Read();
  ASSERT_TRUE(shed);
  EXPECT_EQ(shed->status, 503);
  EXPECT_TRUE(big.ClosedByServer());
  small.Send(std::string(399000, 'y'));
  auto r = small.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "400000 ");

  // Fat heads that never end count the same.
  std::vector<std::unique_ptr<Conn>> heads;
  for (int i = 0; i < 24; ++i) {
    heads.push_back(std::make_unique<Conn>(port_));
    heads.back()->Send("GET /test HTTP/1.1\r\nHost: t\r\nX-Fat: " + std::string(60000, 'f'));
  }
  int shed_heads = 0;
  for (auto& h : heads) {
    pollfd p{h->fd(), POLLIN, 0};
    if (::poll(&p, 1, 50) == 1) {
      auto a = h->Read();
      if (a && a->status == 503) ++shed_heads;
    }
  }
  EXPECT_GT(shed_heads, 0);
  Conn fresh(port_);
  fresh.Get("/test");
  auto ok = fresh.Read();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  std::lock_guard lock(mu);
  EXPECT_EQ(std::count(refused.begin(), refused.end(), 503), 1 + shed_heads);
}

// At the cap a kept-alive client between two requests is not closed under its next one: a
// new client is turned away until one has idled past the usual send interval. Near the cap
// answers carry Connection: close, so clients leave between requests.
TEST_F(ServerTest, TheCapSparesKeptAliveClientsBetweenRequests) {
  ServerOptions o;
  o.max_clients = 8;  // near the cap from 8 - 8/16 = 7 connections
  o.evict_idle_after = std::chrono::milliseconds(500);
  Start(o);
  std::vector<std::unique_ptr<Conn>> kept;
  for (int i = 0; i < 6; ++i) {
    kept.push_back(std::make_unique<Conn>(port_));
    kept.back()->Get("/test");
    auto r = kept.back()->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->headers.count("connection"), 0u) << i;
  }
  {
    Conn edge(port_);
    edge.Get("/test");
    auto r = edge.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->headers["connection"], "close");
    EXPECT_TRUE(edge.ClosedByServer());
  }
  Conn busy1(port_);
  Conn busy2(port_);
  busy1.Get("/slow");
  busy2.Get("/slow");
  ASSERT_TRUE(SlowStarted(2));  // the cap: six idle and two busy

  Conn turned_away(port_);
  turned_away.Get("/test");
  EXPECT_FALSE(turned_away.Read());

  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  Conn late(port_);
  late.Get("/test");
  auto r = late.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers["connection"], "close");  // at the cap
  EXPECT_TRUE(kept[0]->ClosedByServer());        // idle longest, past the interval
  for (size_t i = 1; i < kept.size(); ++i) {
    kept[i]->Get("/fast");
    auto f = kept[i]->Read();
    ASSERT_TRUE(f) << i;
    EXPECT_EQ(f->body, "fast");
  }
  OpenGate();
  EXPECT_TRUE(busy1.Read() && busy2.Read());
}

TEST_F(ServerTest, StalledRequestsHoldOnlyThemselves) {
  Start();
  constexpr int kStalled = 210;
  std::vector<std::unique_ptr<Conn>> slow;
  for (int i = 0; i < kStalled; ++i) {
    slow.push_back(std::make_unique<Conn>(port_));
    slow.back()->Get("/slow");
  }
  ASSERT_TRUE(SlowStarted(kStalled));
  // Both the inline route and a coroutine route answer while every slow one is stalled.
  Conn probe(port_);
  probe.Get("/test");
  auto t = probe.Read();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->body, "\"kk\"");
  probe.Get("/fast");
  auto f = probe.Read();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->body, "fast");

  OpenGate();
  for (auto& c : slow) {
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "slow");
  }
}

TEST_F(ServerTest, ShutdownDrainsRequestsInFlight) {
  Start();
  Conn busy(port_);
  busy.Get("/slow");
  Conn idle(port_);
  idle.Get("/test");
  ASSERT_TRUE(idle.Read());
  ASSERT_TRUE(SlowStarted(1));

  auto stopping = std::async(std::launch::async,
                             [this] { server_->Shutdown(std::chrono::milliseconds(kWaitMs)); });
  // The idle connection is closed and new ones are refused while the slow one is served.
  EXPECT_TRUE(idle.ClosedByServer());
  bool refused = false;
  for (int i = 0; i < 1000 && !refused; ++i) {
    Conn late(port_);
    refused = !late.connected();
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(stopping.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  OpenGate();
  auto r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "slow");
  EXPECT_EQ(r->headers["connection"], "close");
  ASSERT_EQ(stopping.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
  ASSERT_EQ(serve_.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
  EXPECT_TRUE(serve_.get().ok());
  server_.reset();
}

// A connection still in the listener's queue when the stop begins is served, not reset (a
// balancer may already have sent it a request), and so is a new one whose request is late.
TEST_F(ServerTest, ShutdownServesConnectionsStillInTheAcceptQueue) {
  std::atomic<bool> release{false};
  router_.GET("/hold", {"Hold", [&](Context& c) {  // holds the only I/O thread
                          started_.fetch_add(1);
                          while (!release.load())
                            std::this_thread::sleep_for(std::chrono::milliseconds(1));
                          c.Data(200, "text/plain", "hold");
                        }});
  ServerOptions one_thread;
  one_thread.io_threads = 1;
  Start(one_thread);
  Conn busy(port_);
  busy.Get("/hold");
  ASSERT_TRUE(SlowStarted(1));
  Conn queued(port_);
  ASSERT_TRUE(queued.connected());
  queued.Get("/fast");
  Conn late(port_);
  ASSERT_TRUE(late.connected());
  auto stopping = std::async(std::launch::async,
                             [this] { server_->Shutdown(std::chrono::milliseconds(kWaitMs)); });
  std::this_thread::sleep_for(
      std::chrono::milliseconds(50));  // the stop is queued behind the held thread
  release = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  late.Get("/fast");
  for (Conn* c : {&queued, &late}) {
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "fast");
    EXPECT_EQ(r->headers["connection"], "close");
  }
  ASSERT_TRUE(busy.Read());
  ASSERT_EQ(stopping.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
}

TEST_F(ServerTest, ShutdownGivesUpOnAStuckRequestAfterTheDrain) {
  Start();
  Conn busy(port_);
  busy.Get("/slow");
  ASSERT_TRUE(SlowStarted(1));
  server_->Shutdown(std::chrono::milliseconds(20));
  ASSERT_EQ(serve_.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
  EXPECT_TRUE(busy.ClosedByServer());
  // The handler finishes after serving stopped; its answer goes nowhere.
  OpenGate();
  server_.reset();
}

// A chain that cannot be cut short (blocking work on a helper thread) outlives serving: the
// server stops without it, and its coroutine is left suspended, never resumed on freed state.
TEST_F(ServerTest, ShutdownLeavesAChainThatIgnoresTheStopSuspended) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> work_done{false};
  router_.GET("/stuck", {"Stuck", [&](Context& c) {
                           started_.fetch_add(1);
                           async::RunBlocking([&] {
                             released.wait();
                             work_done.store(true);
                           });
                           c.Data(200, "text/plain", "late");
                         }});
  Start();
  Conn busy(port_);
  busy.Get("/stuck");
  ASSERT_TRUE(SlowStarted(1));
  server_->Shutdown(std::chrono::milliseconds(20));
  ASSERT_EQ(serve_.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
  EXPECT_TRUE(busy.ClosedByServer());
  server_.reset();
  release.set_value();
  for (int i = 0; i < kWaitMs && !work_done.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(work_done.load());
}

TEST_F(ServerTest, ShutdownBeforeServeMakesServeReturn) {
  Server s(router_, ServerOptions{});
  s.Shutdown(std::chrono::milliseconds(0));
  EXPECT_TRUE(s.Serve().ok());
  EXPECT_EQ(s.port(), 0);
}

TEST_F(ServerTest, PortInUseIsAnError) {
  Start();
  ServerOptions o;
  o.port = port_;
  Server second(router_, o);
  Status st = second.Serve();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().text.find("listen tcp :" + std::to_string(port_)), std::string::npos)
      << st.error().text;
}

TEST_F(ServerTest, FailingHandlerGives500AndServingGoesOn) {
  std::string records;
  log::Options lo;
  lo.encoding = log::Options::Encoding::kJson;
  lo.stacktrace_level = log::Level::kFatal;
  lo.sink = [&records](std::string_view e) { records.append(e); };
  log::Logger logger(lo);
  router_.Use(Recovery(logger));
  router_.GET("/throw2", {"Throw2", [](Context&) -> void { throw std::runtime_error("kaput"); }});
  Start();

  Conn c(port_);
  c.Get("/throw2");
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(r->headers["content-length"], "0");
  c.Get("/fast");
  auto next = c.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "fast");
  EXPECT_NE(records.find("kaput"), std::string::npos);

  // Without recovery in its chain the server still answers 500, and closes.
  Conn bare(port_);
  bare.Get("/throw");
  auto b = bare.Read();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->status, 500);
  EXPECT_TRUE(bare.ClosedByServer());
}

TEST_F(ServerTest, MissesAndRedirects) {
  Start();
  Conn c(port_);
  c.Get("/nope");
  auto miss = c.Read();
  ASSERT_TRUE(miss);
  EXPECT_EQ(miss->status, 404);
  EXPECT_EQ(miss->body, "404 page not found");
  c.Get("/test/");
  auto redirect = c.Read();
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 301);
  EXPECT_EQ(redirect->headers["location"], "/test");
}

}  // namespace
}  // namespace varnholt::http
