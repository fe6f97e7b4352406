// The Debian package as CPack builds it, read back with dpkg-deb, and
// installed with apt-get where the test may (as root).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/support/ops_support.h"

namespace ferrowick::ops::testing {
namespace {

// Builds the package from this build tree into a scratch directory; the
// path of the .deb, empty on failure (with the reason in `log`).
std::string buildPackage(std::string& log) {
  std::string out = ::testing::TempDir() + "/package-" + std::to_string(getpid());
  std::filesystem::remove_all(out);
  auto r = RunShell("cd " FERROWICK_BUILD_DIR " && cpack -G DEB -B " + out);
  log = r.output;
  std::string deb = out + "/ferrowick_" FERROWICK_PACKAGE_VERSION "_" + RunShell("dpkg --print-architecture").output;
  if (!deb.empty() && deb.back() == '\n') deb.pop_back();
  deb += ".deb";
  return r.status == 0 && std::filesystem::exists(deb) ? deb : std::string();
}

// Whether a Depends field names `pkg`, alone or as an alternative.
bool dependsOn(const std::string& depends, const std::string& pkg) {
  static const std::regex name(R"((?:^|[,|])\s*([a-z0-9][a-z0-9+.-]*))");
  for (std::sregex_iterator it(depends.begin(), depends.end(), name), end; it != end; ++it) {
    if ((*it)[1] == pkg) return true;
  }
  return false;
}

TEST(Package, DependsOnRuntimeLibrariesAndShipsWhatTheServiceNeeds) {
  std::string log;
  std::string deb = buildPackage(log);
  ASSERT_FALSE(deb.empty()) << log;

  std::string depends = RunShell("dpkg-deb -f " + deb + " Depends").output;
  for (const char* lib : {"ca-certificates", "libgrpc++1.51", "libmicrohttpd12", "libsystemd0", "libcurl4",
                          "libssl3", "libc6"}) {
    SCOPED_TRACE(lib);
    EXPECT_NE(depends.find(lib), std::string::npos) << depends;
  }
  EXPECT_EQ(depends.find("-dev"), std::string::npos) << depends;

  std::string files = RunShell("dpkg-deb -c " + deb).output;
  for (const char* f : {"-rwxr-xr-x root/root .* ./usr/bin/ferrowick\n", "./usr/bin/ferrowick-localnet\n",
                        "./usr/bin/ferrowick-gwsim\n", "./usr/bin/ferrowick-frame\n",
                        "-rw-r--r-- root/root .* ./usr/lib/systemd/system/ferrowick.service\n",
                        "-rw------- root/root .* ./etc/ferrowick/ferrowick.env\n"}) {
    SCOPED_TRACE(f);
    EXPECT_TRUE(std::regex_search(files, std::regex(f))) << files;
  }
  // Nothing of the build or the tests comes along.
  EXPECT_EQ(std::count(files.begin(), files.end(), '\n'), 13) << files;

  std::string control = ::testing::TempDir() + "/control-" + std::to_string(getpid());
  std::filesystem::remove_all(control);
  ASSERT_EQ(RunShell("dpkg-deb -e " + deb + " " + control).status, 0);
  std::ifstream conffiles(control + "/conffiles");
  std::string text((std::istreambuf_iterator<char>(conffiles)), {});
  EXPECT_EQ(text, "/etc/ferrowick/ferrowick.env\n");

  // Every library the packaged bridge loads comes from a package it depends
  // on: the allocator is linked in some builds only, and a package without it
  // would install cleanly and then fail to start.
  std::string bin = control + "/ferrowick";
  ASSERT_EQ(RunShell("dpkg-deb --fsys-tarfile " + deb + " | tar -xO ./usr/bin/ferrowick > " + bin).status, 0);
  auto needed = RunShell("readelf -d " + bin + " | sed -n 's/.*(NEEDED).*\\[\\(.*\\)\\]/\\1/p'");
  ASSERT_EQ(needed.status, 0);
  std::istringstream sonames(needed.output);
  int checked = 0;
  for (std::string soname; std::getline(sonames, soname);) {
    SCOPED_TRACE(soname);
    // The native package, not a 32-bit twin that ships the same name.
    auto owner = RunShell("dpkg -S '*/" + soname + "' 2>/dev/null | grep \"^[^:]*:$(dpkg --print-architecture): .*/" +
                          soname + "$\" | head -1 | cut -d: -f1");
    ASSERT_EQ(owner.status, 0);
    std::string pkg = owner.output.substr(0, owner.output.find('\n'));
    ASSERT_FALSE(pkg.empty()) << "no installed package ships it";
    EXPECT_TRUE(dependsOn(depends, pkg)) << pkg << " not in " << depends;
    checked++;
  }
  EXPECT_GT(checked, 5) << needed.output;
}

TEST(Package, InstallsWithAptAndRuns) {
  if (geteuid() != 0) GTEST_SKIP() << "installing a package needs root";
  std::string log;
  std::string deb = buildPackage(log);
  ASSERT_FALSE(deb.empty()) << log;
  bool before = RunShell("dpkg-query -W -f='${Status}' ferrowick | grep -q 'install ok installed'").status == 0;
  auto install = RunShell("DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o DPkg::Lock::Timeout=300 " + deb);
  ASSERT_EQ(install.status, 0) << install.output;
  auto version = RunShell("/usr/bin/ferrowick --version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.output, "ferrowick version " FERROWICK_VERSION "\n");
  auto verify = RunShell("systemd-analyze verify /usr/lib/systemd/system/ferrowick.service");
  EXPECT_EQ(verify.status, 0) << verify.output;
  auto mode = RunShell("stat -c '%a %U' /etc/ferrowick/ferrowick.env");
  EXPECT_EQ(mode.output, "600 root\n");
  if (!before) {
    auto purge = RunShell("DEBIAN_FRONTEND=noninteractive apt-get purge -y -q -o DPkg::Lock::Timeout=300 ferrowick");
    EXPECT_EQ(purge.status, 0) << purge.output;
  }
}

}  // namespace
}  // namespace ferrowick::ops::testing
