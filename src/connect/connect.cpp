/*
 * Drives the whole connect of this machine on a shared Running record. connect_this_machine claims
 * the record through its busy flag, clears any old cancel, awaits connect_steps and frees the
 * record with finish_running on both the normal and the exception path, and only then calls
 * after_success. connect_steps runs its steps in a fixed order: old daemon removal, developer
 * tools, tmux staging, install download, profile choice, and "link" "connect". It stops at the
 * first failure with that step's word. Cancellation is checked between steps, and a failed
 * streamed run counts as "cancelled" whenever the flag is set. The remaining functions build the
 * shell texts and pick the profile these steps use.
 */
#include "src/connect/connect.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "context/build_constants.hpp"
#include "framework/async/runtime.hpp"
#include "src/connect/child_process.hpp"
#include "src/connect/text.hpp"
#include "src/connect/profiles.hpp"

namespace ostrel::connect {

namespace asio = boost::asio;

namespace {

// The login code follows this marker in the link run's output and is made only of letters, digits,
// '-' and '_'.
constexpr std::string_view kCodeMarker = "/connect?code=";

bool is_code_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The word names the failing step; the detail stays empty unless the step has output or an error
// text to pass on.
StepError step(std::string word, std::string detail = {}) { return StepError{std::move(word), std::move(detail)}; }

// Steps 4 to 10 of a connect, on a record the caller owns.
asio::awaitable<std::optional<StepError>> connect_steps(const ConnectPlaces& places, Running& running,
                                                        const std::vector<std::string>& known_device_ids,
                                                        std::uint64_t team_id, const Reporter& reporter) {
  // Read between steps, so that a sleep or a short script also ends the sequence once a cancel has
  // been asked for.
  auto cancelled = [&] { return running.cancelled.load(std::memory_order_relaxed); };

  // An old system-wide launch daemon goes first, with the administrator's consent.
  struct stat info {};
  // Removal runs only when stat succeeds; a missing or unreadable plist skips the step entirely.
  if (::stat(places.old_daemon_plist.c_str(), &info) == 0) {
    reporter.report_step("removeOld");
    auto removal = run_shell_script(removal_script(places.old_daemon_plist));
    auto removed = co_await std::move(removal);
    if (!removed) co_return step("removeOld", removed.error().message);
  }

  // The command-line developer tools; when missing, ask for them and wait.
  auto tools_check = run_shell_script("xcode-select -p");
  // Only success counts here: a zero exit of "xcode-select -p" is taken to mean the tools are
  // present, and its output is ignored.
  bool tools = static_cast<bool>(co_await std::move(tools_check));
  if (!tools) {
    reporter.report_step("tools");
    auto tools_request = run_shell_script("xcode-select --install");
    (void)co_await std::move(tools_request);
    // The result of the install request is discarded; only these checks decide. That is at most
    // 720 checks 5 s apart, 3600 s in all, with a cancel check after each sleep and before each
    // recheck.
    for (int check = 0; check < kToolsChecks && !tools; ++check) {
      co_await fw::async::sleep(kToolsCheckPeriod);
      if (cancelled()) co_return step("cancelled");
      auto recheck = run_shell_script("xcode-select -p");
      tools = static_cast<bool>(co_await std::move(recheck));
    }
    if (!tools) co_return step("tools");
  }

  // A staging failure is reported under the "tools" step, with the script's trimmed output as its
  // detail.
  auto staging = run_shell_script(tmux_staging_script((places.resource_dir / "tmux").string()));
  auto staged = co_await std::move(staging);
  if (!staged) co_return step("tools", staged.error().message);

  // This is the last explicit check before the long download; after it, a cancel shows up through
  // run_streaming failing.
  if (cancelled()) co_return step("cancelled");

  reporter.report_step("download");
  Command install{"/bin/sh", {"-c", install_pipeline(places.site_origin)}, std::string(::context::child_path())};
  // Output lines are dropped; only the pipeline's percent figures reach the reporter.
  auto install_run = run_streaming(install, running, reporter.report_percent, [](std::string_view) {});
  auto installed = co_await std::move(install_run);
  // A cancelled run fails with the empty text, so the flag decides whether the failure is
  // "cancelled" or "download" with the run's last lines.
  if (!installed) co_return cancelled() ? step("cancelled") : step("download", installed.error().message);

  // The profile files as the install script left them.
  std::vector<std::pair<std::string, std::optional<std::string>>> profiles;
  auto listing = list_profiles();
  auto listed = co_await std::move(listing);
  // A profile whose id cannot be read keeps a none id, but its name still counts as taken in
  // choose_profile.
  for (auto& profile : listed) {
    auto id_read = profile_device_id(profile.config_path);
    auto id = co_await std::move(id_read);
    profiles.emplace_back(profile.name, std::move(id));
  }
  auto profile = choose_profile(profiles, known_device_ids, team_id);

  reporter.report_step("approve");
  Command link = host_command();
  // With no profile chosen, no "--profile" is given, so the host program uses its default one.
  if (profile) link.arg("--profile").arg(*profile);
  link.arg("link").arg("connect").arg(places.site_origin + "/connector");
  auto link_run = run_streaming(link, running, reporter.report_percent, ConnectOutputWatcher(reporter));
  auto linked = co_await std::move(link_run);
  if (!linked) co_return cancelled() ? step("cancelled") : step("approve", linked.error().message);
  co_return std::nullopt;
}

}  // namespace

// Each single quote becomes '\'' (close the quote, an escaped quote, reopen it). For example, it's
// becomes 'it'\''s'.
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

// If the destination is a regular file, not a link, with the same bytes, the script only resets
// its mode. Otherwise it copies into a temporary name carrying the shell's pid in the same
// directory, sets the mode, drops the quarantine attribute (ignoring failure), and renames it over
// the target; the temporary is removed on any failure.
std::string tmux_staging_script(const std::string& resource_tmux) {
  const std::string r = shell_quote(resource_tmux);
  return "dir=\"$HOME/Library/Application Support/ostrel/bin\"\n"
         "if [ -f \"$dir/tmux\" ] && [ ! -L \"$dir/tmux\" ] && cmp -s " + r + " \"$dir/tmux\"; then\n"
         "  chmod 755 \"$dir/tmux\"\n"
         "  exit $?\n"
         "fi\n"
         "mkdir -p \"$dir\" || exit 1\n"
         "staged=\"$dir/.tmux.$$\"\n"
         "if ! { cp " + r + " \"$staged\" && chmod 755 \"$staged\"; }; then\n"
         "  rm -f \"$staged\"\n"
         "  exit 1\n"
         "fi\n"
         "xattr -d com.apple.quarantine \"$staged\" 2>/dev/null || :\n"
         "mv -f \"$staged\" \"$dir/tmux\" || { rm -f \"$staged\"; exit 1; }";
}

std::string removal_script(const std::string& old_daemon_plist) {
  // Errors from launchctl are discarded, so the shell's status is that of rm -f.
  return "osascript -e 'do shell script \"launchctl bootout system/ostrel 2>/dev/null; rm -f " + old_daemon_plist +
         "\" with administrator privileges'";
}

std::string install_pipeline(const std::string& site_origin) {
  // curl's -f makes HTTP errors fail the download; OSTREL_PROGRESS=1 is set only for the sh that
  // runs the script.
  return "curl -fsSL '" + site_origin + "/connector/install.sh' | OSTREL_PROGRESS=1 sh";
}

std::optional<std::string> choose_profile(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& profiles,
    const std::vector<std::string>& known_device_ids, std::uint64_t team_id) {
  // The first match in list order wins; a match on "default" answers none.
  for (const auto& [name, id] : profiles) {
    if (id && std::find(known_device_ids.begin(), known_device_ids.end(), *id) != known_device_ids.end()) {
      if (name == "default") return std::nullopt;
      return name;
    }
  }
  // For example, with team 42 and the names "team-42" and "team-42-2" both listed, the counter
  // tries 2, which is taken, then 3, giving "team-42-3". There is never a "-1".
  const std::string base = "team-" + std::to_string(team_id);
  auto taken = [&](const std::string& candidate) {
    return std::any_of(profiles.begin(), profiles.end(), [&](const auto& p) { return p.first == candidate; });
  };
  std::string candidate = base;
  for (std::uint64_t counter = 2; taken(candidate); ++counter) candidate = base + "-" + std::to_string(counter);
  return candidate;
}

// The added line break lets white_space_at accept a code that ends its line. For example,
// "…/connect?code=ab-1" reports "ab-1". A marker followed by nothing, or by a non-code character
// other than white space, settles without any report.
void ConnectOutputWatcher::operator()(std::string_view line) {
  if (!settled_) {
    std::string text = std::string(line) + "\n";
    if (auto at = text.find(kCodeMarker); at != std::string::npos) {
      settled_ = true;
      std::size_t start = at + kCodeMarker.size();
      std::size_t end = start;
      while (end < text.size() && is_code_character(text[end])) ++end;
      if (end > start && white_space_at(text, end)) reporter_.report_code(text.substr(start, end - start));
    }
  }
  // This is checked on every line, also after the code has settled.
  if (line.find("downloading") != std::string::npos) reporter_.report_step("runtime");
}

asio::awaitable<std::optional<StepError>> connect_this_machine(ConnectPlaces places, Running& running,
                                                               std::vector<std::string> known_device_ids,
                                                               std::uint64_t team_id, Reporter reporter,
                                                               std::function<void()> after_success) {
  // exchange answers the previous value; true means another run owns the record, which is then
  // left untouched, including its cancel flag.
  if (running.busy.exchange(true, std::memory_order_relaxed)) co_return step("busy");
  // Clears a cancel left over from an earlier run, so it cannot stop this one.
  running.cancelled.store(false, std::memory_order_relaxed);
  std::optional<StepError> outcome;
  try {
    auto steps = connect_steps(places, running, known_device_ids, team_id, reporter);
    outcome = co_await std::move(steps);
  } catch (...) {
    // An abort of the task (or a broken invariant) still frees the record.
    finish_running(running);
    // Rethrown only after freeing, so the busy flag never stays set past this coroutine.
    throw;
  }
  finish_running(running);
  // Called once the record is free; an empty function is skipped.
  if (!outcome && after_success) after_success();
  co_return outcome;
}

}  // namespace ostrel::connect
