/*
 * Reads the process's CPU time, memory, start time and descriptor figures afresh on each Collect
 * and returns them as ready-made metric families. The figures come from the stat file and fd
 * directory under paths_.self, the boot time in paths_.stat, and getrlimit. Each source is handled
 * on its own, so one that cannot be read leaves out its metrics without failing the rest.
 */
#include "lib/metrics/process.h"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

namespace varnholt::metrics {
namespace {

prometheus::MetricFamily Family(std::string name, std::string help, prometheus::MetricType type,
                                double value) {
  prometheus::MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  auto& m = f.metric.emplace_back();
  // The value goes into the member that matches the type; any type other than Counter is stored as
  // a gauge.
  if (type == prometheus::MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  return f;
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Fields of /proc/<pid>/stat after the command name, which may itself hold blanks and ')'.
std::vector<std::string> StatFields(const std::string& text) {
  std::vector<std::string> fields;
  // Searching from the end finds the parenthesis that closes the name: "12 (a) b) S 1" yields "S"
  // and "1". Without one the list is empty, and the size check in Collect rejects it.
  auto close = text.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream in(text.substr(close + 1));
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

std::optional<double> BootTime(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("btime ", 0) == 0) {
      try {
        return std::stod(line.substr(6));
      } catch (const std::exception&) {
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<prometheus::MetricFamily> ProcessCollector::Collect() const {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> out;
  // The kernel counts CPU and start times in clock ticks and rss in pages, so both units are
  // needed for conversion.
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));

  if (auto stat = ReadFile(paths_.self + "/stat")) {
    // Counted from field 3 ("state"): utime 14, stime 15, starttime 22, vsize 23, rss 24.
    auto f = StatFields(*stat);
    // An index is the field number minus 3, so rss, field 24, is f[21] and at least 22 entries are
    // needed.
    if (f.size() > 21) {
      try {
        // All five numbers are converted before anything is added to out, so a bad one cannot
        // leave half a set.
        double utime = std::stod(f[11]), stime = std::stod(f[12]);
        double start = std::stod(f[19]), vsize = std::stod(f[20]), rss = std::stod(f[21]);
        // With 100 ticks per second, utime 150 and stime 50 give 2 seconds.
        out.push_back(Family("process_cpu_seconds_total",
                             "Total user and system CPU time spent in seconds.",
                             MetricType::Counter, (utime + stime) / ticks));
        out.push_back(Family("process_resident_memory_bytes", "Resident memory size in bytes.",
                             MetricType::Gauge, rss * page));
        out.push_back(Family("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                             MetricType::Gauge, vsize));
        if (auto boot = BootTime(paths_.stat)) {
          // The start is counted in ticks since boot: boot time 1000 and start 250 at 100 ticks
          // per second give 1002.5.
          out.push_back(Family("process_start_time_seconds",
                               "Start time of the process since unix epoch in seconds.",
                               MetricType::Gauge, *boot + start / ticks));
        }
      } catch (const std::exception&) {
        // A stat line we cannot read leaves these metrics out.
      }
    }
  }

  std::error_code ec;
  std::filesystem::directory_iterator it(paths_.self + "/fd", ec);
  if (!ec) {
    double open = 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      ++open;
    }
    // A failed increment can also end the loop, so ec is tested again to keep a partial count from
    // being published.
    if (!ec) {
      out.push_back(
          Family("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, open));
    }
  }

  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    // This is the soft limit, the one in force for the process, not the hard ceiling in rlim_max.
    out.push_back(Family("process_max_fds", "Maximum number of open file descriptors.",
                         MetricType::Gauge, static_cast<double>(limit.rlim_cur)));
  }
  return out;
}

}  // namespace varnholt::metrics
