// HTTPS transfers of the self-updater through libcurl.
#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "framework/plugins/updater.hpp"

namespace fw::plugins::updater {

namespace {

void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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

Result<std::string> https_get(const std::string& url, std::size_t limit, const ChunkCallback& on_chunk) {
  if (!url.starts_with("https://")) return make_error("refusing a URL that is not https: " + url);
  init_curl();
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
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  // A transfer that moves less than one byte a second for a minute has stalled.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Ostrel-Updater");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(h, CURLOPT_CAINFO, ca);

  CURLcode code = curl_easy_perform(h);
  if (sink.over_limit) return make_error("the answer from " + url + " is larger than " + std::to_string(limit) + " bytes");
  if (code != CURLE_OK) {
    std::string why = error[0] ? error : curl_easy_strerror(code);
    return make_error("could not fetch " + url + ": " + why);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299)
    return make_error("could not fetch " + url + ": the server answered HTTP status " + std::to_string(status));
  return std::move(sink.body);
}

}  // namespace fw::plugins::updater
