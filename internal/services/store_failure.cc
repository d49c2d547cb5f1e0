#include "internal/services/store_failure.h"

#include <map>
#include <string>
#include <utility>

#include "pkg/xlog/xlog.h"
#include "pkg/xnet/xnet.h"
#include "platform/base/mutex.h"

namespace varnholt::services {
namespace {

constexpr std::chrono::seconds kInterval{1};

// The time of the last line written for one key, and the failures counted since.
struct Window {
  std::chrono::steady_clock::time_point last;
  int64_t suppressed = 0;
};

Mutex mu;
std::function<std::chrono::steady_clock::time_point()> clock_for_test GUARDED_BY(mu);
std::map<std::pair<std::string, std::string>, Window> windows GUARDED_BY(mu);

}  // namespace

void ReportStoreFailure(std::string_view store, std::string_view route, const Error& err) {
  int64_t suppressed = 0;
  {
    MutexLock lock(mu);
    const auto now = clock_for_test ? clock_for_test() : std::chrono::steady_clock::now();
    auto [it, fresh] = windows.try_emplace({std::string(store), std::string(route)});
    Window& w = it->second;
    // A suppressed failure does not move `last`, so steady failures still log. With failures at 0,
    // 0.3, 0.9 and 1.2 s, lines appear at 0 and 1.2 s, the second with suppressed 2.
    if (!fresh && now - w.last < kInterval) {
      ++w.suppressed;
      return;
    }
    w.last = now;
    suppressed = std::exchange(w.suppressed, 0);
  }
  // Written after the lock is released, so slow log output does not hold up other reporters.
  xlog::logger.Raw().LogWithoutStack(
      log::Level::kError, "store failure",
      {log::String("store", std::string(store)), log::String("route", std::string(route)),
       log::String("error", err.text), log::Int("suppressed", suppressed)});
}

void ReportStoreFailure(std::string_view store, const http::Context& c, const Error& err) {
  std::string_view route = c.FullPath();
  ReportStoreFailure(store, route.empty() ? c.Path() : route, err);
}

void AnswerStoreBusy(http::Context& c) {
  xnet::base rsp = xnet::NewDefaultResponse();
  rsp.Status = 99;
  rsp.Msg = std::string(kStoreBusy);
  xnet::Successful(c, rsp);
}

void SetStoreFailureClockForTest(std::function<std::chrono::steady_clock::time_point()> clock) {
  MutexLock lock(mu);
  clock_for_test = std::move(clock);
  // Times from the previous clock cannot be compared with the new one.
  windows.clear();
}

}  // namespace varnholt::services
