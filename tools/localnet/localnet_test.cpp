#include "tools/localnet/localnet.h"

#include <gtest/gtest.h>

namespace ferrowick::localnet {
namespace {

TEST(ParseGateway, GatewayOptionTexts) {
  auto full = ParseGateway(
      "id=gw1,token=t,access-token=a,lat=52.5,lng=-13.25,alt=12,brand=Kerlink,model=iBTS,"
      "description=on the roof");
  ASSERT_TRUE(full.has_value()) << full.error().Text();
  EXPECT_EQ(full->id, "gw1");
  EXPECT_EQ(full->token, "t");
  EXPECT_EQ(full->accessToken, "a");
  EXPECT_EQ(full->latitude, 52.5);
  EXPECT_EQ(full->longitude, -13.25);
  EXPECT_EQ(full->altitude, 12);
  EXPECT_EQ(full->brand, "Kerlink");
  EXPECT_EQ(full->model, "iBTS");
  EXPECT_EQ(full->description, "on the roof");

  auto bare = ParseGateway("id=gw2");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->token, "");
  EXPECT_FALSE(bare->accessToken.has_value());
  EXPECT_FALSE(bare->latitude.has_value());

  struct Case {
    const char* text;
    const char* error;
  } bad[] = {
      {"token=t", "gateway: id is required"},
      {"id=g,lat=north", "gateway: lat is not a number"},
      {"id=g,alt=1x", "gateway: alt is not a number"},
      {"id=g,colour=red", "gateway: unknown key colour"},
      {"id=g,token", "gateway: missing '=' in token"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    auto g = ParseGateway(c.text);
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().Text(), c.error);
  }
}

TEST(Localnet, InputLines) {
  std::vector<std::string> out;
  Config c;
  c.out = [&](const std::string& l) { out.push_back(l); };
  auto ln = Localnet::Start(c);
  ASSERT_TRUE(ln.has_value()) << ln.error().Text();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], "{\"event\":\"ready\",\"router\":\"" + (*ln)->RouterAddr() +
                        "\",\"discovery\":\"" + (*ln)->DiscoveryAddr() + "\",\"account\":\"" +
                        (*ln)->AccountAddr() + "\"}");
  for (const char* line : {"", "[]", R"({"id":1,"message":{}})", R"({"id":"g"})",
                           R"({"id":"g","message":{"payload":"not base64!"}})",
                           R"({"id":"g","message":{"no_such_field":1}})"}) {
    SCOPED_TRACE(line);
    EXPECT_FALSE((*ln)->HandleInputLine(line).has_value());
  }
  auto none = (*ln)->HandleInputLine(R"({"id":"g","message":{"payload":"AQ=="}})");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0u);  // no Subscribe stream open for that gateway
}

}  // namespace
}  // namespace ferrowick::localnet
