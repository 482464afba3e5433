// The only translation unit that compiles the WebSocket protocol code.
#include "src/notices/websocket.hpp"

#include <algorithm>
#include <array>

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "src/notices/trusted_roots.hpp"
#include "util/url.hpp"

namespace notices {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

class BeastWebSocket final : public WebSocket {
 public:
  BeastWebSocket(asio::any_io_executor executor, std::size_t max_message_size)
      : executor_(std::move(executor)), max_message_size_(max_message_size) {}

  asio::awaitable<ConnectResult> connect(WebSocketTarget target, std::string authorization) override {
    if (!use_default_trusted_roots(tls_.native_handle())) co_return ConnectResult{};
    tls_.set_verify_mode(ssl::verify_peer);
    stream_.emplace(executor_, tls_);
    auto& ws = *stream_;
    auto& socket = beast::get_lowest_layer(ws);

    tcp::resolver resolver(executor_);
    resolver_ = &resolver;
    auto [resolve_error, endpoints] = co_await resolver.async_resolve(target.host, target.port, use_tuple);
    resolver_ = nullptr;
    if (resolve_error || closed_) co_return ConnectResult{};
    auto [connect_error, endpoint] = co_await socket.async_connect(endpoints, use_tuple);
    if (connect_error || closed_) co_return ConnectResult{};

    // The certificate must name the host: a name through SNI and the name check,
    // an address through the address check.
    boost::system::error_code not_address;
    (void)asio::ip::make_address(target.host, not_address);
    if (not_address && !SSL_set_tlsext_host_name(ws.next_layer().native_handle(), target.host.c_str()))
      co_return ConnectResult{};
    ws.next_layer().set_verify_callback(ssl::host_name_verification(target.host));
    auto [tls_error] = co_await ws.next_layer().async_handshake(ssl::stream_base::client, use_tuple);
    if (tls_error || closed_) co_return ConnectResult{};

    // The size limit is applied while reading, so that an oversized message is
    // dropped instead of failing the connection.
    ws.read_message_max(0);
    ws.set_option(websocket::stream_base::decorator([authorization](websocket::request_type& request) {
      // Only the upgrade's own headers and the bearer token: no product name.
      request.erase(http::field::user_agent);
      request.set(http::field::authorization, authorization);
    }));
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close) {
        if (control_observer_) control_observer_();
        return;
      }
      // The stream holds the close reason by now.
      std::optional<std::uint16_t> code;
      if (stream_->reason().code != websocket::close_code::none)
        code = static_cast<std::uint16_t>(stream_->reason().code);
      close_received_ = code;
      if (close_observer_) close_observer_(code);
    });
    websocket::response_type response;
    auto [upgrade_error] = co_await ws.async_handshake(response, target.host_header, target.path, use_tuple);
    if (upgrade_error) {
      ConnectResult refused;
      if (upgrade_error == websocket::error::upgrade_declined) refused.refused_status = response.result_int();
      co_return refused;
    }
    if (closed_) co_return ConnectResult{};
    co_return ConnectResult{true, std::nullopt};
  }

  asio::awaitable<bool> send_text(std::string text) override {
    if (!stream_ || closed_) co_return false;
    stream_->text(true);
    auto [error, written] = co_await stream_->async_write(asio::buffer(text), use_tuple);
    co_return !error;
  }

  asio::awaitable<WebSocketMessage> receive() override {
    WebSocketMessage message;
    if (!stream_ || closed_) co_return message;
    auto& ws = *stream_;
    bool oversized = false;
    bool text = true;
    do {
      auto [error, size] = co_await ws.async_read_some(asio::buffer(chunk_), use_tuple);
      if (error) co_return ended(error);
      text = ws.got_text();
      // Binary messages are ignored: nothing of them is kept.
      if (!text || oversized) continue;
      if (message.text.size() + size > max_message_size_) {
        oversized = true;
        std::string().swap(message.text);
        continue;
      }
      // Grown by hand so that its capacity, too, stays within the limit.
      const std::size_t needed = message.text.size() + size;
      if (needed > message.text.capacity())
        message.text.reserve(std::min(std::max(needed, 2 * message.text.capacity()), max_message_size_));
      message.text.append(chunk_.data(), size);
    } while (!ws.is_message_done());
    message.kind = !text      ? WebSocketMessage::Kind::Binary
                   : oversized ? WebSocketMessage::Kind::Oversized
                               : WebSocketMessage::Kind::Text;
    co_return message;
  }

  void on_control(std::function<void()> observer) override { control_observer_ = std::move(observer); }

  void on_close(std::function<void(std::optional<std::uint16_t>)> observer) override {
    close_observer_ = std::move(observer);
  }

  void close_now() override {
    closed_ = true;
    if (resolver_ != nullptr) resolver_->cancel();
    if (!stream_) return;
    boost::system::error_code ignored;
    beast::get_lowest_layer(*stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(*stream_).socket().close(ignored);
  }

 private:
  asio::any_io_executor executor_;
  std::size_t max_message_size_;
  ssl::context tls_{ssl::context::tls_client};
  std::optional<websocket::stream<ssl::stream<beast::tcp_stream>>> stream_;
  tcp::resolver* resolver_ = nullptr;
  bool closed_ = false;
  std::function<void()> control_observer_;
  std::function<void(std::optional<std::uint16_t>)> close_observer_;
  // Set once a close message has arrived: its code, when it carried one.
  std::optional<std::optional<std::uint16_t>> close_received_;
  // Where each read lands before it is kept or discarded. It lives as long as
  // the connection, which idles in a read nearly always: small, since a
  // notices message is, and a larger one only takes more reads.
  std::array<char, 4 * 1024> chunk_{};

  // How a read that ended with `error` is reported.
  WebSocketMessage ended(const boost::system::error_code& error) const {
    WebSocketMessage message;
    if (close_received_) {
      // A close message decides, whatever failed after it.
      message.kind = WebSocketMessage::Kind::Close;
      message.close_code = *close_received_;
    } else if (error == asio::error::eof || error == ssl::error::stream_truncated) {
      message.kind = WebSocketMessage::Kind::End;
    }
    return message;
  }
};

}  // namespace

std::optional<WebSocketTarget> websocket_target(const std::string& url) {
  auto parsed = util::parse_url(url);
  if (!parsed || parsed->scheme() != "wss") return std::nullopt;
  std::string host = parsed->hostname();
  if (host.empty()) return std::nullopt;
  WebSocketTarget target;
  target.host_header = parsed->host();
  // An IPv6 address stands in brackets in a URL but not for the resolver.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  target.host = host;
  target.port = parsed->port().empty() ? "443" : parsed->port();
  target.path = parsed->pathname();
  if (parsed->query()) target.path += "?" + *parsed->query();
  return target;
}

std::unique_ptr<WebSocket> make_websocket(asio::any_io_executor executor, std::size_t max_message_size) {
  return std::make_unique<BeastWebSocket>(std::move(executor), max_message_size);
}

}  // namespace notices
