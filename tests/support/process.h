// Running a built program in e2e tests: spawn with a working directory and environment
// overrides, capture stdout and stderr, signal it, wait for output or exit with a time limit.
//
//   auto p = Process::Start({.program = BuiltProgram("varnholt"), .cwd = dir.path()});
//   ASSERT_TRUE(p.ok()) << p.error().text;
//   ASSERT_TRUE(WaitForPort(port, 10s));
//   (*p)->Signal(SIGTERM);
//   ExitInfo e = (*p)->Wait(15s);   // EXPECT_TRUE(e.Exited(0)) << (*p)->Stderr();
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/error.h"

namespace varnholt::testing {

// Absolute path of a program built into the project's build directory (e.g. "varnholt").
// VARNHOLT_BIN_DIR in the environment overrides the directory.
std::string BuiltProgram(std::string_view name);

// The path of an executable `name` found along PATH (an empty entry is the working
// directory), or "" when there is none.
std::string FindOnPath(std::string_view name);

struct ExitInfo {
  bool exited = false;  // ended by exit(); code holds the status
  int code = -1;
  int signal = 0;          // terminating signal when !exited
  bool timed_out = false;  // Wait's limit passed; the process was then killed with SIGKILL

  bool Exited(int c) const { return exited && code == c; }
  std::string Describe() const;  // "exit 0", "signal 9", "timeout, then signal 9"
};

enum class Stream { kStdout, kStderr };

class Process {
 public:
  struct Options {
    std::string program{};            // path; not searched on PATH
    std::vector<std::string> args{};  // without argv[0]
    std::string cwd{};                // empty: the test's own
    // Added to (or replacing in) the test's environment; nullopt removes the variable.
    std::map<std::string, std::optional<std::string>> env{};
    // false: stdout and stderr are pipes nobody reads (a stuck log reader) until StartReading.
    bool read_output = true;
    // Set: stdout and stderr are this file (e.g. /dev/full, a full disk) and nothing is captured.
    std::string output_file{};
  };

  static Result<std::unique_ptr<Process>> Start(Options options);
  // Kills a still running child with SIGKILL, reaps it and joins the readers.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  Status Signal(int sig);
  // Waits for the end; on timeout kills with SIGKILL and reports timed_out. Repeatable.
  ExitInfo Wait(std::chrono::milliseconds timeout);
  bool Running();  // reaps when it has ended
  // Starts reading stdout and stderr (once; they are read from the start when read_output).
  void StartReading();

  std::string Stdout() const;
  std::string Stderr() const;
  // True once the stream contains text (from the start of output); false after timeout.
  bool WaitForOutput(Stream s, std::string_view text, std::chrono::milliseconds timeout) const;

 private:
  Process() = default;
  void ReadLoop(int fd, std::string* into, bool* eof);
  bool Reap(bool block);

  pid_t pid_ = -1;
  std::optional<ExitInfo> exit_;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread out_reader_;
  std::thread err_reader_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string out_;
  std::string err_;
  bool out_eof_ = false;
  bool err_eof_ = false;
};

// Resident memory of a process in KiB (VmRSS), or -1 when it cannot be read.
long ResidentKiB(pid_t pid);

// True once a TCP connect to 127.0.0.1:port succeeds; false after timeout.
bool WaitForPort(int port, std::chrono::milliseconds timeout);
// The same while `child` runs: false as soon as it has ended, and a connect counts only while
// it still runs (another process may hold the port).
bool WaitForPort(int port, std::chrono::milliseconds timeout, Process& child);

// True when `child` has ended because a port it was to bind was taken ("Address already in
// use" in its output): a port from FreePort can be taken by anyone before the child binds it.
bool LostPortRace(Process& child);

// A child serving on a port from FreePort: `start` puts the port where the program reads it and
// starts it (nullptr when it cannot); then up to `timeout` for it to serve. A child that lost
// the port race is started again on a fresh port, up to five times. `serving` is false when
// it did not come up (`proc` then holds the last try, if any, for its output).
struct Served {
  std::unique_ptr<Process> proc;
  int port = 0;
  bool serving = false;
};
Served ServeOnFreePort(const std::function<std::unique_ptr<Process>(int port)>& start,
                       std::chrono::milliseconds timeout);

}  // namespace varnholt::testing
