// The alert rules and the dashboard as shipped: the rules fire and stay
// quiet as their tests say, the dashboard's queries are PromQL, and every
// series they name is one the real bridge serves.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "tests/support/ops_support.h"
#include "tests/ops/stack.h"

namespace ferrowick::ops::testing {
namespace {

using json = nlohmann::json;

const std::string source = FERROWICK_SOURCE_DIR;
const std::string rulesFile = source + "/deploy/prometheus/ferrowick-rules.yml";
const std::string dashboardFile = source + "/deploy/grafana/dashboards/ferrowick.json";

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::string scratchDir(const std::string& name) {
  std::string dir = ::testing::TempDir() + "/" + name + "-" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// The dashboard's queries with Grafana's variables as Grafana fills them in.
std::vector<std::string> dashboardQueries() {
  json d = json::parse(readFile(dashboardFile));
  std::vector<std::string> out;
  for (const auto& p : d.at("panels")) {
    for (const auto& t : p.at("targets")) out.push_back(t.at("expr").get<std::string>());
  }
  for (const auto& v : d.at("templating").at("list")) {
    if (v.at("type") == "query") out.push_back(v.at("query").at("query").get<std::string>());
  }
  for (auto& q : out) {
    q = std::regex_replace(q, std::regex(R"(\$__rate_interval)"), "1m");
    q = std::regex_replace(q, std::regex(R"(\$instance)"), ".*");
    q = std::regex_replace(q, std::regex(R"(\$gateway)"), ".*");
  }
  return out;
}

TEST(MonitoringFiles, RulesAndDashboardPassPromtool) {
  std::string dir = scratchDir("monitoring-files");
  for (const auto& f :
       {rulesFile, source + "/tests/ops/data/monitoring-rules.test.yml",
        source + "/tests/ops/data/monitoring-rules-connection.test.yml"}) {
    std::filesystem::copy(f, dir);
  }
  // Grafana's label_values() is not PromQL; its metric is checked below.
  std::ofstream queries(dir + "/dashboard.yml");
  queries << "groups:\n  - name: dashboard\n    rules:\n";
  size_t n = 0;
  for (const auto& q : dashboardQueries()) {
    if (q.starts_with("label_values(")) continue;
    queries << "      - record: dashboard:query" << n++ << "\n        expr: " << json(q).dump()
            << "\n";
  }
  queries.close();
  ASSERT_GT(n, 10u);
  for (const char* command : {
           "promtool check rules ferrowick-rules.yml dashboard.yml",
           // Each alert fires on the series that should raise it, and stays
           // quiet on a healthy bridge's.
           "promtool test rules monitoring-rules.test.yml monitoring-rules-connection.test.yml",
       }) {
    SCOPED_TRACE(command);
    auto out = RunShell("cd " + dir + " && " + command);
    EXPECT_EQ(out.status, 0) << out.output;
  }
  std::filesystem::remove_all(dir);
}

TEST(MonitoringFiles, EveryAlertIsTested) {
  std::regex alert(R"(- alert: (\w+))"), tested(R"(alertname: (\w+))");
  auto names = [](const std::string& text, const std::regex& re) {
    std::set<std::string> s;
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it)
      s.insert((*it)[1]);
    return s;
  };
  std::set<std::string> alerts = names(readFile(rulesFile), alert);
  std::set<std::string> covered =
      names(readFile(source + "/tests/ops/data/monitoring-rules.test.yml") +
                readFile(source + "/tests/ops/data/monitoring-rules-connection.test.yml") +
                readFile(source + "/tests/ops/data/ferrowick-rules.test.yml"),
            tested);
  for (const auto& a : alerts) EXPECT_TRUE(covered.contains(a)) << a << " has no promtool test";
}

// The series an exposition holds: each name with the label pairs its
// samples carry, families without samples by their TYPE line.
std::map<std::string, std::set<std::string>> exposed(const std::string& exposition) {
  std::map<std::string, std::set<std::string>> out;
  std::regex type(R"(^# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) )"),
      sample(R"(^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([^}]*)\})? )"),
      pair(R"re(([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)")re");
  std::istringstream in(exposition);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, type)) {
      out[m[1]];
    } else if (std::regex_search(line, m, sample)) {
      auto& pairs = out[m[1]];
      std::string labels = m[3];
      for (std::sregex_iterator it(labels.begin(), labels.end(), pair), end; it != end; ++it) {
        pairs.insert((*it)[1].str() + "=" + (*it)[2].str());
      }
    }
  }
  return out;
}

TEST(MonitoringFiles, NameOnlyWhatTheBridgeServes) {
  // What is named, from the rules outside their comments and from the
  // dashboard's queries: the bridge's series (its own and its process's),
  // and the label values matched for equality.
  std::string text;
  {
    std::istringstream rules(readFile(rulesFile));
    for (std::string line; std::getline(rules, line);) {
      if (!std::regex_search(line, std::regex(R"(^\s*#)"))) text += line + "\n";
    }
  }
  for (const auto& q : dashboardQueries()) text += q + "\n";
  std::regex name(R"(\b((?:ferrowick|process)_[a-z_]+)\b(\{[^}]*\})?)"),
      equal(R"re(([a-z_]+)="([^"]*)")re");
  std::map<std::string, std::set<std::string>> named;
  for (std::sregex_iterator it(text.begin(), text.end(), name), end; it != end; ++it) {
    auto& pairs = named[(*it)[1]];
    std::string matchers = (*it)[2];
    for (std::sregex_iterator e(matchers.begin(), matchers.end(), equal); e != end; ++e) {
      std::string label = (*e)[1];
      // Prometheus adds these at the scrape.
      if (label != "instance" && label != "job") pairs.insert(label + "=" + (*e)[2].str());
    }
  }
  // An extractor that finds next to nothing would pass anything.
  ASSERT_GT(named.size(), 15u);
  ASSERT_TRUE(named.contains("ferrowick_router_streams"));
  ASSERT_TRUE(named["ferrowick_router_streams"].contains("state=open"));

  ASSERT_TRUE(named.contains("ferrowick_gateway_airtime_seconds_total"));

  // With a gateway that sent a frame, so that its own series are there.
  Localnet net;
  Bridge bridge(net);
  ASSERT_TRUE(bridge.WaitListening());
  GatewaySocket gateway(bridge.udpPort, 0x0a0000000000000aULL);
  gateway.Send(0x0101, 0 /* PUSH_DATA */,
               R"({"rxpk":[{"tmst":1000,"chan":0,"rfch":0,"freq":868.100000,"stat":1,"modu":"LORA",)"
               R"("datr":"SF7BW125","codr":"4/5","lsnr":9.5,"rssi":-40,"size":3,"data":"QAEC"}]})");
  ASSERT_EQ(gateway.Receive().size(), 4u);  // PUSH_ACK
  const std::string own = "ferrowick_gateway_uplinks_received_total{gateway=\"0a0000000000000a\"}";
  Reply m;
  // The acknowledgement may leave before the gateway's view has the frame.
  for (int i = 0; i < 200; i++) {
    m = Fetch("http://" + bridge.metricsAddr + "/metrics");
    ASSERT_EQ(m.status, 200);
    if (SampleIn(m.body, own) == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(SampleIn(m.body, own), 1) << m.body;
  auto served = exposed(m.body);
  for (const auto& [metric, pairs] : named) {
    SCOPED_TRACE(metric);
    auto it = served.find(metric);
    if (it == served.end()) {
      // A histogram's or summary's series, named by its family.
      std::smatch s;
      if (std::regex_match(metric, s, std::regex("(.*)_(bucket|sum|count)")))
        it = served.find(s[1]);
    }
    if (it == served.end()) {
      ADD_FAILURE() << metric << " is not on /metrics";
      continue;
    }
    for (const auto& p : pairs)
      EXPECT_TRUE(it->second.contains(p)) << metric << " has no sample with " << p;
  }
}

TEST(MonitoringFiles, ReadmeTurnsThemOn) {
  std::string readme = readFile(source + "/README.md");
  // Where the provider looks is where the README puts the dashboard.
  std::smatch path;
  std::string provider = readFile(source + "/deploy/grafana/provisioning/dashboards/ferrowick.yml");
  ASSERT_TRUE(std::regex_search(provider, path, std::regex(R"(path: (\S+))")));
  EXPECT_NE(readme.find("deploy/grafana/dashboards/ferrowick.json " + path[1].str()),
            std::string::npos);
  for (const char* f : {"deploy/grafana/provisioning/datasources/ferrowick.yml",
                        "deploy/grafana/provisioning/dashboards/ferrowick.yml"}) {
    EXPECT_NE(readme.find(f), std::string::npos) << f;
  }
}

}  // namespace
}  // namespace ferrowick::ops::testing
