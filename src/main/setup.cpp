/*
 * Builds the app at startup in numbered steps that run in order. setup grants window "main" its
 * command capability, sweeps leftover temporaries before anything writes, and decides whether to
 * start hidden. It then installs the menu, spawns the periodic update and fetch-ahead tasks,
 * resumes notices from a stored credential, and wires link handling. Last, it builds the hidden
 * main window with an init script carrying theme, version, start link and feature list.
 * handle_menu_event serves the two menu items setup adds.
 */
#include "src/main/setup.hpp"

#include <sys/stat.h>

#include <array>
#include <system_error>

#include "context/build_constants.hpp"
#include "framework/async/runtime.hpp"
#include "src/connect/profiles.hpp"
#include "src/links/links.hpp"
#include "src/main/main_window.hpp"
#include "src/main/plugins.hpp"
#include "src/main/resident.hpp"
#include "util/json.hpp"
#include "util/semver.hpp"

namespace ostrel {

namespace {

constexpr std::string_view kUserAgent = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) OstrelDesktop";

constexpr std::array<std::string_view, 9> kFeatures = {
    "notices", "badge", "autostart", "links", "updates", "device", "teamEnrollment", "modelCredentialLogin", "executor",
};

}  // namespace

fw::acl::Capability server_capability() {
  fw::acl::Capability c;
  c.identifier = "server";
  c.local = true;
  c.windows = {std::string(resident::kMainWindow)};
  // Pages from any path under the site origin may use the listed permissions, and only in window
  // "main".
  c.remote_urls = {std::string(context::site_origin()) + "/*"};
  c.permissions = {
      "core:default",
      "core:window:allow-start-dragging",
      "opener:allow-open-url",
      "opener:allow-default-urls",
      "allow-connect-this-machine",
      "allow-cancel-connect",
      "allow-this-device",
      "allow-prevent-sleep",
      "allow-this-devices",
      "allow-enrollment-profiles",
      "allow-claude-login",
      "allow-cancel-claude-login",
      "allow-claude-logout",
      "allow-disconnect-this-machine",
      "allow-set-theme",
      "allow-set-badge",
      "allow-listen-for-notices",
      "allow-stop-notices",
      "allow-opens-at-login",
      "allow-set-opens-at-login",
      "allow-update-status",
      "allow-check-for-updates",
      "allow-restart-to-update",
      "allow-executor-status",
  };
  return c;
}

bool decide_start_hidden(const std::vector<std::string>& launch_args,
                         const std::optional<std::filesystem::path>& data_dir, std::uint64_t now) {
  bool at_login = false;
  // Any launch argument equal to kAtLogin counts, wherever it appears.
  for (const auto& arg : launch_args) at_login = at_login || arg == kAtLogin;
  // Without a data directory there is no marker to consult, so the login argument alone decides.
  if (!data_dir) return at_login;

  const auto marker = *data_dir / "start-hidden";
  auto decision = resident::MarkerDecision::Invalid;
  if (auto text = resident::read_data_file(marker)) {
    if (!text->empty()) {
      decision = resident::parse_start_hidden_marker(*text, now);
    } else {
      // An empty marker is read as "hidden", written when the file was last
      // modified.
      struct stat info {};
      // A negative modification time leaves the decision Invalid. An mtime of 1000 becomes
      // "hidden\n1000" and passes the 600-second check like a written marker.
      if (::stat(marker.c_str(), &info) == 0 && info.st_mtim.tv_sec >= 0) {
        decision = resident::parse_start_hidden_marker(
            "hidden\n" + std::to_string(static_cast<std::uint64_t>(info.st_mtim.tv_sec)), now);
      }
    }
  }
  std::error_code ignored;
  // The marker is removed whatever it held, even when invalid or unreadable, so it affects only
  // this one start.
  std::filesystem::remove(marker, ignored);

  switch (decision) {
    case resident::MarkerDecision::Hidden: return true;
    case resident::MarkerDecision::Visible: return false;
    case resident::MarkerDecision::Invalid: return at_login;
  }
  return at_login;
}

fw::Result<void> add_app_menu_items(const fw::Menu& menu) {
  auto items = menu.items();
  // A menu without a first submenu is left as it is and counts as success.
  if (items.empty()) return {};
  auto submenu = items.front().as_submenu();
  if (!submenu) return {};
  // The first item of the first submenu is replaced: it is removed, then About goes in at index 0
  // and Check for Updates at index 1.
  if (auto removed = submenu->remove_at(0); !removed) return removed.error();
  auto about = fw::MenuItem::with_id("about", "About Ostrel", true);
  if (!about) return about.error();
  if (auto r = submenu->insert(*about, 0); !r) return r;
  auto check = fw::MenuItem::with_id("check-for-updates", "Check for Updates\u2026", true);
  if (!check) return check.error();
  return submenu->insert(*check, 1);
}

std::string read_theme_text(const std::optional<std::filesystem::path>& data_dir) {
  if (!data_dir) return "system";
  auto text = resident::read_data_file(*data_dir / "theme");
  // Only one of the three exact words is passed on; anything else, including a word with a
  // trailing line break, falls back to "system".
  if (!text || !resident::parse_theme_preference(*text)) return "system";
  return *text;
}

std::string init_script(std::string_view theme, std::string_view version, const std::optional<std::string>& start) {
  std::string out = "window.__OSTREL_APP__ = { origin: ";
  out += util::json_quote(context::site_origin());
  out += ", theme: ";
  out += util::json_quote(theme);
  out += ", titleBar: ";
  out += util::json_quote("overlay");
  out += ", version: ";
  out += util::json_quote(version);
  out += ", start: ";
  // Text values go through json_quote; a missing start link becomes the literal null.
  out += start ? util::json_quote(*start) : std::string("null");
  out += ", can: [";
  for (std::size_t i = 0; i < kFeatures.size(); ++i) {
    if (i > 0) out += ", ";
    out += util::json_quote(kFeatures[i]);
  }
  out += "] };";
  return out;
}

fw::Result<void> setup(fw::App& app, const SubsystemSeam& subsystems) {
  // 1. Which commands the pages of window "main" may call. Every identifier
  //    resolves in the catalogue, so a refusal is a broken invariant.
  if (auto added = app.add_capability(server_capability()); !added) {
    fw::panic("the capability \"server\" was refused: " + added.error().message);
  }

  std::optional<std::filesystem::path> data_dir;
  if (auto dir = app.app_data_dir()) data_dir = *dir;
  // Copies that writes killed half-way left behind, of the app's data files
  // and of the one file it writes in the host program's directory; before
  // anything here writes again.
  if (data_dir) resident::remove_leftover_temporaries(*data_dir, resident::is_app_data_file);
  // Only an absolute host config path is swept, so a relative or empty one never sends the sweep
  // to the working directory.
  if (const std::filesystem::path host_config = connect::host_config_path(); host_config.is_absolute()) {
    resident::remove_leftover_temporaries(host_config.parent_path(),
                                          [](std::string_view name) { return name == "machine.json"; });
  }

  // 2. Start hidden.
  if (decide_start_hidden(app.launch_args(), data_dir, resident::unix_now())) {
    // Stored before the window is built, so on_main_page_load already sees the flag on its first
    // finished load.
    app.state<resident::StartHidden>().flag.store(true, std::memory_order_relaxed);
  }

  // 3. App menu.
  auto menu = fw::Menu::default_menu(app);
  if (!menu) return menu.error();
  if (auto r = add_app_menu_items(*menu); !r) return r;
  if (auto r = app.set_menu(*menu); !r) return r;

  // 4. Background tasks of the self-updater and the fetch-ahead.
  for (const auto* task : {&subsystems.check_updates_periodically, &subsystems.fetch_ahead_periodically}) {
    // Each task and the app are copied into the closure, so the spawned task does not refer to the
    // seam after setup returns.
    fw::async::spawn([task = *task, app]() { return task(app); });
  }

  // 5. Resume the notices of the last signed-in account.
  if (auto file = resident::app_data_file(app, "notices")) {
    if (auto text = resident::read_data_file(*file)) {
      if (auto credential = resident::parse_credential(*text); credential) {
        // A missing directory or file, bad UTF-8 or an unparsable credential each just skip
        // resuming notices.
        subsystems.start_notices(app, std::move(*credential));
      }
    }
  }

  // 6. Links: those that arrive while the app runs, and those it was opened with.
  const fw::WeakApp weak = app.downgrade();
  app.listen_any("deep-link://new-url", [weak](const std::string& payload) {
    // The listener holds only a weak handle, so a link arriving after the app is gone is dropped.
    if (auto running = weak.lock()) links::on_deep_link(*running, payload);
  });
  std::optional<std::string> start;
  for (const auto& text : opened_with_links(app)) {
    auto url = util::parse_url(text);
    if (!url) continue;
    (void)links::open_app_page_in_browser(app, *url);
    // Every parsable link is handed to the browser. start comes from the earliest link for which
    // in_app_link_path gives a value, and later links do not replace it.
    if (!start) start = links::in_app_link_path(*url);
  }

  // 7. Theme.
  const std::string theme = read_theme_text(data_dir);

  // 8. Init script.
  const std::string script = init_script(theme, util::to_string(app.package_info().version), start);

  // 9. Window "main", hidden until its first page load.
  std::optional<fw::Theme> window_theme;
  if (theme == "light") window_theme = fw::Theme::Light;
  if (theme == "dark") window_theme = fw::Theme::Dark;
  auto window =
      fw::WebviewWindowBuilder(app, std::string(resident::kMainWindow), fw::WebviewUrl::app("index.html"))
          .title("Ostrel")
          .hidden_title(true)
          .title_bar_style(fw::TitleBarStyle::Overlay)
          .traffic_light_position(fw::LogicalPosition{12, 16})
          .inner_size(resident::kDefaultWidth, resident::kDefaultHeight)
          .min_inner_size(resident::kMinWidth, resident::kMinHeight)
          .theme(window_theme)
          .visible(false)
          .user_agent(std::string(kUserAgent))
          .initialization_script_for_main_only(script)
          .disable_drag_drop_handler()
          .on_page_load(resident::on_main_page_load)
          .on_navigation([weak](const std::string& url) {
            auto running = weak.lock();
            // Navigation is refused once the app is gone; otherwise links::on_main_navigation
            // decides.
            return running && links::on_main_navigation(*running, url);
          })
          .on_new_window([weak](const std::string& url, const fw::NewWindowFeatures& features) {
            if (auto running = weak.lock()) return links::on_main_new_window(*running, url, features);
            return fw::NewWindowResponse::Deny;
          })
          .build();
  if (!window) return window.error();
  return {};
}

void handle_menu_event(const fw::App& app, const std::string& id, const SubsystemSeam& subsystems) {
  // Any other menu id is ignored here.
  if (id != "about" && id != "check-for-updates") return;
  resident::show_main_window(app);
  (void)app.emit_to(resident::kMainWindow, "show-about", nullptr);
  if (id == "check-for-updates") {
    fw::async::spawn([task = subsystems.check_updates_once, app]() { return task(app); });
  }
}

}  // namespace ostrel
