// Links of the app's own scheme ("ostrel://open?path=/inbox") and which URLs the
// main window may load itself: app pages of the site ("previews", "sites") and
// the site's documentation go to the default browser, every other site page,
// the user-content subdomains and the app's local pages stay in the window.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "framework/core/app.hpp"
#include "util/url.hpp"

namespace links {

// The site origin of this build, parsed once.
const util::Url& site();

// The site path ("/inbox?x=1#top") an open link names, or none: the link must
// be scheme "ostrel", host exactly "open", and its first "path" query pair must
// hold a path on the site origin.
std::optional<std::string> parse_open_link(const util::Url& url);

// Whether a site path leads to an app page: its first segment, percent-decoded
// and lower-cased, is "previews" or "sites".
bool is_app_path(std::string_view path);

// The path of an open link that is not an app page, or none.
std::optional<std::string> in_app_link_path(const util::Url& url);

// The path, then "?" and the query when there is one, then "#" and the fragment
// when there is one.
std::string site_relative_path(const util::Url& joined);

bool is_site_origin(const util::Url& url);
// A subdomain of the user-content domain, on the site's scheme (any port).
bool is_user_content_url(const util::Url& url);
// What the main window loads itself rather than handing to the default browser.
bool is_in_app_url(const util::Url& url);

// Hands the URL text to the default browser; the outcome is not reported.
void open_in_browser(const fw::App& app, const std::string& url);

// True when `url` was an open link to an app page and went to the default browser.
bool open_app_page_in_browser(const fw::App& app, const util::Url& url);

// Navigation handler of the main window: allow in-app URLs, send the rest to
// the default browser.
bool on_main_navigation(const fw::App& app, const std::string& url);

// New-window handler of the main window: the URL always goes to the default browser.
fw::NewWindowResponse on_main_new_window(const fw::App& app, const std::string& url,
                                         const fw::NewWindowFeatures& features);

// The boot page's URL with the start path appended as a "start" query pair
// (every existing pair, an earlier "start" included, kept as written; the
// fragment stays last), or none when `current` does not parse.
std::optional<std::string> with_start_path(std::string_view current, std::string_view path);

// Listener of "deep-link://new-url": the payload is a JSON array of URL texts.
void on_deep_link(const fw::App& app, const std::string& payload);

}  // namespace links
