// The window-state plugin in an app on the shell, over macsim's window server:
// what comes back of a saved state when the app starts with its window hidden
// and shows it later, as the app does, and what the file holds at the end.
// The shell's loop owns the process, so each scenario runs in a child.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "framework/core/app.hpp"
#include "framework/plugins/window_state_plugin.hpp"
#include "linux_system/system_driver.hpp"
#include "macsim/driver.hpp"
#include "tests/zorv/child.hpp"
#include "zorv/bridge/bridge.hpp"
#include "zorv/runtime/shell_runtime.hpp"

namespace {

namespace driver = macsim::driver;
namespace ws = fw::plugins::window_state;
using K = fw::WindowMessageKind;
using zorv::testing::Report;

class OnePage : public fw::Assets {
 public:
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const override {
    if (key != "/index.html") return std::nullopt;
    const std::string page = "<!doctype html><title>window state</title>";
    return std::vector<std::uint8_t>(page.begin(), page.end());
  }
  std::vector<std::string> iter() const override { return {"/index.html"}; }
  std::vector<std::string> csp_hashes(std::string_view) const override { return {}; }
};

// A step of a scenario: runs on the main thread while the loop is idle, with
// the app and its window "main".
using Step = std::function<void(const fw::App&, const fw::Window&, const Report&)>;

// What the window is, as the shell answers and as the window server has it.
std::string state_of(const fw::Window& w) {
  auto flag = [&](K kind) {
    auto answer = w.query(kind);
    return answer && std::get<bool>(*answer) ? "1" : "0";
  };
  std::string phase = "?";
  if (auto handle = w.query(K::WindowHandle)) {
    id view = reinterpret_cast<id>(static_cast<std::uintptr_t>(std::get<std::uint64_t>(*handle)));
    id window = msg_send<id>(view, objc::sel<"window">());
    phase = std::to_string(static_cast<int>(driver::full_screen_record(window).phase));
  }
  return std::string("visible=") + flag(K::IsVisible) + " fullscreen=" + flag(K::IsFullscreen) +
         " phase=" + phase + " maximized=" + flag(K::IsMaximized);
}

// Steps that let the window server's full-screen animation end.
Step animation_ends() {
  return [](const fw::App&, const fw::Window&, const Report&) {
    driver::advance_clock(driver::kFullScreenAnimationSeconds);
  };
}
Step report_state(const std::string& name) {
  return [name](const fw::App&, const fw::Window& w, const Report& r) { r.line(name + ": " + state_of(w)); };
}

class WindowStateOnTheShell : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string tmpl = (std::filesystem::temp_directory_path() / "window-state-shell-XXXXXX").string();
    std::vector<char> buffer(tmpl.begin(), tmpl.end());
    buffer.push_back('\0');
    root_ = ::mkdtemp(buffer.data());
    ASSERT_FALSE(root_.empty());
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::filesystem::path file() const { return root_ / "com.example.shell" / ".window-state.json"; }
  void save(const std::string& main_entry) {
    std::filesystem::create_directories(file().parent_path());
    std::ofstream(file()) << R"({"main": )" << main_entry << "}";
  }
  ws::WindowState saved() const { return ws::load(file()).value().at("main"); }

  // Runs the app in a child: its setup makes window "main" hidden, as the
  // app's own does; the steps run one per idle turn, then the app exits.
  zorv::testing::ChildResult run(std::vector<Step> steps) {
    return zorv::testing::run_in_child([&](const Report& report) {
      ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
      driver::reset();
      driver::use_virtual_clock();
      driver::set_stall_limit(5);
      linux_system::prepare_machine();  // 1920 x 1080 under a 25-point menu bar
      objc::AutoreleasePool pool;
      zorv::runtime::Options options;
      options.automation_from_env = false;
      options.system = linux_system::system_driver();
      auto runtime = std::make_shared<zorv::runtime::ShellRuntime>(std::move(options));

      fw::plugins::WindowStatePlugin::Options flags{ws::kAll & ~ws::kVisible};
      fw::Builder builder;
      builder.runtime(runtime);
      builder.plugin(std::make_shared<fw::plugins::WindowStatePlugin>(flags));
      std::optional<fw::App> app;
      builder.setup([](fw::App& a) -> fw::Result<void> {
        auto w = fw::WebviewWindowBuilder(a, "main", fw::WebviewUrl::app("index.html"))
                     .title("Ostrel")
                     .inner_size(1280, 820)
                     .min_inner_size(960, 600)
                     .visible(false)
                     .build();
        if (!w) return w.error();
        return {};
      });
      fw::Context ctx;
      ctx.config.product_name = "Ostrel";
      ctx.config.version = "0.1.0";
      ctx.config.identifier = "com.example.shell";
      ctx.assets = std::make_unique<OnePage>();
      auto built = builder.build(std::move(ctx));
      if (!built) {
        report.line("build failed: " + built.error().message);
        return;
      }
      app.emplace(std::move(built).value());
      std::vector<std::function<void()>> script;
      for (auto& step : steps) {
        script.push_back([&app, &report, &runtime, step] {
          auto w = app->get_window("main");
          if (!w) {
            report.line("no window main");
            return;
          }
          step(*app, *w, report);
          // A whole pass of the loop follows, as work arriving from outside
          // brings one, so the events the step caused are delivered before
          // the next step.
          if (runtime->proxy()->send_event(fw::UserEvent{[] {}})) std::abort();
        });
      }
      script.push_back([&app] { app->exit(0); });
      driver::set_idle_script(std::move(script));
      const int status = app->run_return({});
      report.line("run answered " + std::to_string(status));
    });
  }

  static Step show() {
    return [](const fw::App&, const fw::Window& w, const Report&) { (void)w.show(); };
  }

  std::filesystem::path root_;
};

std::vector<std::string> with_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  return out;
}

// A saved full screen comes back once the window is shown, not while it is
// hidden (where the window server would ignore it); the shell answers the
// state the window is in all along, the maximize toggle works once full screen
// is left, and the file at the end holds what the window was.
TEST_F(WindowStateOnTheShell, ASavedFullScreenComesBackWhenTheWindowIsShown) {
  struct Case {
    bool maximized;
    const char* after_leaving;  // the window once full screen is left
  };
  for (const Case c : {Case{false, "visible=1 fullscreen=0 phase=0 maximized=0"},
                       Case{true, "visible=1 fullscreen=0 phase=0 maximized=1"}}) {
    SCOPED_TRACE(c.maximized);
    save(std::string(R"({"width": 1000, "height": 700, "x": 100, "y": 100, "maximized": )") +
         (c.maximized ? "true" : "false") + R"(, "visible": true, "decorated": true, "fullscreen": true})");
    const auto child = run({
        animation_ends(),
        report_state("hidden"),
        show(),
        animation_ends(),
        report_state("shown"),
        [](const fw::App&, const fw::Window& w, const Report&) { (void)w.send(K::SetFullscreen, false); },
        animation_ends(),
        report_state("left"),
        [](const fw::App&, const fw::Window& w, const Report&) {
          auto maximized = w.is_maximized();
          (void)(maximized && *maximized ? w.unmaximize() : w.maximize());
        },
        report_state("toggled"),
    });
    ASSERT_TRUE(child.exited) << child.text();
    const auto lines = child.lines;
    EXPECT_EQ(with_prefix(lines, "hidden"),
              std::vector<std::string>{"hidden: visible=0 fullscreen=0 phase=0 maximized=" +
                                       std::string(c.maximized ? "1" : "0")})
        << child.text();
    EXPECT_EQ(with_prefix(lines, "shown"), std::vector<std::string>{"shown: visible=1 fullscreen=1 phase=2 maximized=0"})
        << child.text();
    EXPECT_EQ(with_prefix(lines, "left"), std::vector<std::string>{std::string("left: ") + c.after_leaving})
        << child.text();
    EXPECT_EQ(with_prefix(lines, "toggled"),
              std::vector<std::string>{std::string("toggled: visible=1 fullscreen=0 phase=0 maximized=") +
                                       (c.maximized ? "0" : "1")})
        << child.text();
    const ws::WindowState at_end = saved();
    EXPECT_FALSE(at_end.fullscreen);
    EXPECT_EQ(at_end.maximized, !c.maximized);
    EXPECT_EQ(at_end.width, 1000);
    EXPECT_EQ(at_end.height, 700);
    EXPECT_EQ(at_end.x, 100);
    EXPECT_EQ(at_end.y, 100);
  }
}

// The same start quit while still in full screen: the file says so.
TEST_F(WindowStateOnTheShell, QuittingInTheRestoredFullScreenKeepsIt) {
  save(R"({"width": 1000, "height": 700, "x": 100, "y": 100, "maximized": false, "visible": true,)"
       R"( "decorated": true, "fullscreen": true})");
  const auto child = run({show(), animation_ends(), report_state("shown")});
  ASSERT_TRUE(child.exited) << child.text();
  EXPECT_EQ(with_prefix(child.lines, "shown"),
            std::vector<std::string>{"shown: visible=1 fullscreen=1 phase=2 maximized=0"})
      << child.text();
  const ws::WindowState at_end = saved();
  EXPECT_TRUE(at_end.fullscreen);
  EXPECT_EQ(at_end, (ws::WindowState{1000, 700, 100, 100, false, true, true, true}));
}

// A window saved maximized comes back maximized over its normal placement, and
// a run without any action of the user keeps that placement in the file.
TEST_F(WindowStateOnTheShell, TheNormalPlacementOfAMaximizedWindowSurvivesARunWithoutUserAction) {
  save(R"({"width": 1000, "height": 700, "x": 100, "y": 100, "maximized": true, "visible": true,)"
       R"( "decorated": true, "fullscreen": false})");
  const auto child = run({report_state("hidden"), show(), report_state("shown")});
  ASSERT_TRUE(child.exited) << child.text();
  EXPECT_EQ(with_prefix(child.lines, "shown"),
            std::vector<std::string>{"shown: visible=1 fullscreen=0 phase=0 maximized=1"})
      << child.text();
  EXPECT_EQ(saved(), (ws::WindowState{1000, 700, 100, 100, true, true, true, false})) << child.text();

  // And un-maximizing then lands there.
  const auto again = run({show(),
                          [](const fw::App&, const fw::Window& w, const Report&) { (void)w.unmaximize(); },
                          [](const fw::App&, const fw::Window& w, const Report& r) {
                            auto size = w.inner_size();
                            auto at = w.outer_position();
                            if (size && at) {
                              r.line("normal: " + std::to_string(size->width) + "x" + std::to_string(size->height) +
                                     " at " + std::to_string(at->x) + "," + std::to_string(at->y));
                            }
                          }});
  ASSERT_TRUE(again.exited) << again.text();
  EXPECT_EQ(with_prefix(again.lines, "normal"), std::vector<std::string>{"normal: 1000x700 at 100,100"})
      << again.text();
}

}  // namespace
