/*
 * Finds the host program's profiles: the default config.json under the home directory and each
 * entry of the "profiles" directory beside it, each with its own config.json. Listing and
 * device-id reads run on the blocking pool, and their results are combined into lists and maps of
 * device ids. A separate path reads and writes the machine.json sleep preference. The write
 * replaces the file behind any links with the same mode.
 */
#include "src/connect/profiles.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "framework/async/runtime.hpp"
#include "src/connect/child_process.hpp"
#include "src/connect/text.hpp"
#include "util/file.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace ostrel::connect {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

std::vector<ProfileEntry> list_profiles_blocking(const std::string& default_path) {
  // "default" is always first, so a failed or missing listing still answers it alone.
  std::vector<ProfileEntry> out{{"default", default_path}};
  fs::path parent = fs::path(default_path).parent_path();
  if (parent.empty()) return out;
  fs::path dir = parent / "profiles";
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return out;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(listing);
    if (!entry) break;  // the end, or a failure: what was collected stays
    std::string_view raw(entry->d_name);
    if (raw == "." || raw == "..") continue;
    // Every entry except "." and ".." counts, directory or not. The name is converted to valid
    // UTF-8, but the path keeps the raw bytes so that it still reaches the entry.
    out.push_back({util::to_valid_utf8(raw), (dir / entry->d_name / "config.json").string()});
  }
  ::closedir(listing);
  return out;
}

std::optional<std::string> device_id_of(const std::string& path) {
  // Any failure gives none: a read error or a file over kProfileFileLimit, invalid UTF-8,
  // unparsable JSON, a non-object, or a missing or non-string "device_id".
  auto read = util::read_file(path, kProfileFileLimit);
  if (!read) return std::nullopt;
  const std::string& bytes = read.value();
  if (!is_valid_utf8(bytes)) return std::nullopt;
  auto doc = nlohmann::json::parse(bytes, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto it = doc.find("device_id");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Where a write of `path` goes: the file itself, or the file that a link in
// its place points to (through further links), so that the link stays.
std::string file_behind_links(std::string path) {
  // At most 40 hops, so a cycle of links ends on whatever path it reached. A relative target
  // resolves against the link's own directory.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec))) break;
    fs::path target = fs::read_symlink(path, ec);
    if (ec) break;
    path = (target.is_absolute() ? target : fs::path(path).parent_path() / target).string();
  }
  return path;
}

}  // namespace

std::string host_config_path() {
  return (fs::path(home_dir()) / "Library/Application Support/ostrel/config.json").string();
}

asio::awaitable<std::vector<ProfileEntry>> list_profiles() {
  std::string default_path = host_config_path();
  auto listing = run_blocking_here([default_path] { return list_profiles_blocking(default_path); });
  auto joined = co_await std::move(listing);
  // If the blocking job itself fails, only the default entry is answered.
  if (!joined) co_return std::vector<ProfileEntry>{{"default", default_path}};
  co_return std::move(joined).value();
}

asio::awaitable<std::optional<std::string>> profile_device_id(std::string path) {
  auto reading = run_blocking_here([path = std::move(path)] { return device_id_of(path); });
  auto joined = co_await std::move(reading);
  if (!joined) co_return std::nullopt;
  co_return std::move(joined).value();
}

asio::awaitable<std::map<std::string, std::string>> profiles_by_device() {
  std::map<std::string, std::string> by_device;
  auto listing = list_profiles();
  auto profiles = co_await std::move(listing);
  for (auto& profile : profiles) {
    auto id_read = profile_device_id(profile.config_path);
    auto id = co_await std::move(id_read);
    // When two profiles share an id, the later one in list order wins.
    if (id) by_device[*id] = profile.name;
  }
  co_return by_device;
}

asio::awaitable<std::optional<std::string>> this_device() {
  auto read = profile_device_id(host_config_path());
  co_return co_await std::move(read);
}

asio::awaitable<std::vector<std::string>> this_devices() {
  std::vector<std::string> ids;
  auto listing = list_profiles();
  auto profiles = co_await std::move(listing);
  for (auto& profile : profiles) {
    auto id_read = profile_device_id(profile.config_path);
    auto id = co_await std::move(id_read);
    // Profiles without a readable id are left out; order follows the listing.
    if (id) ids.push_back(std::move(*id));
  }
  co_return ids;
}

asio::awaitable<std::map<std::string, std::string>> enrollment_profiles() {
  auto read = profiles_by_device();
  co_return co_await std::move(read);
}

// An object reads "prevent_sleep", and a missing field answers none. An array must hold exactly
// one element. For example, {"prevent_sleep":false} gives false, [true] gives true and {} gives
// none; any other root is an error.
fw::Result<std::optional<bool>> read_preference(std::string_view text) {
  namespace json = util::json;
  auto doc = json::Document::parse(text);
  if (!doc) return fw::make_error(doc.error().message);
  const json::Value& root = doc->root();
  const json::Value* value = nullptr;
  if (root.is_object()) {
    value = json::find_field(root, "prevent_sleep");
    if (!value) return std::optional<bool>{};
  } else if (root.is_array()) {
    if (root.size() != 1)
      return fw::make_error(doc->locate(json::invalid_length(root, "struct Preference with 1 element"), root).message);
    value = &root[0];
  } else {
    return fw::make_error(doc->locate(json::invalid_type(root, "struct Preference"), root).message);
  }
  auto read = doc->read<std::optional<bool>>(*value);
  if (!read) return fw::make_error(read.error().message);
  return *read;
}

asio::awaitable<fw::Result<bool>> prevent_sleep(std::optional<bool> enabled) {
  fs::path config = host_config_path();
  fs::path dir = config.parent_path();
  std::string file = (dir / "machine.json").string();

  std::optional<bool> stored;
  auto read = util::read_file(file, kMachineFileLimit);
  // A missing file leaves the preference unset; any other read error, including an oversized file,
  // fails.
  if (!read) {
    if (read.error() == std::errc::file_too_large)
      co_return fw::make_error("machine.json holds more than " + std::to_string(kMachineFileLimit) + " bytes");
    if (read.error() != std::errc::no_such_file_or_directory) co_return fw::make_error(read.error().message());
  } else {
    auto preference = read_preference(read.value());
    if (!preference) co_return preference.error();
    stored = *preference;
  }

  // A query without a new value answers the stored preference, and true when none is stored.
  if (!enabled) co_return stored.value_or(true);

  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) co_return fw::make_error(ec.message());
  }
  // Replaced whole through a file beside it: a torn write would leave a file
  // that no later call could read, or overwrite. The new file gets the old
  // one's mode (the umask could only narrow what it is created with).
  std::string content = *enabled ? R"({"prevent_sleep":true})" : R"({"prevent_sleep":false})";
  std::string target = file_behind_links(file);
  struct stat before {};
  bool existed = ::stat(target.c_str(), &before) == 0;
  // An existing file's permission bits are kept; a new file asks for 0666, which the umask may
  // narrow.
  unsigned mode = existed ? before.st_mode & 07777 : 0666;
  if (auto written = util::replace_file(target, content, mode); !written)
    co_return fw::make_error(written.error().message());
  if (existed && ::chmod(target.c_str(), mode) != 0) co_return fw::make_error(std::system_category().message(errno));
  co_return *enabled;
}

}  // namespace ostrel::connect
