// The app data files the app keeps beside its window: the theme preference,
// the start-hidden marker and the notices sign-in, with their text forms.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/file.hpp"

namespace resident {

// Set when the app started hidden; cleared by the first show of the main window.
// Relaxed loads and stores: it orders nothing else.
struct StartHidden {
  std::atomic<bool> flag{false};
};

enum class ThemePreference { Light, Dark, System };

std::optional<ThemePreference> parse_theme_preference(std::string_view text);
std::string_view theme_preference_text(ThemePreference preference);

// Seconds since 1970-01-01 UTC, or 0 when the clock reads earlier.
std::uint64_t unix_now();

enum class MarkerDecision { Visible, Hidden, Invalid };

MarkerDecision parse_start_hidden_marker(std::string_view text, std::uint64_t now);

// Writes "hidden" or "visible", a line break and `unix_now`, replacing the file.
util::FileResult<void> write_start_hidden_marker(const std::filesystem::path& path, bool hidden);

// The most a data file may hold; each of them is a few dozen bytes.
inline constexpr std::size_t kDataFileLimit = 64 * 1024;

// The text of a small data file, or none when it is missing, not a regular file
// (a FIFO or a device in its place must neither stall the start nor fill the
// memory), larger than kDataFileLimit, unreadable, or not UTF-8. Every data file
// is optional, so none of these may stop the app: each counts as absent. Any
// thread.
std::optional<std::string> read_data_file(const std::filesystem::path& path);

// The most entries a sweep of a directory for leftover temporaries looks at.
// The data directory holds a handful of files.
inline constexpr std::size_t kSweepEntryLimit = 4096;

// Whether `name` is a file the app writes in its data directory: "theme",
// "notices", "start-hidden", a notices cursor ("notices-after-" and an account
// number) or the window state.
bool is_app_data_file(std::string_view name);

// Removes from `dir` the temporaries that writes of the files `is_own` accepts
// left behind when they were killed between creating the temporary and
// renaming it into place (a copy of "notices" holds the whole sign-in), except
// this process's own, whose writes may be under way. Best effort. Any thread.
void remove_leftover_temporaries(const std::filesystem::path& dir,
                                 const std::function<bool(std::string_view name)>& is_own);

// Removes every copy of the stored sign-in in `data_dir`: the file "notices"
// and the temporaries of its writes, whichever process made them. Best effort.
void remove_stored_credential(const std::filesystem::path& data_dir);

// The notices sign-in.
struct Credential {
  std::string token;
  std::uint64_t account = 0;
  bool operator==(const Credential&) const = default;
};

// {"account":N,"token":"..."}: members sorted by key, compact, no line break.
std::string credential_file_text(const Credential& credential);

// Accepts the object form (each of "token" and "account" exactly once, other
// members ignored) or the two-element array form [token, account].
std::optional<Credential> parse_credential(std::string_view text);

}  // namespace resident
