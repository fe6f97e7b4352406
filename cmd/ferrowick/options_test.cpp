/*
 * Runs command lines and made-up environments through ParseCommandLine and checks the options,
 * exit status and printed text that come back. The cases go through one helper, which puts a
 * program path in front of the arguments, serves variables from a map and captures both output
 * streams. No case touches the real process environment, so the tests share no state and may run
 * in any order. Many tables feed the same text once as an argument and once as a variable, because
 * a rejection is reported differently: on out with the help screen after it, or on err as a single
 * line.
 */
#include "cmd/ferrowick/options.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <sstream>

#include "fmt/format.h"

namespace ferrowick {
namespace {

// All that one parse leaves behind. The two streams are kept apart because where a message lands
// is part of what is tested: rejected arguments, help and version go to out, a bad variable to
// err.
struct Parsed {
  ParseOutcome outcome;
  // Holds defaults plus whatever was stored before a rejection, so a refused value leaves its
  // field as it was. Tests that read a field without checking outcome.run rely on expecting
  // something other than the default or the variable's value.
  Options options;
  std::string out;
  std::string err;
};

// The arguments are given without the program's name. The path put in front must end in ferrowick,
// since its last component becomes the name on the help screen, which HelpAndVersion compares with
// HelpText("ferrowick").
Parsed parse(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  args.insert(args.begin(), "/usr/local/bin/ferrowick");
  Parsed p;
  std::ostringstream out, err;
  p.outcome = ParseCommandLine(
      args,
      [&env](const char* name) -> const char* {
        auto it = env.find(name);
        // A variable set to empty yields a pointer to an empty text and an absent one yields
        // nullptr; the parser treats the two differently. The pointer stays good because the map
        // outlives the ParseCommandLine call.
        return it == env.end() ? nullptr : it->second.c_str();
      },
      out, err, p.options);
  p.out = out.str();
  p.err = err.str();
  return p;
}

TEST(CommandLine, DefaultsWithoutOptionsOrEnvironment) {
  Parsed p = parse({});
  ASSERT_TRUE(p.outcome.run);
  EXPECT_EQ(p.options.udpBind, "0.0.0.0:1700");
  EXPECT_EQ(p.options.ttnRouter, "dev");
  EXPECT_EQ(p.options.ttnDiscoveryServer, "localhost:1900");
  EXPECT_FALSE(p.options.ttnAccountServer.empty());
  EXPECT_EQ(p.options.ttnAccountClientID, "");
  EXPECT_EQ(p.options.ttnAccountClientSecret, "");
  EXPECT_EQ(p.options.logLevel, 4);
  EXPECT_EQ(p.options.ttnInjectRTT, 0u);
  EXPECT_EQ(p.options.udpSockets, 0u);
  EXPECT_EQ(p.options.metricsGateways, 1000u);
}

TEST(CommandLine, SocketCountFromEitherSource) {
  EXPECT_EQ(parse({"--udp-sockets", "3"}, {}).options.udpSockets, 3u);
  EXPECT_EQ(parse({}, {{"UDP_SOCKETS", "2"}}).options.udpSockets, 2u);
  // The single-dash form is rewritten to two dashes before parsing, its =8 kept. The 8 also shows
  // that the limit of 4 in the usage text concerns only the automatic choice made for 0; an
  // explicit count is stored as given.
  EXPECT_EQ(parse({"-udp-sockets=8"}, {{"UDP_SOCKETS", "2"}}).options.udpSockets, 8u);
}

TEST(CommandLine, PerGatewaySeriesCapFromEitherSource) {
  // Zero is a real setting here, so it must come through as 0 and not fall back to the default of
  // 1000.
  EXPECT_EQ(parse({"--metrics-gateways", "0"}).options.metricsGateways, 0u);
  EXPECT_EQ(parse({}, {{"METRICS_GATEWAYS", "50000"}}).options.metricsGateways, 50000u);
  EXPECT_EQ(parse({"--metrics-gateways=20"}, {{"METRICS_GATEWAYS", "0"}}).options.metricsGateways, 20u);
  EXPECT_NE(HelpText("ferrowick").find("(0 = none) (default: 1000) [$METRICS_GATEWAYS]"), std::string::npos);
}

// Each row expects both a router and a log level, so one that sets only one of them also shows
// that the other keeps its default, "dev" or 4. An empty TTN_ROUTER replaces "dev" with an empty
// text. The word serve is left over after parsing, but has no leading dash and is therefore
// ignored.
TEST(CommandLine, CommandLineOverEnvironmentOverDefault) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string router;
    int64_t logLevel;
  } cases[] = {
      {"environment", {}, {{"TTN_ROUTER", "eu"}, {"LOG_LEVEL", "5"}}, "eu", 5},
      {"command line wins", {"--log-level", "2", "--ttn-router=us"}, {{"LOG_LEVEL", "5"}, {"TTN_ROUTER", "eu"}}, "us", 2},
      {"set but empty counts", {}, {{"TTN_ROUTER", ""}}, "", 4},
      {"single dash", {"-ttn-router", "asia", "-log-level=3"}, {}, "asia", 3},
      {"last one wins", {"--log-level", "1", "--log-level", "5"}, {}, "dev", 5},
      {"positional ignored", {"serve", "--log-level", "3"}, {}, "dev", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = parse(c.args, c.env);
    ASSERT_TRUE(p.outcome.run) << p.out;
    EXPECT_EQ(p.options.ttnRouter, c.router);
    EXPECT_EQ(p.options.logLevel, c.logLevel);
  }
}

// The base follows from the prefix: 010 is octal, 1*8+0 = 8. The log level is a signed 64-bit
// field with no bounds of its own, so 300 and -1 are stored unchanged, and the largest 64-bit
// value is accepted as the exact upper limit.
TEST(CommandLine, IntegerForms) {
  struct Case {
    const char* text;
    int64_t logLevel;
  } cases[] = {{"0x5", 5}, {"010", 8}, {"300", 300}, {"-1", -1}, {"0", 0}, {"+7", 7},
               {"9223372036854775807", INT64_MAX}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Parsed cli = parse({"--log-level", c.text});
    ASSERT_TRUE(cli.outcome.run) << cli.out;
    EXPECT_EQ(cli.options.logLevel, c.logLevel);
    Parsed env = parse({}, {{"LOG_LEVEL", c.text}});
    ASSERT_TRUE(env.outcome.run) << env.err;
    EXPECT_EQ(env.options.logLevel, c.logLevel);
  }
  // An unsigned option is narrowed to 32 bits.
  EXPECT_EQ(parse({"--ttn-inject-rtt", "0x100000005"}).options.ttnInjectRTT, 5u);
  // Octal through the environment as well: 1*8+7 = 15.
  EXPECT_EQ(parse({}, {{"TTN_INJECT_RTT", "017"}}).options.ttnInjectRTT, 15u);
}

TEST(CommandLine, DurationsInSecondsOrMilliseconds) {
  using namespace std::chrono_literals;
  Parsed defaults = parse({});
  EXPECT_EQ(defaults.options.ttnKeepaliveTimeout, 20s);
  EXPECT_EQ(defaults.options.shutdownGrace, 3s);
  // The accepted forms, with both ends of the range. 86400s is exactly a day and passes because
  // only more than 24 hours is refused; 0 passes because shutdown-grace has no minimum.
  struct Case {
    const char* text;
    Duration value;
  } good[] = {{"20", 20s}, {"7s", 7s}, {"1500ms", 1500ms}, {"0", 0s}, {"86400s", 24h}};
  for (const auto& c : good) {
    SCOPED_TRACE(c.text);
    Parsed cli = parse({"--shutdown-grace", c.text});
    ASSERT_TRUE(cli.outcome.run) << cli.out;
    EXPECT_EQ(cli.options.shutdownGrace, c.value);
    Parsed env = parse({}, {{"SHUTDOWN_GRACE", c.text}});
    ASSERT_TRUE(env.outcome.run) << env.err;
    EXPECT_EQ(env.options.shutdownGrace, c.value);
  }
  EXPECT_EQ(parse({"--ttn-keepalive-timeout=5s"}, {{"TTN_KEEPALIVE_TIMEOUT", "9"}}).options.ttnKeepaliveTimeout, 5s);
  // 1000ms equals the one-second minimum and is accepted; the table below has 999ms refused.
  EXPECT_EQ(parse({}, {{"TTN_KEEPALIVE_TIMEOUT", "1000ms"}}).options.ttnKeepaliveTimeout, 1s);

  const std::string notDuration = "not a duration: whole seconds, or a whole number followed by s or ms (20, 20s, 500ms)";
  // The rows fail at different steps. "2m" keeps its m, which is no digit, and "ms" has nothing
  // left once the unit is removed. 86401 is short enough to convert and then exceeds a day, while
  // the 23-digit number is refused by its length, before a conversion that would overflow. The
  // keepalive rows are well-formed durations below that option's minimum.
  struct Bad {
    const char* flag;
    const char* text;
    std::string reason;
  } bad[] = {
      {"shutdown-grace", "1.5s", notDuration}, {"shutdown-grace", "-1", notDuration},
      {"shutdown-grace", "2m", notDuration},   {"shutdown-grace", "ms", notDuration},
      {"shutdown-grace", "86401", "duration too long (at most a day)"},
      {"shutdown-grace", "99999999999999999999999s", "duration too long (at most a day)"},
      {"ttn-keepalive-timeout", "0", "at least 1s"}, {"ttn-keepalive-timeout", "999ms", "at least 1s"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(std::string(b.flag) + " " + b.text);
    Parsed cli = parse({std::string("--") + b.flag, b.text});
    EXPECT_EQ(cli.outcome.exitStatus, 1);
    // Only the beginning is compared, since the help screen follows the reason.
    EXPECT_TRUE(cli.out.starts_with(fmt::format("Incorrect Usage. invalid value \"{}\" for flag -{}: {}\n", b.text,
                                                b.flag, b.reason)))
        << cli.out;
    // Derives the variable from the flag, shutdown-grace to SHUTDOWN_GRACE. This works only while
    // an option's two names differ in nothing but case and dashes.
    std::string env = b.flag;
    for (char& ch : env) ch = ch == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    Parsed e = parse({}, {{env, b.text}});
    EXPECT_EQ(e.outcome.exitStatus, 1);
    // Compared whole: a bad variable prints this one line and no help screen.
    EXPECT_EQ(e.err, fmt::format("could not parse {} as duration value for flag {}: {}\n", b.text, b.flag, b.reason));
  }
}

// The option may stand alone or take a value. Alone, it reaches the parser as an empty text, which
// is replaced by "true" unless the last use was written with a trailing equals sign. Hence "0"
// followed by a bare repeat ends up on.
TEST(CommandLine, OnOffAsPeopleWriteIt) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool plaintext;
  } good[] = {
      {{}, {}, false},
      {{"--ttn-plaintext"}, {}, true},
      {{"-ttn-plaintext"}, {}, true},
      {{"--ttn-plaintext", "--log-level", "3"}, {}, true},  // alone, before another option
      {{"--ttn-plaintext", "false"}, {}, false},
      {{"--ttn-plaintext=false"}, {{"TTN_PLAINTEXT", "true"}}, false},
      {{"--ttn-plaintext", "1"}, {}, true},
      {{"--ttn-plaintext=0"}, {}, false},
      {{"--ttn-plaintext", "0", "--ttn-plaintext"}, {}, true},  // the last one wins
      {{}, {{"TTN_PLAINTEXT", "true"}}, true},
      {{}, {{"TTN_PLAINTEXT", "On"}}, true},
      {{}, {{"TTN_PLAINTEXT", "NO"}}, false},
      {{}, {{"TTN_PLAINTEXT", "1"}}, true},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " " + ::testing::PrintToString(c.env));
    Parsed p = parse(c.args, c.env);
    ASSERT_TRUE(p.outcome.run) << p.out << p.err;
    EXPECT_EQ(p.options.ttnPlaintext, c.plaintext);
  }
  const std::string reason = "not on or off (true, false, 1, 0, yes, no, on or off)";
  // "serve" is refused here although it is ignored as a leading word elsewhere: right after an
  // on/off option, the next word is taken as its value.
  for (const char* bad : {"2", "maybe", "serve"}) {
    SCOPED_TRACE(bad);
    Parsed cli = parse({"--ttn-plaintext", bad});
    EXPECT_EQ(cli.outcome.exitStatus, 1);
    EXPECT_TRUE(cli.out.starts_with(
        fmt::format("Incorrect Usage. invalid value \"{}\" for flag -ttn-plaintext: {}\n", bad, reason)))
        << cli.out;
    Parsed env = parse({}, {{"TTN_PLAINTEXT", bad}});
    EXPECT_EQ(env.outcome.exitStatus, 1);
    EXPECT_EQ(env.err, fmt::format("could not parse {} as bool value for flag ttn-plaintext: {}\n", bad, reason));
  }
  // An equals sign with nothing after it is a value given on purpose, so it is refused and not
  // read as on. An empty variable is refused in the same way.
  EXPECT_TRUE(parse({"--ttn-plaintext="}).out.starts_with(
      "Incorrect Usage. invalid value \"\" for flag -ttn-plaintext: " + reason));
  EXPECT_EQ(parse({}, {{"TTN_PLAINTEXT", ""}}).outcome.exitStatus, 1);
  // Three spaces directly after the name show that an on/off option is listed without the word
  // "value".
  EXPECT_NE(HelpText("ferrowick").find("   --ttn-plaintext   "), std::string::npos);
}

// The refused numbers are ones that narrowing would turn into plausible settings: 4294967297
// sockets would become 1, and 0x100000000 gateways would become 0, which means no limit. A port is
// looked for after the last colon, so those inside [::1] do no harm, and one that is not all
// digits is left alone. Older options without a range check, such as ttn-inject-rtt, still accept
// such numbers.
TEST(CommandLine, PortsAndTheNewerOptionsNumbersAreCheckedNotWrapped) {
  struct Case {
    const char* flag;
    const char* value;
    std::string reason;  // empty: accepted
  } cases[] = {
      {"udp-bind", "127.0.0.1:70000", "port 70000 outside 0 to 65535"},
      {"udp-bind", "[::1]:65536", "port 65536 outside 0 to 65535"},
      {"udp-bind", ":99999999999999", "port 99999999999999 outside 0 to 65535"},
      {"metrics-bind", "127.0.0.1:65536", "port 65536 outside 0 to 65535"},
      {"ttn-discovery-server", "localhost:1900000", "port 1900000 outside 0 to 65535"},
      {"ttn-router", "127.0.0.1:70000", "port 70000 outside 0 to 65535"},
      {"udp-sockets", "4294967297", "beyond the range 0 to 4294967295"},
      {"max-gateways", "0x100000000", "beyond the range 0 to 4294967295"},
      {"metrics-gateways", "4294967296", "beyond the range 0 to 4294967295"},
      {"metrics-gateways", "-1", "not a number of zero or more"},
      {"udp-bind", "127.0.0.1:65535", ""},
      {"udp-bind", "[::]:0", ""},
      {"metrics-bind", "", ""},
      {"ttn-discovery-server", "discovery.example:http", ""},  // a service name is the resolver's to judge
      {"ttn-router", "ttn-router-eu", ""},
      {"udp-sockets", "4294967295", ""},
      {"ttn-inject-rtt", "4294967297", ""},  // older options narrow, as they always did
      {"ttn-router-connections", "0", "from 1 to 8"},
      {"ttn-router-connections", "9", "from 1 to 8"},
      {"ttn-router-connections", "8", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.flag) + " " + c.value);
    Parsed cli = parse({std::string("--") + c.flag, c.value});
    std::string env = c.flag;
    for (char& ch : env) ch = ch == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    Parsed e = parse({}, {{env, c.value}});
    // For accepted rows only the decision to run is checked, not the stored value; ttn-inject-rtt
    // would hold 1 here.
    if (c.reason.empty()) {
      EXPECT_TRUE(cli.outcome.run) << cli.out;
      EXPECT_TRUE(e.outcome.run) << e.err;
      continue;
    }
    EXPECT_EQ(cli.outcome.exitStatus, 1);
    EXPECT_TRUE(cli.out.starts_with(
        fmt::format("Incorrect Usage. invalid value \"{}\" for flag -{}: {}\n", c.value, c.flag, c.reason)))
        << cli.out;
    EXPECT_EQ(e.outcome.exitStatus, 1);
    // Searched for and not compared whole, because the message also names the kind, address or
    // uint, which the table does not carry.
    EXPECT_NE(e.err.find(fmt::format(" for flag {}: {}\n", c.flag, c.reason)), std::string::npos) << e.err;
  }
  EXPECT_EQ(parse({"--ttn-router-connections", "3"}, {{"TTN_ROUTER_CONNECTIONS", "2"}}).options.ttnRouterConnections, 3u);
  EXPECT_EQ(parse({}, {{"TTN_ROUTER_CONNECTIONS", "2"}}).options.ttnRouterConnections, 2u);
  EXPECT_EQ(parse({}, {{"UDP_BIND", "1.2.3.4:70000"}}).err,
            "could not parse 1.2.3.4:70000 as address value for flag udp-bind: port 70000 outside 0 to 65535\n");
}

TEST(CommandLine, TestHeartbeatPeriodOnlyFromTheEnvironment) {
  using namespace std::chrono_literals;
  EXPECT_EQ(parse({}).options.heartbeatPeriod, 5s);
  EXPECT_EQ(parse({}, {{"FERROWICK_TEST_HEARTBEAT_PERIOD", "800ms"}}).options.heartbeatPeriod, 800ms);
  // Zero is a well-formed duration and fine for shutdown-grace, but a heartbeat period must be
  // longer than zero, so it is refused by a check of its own.
  Parsed zero = parse({}, {{"FERROWICK_TEST_HEARTBEAT_PERIOD", "0"}});
  EXPECT_EQ(zero.outcome.exitStatus, 1);
  EXPECT_TRUE(zero.err.starts_with("could not parse 0 as duration value for FERROWICK_TEST_HEARTBEAT_PERIOD: "));
  EXPECT_EQ(HelpText("ferrowick").find("HEARTBEAT"), std::string::npos);
}

// "08" fails because the leading 0 makes it octal, which has no digit 8. -9223372036854775809 fits
// an unsigned 64-bit magnitude but is one past the lowest signed value. An unsigned option takes
// no sign: "-1" gets the message about negatives since a number follows the minus, whereas "-x"
// and "+1" count as stray text.
TEST(CommandLine, BadIntegersSayWhyInTheProgramsOwnWords) {
  const std::string notNumber = "not a whole number (decimal, hexadecimal after 0x, or octal after a leading 0)";
  struct Case {
    const char* env;
    const char* flag;
    const char* kind;
    const char* text;
    std::string reason;
  } cases[] = {
      {"LOG_LEVEL", "log-level", "int", "abc", notNumber},
      {"LOG_LEVEL", "log-level", "int", "08", notNumber},
      {"LOG_LEVEL", "log-level", "int", "", notNumber},
      {"LOG_LEVEL", "log-level", "int", "99999999999999999999", "beyond the range of a 64-bit number"},
      {"LOG_LEVEL", "log-level", "int", "-9223372036854775809", "beyond the range of a 64-bit number"},
      {"TTN_INJECT_RTT", "ttn-inject-rtt", "uint", "-1", "not a number of zero or more"},
      {"UDP_SOCKETS", "udp-sockets", "uint", "+1", notNumber},
      {"UDP_SOCKETS", "udp-sockets", "uint", "-x", notNumber},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.env) + "=" + c.text);
    Parsed env = parse({}, {{c.env, c.text}});
    EXPECT_FALSE(env.outcome.run);
    EXPECT_EQ(env.outcome.exitStatus, 1);
    EXPECT_EQ(env.out, "");
    EXPECT_EQ(env.err, fmt::format("could not parse {} as {} value for flag {}: {}\n", c.text, c.kind, c.flag, c.reason));
    if (*c.text == '\0') continue;  // "--log-level=" is a missing value to the command line, not a bad one
    // Joined with an equals sign, so that a text starting with a dash is plainly the flag's value.
    Parsed cli = parse({std::string("--") + c.flag + "=" + c.text});
    EXPECT_EQ(cli.outcome.exitStatus, 1);
    EXPECT_TRUE(cli.out.starts_with(
        fmt::format("Incorrect Usage. invalid value \"{}\" for flag -{}: {}\n", c.text, c.flag, c.reason)))
        << cli.out;
  }
}

// Unknown flags are found among the arguments left over after parsing, bad values when they are
// stored. A missing value is reported by CLI11 in its own wording, so that row looks only for the
// option's name.
TEST(CommandLine, RejectedCommandLinePrintsUsageAndFails) {
  struct Case {
    std::vector<std::string> args;
    const char* reason;
  } cases[] = {
      {{"--no-such-option"}, "flag provided but not defined: --no-such-option"},
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--log-level", "08"}, "invalid value \"08\" for flag -log-level"},
      {{"--log-level", "five"}, "invalid value \"five\" for flag -log-level"},
      {{"--udp-bind"}, "udp-bind"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    Parsed p = parse(c.args);
    EXPECT_FALSE(p.outcome.run);
    EXPECT_EQ(p.outcome.exitStatus, 1);
    ASSERT_TRUE(p.out.starts_with("Incorrect Usage. ")) << p.out;
    // The search is limited to the first line because the help screen below it lists --udp-bind
    // too and would satisfy the check by itself.
    auto firstLine = p.out.substr(0, p.out.find('\n'));
    EXPECT_NE(firstLine.find(c.reason), std::string::npos) << firstLine;
    EXPECT_NE(p.out.find("\n\nNAME:\n"), std::string::npos);
  }
}

TEST(CommandLine, HelpAndVersion) {
  // "-help" is turned into --help before parsing, while "-h" is too short to be rewritten and is a
  // flag as it stands. "help" and its alias "h" are a subcommand, with the same output and a
  // status of 0.
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"}, {"-h"}, {"-help"}, {"help"}, {"h"}}) {
    SCOPED_TRACE(args[0]);
    Parsed p = parse(args);
    EXPECT_FALSE(p.outcome.run);
    EXPECT_EQ(p.outcome.exitStatus, 0);
    EXPECT_EQ(p.out, HelpText("ferrowick"));
  }
  for (std::vector<std::string> args : {std::vector<std::string>{"--version"}, {"-v"}, {"-version"}}) {
    SCOPED_TRACE(args[0]);
    Parsed p = parse(args);
    EXPECT_FALSE(p.outcome.run);
    EXPECT_EQ(p.outcome.exitStatus, 0);
    // The version may be empty in a build; the line then ends in a space, which this comparison
    // allows for.
    EXPECT_EQ(p.out, std::string("ferrowick version ") + AppVersion() + "\n");
  }
}

TEST(CommandLine, HelpScreenListsOptionsInOrderWithEnvironment) {
  std::string h = HelpText("ferrowick");
  EXPECT_TRUE(h.starts_with("NAME:\n   ferrowick - abstracts the packet_forwarder protocol into protocol buffers over gRPC\n"));
  EXPECT_NE(h.find("USAGE:\n   ferrowick [global options]"), std::string::npos);
  // A selection of the options, in the order they must appear. The word "value" belongs to the
  // search text: without it, --ttn-router would also match --ttn-router-connections.
  const char* ordered[] = {"--udp-bind value", "--ttn-account-server value", "--ttn-account-client-id value",
                           "--ttn-account-client-secret value", "--ttn-discovery-server value",
                           "--root-ca-file value", "--ttn-router value", "--ttn-gateway-eui value",
                           "--ttn-gateway-id value", "--ttn-gateway-key value", "--ttn-gateway-token value",
                           "--ttn-inject-bridge value", "--ttn-inject-region value", "--ttn-inject-rtt value",
                           "--log-level value", "--udp-sockets value", "--ttn-keepalive-timeout value",
                           "--shutdown-grace value", "--help, -h", "--version, -v", "COPYRIGHT:"};
  size_t at = 0;
  for (const char* o : ordered) {
    SCOPED_TRACE(o);
    // Each search starts where the previous entry was found, so an entry that has moved ahead of
    // its predecessor is not found and the test stops there.
    size_t next = h.find(o, at);
    ASSERT_NE(next, std::string::npos);
    at = next;
  }
  // Text defaults are shown in quotes, numbers and durations without; whole seconds are printed
  // with an s.
  EXPECT_NE(h.find("ip:port to bind the UDP listener to (default: \"0.0.0.0:1700\") [$UDP_BIND]"), std::string::npos);
  EXPECT_NE(h.find("debug=5, info=4, warning=3, error=2, fatal=1, panic=0 (default: 4) [$LOG_LEVEL]"), std::string::npos);
  EXPECT_NE(h.find("(default: 20s) [$TTN_KEEPALIVE_TIMEOUT]"), std::string::npos);
  EXPECT_NE(h.find("(default: 3s) [$SHUTDOWN_GRACE]"), std::string::npos);
  EXPECT_NE(h.find("help, h  Shows a list of commands or help for one command"), std::string::npos);
}

}  // namespace
}  // namespace ferrowick
