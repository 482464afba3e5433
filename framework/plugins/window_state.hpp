// Remembering windows across runs: per window label its size, position and
// flags, kept in one JSON file that is replaced atomically.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/core/result.hpp"

namespace fw::plugins::window_state {

inline constexpr std::string_view kPluginName = "window-state";
inline constexpr std::string_view kDefaultFileName = ".window-state.json";

// Which parts of a window's state are saved and restored.
enum StateFlags : std::uint32_t {
  kSize = 1u << 0,
  kPosition = 1u << 1,
  kMaximized = 1u << 2,
  kVisible = 1u << 3,
  kDecorations = 1u << 4,
  kFullscreen = 1u << 5,
  kAll = kSize | kPosition | kMaximized | kVisible | kDecorations | kFullscreen,
};

struct WindowState {
  double width = 0;   // inner size, logical
  double height = 0;
  std::int32_t x = 0;  // outer position, physical
  std::int32_t y = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
  friend bool operator==(const WindowState&, const WindowState&) = default;
};

using StateMap = std::map<std::string, WindowState>;

// The file's text: a JSON object from window label to
// {"width","height","x","y","maximized","visible","decorated","fullscreen"}.
std::string serialize(const StateMap& states);
// Anything else (bad JSON, a missing or mistyped member, a position outside
// 32 bits, a negative or non-finite size) is an error for the whole file.
Result<StateMap> parse(std::string_view text);

// The file holds a few hundred bytes per window; one larger than this is not
// the app's own and is not read.
inline constexpr std::size_t kMaxFileBytes = 64 * 1024;

// A missing file is an empty map; an unreadable or malformed one an error, and
// so is one over `max_bytes` (refused without reading it whole).
Result<StateMap> load(const std::string& path, std::size_t max_bytes = kMaxFileBytes);
Result<void> save(const std::string& path, const StateMap& states);

// What the plugin reads from a live window.
struct Observed {
  double width = 0;  // inner size, logical
  double height = 0;
  std::int32_t x = 0;  // outer position, physical
  std::int32_t y = 0;
  bool maximized = false;
  bool minimized = false;
  bool fullscreen = false;
  bool decorated = true;
  bool visible = true;
};

// The state to keep after observing a window. Size and position are taken only
// from a window in its normal placement (not maximized, minimized or full
// screen, and not of zero size), so that it comes back to that placement when
// it leaves a maximized or full-screen state; parts outside `flags` keep their
// previous values.
WindowState capture(const std::optional<WindowState>& previous, const Observed& now, std::uint32_t flags);

// A display area, physical.
struct Area {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  double scale_factor = 1;
};

// What to apply to a newly created window.
struct Restore {
  std::optional<std::pair<double, double>> size;  // logical
  std::optional<std::pair<std::int32_t, std::int32_t>> position;  // physical
  std::optional<bool> maximized;
  std::optional<bool> decorated;
  std::optional<bool> fullscreen;
  std::optional<bool> visible;
};

// Geometry of the restore check, in logical points: the height of a title bar,
// how much of it must show across to be grabbed, and the largest size restored
// when no display is known.
inline constexpr double kTitleBarHeight = 28;
inline constexpr double kMinVisibleWidth = 100;
inline constexpr double kMaxUnboundedSize = 16384;

// The parts of `saved` selected by `flags`.
// - A position is restored only when, on one of `displays`, the window's title
//   bar lies wholly inside the display from top to bottom and at least
//   `kMinVisibleWidth` of it (or all of it, when narrower) shows across, so a
//   window saved on a display that is gone, or pushed nearly off the screen,
//   comes back at its default place instead. No display known: no check; only
//   displays of a sane scale and size count, and with none of those the
//   position is not restored.
// - A size is bounded by the display the position comes back on (the first
//   display when the position does not come back); with no display known, a
//   size over `kMaxUnboundedSize` is not restored. A size of zero is not
//   restored.
Restore plan_restore(const WindowState& saved, std::uint32_t flags, const std::vector<Area>& displays);

// The states of the app's windows in memory: what was loaded at start, kept up
// to date as windows change, written out on request. Thread-safe.
class Store {
 public:
  explicit Store(StateMap initial = {}) : states_(std::move(initial)) {}

  std::optional<WindowState> get(const std::string& label) const;
  void replace(StateMap states);
  void update(const std::string& label, const Observed& now, std::uint32_t flags);
  StateMap snapshot() const;

 private:
  mutable std::mutex mutex_;
  StateMap states_;
};

}  // namespace fw::plugins::window_state
