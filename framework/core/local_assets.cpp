// Serving the app's own pages from the embedded asset table.
#include "framework/core/app.hpp"

#include "framework/core/detail/app_inner.hpp"

namespace fw {

using nlohmann::json;

// Only URLs beginning with kAppPageBase are served; every other URL gets a 404.
SchemeResponse serve_local_asset(const Assets& assets, const std::string& url) {
  const std::string base(kAppPageBase);
  if (url.compare(0, base.size(), base) != 0) return {404, "text/plain", {}};
  std::string path = url.substr(base.size());
  // Query and fragment are dropped before the table lookup. For example, "index.html?x=1#top"
  // becomes the key "/index.html".
  if (auto cut = path.find_first_of("?#"); cut != std::string::npos) path.resize(cut);
  std::string key = "/" + path;
  auto bytes = assets.get(key);
  if (!bytes) return {404, "text/plain", {}};
  // The MIME type comes from the text after the last dot of the key. "/app.min.js" gives "js",
  // which maps to text/javascript. No dot, or an unknown extension, gives
  // application/octet-stream.
  auto dot = key.rfind('.');
  std::string ext = dot == std::string::npos ? "" : key.substr(dot + 1);
  std::string mime = "application/octet-stream";
  if (ext == "html" || ext == "htm") mime = "text/html";
  else if (ext == "js" || ext == "mjs") mime = "text/javascript";
  else if (ext == "css") mime = "text/css";
  else if (ext == "json") mime = "application/json";
  else if (ext == "svg") mime = "image/svg+xml";
  else if (ext == "png") mime = "image/png";
  else if (ext == "ico") mime = "image/x-icon";
  else if (ext == "woff2") mime = "font/woff2";
  else if (ext == "txt") mime = "text/plain";
  return {200, mime, std::move(*bytes)};
}

}  // namespace fw
