#include "framework/plugins/autostart.hpp"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "framework/plugins/desktop_entry.hpp"
#include "framework/plugins/fs.hpp"
#include "util/file.hpp"

namespace fw::plugins::autostart {

namespace {

// The entry's file name carries the app's name; a slash would leave its folder.
std::string file_stem(const std::string& app_name) {
  std::string stem = app_name;
  for (char& c : stem)
    if (c == '/') c = '_';
  return stem;
}

std::string xml_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

Launcher platform_launcher() {
#if defined(__APPLE__)
  return Launcher::LaunchAgent;
#else
  return Launcher::XdgAutostart;
#endif
}

Result<std::string> current_executable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return make_error("cannot find the app's executable: " + errno_text(errno));
  return std::string(buf, static_cast<std::size_t>(n));
}

Result<std::string> entry_path(const Settings& settings) {
  if (settings.app_name.empty()) return make_error("the login item has no name");
  if (settings.launcher == Launcher::LaunchAgent) {
    auto home = home_dir();
    if (!home) return home.error();
    return *home + "/Library/LaunchAgents/" + file_stem(settings.app_name) + ".plist";
  }
  auto config = xdg_dir("XDG_CONFIG_HOME", ".config");
  if (!config) return config.error();
  return *config + "/autostart/" + file_stem(settings.app_name) + ".desktop";
}

std::string desktop_entry_text(const Settings& settings) {
  std::vector<std::string> argv{settings.executable};
  argv.insert(argv.end(), settings.args.begin(), settings.args.end());
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=" + desktop_entry::escape_value(settings.app_name) + "\n"
         "Comment=" + desktop_entry::escape_value("Starts " + settings.app_name + " at login") + "\n"
         "Exec=" + desktop_entry::exec_value(argv) + "\n"
         "StartupNotify=false\n"
         "Terminal=false\n";
}

std::string launch_agent_text(const Settings& settings) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "  <key>Label</key>\n"
      "  <string>" + xml_escape(settings.app_name) + "</string>\n"
      "  <key>ProgramArguments</key>\n"
      "  <array>\n"
      "    <string>" + xml_escape(settings.executable) + "</string>\n";
  for (const auto& a : settings.args) out += "    <string>" + xml_escape(a) + "</string>\n";
  out +=
      "  </array>\n"
      "  <key>RunAtLoad</key>\n"
      "  <true/>\n"
      "</dict>\n"
      "</plist>\n";
  return out;
}

namespace {

// Whether the desktop starts this autostart entry. An entry the user switched
// off ("Hidden", or GNOME's "X-GNOME-Autostart-enabled") is treated as absent;
// so is one without a command to run. A switch whose value is not plainly
// "keep it on" counts as off: desktops read odd values differently, and an
// entry answered as off is rewritten clean when the user turns it on.
bool desktop_starts(std::string_view text) {
  constexpr std::string_view kGroup = "Desktop Entry";
  if (desktop_entry::get_all(text, kGroup, "Exec").empty()) return false;
  for (const auto& v : desktop_entry::get_all(text, kGroup, "Hidden"))
    if (v != "false" && v != "0") return false;
  for (const auto& v : desktop_entry::get_all(text, kGroup, "X-GNOME-Autostart-enabled"))
    if (v != "true" && v != "1") return false;
  return true;
}

// Far above any entry (ours is a few hundred bytes); the file is the user's.
constexpr std::size_t kMaxEntrySize = 64 * 1024;

}  // namespace

Result<bool> AutoLaunch::is_enabled() const {
  auto path = entry_path(settings_);
  if (!path) return path.error();
  if (settings_.launcher == Launcher::XdgAutostart) {
    auto text = util::read_file(*path, kMaxEntrySize);
    if (text) return desktop_starts(*text);
    const std::error_code& ec = text.error();
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
        ec == std::errc::is_a_directory || ec == std::errc::invalid_argument) {
      return false;  // no entry, or something that is no entry file
    }
    if (ec == std::errc::file_too_large) return make_error(*path + ": larger than a login item can be");
    return make_error(*path + ": " + ec.message());
  }
  struct stat st {};
  if (::stat(path->c_str(), &st) == 0) return S_ISREG(st.st_mode);
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return make_error(*path + ": " + errno_text(errno));
}

Result<void> AutoLaunch::enable() const {
  if (settings_.executable.empty() || settings_.executable[0] != '/') {
    return make_error("the login item needs the executable's absolute path");
  }
  auto path = entry_path(settings_);
  if (!path) return path.error();
  return write_file_atomically(*path, settings_.launcher == Launcher::LaunchAgent ? launch_agent_text(settings_)
                                                                                 : desktop_entry_text(settings_));
}

Result<void> AutoLaunch::disable() const {
  auto path = entry_path(settings_);
  if (!path) return path.error();
  if (::unlink(path->c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
    return make_error(*path + ": " + errno_text(errno));
  }
  return {};
}

}  // namespace fw::plugins::autostart
