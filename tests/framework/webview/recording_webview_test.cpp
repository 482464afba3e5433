// The recording webview on its own: what it records, which URLs it takes, and
// that the framework's handlers may call back into it.
#include <gtest/gtest.h>

#include "framework/webview/recording_webview.hpp"

namespace {

// Every webview built here has user agent "Demo/1.0" and the two initialization scripts "a();"
// (flag true) and "b();" (flag false). The description test expects exactly these values, so
// changing them changes its expectations.
fw::PendingWindow pending_with(std::string url) {
  fw::PendingWindow p;
  p.url = std::move(url);
  p.webview.user_agent = "Demo/1.0";
  p.webview.initialization_scripts = {{"a();", true}, {"b();", false}};
  p.page_scripts = {"/* api */"};
  return p;
}

TEST(RecordingWebview, NavigateTakesOnlyUrlsWithAScheme) {
  struct Case {
    const char* url;
    bool taken;
  };
  const Case cases[] = {
      {"https://site.example/a", true},
      {"local://localhost/index.html", true},
      {"about:blank", true},
      {"no-scheme-here", false},
      {":starts-with-colon", false},
      {"", false},
  };
  for (const auto& c : cases) {
    fw::RecordingWebview web(pending_with("https://start.example/"));
    auto r = web.navigate(c.url);
    EXPECT_EQ(static_cast<bool>(r), c.taken) << c.url;
    EXPECT_EQ(web.url(), c.taken ? std::string(c.url) : "https://start.example/") << c.url;
  }
}

// The server lambda records each URL it is asked for. The served list then shows that only the
// exact "local" scheme reaches it: the https and "localx" fetches return nothing and are never
// recorded.
TEST(RecordingWebview, LocalFetchesGoToTheServerOnly) {
  fw::PendingWindow p = pending_with("local://localhost/index.html");
  std::vector<std::string> served;
  p.serve_local = [&](const std::string& url) {
    served.push_back(url);
    return fw::SchemeResponse{200, "text/html", {'o', 'k'}};
  };
  fw::RecordingWebview web(p);
  auto page = web.fetch("local://localhost/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_FALSE(web.fetch("https://site.example/index.html"));
  EXPECT_FALSE(web.fetch("localx://localhost/index.html"));
  EXPECT_EQ(served, std::vector<std::string>{"local://localhost/index.html"});

  // With no server set, a local fetch still returns a response, with status 404, rather than an
  // empty result.
  fw::RecordingWebview unserved(pending_with("local://localhost/index.html"));
  auto missing = unserved.fetch("local://localhost/index.html");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

// The handlers run outside the webview's lock: each reads the webview back, as
// the framework does when a handler navigates or evaluates. Held inside the
// lock, this test would hang.
TEST(RecordingWebview, HandlersMayCallBackIntoTheWebview) {
  // The pointer is declared before the handlers so their lambdas can capture it by reference. It
  // is assigned only after all handlers are set, and none of them runs before that.
  fw::PendingWindow p = pending_with("local://localhost/index.html");
  std::shared_ptr<fw::RecordingWebview> web;
  std::vector<std::string> seen;
  p.on_page_load = [&](const fw::PageLoadPayload& payload) {
    seen.push_back("load " + payload.url + " at " + web->url());
    web->eval("loaded();");
  };
  p.on_ipc = [&](fw::IpcMessage m) {
    seen.push_back("ipc " + m.body + " from " + m.url);
    (void)web->navigate("https://site.example/next");
  };
  p.on_navigation = [&](const std::string& url) {
    seen.push_back("navigate " + url + " from " + web->url());
    return false;
  };
  p.on_new_window = [&](const std::string& url, const fw::NewWindowFeatures&) {
    seen.push_back("new window " + url);
    return fw::NewWindowResponse::Allow;
  };
  web = std::make_shared<fw::RecordingWebview>(p);
  // The load handler already reads the new URL, as the first expected entry shows, so page_load
  // updates the URL before the handler runs.
  web->page_load("https://site.example/", fw::PageLoadEvent::Finished);
  web->post_ipc("{}");
  EXPECT_FALSE(web->request_navigation("https://elsewhere.example/"));
  EXPECT_TRUE(web->request_new_window("https://popup.example/"));
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "load https://site.example/ at https://site.example/",
                      "ipc {} from https://site.example/",
                      "navigate https://elsewhere.example/ from https://site.example/next",
                      "new window https://popup.example/",
                  }));
  // The eval issued inside the load handler is recorded like any other.
  EXPECT_EQ(web->record().evaluated, std::vector<std::string>{"loaded();"});
}

// With no handlers set, navigation is allowed, a new window is refused, and an IPC message is
// dropped.
TEST(RecordingWebview, WithoutHandlersNavigationsAreAllowedAndNewWindowsRefused) {
  fw::RecordingWebview web(pending_with("https://x.example/"));
  EXPECT_TRUE(web.request_navigation("https://anything.example/"));
  EXPECT_FALSE(web.request_new_window("https://anything.example/"));
  web.post_ipc("{}");  // nobody listens: nothing happens
}

// describe_into adds fields to the given object and keeps the ones already there, here "label".
// The initialization scripts are joined in order whatever their flag.
TEST(RecordingWebview, TheDescriptionCarriesTheWebviewsFields) {
  fw::PendingWindow p = pending_with("https://x.example/");
  p.webview.file_drop_handler_enabled = false;
  fw::RecordingWebview web(p);
  nlohmann::json window{{"label", "main"}};
  web.describe_into(window);
  EXPECT_EQ(window, (nlohmann::json{{"label", "main"},
                                    {"url", "https://x.example/"},
                                    {"initScript", "a();b();"},
                                    {"userAgent", "Demo/1.0"},
                                    {"fileDropHandler", false}}));

  // A default PendingWindow describes its user agent as JSON null and its initialization script as
  // an empty string.
  fw::PendingWindow plain;
  plain.url = "about:blank";
  nlohmann::json bare = nlohmann::json::object();
  fw::RecordingWebview(plain).describe_into(bare);
  EXPECT_EQ(bare["userAgent"], nullptr);
  EXPECT_EQ(bare["initScript"], "");
}

}  // namespace
