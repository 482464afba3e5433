// The framework's runtime over the shell running its own loop with a small
// app: the events the app receives with their values, sleeping while idle,
// and ending with the exit code asked. The loop's state is once per process and its run owns the
// main thread, so every scenario runs in a child process, forked from a
// parent that never made a loop of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "linux_system/system_driver.hpp"
#include "macsim/driver.hpp"
#include "tests/zorv/child.hpp"
#include "zorv/bridge/bridge.hpp"
#include "zorv/main_queue.hpp"
#include "zorv/runtime/shell_runtime.hpp"

namespace {

namespace driver = macsim::driver;
using K = fw::WindowMessageKind;

using zorv::runtime::ShellRuntime;
using zorv::testing::Report;
using AppEvents = std::function<void(ShellRuntime&, const fw::RuntimeEvent&, const Report&)>;

// Runs the runtime's loop with a small app in a child process (the loop owns
// the process's main thread) on macsim's virtual clock and the prepared
// machine. `before` runs with the runtime made and the loop not yet running;
// `on_event` sees every event the runtime reports. The child's last line is
// what `run` answered, unless `after` runs once it has returned.
zorv::testing::ChildResult run_app(const std::function<void(ShellRuntime&, const Report&)>& before,
                                   const AppEvents& on_event,
                                   const std::function<void(ShellRuntime&, const Report&)>& after = nullptr) {
  return zorv::testing::run_in_child([&](const Report& report) {
    driver::reset();
    driver::use_virtual_clock();
    driver::set_stall_limit(5);  // a loop that sleeps for good fails its test
    linux_system::prepare_machine();
    objc::AutoreleasePool pool;
    zorv::runtime::Options options;
    options.automation_from_env = false;
    options.system = linux_system::system_driver();
    ShellRuntime runtime(std::move(options));
    if (before) before(runtime, report);
    const int status =
        runtime.run(fw::App(nullptr), [&](const fw::RuntimeEvent& event) { on_event(runtime, event, report); });
    report.line("run answered " + std::to_string(status));
    if (after) after(runtime, report);
  });
}

// Sends work to the loop the way the framework does, from wherever the caller
// is. A refused send kills the child, which fails its test.
void post(ShellRuntime& runtime, std::function<void()> task) {
  if (runtime.proxy()->send_event(fw::UserEvent{std::move(task)})) std::abort();
}

TEST(ShellRuntimeLoop, TheFirstExitCodeAskedIsTheOneRunAnswers) {
  // The app asks to exit with 3, then with 5, while handling one event; work
  // already on its way asks again with 7 in the same pass.
  const auto child = run_app(
      [](ShellRuntime& runtime, const Report&) { post(runtime, [&runtime] { runtime.exit(7); }); },
      [](ShellRuntime& runtime, const fw::RuntimeEvent& event, const Report&) {
        if (!std::holds_alternative<fw::RuntimeEvent::Ready>(event.kind)) return;
        runtime.exit(3);
        runtime.exit(5);
      });
  ASSERT_TRUE(child.exited) << child.text();
  EXPECT_THAT(child.lines, ::testing::ElementsAre("run answered 3")) << child.text();
}

// With nothing to do the loop sleeps until it is woken, here by work sent
// while it sleeps, instead of turning on and on.
TEST(ShellRuntimeLoop, AnIdleLoopSleepsUntilWorkArrives) {
  const auto child = run_app(
      [](ShellRuntime& runtime, const Report& report) {
        driver::set_idle_script({[&runtime, &report] {
          report.line("slept");
          post(runtime, [&runtime, &report] {
            report.line("woken by the work");
            runtime.exit(0);
          });
        }});
        // A loop that keeps turning without ever sleeping is stopped after a
        // while by an observer of the main run loop.
        struct Guard {
          ShellRuntime* runtime;
          const Report* report;
          int turns = 0;
        };
        static Guard guard{&runtime, &report};
        CFRunLoopObserverContext context{};
        context.info = &guard;
        CFRunLoopObserverRef observer = CFRunLoopObserverCreate(
            nullptr, kCFRunLoopBeforeWaiting, true, 0,
            [](CFRunLoopObserverRef, CFRunLoopActivity, void* info) {
              auto* g = static_cast<Guard*>(info);
              if (++g->turns != 100) return;
              g->report->line("never slept");
              g->runtime->exit(9);
            },
            &context);
        CFRunLoopAddObserver(CFRunLoopGetMain(), observer, kCFRunLoopCommonModes);
      },
      [](ShellRuntime&, const fw::RuntimeEvent&, const Report&) {});
  ASSERT_TRUE(child.exited) << child.text();
  EXPECT_THAT(child.lines, ::testing::ElementsAre("slept", "woken by the work", "run answered 0")) << child.text();
}

// What AppKit tells the shell reaches the app with its values: a dock click
// with whether a window is visible, and which window gained or lost focus;
// the loop's start reaches it once.
TEST(ShellRuntimeLoop, DockClicksAndFocusChangesReachTheAppWithTheirValues) {
  std::map<fw::WindowId, std::string> labels;
  std::map<std::string, fw::WindowId> ids;
  const auto child = run_app(
      [&labels, &ids](ShellRuntime& runtime, const Report& report) {
        const auto message = [&runtime, &ids](const std::string& label, K kind) {
          runtime.handle_window_message(ids.at(label), fw::WindowMessage::command(kind, {}));
        };
        const auto dock_click = [&report] {
          report.line("dock click");
          driver::click_dock_icon();
        };
        driver::set_idle_script({
            [&runtime, &labels, &ids] {
              // The app makes two hidden windows once the loop runs.
              post(runtime, [&runtime, &labels, &ids] {
                for (const std::string label : {"a", "b"}) {
                  fw::PendingWindow p;
                  p.window.label = label;
                  p.window.inner_size = fw::LogicalSize{400, 300};
                  p.window.visible = false;
                  p.url = "local://localhost/index.html";
                  auto id = runtime.create_window(std::move(p));
                  if (!id) std::abort();
                  labels[*id] = label;
                  ids[label] = *id;
                }
              });
            },
            dock_click,
            [&report, message] {
              report.line("show a");
              message("a", K::Show);
              message("a", K::SetFocus);
            },
            dock_click,
            [&report, message] {
              report.line("focus b");
              message("b", K::Show);
              message("b", K::SetFocus);
            },
            [&runtime] { post(runtime, [&runtime] { runtime.exit(0); }); },
        });
      },
      [&labels](ShellRuntime&, const fw::RuntimeEvent& event, const Report& report) {
        if (std::holds_alternative<fw::RuntimeEvent::Ready>(event.kind)) {
          report.line("ready");
        } else if (const auto* r = std::get_if<fw::RuntimeEvent::Reopen>(&event.kind)) {
          report.line(r->has_visible_windows ? "reopen, a window is visible" : "reopen, no window is visible");
        } else if (const auto* w = std::get_if<fw::RuntimeEvent::Window>(&event.kind)) {
          if (const auto* f = std::get_if<fw::WindowEvent::Focused>(&w->event.kind)) {
            report.line(labels.at(w->id) + (f->focused ? " focused" : " unfocused"));
          }
        }
      });
  ASSERT_TRUE(child.exited) << child.text();
  std::vector<std::string> reopens, focus;
  for (const auto& line : child.lines) {
    if (line.rfind("reopen", 0) == 0) reopens.push_back(line);
    if (line.find("focused") != std::string::npos) focus.push_back(line);
  }
  EXPECT_THAT(reopens, ::testing::ElementsAre("reopen, no window is visible", "reopen, a window is visible"))
      << child.text();
  EXPECT_THAT(focus, ::testing::ElementsAre("a focused", "a unfocused", "b focused")) << child.text();
  // Ready once, at the start, however many batches follow.
  EXPECT_EQ(child.lines.front(), "ready") << child.text();
  EXPECT_EQ(std::count(child.lines.begin(), child.lines.end(), "ready"), 1) << child.text();
  EXPECT_EQ(child.lines.back(), "run answered 0") << child.text();
}

// What a window and the system go through reaches the app with its values:
// the new size and place, the scale of a display, the system's appearance,
// and every link the system asks the app to open.
TEST(ShellRuntimeLoop, WindowChangesAndOpenedLinksReachTheAppWithTheirValues) {
  fw::WindowId main = 0;
  const auto child = run_app(
      [&main](ShellRuntime& runtime, const Report& report) {
        const auto tell = [&runtime, &main](K kind, fw::MessageArgs args) {
          runtime.handle_window_message(main, fw::WindowMessage::command(kind, std::move(args)));
        };
        const auto step = [&report](const char* text, std::function<void()> act) {
          return [&report, text, act = std::move(act)] {
            report.line(text);
            act();
          };
        };
        driver::set_idle_script({
            step("make", [&runtime, &main] {
              post(runtime, [&runtime, &main] {
                fw::PendingWindow p;
                p.window.label = "main";
                p.window.inner_size = fw::LogicalSize{400, 300};
                p.window.position = fw::LogicalPosition{10, 40};
                p.url = "local://localhost/index.html";
                auto id = runtime.create_window(std::move(p));
                if (!id) std::abort();
                main = *id;
              });
            }),
            step("resize", [tell] { tell(K::SetSize, fw::Size{fw::LogicalSize{500, 350}}); }),
            step("move", [tell] { tell(K::SetPosition, fw::Position{fw::LogicalPosition{120, 200}}); }),
            step("dark", [] { linux_system::system_driver()->set_system_dark(true); }),
            step("scale", [] { driver::set_screen_scale(CGMainDisplayID(), 2); }),
            step("open", [] {
              linux_system::system_driver()->open_urls({"ostrel://one", "https://ostrelhq.com/two"});
            }),
            [&runtime] { post(runtime, [&runtime] { runtime.exit(0); }); },
        });
      },
      [](ShellRuntime&, const fw::RuntimeEvent& event, const Report& report) {
        if (const auto* o = std::get_if<fw::RuntimeEvent::Opened>(&event.kind)) {
          std::string line = "opened";
          for (const auto& url : o->urls) line += " " + url;
          report.line(line);
          return;
        }
        const auto* w = std::get_if<fw::RuntimeEvent::Window>(&event.kind);
        if (w == nullptr) return;
        std::visit(
            [&report](const auto& e) {
              using E = std::decay_t<decltype(e)>;
              if constexpr (std::is_same_v<E, fw::WindowEvent::Resized>) {
                report.line("resized " + std::to_string(e.size.width) + "x" + std::to_string(e.size.height));
              } else if constexpr (std::is_same_v<E, fw::WindowEvent::Moved>) {
                report.line("moved " + std::to_string(e.position.x) + "," + std::to_string(e.position.y));
              } else if constexpr (std::is_same_v<E, fw::WindowEvent::ThemeChanged>) {
                report.line(std::string("theme ") + std::string(fw::to_string(e.theme)));
              } else if constexpr (std::is_same_v<E, fw::WindowEvent::ScaleFactorChanged>) {
                report.line("scale " + std::to_string(e.scale_factor) + " " + std::to_string(e.new_inner_size.width) +
                            "x" + std::to_string(e.new_inner_size.height));
              }
            },
            w->event.kind);
      });
  ASSERT_TRUE(child.exited) << child.text();
  EXPECT_THAT(child.lines, ::testing::IsSupersetOf({"resized 500x350", "moved 120,200", "theme dark",
                                                    "scale 2.000000 1000x700",
                                                    "opened ostrel://one https://ostrelhq.com/two"}))
      << child.text();
  EXPECT_EQ(child.lines.back(), "run answered 0") << child.text();
}

// A proxy may be asked for from any thread, before, while and after the loop
// runs. Its work reaches the loop while it runs; once the loop has ended, a
// send hands the event back.
TEST(ShellRuntimeLoop, ProxiesFromBeforeDuringAndAfterTheLoop) {
  std::shared_ptr<fw::EventLoopProxy> early;
  const auto child = run_app(
      [&early](ShellRuntime& runtime, const Report& report) {
        early = runtime.proxy();
        if (early->send_event(fw::UserEvent{[&report] { report.line("work of a proxy made before the loop"); }})) {
          std::abort();
        }
      },
      [](ShellRuntime& runtime, const fw::RuntimeEvent& event, const Report& report) {
        if (!std::holds_alternative<fw::RuntimeEvent::Ready>(event.kind)) return;
        std::thread([&runtime, &report] {
          auto proxy = runtime.proxy();
          if (proxy->send_event(fw::UserEvent{[&runtime, &report] {
                report.line("work of a proxy made on another thread");
                runtime.exit(0);
              }})) {
            std::abort();
          }
        }).join();
      },
      [&early](ShellRuntime& runtime, const Report& report) {
        const auto back = [](fw::EventLoopProxy& proxy) {
          return proxy.send_event(fw::UserEvent{[] { std::abort(); }}).has_value() ? "handed back" : "kept";
        };
        report.line(std::string("after the loop, a proxy made before: ") + back(*early));
        std::shared_ptr<fw::EventLoopProxy> late;
        std::thread([&runtime, &late] { late = runtime.proxy(); }).join();
        report.line(std::string("after the loop, a proxy made after: ") + back(*late));
      });
  ASSERT_TRUE(child.exited) << child.text() << "signal " << child.signal;
  EXPECT_THAT(child.lines, ::testing::ElementsAre("work of a proxy made before the loop",
                                                  "work of a proxy made on another thread", "run answered 0",
                                                  "after the loop, a proxy made before: handed back",
                                                  "after the loop, a proxy made after: handed back"))
      << child.text();
}

// Another thread may hand the main thread work of its own through the main
// queue while the loop sleeps; an exit asked there ends the loop.
TEST(ShellRuntimeLoop, AnExitAskedFromMainQueueWorkOfAnotherThreadEndsTheSleepingLoop) {
  const auto child = run_app(
      [](ShellRuntime& runtime, const Report& report) {
        driver::set_idle_script({[&runtime, &report] {
          report.line("slept");
          std::thread([&runtime] { zorv::run_on_main_async([&runtime] { runtime.exit(4); }); }).join();
        }});
      },
      [](ShellRuntime&, const fw::RuntimeEvent&, const Report&) {});
  ASSERT_TRUE(child.exited) << child.text();
  EXPECT_THAT(child.lines, ::testing::ElementsAre("slept", "run answered 4")) << child.text();
}

}  // namespace
