#include "framework/plugins/window_state.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>

#include "framework/plugins/fs.hpp"

namespace fw::plugins::window_state {

std::string serialize(const StateMap& states) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [label, s] : states) {
    out[label] = {{"width", s.width},         {"height", s.height},       {"x", s.x},
                  {"y", s.y},                 {"maximized", s.maximized}, {"visible", s.visible},
                  {"decorated", s.decorated}, {"fullscreen", s.fullscreen}};
  }
  return out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

namespace {

Result<double> size_member(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return make_error(std::string("\"") + key + "\" must be a number");
  double v = it->get<double>();
  if (!std::isfinite(v) || v < 0) return make_error(std::string("\"") + key + "\" out of range");
  return v;
}

Result<std::int32_t> position_member(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !(it->is_number_integer())) return make_error(std::string("\"") + key + "\" must be an integer");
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
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return make_error("window state: not JSON");
  if (!doc.is_object()) return make_error("window state: not an object");
  StateMap states;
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

Result<StateMap> load(const std::string& path) {
  auto text = read_file(path);
  if (!text) {
    if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return StateMap{};
    return text.error();
  }
  return parse(*text);
}

Result<void> save(const std::string& path, const StateMap& states) {
  return write_file_atomically(path, serialize(states));
}

WindowState capture(const std::optional<WindowState>& previous, const Observed& now, std::uint32_t flags) {
  WindowState s = previous.value_or(WindowState{});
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

Restore plan_restore(const WindowState& saved, std::uint32_t flags, const std::vector<Area>& displays) {
  Restore r;
  bool has_size = saved.width > 0 && saved.height > 0;
  if ((flags & kSize) && has_size) r.size = {saved.width, saved.height};
  if (flags & kPosition) {
    bool on_screen = displays.empty();
    for (const auto& d : displays) {
      // The window's extent on that display, with a nominal size when none is saved.
      double scale = d.scale_factor > 0 ? d.scale_factor : 1;
      std::int64_t w = static_cast<std::int64_t>(std::llround((has_size ? saved.width : 1) * scale));
      std::int64_t h = static_cast<std::int64_t>(std::llround((has_size ? saved.height : 1) * scale));
      std::int64_t left = std::max<std::int64_t>(saved.x, d.x);
      std::int64_t top = std::max<std::int64_t>(saved.y, d.y);
      std::int64_t right = std::min<std::int64_t>(std::int64_t{saved.x} + w, std::int64_t{d.x} + d.width);
      std::int64_t bottom = std::min<std::int64_t>(std::int64_t{saved.y} + h, std::int64_t{d.y} + d.height);
      if (left < right && top < bottom) {
        on_screen = true;
        break;
      }
    }
    if (on_screen) r.position = {saved.x, saved.y};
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
  states_[label] = capture(previous, now, flags);
}

StateMap Store::snapshot() const {
  std::lock_guard lock(mutex_);
  return states_;
}

}  // namespace fw::plugins::window_state
