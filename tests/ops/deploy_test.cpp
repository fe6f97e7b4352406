// The systemd unit as shipped: its hardening scored by the real
// systemd-analyze, and the install lines in its header run as written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "tests/support/ops_support.h"

namespace ferrowick::ops::testing {
namespace {

const std::string unitPath = std::string(FERROWICK_SOURCE_DIR) + "/deploy/ferrowick.service";

TEST(Unit, HardenedToAnExposureOfAtMostTwo) {
  auto r = RunShell("systemd-analyze security --offline=yes --no-pager " + unitPath);
  ASSERT_EQ(r.status, 0) << r.output;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.output, m, std::regex("Overall exposure level for ferrowick.service: ([0-9.]+)")))
      << r.output;
  EXPECT_LE(std::stod(m[1]), 2.0) << r.output;
  // What the unit is asked to have, each one scored by the tool: none of
  // them may appear among the failed checks.
  for (const char* setting : {"CapabilityBoundingSet=", "SystemCallFilter=~@privileged", "ProtectKernelTunables=",
                              "ProtectClock=", "PrivateUsers=", "UMask=", "NoNewPrivileges=",
                              "ProtectSystem="}) {
    SCOPED_TRACE(setting);
    EXPECT_FALSE(std::regex_search(r.output, std::regex(std::string("✗ ") + setting + "[^\\n]*"))) << r.output;
  }
}

TEST(Unit, InstallLinesWorkAsWritten) {
  // The header's lines, run from a tree laid out like the source tree with
  // its build/, every absolute path moved under a scratch root; systemctl
  // needs a running systemd and is left out.
  std::ifstream unit(unitPath);
  std::string root = ::testing::TempDir() + "/unit-root-" + std::to_string(getpid());
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  std::string tree = root + "/tree";
  std::filesystem::create_directories(tree + "/build/bin");
  std::filesystem::create_symlink(FERROWICK_SOURCE_DIR "/deploy", tree + "/deploy");
  std::filesystem::create_symlink(FERROWICK_BINARY, tree + "/build/bin/ferrowick");
  std::string script = "set -e; cd " + tree;
  size_t lines = 0;
  for (std::string line; std::getline(unit, line);) {
    if (!line.starts_with("#   install")) continue;
    script += "; " + std::regex_replace(line.substr(4), std::regex(" /"), " " + root + "/");
    lines++;
  }
  ASSERT_EQ(lines, 3u);
  // The first line puts the binary where ExecStart looks; by hand its
  // parent directories exist already, here they are made.
  script = "mkdir -p " + root + "/usr/bin " + root + "/etc/systemd/system; " + script;
  auto r = RunShell(script);
  ASSERT_EQ(r.status, 0) << script << "\n" << r.output;
  struct {
    std::string path;
    unsigned mode;
  } want[] = {
      {"/usr/bin/ferrowick", 0755},
      {"/etc/systemd/system/ferrowick.service", 0644},
      {"/etc/ferrowick/ferrowick.env", 0600},
  };
  for (const auto& w : want) {
    SCOPED_TRACE(w.path);
    struct stat st{};
    ASSERT_EQ(stat((root + w.path).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, w.mode);
  }
  std::ifstream installed(root + "/etc/systemd/system/ferrowick.service");
  std::string text((std::istreambuf_iterator<char>(installed)), {});
  EXPECT_NE(text.find("\nExecStart=/usr/bin/ferrowick\n"), std::string::npos);
  EXPECT_NE(text.find("\nEnvironmentFile=/etc/ferrowick/ferrowick.env\n"), std::string::npos);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace ferrowick::ops::testing

namespace ferrowick::ops::testing {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(PrometheusFiles, ScrapeConfigAndAlertRulesPassPromtool) {
  std::string dir = ::testing::TempDir() + "/prometheus-files-" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  for (const char* f : {"/deploy/prometheus/prometheus.yml", "/deploy/prometheus/ferrowick-rules.yml",
                        "/tests/ops/data/ferrowick-rules.test.yml"}) {
    std::filesystem::copy(FERROWICK_SOURCE_DIR + std::string(f), dir);
  }
  struct {
    std::string command;
    std::string says;
  } rows[] = {
      {"promtool check rules ferrowick-rules.yml", "SUCCESS: 23 rules found"},
      {"promtool check config prometheus.yml", "SUCCESS: 1 rule files found"},
      // The alerts fire on the series that should raise them, and not on CRC noise.
      {"promtool test rules ferrowick-rules.test.yml", "SUCCESS"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.command);
    auto out = RunShell("cd " + dir + " && " + r.command);
    EXPECT_EQ(out.status, 0) << out.output;
    EXPECT_NE(out.output.find(r.says), std::string::npos) << out.output;
  }
  std::filesystem::remove_all(dir);
}

TEST(PrometheusFiles, ReadmeShowsThemAsShipped) {
  std::string readme = readFile(FERROWICK_SOURCE_DIR "/README.md");
  for (const char* f : {"/deploy/prometheus/prometheus.yml", "/deploy/prometheus/ferrowick-rules.yml"}) {
    SCOPED_TRACE(f);
    EXPECT_NE(readme.find("```yaml\n" + readFile(FERROWICK_SOURCE_DIR + std::string(f)) + "```\n"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace ferrowick::ops::testing
