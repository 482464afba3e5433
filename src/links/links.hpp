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

// The path of an open link that the main window opens itself, or none: an app
// page or a page that goes to the default browser (the documentation) is none.
std::optional<std::string> in_app_link_path(const util::Url& url);

// The path, then "?" and the query when there is one, then "#" and the fragment
// when there is one.
std::string site_relative_path(const util::Url& joined);

bool is_site_origin(const util::Url& url);
// A subdomain of the user-content domain, on the site's scheme (any port).
bool is_user_content_url(const util::Url& url);
// What the main window loads itself rather than handing to the default browser.
bool is_in_app_url(const util::Url& url);

// Hands a web, mail or phone URL to the default browser, serialized as parsed;
// the outcome is not reported.
void open_in_browser(const fw::App& app, const std::string& url);

// True when `url` was an open link to a page that belongs in the default
// browser (an app page, the documentation) and went there.
bool open_app_page_in_browser(const fw::App& app, const util::Url& url);

// What the boot page hears when the main window refused the navigation it
// started: it dispatches this event on its window and goes back to probing.
inline constexpr std::string_view kHandOverRefusedScript =
    "window.dispatchEvent(new Event(\"ostrel-handover-refused\"))";

// Navigation handler of the main window: allow in-app URLs, send the rest to
// the default browser. A refusal while the window shows the boot page is told
// to the page (the site answered the hand-over by leaving the app).
bool on_main_navigation(const fw::App& app, const std::string& url);

// Evaluates kHandOverRefusedScript in the main window when its page is a local
// one (the boot page); on a site page a refused navigation just leaves it there.
void tell_boot_page_of_refusal(const fw::App& app);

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
