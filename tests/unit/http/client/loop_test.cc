// Outbound calls made on request coroutines (the loop's multi handle) and the bounds every call
// has, on a coroutine and off one.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/async.h"
#include "platform/async/loop.h"
#include "platform/http/client/client.h"
#include "tests/support/mock_http.h"

namespace varnholt::httpclient {
namespace {

using testing::Behaviour;
using testing::MockHttp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ThreadSanitizer slows a loop of thousands of transfers tenfold and multiplies resident memory.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

// Runs every body on its own coroutine of one loop on this thread, until all have returned.
void OnOneLoop(std::vector<std::function<void()>> bodies) {
  boost::asio::io_context ioc;
  async::LoopScope scope(ioc, 0, 1);
  for (auto& b : bodies) async::Spawn(ioc, std::move(b));
  ioc.run();
}

// Runs f on a coroutine of its own loop, or on a plain thread.
void RunCall(bool on_coroutine, const std::function<void()>& f) {
  if (on_coroutine) {
    OnOneLoop({f});
  } else {
    std::thread(f).join();
  }
}

size_t Entries(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}
size_t Threads() { return Entries("/proc/self/task"); }
size_t Descriptors() { return Entries("/proc/self/fd"); }

// kB of a "Vm…" line of /proc/self/status.
long StatusKb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

// Waits on the coroutine until done() holds; false after `limit`.
bool AwaitOnLoop(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto give_up = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= give_up) return false;
    async::SleepFor(5ms);
  }
  return true;
}

// Calls on one loop run side by side and each gets its own answer: the peer answers none until
// it has seen every request.
TEST(HttpClientOnLoop, ConcurrentCallsEachGetTheirOwnAnswer) {
  constexpr size_t kCalls = 20;
  MockHttp peer;
  peer.SetHandler([&](const testing::RecordedRequest& r) {
    bool all = peer.WaitForRequests(kCalls, 10s);
    return Behaviour::Reply(200, std::string(all ? "all:" : "alone:") + r.body);
  });
  std::vector<Outcome> outcomes(kCalls);
  std::vector<std::function<void()>> calls;
  for (size_t i = 0; i < kCalls; ++i)
    calls.push_back([&, i] { outcomes[i] = Post(peer.Url() + "/c", "call-" + std::to_string(i)); });
  OnOneLoop(std::move(calls));
  for (size_t i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(outcomes[i].ok()) << i << ": " << outcomes[i].error->text;
    EXPECT_EQ(outcomes[i].response.status, 200);
    EXPECT_EQ(outcomes[i].response.body, "all:call-" + std::to_string(i));
  }
}

// Calls on one loop reuse its idle connections; a call off the loops opens its own.
TEST(HttpClientOnLoop, ReusesTheLoopsConnections) {
  MockHttp peer;
  peer.KeepAlive(true);
  peer.ServeJson(R"({"status":0})");
  OnOneLoop({[&] {
    for (int i = 0; i < 3; ++i) {
      Outcome o = Post(peer.Url() + "/r", "{}");
      ASSERT_TRUE(o.ok()) << o.error->text;
    }
  }});
  std::thread([&] { (void)Post(peer.Url() + "/r", "{}"); }).join();
  auto reqs = peer.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].connection, reqs[0].connection);
  EXPECT_EQ(reqs[2].connection, reqs[0].connection);
  EXPECT_NE(reqs[3].connection, reqs[0].connection);
}

// On a coroutine an exchange ends the way it does on a thread.
TEST(HttpClientOnLoop, OutcomesMatchTheBlockingPath) {
  struct Case {
    const char* name;
    Behaviour behaviour;
    Failure failure;
    const char* body;
  };
  const std::string big(Options{}.max_body, 'b');
  const Case cases[] = {
      {.name = "answer",
       .behaviour = Behaviour::Json(R"({"status":0})", 500),
       .failure = Failure::kNone,
       .body = R"({"status":0})"},
      {.name = "body at the cap",
       .behaviour = Behaviour::Reply(200, big),
       .failure = Failure::kNone,
       .body = big.c_str()},
      {.name = "dropped",
       .behaviour = Behaviour::Drop(),
       .failure = Failure::kTransport,
       .body = ""},
      {.name = "reset",
       .behaviour = Behaviour::Reset(),
       .failure = Failure::kTransport,
       .body = ""},
      {.name = "cut body",
       .behaviour = Behaviour::CutBody(200, R"({"st)", 100),
       .failure = Failure::kRead,
       .body = R"({"st)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool on_coroutine : {true, false}) {
      SCOPED_TRACE(on_coroutine ? "coroutine" : "thread");
      MockHttp peer;
      peer.SetDefault(c.behaviour);
      Outcome o;
      RunCall(on_coroutine, [&] { o = Post(peer.Url() + "/x", "{}"); });
      EXPECT_EQ(o.failure, c.failure) << (o.error ? o.error->text : "");
      EXPECT_EQ(o.response.body, c.body);
    }
  }
  // Redirects are followed on the loop as well, and names are looked up.
  MockHttp peer;
  peer.Route("/old", Behaviour::Redirect(307, "/new"));
  peer.Route("/new", Behaviour::Json(R"({"moved":true})"));
  Outcome o;
  OnOneLoop({[&] { o = Post(peer.Url() + "/old", "payload"); }});
  ASSERT_TRUE(o.ok()) << o.error->text;
  EXPECT_EQ(o.response.body, R"({"moved":true})");
  ASSERT_EQ(peer.RequestCount(), 2u);
  EXPECT_EQ(peer.Requests()[1].body, "payload");
  OnOneLoop({[&] { o = Post("http://localhost:" + std::to_string(peer.Port()) + "/new", "{}"); }});
  ASSERT_TRUE(o.ok()) << o.error->text;
  EXPECT_EQ(o.response.body, R"({"moved":true})");
}

// A peer that never answers ends the call at the deadline as a transport failure.
TEST(HttpClientBounds, DeadlineEndsAStalledCall) {
  // Long enough that a loaded machine's peer has taken the request before the deadline.
  const Options short_deadline{.timeout = 1s};
  for (bool on_coroutine : {true, false}) {
    SCOPED_TRACE(on_coroutine ? "coroutine" : "thread");
    MockHttp peer;
    peer.SetDefault(Behaviour::Stall());
    Outcome o;
    auto t0 = Clock::now();
    RunCall(on_coroutine, [&] { o = Post(short_deadline, peer.Url() + "/api/auth/add", "{}"); });
    auto took = Clock::now() - t0;
    EXPECT_EQ(o.failure, Failure::kTransport) << FailureName(o.failure);
    ASSERT_TRUE(o.error.has_value());
    EXPECT_NE(o.error->text.find("timed out"), std::string::npos) << o.error->text;
    // curl compares its timer in whole milliseconds, so it may end the call up to one early.
    EXPECT_GE(took, 1s - 2ms);
    EXPECT_LT(took, 10s);
    EXPECT_EQ(peer.StalledCount(), 1u) << "the peer holds the request until it is destroyed";
  }
}

// Thousands of calls held by a silent peer cost one loop thread and a descriptor each, all end
// at the deadline, and a call to another peer on the same loop is answered while they wait.
TEST(HttpClientBounds, ManyStalledCallsHoldNoThreads) {
  constexpr size_t kStalled = kThreadSanitizer ? 200 : 2000;
  const Options bounds{.timeout = 4s, .max_inflight = 2 * static_cast<int>(kStalled)};
  auto silent = std::make_unique<MockHttp>();
  silent->HoldSilently(true);
  MockHttp fast;
  fast.ServeJson(R"({"status":0})");
  const size_t threads_before = Threads();
  const size_t fds_before = Descriptors();

  std::vector<Outcome> stalled(kStalled);
  std::atomic<size_t> ended{0};
  size_t threads_during = 0, fds_during = 0, ended_when_answered = 1;
  bool all_held = false;
  Outcome answer;
  std::vector<std::function<void()>> bodies;
  for (size_t i = 0; i < kStalled; ++i) {
    bodies.push_back([&, i] {
      stalled[i] = Post(bounds, silent->Url() + "/api/auth/add", "{}");
      ++ended;
    });
  }
  bodies.push_back([&] {
    all_held = AwaitOnLoop([&] { return silent->HeldCount() == kStalled; }, 3s);
    threads_during = Threads();
    fds_during = Descriptors();
    answer = Post(bounds, fast.Url() + "/verifyReceipt", "{}");
    ended_when_answered = ended.load();
  });
  OnOneLoop(std::move(bodies));

  EXPECT_TRUE(all_held) << silent->HeldCount() << " of " << kStalled << " connections held";
  ASSERT_TRUE(answer.ok()) << answer.error->text;
  EXPECT_EQ(answer.response.body, R"({"status":0})");
  EXPECT_EQ(ended_when_answered, 0u) << "the answer waited for the stalled calls";
  EXPECT_LE(threads_during, threads_before + 2);
  // Each held call: our socket and the peer's end of it.
  EXPECT_LE(fds_during, fds_before + 2 * kStalled + 16);
  for (size_t i = 0; i < kStalled; ++i) {
    ASSERT_EQ(stalled[i].failure, Failure::kTransport) << i;
    ASSERT_NE(stalled[i].error->text.find("timed out"), std::string::npos)
        << stalled[i].error->text;
  }
  silent.reset();
  EXPECT_LE(Descriptors(), fds_before + 4) << "descriptors left behind by the ended calls";
}

// An answer over the size cap, announced or not, is a transport failure read no further than
// the cap: memory stays small.
TEST(HttpClientBounds, OversizedAnswerIsTransportFailure) {
  constexpr size_t kAnswer = 5 << 20;
  const size_t cap = Options{}.max_body;
  ASSERT_LT(cap, kAnswer);
  for (bool announced : {true, false}) {
    for (bool on_coroutine : {true, false}) {
      SCOPED_TRACE(std::string(announced ? "announced" : "unannounced") +
                   (on_coroutine ? ", coroutine" : ", thread"));
      MockHttp peer;
      Outcome o;
      // A first call sets up what every call shares (loop, stacks, the peer's thread).
      peer.SetDefault(Behaviour::Json("{}"));
      RunCall(on_coroutine, [&] { o = Post(peer.Url() + "/verifyReceipt", "{}"); });
      ASSERT_TRUE(o.ok());
      peer.SetDefault(Behaviour::Huge(kAnswer, announced));
      // Peak resident memory from here on.
      std::ofstream("/proc/self/clear_refs") << "5";
      const long rss_before = StatusKb("VmRSS");
      RunCall(on_coroutine, [&] { o = Post(peer.Url() + "/verifyReceipt", "{}"); });
      const long peak_growth_kb = StatusKb("VmHWM") - rss_before;
      EXPECT_EQ(o.failure, Failure::kTransport) << FailureName(o.failure);
      ASSERT_TRUE(o.error.has_value());
      EXPECT_NE(o.error->text.find("answer larger than"), std::string::npos) << o.error->text;
      EXPECT_TRUE(o.response.body.empty());
      if (!kThreadSanitizer) {
        EXPECT_LT(peak_growth_kb, 4 << 10) << "kB";
      }
    }
  }
}

// Past the cap of calls in flight to one service the next call fails at once, on any thread;
// other services are not affected, and a slot frees when its call ends.
TEST(HttpClientBounds, PerServiceCapFailsTheNextCallAtOnce) {
  constexpr int kCap = 3;
  const Options bounds{.timeout = 3s, .max_inflight = kCap};
  MockHttp peer;
  peer.SetDefault(Behaviour::Stall());
  MockHttp other;
  other.ServeJson(R"({"other":1})");

  std::vector<Outcome> held(kCap);
  Outcome over, from_thread, elsewhere, after;
  std::vector<std::function<void()>> bodies;
  for (size_t i = 0; i < held.size(); ++i)
    bodies.push_back([&, i] { held[i] = Post(bounds, peer.Url() + "/x", "{}"); });
  bodies.push_back([&] {
    ASSERT_TRUE(AwaitOnLoop([&] { return peer.StalledCount() == kCap; }, 3s));
    over = Post(bounds, peer.Url() + "/x", "{}");
    std::thread([&] { from_thread = Post(bounds, peer.Url() + "/y", "{}"); }).join();
    elsewhere = Post(bounds, other.Url() + "/x", "{}");
    peer.SetDefault(Behaviour::Json(R"({"late":1})"));
  });
  OnOneLoop(std::move(bodies));

  for (const Outcome* o : {&over, &from_thread}) {
    EXPECT_EQ(o->failure, Failure::kTransport);
    ASSERT_TRUE(o->error.has_value());
    EXPECT_NE(o->error->text.find("in flight"), std::string::npos) << o->error->text;
  }
  EXPECT_EQ(peer.RequestCount(), static_cast<size_t>(kCap)) << "refused calls sent nothing";
  EXPECT_TRUE(elsewhere.ok()) << elsewhere.error->text;
  for (const Outcome& o : held) EXPECT_EQ(o.failure, Failure::kTransport);

  OnOneLoop({[&] { after = Post(bounds, peer.Url() + "/x", "{}"); }});
  ASSERT_TRUE(after.ok()) << after.error->text;
  EXPECT_EQ(after.response.body, R"({"late":1})");
}

// The answer bytes of all calls in flight share one cap: a burst of large answers fails some
// calls as transport failures instead of holding them all, and what a call held is free again
// once it ends.
TEST(HttpClientBounds, AnswersInFlightShareOneByteCap) {
  constexpr size_t kAnswer = 3 << 20;
  const Options bounds{.max_body = 4 << 20, .max_inflight_bytes = 5 << 20};
  MockHttp peer;
  peer.SetDefault(Behaviour::Huge(kAnswer));
  std::vector<Outcome> burst(8);
  std::vector<std::function<void()>> bodies;
  for (size_t i = 0; i < burst.size(); ++i)
    bodies.push_back([&, i] { burst[i] = Post(bounds, peer.Url() + "/x", "{}"); });
  OnOneLoop(std::move(bodies));
  size_t ok = 0, over = 0;
  for (const Outcome& o : burst) {
    if (o.ok()) {
      ++ok;
      EXPECT_EQ(o.response.body.size(), kAnswer);
      continue;
    }
    EXPECT_EQ(o.failure, Failure::kTransport);
    ASSERT_TRUE(o.error.has_value());
    EXPECT_NE(o.error->text.find("answers in flight over 5242880 bytes"), std::string::npos)
        << o.error->text;
    EXPECT_TRUE(o.response.body.empty());
    ++over;
  }
  EXPECT_GE(ok, 1u);
  EXPECT_GE(over, 1u);
  // Nothing stays counted: one call after another fits again and again.
  for (int i = 0; i < 3; ++i) {
    Outcome after;
    RunCall(i % 2 == 0, [&] { after = Post(bounds, peer.Url() + "/x", "{}"); });
    EXPECT_TRUE(after.ok()) << (after.error ? after.error->text : "");
  }
}

// The documented defaults; zero or less keeps a default.
TEST(HttpClientBounds, Defaults) {
  Options o =
      Normalized({.timeout = 0ms, .max_body = 0, .max_inflight = -1, .max_inflight_bytes = 0});
  EXPECT_EQ(o.timeout, 10s);
  EXPECT_EQ(o.max_body, size_t{1} << 20);
  EXPECT_EQ(o.max_inflight, 256);
  EXPECT_EQ(o.max_inflight_bytes, size_t{64} << 20);
}

}  // namespace
}  // namespace varnholt::httpclient
