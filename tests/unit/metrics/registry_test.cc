// The registry with our own collectables, the text exposition, the process metrics and the
// exposition handler.
#include "lib/metrics/registry.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/counter.h>

#include "lib/metrics/handler.h"
#include "lib/metrics/process.h"
#include "tests/unit/metrics/drive.h"

namespace varnholt::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// On a failed gather the error text goes into the test output and the result is empty, so any
// HasSubstr check that follows fails too.
std::string Text(const Registry& r) {
  auto g = r.Gather();
  EXPECT_TRUE(g.ok()) << (g.ok() ? "" : g.error().text);
  return g.ok() ? ExpositionText(*g) : "";
}

TEST(RegistryTest, GaugeFuncIsReadAtEachGatherAndSortedWithFamilies) {
  Registry r;
  double value = 1;
  // The callback captures value by reference, so the registry sees later changes without another
  // call.
  ASSERT_TRUE(r.RegisterGaugeFunc("b_gauge", "A gauge.", [&] { return value; }).ok());
  prometheus::BuildCounter()
      .Name("a_total")
      .Help("A counter.")
      .Register(r.Families())
      .Add({})
      .Increment();
  EXPECT_THAT(Text(r), HasSubstr("# HELP b_gauge A gauge.\n# TYPE b_gauge gauge\nb_gauge 1\n"));
  value = 7;
  std::string text = Text(r);
  EXPECT_THAT(text, HasSubstr("b_gauge 7\n"));
  // The gauge was registered first, so only sorting by name can put a_total ahead of it.
  EXPECT_LT(text.find("a_total"), text.find("b_gauge"));
}

TEST(RegistryTest, DuplicateAndInvalidNamesAreRefused) {
  Registry r;
  ASSERT_TRUE(r.RegisterGaugeFunc("g", "first", [] { return 1.0; }).ok());
  auto again = r.RegisterGaugeFunc("g", "second", [] { return 2.0; });
  ASSERT_FALSE(again.ok());
  EXPECT_THAT(again.error().text, HasSubstr("already registered"));
  // The refused call must leave the first callback in place: the value is still 1, not 2.
  EXPECT_THAT(Text(r), HasSubstr("g 1\n"));
  // Prometheus metric names allow no dash.
  EXPECT_FALSE(r.RegisterGaugeFunc("no-dash", "", [] { return 0.0; }).ok());
}

// Stands in for a broken source; used both on a bare registry and behind the HTTP handler.
class Throwing : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override {
    throw std::runtime_error("disk on fire");
  }
};

TEST(RegistryTest, GatherFailsOnThrowingCollectableAndOnNameClash) {
  Registry throwing;
  throwing.Add(std::make_shared<Throwing>());
  auto g = throwing.Gather();
  ASSERT_FALSE(g.ok());
  EXPECT_THAT(g.error().text, HasSubstr("disk on fire"));

  Registry clash;
  // The counter enters through Families() and the gauge through RegisterGaugeFunc. Registering the
  // gauge still succeeds, so the clash surfaces only when Gather brings both sources together.
  prometheus::BuildCounter().Name("x").Help("").Register(clash.Families()).Add({});
  ASSERT_TRUE(clash.RegisterGaugeFunc("x", "", [] { return 0.0; }).ok());
  auto c = clash.Gather();
  ASSERT_FALSE(c.ok());
  EXPECT_THAT(c.error().text, HasSubstr("\"x\""));
}

TEST(ProcessCollectorTest, ReadsStatFdsAndBootTime) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // files.
  auto dir = std::filesystem::temp_directory_path() / ("vh_proc_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "fd");
  // The contents do not matter: the three entries are what process_open_fds reports as 3.
  for (const char* f : {"0", "1", "2"}) std::ofstream(dir / "fd" / f) << "";
  // A command name with blanks and ')' must not shift the fields.
  std::ofstream(dir / "stat") << "42 (my (odd) prog) S 1 42 42 0 -1 4194560 100 0 0 0 "
                                 "250 150 0 0 20 0 4 0 "
                              << 100 * sysconf(_SC_CLK_TCK)
                              << " 8192000 300 18446744073709551615\n";
  // The boot time is the base for the start time; the lines around it check that btime is picked
  // out by its key.
  std::ofstream(dir / "procstat") << "cpu  1 2 3\nbtime 1700000000\nprocesses 5\n";

  Registry r;
  r.Add(std::make_shared<ProcessCollector>(
      ProcessCollector::Paths{dir.string(), (dir / "procstat").string()}));
  std::string text = Text(r);
  // The stat file counts CPU time and start time in clock ticks, so expected values are derived
  // from this machine's tick rate.
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  std::ostringstream cpu;
  // The default of six significant digits could round the quotient. User and system time add up to
  // 250 + 150 = 400 ticks, which is 4 seconds at 100 ticks per second.
  cpu.precision(16);
  cpu << "process_cpu_seconds_total " << 400 / ticks << "\n";
  EXPECT_THAT(text, HasSubstr(cpu.str()));
  EXPECT_THAT(text, HasSubstr("# TYPE process_cpu_seconds_total counter\n"));
  EXPECT_THAT(text, HasSubstr("process_virtual_memory_bytes 8192000\n"));
  // The resident size is given in pages: 300 pages of 4096 bytes would be 1228800 bytes. The
  // virtual size above is already in bytes.
  EXPECT_THAT(text, HasSubstr("process_resident_memory_bytes " +
                              std::to_string(300 * sysconf(_SC_PAGESIZE)) + "\n"));
  // The process started 100 seconds' worth of ticks after boot, so 1700000000 + 100.
  EXPECT_THAT(text, HasSubstr("process_start_time_seconds 1700000100\n"));
  EXPECT_THAT(text, HasSubstr("process_open_fds 3\n"));
  // Only the name is checked, as the fixture files hold no descriptor limit.
  EXPECT_THAT(text, HasSubstr("process_max_fds "));
  std::filesystem::remove_all(dir);
}

TEST(ProcessCollectorTest, DefaultRegistryCarriesRealProcessMetrics) {
  std::string text = Text(Default());
  for (const char* name : {"process_cpu_seconds_total ", "process_resident_memory_bytes ",
                           "process_virtual_memory_bytes ", "process_open_fds ", "process_max_fds ",
                           "process_start_time_seconds "}) {
    // The leading newline and the blank at the end of each name pin the match to a sample line;
    // HELP and TYPE lines begin with a hash sign.
    EXPECT_THAT(text, HasSubstr(std::string("\n") + name)) << name;
  }
}

TEST(HandlerTest, ServesTextFormatUncompressedAndCountsScrapes) {
  Registry r;
  // The handler puts its own request metrics into the registry it serves, which is why they show
  // up in the scrapes below.
  http::Handler h = HandlerFor(r);
  auto first = metrics_test::Call(h, {{"Accept-Encoding", "gzip, deflate"}});
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.content_type, "text/plain; version=0.0.4; charset=utf-8");
  for (const auto& [k, v] : first.headers) EXPECT_NE(k, "Content-Encoding");
  // The scrape being served is in flight; it is counted once it is answered.
  EXPECT_THAT(first.body, HasSubstr("promhttp_metric_handler_requests_in_flight 1\n"));
  // The series for code 200 exists with 0 before any scrape has been answered.
  EXPECT_THAT(first.body, HasSubstr("promhttp_metric_handler_requests_total{code=\"200\"} 0\n"));
  auto second = metrics_test::Call(h);
  EXPECT_THAT(second.body, HasSubstr("promhttp_metric_handler_requests_total{code=\"200\"} 1\n"));
}

// A flood of scrapes costs one render per interval: within it every scrape gets the same
// text, and each is still counted.
TEST(HandlerTest, RendersOncePerIntervalAndServesTheTextAgain) {
  Registry r;
  // Ten minutes keeps both calls inside one interval however slow the machine is.
  http::Handler h = HandlerFor(r, std::chrono::minutes(10));
  auto first = metrics_test::Call(h);
  auto second = metrics_test::Call(h);
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, first.body);
  // Collects from the registry directly, past the text the handler keeps, and so sees both scrapes
  // although the served body stayed the same.
  EXPECT_THAT(ExpositionText(r.Families().Collect()),
              HasSubstr("promhttp_metric_handler_requests_total{code=\"200\"} 2\n"));

  // A second handler on the same registry shares the scrape counters with the first. The 5 ms
  // pause puts its second call beyond the 1 ms interval.
  http::Handler fresh = HandlerFor(r, std::chrono::milliseconds(1));
  auto a = metrics_test::Call(fresh);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto b = metrics_test::Call(fresh);
  EXPECT_NE(a.body, b.body);  // the scrape count moved on between two renders
}

TEST(HandlerTest, GatherFailureIs500WithTheErrorTextAndCounted) {
  Registry r;
  http::Handler h = HandlerFor(r);
  // Added after the handler was built: the handler gathers from the live registry at scrape time.
  r.Add(std::make_shared<Throwing>());
  auto a = metrics_test::Call(h);
  EXPECT_EQ(a.status, 500);
  EXPECT_THAT(a.body, HasSubstr("disk on fire"));
  // Gather would fail here because of the throwing collectable, so the counters are read from
  // Families() alone.
  std::string families = ExpositionText(r.Families().Collect());
  EXPECT_THAT(families, HasSubstr("promhttp_metric_handler_requests_total{code=\"500\"} 1\n"));
  // The in-flight gauge must come down on the failure path as well.
  EXPECT_THAT(families, HasSubstr("promhttp_metric_handler_requests_in_flight 0\n"));
}

}  // namespace
}  // namespace varnholt::metrics
