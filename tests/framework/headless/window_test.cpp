// Windows on the headless runtime: builder settings, window messages and queries,
// close requests, and the webview's handlers and local pages.
#include <gtest/gtest.h>

#include "tests/framework/core/support.hpp"

namespace {

using fwtest::json;
using K = fw::WindowMessageKind;

// An app whose setup runs `setup`; the steps posted with `then` run afterwards on
// the main thread, then the app exits.
struct World {
  // Shared with the app, so window records stay readable after finish().
  std::shared_ptr<fw::headless::HeadlessRuntime> runtime;
  fw::Builder builder;
  std::optional<fw::App> app;
  // Filled by the on_window_event hook in the order the events reach it.
  std::vector<std::string> window_events;

  // The scale factor is passed to the runtime and defaults to 1.0.
  explicit World(double scale = 1.0) : runtime(fwtest::quiet_runtime(scale)) {
    builder.runtime(runtime).on_window_event([this](const fw::Window& w, const fw::WindowEvent& e) {
      // A close request on "sticky" is prevented and the window hidden instead; any other label
      // closes, which later yields a Destroyed event.
      if (auto* close = e.as<fw::WindowEvent::CloseRequested>()) {
        window_events.push_back("close requested " + w.label());
        if (w.label() == "sticky") {
          close->api.prevent_close();
          (void)w.hide();
        }
      } else if (e.as<fw::WindowEvent::Destroyed>()) {
        window_events.push_back("destroyed " + w.label());
      }
    });
  }
  fw::App& build() {
    app.emplace(std::move(builder.build(fwtest::test_context())).value());
    return *app;
  }
  // Posted steps run on the main thread once the loop runs, in the order they were posted.
  void then(std::function<void()> f) { runtime->post(std::move(f)); }
  void finish() {
    // The exit is posted after every earlier then() step, so all of them run before run_return()
    // returns.
    then([this] { app->exit(0); });
    app->run_return();
  }
  // Dereferences the lookup, so callers use it only for labels that exist.
  fw::Window window(const std::string& label) { return *app->get_window(label); }
};

// The same settings serve several tests and let SettingsReachTheRuntime try the same label twice.
fw::Result<fw::Window> main_like(const fw::App& app, const std::string& label) {
  return fw::WebviewWindowBuilder(app, label, fw::WebviewUrl::app("index.html"))
      .title("Demo")
      .hidden_title(true)
      .title_bar_style(fw::TitleBarStyle::Overlay)
      .traffic_light_position({12, 16})
      .inner_size(1280, 820)
      .min_inner_size(960, 600)
      .theme(fw::Theme::Dark)
      .visible(false)
      .user_agent("Demo/1.0")
      .initialization_script_for_main_only("window.__DEMO__ = 1;")
      .disable_drag_drop_handler()
      .build();
}

TEST(WindowBuilder, SettingsReachTheRuntime) {
  World w;
  w.builder.setup([](fw::App& app) -> fw::Result<void> {
    auto win = main_like(app, "main");
    if (!win) return win.error();
    auto again = main_like(app, "main");
    // A duplicate label must be rejected; if it is not, setup fails, and value() in build() then
    // fails too.
    if (again) return fw::make_error("a second window with the same label was created");
    return {};
  });
  w.build();
  w.finish();
  auto r = w.runtime->window("main");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->webview.url, "local://localhost/index.html");
  EXPECT_EQ(r->title, "Demo");
  EXPECT_TRUE(r->title_hidden);
  EXPECT_EQ(r->title_bar_style, fw::TitleBarStyle::Overlay);
  EXPECT_EQ(r->traffic_light_position, (fw::LogicalPosition{12, 16}));
  EXPECT_EQ(r->inner_size, (fw::LogicalSize{1280, 820}));
  EXPECT_EQ(r->min_inner_size, (fw::LogicalSize{960, 600}));
  EXPECT_EQ(r->theme, fw::Theme::Dark);
  EXPECT_FALSE(r->visible);
  // The window was built hidden, so it was never focused.
  EXPECT_FALSE(r->focused);
  EXPECT_EQ(r->webview.user_agent, "Demo/1.0");
  ASSERT_EQ(r->webview.init_scripts.size(), 1u);
  EXPECT_EQ(r->webview.init_scripts[0].script, "window.__DEMO__ = 1;");
  EXPECT_TRUE(r->webview.init_scripts[0].main_frame_only);
  // These page scripts come from the framework and are recorded apart from the app's own
  // init_scripts.
  EXPECT_EQ(r->webview.page_scripts, (std::vector<std::string>{"/* page api */", "/* plugin */"}));
  EXPECT_FALSE(r->webview.file_drop_handler_enabled);
}

TEST(WindowMessages, CommandsChangeTheRecordAndQueriesAnswer) {
  World w;
  w.builder.setup([](fw::App& app) -> fw::Result<void> {
    auto win = main_like(app, "main");
    return win ? fw::Result<void>() : fw::Result<void>(win.error());
  });
  w.build();
  std::vector<std::string> log;
  w.then([&] {
    auto m = w.window("main");
    // As the app brings its window forward: focus does nothing while hidden.
    ASSERT_TRUE(m.set_focus());
    EXPECT_FALSE(*m.is_focused());
    ASSERT_TRUE(m.show());
    ASSERT_TRUE(m.minimize());
    // Minimizing leaves the window unfocused until set_focus is sent again.
    EXPECT_FALSE(*m.is_focused());
    ASSERT_TRUE(m.unminimize());
    ASSERT_TRUE(m.set_focus());
    EXPECT_TRUE(*m.is_visible());
    EXPECT_TRUE(*m.is_focused());
    EXPECT_FALSE(*m.is_minimized());

    ASSERT_TRUE(m.set_size(fw::LogicalSize{959, 700}));
    ASSERT_TRUE(m.center());
    // At scale factor 1 the logical 959x700 reads back as the physical 959x700.
    EXPECT_EQ(*m.inner_size(), (fw::PhysicalSize{959, 700}));
    EXPECT_EQ(*m.scale_factor(), 1.0);

    // A nullopt theme clears the window theme, checked after the loop as std::nullopt.
    ASSERT_TRUE(m.set_theme(std::nullopt));
    ASSERT_TRUE(m.set_badge_count(5));
    EXPECT_EQ(w.runtime->dock_badge(), "5");
    // A negative count is shown as it is, "-3"; a nullopt clears the badge.
    ASSERT_TRUE(m.set_badge_count(-3));
    EXPECT_EQ(w.runtime->dock_badge(), "-3");
    ASSERT_TRUE(m.set_badge_count(std::nullopt));
    EXPECT_EQ(w.runtime->dock_badge(), std::nullopt);
    ASSERT_TRUE(m.hide());
    EXPECT_FALSE(*m.is_visible());
    // Hiding the window also takes its focus away.
    EXPECT_FALSE(*m.is_focused());

    EXPECT_EQ(*m.url(), "local://localhost/index.html");
    ASSERT_TRUE(m.navigate("https://site.example/inbox"));
    EXPECT_EQ(*m.url(), "https://site.example/inbox");
    // A URL without a scheme is refused and the current URL is kept.
    EXPECT_FALSE(m.navigate("no scheme"));
    EXPECT_EQ(m.label(), "main");
    // A query is not a command and the other way round.
    EXPECT_FALSE(m.send(K::IsVisible));
    EXPECT_FALSE(m.query(K::Show));
  });
  w.finish();
  auto r = w.runtime->window("main");
  EXPECT_TRUE(r->centered);
  // Centered on a 1920x1080 screen: x = (1920 - 959) / 2 = 480.5 and y = (1080 - 700) / 2 = 190.
  EXPECT_EQ(r->position, (fw::LogicalPosition{(1920 - 959) / 2.0, (1080 - 700) / 2.0}));
  EXPECT_EQ(r->theme, std::nullopt);
  // The first recorded message is the first set_focus, so the builder's settings are not logged as
  // messages.
  EXPECT_EQ(r->messages.front(), K::SetFocus);
}

TEST(WindowMessages, SizesConvertAtTheScaleFactor) {
  World w(2.0);
  w.builder.setup([](fw::App& app) -> fw::Result<void> {
    auto win = main_like(app, "main");
    return win ? fw::Result<void>() : fw::Result<void>(win.error());
  });
  w.build();
  w.then([&] {
    auto m = w.window("main");
    // The logical 1280x820 from main_like at scale 2 reads back as physical 2560x1640.
    EXPECT_EQ(*m.inner_size(), (fw::PhysicalSize{2560, 1640}));
    EXPECT_EQ(*m.scale_factor(), 2.0);
    ASSERT_TRUE(m.set_size(fw::PhysicalSize{1000, 601}));
    // Physical 1000x601 is stored in logical units: 1000 / 2 = 500 and 601 / 2 = 300.5.
    EXPECT_EQ(w.runtime->window("main")->inner_size, (fw::LogicalSize{500, 300.5}));
    EXPECT_EQ(*m.inner_size(), (fw::PhysicalSize{1000, 601}));
    w.runtime->set_scale_factor("main", 1.0);
    // At scale 1 the stored 500x300.5 becomes physical 500x301, the half rounded up.
    EXPECT_EQ(*m.inner_size(), (fw::PhysicalSize{500, 301}));  // rounded
  });
  w.finish();
}

TEST(CloseRequests, TheHookCanPreventThem) {
  World w;
  w.builder.setup([](fw::App& app) -> fw::Result<void> {
    for (auto label : {"sticky", "plain"})
      if (auto win = fw::WebviewWindowBuilder(app, label, fw::WebviewUrl::app("index.html")).build(); !win)
        return win.error();
    return {};
  });
  w.build();
  std::optional<fw::Window> plain;
  std::vector<std::string> answers;
  w.then([&] {
    plain = w.window("plain");
    // "nobody" has no window, so its close request fails while the other two succeed.
    for (auto label : {"sticky", "plain", "nobody"})
      w.runtime->simulate(fw::SystemInput{fw::SystemInput::Close{label}},
                          [&](fw::Result<json> r) { answers.push_back(r ? "ok" : r.error().message); });
  });
  // A separate step, so it runs after the close requests have been handled.
  w.then([&] {
    // The handle outlives the destroyed window; each call on it returns an error.
    EXPECT_FALSE(plain->show());           // gone: failures are returned
    EXPECT_FALSE(plain->inner_size());
    EXPECT_FALSE(plain->url());
  });
  w.finish();
  EXPECT_EQ(answers, (std::vector<std::string>{"ok", "ok", "no window `nobody`"}));
  // "sticky" gets a close request but no Destroyed event, because the hook prevented the close;
  // "nobody" yields no event.
  EXPECT_EQ(w.window_events, (std::vector<std::string>{"close requested sticky", "close requested plain",
                                                       "destroyed plain"}));
  ASSERT_TRUE(w.runtime->window("sticky"));
  EXPECT_FALSE(w.runtime->window("sticky")->visible);
  EXPECT_FALSE(w.runtime->window("plain"));
  EXPECT_FALSE(w.app->get_window("plain"));
}

TEST(Webview, HandlersAreAskedAndLocalPagesServed) {
  World w;
  std::vector<std::string> loads;
  w.builder.setup([&](fw::App& app) -> fw::Result<void> {
    // A leading slash in the app path gives the same local URL as "index.html" does.
    auto win = fw::WebviewWindowBuilder(app, "main", fw::WebviewUrl::app("/index.html"))
                   .on_page_load([&](const fw::Window& win, const fw::PageLoadPayload& p) {
                     loads.push_back(win.label() + (p.event == fw::PageLoadEvent::Started ? " started " : " finished ") + p.url);
                   })
                   .on_navigation([](const std::string& url) { return url.rfind("https://site.example/", 0) == 0; })
                   .on_new_window([](const std::string& url, const fw::NewWindowFeatures&) {
                     // Only this exact URL may open a new window; every other URL is denied.
                     return url == "https://allowed.example/" ? fw::NewWindowResponse::Allow : fw::NewWindowResponse::Deny;
                   })
                   .build();
    if (!win) return win.error();
    auto bare = fw::WebviewWindowBuilder(app, "bare", fw::WebviewUrl::external("https://x.example/")).build();
    return bare ? fw::Result<void>() : fw::Result<void>(bare.error());
  });
  w.build();
  w.then([&] {
    auto& rt = *w.runtime;
    EXPECT_TRUE(rt.page_load("main", "local://localhost/index.html", fw::PageLoadEvent::Started));
    EXPECT_TRUE(rt.page_load("main", "local://localhost/index.html", fw::PageLoadEvent::Finished));
    // Reporting a page load for an unknown window fails.
    EXPECT_FALSE(rt.page_load("missing", "x:", fw::PageLoadEvent::Finished));
    EXPECT_EQ(*rt.request_navigation("main", "https://site.example/a"), true);
    EXPECT_EQ(*rt.request_navigation("main", "https://elsewhere.example/"), false);
    EXPECT_EQ(*rt.request_new_window("main", "https://allowed.example/"), true);
    EXPECT_EQ(*rt.request_new_window("main", "https://site.example/"), false);
    // "bare" has no handlers: navigation is allowed and new windows are denied.
    EXPECT_EQ(*rt.request_navigation("bare", "https://anything.example/"), true);  // defaults
    EXPECT_EQ(*rt.request_new_window("bare", "https://anything.example/"), false);
    EXPECT_EQ(rt.window("bare")->webview.url, "https://x.example/");

    // Fetching a local URL serves the app's bundled file; here index.html gives status 200 with
    // the fixture body.
    auto page = rt.fetch("main", "local://localhost/index.html");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(std::string(page->body.begin(), page->body.end()), fwtest::kIndexHtml);
    // The bare root is not mapped to index.html, so it gets a 404 like any missing file.
    EXPECT_EQ(rt.fetch("main", "local://localhost/")->status, 404);
    EXPECT_EQ(rt.fetch("main", "local://localhost/nothing.css")->status, 404);
  });
  w.finish();
  // The page-load handler ran once per reported event, in the order reported.
  EXPECT_EQ(loads, (std::vector<std::string>{"main started local://localhost/index.html",
                                             "main finished local://localhost/index.html"}));
}

// Every kind a window can be sent is answered without failing and reaches
// the record once, in the order sent; what each one does to the record is
// for the tests above.
TEST(WindowMessages, EveryKindIsHandledWithoutFailing) {
  World w;
  w.builder.setup([](fw::App& app) -> fw::Result<void> {
    auto win = main_like(app, "main");
    return win ? fw::Result<void>() : fw::Result<void>(win.error());
  });
  w.build();
  std::vector<K> sent;
  w.then([&] {
    auto m = w.window("main");
    // Walks the enumerator values from 0 through SetEnabled, converting each int back to a kind.
    for (int k = 0; k <= static_cast<int>(K::SetEnabled); ++k) {
      auto kind = static_cast<K>(k);
      fw::MessageArgs args;
      // Kinds that take an argument get one of the matching type; the values are arbitrary but
      // valid.
      switch (kind) {
        case K::SetTitle: case K::SetCursorIcon: case K::ResizeDragWindow: args = std::string("x"); break;
        case K::SetBadgeLabel: args.emplace<std::optional<std::string>>("7"); break;
        case K::SetBadgeCount: args.emplace<std::optional<std::int64_t>>(7); break;
        case K::SetSize: args.emplace<fw::Size>(fw::LogicalSize{400, 300}); break;
        case K::SetMinSize: case K::SetMaxSize: args.emplace<std::optional<fw::Size>>(fw::LogicalSize{1, 1}); break;
        case K::SetPosition: case K::SetCursorPosition: case K::MonitorFromPoint: case K::SetTrafficLightPosition:
          args.emplace<fw::Position>(fw::LogicalPosition{1, 2});
          break;
        // Minimum width and height of 100 with no other limits; the min_inner_size check after the
        // loop reads them back.
        case K::SetSizeConstraints: args = fw::SizeConstraints{100.0, 100.0, {}, {}}; break;
        case K::SetTheme: args.emplace<std::optional<fw::Theme>>(fw::Theme::Light); break;
        case K::SetTitleBarStyle: args = fw::TitleBarStyle::Transparent; break;
        case K::SetProgressBar: args = fw::ProgressBarState{fw::ProgressBarStatus::Normal, 50}; break;
        case K::SetBackgroundColor: args.emplace<std::optional<fw::Color>>(fw::Color{1, 2, 3, 4}); break;
        case K::RequestUserAttention: args.emplace<std::optional<fw::UserAttentionType>>(fw::UserAttentionType::Critical); break;
        default:
          // Any other kind whose name starts with "Set" takes a bool; the rest get empty
          // arguments.
          if (std::string_view(fw::to_string(kind)).starts_with("Set")) args = true;
      }
      sent.push_back(kind);
      // is_query() picks query() or send(), since each one refuses the other kind.
      if (fw::is_query(kind)) {
        EXPECT_TRUE(m.query(kind, args)) << fw::to_string(kind);
      } else {
        EXPECT_TRUE(m.send(kind, args)) << fw::to_string(kind);
      }
    }
  });
  w.finish();
  auto r = w.runtime->window("main");
  // Only a few fields are checked, enough to show that the arguments were read.
  EXPECT_EQ(r->title, "x");
  EXPECT_EQ(r->min_inner_size, (fw::LogicalSize{100, 100}));
  EXPECT_EQ(r->progress.progress, 50u);
  EXPECT_EQ(r->title_bar_style, fw::TitleBarStyle::Transparent);
  // The single ResizeDragWindow message counts as one drag request.
  EXPECT_EQ(r->drag_requests, 1u);
  // Every kind, queries included, appears once and in the order sent.
  EXPECT_EQ(r->messages, sent);
}

}  // namespace
