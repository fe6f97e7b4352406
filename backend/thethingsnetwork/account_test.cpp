/*
 * Checks DecodeAccountGateway with tables of JSON texts: which fields come out of a reply, which
 * numbers are refused and with what error, and which texts are no record at all.
 */
#include "backend/thethingsnetwork/account.h"

#include <gtest/gtest.h>

namespace ferrowick::thethingsnetwork {
namespace {

TEST(DecodeAccountGateway, Replies) {
  struct Case {
    const char* name;
    const char* json;
    // nullopt and "" are different results: no token object, against a token object without usable
    // text.
    std::optional<std::string> token;
    bool location;
    double altitude;
    std::optional<std::string> brand, model, description;
  } cases[] = {
      {"full record",
       R"({"id":"g","token":{"access_token":"T","expires":"x"},"location":{"lat":1.5,"lng":-2},
           "altitude":12.5,"attributes":{"brand":"B","model":"M","description":"D"}})",
       "T", true, 12.5, "B", "M", "D"},
      {"token object without its text counts as the empty token", R"({"token":{}})", "", false, 0,
       {}, {}, {}},
      {"nothing known", R"({"id":"g"})", {}, false, 0, {}, {}, {}},
      {"wrong kinds are absent",
       R"({"token":"T","location":[1,2],"altitude":"high","attributes":{"brand":7,"model":null}})",
       {}, false, 0, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gw = DecodeAccountGateway(c.json);
    // ASSERT, because the checks below dereference the result.
    ASSERT_TRUE(gw.has_value()) << gw.error().Text();
    EXPECT_EQ(gw->AccessToken, c.token);
    EXPECT_EQ(gw->Location.has_value(), c.location);
    // Only the full record has a location, so its coordinates are written out here.
    if (c.location) {
      EXPECT_EQ(gw->Location->Latitude, 1.5);
      EXPECT_EQ(gw->Location->Longitude, -2);
    }
    EXPECT_EQ(gw->Altitude, c.altitude);
    EXPECT_EQ(gw->Brand, c.brand);
    EXPECT_EQ(gw->Model, c.model);
    EXPECT_EQ(gw->Description, c.description);
  }
}

// Out of range is refused, never cast (a double outside int32 has no
// defined conversion).
TEST(DecodeAccountGateway, RefusesValuesOutOfRange) {
  // The cases sit on both sides of each edge: 2147483647 and -2147483648 are the int32 limits and
  // pass, while -2147483649 is one too low. Latitude -90 and longitude 180 pass as well, so the
  // limits themselves are allowed.
  struct Case {
    const char* json;
    const char* error;  // empty: accepted
  } cases[] = {
      {R"({"altitude":1e20})", "account server: altitude out of range"},
      {R"({"altitude":-2147483649})", "account server: altitude out of range"},
      {R"({"altitude":2147483647})", ""},
      {R"({"altitude":-2147483648})", ""},
      {R"({"location":{"lat":90.5,"lng":0}})", "account server: latitude out of range"},
      {R"({"location":{"lat":-90,"lng":180}})", ""},
      {R"({"location":{"lat":0,"lng":-180.01}})", "account server: longitude out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto gw = DecodeAccountGateway(c.json);
    if (c.error[0] == 0) {
      EXPECT_TRUE(gw.has_value()) << gw.error().Text();
    } else {
      // ASSERT, since error() is read next and needs a failed result.
      ASSERT_FALSE(gw.has_value());
      EXPECT_EQ(gw.error().Text(), c.error);
    }
  }
}

TEST(DecodeAccountGateway, RefusesNonObjects) {
  // The empty text and "{" fail to parse; the array, the string and null are valid JSON but not
  // objects. Both kinds must be refused.
  for (const char* json : {"", "[]", "\"x\"", "{", "null"}) {
    SCOPED_TRACE(json);
    EXPECT_FALSE(DecodeAccountGateway(json).has_value());
  }
}

}  // namespace
}  // namespace ferrowick::thethingsnetwork
