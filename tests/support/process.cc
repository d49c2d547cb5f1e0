/*
 * Spawns a child with posix_spawn and captures its two output streams on one reader thread each;
 * the readers append to buffers under mu_ and announce changes on cv_. Waiting for text or for the
 * end of output sleeps on that condition variable, while the child's exit is polled with waitpid
 * and kept in exit_. The port helpers build on this to wait until a child serves and to start it
 * again when another process took its port.
 */
#include "tests/support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/stack.h"

extern char** environ;

namespace varnholt::testing {
namespace {

using Clock = std::chrono::steady_clock;

Error Errno(std::string_view what) {
  return Error(std::string(what) + ": " + std::strerror(errno));
}

// Readers wait this long for end of output after the child ended; a daemon of the child could
// hold the pipes open forever.
constexpr std::chrono::milliseconds kDrainLimit{2000};

}  // namespace

// An empty VARNHOLT_BIN_DIR counts as unset, so the compiled-in directory applies.
std::string BuiltProgram(std::string_view name) {
  const char* dir = std::getenv("VARNHOLT_BIN_DIR");
  std::string base = dir != nullptr && dir[0] != '\0' ? dir : VH_TEST_BINARY_DIR;
  return base + "/" + std::string(name);
}

std::string FindOnPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  std::string dir;
  // "/usr/bin::/bin" yields "/usr/bin", "" and "/bin"; the empty one is searched as ".".
  while (std::getline(dirs, dir, ':')) {
    const std::filesystem::path p = std::filesystem::path(dir.empty() ? "." : dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return "";
}

std::string ExitInfo::Describe() const {
  std::string s = timed_out ? "timeout, then " : "";
  if (exited) return s + "exit " + std::to_string(code);
  return s + "signal " + std::to_string(signal);
}

Result<std::unique_ptr<Process>> Process::Start(Options options) {
  std::unique_ptr<Process> p(new Process());  // private constructor: make_unique cannot reach it

  int out[2], err[2];
  // Close-on-exec keeps these descriptors out of spawned programs, where a stray write end would
  // hold back end of file. The copies made by adddup2 lose the flag, so the child keeps its stdout
  // and stderr.
  if (::pipe2(out, O_CLOEXEC) != 0) return Errno("pipe");
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return Errno("pipe");
  }
  if (::pipe2(p->wake_, O_CLOEXEC) != 0) {
    for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    return Errno("pipe");
  }

  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  for (const auto& [k, v] : options.env) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  std::vector<std::string> env_lines;
  for (const auto& [k, v] : env) env_lines.push_back(k + "=" + v);
  // Pointers are taken only once env_lines is complete, because a growing vector moves its
  // strings. The strings must also stay alive until posix_spawn returns; the same goes for args
  // and argv.
  std::vector<char*> envp;
  for (auto& l : env_lines) envp.push_back(l.data());
  envp.push_back(nullptr);

  std::vector<std::string> args{options.program};
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (options.output_file.empty()) {
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  } else {
    // Without O_CREAT the file must already exist, or the spawn fails.
    posix_spawn_file_actions_addopen(&fa, 1, options.output_file.c_str(), O_WRONLY | O_APPEND, 0);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.cwd.c_str());

  // The child starts with default signal handling and nothing blocked, whatever the test did.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // The mask and the default set take effect only with these flags.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, options.program.c_str(), &fa, &attr, argv.data(), envp.data());
  // Cleanup is the same for success and failure. The parent's write ends are closed too: while it
  // held them, the readers would never see end of file.
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    // posix_spawn returns its error number, so the text comes from rc and not from errno.
    return Error("spawn " + options.program + ": " + std::strerror(rc));
  }
  p->pid_ = pid;
  p->out_fd_ = out[0];
  p->err_fd_ = err[0];
  // With an output file nobody holds the pipes' write ends any more, so the readers meet end of
  // file at once and set the flags that Wait looks for.
  if (options.read_output || !options.output_file.empty()) p->StartReading();
  return p;
}

void Process::StartReading() {
  if (out_reader_.joinable()) return;
  out_reader_ = std::thread([this] { ReadLoop(out_fd_, &out_, &out_eof_); });
  err_reader_ = std::thread([this] { ReadLoop(err_fd_, &err_, &err_eof_); });
}

Process::~Process() {
  // pid_ stays -1 when spawning failed; kill(-1) would signal every process we may signal.
  if (pid_ > 0 && !exit_) {
    ::kill(pid_, SIGKILL);
    Reap(true);
  }
  // One byte stops both readers: neither takes it out of the pipe, so it stays readable for the
  // other. This ends them even when a descendant of the child still holds the output open. The
  // descriptors are closed only after the joins.
  if (wake_[1] >= 0) {
    char x = 1;
    (void)!::write(wake_[1], &x, 1);
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  for (int fd : {out_fd_, err_fd_, wake_[0], wake_[1]})
    if (fd >= 0) ::close(fd);
}

void Process::ReadLoop(int fd, std::string* into, bool* eof) {
  char buf[65536];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // The wake pipe wins over output still pending. A hang-up on fd goes on to read, which returns
    // what is left and then 0.
    if (n < 0 || (fds[1].revents & POLLIN)) break;
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    {
      std::lock_guard lock(mu_);
      into->append(buf, static_cast<size_t>(got));
    }
    cv_.notify_all();
  }
  {
    std::lock_guard lock(mu_);
    *eof = true;
  }
  cv_.notify_all();
}

// True means there is nothing left to wait for, also when no child was started. The status is kept
// because waitpid hands it out only once.
bool Process::Reap(bool block) {
  if (exit_ || pid_ <= 0) return true;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  // With WNOHANG, a child that still runs gives 0 here.
  if (r != pid_) return false;
  ExitInfo e;
  if (WIFEXITED(status)) {
    e.exited = true;
    e.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    e.signal = WTERMSIG(status);
  }
  exit_ = e;
  return true;
}

Status Process::Signal(int sig) {
  // Once reaped, the pid may belong to another process, so it is no longer signalled.
  if (exit_ || pid_ <= 0) return Error("process " + std::to_string(pid_) + " has already ended");
  if (::kill(pid_, sig) != 0) return Errno("kill");
  return Ok();
}

bool Process::Running() { return !Reap(false); }

ExitInfo Process::Wait(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  bool timed_out = false;
  // The exit is checked before the deadline, so a limit of 0 still reports a child that has
  // already ended normally.
  while (!Reap(false)) {
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      Reap(true);
      timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  {
    // Lets the readers collect the last output, so a call can take up to kDrainLimit beyond its
    // timeout. If StartReading was never called, the flags stay false and the whole limit passes.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kDrainLimit, [&] { return out_eof_ && err_eof_; });
  }
  if (!exit_) return ExitInfo{};
  // Stored in exit_, so later calls report the timeout as well.
  if (timed_out) exit_->timed_out = true;
  return *exit_;
}

std::string Process::Stdout() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Process::Stderr() const {
  std::lock_guard lock(mu_);
  return err_;
}

bool Process::WaitForOutput(Stream s, std::string_view text,
                            std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  const std::string& buf = s == Stream::kStdout ? out_ : err_;
  const bool& eof = s == Stream::kStdout ? out_eof_ : err_eof_;
  // End of output also ends the wait, since no more text can come; the search below then decides
  // the result.
  cv_.wait_for(lock, timeout, [&] { return buf.find(text) != std::string::npos || eof; });
  return buf.find(text) != std::string::npos;
}

long ResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // Skips the six characters of "VmRSS:"; atol passes over the blanks and stops at the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

namespace {

bool Connects(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::close(fd);
  return rc == 0;
}

}  // namespace

bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (Connects(port)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool WaitForPort(int port, std::chrono::milliseconds timeout, Process& child) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (!child.Running()) return false;
    // Someone else may hold the port: it counts only while the child still runs.
    if (Connects(port)) return child.Running();
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool LostPortRace(Process& child) {
  if (child.Running()) return false;
  // The child is already reaped, so this only waits for the readers to finish.
  child.Wait(std::chrono::seconds(1));  // the last output
  // The first letter is left out so that "Address" and "address" both match.
  return (child.Stdout() + child.Stderr()).find("ddress already in use") != std::string::npos;
}

Served ServeOnFreePort(const std::function<std::unique_ptr<Process>(int port)>& start,
                       std::chrono::milliseconds timeout) {
  Served s;
  for (int attempt = 0; attempt < 5; ++attempt) {
    s.port = FreePort();
    s.proc = start(s.port);
    if (!s.proc) return s;
    s.serving = WaitForPort(s.port, timeout, *s.proc);
    // Only a lost port is worth another try. A child that ended for another reason, or still runs
    // without serving after the timeout, is returned at once.
    if (s.serving || !LostPortRace(*s.proc)) return s;
  }
  return s;
}

}  // namespace varnholt::testing
