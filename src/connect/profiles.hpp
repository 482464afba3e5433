// The host program's profiles and their device ids, as the app reads them from
// the host program's directory, and the one machine preference the app keeps
// there. The app never writes the profile files; the host program owns them.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "framework/core/result.hpp"

namespace ostrel::connect {

// "Library/Application Support/ostrel/config.json" under the home directory:
// the file of the profile named "default".
std::string host_config_path();

// The most of a profile file the app reads (1 MiB). The host program owns
// these files and keeps a few hundred bytes in them; the limit leaves it room
// to grow its settings many times over while a file of any size costs the app
// at most this much memory. A larger file is read as an unreadable one: the
// profile has no device id.
inline constexpr std::size_t kProfileFileLimit = std::size_t{1} << 20;

// The most of "machine.json" the app reads (64 KiB, as for the app's own data
// files). It holds one small member that the app writes; a larger file fails
// every "prevent_sleep" call, as an unreadable one does, and is not replaced.
inline constexpr std::size_t kMachineFileLimit = std::size_t{64} << 10;

struct ProfileEntry {
  std::string name;
  std::string config_path;
  bool operator==(const ProfileEntry&) const = default;
};

// "default" first, then one entry per entry of the "profiles" directory beside
// the default file, in the order the system lists them; nothing is filtered.
boost::asio::awaitable<std::vector<ProfileEntry>> list_profiles();

// The top-level "device_id" of the JSON file at `path`, when it is a string;
// none for any failure.
boost::asio::awaitable<std::optional<std::string>> profile_device_id(std::string path);

// Device id to profile name; of several profiles with one id the later in
// list order wins.
boost::asio::awaitable<std::map<std::string, std::string>> profiles_by_device();

// The page commands: the default profile's device id (or none), every profile's
// device id in list order, and the device-id map.
boost::asio::awaitable<std::optional<std::string>> this_device();
boost::asio::awaitable<std::vector<std::string>> this_devices();
boost::asio::awaitable<std::map<std::string, std::string>> enrollment_profiles();

// The content of "machine.json": the stored preference, none when not set.
// Errors carry the JSON reader's text, with line and column.
fw::Result<std::optional<bool>> read_preference(std::string_view text);

// The "prevent_sleep" page command: stores `enabled` when given and answers
// it, otherwise answers the stored preference (true when not set). A file that
// cannot be read as a preference fails every call and is never overwritten.
boost::asio::awaitable<fw::Result<bool>> prevent_sleep(std::optional<bool> enabled);

}  // namespace ostrel::connect
