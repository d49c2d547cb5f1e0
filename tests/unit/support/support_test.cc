// The test utilities themselves: the mock peer, the process runner, the test HTTP client and
// the config writer. Faults here would make other suites pass or fail for the wrong reason.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/http_client.h"
#include "tests/support/mock_http.h"
#include "tests/support/process.h"
#include "tests/support/restore.h"
#include "tests/support/stack.h"

namespace varnholt::testing {
namespace {

using namespace std::chrono_literals;

// A script is consumed one entry per request, then the default serves; routes win over both.
TEST(MockHttpTest, ScriptThenDefaultAndRoutes) {
  MockHttp peer;
  peer.ServeJson(R"({"status":0})");
  // Requests without a route use these up in order: /a meets the drop, /b gets the 503 page, and
  // /c finds the script empty and gets the JSON default.
  peer.Script({Behaviour::Drop(), Behaviour::Html("<html>busy</html>", 503)});
  peer.Route("/fixed", Behaviour::Reply(201, "fixed"));

  EXPECT_FALSE(HttpPost(peer.Port(), "/a", "1").ok());  // dropped
  // Sent between two scripted requests to show that a routed one takes no script entry: the 503
  // page is still waiting for /b.
  auto fixed = HttpGet(peer.Port(), "/fixed");
  ASSERT_TRUE(fixed.ok()) << fixed.error().text;
  EXPECT_EQ(fixed->status, 201);
  auto html = HttpPost(peer.Port(), "/b", "2");
  ASSERT_TRUE(html.ok()) << html.error().text;
  EXPECT_EQ(html->status, 503);
  EXPECT_EQ(html->Header("content-type"), "text/html; charset=utf-8");
  auto json = HttpPost(peer.Port(), "/c?q=1", "3", {{"X-Id", "7"}});
  ASSERT_TRUE(json.ok()) << json.error().text;
  EXPECT_EQ(json->status, 200);
  EXPECT_EQ(json->body, R"({"status":0})");

  auto reqs = peer.Requests();
  // The dropped request is recorded although it got no answer, so the indexes are 0 for /a, 1 for
  // /fixed, 2 for /b and 3 for /c.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].body, "1");
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[3].target, "/c?q=1");
  EXPECT_EQ(reqs[3].path, "/c");
  // Sent as X-Id and found as x-id: the lookup ignores case.
  EXPECT_EQ(reqs[3].Header("x-id"), "7");
}

// A chunked request body is recorded decoded.
TEST(MockHttpTest, DecodesChunkedRequestBody) {
  MockHttp peer;
  peer.ServeJson("{}");
  // HttpRaw takes the request as raw text, so the framing is spelled out here: a chunk of 3 bytes,
  // one of 2, and the zero chunk that ends the body.
  auto r = HttpRaw(peer.Port(),
                   "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  ASSERT_TRUE(r.ok()) << r.error().text;
  ASSERT_EQ(peer.RequestCount(), 1u);
  EXPECT_EQ(peer.Requests()[0].body, "abcde");
}

// Connects to a loopback port, sends the bytes and returns the socket still open without reading
// an answer. The caller must close it; on a failed connect it is closed here and -1 comes back.
// The result of send is ignored, and MSG_NOSIGNAL keeps a peer that has already closed from
// raising SIGPIPE, which would end the whole test process.
int ConnectAndSend(int port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  return fd;
}

// 200 stalled connections are all held, and destroying the mock releases every one of them.
TEST(MockHttpTest, ManyStalledConnectionsReleasedOnDestruction) {
  constexpr size_t kConns = 200;
  // Held by pointer so that the mock can be destroyed in mid-test while its clients are still
  // connected.
  auto peer = std::make_unique<MockHttp>();
  peer->SetDefault(Behaviour::Stall());
  std::vector<int> fds;
  for (size_t i = 0; i < kConns; ++i) {
    int fd = ConnectAndSend(peer->Port(), "GET /s HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  ASSERT_TRUE(peer->WaitForRequests(kConns, 20s));
  // Having received a request does not yet mean its connection counts as stalled, so this polls
  // for up to 2000 times 5ms, about 10s, before the exact check.
  for (int i = 0; i < 2000 && peer->StalledCount() < kConns; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(peer->StalledCount(), kConns);
  peer.reset();
  for (int fd : fds) {
    char c;
    // A result of 0 is an orderly close by the peer; a reset would give -1. The sockets have no
    // receive time-out, so a connection the mock failed to release would block here.
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0) << "stalled connection not closed";
    ::close(fd);
  }
}

// Output of both streams is captured, the working directory and environment are the child's,
// and the exit status is reported.
TEST(ProcessTest, CapturesOutputCwdEnvAndExitCode) {
  TempDir dir;
  // The variable is set in the parent just while Start runs, so the child would inherit it if the
  // nullopt entry did not remove it. Without that, an empty "removed:" line would prove nothing.
  auto p = [&] {
    ScopedEnv inherited("VH_PROCESS_TEST_REMOVED", "still here");
    return Process::Start(
        {.program = "/bin/sh",
         .args =
             {"-c",
              "echo out:$VH_A; pwd; echo removed:$VH_PROCESS_TEST_REMOVED; echo err >&2; exit 3"},
         .cwd = dir.Path(),
         .env = {{"VH_A", "one"}, {"VH_PROCESS_TEST_REMOVED", std::nullopt}}});
  }();
  ASSERT_TRUE(p.ok()) << p.error().text;
  ExitInfo e = (*p)->Wait(10s);
  EXPECT_TRUE(e.Exited(3)) << e.Describe();
  // The path is made canonical because pwd prints the resolved directory, which differs from
  // dir.Path() when the temporary directory is reached through a symbolic link.
  EXPECT_EQ((*p)->Stdout(),
            "out:one\n" + std::filesystem::canonical(dir.Path()).string() + "\nremoved:\n");
  EXPECT_EQ((*p)->Stderr(), "err\n");
}

// A signal ends the child and is reported; a child that outlives Wait's limit is killed.
TEST(ProcessTest, SignalsAndTimeout) {
  // With exec, sleep takes the shell's place, so the signal hits the sleeping process itself and
  // no grandchild is left behind. The "ready" line shows that the shell got going before the test
  // signals it.
  auto p = Process::Start({.program = "/bin/sh", .args = {"-c", "echo ready; exec sleep 100"}});
  ASSERT_TRUE(p.ok()) << p.error().text;
  ASSERT_TRUE((*p)->WaitForOutput(Stream::kStdout, "ready", 10s));
  // Running out of time just gives false here; the child lives on, as the next check shows. Wait
  // is different: its limit kills.
  EXPECT_FALSE((*p)->WaitForOutput(Stream::kStderr, "never", 50ms));
  EXPECT_TRUE((*p)->Running());
  ASSERT_TRUE((*p)->Signal(SIGTERM).ok());
  ExitInfo e = (*p)->Wait(10s);
  EXPECT_FALSE(e.exited);
  EXPECT_EQ(e.signal, SIGTERM);
  EXPECT_FALSE(e.timed_out);

  auto q = Process::Start({.program = "/bin/sleep", .args = {"100"}});
  ASSERT_TRUE(q.ok()) << q.error().text;
  e = (*q)->Wait(100ms);
  EXPECT_TRUE(e.timed_out);
  // The kill by Wait shows up as SIGKILL, so timed_out is what tells it from a SIGKILL sent by
  // someone else.
  EXPECT_EQ(e.signal, SIGKILL);

  // A program that cannot be executed is an error from Start, not a child with a failing exit
  // status.
  EXPECT_FALSE(Process::Start({.program = "/nonexistent/program"}).ok());
}

TEST(ProcessTest, WaitForPort) {
  MockHttp peer;
  EXPECT_TRUE(WaitForPort(peer.Port(), 5s));
  EXPECT_TRUE(TcpReachable("127.0.0.1:" + std::to_string(peer.Port())));
  // The same number serves twice: first with no listener, so the 50ms wait runs out, then as the
  // port the second mock must bind. The test relies on nothing else taking it in between.
  int closed = FreePort();
  EXPECT_FALSE(WaitForPort(closed, 50ms));
  EXPECT_FALSE(TcpReachable("127.0.0.1:" + std::to_string(closed)));

  MockHttp fixed(closed);  // a peer on a chosen port
  EXPECT_EQ(fixed.Port(), closed);
  EXPECT_TRUE(WaitForPort(closed, 5s));
}

// The test client reads bodies framed by length, by chunks, and by the end of the connection.
TEST(TestHttpClient, BodyFraming) {
  MockHttp peer;
  peer.ServeJson(R"({"a":1})");
  auto r = HttpPost(peer.Port(), "/x", "abc", {{"Content-Type", "text/plain"}});
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->body, R"({"a":1})");
  // The call passed just a Content-Type; the client adds the length of "abc" and Connection: close
  // itself.
  EXPECT_EQ(peer.Requests()[0].Header("Content-Length"), "3");
  EXPECT_EQ(peer.Requests()[0].Header("Connection"), "close");

  // Raw peers for chunked and close-delimited answers.
  for (auto [answer, want] :
       {std::pair<std::string, std::string>{
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nkkkk\r\n1\r\nz\r\n0\r\n\r\n",
            "kkkkz"},
        {"HTTP/1.1 404 Not Found\r\n\r\nuntil close", "until close"}}) {
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at 0, so the kernel picks a free one, and getsockname below writes it back
    // into addr for the request to use.
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(lfd, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
    // Listening began before this thread starts, so a request that arrives ahead of accept waits
    // in the queue. The init-capture copies the answer, since C++17 does not let a lambda capture
    // a structured binding by name. Closing the connection is what ends the second answer's body,
    // which has neither a length nor chunks.
    std::thread server([lfd, answer = answer] {
      int c = ::accept(lfd, nullptr, nullptr);
      char buf[4096];
      (void)!::recv(c, buf, sizeof buf, 0);
      (void)!::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    });
    auto got = HttpGet(ntohs(addr.sin_port), "/");
    // Joined before the assertions: a failed ASSERT returns at once, and destroying a thread that
    // is still joinable ends the process.
    server.join();
    ::close(lfd);
    ASSERT_TRUE(got.ok()) << got.error().text;
    EXPECT_EQ(got->body, want);
  }
}

// The config file carries the stack's stores and every override, texts quoted.
TEST(ServiceConfigTest, RendersOverridesAndStores) {
  StackSettings s{.mysql_addr = "127.0.0.1:1",
                  .mysql_user = "u",
                  .mysql_password = "p\"w",
                  .mysql_db = "d",
                  .redis_addr = "127.0.0.1:2"};
  ServiceConfig c;
  c.port = 8123;
  c.brand = 1;
  c.cancel_user = "http://127.0.0.1:9/";
  c.appstore_endpoints = std::vector<std::string>{"http://a/verifyReceipt"};
  c.mysql["maxidletime"] = "30s";
  // No value means the key is left out, and the expected text has no charset line.
  c.mysql["charset"] = std::nullopt;
  c.redis["db"] = "3";
  c.extra_yaml = "Port_extra: 1";
  // Keys within a store's section come out sorted, not in the order they were set. The quote in
  // the password is escaped, the redis db is written as a bare number, the unset redis password
  // still gets an empty entry, and extra_yaml goes last as it stands.
  EXPECT_EQ(RenderServiceConfig(c, s),
            "mode: \"release\"\n"
            "port: 8123\n"
            "brand: 1\n"
            "cancel_user: \"http://127.0.0.1:9/\"\n"
            "appstore_endpoints:\n"
            "  - \"http://a/verifyReceipt\"\n"
            "mysql:\n"
            "  addr: \"127.0.0.1:1\"\n"
            "  db: \"d\"\n"
            "  maxidletime: \"30s\"\n"
            "  password: \"p\\\"w\"\n"
            "  username: \"u\"\n"
            "redis:\n"
            "  addr: \"127.0.0.1:2\"\n"
            "  db: 3\n"
            "  password: \"\"\n"
            "Port_extra: 1\n");

  // Kept outside the block so that the directory can be looked up after TempDir has gone.
  std::string path;
  {
    TempDir dir;
    path = dir.Path();
    ASSERT_TRUE(WriteServiceConfig(dir.Path(), c, s).ok());
    std::ifstream f(dir.File("config.yaml"));
    std::stringstream text;
    text << f.rdbuf();
    EXPECT_EQ(text.str(), RenderServiceConfig(c, s));
  }
  EXPECT_FALSE(std::filesystem::exists(path)) << "TempDir left its directory behind";
}

// The restorers put back what was there before, unset included, and undo exactly once.
TEST(RestoreTest, PutsBackWhatWasThere) {
  const char* kName = "VH_RESTORE_TEST";
  ASSERT_EQ(::getenv(kName), nullptr);
  {
    ScopedEnv set(kName, "one");
    EXPECT_TRUE(set.ok());
    {
      // Nested on purpose: the inner one must bring back "one", the value it found, and the outer
      // one must leave the variable unset again instead of empty.
      ScopedEnv removed(kName, std::nullopt);
      EXPECT_EQ(::getenv(kName), nullptr);
    }
    EXPECT_STREQ(::getenv(kName), "one");
  }
  EXPECT_EQ(::getenv(kName), nullptr);

  int value = 1;
  {
    ScopedValue<int> scoped(value, 2);
    EXPECT_EQ(value, 2);
  }
  EXPECT_EQ(value, 1);

  int undone = 0;
  {
    PutBack once([&] { ++undone; });
    // Now runs the undo early; the destructor at the end of the block must then do nothing, so the
    // count stays at 1.
    once.Now();
    EXPECT_EQ(undone, 1);
  }
  EXPECT_EQ(undone, 1);
}

}  // namespace
}  // namespace varnholt::testing
