/*
 * Keeps each window's placement in a Store that is loaded from the file at setup, updated by
 * observe on window resizes, moves and close requests, and written out on close requests and at
 * app exit. A restore plans from the saved state and the window's displays, then applies
 * decorations, size, position, maximize and visibility at once, and holds full screen back until
 * the window is visible. Two per-label sets of state under pending_mutex_ link restoring to
 * observing: settling_ keeps event observations from saving the restore's own steps, and
 * fullscreen_on_show_ keeps a full screen waiting.
 */
#include "framework/plugins/window_state_plugin.hpp"

#include <cmath>
#include <cstdio>

#include "framework/js/page_scripts.hpp"

namespace fw::plugins {

using namespace window_state;

namespace {

// A failed query gives the fallback, so an unreadable visibility counts as visible and an
// unreadable maximized state as not maximized.
bool flag_or(const Result<bool>& r, bool fallback) { return r ? *r : fallback; }

// A failed query, or an answer that is not a bool, gives none, and the caller picks the default.
std::optional<bool> query_flag(const Window& window, WindowMessageKind kind) {
  auto answer = window.query(kind);
  if (!answer) return std::nullopt;
  if (const bool* b = std::get_if<bool>(&*answer)) return *b;
  return std::nullopt;
}

// What the window looks like now; none when it cannot be asked (gone).
std::optional<Observed> look_at(const Window& window) {
  auto size = window.inner_size();
  auto scale = window.scale_factor();
  auto position = window.outer_position();
  if (!size || !scale || !position) return std::nullopt;
  Observed o;
  LogicalSize logical = to_logical(Size{*size}, *scale);
  o.width = logical.width;
  o.height = logical.height;
  o.x = position->x;
  o.y = position->y;
  o.maximized = flag_or(window.is_maximized(), false);
  o.minimized = flag_or(window.is_minimized(), false);
  o.visible = flag_or(window.is_visible(), true);
  o.fullscreen = query_flag(window, WindowMessageKind::IsFullscreen).value_or(false);
  o.decorated = query_flag(window, WindowMessageKind::IsDecorated).value_or(true);
  return o;
}

// Each reported monitor becomes an Area with its physical origin, size and scale. A failed query
// or an answer of another type gives an empty list, which plan_restore treats as no display known.
std::vector<Area> displays_of(const Window& window) {
  std::vector<Area> areas;
  auto answer = window.query(WindowMessageKind::AvailableMonitors);
  if (!answer) return areas;
  if (const auto* monitors = std::get_if<std::vector<Monitor>>(&*answer)) {
    for (const auto& m : *monitors) {
      areas.push_back(Area{m.position.x, m.position.y, m.size.width, m.size.height, m.scale_factor});
    }
  }
  return areas;
}

}  // namespace

// With no data directory path_ stays empty: close and exit then write nothing, and write() reports
// an error to a script that asks to save.
Result<void> WindowStatePlugin::setup(App& app, const nlohmann::json*) {
  auto dir = app.app_data_dir();
  if (!dir) return {};  // nowhere to keep the file: nothing is saved or restored
  path_ = (*dir / options_.filename).string();
  auto loaded = load(*path_);
  // A file that cannot be read or parsed restores nothing; the next save
  // replaces it.
  store_.replace(loaded ? std::move(*loaded) : StateMap{});
  return {};
}

namespace {

// Whether the window has reached the end state of its restore.
bool reached(const Observed& o, const std::optional<std::pair<double, double>>& size,
             const std::optional<std::pair<std::int32_t, std::int32_t>>& position, bool maximized) {
  // A maximized restore is done once the window reports maximized, whatever its size. Otherwise a
  // maximized, minimized or full-screen window has not arrived; sizes match within one logical
  // point (800.4 against 800 matches, 801 does not), and positions must match exactly.
  if (maximized) return o.maximized;
  if (o.maximized || o.minimized || o.fullscreen) return false;
  if (size && (std::abs(o.width - size->first) >= 1 || std::abs(o.height - size->second) >= 1)) return false;
  if (position && (o.x != position->first || o.y != position->second)) return false;
  return true;
}

}  // namespace

// While a restore is settling, an event observation that has not reached the plan drops size,
// position and maximized from flags, so the saved placement survives the steps. An observation
// that is not from an event, or one that reaches the plan, ends the settling and keeps every flag.
void WindowStatePlugin::observe(const Window& window, std::uint32_t flags, bool settling) {
  auto o = look_at(window);
  if (!o) return;
  const std::string& label = window.label();
  {
    std::lock_guard lock(pending_mutex_);
    auto it = settling_.find(label);
    if (it != settling_.end()) {
      if (settling && !reached(*o, it->second.size, it->second.position, it->second.maximized)) {
        // A step of the restore: the placement saved stays the one to keep.
        flags &= ~(kSize | kPosition | kMaximized);
      } else {
        settling_.erase(it);
      }
    }
    // A window never shown since its restore has no full screen of its own:
    // the saved one still waits for it.
    if (fullscreen_on_show_.count(label)) flags &= ~kFullscreen;
  }
  store_.update(label, *o, flags);
}

// The pending check and the erase take the lock separately, and is_visible is asked without
// holding it. The request goes out only for a window that reports itself visible; a failed send is
// ignored.
void WindowStatePlugin::enter_fullscreen_if_shown(const Window& window) const {
  {
    std::lock_guard lock(pending_mutex_);
    if (!fullscreen_on_show_.count(window.label())) return;
  }
  auto visible = window.is_visible();
  if (!visible || !*visible) return;
  {
    std::lock_guard lock(pending_mutex_);
    fullscreen_on_show_.erase(window.label());
  }
  (void)window.send(WindowMessageKind::SetFullscreen, true);
}

// The store is copied under its own lock, and the file is written from that copy.
Result<void> WindowStatePlugin::write() const {
  if (!path_) return make_error("the app has no data directory for the window state");
  return save(*path_, store_.snapshot());
}

Result<void> WindowStatePlugin::save_window_state(const App& app, std::uint32_t flags) {
  // settling is false, so each window's current placement is kept and any restore still settling
  // for it ends.
  for (const auto& w : app.windows()) observe(w, flags, false);
  return write();
}

Result<void> WindowStatePlugin::restore_state(const Window& window, std::uint32_t flags) const {
  auto saved = store_.get(window.label());
  if (!saved) return {};
  Restore r = plan_restore(*saved, flags, displays_of(window));
  // Each failure is the window's own (gone, or a runtime without that
  // operation); what can be applied is.
  const bool maximize = r.maximized && *r.maximized;
  // Settling is recorded before any call that moves the window, so the Resized and Moved events
  // those calls raise already find it.
  if (r.size || r.position || maximize) {
    std::lock_guard lock(pending_mutex_);
    settling_[window.label()] = Settling{r.size, r.position, maximize};
  }
  if (r.decorated) (void)window.send(WindowMessageKind::SetDecorations, *r.decorated);
  if (r.size) (void)window.set_size(LogicalSize{r.size->first, r.size->second});
  if (r.position) (void)window.set_position(PhysicalPosition{r.position->first, r.position->second});
  if (maximize) (void)window.maximize();
  if (r.visible) (void)(*r.visible ? window.show() : window.hide());
  // A saved false clears any pending full screen. A saved true queues it and enters it at once
  // when the window is already visible; otherwise a later window event enters it.
  if (r.fullscreen) {
    {
      std::lock_guard lock(pending_mutex_);
      if (*r.fullscreen) {
        fullscreen_on_show_.insert(window.label());
      } else {
        fullscreen_on_show_.erase(window.label());
      }
    }
    if (*r.fullscreen) enter_fullscreen_if_shown(window);
  }
  return {};
}

void WindowStatePlugin::on_window_created(const Window& window) { (void)restore_state(window, options_.flags); }

void WindowStatePlugin::on_window_event(const Window& window, const WindowEvent& event) {
  // Clearing the pending state of a destroyed window means a later window with the same label
  // starts with none.
  if (event.as<WindowEvent::Destroyed>()) {
    std::lock_guard lock(pending_mutex_);
    settling_.erase(window.label());
    fullscreen_on_show_.erase(window.label());
    return;
  }
  // Showing a window makes it key: its full screen, when one waits, comes now.
  enter_fullscreen_if_shown(window);
  // Resizes and moves may be steps of a restore; a close request takes the final placement without
  // settling and writes the file at once, ignoring a failed write.
  if (event.as<WindowEvent::Resized>() || event.as<WindowEvent::Moved>()) {
    observe(window, options_.flags, true);
  } else if (event.as<WindowEvent::CloseRequested>()) {
    observe(window, options_.flags, false);
    if (path_) (void)write();
  }
}

void WindowStatePlugin::on_run_event(const App& app, const RunEvent& event) {
  // Either event saves every window, so the file can be written twice at exit; failures are
  // ignored.
  if (event.as<RunEvent::ExitRequested>() || event.as<RunEvent::Exit>()) {
    if (path_) (void)save_window_state(app, options_.flags);
  }
}

// False only for commands this plugin does not own. Every owned command resolves or rejects the
// invocation exactly once.
bool WindowStatePlugin::on_invoke(Invoke& invoke, std::string_view command) {
  if (command == "filename") {
    invoke.resolver.resolve(options_.filename);
    return true;
  }
  if (command != "save_window_state" && command != "restore_state") return false;
  auto flags = invoke.arg<std::uint32_t>("flags");
  if (!flags) {
    invoke.resolver.reject(flags.error().message);
    return true;
  }
  Result<void> r;
  if (command == "save_window_state") {
    r = save_window_state(invoke.app(), *flags);
  } else {
    // A given label picks that window, otherwise the calling window; failing to find either
    // rejects.
    auto label = invoke.optional_arg<std::string>("label");
    if (!label) {
      invoke.resolver.reject(label.error().message);
      return true;
    }
    std::optional<Window> window;
    if (*label) {
      window = invoke.app().get_window(**label);
      if (!window) {
        invoke.resolver.reject("no window labelled " + **label);
        return true;
      }
    } else if (auto w = invoke.window()) {
      window = *w;
    } else {
      invoke.resolver.reject(w.error().message);
      return true;
    }
    r = restore_state(*window, *flags);
  }
  if (r) {
    invoke.resolver.resolve(nullptr);
  } else {
    invoke.resolver.reject(r.error().message);
  }
  return true;
}

std::string_view WindowStatePlugin::page_script() { return fw::page_scripts::window_state; }

}  // namespace fw::plugins
