// A line client for the automation socket, with a deadline on every read.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace fwtest {

class LineClient {
 public:
  explicit LineClient(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~LineClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Whether the server closed the connection (as opposed to a read timing out).
  bool closed_by_server() const { return eof_; }

  bool send_raw(const std::string& text) {
    std::size_t off = 0;
    while (off < text.size()) {
      auto n = ::send(fd_, text.data() + off, text.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool send(const nlohmann::json& request) { return send_raw(request.dump() + "\n"); }

  // The next line, or none at the deadline or when the server closed.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[4096];
      auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) eof_ = true;
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }
  std::optional<nlohmann::json> read(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto line = read_line(timeout);
    if (!line) return std::nullopt;
    return nlohmann::json::parse(*line);
  }
  // Sends a request and reads lines until the one answering `id`; returns it.
  std::optional<nlohmann::json> call(nlohmann::json request) {
    auto id = request["id"];
    if (!send(request)) return std::nullopt;
    while (auto line = read()) {
      if (line->contains("id") && (*line)["id"] == id && (line->contains("ok") || line->contains("err"))) return line;
    }
    return std::nullopt;
  }

 private:
  int fd_ = -1;
  bool eof_ = false;
  std::string buffer_;
};

}  // namespace fwtest
