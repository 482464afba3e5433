// A local HTTPS server for tests (python3 running https_server.py beside this
// file): it serves the files under a folder on 127.0.0.1 with the test CA's
// certificate, logs every requested path, holds requests under /held/ until
// released, and misbehaves on request (/trickle/, /stall/, /to-http/).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

class HttpsServer {
 public:
  // Serves the files under `root`; the log of requests goes beside it.
  explicit HttpsServer(const std::filesystem::path& root);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // "https://127.0.0.1:PORT".
  const std::string& origin() const { return origin_; }
  std::string url(const std::string& path) const { return origin_ + path; }
  const std::filesystem::path& root() const { return root_; }
  // Serves `content` at `path` ("/connector/install.sh").
  void serve(const std::string& path, const std::string& content) const;
  // The paths requested so far, in order.
  std::vector<std::string> requests() const;
  // Lets one request under /held/ be answered.
  void release_one() const;

 private:
  void stop();

  std::filesystem::path root_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
  int release_fd_ = -1;
  std::string origin_;
};

}  // namespace test_support
