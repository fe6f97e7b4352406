#include "backend/thethingsnetwork/gateway_configs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "backend/thethingsnetwork/test_services.h"
#include "backend/thethingsnetwork/test_support.h"

namespace ferrowick::thethingsnetwork {
namespace {

using testing_support::eventually;

lorawan::EUI64 eui(uint8_t last) {
  lorawan::EUI64 m;
  m.bytes = {1, 2, 3, 4, 5, 6, 7, last};
  return m;
}

// An account server that answers every gateway with a token and a
// description, and records the credential each request carried.
struct Server {
  Server() {
    auto s = testing_support::StartAccountService(
        {}, [this](const std::string&, const std::string& path, const std::string& auth) {
          std::lock_guard lock(mu);
          auths.emplace_back(path + " " + auth);
          return testing_support::AccountReply{
              200, R"({"token":{"access_token":"fresh"},"attributes":{"description":"roof"}})"};
        });
    EXPECT_TRUE(s.has_value());
    server = std::move(*s);
  }
  std::vector<std::string> Auths() {
    std::lock_guard lock(mu);
    return auths;
  }
  std::mutex mu;
  std::vector<std::string> auths;
  std::unique_ptr<testing_support::AccountService> server;
};

// A configured gateway is looked up with its own credential, its answer
// completes the stored configuration and is told once; a gateway without
// configuration is looked up with the operator's. Both are counted.
TEST(GatewayConfigs, LookupsCompleteConfigurationsWithTheRightCredential) {
  Server s;
  Counters counters;
  GatewayConfigs configs(counters);
  EXPECT_FALSE(configs.LooksUp());
  configs.UseAccountServer(std::make_unique<AccountLookups>("http://" + s.server->Addr()),
                           AccountCredential::Key("operator-key"));
  ASSERT_TRUE(configs.LooksUp());
  std::atomic<int> applied{0};
  std::string appliedToken;
  configs.Configure(eui(1), GatewayConf{"gw-one", "", "own-token", {}},
                    [&](const lorawan::EUI64& mac, const GatewayConf& conf) {
                      EXPECT_EQ(mac, eui(1));
                      appliedToken = conf.token;
                      applied++;
                    });
  ASSERT_TRUE(eventually([&] { return applied == 1; }));
  EXPECT_EQ(appliedToken, "fresh");
  auto conf = configs.Find(eui(1));
  ASSERT_TRUE(conf);
  EXPECT_EQ(conf->token, "fresh");
  ASSERT_TRUE(conf->settings.Description);
  EXPECT_EQ(*conf->settings.Description, "roof");
  EXPECT_FALSE(configs.Find(eui(2)));

  std::atomic<int> answered{0};
  ASSERT_TRUE(configs.WatchUnconfigured("eui-0102030405060702", [&](const Result<AccountGateway>& r) {
    EXPECT_TRUE(r.has_value());
    answered++;
  }));
  ASSERT_TRUE(eventually([&] { return answered == 1; }));
  EXPECT_EQ(s.Auths(), (std::vector<std::string>{"/api/v2/gateways/gw-one Bearer own-token",
                                                 "/api/v2/gateways/eui-0102030405060702 key operator-key"}));
  EXPECT_EQ(counters.accountLookups[LookupResult::OK].Value(), 2u);

  configs.Close();
  EXPECT_FALSE(configs.LooksUp());
  EXPECT_FALSE(configs.WatchUnconfigured("late", [](const Result<AccountGateway>&) {}));
  configs.Cancel(1);  // harmless once closed
}

// A gateway configured without token or key is stored and never looked up.
TEST(GatewayConfigs, WithoutCredentialNothingIsLookedUp) {
  Server s;
  Counters counters;
  GatewayConfigs configs(counters);
  configs.UseAccountServer(std::make_unique<AccountLookups>("http://" + s.server->Addr()), {});
  configs.Configure(eui(3), GatewayConf{"gw-three", "", "", {}}, nullptr);
  ASSERT_TRUE(configs.Find(eui(3)));
  // A lookup asked for afterwards is the only one the server sees.
  std::atomic<bool> answered{false};
  ASSERT_TRUE(configs.WatchUnconfigured("later", [&](const Result<AccountGateway>&) { answered = true; }));
  ASSERT_TRUE(eventually([&] { return answered.load(); }));
  EXPECT_EQ(s.Auths(), (std::vector<std::string>{"/api/v2/gateways/later "}));
  configs.Close();
}

}  // namespace
}  // namespace ferrowick::thethingsnetwork
