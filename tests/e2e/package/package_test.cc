// The Debian package of each program, on this machine: built with cpack, installed with dpkg,
// its files, user and dependencies checked, the installed program run against the local stack,
// then purged. Runs only as root with dpkg and cpack present, and never touches a package that
// was installed before the test.

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/stack.h"

namespace varnholt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kSource = VH_SOURCE_DIR;
const std::string kBinary = VH_BINARY_DIR;

std::string FindOnPath(std::string_view name) {
  const char* inherited = std::getenv("PATH");
  std::string path = inherited != nullptr ? inherited : "";
  // Root's tools live in sbin, which an inherited PATH may lack.
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::istringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    const fs::path p = fs::path(dir) / name;
    if (access(p.c_str(), X_OK) == 0) return p.string();
  }
  return "";
}

struct Outcome {
  testing::ExitInfo exit;
  std::string out;
  std::string err;
  bool ok() const { return exit.Exited(0); }
  std::string Describe() const { return exit.Describe() + "\n" + out + err; }
};

Outcome RunTool(std::string_view tool, std::vector<std::string> args,
                std::chrono::milliseconds timeout = 120s) {
  Outcome o;
  const std::string program = FindOnPath(tool);
  if (program.empty()) {
    o.err = std::string(tool) + " not found";
    return o;
  }
  auto p = testing::Process::Start({.program = program,
                                    .args = std::move(args),
                                    .env = {{"DEBIAN_FRONTEND", "noninteractive"}}});
  if (!p.ok()) {
    o.err = p.error().text;
    return o;
  }
  o.exit = (*p)->Wait(timeout);
  o.out = (*p)->Stdout();
  o.err = (*p)->Stderr();
  return o;
}

bool PackageInstalled(const std::string& name) {
  Outcome o = RunTool("dpkg-query", {"-W", "-f=${Status}", name});
  return o.ok() && o.out.find("install ok installed") != std::string::npos;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Names of the packages in a Depends field ("a, b (>= 1), c | d" gives a, b, c, d).
std::set<std::string> DependsNames(const std::string& field) {
  std::set<std::string> out;
  std::string cur;
  auto flush = [&] {
    const size_t b = cur.find_first_not_of(' ');
    if (b != std::string::npos) {
      std::string name = cur.substr(b);
      name = name.substr(0, name.find_first_of(" (:"));
      if (!name.empty()) out.insert(name);
    }
    cur.clear();
  };
  for (char ch : field) {
    if (ch == ',' || ch == '|') {
      flush();
    } else {
      cur += ch;
    }
  }
  flush();
  return out;
}

// The package that ships the shared object `path` (as ldd found it), or "" when none does.
std::string OwnerOf(const std::string& path) {
  std::vector<std::string> tries = {path};
  std::error_code ec;
  const std::string real = fs::canonical(path, ec).string();
  if (!ec) tries.push_back(real);
  // With merged /usr, dpkg knows a library under /lib that ldd may show under /usr/lib.
  for (const std::string& p : std::vector<std::string>(tries)) {
    if (p.rfind("/usr/", 0) == 0)
      tries.push_back(p.substr(4));
    else
      tries.push_back("/usr" + p);
  }
  for (const std::string& p : tries) {
    Outcome o = RunTool("dpkg", {"-S", p});
    if (o.ok()) return o.out.substr(0, o.out.find(':'));
  }
  return "";
}

// Shared objects the program names directly (DT_NEEDED), resolved by ldd; needs binutils.
std::vector<std::string> NeededLibraries(const std::string& program) {
  std::vector<std::string> out;
  Outcome needed = RunTool("readelf", {"-d", program});
  Outcome ldd = RunTool("ldd", {program});
  if (!needed.ok() || !ldd.ok()) return out;
  std::istringstream lines(needed.out);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t b = line.find("Shared library: [");
    if (b == std::string::npos) continue;
    const std::string so = line.substr(b + 17, line.find(']', b) - b - 17);
    // "libfoo.so.1 => /lib/x86_64-linux-gnu/libfoo.so.1 (0x...)"
    const size_t at = ldd.out.find(so + " => ");
    if (at == std::string::npos) continue;
    const size_t start = at + so.size() + 4;
    out.push_back(ldd.out.substr(start, ldd.out.find(' ', start) - start));
  }
  return out;
}

struct Case {
  std::string program;    // also the package name
  std::string component;  // cpack component
};

class Package : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    // It installs and purges packages and adds a system user: only when asked for.
    const char* asked = std::getenv("VARNHOLT_SYSTEM_TESTS");
    if (asked == nullptr || std::string_view(asked) != "1") {
      GTEST_SKIP() << "changes the system; set VARNHOLT_SYSTEM_TESTS=1 to run it";
    }
    if (geteuid() != 0) GTEST_SKIP() << "installing a package needs root";
    for (const char* tool : {"dpkg", "dpkg-query", "cpack"}) {
      if (FindOnPath(tool).empty()) GTEST_SKIP() << tool << " not installed";
    }
    if (!fs::exists(kBinary + "/CPackConfig.cmake")) {
      GTEST_SKIP() << "no CPackConfig.cmake: cmake/packaging.cmake is not included";
    }
    VH_REQUIRE_STACK();
    if (PackageInstalled(GetParam().program)) {
      GTEST_SKIP() << GetParam().program << " is installed on this machine; not touching it";
    }
    user_existed_ = getpwnam("varnholt") != nullptr;
    group_existed_ = getgrnam("varnholt") != nullptr;
  }

  // Every way out removes what the test installed, the user included when it made it.
  void TearDown() override {
    if (!installed_) return;
    Outcome purge = RunTool("dpkg", {"--purge", GetParam().program});
    EXPECT_TRUE(purge.ok()) << purge.Describe();
    if (!user_existed_ && getpwnam("varnholt") != nullptr) RunTool("userdel", {"varnholt"});
    if (!group_existed_ && getgrnam("varnholt") != nullptr) RunTool("groupdel", {"varnholt"});
  }

  std::string BuildDeb() {
    Outcome o = RunTool("cpack",
                        {"-G", "DEB", "--config", kBinary + "/CPackConfig.cmake", "-D",
                         "CPACK_COMPONENTS_ALL=" + GetParam().component, "-B", out_.Path()},
                        240s);
    EXPECT_TRUE(o.ok()) << o.Describe();
    for (const auto& e : fs::directory_iterator(out_.Path())) {
      const std::string name = e.path().filename().string();
      if (name.rfind(GetParam().program + "_", 0) == 0 && e.path().extension() == ".deb") {
        return e.path().string();
      }
    }
    ADD_FAILURE() << "cpack wrote no " << GetParam().program << " package\n" << o.Describe();
    return "";
  }

  testing::TempDir out_;
  bool installed_ = false;
  bool user_existed_ = true;
  bool group_existed_ = true;
};

TEST_P(Package, InstallsRunsAndPurges) {
  const std::string prog = GetParam().program;
  const std::string bin = "/usr/bin/" + prog;
  const std::string unit = "/lib/systemd/system/" + prog + ".service";
  const std::string conf = "/etc/" + prog + "/config.yaml";
  const std::string schema = "/usr/share/" + prog + "/schema.sql";

  const std::string deb = BuildDeb();
  ASSERT_FALSE(deb.empty());
  installed_ = true;  // from here on TearDown purges, also after a half-done install
  Outcome install = RunTool("dpkg", {"-i", deb});
  ASSERT_TRUE(install.ok()) << install.Describe();

  // Files, conffile and user.
  EXPECT_EQ(access(bin.c_str(), X_OK), 0) << bin;
  const std::string unit_text = ReadFile(unit);
  const std::vector<std::string> unit_lines = {
      "User=varnholt",      "WorkingDirectory=/etc/" + prog,
      "ExecStart=" + bin,   "Restart=on-failure",
      "KillSignal=SIGTERM", "Environment=VARNHOLT_HTTP_MODE=release"};
  for (const std::string& line : unit_lines) {
    EXPECT_NE(unit_text.find(line + "\n"), std::string::npos) << unit << " lacks " << line;
  }
  EXPECT_EQ(ReadFile(conf), ReadFile(kSource + "/deploy/config.example.yaml"));
  if (fs::exists(kSource + "/deploy/schema.sql")) {
    EXPECT_EQ(ReadFile(schema), ReadFile(kSource + "/deploy/schema.sql"));
  }
  for (const char* example :
       {"varnholt-alerts.yml", "prometheus.example.yml", "grafana-dashboard.json"}) {
    EXPECT_EQ(ReadFile("/usr/share/doc/" + prog + "/examples/" + example),
              ReadFile(kSource + "/deploy/" + example))
        << example;
  }
  // Without systemd the unit stays disabled, and the install says so.
  EXPECT_EQ(fs::exists("/run/systemd/system"),
            (install.out + install.err).find("systemd is not running here") == std::string::npos)
      << install.Describe();
  Outcome conffiles = RunTool("dpkg-query", {"-W", "-f=${Conffiles}", prog});
  EXPECT_NE(conffiles.out.find(conf + " "), std::string::npos) << conffiles.Describe();

  const passwd* pw = getpwnam("varnholt");
  ASSERT_NE(pw, nullptr) << "postinst made no user varnholt";
  EXPECT_NE(pw->pw_uid, 0u);
  const group* gr = getgrnam("varnholt");
  ASSERT_NE(gr, nullptr);
  struct stat st {};
  ASSERT_EQ(stat(conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, gr->gr_gid) << "the service user cannot read its config";
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the config with its passwords is world-readable";

  // Every library the program links comes from a declared dependency.
  Outcome depends = RunTool("dpkg-query", {"-W", "-f=${Depends}", prog});
  const std::set<std::string> declared = DependsNames(depends.out);
  const std::vector<std::string> libs = NeededLibraries(bin);
  for (const std::string& lib : libs) {
    const std::string owner = OwnerOf(lib);
    // Sanitizer builds link their runtime, which no deployment carries.
    if (owner.rfind("libasan", 0) == 0 || owner.rfind("libubsan", 0) == 0 ||
        owner.rfind("libtsan", 0) == 0) {
      continue;
    }
    EXPECT_FALSE(owner.empty()) << lib << " comes from no package";
    if (!owner.empty()) {
      EXPECT_TRUE(declared.count(owner))
          << lib << " needs " << owner << ", not in Depends: " << depends.out;
    }
  }

  // The installed program serves against the local stack and stops on SIGTERM.
  testing::TempDir work;
  testing::ServiceConfig c;
  testing::Served served = testing::ServeOnFreePort(
      [&](int port) -> std::unique_ptr<testing::Process> {
        c.port = port;
        if (!testing::WriteServiceConfig(work.Path(), c).ok()) return nullptr;
        auto p = testing::Process::Start(
            {.program = bin, .cwd = work.Path(), .env = {{"VARNHOLT_HTTP_MODE", "release"}}});
        return p.ok() ? std::move(*p) : nullptr;
      },
      20s);
  std::unique_ptr<testing::Process>* p = &served.proc;
  ASSERT_TRUE(*p);
  ASSERT_TRUE(served.serving) << (*p)->Stderr();
  auto reply = testing::HttpGet(*c.port, "/test");
  ASSERT_TRUE(reply.ok()) << reply.error().text;
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "\"kk\"");
  ASSERT_TRUE((*p)->Signal(SIGTERM).ok());
  const testing::ExitInfo e = (*p)->Wait(20s);
  EXPECT_TRUE(e.Exited(0)) << e.Describe() << "\n" << (*p)->Stderr();

  // Purge takes everything away again (the user stays, as Debian leaves system users).
  installed_ = false;
  Outcome purge = RunTool("dpkg", {"--purge", prog});
  ASSERT_TRUE(purge.ok()) << purge.Describe();
  for (const std::string& f : {bin, unit, conf, schema}) {
    EXPECT_FALSE(fs::exists(f)) << f << " left after purge";
  }
  EXPECT_FALSE(PackageInstalled(prog));
  if (!user_existed_ && getpwnam("varnholt") != nullptr) RunTool("userdel", {"varnholt"});
  if (!group_existed_ && getgrnam("varnholt") != nullptr) RunTool("groupdel", {"varnholt"});
}

INSTANTIATE_TEST_SUITE_P(Programs, Package,
                         ::testing::Values(Case{"varnholt", "main"}, Case{"varnholt-b", "b"}),
                         [](const auto& p) { return p.param.component; });

}  // namespace
}  // namespace varnholt
