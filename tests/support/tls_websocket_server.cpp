// The test server's only translation unit with the protocol code.
#include "tests/support/tls_websocket_server.hpp"

#include "tests/support/test_ca.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace test_ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Each awaited operation hands back its error code as a tuple member instead of throwing, so every
// coroutine below handles failure by checking that member.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

// The io thread runs all coroutines, while test threads read counters and records under mutex and
// block on changed, which the coroutines notify after each update.
struct Server::Impl {
  using Stream = websocket::stream<ssl::stream<beast::tcp_stream>>;

  // One upgraded connection, held by shared_ptr both by its serving coroutine and by the calls
  // that send on or close it, so it outlives whichever finishes first.
  struct Live {
    std::unique_ptr<Stream> ws;
    ConnectionRecord record;
    // greeted means the first message after the upgrade arrived; gone means the read loop has
    // ended, whatever the reason.
    bool greeted = false;
    bool gone = false;
    std::size_t pongs = 0;
  };

  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Both take effect for connections accepted after greet sets them; status matters only with
  // Refuse.
  Greeting greeting = Greeting::Accept;
  unsigned status = 0;
  std::size_t accepted = 0;
  std::vector<std::shared_ptr<Live>> upgraded;  // in upgrade order
  // stalled and lingering are touched only on the io thread, in serve, in close_and's action and
  // in the destructor's posted handler, so they take no lock.
  std::vector<std::shared_ptr<tcp::socket>> stalled;
  std::vector<int> lingering;  // descriptors taken from Asio, closed at the end

  void changed_now() { changed.notify_all(); }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      // Accepting ends at the first error, as when the destructor closes the acceptor.
      auto [error, socket] = co_await acceptor.async_accept(use_tuple);
      if (error) co_return;
      Greeting how;
      unsigned refuse_with;
      {
        std::lock_guard guard(mutex);
        ++accepted;
        how = greeting;
        refuse_with = status;
      }
      changed_now();
      // Each connection gets its own detached coroutine, so the loop goes straight back to
      // accepting.
      asio::co_spawn(io, serve(std::move(socket), how, refuse_with), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket, Greeting how, unsigned refuse_with) {
    // StallTls never starts the TLS handshake: the client's bytes are read and dropped until it
    // disconnects or the destructor closes the socket.
    if (how == Greeting::StallTls) {
      auto held = std::make_shared<tcp::socket>(std::move(socket));
      stalled.push_back(held);
      char byte;
      // Reads until the client goes; answers nothing.
      for (;;) {
        auto [e, n] = co_await held->async_read_some(asio::buffer(&byte, 1), use_tuple);
        if (e) co_return;
      }
    }
    auto live = std::make_shared<Live>();
    live->ws = std::make_unique<Stream>(beast::tcp_stream(std::move(socket)), tls);
    auto& ws = *live->ws;
    auto [tls_error] = co_await ws.next_layer().async_handshake(ssl::stream_base::server, use_tuple);
    if (tls_error) co_return;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    // The upgrade request is read by hand rather than inside async_accept, so its target,
    // Authorization and header names can be recorded, and it can be stalled or refused before any
    // WebSocket handshake.
    auto [read_error, read] = co_await http::async_read(ws.next_layer(), buffer, request, use_tuple);
    if (read_error) co_return;
    live->record.target = std::string(request.target());
    live->record.authorization = std::string(request[http::field::authorization]);
    for (const auto& field : request) {
      std::string name(field.name_string());
      // Names are lowercased so tests can check them whatever casing the client used.
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      live->record.header_names.push_back(name);
    }
    // StallUpgrade records the request but never answers; further reads keep the connection open
    // until the client leaves.
    if (how == Greeting::StallUpgrade) {
      for (;;) {
        auto [e, n] = co_await http::async_read(ws.next_layer(), buffer, request, use_tuple);
        if (e) co_return;
      }
    }
    if (how == Greeting::Refuse) {
      // refuse_with becomes the response status as given: greet(Greeting::Refuse, 403) answers 403
      // with body "refused", then closes the TCP connection.
      http::response<http::string_body> response{static_cast<http::status>(refuse_with), request.version()};
      response.body() = "refused";
      response.keep_alive(false);
      response.prepare_payload();
      auto [write_error, written] = co_await http::async_write(ws.next_layer(), response, use_tuple);
      (void)write_error;
      beast::get_lowest_layer(ws).close();
      co_return;
    }
    // Counts pong frames for wait_pongs; the raw pointer refers to the Live that owns this stream
    // and with it this callback.
    ws.control_callback([this, raw = live.get()](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::pong) return;
      {
        std::lock_guard guard(mutex);
        ++raw->pongs;
      }
      changed_now();
    });
    auto [accept_error] = co_await ws.async_accept(request, use_tuple);
    if (accept_error) co_return;
    {
      std::lock_guard guard(mutex);
      // A connection gets its index only once its upgrade succeeds, so indexes count upgrades in
      // order, not accepts.
      upgraded.push_back(live);
    }
    beast::flat_buffer message;
    auto [first_error, first_size] = co_await ws.async_read(message, use_tuple);
    if (!first_error) {
      std::lock_guard guard(mutex);
      live->record.first_message = beast::buffers_to_string(message.data());
      live->greeted = true;
    }
    changed_now();
    // Later messages are read and dropped; reading has to go on for incoming control frames, pongs
    // and close included, to be processed and for the callback to run.
    if (!first_error) {
      for (;;) {
        beast::flat_buffer more;
        auto [e, n] = co_await ws.async_read(more, use_tuple);
        if (e) break;
      }
    }
    {
      std::lock_guard guard(mutex);
      // gone is set however the loop ended: a read error, a close by either side, or a failed
      // first read.
      live->gone = true;
    }
    changed_now();
  }

  std::shared_ptr<Live> live(std::size_t index) {
    std::lock_guard guard(mutex);
    if (index >= upgraded.size()) throw std::runtime_error("no such connection");
    return upgraded[index];
  }

  // Runs `action` on the server's thread and waits for it.
  template <class F>
  void on_server(F action) {
    // Blocks the calling thread until the coroutine finishes, and an exception thrown in it comes
    // out of get(); called from the io thread itself it would wait on its own work and never
    // return.
    asio::co_spawn(io, std::move(action), asio::use_future).get();
  }
};

Server::Server(CertKind kind) : impl_(std::make_unique<Impl>()) {
  const auto& c = test_support::certificates();
  // Trusted and WrongHost pick their pairs; any other kind uses the self-signed pair.
  auto [cert, key] = kind == CertKind::Trusted     ? std::pair(c.trusted_cert, c.trusted_key)
                     : kind == CertKind::WrongHost ? std::pair(c.wrong_host_cert, c.wrong_host_key)
                                                   : std::pair(c.self_signed_cert, c.self_signed_key);
  impl_->tls.use_certificate_chain_file(cert.string());
  impl_->tls.use_private_key_file(key.string(), ssl::context::pem);
  // Port 0 lets the system choose a free port, which host() reads back from the acceptor.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // The accept loop is spawned before the thread starts, so run finds work and does not return at
  // once.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

Server::~Server() {
  // Closing happens on the io thread, where the sockets and vectors are used; closed sockets make
  // pending reads fail so the coroutines end, then stop makes run return and join completes.
  asio::post(impl_->io, [impl = impl_.get()] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    for (auto& live : impl->upgraded) beast::get_lowest_layer(*live->ws).close();
    for (auto& socket : impl->stalled) socket->close(ignored);
    for (int fd : impl->lingering) ::close(fd);
    impl->io.stop();
  });
  impl_->thread.join();
}

std::string Server::host(const std::string& name) const {
  // host("localhost") gives "localhost:" followed by the bound port, for a client that dials by
  // name.
  return name + ":" + std::to_string(impl_->acceptor.local_endpoint().port());
}

void Server::require_server_name() {
  // A client hello without a server name gets a fatal unrecognized-name alert; the unary plus
  // turns the lambda, which captures nothing, into the plain function pointer OpenSSL takes.
  SSL_CTX_set_tlsext_servername_callback(impl_->tls.native_handle(), +[](SSL* ssl, int* alert, void*) -> int {
    if (SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name) != nullptr) return SSL_TLSEXT_ERR_OK;
    *alert = SSL_AD_UNRECOGNIZED_NAME;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  });
}

void Server::greet(Greeting greeting, unsigned status) {
  std::lock_guard guard(impl_->mutex);
  impl_->greeting = greeting;
  impl_->status = status;
}

std::size_t Server::accepted() const {
  std::lock_guard guard(impl_->mutex);
  return impl_->accepted;
}

bool Server::wait_accepted(std::size_t count, std::chrono::seconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->accepted >= count; });
}

std::optional<ConnectionRecord> Server::wait_greeted(std::size_t index, std::chrono::seconds limit) const {
  std::unique_lock lock(impl_->mutex);
  // Waits both for the index to exist and for its first message, since a connection is listed in
  // upgraded before it is greeted.
  bool greeted = impl_->changed.wait_for(
      lock, limit, [&] { return index < impl_->upgraded.size() && impl_->upgraded[index]->greeted; });
  if (!greeted) return std::nullopt;
  // A copy of the record, taken while the lock is held.
  return impl_->upgraded[index]->record;
}

void Server::send_text(std::size_t index, const std::string& text) {
  auto live = impl_->live(index);
  impl_->on_server([live, text]() -> asio::awaitable<void> {
    // Text mode is set before each write, because send_binary may have left the stream in binary
    // mode.
    live->ws->text(true);
    auto [e, n] = co_await live->ws->async_write(asio::buffer(text), use_tuple);
    (void)e;
  });
}

void Server::send_texts(std::size_t index, const std::vector<std::string>& texts) {
  auto live = impl_->live(index);
  // texts is captured by reference; it stays valid because on_server waits for the coroutine
  // before returning.
  impl_->on_server([live, &texts]() -> asio::awaitable<void> {
    live->ws->text(true);
    for (const auto& text : texts) {
      auto [e, n] = co_await live->ws->async_write(asio::buffer(text), use_tuple);
      if (e) co_return;
    }
  });
}

void Server::send_frames(std::size_t index, const std::vector<std::string>& frames) {
  auto live = impl_->live(index);
  impl_->on_server([live, &frames]() -> asio::awaitable<void> {
    auto& ws = *live->ws;
    ws.text(true);
    // With automatic fragmentation off, each async_write_some sends exactly one frame and only the
    // last is marked final: {"a","b","c"} goes out as three frames of one message, final on "c".
    ws.auto_fragment(false);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      auto [e, n] = co_await ws.async_write_some(i + 1 == frames.size(), asio::buffer(frames[i]), use_tuple);
      if (e) break;
    }
    // Restored for later sends, also after a failed write.
    ws.auto_fragment(true);
  });
}

void Server::send_binary(std::size_t index, const std::string& bytes) {
  auto live = impl_->live(index);
  impl_->on_server([live, bytes]() -> asio::awaitable<void> {
    live->ws->binary(true);
    auto [e, n] = co_await live->ws->async_write(asio::buffer(bytes), use_tuple);
    (void)e;
  });
}

void Server::send_ping(std::size_t index) {
  auto live = impl_->live(index);
  impl_->on_server([live]() -> asio::awaitable<void> {
    // An empty ping; the client's pong is counted by the control callback.
    auto [e] = co_await live->ws->async_ping({}, use_tuple);
    (void)e;
  });
}

void Server::close(std::size_t index, std::optional<std::uint16_t> code) {
  auto live = impl_->live(index);
  impl_->on_server([live, code]() -> asio::awaitable<void> {
    websocket::close_reason reason;
    // Without a code the close frame carries no reason; async_close finishes after the client's
    // close frame is read or the connection fails.
    if (code) reason = websocket::close_reason(*code);
    auto [e] = co_await live->ws->async_close(reason, use_tuple);
    (void)e;
  });
}

void Server::close_and(std::size_t index, std::uint16_t code, AfterClose after) {
  auto live = impl_->live(index);
  impl_->on_server([this, live, code, after]() -> asio::awaitable<void> {
    // The close frame written by hand, so that nothing waits for the answer.
    const unsigned char frame[] = {0x88, 0x02, static_cast<unsigned char>(code >> 8),
                                   static_cast<unsigned char>(code & 0xFF)};
    auto& tls_stream = live->ws->next_layer();
    auto& socket = beast::get_lowest_layer(*live->ws).socket();
    // Written to the TLS stream below the WebSocket layer, so the WebSocket stream itself is not
    // closing and waits for no reply.
    auto [e, n] = co_await asio::async_write(tls_stream, asio::buffer(frame), use_tuple);
    if (e) co_return;
    boost::system::error_code ignored;
    switch (after) {
      case AfterClose::Drop:
        socket.close(ignored);
        break;
      case AfterClose::Reset:
        // Lingering enabled with a zero timeout makes close reset the connection instead of ending
        // it in order.
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
        socket.close(ignored);
        break;
      case AfterClose::TlsCloseAndDrop:
        // Starting the TLS close writes its alert at once; the socket is
        // closed without waiting for the client's.
        tls_stream.async_shutdown([](boost::system::error_code) {});
        socket.close(ignored);
        break;
      case AfterClose::Linger: {
        // Taken from Asio, nothing reads it any more, and it stays open
        // until the server goes.
        const int fd = socket.release(ignored);
        if (fd >= 0) impl_->lingering.push_back(fd);
        break;
      }
    }
  });
}

void Server::drop(std::size_t index) {
  auto live = impl_->live(index);
  impl_->on_server([live]() -> asio::awaitable<void> {
    // Closes the TCP socket with no WebSocket or TLS close before it, so the client sees the
    // connection end abruptly.
    beast::get_lowest_layer(*live->ws).close();
    co_return;
  });
}

bool Server::wait_pongs(std::size_t index, std::size_t count, std::chrono::seconds limit) const {
  std::unique_lock lock(impl_->mutex);
  // Pongs are counted from the upgrade on; the index must already exist for the wait to succeed.
  return impl_->changed.wait_for(
      lock, limit, [&] { return index < impl_->upgraded.size() && impl_->upgraded[index]->pongs >= count; });
}

bool Server::wait_gone(std::size_t index, std::chrono::seconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit,
                                 [&] { return index < impl_->upgraded.size() && impl_->upgraded[index]->gone; });
}

}  // namespace test_ws
