/*
 * Text forms and file operations for the app's small data files: theme words, the start-hidden
 * marker with its write time, the stored notices credential as JSON, and sweeps of temporaries
 * left by interrupted file replacements. Reads go through read_data_file, and writes go through
 * util::replace_file.
 */
#include "src/main/resident.hpp"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <limits>
#include <system_error>
#include <vector>

#include "framework/plugins/window_state.hpp"
#include "util/file.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace resident {

std::optional<ThemePreference> parse_theme_preference(std::string_view text) {
  if (text == "light") return ThemePreference::Light;
  if (text == "dark") return ThemePreference::Dark;
  if (text == "system") return ThemePreference::System;
  return std::nullopt;
}

std::string_view theme_preference_text(ThemePreference preference) {
  switch (preference) {
    case ThemePreference::Light: return "light";
    case ThemePreference::Dark: return "dark";
    case ThemePreference::System: return "system";
  }
  return "system";
}

std::uint64_t unix_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 yields 0 rather than wrapping to a huge unsigned count.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

namespace {

// Lines split at "\n", each losing one trailing "\r".
std::vector<std::string_view> marker_lines(std::string_view text) {
  // Always returns at least one element, even for empty text, which parse_start_hidden_marker
  // relies on when it reads lines[0]; "a\n" gives "a" and an empty line.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? text.size() - start : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

std::optional<std::uint64_t> parse_decimal(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A digit string past the range of uint64 makes from_chars report result_out_of_range, so it is
  // rejected rather than clamped.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

MarkerDecision parse_start_hidden_marker(std::string_view text, std::uint64_t now) {
  auto lines = marker_lines(text);
  MarkerDecision word;
  // The first line must be exactly one of the two words, and the second must be only digits; any
  // line after the second is ignored.
  if (lines[0] == "visible") {
    word = MarkerDecision::Visible;
  } else if (lines[0] == "hidden") {
    word = MarkerDecision::Hidden;
  } else {
    return MarkerDecision::Invalid;
  }
  if (lines.size() < 2) return MarkerDecision::Invalid;
  auto written = parse_decimal(lines[1]);
  if (!written) return MarkerDecision::Invalid;
  // The marker counts only when written within the last 600 seconds and not in the future: with
  // now 1000, a time of 400 is accepted, 399 is too old and 1001 is ahead of the clock.
  if (*written > now || now - *written > 600) return MarkerDecision::Invalid;
  return word;
}

util::FileResult<void> write_start_hidden_marker(const std::filesystem::path& path, bool hidden) {
  std::string text = hidden ? "hidden" : "visible";
  text += '\n';
  text += std::to_string(unix_now());
  return util::replace_file(path, text);
}

std::optional<std::string> read_data_file(const std::filesystem::path& path) {
  auto text = util::read_file(path, kDataFileLimit);
  // Text that to_valid_utf8 would alter counts as not UTF-8.
  if (!text || util::to_valid_utf8(*text) != *text) return std::nullopt;
  return std::move(text).value();
}

bool is_app_data_file(std::string_view name) {
  if (name == "theme" || name == "notices" || name == "start-hidden" ||
      name == fw::plugins::window_state::kDefaultFileName) {
    return true;
  }
  constexpr std::string_view kCursor = "notices-after-";
  // A cursor name needs at least one digit after the prefix: "notices-after-" alone is rejected,
  // "notices-after-42" is accepted.
  if (!name.starts_with(kCursor) || name.size() == kCursor.size()) return false;
  for (char c : name.substr(kCursor.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void remove_leftover_temporaries(const std::filesystem::path& dir,
                                 const std::function<bool(std::string_view name)>& is_own) {
  const long self = static_cast<long>(::getpid());
  util::remove_replacement_temporaries(
      dir.string(), [&](const util::ReplacementTemporary& t) { return t.pid != self && is_own(t.file_name); },
      kSweepEntryLimit);
}

void remove_stored_credential(const std::filesystem::path& data_dir) {
  std::error_code ignored;
  std::filesystem::remove(data_dir / "notices", ignored);
  // Unlike remove_leftover_temporaries, this sweep does not spare this process's own temporaries,
  // so a pending copy of the credential goes too.
  util::remove_replacement_temporaries(
      data_dir.string(), [](const util::ReplacementTemporary& t) { return t.file_name == "notices"; },
      kSweepEntryLimit);
}

std::string credential_file_text(const Credential& credential) {
  // Members sorted by key: "account" comes first.
  return "{\"account\":" + std::to_string(credential.account) +
         ",\"token\":" + util::json_quote(credential.token) + "}";
}

std::optional<Credential> parse_credential(std::string_view text) {
  auto parsed = util::json::parse(text);
  if (!parsed) return std::nullopt;
  const auto& value = *parsed;
  if (value.is_object()) {
    auto token = util::json::read_field<std::string>(value, "token");
    auto account = util::json::read_field<std::uint64_t>(value, "account");
    if (!token || !account) return std::nullopt;
    return Credential{std::move(token).value(), *account};
  }
  if (value.is_array()) {
    auto elements = util::json::read_array(value, 2);
    if (!elements) return std::nullopt;
    auto token = util::json::read_string((**elements)[0]);
    auto account = util::json::read_u64((**elements)[1]);
    if (!token || !account) return std::nullopt;
    return Credential{std::move(token).value(), *account};
  }
  return std::nullopt;
}

}  // namespace resident
