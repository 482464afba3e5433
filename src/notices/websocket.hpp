// The notices connection's WebSocket client over TLS, behind a small interface
// so that the slow-compiling protocol code stays in one translation unit.
//
// The server's certificate is checked against the system's trusted roots
// (which honour SSL_CERT_FILE) with host-name verification. Every operation
// reports failures as values; `close_now` ends any operation in progress.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace notices {

// Where to connect: host (a name or an address), port, and the request target.
// `host_header` is the Host header: the host, with the port when the URL gave one.
struct WebSocketTarget {
  std::string host;
  std::string port;
  std::string host_header;
  std::string path;
};

// Answers the target of a "wss://" URL; none when the URL cannot be made into
// a request.
std::optional<WebSocketTarget> websocket_target(const std::string& url);

struct ConnectResult {
  bool connected = false;
  // The server answered the upgrade with this HTTP status instead of 101.
  std::optional<unsigned> refused_status;
};

struct WebSocketMessage {
  enum class Kind {
    Text,       // `text` holds it
    Binary,     // ignored by the app; never buffered
    Oversized,  // a text message over the size limit, read and discarded
    Close,      // the server's close message; `close_code` when it carried one
    End,        // the stream ended without a close message
    Failure,    // a read failed
  };
  Kind kind = Kind::Failure;
  std::string text;
  std::optional<std::uint16_t> close_code;
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;

  // Resolves, connects over TCP, performs the TLS handshake and the upgrade
  // with one extra request header, `authorization`.
  virtual boost::asio::awaitable<ConnectResult> connect(WebSocketTarget target, std::string authorization) = 0;
  // Sends one text message, written and flushed; answers whether it was.
  virtual boost::asio::awaitable<bool> send_text(std::string text) = 0;
  // The next data or close message. Pings and pongs are answered and reported
  // to the control observer instead. Once a close message has arrived, the read
  // that received it answers Close whatever the transport does afterwards: the
  // client answers the close and ends TLS and TCP first, and a peer may drop,
  // reset or ignore the connection meanwhile.
  virtual boost::asio::awaitable<WebSocketMessage> receive() = 0;
  // Called for every ping and pong received, on the executor of `receive`.
  virtual void on_control(std::function<void()> observer) = 0;
  // Called once a close message has arrived, with its code when it carried one,
  // before the client answers it; on the executor of `receive`.
  virtual void on_close(std::function<void(std::optional<std::uint16_t>)> observer) = 0;
  // Closes the socket at once, without a close message: operations in progress
  // end with a failure. Safe to call more than once, on the connection's executor.
  virtual void close_now() = 0;
};

// A client whose text messages may be at most `max_message_size` bytes. A
// larger one is read frame by frame and discarded, never buffered beyond the
// limit, and the connection stays.
std::unique_ptr<WebSocket> make_websocket(boost::asio::any_io_executor executor, std::size_t max_message_size);

}  // namespace notices
