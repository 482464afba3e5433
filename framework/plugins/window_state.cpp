/*
 * Keeps each labelled window's saved geometry and flags, and reads and writes them as a JSON
 * object. parse accepts an entry only if all eight members are present and valid, and load treats
 * a missing file as no saved state. capture folds a window's observed state into its previous
 * record under a flag mask, and Store applies it to a shared map under a mutex. plan_restore works
 * the other way: it checks a saved record against the current displays and decides which values to
 * apply.
 */
#include "framework/plugins/window_state.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include "framework/plugins/fs.hpp"
#include "util/file.hpp"

namespace fw::plugins::window_state {

std::string serialize(const StateMap& states) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [label, s] : states) {
    out[label] = {{"width", s.width},         {"height", s.height},       {"x", s.x},
                  {"y", s.y},                 {"maximized", s.maximized}, {"visible", s.visible},
                  {"decorated", s.decorated}, {"fullscreen", s.fullscreen}};
  }
  // Indents by two spaces. Invalid UTF-8 in a label is replaced rather than throwing, and a final
  // newline ends the file.
  return out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

namespace {

Result<double> size_member(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return make_error(std::string("\"") + key + "\" must be a number");
  double v = it->get<double>();
  // Any finite non-negative number passes, including fractions and zero.
  if (!std::isfinite(v) || v < 0) return make_error(std::string("\"") + key + "\" out of range");
  return v;
}

Result<std::int32_t> position_member(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  // Fractional values such as 10.5 fail this check even though they are numbers.
  if (it == obj.end() || !(it->is_number_integer())) return make_error(std::string("\"") + key + "\" must be an integer");
  // Non-negative integers are stored as unsigned, so these are range-checked as uint64 first. For
  // example, 3000000000 is above the int32 maximum and is rejected here.
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      return make_error(std::string("\"") + key + "\" out of range");
    }
    return static_cast<std::int32_t>(v);
  }
  auto v = it->get<std::int64_t>();
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
    return make_error(std::string("\"") + key + "\" out of range");
  }
  return static_cast<std::int32_t>(v);
}

Result<bool> flag_member(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_boolean()) return make_error(std::string("\"") + key + "\" must be true or false");
  return it->get<bool>();
}

}  // namespace

Result<StateMap> parse(std::string_view text) {
  // With exceptions off, malformed text gives a discarded value instead of throwing.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return make_error("window state: not JSON");
  if (!doc.is_object()) return make_error("window state: not an object");
  StateMap states;
  // A single bad entry fails the whole parse, so no partial map is returned.
  for (const auto& [label, entry] : doc.items()) {
    if (!entry.is_object()) return make_error("window state of \"" + label + "\": not an object");
    WindowState s;
    auto fail = [&](const Error& e) { return make_error("window state of \"" + label + "\": " + e.message); };
    auto w = size_member(entry, "width");
    if (!w) return fail(w.error());
    auto h = size_member(entry, "height");
    if (!h) return fail(h.error());
    auto x = position_member(entry, "x");
    if (!x) return fail(x.error());
    auto y = position_member(entry, "y");
    if (!y) return fail(y.error());
    auto maximized = flag_member(entry, "maximized");
    if (!maximized) return fail(maximized.error());
    auto visible = flag_member(entry, "visible");
    if (!visible) return fail(visible.error());
    auto decorated = flag_member(entry, "decorated");
    if (!decorated) return fail(decorated.error());
    auto fullscreen = flag_member(entry, "fullscreen");
    if (!fullscreen) return fail(fullscreen.error());
    s.width = *w;
    s.height = *h;
    s.x = *x;
    s.y = *y;
    s.maximized = *maximized;
    s.visible = *visible;
    s.decorated = *decorated;
    s.fullscreen = *fullscreen;
    states.emplace(label, s);
  }
  return states;
}

Result<StateMap> load(const std::string& path, std::size_t max_bytes) {
  auto text = util::read_file(path, max_bytes);
  if (!text) {
    const std::error_code& e = text.error();
    // A missing file means nothing has been saved yet, so it gives an empty map rather than an
    // error.
    if (e == std::errc::no_such_file_or_directory) return StateMap{};
    if (e == std::errc::file_too_large) {
      return make_error(path + ": larger than " + std::to_string(max_bytes) + " bytes, not read");
    }
    return make_error(path + ": " + e.message());
  }
  return parse(*text);
}

Result<void> save(const std::string& path, const StateMap& states) {
  return write_file_atomically(path, serialize(states));
}

WindowState capture(const std::optional<WindowState>& previous, const Observed& now, std::uint32_t flags) {
  // A label seen for the first time starts from WindowState's defaults. Fields the flags do not
  // select keep their previous values.
  WindowState s = previous.value_or(WindowState{});
  // Size and position are recorded only in the normal state, so a maximized, minimized or
  // fullscreen window keeps its earlier geometry. A zero or negative size is also skipped.
  bool normal = !now.maximized && !now.minimized && !now.fullscreen;
  if ((flags & kSize) && normal && now.width > 0 && now.height > 0) {
    s.width = now.width;
    s.height = now.height;
  }
  if ((flags & kPosition) && normal) {
    s.x = now.x;
    s.y = now.y;
  }
  if (flags & kMaximized) s.maximized = now.maximized;
  if (flags & kVisible) s.visible = now.visible;
  if (flags & kDecorations) s.decorated = now.decorated;
  if (flags & kFullscreen) s.fullscreen = now.fullscreen;
  return s;
}

namespace {

// A display whose description can be computed with: a positive, finite scale
// of at most 16 and a non-empty size.
bool sane(const Area& d) {
  // The scale is both a divisor in bounded and a multiplier in title_bar_reachable, so it must be
  // positive and finite.
  return std::isfinite(d.scale_factor) && d.scale_factor > 0 && d.scale_factor <= 16 && d.width > 0 && d.height > 0;
}

// The saved size bounded by the display, in logical points.
std::pair<double, double> bounded(double width, double height, const Area& d) {
  // For example, a display 2560 physical pixels wide at scale 2 is 1280 points wide, so a saved
  // width of 1500 becomes 1280.
  return {std::min(width, d.width / d.scale_factor), std::min(height, d.height / d.scale_factor)};
}

// Whether a window of `size` (logical; none: not known) at (x, y) (physical)
// shows its title bar on `d` as the restore requires. Every value is bounded
// here (positions are 32-bit, sizes at most the display's), so the arithmetic
// in doubles is exact enough and cannot overflow.
bool title_bar_reachable(std::int32_t x, std::int32_t y, std::optional<std::pair<double, double>> size, const Area& d) {
  const double s = d.scale_factor;
  // When the size is not known, kMinVisibleWidth stands in for the window's width.
  const double width = (size ? size->first : kMinVisibleWidth) * s;
  const double left = d.x, top = d.y;
  const double right = left + d.width, bottom = top + d.height;
  // Both the top edge and a title bar of kTitleBarHeight scaled points must lie within the
  // display's height.
  if (y < top || y + kTitleBarHeight * s > bottom) return false;
  // shown is the horizontal overlap between window and display. For example, with a display from 0
  // to 1920 at scale 1 and a window at x 1800 that is 800 wide, shown is min(2600, 1920) -
  // max(1800, 0) = 120.
  const double shown = std::min(static_cast<double>(x) + width, right) - std::max(static_cast<double>(x), left);
  return shown >= std::min(width, kMinVisibleWidth * s);
}

}  // namespace

Restore plan_restore(const WindowState& saved, std::uint32_t flags, const std::vector<Area>& displays) {
  Restore r;
  // Zero, negative or non-finite saved sizes count as no size.
  const bool has_size = std::isfinite(saved.width) && std::isfinite(saved.height) && saved.width > 0 && saved.height > 0;
  std::vector<Area> usable;
  std::copy_if(displays.begin(), displays.end(), std::back_inserter(usable), sane);

  // The display the window comes back on: where its position is restored.
  const Area* on = nullptr;
  bool position = false;
  if (flags & kPosition) {
    // If there are displays but none is usable, position stays false.
    if (displays.empty()) {
      position = true;  // nothing known to check against
    } else {
      // The first usable display, in the given order, that shows the title bar is chosen.
      for (const auto& d : usable) {
        std::optional<std::pair<double, double>> size;
        if (has_size) size = bounded(saved.width, saved.height, d);
        if (title_bar_reachable(saved.x, saved.y, size, d)) {
          on = &d;
          position = true;
          break;
        }
      }
    }
  }
  if (position) r.position = {saved.x, saved.y};

  if ((flags & kSize) && has_size) {
    // Without a display chosen by position, the size is bounded by the first usable display.
    if (on == nullptr && !usable.empty()) on = &usable.front();
    if (on != nullptr) {
      r.size = bounded(saved.width, saved.height, *on);
    } else if (displays.empty() && saved.width <= kMaxUnboundedSize && saved.height <= kMaxUnboundedSize) {
      r.size = {saved.width, saved.height};
    }
  }
  if (flags & kMaximized) r.maximized = saved.maximized;
  if (flags & kDecorations) r.decorated = saved.decorated;
  if (flags & kFullscreen) r.fullscreen = saved.fullscreen;
  if (flags & kVisible) r.visible = saved.visible;
  return r;
}

std::optional<WindowState> Store::get(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = states_.find(label);
  if (it == states_.end()) return std::nullopt;
  // The caller receives a copy, so it is unaffected by later updates.
  return it->second;
}

void Store::replace(StateMap states) {
  std::lock_guard lock(mutex_);
  states_ = std::move(states);
}

void Store::update(const std::string& label, const Observed& now, std::uint32_t flags) {
  std::lock_guard lock(mutex_);
  auto it = states_.find(label);
  std::optional<WindowState> previous;
  if (it != states_.end()) previous = it->second;
  // operator[] inserts a record for a label that has none yet.
  states_[label] = capture(previous, now, flags);
}

StateMap Store::snapshot() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so saving it can happen after the lock is released.
  return states_;
}

}  // namespace fw::plugins::window_state
