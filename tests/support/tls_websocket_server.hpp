// A TLS WebSocket server on 127.0.0.1 for the notices connection's tests, with
// certificates from the tests' CA (tests/support/test_ca.hpp).
// It records what each client sent and lets the test act as the service:
// refuse the upgrade, stall, send messages, close or drop the connection, and
// misbehave after a close message the way peers behind proxies do.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace test_ws {

enum class CertKind { Trusted, WrongHost, SelfSigned };

enum class Greeting {
  Accept,          // TLS, then the upgrade, then wait for the first message
  Refuse,          // answer the upgrade request with `status`
  StallTls,        // accept TCP and never answer
  StallUpgrade,    // complete TLS, read the request, never answer it
};

// What the server does right after writing its close message, instead of
// waiting for the client's answer.
enum class AfterClose {
  Drop,             // closes TCP without a TLS close
  Reset,            // resets TCP
  TlsCloseAndDrop,  // a TLS close, then TCP closed at once
  Linger,           // keeps the connection open and never reads or answers again
};

struct ConnectionRecord {
  std::string target;
  std::string authorization;
  std::vector<std::string> header_names;  // lower case, in order
  std::string first_message;
};

class Server {
 public:
  explicit Server(CertKind kind = CertKind::Trusted);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The host name (127.0.0.1 by default), ":" and the port.
  std::string host(const std::string& name = "127.0.0.1") const;

  // From now on, a TLS handshake that does not name a host is refused.
  void require_server_name();

  // How the following connections are greeted.
  void greet(Greeting greeting, unsigned status = 0);

  // TCP connections accepted so far, whatever became of them.
  std::size_t accepted() const;
  bool wait_accepted(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(15)) const;

  // The `index`-th upgraded connection (from 0), once its first message came.
  std::optional<ConnectionRecord> wait_greeted(std::size_t index,
                                               std::chrono::seconds limit = std::chrono::seconds(15)) const;

  // Acting on an upgraded connection; each returns once the bytes are written.
  void send_text(std::size_t index, const std::string& text);
  // Writes every text in order, back to back, in one go on the server's thread.
  void send_texts(std::size_t index, const std::vector<std::string>& texts);
  // One text message written as these frames, one frame each, in order.
  void send_frames(std::size_t index, const std::vector<std::string>& frames);
  void send_binary(std::size_t index, const std::string& bytes);
  void send_ping(std::size_t index);
  // A close message with this code, or without a code; then waits for the
  // client's answer as a well-behaved peer does.
  void close(std::size_t index, std::optional<std::uint16_t> code);
  // A close message with this code, then `after` at once.
  void close_and(std::size_t index, std::uint16_t code, AfterClose after);
  void drop(std::size_t index);  // TCP closed, no close message

  // Waits until the client has answered `count` pings in all on this connection.
  bool wait_pongs(std::size_t index, std::size_t count, std::chrono::seconds limit = std::chrono::seconds(15)) const;

  // Whether the client has gone from an upgraded connection.
  bool wait_gone(std::size_t index, std::chrono::seconds limit = std::chrono::seconds(15)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace test_ws
