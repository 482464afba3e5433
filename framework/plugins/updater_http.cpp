// HTTPS transfers of the self-updater through libcurl.
#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>  // defines __GLIBC__ on glibc
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <memory>
#include <mutex>

#include "framework/plugins/updater.hpp"

namespace fw::plugins::updater {

namespace {

void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A transfer parses the whole certificate store (every system root) and frees
// it at the end, leaving freed pages scattered through the heap that the
// allocator keeps, dirty, for good: a few hundred KiB after each update
// check. Destroyed last in `https_get`, this gives those pages back once the
// transfer's handle is gone.
struct ReturnFreedPages {
  ReturnFreedPages() = default;
  ReturnFreedPages(const ReturnFreedPages&) = delete;
  ReturnFreedPages& operator=(const ReturnFreedPages&) = delete;
  ~ReturnFreedPages() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
  }
};

struct Sink {
  std::string body;
  std::size_t limit = 0;
  bool over_limit = false;
  const ChunkCallback* on_chunk = nullptr;
  std::optional<std::uint64_t> total;
  bool total_known = false;
  CURL* handle = nullptr;
};

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t n = size * count;
  if (!sink->total_known) {
    sink->total_known = true;
    curl_off_t length = -1;
    if (curl_easy_getinfo(sink->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
      sink->total = static_cast<std::uint64_t>(length);
      if (*sink->total > sink->limit) {
        sink->over_limit = true;
        return 0;
      }
      // One allocation for the whole body when its length is announced.
      sink->body.reserve(static_cast<std::size_t>(length));
    }
  }
  if (n > sink->limit - sink->body.size()) {
    sink->over_limit = true;
    return 0;  // ends the transfer with a write error
  }
  sink->body.append(data, n);
  if (sink->on_chunk && *sink->on_chunk) (*sink->on_chunk)(n, sink->total);
  return n;
}

}  // namespace

std::string display_url(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  // User information sits between the scheme's "//" and the first "@" of the
  // authority.
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
    std::size_t authority = scheme + 3;
    std::size_t authority_end = std::min(url.find('/', authority), url.size());
    std::size_t at = url.substr(0, authority_end).rfind('@');
    if (at != std::string_view::npos && at >= authority)
      return escape_controls(std::string(url.substr(0, authority)) + std::string(url.substr(at + 1)));
  }
  return escape_controls(url);
}

Result<std::string> https_get(const std::string& url, std::size_t limit, const TransferLimits& limits,
                              const ChunkCallback& on_chunk) {
  const std::string shown = display_url(url);
  if (!url.starts_with("https://")) return make_error("refusing a URL that is not https: " + shown);
  init_curl();
  ReturnFreedPages after_cleanup;  // declared before the handle: runs after its cleanup
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle) return make_error("could not start an HTTP transfer");
  CURL* h = handle.get();

  Sink sink;
  sink.limit = limit;
  sink.on_chunk = &on_chunk;
  sink.handle = h;
  char error[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, limits.floor_bytes);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.floor_period.count()));
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Ostrel-Updater");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(h, CURLOPT_CAINFO, ca);

  CURLcode code = curl_easy_perform(h);
  if (sink.over_limit) return make_error("the answer from " + shown + " is larger than " + std::to_string(limit) + " bytes");
  // The URL itself is https, so a protocol refused on the way came from a redirect.
  if (code == CURLE_UNSUPPORTED_PROTOCOL)
    return make_error("could not fetch " + shown + ": the server redirected to a URL that is not https");
  if (code != CURLE_OK) {
    std::string why = error[0] ? error : curl_easy_strerror(code);
    return make_error("could not fetch " + shown + ": " + escape_controls(why));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299)
    return make_error("could not fetch " + shown + ": the server answered HTTP status " + std::to_string(status));
  return std::move(sink.body);
}

}  // namespace fw::plugins::updater
