#include "cmd/ferrowick/options.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ostream>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "CLI/CLI.hpp"
#include "common/result.h"
#include "fmt/format.h"

#ifndef FERROWICK_VERSION
#define FERROWICK_VERSION ""
#endif
#ifndef FERROWICK_DOCS
#define FERROWICK_DOCS "https://ferrowick.org/docs"
#endif

namespace ferrowick {

const char* AppVersion() { return FERROWICK_VERSION; }
const char* AppDocs() { return FERROWICK_DOCS; }
const char* AppCopyright() { return "See https://ferrowick.org for copyright information"; }

// A null result means the variable is not set, which ParseCommandLine keeps apart from an empty
// value.
Environment ProcessEnvironment() {
  return [](const char* name) -> const char* { return std::getenv(name); };
}

namespace {

enum class Kind { Text, Uint, Int, Duration, Bool };

// The field an option fills: its kind follows from the field's type.
using Field = std::variant<std::string Options::*, uint32_t Options::*, int64_t Options::*, Duration Options::*,
                           bool Options::*>;

// What is checked beyond the kind. The options this program added refuse
// a number beyond their field's range; the older ones keep narrowing it to
// the field, as they always did.
enum class Check { None, Range, Address };

struct OptionDef {
  const char* name;
  const char* env;
  Field field;
  const char* usage;
  Check check = Check::None;
  Duration atLeast{};  // the shortest a duration option takes
  // The bounds of a number option that has them (Check::Range).
  uint64_t least = 0, most = UINT32_MAX;

  Kind kind() const { return static_cast<Kind>(field.index()); }

  // The kind as an error names it: "could not parse x as uint value".
  const char* valueName() const {
    switch (kind()) {
      case Kind::Uint:
        return "uint";
      case Kind::Int:
        return "int";
      case Kind::Duration:
        return "duration";
      case Kind::Bool:
        return "bool";
      case Kind::Text:
        break;
    }
    return check == Check::Address ? "address" : "string";
  }
};

// Each option once, in the order of registration, which is also the order of
// the help screen.
const OptionDef optionDefs[] = {
    {"udp-bind", "UDP_BIND", &Options::udpBind, "ip:port to bind the UDP listener to", Check::Address},
    {"ttn-account-server", "TTN_ACCOUNT_SERVER", &Options::ttnAccountServer, "TTN Account Server"},
    {"ttn-account-client-id", "TTN_ACCOUNT_CLIENT_ID", &Options::ttnAccountClientID, "TTN Account Client ID"},
    {"ttn-account-client-secret", "TTN_ACCOUNT_CLIENT_SECRET", &Options::ttnAccountClientSecret,
     "TTN Account Client Secret"},
    {"ttn-discovery-server", "TTN_DISCOVERY_SERVER", &Options::ttnDiscoveryServer, "TTN Discovery Server",
     Check::Address},
    {"root-ca-file", "ROOT_CA_FILE", &Options::rootCAFile, "Root CA file"},
    {"ttn-router", "TTN_ROUTER", &Options::ttnRouter, "TTN Router ID", Check::Address},
    {"ttn-gateway-eui", "TTN_GATEWAY_EUI", &Options::ttnGatewayEUI, "TTN Gateway EUI"},
    {"ttn-gateway-id", "TTN_GATEWAY_ID", &Options::ttnGatewayID, "TTN Gateway ID"},
    {"ttn-gateway-key", "TTN_GATEWAY_KEY", &Options::ttnGatewayKey, "TTN Gateway Key"},
    {"ttn-gateway-token", "TTN_GATEWAY_TOKEN", &Options::ttnGatewayToken, "TTN Gateway Token"},
    {"ttn-inject-bridge", "TTN_INJECT_BRIDGE", &Options::ttnInjectBridge,
     "TTN Bridge string to inject into Status messages"},
    {"ttn-inject-region", "TTN_INJECT_REGION", &Options::ttnInjectRegion, "TTN Region to inject into Status messages"},
    {"ttn-inject-rtt", "TTN_INJECT_RTT", &Options::ttnInjectRTT, "TTN RTT to inject into Status messages"},
    {"log-level", "LOG_LEVEL", &Options::logLevel, "debug=5, info=4, warning=3, error=2, fatal=1, panic=0"},
    {"metrics-bind", "METRICS_BIND", &Options::metricsBind,
     "host:port of the HTTP listener for metrics and health checks", Check::Address},
    {"metrics-gateways", "METRICS_GATEWAYS", &Options::metricsGateways,
     "Gateways with series of their own on /metrics, at most; those over it are counted in "
     "ferrowick_gateways_without_series (0 = none)",
     Check::Range},
    {"udp-sockets", "UDP_SOCKETS", &Options::udpSockets,
     "UDP sockets sharing the listener address, one read loop each; 0 takes one per core, at most 4", Check::Range},
    {"max-gateways", "MAX_GATEWAYS", &Options::maxGateways, "Maximum number of gateways served at once (0 = no limit)",
     Check::Range},
    {"ttn-plaintext", "TTN_PLAINTEXT", &Options::ttnPlaintext,
     "Dial the TTN discovery server and router without TLS (trusted private network only); on alone or with true, "
     "1, yes or on"},
    {"ttn-keepalive-timeout", "TTN_KEEPALIVE_TIMEOUT", &Options::ttnKeepaliveTimeout,
     "Drop and redial a TTN connection that leaves a keepalive ping or sent data unanswered this long (at least 1s)",
     Check::None, std::chrono::seconds(1)},
    {"ttn-router-connections", "TTN_ROUTER_CONNECTIONS", &Options::ttnRouterConnections,
     "Connections to the TTN router, gateways spread over them by EUI (1 to 8)", Check::Range, {}, 1, 8},
    {"shutdown-grace", "SHUTDOWN_GRACE", &Options::shutdownGrace,
     "On SIGINT or SIGTERM, the time queued records get to be handed on; the rest is discarded and counted"},
};
constexpr size_t optionCount = std::size(optionDefs);

std::string durationText(Duration d) {
  if (d % std::chrono::seconds(1) == Duration::zero()) {
    return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(d).count());
  }
  return fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::string defaultText(size_t i) {
  Options defaults;
  return std::visit(
      [&](auto field) -> std::string {
        const auto& v = defaults.*field;
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>)
          return v;
        else if constexpr (std::is_same_v<V, bool>)
          return v ? "true" : "false";
        else if constexpr (std::is_same_v<V, Duration>)
          return durationText(v);
        else
          return std::to_string(v);
      },
      optionDefs[i].field);
}

const Error errNotInteger = Error::New("not a whole number (decimal, hexadecimal after 0x, or octal after a leading 0)");
const Error errNegative = Error::New("not a number of zero or more");
const Error errIntegerRange = Error::New("beyond the range of a 64-bit number");
const Error errUint32Range = Error::New("beyond the range 0 to 4294967295");

// Integers are read as 64-bit numbers: decimal, 0x hexadecimal, or octal
// after a leading 0. CLI11's own conversion would range-check against the
// narrower field instead of narrowing, so the text is converted here.
Result<uint64_t> parseMagnitude(std::string_view s) {
  if (s.empty()) return Unexpected(errNotInteger);
  unsigned base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return Unexpected(errNotInteger);
    }
    if (d >= base) return Unexpected(errNotInteger);
    if (v > (UINT64_MAX - d) / base) overflow = true;
    v = v * base + d;
  }
  if (overflow) return Unexpected(errIntegerRange);
  return v;
}

Result<int64_t> parseInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  auto m = parseMagnitude(s);
  if (!m) return Unexpected(m.error());
  uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (*m > limit) return Unexpected(errIntegerRange);
  return negative ? static_cast<int64_t>(0 - *m) : static_cast<int64_t>(*m);
}

Result<uint64_t> parseUint(std::string_view s) {
  // A sign is no part of an unsigned number; a minus is told apart from
  // other stray text because it is the usual mistake.
  if (s.starts_with('-') && parseMagnitude(s.substr(1))) return Unexpected(errNegative);
  return parseMagnitude(s);
}

const Error errNotDuration =
    Error::New("not a duration: whole seconds, or a whole number followed by s or ms (20, 20s, 500ms)");
const Error errDurationRange = Error::New("duration too long (at most a day)");

// Durations are whole numbers of seconds, with or without "s", or of
// milliseconds with "ms".
Result<Duration> parseDuration(std::string_view s) {
  Duration unit = std::chrono::seconds(1);
  if (s.ends_with("ms")) {
    unit = std::chrono::milliseconds(1);
    s.remove_suffix(2);
  } else if (s.ends_with("s")) {
    s.remove_suffix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Unexpected(errNotDuration);
  }
  // Nine digits hold more than a day in either unit, long before the
  // nanoseconds overflow.
  if (s.size() > 9) return Unexpected(errDurationRange);
  Duration d = std::stoll(std::string(s)) * unit;
  if (d > std::chrono::hours(24)) return Unexpected(errDurationRange);
  return d;
}

const Error errNotOnOff = Error::New("not on or off (true, false, 1, 0, yes, no, on or off)");

// On/off as people write it, in any case.
Result<bool> parseOnOff(std::string_view s) {
  std::string lower(s);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* on : {"true", "1", "yes", "on"})
    if (lower == on) return true;
  for (const char* off : {"false", "0", "no", "off"})
    if (lower == off) return false;
  return Unexpected(errNotOnOff);
}

// An address's port, when it has one in digits, must be one: the resolvers
// would wrap 70000 to 4464 without a word. Names and the rest of the syntax
// are left to the code that resolves the address.
Error checkPort(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return {};
  std::string_view port = address.substr(colon + 1);
  if (port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return {};
  if (port.size() > 5 || std::stoul(std::string(port)) > 65535) {
    return Error::New(fmt::format("port {} outside 0 to 65535", port));
  }
  return {};
}

// Stores an option's text into the options; the error names the reason.
Error storeValue(Options& o, size_t i, std::string_view text) {
  const OptionDef& def = optionDefs[i];
  if (auto* f = std::get_if<std::string Options::*>(&def.field)) {
    if (def.check == Check::Address) {
      if (Error e = checkPort(text)) return e;
    }
    o.**f = std::string(text);
    return {};
  }
  if (auto* f = std::get_if<bool Options::*>(&def.field)) {
    auto v = parseOnOff(text);
    if (!v) return v.error();
    o.**f = *v;
    return {};
  }
  if (auto* f = std::get_if<Duration Options::*>(&def.field)) {
    auto d = parseDuration(text);
    if (!d) return d.error();
    if (*d < def.atLeast) return Error::New("at least " + durationText(def.atLeast));
    o.**f = *d;
    return {};
  }
  if (auto* f = std::get_if<uint32_t Options::*>(&def.field)) {
    auto v = parseUint(text);
    if (!v) return v.error();
    if (def.check == Check::Range && *v > UINT32_MAX) return errUint32Range;
    if (def.check == Check::Range && (*v < def.least || *v > def.most)) {
      return Error::New(fmt::format("from {} to {}", def.least, def.most));
    }
    o.**f = static_cast<uint32_t>(*v);
  } else if (auto* g = std::get_if<int64_t Options::*>(&def.field)) {
    auto v = parseInt(text);
    if (!v) return v.error();
    o.**g = *v;
  }
  return {};
}

// CLI11 has no single-dash long options ("-udp-bind x"; with -h defined it
// would even read "-help" as "-h elp"), so those are rewritten to the
// two-dash form before parsing.
std::vector<std::string> normaliseDashes(std::span<const std::string> args) {
  std::vector<std::string> out(args.begin(), args.end());
  auto isLong = [](std::string_view name) {
    if (name == "help" || name == "version") return true;
    return std::any_of(std::begin(optionDefs), std::end(optionDefs), [&](const OptionDef& s) { return name == s.name; });
  };
  // Starts at 1 to leave the program name alone.
  for (size_t i = 1; i < out.size(); i++) {
    const std::string& a = out[i];
    if (a == "--") break;
    // Leaves short flags such as "-h" and arguments that already have two dashes as they are.
    if (a.size() < 3 || a[0] != '-' || a[1] == '-') continue;
    std::string_view name = std::string_view(a).substr(1);
    name = name.substr(0, name.find('='));
    // "-udp-bind=x" becomes "--udp-bind=x", while an unknown "-foo" stays and is reported later.
    // name points into out[i], so it must not be used after this assignment.
    if (isLong(name)) out[i] = "-" + a;
  }
  return out;
}

// Whether the last use of the option on the command line is "--name=", an
// empty value given on purpose, which CLI11 reports just as it reports the
// option alone.
bool endsWithEmptyValue(std::span<const std::string> args, std::string_view name) {
  std::string alone = "--" + std::string(name);
  for (auto it = args.rbegin(); it != args.rend(); ++it) {
    if (*it == alone) return false;
    if (*it == alone + "=") return true;
    if (it->starts_with(alone + "=")) return false;
  }
  return false;
}

void usageError(std::ostream& out, std::string_view programName, std::string_view reason) {
  out << "Incorrect Usage. " << reason << "\n\n" << HelpText(programName);
}

std::string baseName(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::string HelpText(std::string_view programName) {
  std::string s;
  s += fmt::format("NAME:\n   {} - {}\n\n", AppName, AppUsage);
  s += fmt::format("USAGE:\n   {} [global options] command [command options] [arguments...]\n\n",
                   programName);
  if (*AppVersion() != '\0') s += fmt::format("VERSION:\n   {}\n\n", AppVersion());
  s += "COMMANDS:\n     help, h  Shows a list of commands or help for one command\n\n";
  s += "GLOBAL OPTIONS:\n";
  std::vector<std::pair<std::string, std::string>> rows;
  for (size_t i = 0; i < optionCount; i++) {
    std::string usage = optionDefs[i].usage;
    std::string def = defaultText(i);
    if (optionDefs[i].kind() == Kind::Text) {
      if (!def.empty()) usage += fmt::format(" (default: \"{}\")", def);
    } else {
      usage += fmt::format(" (default: {})", def);
    }
    usage += fmt::format(" [${}]", optionDefs[i].env);
    const char* takes = optionDefs[i].kind() == Kind::Bool ? "" : " value";
    rows.emplace_back(fmt::format("--{}{}", optionDefs[i].name, takes), usage);
  }
  rows.emplace_back("--help, -h", "show help");
  rows.emplace_back("--version, -v", "print the version");
  size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.first.size());
  for (const auto& r : rows) s += fmt::format("   {:<{}}  {}\n", r.first, width, r.second);
  s += fmt::format("\nCOPYRIGHT:\n   {}\n", AppCopyright());
  return s;
}

ParseOutcome ParseCommandLine(std::span<const std::string> args, const Environment& env,
                              std::ostream& out, std::ostream& err, Options& options) {
  std::string programName = args.empty() ? AppName : baseName(args[0]);
  options = Options{};

  // An environment variable that is set counts even when empty; CLI11 would
  // ignore an empty one, so the environment is applied here, before the
  // command line overrides it. A malformed number there ends the process
  // before the command line is looked at.
  for (size_t i = 0; i < optionCount; i++) {
    const char* v = env(optionDefs[i].env);
    if (v == nullptr) continue;
    if (Error e = storeValue(options, i, v)) {
      err << fmt::format("could not parse {} as {} value for flag {}: {}\n", v, optionDefs[i].valueName(),
                         optionDefs[i].name, e.Text());
      return {false, 1};
    }
  }

  // For tests only, so neither an option nor on the help screen: a short
  // period for the pumps' heartbeats, so that a test sees a stuck loop
  // noticed within seconds.
  if (const char* v = env("FERROWICK_TEST_HEARTBEAT_PERIOD")) {
    auto d = parseDuration(v);
    if (d && *d <= Duration::zero()) d = Unexpected(errNotDuration);
    if (!d) {
      err << fmt::format("could not parse {} as duration value for FERROWICK_TEST_HEARTBEAT_PERIOD: {}\n", v,
                         d.error().Text());
      return {false, 1};
    }
    options.heartbeatPeriod = *d;
  }

  CLI::App app{AppUsage, AppName};
  app.set_help_flag();  // help is ours: its layout and its exit status
  app.allow_extras();
  std::vector<std::string> given(optionCount);
  std::vector<CLI::Option*> opts(optionCount);
  for (size_t i = 0; i < optionCount; i++) {
    opts[i] = app.add_option(std::string("--") + optionDefs[i].name, given[i], optionDefs[i].usage)
                  ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // An on/off option alone means on; a value may follow it.
    if (optionDefs[i].kind() == Kind::Bool) opts[i]->expected(0, 1);
  }
  bool help = false, version = false;
  app.add_flag("-h,--help", help, "show help");
  app.add_flag("-v,--version", version, "print the version");
  CLI::App* helpCommand = app.add_subcommand("help", "Shows a list of commands or help for one command");
  helpCommand->alias("h");
  helpCommand->allow_extras();

  std::vector<std::string> normalised = normaliseDashes(args);
  std::vector<std::string> reversed(normalised.rbegin(), normalised.rend() - (normalised.empty() ? 0 : 1));
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    usageError(out, programName, e.what());
    return {false, 1};
  }
  for (const std::string& extra : app.remaining()) {
    if (extra.size() > 1 && extra[0] == '-' && extra != "--") {
      usageError(out, programName, fmt::format("flag provided but not defined: {}", extra));
      return {false, 1};
    }
  }
  for (size_t i = 0; i < optionCount; i++) {
    if (opts[i]->count() == 0) continue;
    if (optionDefs[i].kind() == Kind::Bool && given[i].empty() && !endsWithEmptyValue(normalised, optionDefs[i].name)) {
      given[i] = "true";
    }
    if (Error e = storeValue(options, i, given[i])) {
      usageError(out, programName,
                 fmt::format("invalid value \"{}\" for flag -{}: {}", given[i], optionDefs[i].name, e.Text()));
      return {false, 1};
    }
  }

  if (help || helpCommand->parsed()) {
    out << HelpText(programName);
    return {false, 0};
  }
  if (version) {
    out << AppName << " version " << AppVersion() << "\n";
    return {false, 0};
  }
  return {true, 0};
}

}  // namespace ferrowick
