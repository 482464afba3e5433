// Wildcard matching for the URLs the permission authority checks: the page URLs a
// capability applies to, and the "url" entries of a command scope.
#pragma once

#include <string_view>

namespace fw::acl {

// A plain glob: "*" matches any run of characters (none included); every other
// character matches itself. Used for scope entries such as "mailto:*" or "https://*".
bool glob_matches(std::string_view pattern, std::string_view text);

// Matches a serialized page URL against a capability's URL pattern such as
// "https://example.com/*". Like glob_matches, except that a "*" written in the
// pattern's scheme or authority (host, port) stays inside that part: it never
// consumes "/", "?", "#", "@" or "\", and in the scheme never ":" either. So
// "https://*.example.com/*" cannot be satisfied by "https://evil.net/.example.com/",
// and "https://example.com/*" matches no other host, port or user-info trick
// ("https://example.com.evil.net/", "https://example.com@evil.net/").
// Scheme and host are compared as written: serialized URLs carry them in lower case.
bool url_pattern_matches(std::string_view pattern, std::string_view url);

}  // namespace fw::acl
