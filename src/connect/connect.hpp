// Connecting this machine to the user's team: remove an old system-wide launch
// daemon, make sure the developer tools are there, stage the app's tmux, run
// the service's install script, choose or name a host-program profile, and run
// the host program's "link" "connect" while the user approves the machine.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/connect/progress.hpp"
#include "src/connect/running.hpp"

namespace ostrel::connect {

// Where a connect finds what it works with.
struct ConnectPlaces {
  std::filesystem::path resource_dir;  // holds the app's "tmux"
  std::string site_origin;             // the install script and the connector live there
  std::string old_daemon_plist;        // the launch-daemon file of older versions
};

// How long a connect waits for the developer tools: this many checks, one
// period apart (an hour in all).
inline constexpr int kToolsChecks = 720;
inline constexpr std::chrono::seconds kToolsCheckPeriod{5};

// The whole connect on `running`. Answers none on success (after which
// `after_success` has been called, once the record is free again), or the
// failing step. "busy" when another connect owns the record.
boost::asio::awaitable<std::optional<StepError>> connect_this_machine(ConnectPlaces places, Running& running,
                                                                      std::vector<std::string> known_device_ids,
                                                                      std::uint64_t team_id, Reporter reporter,
                                                                      std::function<void()> after_success);

// `text` as one word for /bin/sh, in single quotes.
std::string shell_quote(std::string_view text);

// The script that puts the resource `tmux` in place for the host program, as
// "Library/Application Support/ostrel/bin/tmux" under the home directory.
std::string tmux_staging_script(const std::string& resource_tmux);

// The script that removes the old launch daemon with administrator rights.
std::string removal_script(const std::string& old_daemon_plist);

// The install pipeline's shell text.
std::string install_pipeline(const std::string& site_origin);

// Which profile a connect uses, from the profiles in list order with their
// device ids: the first whose id the page knows (none when that is "default",
// so no "--profile" is given), or a new name "team-<id>", made unique with "-2",
// "-3"… against every listed name.
std::optional<std::string> choose_profile(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& profiles,
    const std::vector<std::string>& known_device_ids, std::uint64_t team_id);

// The line handler of "link" "connect": reports the login code once (the code
// after the first "/connect?code=" of the output, when white space ends it) and
// the step "runtime" for every line that says "downloading".
class ConnectOutputWatcher {
 public:
  explicit ConnectOutputWatcher(Reporter reporter) : reporter_(std::move(reporter)) {}
  void operator()(std::string_view line);

 private:
  Reporter reporter_;
  // The first marker of the output decides, once seen, whether a code is ever
  // reported: every line ends with its line break, so the code after it is
  // complete within its line.
  bool settled_ = false;
};

}  // namespace ostrel::connect
