/*
 * Turns one message text into a Frame and applies it to the app. read_frame accepts either an
 * object tagged by "kind" or an array whose first element is the tag, and both forms end in
 * notices_frame or waiting_frame. handle_frame then acts on the frame through FrameEffects: a
 * waiting count sets the badge, and notices become notifications. Right after connecting, a large
 * batch becomes one summary instead. The cursor is written afterwards. The caller keeps
 * first_frame across calls on one connection; it is cleared only by a notices frame.
 */
#include "src/notices/frame.hpp"

#include <utility>

#include "src/main/main_window.hpp"
#include "src/notices/cursor.hpp"
#include "src/notices/notify.hpp"
#include "util/json.hpp"

namespace notices {

namespace {

namespace json = util::json;
using json::Value;

// A notice is either a three-element array [title, body, url] or an object with those three string
// fields. Any non-string, including null, rejects it.
std::optional<Notice> read_notice(const Value& value) {
  if (value.is_array()) {
    if (value.size() != 3) return std::nullopt;
    auto title = json::read<std::string>(value[0]);
    auto body = json::read<std::string>(value[1]);
    auto url = json::read<std::string>(value[2]);
    if (!title || !body || !url) return std::nullopt;
    return Notice{std::move(*title), std::move(*body), std::move(*url)};
  }
  if (!value.is_object()) return std::nullopt;
  auto title = json::read_field<std::string>(value, "title");
  auto body = json::read_field<std::string>(value, "body");
  auto url = json::read_field<std::string>(value, "url");
  if (!title || !body || !url) return std::nullopt;
  return Notice{std::move(*title), std::move(*body), std::move(*url)};
}

std::optional<std::vector<Notice>> read_items(const Value& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<Notice> items;
  items.reserve(value.size());
  for (const Value& element : value) {
    auto notice = read_notice(element);
    // One bad notice spoils the frame: showing part of it would move the
    // cursor past notices the user never saw.
    if (!notice) return std::nullopt;
    items.push_back(std::move(*notice));
  }
  return items;
}

std::optional<Frame> notices_frame(const Value& latest_value, const Value& items_value, const Value& away_value) {
  // The outer optional is empty on a wrong type. The inner one is empty for JSON null, so
  // "latest": null and "away": null are valid.
  auto latest = json::read<std::optional<std::uint64_t>>(latest_value);
  auto away = json::read<std::optional<std::string>>(away_value);
  auto items = read_items(items_value);
  if (!latest || !away || !items) return std::nullopt;
  return Frame{Frame::Notices{*latest, std::move(*items), std::move(*away)}};
}

std::optional<Frame> waiting_frame(const Value& count_value) {
  auto count = json::read<std::uint32_t>(count_value);
  if (!count) return std::nullopt;
  return Frame{Frame::Waiting{*count}};
}

// The array form has fixed lengths: ["notices", latest, items, away] is 4, ["waiting", count] is 2
// and ["beat"] is 1. Any other length is rejected.
std::optional<Frame> read_array_frame(const Value& array) {
  if (array.empty() || !array[0].is_string()) return std::nullopt;
  const auto& kind = array[0].get_ref<const std::string&>();
  if (kind == "notices") {
    if (array.size() != 4) return std::nullopt;
    return notices_frame(array[1], array[2], array[3]);
  }
  if (kind == "waiting") {
    if (array.size() != 2) return std::nullopt;
    return waiting_frame(array[1]);
  }
  if (kind == "beat") {
    if (array.size() != 1) return std::nullopt;
    return Frame{Frame::Beat{}};
  }
  return std::nullopt;
}

std::optional<Frame> read_object_frame(const Value& object) {
  const Value* kind_value = json::find_field(object, "kind");
  if (kind_value == nullptr || !kind_value->is_string()) return std::nullopt;
  const auto& kind = kind_value->get_ref<const std::string&>();
  // In the object form a missing "latest" or "away" reads as this null, so it is the same as an
  // explicit null. "items" and "count" have no such default.
  static const Value null_value = nullptr;
  auto field = [&](std::string_view key) -> const Value* { return json::find_field(object, key); };
  if (kind == "notices") {
    const Value* items = field("items");
    if (items == nullptr) return std::nullopt;
    const Value* latest = field("latest");
    const Value* away = field("away");
    return notices_frame(latest ? *latest : null_value, *items, away ? *away : null_value);
  }
  if (kind == "waiting") {
    const Value* count = field("count");
    if (count == nullptr) return std::nullopt;
    return waiting_frame(*count);
  }
  if (kind == "beat") return Frame{Frame::Beat{}};
  return std::nullopt;
}

}  // namespace

std::optional<Frame> read_frame(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  if (parsed->is_object()) return read_object_frame(*parsed);
  if (parsed->is_array()) return read_array_frame(*parsed);
  return std::nullopt;
}

std::string away_title(std::size_t count) { return "离开期间有 " + std::to_string(count) + " 条新通知"; }

void handle_frame(const FrameEffects& effects, std::string_view text, bool& first_frame,
                  const std::optional<std::filesystem::path>& cursor_path) {
  auto frame = read_frame(text);
  if (!frame) return;
  if (auto* waiting = std::get_if<Frame::Waiting>(&frame->value)) {
    effects.set_badge(waiting->count);
    return;
  }
  auto* notices = std::get_if<Frame::Notices>(&frame->value);
  if (notices == nullptr) return;  // a beat only keeps the connection alive

  // Only the first notices frame of a connection with at least 4 items collapses. For example, 5
  // items give one notification titled by "away", or by away_title(5), opening kSummaryPage. With
  // 3 items, three separate notifications are shown.
  if (first_frame && notices->items.size() >= 4) {
    std::string title = notices->away ? std::move(*notices->away) : away_title(notices->items.size());
    effects.notify(std::move(title), std::string(), std::string(kSummaryPage));
  } else {
    for (auto& item : notices->items) effects.notify(std::move(item.title), std::move(item.body), std::move(item.url));
  }
  // Waiting and beat frames return above, so they leave first_frame set for the next notices
  // frame.
  first_frame = false;
  // Written after the notifications are sent; a null latest is stored as 0.
  if (cursor_path) (void)write_cursor(*cursor_path, notices->latest.value_or(0));
}

// Binds FrameEffects to notify_notice and the main window's badge, capturing app by reference for
// the duration of this call.
void handle_frame(const fw::App& app, std::string_view text, bool& first_frame,
                  const std::optional<std::filesystem::path>& cursor_path) {
  FrameEffects effects{
      [&app](std::string title, std::string body, std::string page) {
        notify_notice(app, std::move(title), std::move(body), std::move(page));
      },
      [&app](std::uint32_t count) { resident::set_main_badge(app, count); },
  };
  handle_frame(effects, text, first_frame, cursor_path);
}

}  // namespace notices
