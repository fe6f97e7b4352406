// The status page as a real browser draws it: Debian's chromium, headless,
// reading the page from the endpoint over loopback.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "ops/http_endpoint.h"
#include "tests/support/ops_support.h"
#include "tests/support/fake_clock.h"
#include "tests/support/gateway_views.h"

namespace ferrowick::ops {
namespace {

using namespace std::chrono_literals;
namespace fixture = ferrowick::testing;

// A profile of its own for each run, removed afterwards.
class Profile {
 public:
  Profile() {
    char tmpl[] = "/tmp/ferrowick-chromium-XXXXXX";
    if (::mkdtemp(tmpl)) path_ = tmpl;
  }
  ~Profile() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// What chromium has made of the page at `url` once loaded, as markup; its own
// messages go to a file of the profile, shown on failure.
testing::Shell dumpDOM(const Profile& profile, const std::string& url) {
  std::string flags =
      "--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking "
      "--disable-component-update --disable-sync --user-data-dir=" +
      profile.Path() + "/data";
  // The sandbox needs user namespaces that root in a container does not get.
  if (::geteuid() == 0) flags += " --no-sandbox";
  return testing::RunShell("timeout 120 chromium " + flags + " --dump-dom '" + url + "' 2>" + profile.Path() +
                           "/stderr.txt");
}

std::string chromiumMessages(const Profile& profile) {
  return testing::RunShell("tail -c 4000 " + profile.Path() + "/stderr.txt").output;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST(StatusPageInBrowser, ShowsTheGatewaysAndKeepsAScriptInADescriptionAsText) {
  ASSERT_EQ(testing::RunShell("command -v chromium").status, 0)
      << "chromium is not installed; scripts/install-deps.sh --test installs it";
  FakeClock clock;
  Heartbeats beats{clock};
  Registry metrics;
  Readiness readiness;
  GatewaySource source;
  const std::string script = "<script>document.title='owned';document.body.dataset.ran='yes'</script>";
  fixture::FakeGatewayViews views({fixture::FullView(1, clock.Now(), 40s, "on the roof"),
                                   fixture::FullView(2, clock.Now(), 2s, script),
                                   fixture::FullView(3, clock.Now(), 10min, "Dachgeschoß & <b>cellar</b>")});
  auto attached = source.Attach(views);
  auto e = HTTPEndpoint::Start("127.0.0.1:0", metrics, readiness, beats, &source, clock);
  ASSERT_TRUE(e) << e.error().Text();

  Profile profile;
  ASSERT_FALSE(profile.Path().empty());
  testing::Shell dom = dumpDOM(profile, "http://" + (*e)->Address() + "/");
  ASSERT_EQ(dom.status, 0) << dom.output << chromiumMessages(profile);
  const std::string& d = dom.output;

  // Every gateway a row, newest first, each with its sparkline.
  size_t first = d.find("<tr data-eui=\"0102030405060702\">");
  size_t second = d.find("<tr data-eui=\"0102030405060701\">");
  size_t third = d.find("<tr data-eui=\"0102030405060703\">");
  ASSERT_NE(first, std::string::npos) << d;
  ASSERT_NE(second, std::string::npos) << d;
  ASSERT_NE(third, std::string::npos) << d;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_EQ(count(d, "<polyline"), 3u);
  EXPECT_NE(d.find("<td>on the roof</td>"), std::string::npos);
  EXPECT_NE(d.find("Dachgeschoß &amp; &lt;b&gt;cellar&lt;/b&gt;"), std::string::npos);

  // The script is text in its cell: the document has no script element,
  // and nothing of it ran.
  EXPECT_NE(d.find("<td>&lt;script&gt;document.title='owned';document.body.dataset.ran='yes'&lt;/script&gt;</td>"),
            std::string::npos)
      << d;
  EXPECT_EQ(d.find("<script"), std::string::npos);
  EXPECT_NE(d.find("<title>Ferrowick</title>"), std::string::npos);
  EXPECT_EQ(d.find("data-ran"), std::string::npos);
}

}  // namespace
}  // namespace ferrowick::ops
