// What the window tests share: a platform with one screen, the application
// and its loop, window creation with test defaults, and a handler that keeps
// each delivered window and device event as a short line ("a: Focused(true)",
// "device: MouseWheel { ... }"), the window named by the label it was given.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "macsim/driver.hpp"
#include "tests/zorv/loop_support.hpp"
#include "zorv/app_state.hpp"
#include "zorv/bridge/bridge.hpp"
#include "zorv/window.hpp"

namespace zorv::testing {

class WindowEvents final : public EventHandler {
 public:
  WindowEvents(std::vector<std::string>& out, std::map<std::uintptr_t, std::string>& labels)
      : out_(out), labels_(labels) {}
  std::string debug_text() const override { return "WindowEvents"; }
  void handle_nonuser_event(StaticEvent event, ControlFlow& control_flow) override {
    // A wake-up far ahead, new at every call so that each pass re-dates the
    // loop's timer there: the loop turns only when something happens, and
    // goes idle in between.
    control_flow = ControlFlow::WaitUntil{Instant::now() + std::chrono::hours(1000) + std::chrono::nanoseconds(++calls_)};
    if (on_event) on_event(event);
    if (const auto* w = std::get_if<StaticEvent::WindowEvent>(&event.value)) {
      out_.push_back(label(w->window_id) + ": " + debug_string(w->event));
    } else if (const auto* d = std::get_if<StaticEvent::DeviceEvent>(&event.value)) {
      out_.push_back("device: " + debug_string(d->event));
    } else if (const auto* r = std::get_if<StaticEvent::RedrawRequested>(&event.value)) {
      out_.push_back(label(r->window_id) + ": RedrawRequested");
    }
  }
  void handle_user_events(ControlFlow&) override {}

  std::function<void(const StaticEvent&)> on_event;

 private:
  std::string label(WindowId id) const {
    auto it = labels_.find(id.value);
    return it == labels_.end() ? debug_string(id) : it->second;
  }
  long calls_ = 0;
  std::vector<std::string>& out_;
  std::map<std::uintptr_t, std::string>& labels_;
};

// The owner drops the window before its delegate (members go in reverse order).
struct TestWindow {
  ObjcRef delegate;
  std::shared_ptr<NativeWindow> native;
  id window() const { return native->ns_window(); }
  id view() const { return native->ns_view(); }
};

class WindowTest : public ::testing::Test {
 protected:
  // The main display: 1440 x 900 points, its visible part below a 25-point menu bar.
  static macsim::driver::ScreenSpec main_screen(double scale) {
    macsim::driver::ScreenSpec spec;
    spec.frame = NSMakeRect(0, 0, 1440, 900);
    spec.visible_frame = NSMakeRect(0, 0, 1440, 875);
    spec.scale = scale;
    return spec;
  }

  void SetUp() override { start(1.0); }
  void TearDown() override { finish(); }

  void start(double scale) {
    macsim::driver::reset();
    macsim::driver::use_virtual_clock();
    display_ = macsim::driver::add_screen(main_screen(scale));
    pool_.emplace();
    loop_.emplace();
    auto handler = std::make_unique<WindowEvents>(events_, labels_);
    handler_ = handler.get();
    AppState::set_callback(std::move(handler));
    // Launching finishes here, so that queued events are delivered from now on.
    macsim::driver::run_app_until_idle();
    events_.clear();
  }
  void finish() {
    windows_.clear();
    AppState::set_callback(nullptr);
    pool_.reset();
    macsim::driver::reset();
    loop_.reset();
    labels_.clear();
    events_.clear();
  }

  static WindowAttributes attributes() {
    WindowAttributes a;
    a.title = "test";
    return a;
  }

  // Creates a window, gives it a label in the event lines, and keeps it for the test.
  TestWindow& create(const std::string& label, WindowAttributes a = attributes(), PlatformWindowAttributes p = {}) {
    auto result = NativeWindow::create(std::move(a), std::move(p));
    auto* created = std::get_if<CreatedWindow>(&result);
    if (created == nullptr) {
      ADD_FAILURE() << std::get<OsError>(result);
      std::abort();
    }
    labels_[created->window->window_id().value] = label;
    windows_.push_back(std::make_unique<TestWindow>(TestWindow{std::move(created->delegate), std::move(created->window)}));
    return *windows_.back();
  }

  // Runs the application until it is idle, then answers the event lines
  // delivered since the last call.
  std::vector<std::string> flush() {
    macsim::driver::run_app_until_idle();
    return take();
  }
  std::vector<std::string> take() { return std::exchange(events_, {}); }

  CGDirectDisplayID display_ = 0;
  std::optional<objc::AutoreleasePool> pool_;
  std::optional<Loop> loop_;
  WindowEvents* handler_ = nullptr;
  std::vector<std::string> events_;
  std::map<std::uintptr_t, std::string> labels_;
  std::vector<std::unique_ptr<TestWindow>> windows_;
};

}  // namespace zorv::testing
