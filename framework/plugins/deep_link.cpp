/*
 * Reads the deep-link configuration into a list of distinct lower-case URL schemes and picks out
 * of argument lists the URLs whose scheme is configured. It also keeps the current links behind a
 * mutex. On Linux it registers the app as a scheme's handler in two steps: it writes a hidden
 * desktop entry that lists every registered scheme as an x-scheme-handler MIME type, then points
 * that type in the "Default Applications" group of mimeapps.list at the entry. Unregistering and
 * checking look only at that group. On macOS each registration call returns an error.
 */
#include "framework/plugins/deep_link.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "framework/plugins/desktop_entry.hpp"
#include "framework/plugins/fs.hpp"

namespace fw::plugins::deep_link {

namespace {

// An object without "schemes" adds nothing. Each scheme must parse whole once a colon is appended:
// "my-app" passes, while "a:b" fails because parsing stops at the first colon and yields the
// shorter "a". Case is folded, so "MyApp" and "myapp" are kept once, in first-seen order.
Result<void> add_schemes(const nlohmann::json& desktop, Config& config) {
  if (!desktop.is_object()) return make_error("deep-link: \"desktop\" must be an object");
  auto schemes = desktop.find("schemes");
  if (schemes == desktop.end()) return {};
  if (!schemes->is_array()) return make_error("deep-link: \"schemes\" must be a list of texts");
  for (const auto& s : *schemes) {
    if (!s.is_string()) return make_error("deep-link: \"schemes\" must be a list of texts");
    std::string scheme = s.get<std::string>();
    // The configured text is the scheme itself, not a URL prefix.
    auto parsed = scheme_of(scheme + ":");
    if (!parsed || parsed->size() != scheme.size()) return make_error("deep-link: invalid scheme \"" + scheme + "\"");
    if (std::find(config.schemes.begin(), config.schemes.end(), *parsed) == config.schemes.end()) {
      config.schemes.push_back(*parsed);
    }
  }
  return {};
}

}  // namespace

// A missing or null entry, or one without "desktop", gives an empty config rather than an error.
// "desktop" may be one object or a list of objects, and the first bad object ends the parse with
// its error.
Result<Config> parse_config(const nlohmann::json* entry) {
  Config config;
  if (!entry || entry->is_null()) return config;
  if (!entry->is_object()) return make_error("deep-link: the configuration must be an object");
  auto desktop = entry->find("desktop");
  if (desktop == entry->end() || desktop->is_null()) return config;
  if (desktop->is_array()) {
    for (const auto& d : *desktop)
      if (auto ok = add_schemes(d, config); !ok) return ok.error();
  } else if (auto ok = add_schemes(*desktop, config); !ok) {
    return ok.error();
  }
  return config;
}

std::optional<std::string> scheme_of(std::string_view url) {
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), then ":"
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok || c > 0x7f) return std::nullopt;
    scheme += static_cast<char>(std::tolower(c));
  }
  return scheme;
}

// The match ignores case, because scheme_of lower-cases the URL's scheme and parse_config stores
// schemes lower-cased.
bool has_configured_scheme(const Config& config, std::string_view url) {
  auto scheme = scheme_of(url);
  return scheme && std::find(config.schemes.begin(), config.schemes.end(), *scheme) != config.schemes.end();
}

// Keeps each argument whose scheme is configured, in order and with duplicates. Arguments without
// a colon, such as flags, never match.
std::vector<std::string> links_in_args(const Config& config, const std::vector<std::string>& args) {
  std::vector<std::string> links;
  for (const auto& a : args)
    if (has_configured_scheme(config, a)) links.push_back(a);
  return links;
}

nlohmann::json new_url_payload(const std::vector<std::string>& urls) {
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& u : urls) arr.push_back(u);
  return arr;
}

void CurrentLinks::set(std::vector<std::string> urls) {
  std::lock_guard lock(mutex_);
  urls_ = std::move(urls);
}

// Returns a copy taken under the lock; it is none until set has been called.
std::optional<std::vector<std::string>> CurrentLinks::get() const {
  std::lock_guard lock(mutex_);
  return urls_;
}

// Gives JSON null before any set; after a set with no URLs it gives an empty array.
nlohmann::json CurrentLinks::to_json() const {
  auto urls = get();
  if (!urls) return nullptr;
  return new_url_payload(*urls);
}

// ---- scheme handler registration ----

#if defined(__APPLE__)

Result<void> register_scheme(const Handler&, std::string_view) {
  return make_error("schemes are declared in the app bundle on macOS");
}
Result<void> unregister_scheme(const Handler&, std::string_view) {
  return make_error("schemes are declared in the app bundle on macOS");
}
Result<bool> is_registered(const Handler&, std::string_view) {
  return make_error("not supported on macOS");
}

#else

namespace {

constexpr std::string_view kDefaults = "Default Applications";

std::string handler_file_name(const Handler& handler) { return handler.identifier + "-handler.desktop"; }

std::string mime_type(std::string_view scheme) { return "x-scheme-handler/" + std::string(scheme); }

Result<std::string> mimeapps_path() {
  auto config = xdg_dir("XDG_CONFIG_HOME", ".config");
  if (!config) return config.error();
  return *config + "/mimeapps.list";
}

// The most of a desktop file or of "mimeapps.list" that is read (1 MiB): they
// hold a few lines to a few dozen KiB, and a larger one is refused as an
// unreadable one, left as it is.
constexpr std::size_t kDesktopFileLimit = std::size_t{1} << 20;

// The file's text; a missing file reads as empty.
Result<std::string> read_or_empty(const std::string& path) {
  // A failed read of a path that does not exist means no file yet. An existing file that cannot be
  // read, or that exceeds the limit, is an error, so the callers never write over it.
  auto text = read_file(path, kDesktopFileLimit);
  if (text) return text;
  if (::access(path.c_str(), F_OK) != 0) return std::string();
  return text.error();
}

// The first desktop file of a list value "a.desktop;b.desktop;".
std::string first_of(std::string_view list) {
  // With no ';' in the value, find gives npos and substr keeps the whole value.
  return std::string(list.substr(0, list.find(';')));
}

// Uses the same whole-text rule as the configuration, but the caller's spelling is kept: "MyApp"
// passes and is used as "x-scheme-handler/MyApp".
Result<void> check_scheme(std::string_view scheme) {
  auto parsed = scheme_of(std::string(scheme) + ":");
  if (!parsed || parsed->size() != scheme.size()) return make_error("invalid scheme \"" + std::string(scheme) + "\"");
  return {};
}

}  // namespace

Result<void> register_scheme(const Handler& handler, std::string_view scheme) {
  if (auto ok = check_scheme(scheme); !ok) return ok;
  auto data = xdg_dir("XDG_DATA_HOME", ".local/share");
  if (!data) return data.error();
  std::string entry_path = *data + "/applications/" + handler_file_name(handler);
  auto old_entry = read_or_empty(entry_path);
  if (!old_entry) return old_entry.error();

  // One handler entry serves every scheme the app registers.
  std::string types = desktop_entry::get(*old_entry, "Desktop Entry", "MimeType").value_or("");
  std::string type = mime_type(scheme);
  if (!types.empty() && types.back() != ';') types += ';';
  // The leading ';' lets the first listed type match too. With types "x-scheme-handler/a;",
  // registering a again finds ";x-scheme-handler/a;" and adds nothing, while b is appended.
  if ((";" + types).find(";" + type + ";") == std::string::npos) types += type + ";";
  std::string entry = "[Desktop Entry]\n"
                      "Type=Application\n"
                      "Name=" + desktop_entry::escape_value(handler.app_name) + "\n"
                      "Exec=" + desktop_entry::exec_value({handler.executable}, "%u") + "\n"
                      "Terminal=false\n"
                      "NoDisplay=true\n"
                      "MimeType=" + types + "\n";
  // Both files are read before either is written, so that one that cannot be
  // read leaves the registration as it was.
  auto list_path = mimeapps_path();
  if (!list_path) return list_path.error();
  auto list = read_or_empty(*list_path);
  if (!list) return list.error();
  // The entry is written before mimeapps.list points at it, so a failed entry write leaves the
  // list untouched.
  if (auto ok = write_file_atomically(entry_path, entry); !ok) return ok;
  // Sets the type's key in Default Applications to this handler's file name alone.
  return write_file_atomically(*list_path,
                               desktop_entry::set(*list, kDefaults, type, handler_file_name(handler) + ";"));
}

Result<void> unregister_scheme(const Handler& handler, std::string_view scheme) {
  if (auto ok = check_scheme(scheme); !ok) return ok;
  auto list_path = mimeapps_path();
  if (!list_path) return list_path.error();
  auto list = read_or_empty(*list_path);
  if (!list) return list.error();
  auto current = desktop_entry::get(*list, kDefaults, mime_type(scheme));
  // Another app's registration is not ours to remove.
  if (!current || first_of(*current) != handler_file_name(handler)) return {};
  // Only the mimeapps.list key goes; the handler entry still lists the scheme among its MIME
  // types.
  return write_file_atomically(*list_path, desktop_entry::set(*list, kDefaults, mime_type(scheme), std::nullopt));
}

Result<bool> is_registered(const Handler& handler, std::string_view scheme) {
  if (auto ok = check_scheme(scheme); !ok) return ok.error();
  auto list_path = mimeapps_path();
  if (!list_path) return list_path.error();
  auto list = read_or_empty(*list_path);
  if (!list) return list.error();
  auto current = desktop_entry::get(*list, kDefaults, mime_type(scheme));
  // Only the first desktop file listed for the type counts, so this app named later in the list
  // reads as not registered.
  return current && first_of(*current) == handler_file_name(handler);
}

#endif

}  // namespace fw::plugins::deep_link
