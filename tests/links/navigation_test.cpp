// Links and navigation in a running app: the app's own setup creates window
// "main", whose navigation handler the recording webview runs, and a recording
// system opener stands in for the default browser.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "context/build_constants.hpp"
#include "framework/plugins/deep_link_plugin.hpp"
#include "framework/plugins/opener_plugin.hpp"
#include "src/links/links.hpp"
#include "tests/main/app_fixture.hpp"

namespace {

using testing_app::AppFixture;
using testing_app::json;

const std::string kSite(context::site_origin());
const std::string kBoot = "local://localhost/index.html";

// What the default browser was given, in order.
struct Browser {
  std::mutex mutex;
  std::vector<std::string> urls;

  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(urls, {});
  }
};

class Navigation : public AppFixture {
 protected:
  void start_with_browser() {
    auto browser = browser_;
    fw::plugins::opener::Opener opener(
        [browser](const std::vector<std::string>& argv) -> fw::Result<void> {
          std::lock_guard lock(browser->mutex);
          browser->urls.push_back(argv.at(1));
          return {};
        },
        "xdg-open");
    plugins_ = {std::make_shared<fw::plugins::DeepLinkPlugin>(), std::make_shared<fw::plugins::OpenerPlugin>(opener)};
    start();
  }

  // The main window's page finished loading `url`.
  void loaded(const std::string& url) {
    on_main([&] { ASSERT_TRUE(runtime().page_load("main", url, fw::PageLoadEvent::Finished)); });
  }
  // The webview asks the main window's navigation handler.
  bool navigate(const std::string& url) {
    return on_main([&] {
      auto allowed = runtime().request_navigation("main", url);
      EXPECT_TRUE(allowed.ok());
      return allowed.ok() && *allowed;
    });
  }
  std::vector<std::string> evaluated() { return main_window().webview.evaluated; }

  std::shared_ptr<Browser> browser_ = std::make_shared<Browser>();
};

TEST_F(Navigation, ARefusedNavigationAwayFromTheBootPageIsToldToThePage) {
  start_with_browser();
  const std::string refused(links::kHandOverRefusedScript);
  struct Case {
    std::string page;    // what the window shows
    std::string target;  // where it is asked to go
    bool allow;
    std::vector<std::string> browser;
    bool told;
  };
  const std::vector<Case> cases = {
      // The boot page hands over to a page the window refuses: the site's
      // documentation, or wherever the site's first answer redirects to.
      {kBoot, kSite + "/docs/start", false, {kSite + "/docs/start"}, true},
      {kBoot + "?start=%2Fdocs%2Fstart", "https://login.example.com/?next=%2F", false,
       {"https://login.example.com/?next=%2F"}, true},
      // Not even the browser takes it; the page still has to hear of it.
      {kBoot, "file:///etc/passwd", false, {}, true},
      // A hand-over that is allowed, however long the site takes, is left alone.
      {kBoot, kSite + "/inbox", true, {}, false},
      // On a site page a refused link just leaves the page where it is.
      {kSite + "/inbox", kSite + "/docs/start", false, {kSite + "/docs/start"}, false},
      {"https://a." + std::string(context::user_content_domain()) + "/", "https://example.com/", false,
       {"https://example.com/"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page + " -> " + c.target);
    loaded(c.page);
    const auto before = evaluated().size();
    EXPECT_EQ(navigate(c.target), c.allow);
    EXPECT_EQ(browser_->take(), c.browser);
    const auto after = evaluated();
    ASSERT_GE(after.size(), before);
    const std::vector<std::string> added(after.begin() + static_cast<std::ptrdiff_t>(before), after.end());
    EXPECT_EQ(added, c.told ? std::vector<std::string>{refused} : std::vector<std::string>{});
  }
}

TEST_F(Navigation, TheBrowserGetsTheURLThatWasChecked) {
  start_with_browser();
  struct Case {
    std::string url;
    std::optional<std::string> opened;
  };
  const Case cases[] = {
      // The parser drops tabs and line breaks anywhere; the opener would not.
      {"htt\tps://example.com/x", "https://example.com/x"},
      {"https://exa\nmple.com/a\r", "https://example.com/a"},
      {"  https://example.com/a b  ", "https://example.com/a%20b"},
      {"HTTPS://EXAMPLE.com:443/x", "https://example.com/x"},
      {"mailto:team@example.com", "mailto:team@example.com"},
      {"fi\tle:///etc/passwd", std::nullopt},
      {"java\nscript:alert(1)", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json(c.url).dump());
    auto response = on_main([&] { return links::on_main_new_window(app(), c.url, fw::NewWindowFeatures{}); });
    EXPECT_EQ(response, fw::NewWindowResponse::Deny);
    auto opened = browser_->take();
    if (c.opened) {
      EXPECT_EQ(opened, std::vector<std::string>{*c.opened});
    } else {
      EXPECT_EQ(opened, std::vector<std::string>{});
    }
  }
}

TEST_F(Navigation, ALinkToAPageTheWindowRefusesGoesToTheBrowser) {
  start_with_browser();
  loaded(kBoot);
  // Closed by the user: a link the window opens itself would show it again.
  on_main([&] { ASSERT_TRUE(app().get_window("main")->close()); });
  ASSERT_FALSE(main_window().visible);
  struct Case {
    std::string link;
    std::string browser;
  };
  const Case cases[] = {
      {"ostrel://open?path=/docs/start", kSite + "/docs/start"},
      {"ostrel://open?path=/docs", kSite + "/docs"},
      {"ostrel://open?path=/docs?q=1%23x", kSite + "/docs?q=1#x"},
      {"ostrel://open?path=/a/../docs/x", kSite + "/docs/x"},
      {"ostrel://open?path=/sites/x", kSite + "/sites/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    ASSERT_TRUE(app().emit("deep-link://new-url", json::array({c.link})));
    on_main([] {});
    EXPECT_EQ(browser_->take(), std::vector<std::string>{c.browser});
    auto w = main_window();
    EXPECT_EQ(w.webview.url, kBoot) << "the boot page is not reloaded with a start it could not open";
    EXPECT_FALSE(w.visible);
  }
}

TEST_F(Navigation, AnInAppLinkGoesStraightToAPageOfTheServiceAndRestartsTheBootPage) {
  start_with_browser();
  const std::string user_content = "https://a." + std::string(context::user_content_domain()) + "/p";
  struct Case {
    std::string page;  // what the window shows when the link arrives
    std::string url;   // where the window goes
  };
  const Case cases[] = {
      {kSite + "/home", kSite + "/inbox?x=1"},
      // A page of the user-content domain is the service's too: the window
      // leaves it for the site page, not for a boot page with a start.
      {user_content, kSite + "/inbox?x=1"},
      {kBoot, kBoot + "?start=%2Finbox%3Fx%3D1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    loaded(c.page);
    ASSERT_TRUE(app().emit("deep-link://new-url", json::array({"ostrel://open?path=/inbox?x=1"})));
    on_main([] {});
    EXPECT_EQ(main_window().webview.url, c.url);
    EXPECT_EQ(browser_->take(), std::vector<std::string>{});
  }
}

TEST_F(Navigation, APayloadThatIsNotAListOfURLsOpensNothing) {
  start_with_browser();
  loaded(kBoot);
  on_main([&] { ASSERT_TRUE(app().get_window("main")->close()); });
  const json payloads[] = {
      // One element that is no URL spoils the whole list, the good links in it too.
      json::array({"ostrel://open?path=/sites/x", "not a url", "ostrel://open?path=/inbox"}),
      json::array({"ostrel://open?path=/inbox", 7}),
      json("ostrel://open?path=/inbox"),
      json::object({{"url", "ostrel://open?path=/inbox"}}),
  };
  for (const auto& payload : payloads) {
    SCOPED_TRACE(payload.dump());
    ASSERT_TRUE(app().emit("deep-link://new-url", payload));
    on_main([] {});
    EXPECT_EQ(browser_->take(), std::vector<std::string>{});
    auto w = main_window();
    EXPECT_EQ(w.webview.url, kBoot);
    EXPECT_FALSE(w.visible);
  }
}

class LaunchedByLinks : public Navigation {
 protected:
  LaunchedByLinks() {
    launch_args_ = {"ostrel://open?path=/docs/start", "ostrel://open?path=/inbox", "ostrel://open?path=/later"};
  }
};

TEST_F(LaunchedByLinks, ADocumentationLinkOpensInTheBrowserAndTheNextInAppLinkStarts) {
  start_with_browser();
  const std::string script = main_window().webview.init_scripts.at(0).script;
  EXPECT_NE(script.find(", start: \"/inbox\", "), std::string::npos) << script;
  EXPECT_EQ(browser_->take(), std::vector<std::string>{kSite + "/docs/start"});
}

}  // namespace
