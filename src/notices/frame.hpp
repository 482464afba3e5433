// The frames the service sends over the notices connection, and what the app
// does with each: notices become desktop notifications (or one summary right
// after connecting), the waiting count becomes the dock badge, and the newest
// notice id becomes the stored cursor.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "framework/core/app.hpp"

namespace notices {

struct Notice {
  std::string title;
  std::string body;
  std::string url;  // the page the click opens
  bool operator==(const Notice&) const = default;
};

struct Frame {
  struct Notices {
    std::optional<std::uint64_t> latest;
    std::vector<Notice> items;
    std::optional<std::string> away;
    bool operator==(const Notices&) const = default;
  };
  struct Waiting {
    std::uint32_t count = 0;
    bool operator==(const Waiting&) const = default;
  };
  struct Beat {
    bool operator==(const Beat&) const = default;
  };

  std::variant<Notices, Waiting, Beat> value;
  bool operator==(const Frame&) const = default;
};

// Reads one message text as a frame: an object tagged by "kind" (unknown keys
// ignored) or the same record as an array [tag, fields...]. None for anything
// else, including a key given twice, a number out of range or written with a
// fraction or an exponent, and a notice with a missing or null field.
std::optional<Frame> read_frame(std::string_view text);

// The summary title after an absence, for `count` notices.
std::string away_title(std::size_t count);

// The page a click on the summary opens.
inline constexpr std::string_view kSummaryPage = "/inbox";

// What a frame may do to the app.
struct FrameEffects {
  std::function<void(std::string title, std::string body, std::string page)> notify;
  std::function<void(std::uint32_t count)> set_badge;
};

// Applies one text message. `first_frame` is the connection's flag: true until
// its first "notices" frame has been handled. `cursor_path` is where the
// account's cursor lives on this connection, if anywhere. Never fails: an
// invalid frame is dropped and a failed cursor write is ignored.
void handle_frame(const FrameEffects& effects, std::string_view text, bool& first_frame,
                  const std::optional<std::filesystem::path>& cursor_path);

// The same with the app's own effects: `notify_notice` and the main window's badge.
void handle_frame(const fw::App& app, std::string_view text, bool& first_frame,
                  const std::optional<std::filesystem::path>& cursor_path);

}  // namespace notices
