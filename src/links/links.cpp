#include "src/links/links.hpp"

#include <algorithm>
#include <vector>

#include "context/app_config.hpp"
#include "context/build_constants.hpp"
#include "src/main/main_window.hpp"
#include "src/main/plugins.hpp"
#include "util/json.hpp"

namespace links {

const util::Url& site() {
  static const util::Url parsed = [] {
    auto url = util::parse_url(context::site_origin());
    if (!url) fw::panic("the site origin of this build is not a URL: " + std::string(context::site_origin()));
    return *url;
  }();
  return parsed;
}

std::optional<std::string> parse_open_link(const util::Url& url) {
  if (url.scheme() != context::kDeepLinkScheme || !url.has_host() || url.hostname() != "open") return std::nullopt;
  if (!url.query()) return std::nullopt;

  // The first "path" pair decides; later ones are never looked at.
  std::optional<std::string> path;
  for (auto& [key, value] : util::form_urlencoded_parse(*url.query())) {
    if (key == "path") {
      path = std::move(value);
      break;
    }
  }
  if (!path || path->empty() || (*path)[0] != '/') return std::nullopt;
  // "//host" and "/\host" name a host when joined, even when it is the site's own.
  if (path->size() > 1 && ((*path)[1] == '/' || (*path)[1] == '\\')) return std::nullopt;

  auto joined = util::parse_url(*path, site());
  if (!joined || !util::same_origin(joined->origin(), site().origin())) return std::nullopt;
  return site_relative_path(*joined);
}

bool is_app_path(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  path = path.substr(0, path.find_first_of("/?#"));
  std::string segment = util::percent_decode(path);
  // Lower-casing ASCII letters is enough: no other character lower-cases to a
  // single ASCII letter of "previews" or "sites", and bytes that are not valid
  // UTF-8 (which would read as U+FFFD) can never match either word.
  std::transform(segment.begin(), segment.end(), segment.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return segment == "previews" || segment == "sites";
}

namespace {

// Where an open link leads on the site, and whether that page belongs in the
// browser: an app page, or a page the main window would not load itself (the
// documentation). Such a link must never become a start path or a navigation
// of the main window: the window would refuse it and stay where it was.
struct LinkTarget {
  util::Url joined;
  bool browser = false;
};

std::optional<LinkTarget> link_target(const util::Url& url) {
  auto path = parse_open_link(url);
  if (!path) return std::nullopt;
  auto joined = util::parse_url(*path, site());
  if (!joined) return std::nullopt;
  const bool browser = is_app_path(*path) || !is_in_app_url(*joined);
  return LinkTarget{std::move(*joined), browser};
}

bool is_local_page(const util::Url& url) {
  return url.scheme() == fw::kLocalScheme || (url.has_host() && url.hostname() == fw::kLocalHostName);
}

}  // namespace

std::optional<std::string> in_app_link_path(const util::Url& url) {
  auto target = link_target(url);
  if (!target || target->browser) return std::nullopt;
  return site_relative_path(target->joined);
}

std::string site_relative_path(const util::Url& joined) {
  std::string out = joined.pathname();
  if (joined.query()) out += "?" + *joined.query();
  if (joined.fragment()) out += "#" + *joined.fragment();
  return out;
}

bool is_site_origin(const util::Url& url) {
  auto origin = url.origin();
  return !origin.opaque && origin.serialize() == context::site_origin();
}

bool is_user_content_url(const util::Url& url) {
  if (url.scheme() != site().scheme()) return false;
  const std::string host = url.hostname();
  const std::string suffix = "." + std::string(context::user_content_domain());
  // At least one character before the dot: the domain itself is not in-app.
  return host.size() > suffix.size() && host.ends_with(suffix);
}

bool is_in_app_url(const util::Url& url) {
  if (is_site_origin(url)) {
    // The documentation opens in the default browser; "/docs-old" and
    // "/documents" are ordinary site pages.
    const std::string path = url.pathname();
    if (path != "/docs" && !path.starts_with("/docs/")) return true;
  }
  if (is_local_page(url)) return true;
  return is_user_content_url(url);
}

// Only web, mail and phone links leave the window for the system opener: a page
// must not make the app open local files or start other programs (file:, a
// custom scheme) by navigating to them. The opener gets the URL as it was
// checked, serialized by the parser: the raw text may differ from it (a tab or
// a line break inside the scheme is dropped by the parser, not by the opener).
void open_in_browser(const fw::App& app, const std::string& url) {
  auto parsed = util::parse_url(url);
  if (!parsed) return;
  const std::string& scheme = parsed->scheme();
  if (scheme != "http" && scheme != "https" && scheme != "mailto" && scheme != "tel") return;
  (void)ostrel::open_url(app, parsed->href());
}

bool open_app_page_in_browser(const fw::App& app, const util::Url& url) {
  auto target = link_target(url);
  if (!target || !target->browser) return false;
  open_in_browser(app, target->joined.href());
  return true;
}

bool on_main_navigation(const fw::App& app, const std::string& url) {
  auto parsed = util::parse_url(url);
  if (parsed && is_in_app_url(*parsed)) return true;
  open_in_browser(app, url);
  tell_boot_page_of_refusal(app);
  return false;
}

void tell_boot_page_of_refusal(const fw::App& app) {
  // The boot page navigates only to hand the window over to the site; a
  // refusal while it is the window's page leaves it waiting for a page that
  // never comes unless it hears of it.
  auto window = app.get_window(resident::kMainWindow);
  if (!window) return;
  auto current_text = window->url();
  if (!current_text) return;
  auto current = util::parse_url(*current_text);
  if (!current || !is_local_page(*current)) return;
  (void)window->eval(std::string(kHandOverRefusedScript));
}

fw::NewWindowResponse on_main_new_window(const fw::App& app, const std::string& url,
                                         const fw::NewWindowFeatures& features) {
  (void)features;  // released with the request
  open_in_browser(app, url);
  return fw::NewWindowResponse::Deny;
}

std::optional<std::string> with_start_path(std::string_view current, std::string_view path) {
  auto url = util::parse_url(current);
  if (!url) return std::nullopt;
  // Every existing pair stays as written, an earlier "start" included: the boot
  // page reads the first "start" of its query.
  util::append_query_pair(*url, "start", path);
  return url->href();
}

void on_deep_link(const fw::App& app, const std::string& payload) {
  auto parsed = util::json::parse(payload);
  if (!parsed) return;
  auto texts = util::json::read_string_array(*parsed);
  if (!texts) return;
  std::vector<util::Url> urls;
  for (const auto& text : *texts) {
    auto url = util::parse_url(text);
    if (!url) return;  // one bad element: the whole payload is ignored
    urls.push_back(std::move(*url));
  }

  for (const auto& url : urls) {
    if (open_app_page_in_browser(app, url)) continue;
    auto path = in_app_link_path(url);
    if (!path) continue;
    resident::show_main_window(app);
    auto window = app.get_window(resident::kMainWindow);
    if (!window) continue;
    auto current_text = window->url();
    if (!current_text) continue;
    auto current = util::parse_url(*current_text);
    if (!current) continue;

    if (is_site_origin(*current) || is_user_content_url(*current)) {
      auto target = util::parse_url(*path, site());
      if (!target) continue;
      (void)window->navigate(target->href());
    } else {
      // Still on the boot page (or another local page): reload it with the path
      // as its start; the boot page hands over to it.
      auto reload = with_start_path(*current_text, *path);
      if (reload) (void)window->navigate(*reload);
    }
  }
}

}  // namespace links
