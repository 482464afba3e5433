// Windows as plain records: creating and destroying them, which one has the focus,
// the framework's calls on their webviews, and reading the records back (tests and
// automation's description of every window).
#include "framework/headless/runtime.hpp"

#include "framework/headless/screen.hpp"

namespace fw::headless {

using nlohmann::json;

// Both finds expect the caller to hold mutex_. The id lookup is a map search; the label lookup is
// a linear scan.
HeadlessRuntime::Slot* HeadlessRuntime::find(WindowId id) {
  auto it = windows_.find(id);
  return it == windows_.end() ? nullptr : &it->second;
}

// create_window refuses duplicate labels, so the first match is the only one.
HeadlessRuntime::Slot* HeadlessRuntime::find(std::string_view label) {
  for (auto& [id, slot] : windows_)
    if (slot.record.label == label) return &slot;
  return nullptr;
}

// Builds the record under mutex_. The scale factor comes from Options, and every size and position
// in the pending window is converted to logical at that factor.
Result<WindowId> HeadlessRuntime::create_window(PendingWindow pending) {
  std::lock_guard lock(mutex_);
  // A duplicate label fails before an id is taken, so a refused window uses up no id.
  for (auto& [id, slot] : windows_)
    if (slot.record.label == pending.window.label)
      return make_error("a window with label `" + pending.window.label + "` already exists");
  WindowRecord r;
  // Ids start at 1 and only increase, never reused; 0 is what focus_only uses for "no window".
  r.id = next_id_++;
  r.label = pending.window.label;
  r.scale_factor = options_.scale_factor;
  const auto& w = pending.window;
  r.title = w.title;
  r.title_hidden = w.title_hidden;
  r.title_bar_style = w.title_bar_style;
  r.traffic_light_position = w.traffic_light_position;
  if (w.inner_size) r.inner_size = to_logical(*w.inner_size, r.scale_factor);
  if (w.min_inner_size) r.min_inner_size = to_logical(*w.min_inner_size, r.scale_factor);
  if (w.max_inner_size) r.max_inner_size = to_logical(*w.max_inner_size, r.scale_factor);
  if (w.position) r.position = to_logical(*w.position, r.scale_factor);
  r.theme = w.theme;
  r.visible = w.visible;
  r.resizable = w.resizable;
  r.decorations = w.decorations;
  r.maximized = w.maximized;
  r.fullscreen = w.fullscreen;
  // Centering runs after inner_size is set, so it uses the requested size: 1000x800 centres at
  // (460, 140).
  if (w.center) {
    r.centered = true;
    r.position = {(kScreenWidth - r.inner_size.width) / 2, (kScreenHeight - r.inner_size.height) / 2};
  }
  // A hidden window does not take the focus at creation, even if asked to.
  bool focus = w.visible && w.focused;
  WindowId id = r.id;
  // The webview is built from the whole pending window and lives in the slot beside the record.
  windows_.emplace(id, Slot{std::move(r), std::make_shared<RecordingWebview>(pending)});
  if (focus) {
    // Focus is set directly rather than through focus_only, so creating a window queues no Focused
    // events.
    for (auto& [other, slot] : windows_) slot.record.focused = other == id;
  }
  return id;
}

void HeadlessRuntime::destroy_window(WindowId id) {
  std::optional<Slot> gone;  // destroyed outside the lock: its callbacks own app state
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(id);
    // An unknown id is ignored, so destroying a window twice does nothing.
    if (it == windows_.end()) return;
    // The slot is moved out and erased under the lock; gone is destroyed when the function
    // returns, after the lock is released.
    gone.emplace(std::move(it->second));
    windows_.erase(it);
  }
}

// Unlike the label-based calls, these id-based webview calls run while mutex_ is held.
Result<std::string> HeadlessRuntime::webview_url(WindowId id) {
  std::lock_guard lock(mutex_);
  Slot* slot = find(id);
  if (!slot) return make_error("webview not found");
  return slot->webview->url();
}

Result<void> HeadlessRuntime::webview_navigate(WindowId id, const std::string& url) {
  std::lock_guard lock(mutex_);
  Slot* slot = find(id);
  if (!slot) return make_error("webview not found");
  return slot->webview->navigate(url);
}

Result<void> HeadlessRuntime::webview_eval(WindowId id, const std::string& script) {
  std::lock_guard lock(mutex_);
  Slot* slot = find(id);
  if (!slot) return make_error("webview not found");
  slot->webview->eval(script);
  return {};
}

// ---------------------------------------------------------------- inspection

namespace {
json optional_text(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }
json size_json(const LogicalSize& s) { return {{"width", s.width}, {"height", s.height}}; }
}  // namespace

// Builds automation's view of every window in id order, under the lock. Sizes and positions are
// logical; titleBarStyle is the enum's integer.
json HeadlessRuntime::describe_windows() {
  std::lock_guard lock(mutex_);
  json out = json::array();
  for (auto& [id, slot] : windows_) {
    const auto& r = slot.record;
    json window{
        {"label", r.label},
        {"visible", r.visible},
        {"focused", r.focused},
        {"minimized", r.minimized},
        {"maximized", r.maximized},
        {"size", size_json(r.inner_size)},
        {"minSize", r.min_inner_size ? size_json(*r.min_inner_size) : json(nullptr)},
        {"position", {{"x", r.position.x}, {"y", r.position.y}}},
        {"centered", r.centered},
        {"scaleFactor", r.scale_factor},
        {"theme", r.theme ? json(std::string(to_string(*r.theme))) : json(nullptr)},
        {"title", r.title},
        {"titleHidden", r.title_hidden},
        {"titleBarStyle", static_cast<int>(r.title_bar_style)},
        {"trafficLightPosition", r.traffic_light_position
                                     ? json{{"x", r.traffic_light_position->x}, {"y", r.traffic_light_position->y}}
                                     : json(nullptr)},
        {"badge", optional_text(r.badge)},
    };
    // The webview writes its own keys into the same object, beside the record's.
    slot.webview->describe_into(window);
    out.push_back(std::move(window));
  }
  return out;
}

std::optional<WindowRecord> HeadlessRuntime::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  for (auto& [id, slot] : windows_)
    if (slot.record.label == label) return copy_out(slot);
  return std::nullopt;
}

// Only copies carry the webview's record, taken at the moment of copying, so each copy is a
// snapshot.
WindowRecord HeadlessRuntime::copy_out(const Slot& slot) {
  WindowRecord r = slot.record;
  r.webview = slot.webview->record();
  return r;
}

std::vector<WindowRecord> HeadlessRuntime::windows() const {
  std::lock_guard lock(mutex_);
  std::vector<WindowRecord> out;
  for (auto& [id, slot] : windows_) out.push_back(copy_out(slot));
  return out;
}

// Only the stored factor changes, and logical sizes stay, so later physical answers scale: 800x600
// at 1.5 reads 1200x900. No event is raised, and an unknown label does nothing.
void HeadlessRuntime::set_scale_factor(std::string_view label, double scale_factor) {
  std::lock_guard lock(mutex_);
  for (auto& [id, slot] : windows_)
    if (slot.record.label == label) slot.record.scale_factor = scale_factor;
}

// The badge of whichever window last set or cleared one, across all windows.
std::optional<std::string> HeadlessRuntime::dock_badge() const {
  std::lock_guard lock(mutex_);
  return dock_badge_;
}

}  // namespace fw::headless
