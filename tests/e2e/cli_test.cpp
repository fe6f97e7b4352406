// The bridge's command line as a supervisor sees it: output streams and exit
// status of the real executable.
#include <gtest/gtest.h>

#include "tests/e2e/process.h"

namespace ferrowick::e2e {
namespace {

struct Case {
  const char* name;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  int status;
  const char* stdoutStart;  // what standard output begins with ("" for nothing at all)
  const char* stderrText;   // all of standard error
};

TEST(Cli, ExitStatusAndStreams) {
  Case cases[] = {
      {"version", {"--version"}, {}, 0, "ferrowick version ", ""},
      {"help", {"-help"}, {}, 0, "NAME:\n", ""},
      {"help command", {"h"}, {}, 0, "NAME:\n", ""},
      {"unknown option", {"--bogus"}, {}, 1, "Incorrect Usage. flag provided but not defined: --bogus\n\nNAME:", ""},
      {"bad integer on the command line", {"--log-level", "x"}, {}, 1, "Incorrect Usage. invalid value", ""},
      {"bad integer in the environment", {}, {{"LOG_LEVEL", "abc"}}, 1, "",
       "could not parse abc as int value for flag log-level: not a whole number (decimal, hexadecimal after 0x, or "
       "octal after a leading 0)\n"},
      {"unreadable root CA file is fatal even when silent", {"--root-ca-file", "/nonexistent", "--log-level", "0"}, {}, 1, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{FERROWICK_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process p(argv, c.env);
    ASSERT_EQ(p.Wait(), c.status);
    p.WaitStdout([](const std::string&) { return false; });  // until the stream ends
    p.WaitStderr([](const std::string&) { return false; });
    std::string out, err;
    for (const auto& l : p.StdoutLines()) out += l + "\n";
    for (const auto& l : p.StderrLines()) err += l + "\n";
    EXPECT_TRUE(out.starts_with(c.stdoutStart)) << out;
    if (std::string(c.stdoutStart).empty()) {
      EXPECT_EQ(out, "");
    }
    EXPECT_EQ(err, c.stderrText);
  }
}

}  // namespace
}  // namespace ferrowick::e2e
