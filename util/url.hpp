// URLs as the web platform parses them: the WHATWG URL standard's basic URL
// parser (with an optional base URL for relative references), its serializer
// and component getters, origins, hosts (domains through IDNA, IPv4 in all its
// numeric forms, IPv6, opaque hosts) and the application/x-www-form-urlencoded
// format.
//
// Texts are UTF-8. Bytes that are not valid UTF-8 are read as U+FFFD, the way
// a browser reads a string with lone surrogates. Every serialized URL is ASCII.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace util {

// The origin of a URL: a tuple (scheme, host, port) for http, https, ws, wss
// and ftp URLs (and blob URLs of those), an opaque origin for every other URL.
struct Origin {
  bool opaque = true;
  std::string scheme;                // tuple origins only
  std::string host;                  // serialized host
  std::optional<std::uint16_t> port;  // none for the scheme's default port

  // "scheme://host[:port]", or "null" for an opaque origin.
  std::string serialize() const;
};

// Same origin: both are tuple origins with equal scheme, host and port. An
// opaque origin is never the same as another origin.
bool same_origin(const Origin& a, const Origin& b);

class Url {
 public:
  // The getters of the web's URL interface.
  std::string href() const;           // the full serialization
  std::string protocol() const;       // scheme followed by ":"
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  std::string host() const;           // hostname, then ":" and the port when there is one
  std::string hostname() const;       // the serialized host, "" when there is none
  std::string port() const;           // decimal, "" when none (or the scheme's default)
  std::string pathname() const;
  std::string search() const;         // "?" and the query, "" when the query is absent or empty
  std::string hash() const;           // "#" and the fragment, "" when absent or empty

  Origin origin() const;

  // The URL record itself.
  const std::string& scheme() const { return scheme_; }
  bool is_special() const;
  bool has_host() const { return host_.has_value(); }
  std::optional<std::uint16_t> port_number() const { return port_; }
  bool has_opaque_path() const { return opaque_path_; }
  // The path segments (for a URL without an opaque path).
  const std::vector<std::string>& path_segments() const { return path_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  bool operator==(const Url&) const = default;

 private:
  friend class UrlParser;
  friend void append_query_pair(Url&, std::string_view, std::string_view);

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;   // serialized; "" is the empty host
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::vector<std::string> path_;     // one element holding the whole path when opaque
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Parses `input` as an absolute URL, or as a reference relative to `base`.
// None when the input is not a valid URL.
std::optional<Url> parse_url(std::string_view input);
std::optional<Url> parse_url(std::string_view input, const Url& base);
// `base` is parsed first; none when either fails.
std::optional<Url> parse_url(std::string_view input, std::string_view base);

// The host parser: the serialized host, or none on failure. `is_opaque` is
// true for URLs of non-special schemes.
std::optional<std::string> parse_host(std::string_view input, bool is_opaque);

// Domain to ASCII (UTS #46 processing with the URL standard's options):
// lower-cased ASCII, non-ASCII labels in Punycode; none when invalid.
std::optional<std::string> domain_to_ascii(std::string_view domain, bool be_strict = false);

// Name-value pairs of an application/x-www-form-urlencoded text: split at "&",
// each piece at its first "=", empty pieces skipped, "+" read as a space,
// percent-escapes decoded, invalid UTF-8 read as U+FFFD.
std::vector<std::pair<std::string, std::string>> form_urlencoded_parse(std::string_view input);

// The application/x-www-form-urlencoded text of `pairs` ("a=b&c=d"), spaces
// written as "+".
std::string form_urlencoded_serialize(const std::vector<std::pair<std::string, std::string>>& pairs);

// Appends one form-encoded pair to the URL's query: the query is created when
// absent, and "&" separates the pair from a non-empty query. The existing
// query is kept byte for byte; the fragment stays after it.
void append_query_pair(Url& url, std::string_view name, std::string_view value);

// Decodes "%" followed by two hexadecimal digits into that byte; every other
// byte is copied.
std::string percent_decode(std::string_view input);

}  // namespace util
