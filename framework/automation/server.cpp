#include "framework/automation/server.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

namespace fw::automation {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;
using nlohmann::json;

namespace {

// A request line longer than this is answered with an error and skipped.
constexpr std::size_t kMaxLine = 8 * 1024 * 1024;

std::string text_of(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// Binds a listening socket at `path` so that it never exists with looser
// permissions than 0600: bound in a private directory, restricted, then moved.
Result<int> listen_safely(const std::filesystem::path& path) {
  sockaddr_un addr{};
  if (path.string().size() >= sizeof(addr.sun_path)) return make_error("socket path too long: " + path.string());

  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return make_error(path.string() + " exists and is not a socket");
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return make_error(errno_text("socket"));
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    bool live = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(probe);
    if (live) return make_error("another program already listens on " + path.string());
  }

  auto parent = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  std::string dir_template = (parent / ".automation-XXXXXX").string();
  if (!::mkdtemp(dir_template.data())) return make_error(errno_text("cannot create a directory in " + parent.string()));
  std::filesystem::path dir = dir_template;
  std::filesystem::path temp = dir / "s";
  auto cleanup = [&] {
    ::unlink(temp.c_str());
    ::rmdir(dir.c_str());
  };
  if (temp.string().size() >= sizeof(addr.sun_path)) {
    cleanup();
    return make_error("socket path too long: " + temp.string());
  }

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    cleanup();
    return make_error(errno_text("socket"));
  }
  addr = {};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, temp.c_str(), sizeof(addr.sun_path) - 1);
  std::string failure;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) failure = errno_text("bind");
  else if (::chmod(temp.c_str(), 0600) != 0) failure = errno_text("chmod");
  else if (::listen(fd, 64) != 0) failure = errno_text("listen");
  else if (::rename(temp.c_str(), path.c_str()) != 0) failure = errno_text("cannot move the socket to " + path.string());
  if (!failure.empty()) {
    ::close(fd);
    cleanup();
    return make_error(failure);
  }
  ::rmdir(dir.c_str());
  return fd;
}

}  // namespace

class Session;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  explicit Impl(App a) : app(std::move(a)), acceptor(io) {}

  App app;
  std::filesystem::path path;
  dev_t dev = 0;
  ino_t ino = 0;
  asio::io_context io;
  local::acceptor acceptor;
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  std::uint64_t received = 0;
  bool stopping = false;
  std::vector<std::weak_ptr<Session>> sessions;
  std::size_t open = 0;                         // connections not yet closed
  std::optional<asio::steady_timer> deadline;  // io thread only

  void accept();
  // On the io thread, after a connection closed: once stopping and none is left,
  // nothing more keeps the loop running.
  void session_closed() {
    bool last;
    {
      std::lock_guard lock(mutex);
      last = stopping && open == 0;
    }
    if (last && deadline) deadline->cancel();
  }
  void count_request() {
    {
      std::lock_guard lock(mutex);
      ++received;
    }
    cv.notify_all();
  }
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Server::Impl> server, local::socket socket)
      : server_(std::move(server)), socket_(std::move(socket)) {}

  void start() { read(); }

  // Queues one answer line; false once the connection is closed. Any thread.
  bool send(const json& message) {
    std::lock_guard lock(write_mutex_);
    if (closed_) return false;
    out_.push_back(text_of(message) + "\n");
    if (!writing_) {
      writing_ = true;
      asio::post(server_->io, [self = shared_from_this()] { self->write_next(); });
    }
    return true;
  }

  // On the io thread: close once what is queued has gone out.
  void finish() {
    std::lock_guard lock(write_mutex_);
    finishing_ = true;
    if (!writing_) close_locked();
  }

 private:
  void read() {
    socket_.async_read_some(asio::buffer(buffer_), [self = shared_from_this()](boost::system::error_code ec,
                                                                             std::size_t n) {
      if (ec) return self->close();
      self->take(std::string_view(self->buffer_.data(), n));
      self->read();
    });
  }

  void take(std::string_view chunk) {
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      auto piece = chunk.substr(0, nl);
      if (discarding_) {
        if (nl != std::string_view::npos) discarding_ = false;
      } else {
        pending_.append(piece);
        if (nl != std::string_view::npos) {
          std::string line = std::move(pending_);
          pending_.clear();
          on_line(std::move(line));
        } else if (pending_.size() > kMaxLine) {
          pending_.clear();
          discarding_ = true;
          send({{"id", nullptr}, {"err", "malformed request: line too long"}});
        }
      }
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
    }
  }

  void on_line(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) return;
    server_->count_request();
    auto request = json::parse(line, nullptr, false);
    if (request.is_discarded()) return (void)send({{"id", nullptr}, {"err", "malformed request: not JSON"}});
    if (!request.is_object()) return (void)send({{"id", nullptr}, {"err", "malformed request: not an object"}});
    json id = request.contains("id") ? request["id"] : json(nullptr);
    if (!request.contains("op") || !request["op"].is_string())
      return (void)send({{"id", id}, {"err", "malformed request: `op` must be a string"}});

    // Requests wait for the app's setup, then run on the main thread in order.
    auto self = shared_from_this();
    App app = server_->app;
    app.when_setup_done([self, app, request = std::move(request), id]() mutable {
      auto ran = app.run_on_main_thread([self, request = std::move(request)]() mutable { self->handle(request); });
      if (!ran) self->send({{"id", id}, {"err", "the app has stopped"}});
    });
  }

  void answer(const json& id, Result<json> result) {
    if (result) {
      send({{"id", id}, {"ok", std::move(result).value()}});
    } else {
      send({{"id", id}, {"err", result.error().message}});
    }
  }

  // Main thread.
  void handle(json& request) {
    const json id = request.contains("id") ? request["id"] : json(nullptr);
    const std::string op = request["op"].get<std::string>();
    App& app = server_->app;
    auto text = [&](const char* key) -> std::optional<std::string> {
      if (!request.contains(key) || !request[key].is_string()) return std::nullopt;
      return request[key].get<std::string>();
    };
    auto bad = [&](const std::string& what) { answer(id, make_error("malformed request: " + what)); };
    auto done = [self = shared_from_this(), id](Result<json> r) { self->answer(id, std::move(r)); };
    auto simulate = [&](SystemInput::Kind input) { app.runtime().simulate(SystemInput{std::move(input)}, done); };

    if (op == "invoke") {
      auto window = text("window");
      auto url = text("url");
      auto cmd = text("cmd");
      if (!window || !url || !cmd) return bad("`window`, `url` and `cmd` must be strings");
      json args = request.contains("args") ? request["args"] : json::object();
      if (!args.is_object()) return bad("`args` must be an object");
      // Arguments {"$channel": true} become channels whose messages stream back.
      auto keys = std::make_shared<std::map<std::uint64_t, std::string>>();
      for (auto it = args.begin(); it != args.end(); ++it) {
        if (it->is_object() && it->size() == 1 && it->contains("$channel") && (*it)["$channel"] == true) {
          std::uint64_t n = next_channel_++;
          keys->emplace(n, it.key());
          *it = json{{"$channel", n}};
        }
      }
      std::weak_ptr<Session> weak = shared_from_this();
      Invoke invoke;
      invoke.command = *cmd;
      invoke.args = std::move(args);
      invoke.webview = InvokeWebview{*window, *url};
      invoke.resolver = Resolver(
          [weak, id](bool ok, json value) {
            if (auto s = weak.lock()) s->send({{"id", id}, {ok ? "ok" : "err", std::move(value)}});
          },
          *cmd);
      invoke.channel_factory = [weak, id, keys](const json& value) -> std::optional<Channel> {
        if (!value.is_object() || !value.contains("$channel") || !value["$channel"].is_number_unsigned())
          return std::nullopt;
        auto it = keys->find(value["$channel"].get<std::uint64_t>());
        if (it == keys->end()) return std::nullopt;
        return Channel(it->first, [weak, id, key = it->second](std::uint64_t index, const json& message) {
          auto s = weak.lock();
          return s && s->send({{"id", id}, {"channel", key}, {"index", index}, {"message", message}});
        });
      };
      app.dispatch_invoke(std::move(invoke));
    } else if (op == "subscribe") {
      std::weak_ptr<Session> weak = shared_from_this();
      AppObserver observer;
      observer.on_event = [weak](const std::string& event, const EventTarget& target, const json& payload) {
        if (auto s = weak.lock()) s->send({{"event", event}, {"target", target.to_json()}, {"payload", payload}});
      };
      observer.on_window_message = [weak](const std::string& window, WindowMessageKind kind,
                                          const MessageArgs& args) {
        if (auto s = weak.lock())
          s->send({{"window", window}, {"message", std::string(to_string(kind))}, {"args", to_json(args)}});
      };
      {
        std::lock_guard lock(write_mutex_);
        observers_.push_back(app.observe(std::move(observer)));
      }
      answer(id, json(nullptr));
    } else if (op == "windows") {
      answer(id, app.runtime().describe_windows());
    } else if (op == "page-load") {
      auto window = text("window");
      auto url = text("url");
      auto event = text("event");
      if (!window || !url) return bad("`window` and `url` must be strings");
      if (!event || (*event != "started" && *event != "finished"))
        return bad("`event` must be \"started\" or \"finished\"");
      simulate(SystemInput::PageLoad{*window, *url,
                                     *event == "started" ? PageLoadEvent::Started : PageLoadEvent::Finished});
    } else if (op == "navigate" || op == "new-window") {
      auto window = text("window");
      auto url = text("url");
      if (!window || !url) return bad("`window` and `url` must be strings");
      if (op == "navigate") simulate(SystemInput::Navigate{*window, *url});
      else simulate(SystemInput::NewWindow{*window, *url});
    } else if (op == "menu") {
      auto item = text("item");
      if (!item) return bad("`item` must be a string");
      simulate(SystemInput::MenuClick{*item});
    } else if (op == "menus") {
      auto menu = app.menu();
      answer(id, menu ? menu->to_json() : json(nullptr));
    } else if (op == "open-urls") {
      if (!request.contains("urls") || !request["urls"].is_array()) return bad("`urls` must be a list of strings");
      std::vector<std::string> urls;
      for (auto& u : request["urls"]) {
        if (!u.is_string()) return bad("`urls` must be a list of strings");
        urls.push_back(u.get<std::string>());
      }
      simulate(SystemInput::OpenUrls{std::move(urls)});
    } else if (op == "reopen") {
      bool visible = false;
      if (request.contains("has_visible_windows")) {
        if (!request["has_visible_windows"].is_boolean()) return bad("`has_visible_windows` must be a boolean");
        visible = request["has_visible_windows"].get<bool>();
      }
      simulate(SystemInput::Reopen{visible});
    } else if (op == "close") {
      auto window = text("window");
      if (!window) return bad("`window` must be a string");
      simulate(SystemInput::Close{*window});
    } else if (op == "quit") {
      simulate(SystemInput::Quit{});
    } else if (op == "exit") {
      auto code = request.contains("code") ? FromJson<std::int32_t>::read(request["code"])
                                           : Result<std::int32_t>(make_error("missing"));
      if (!code) return bad("`code` must be a 32-bit integer");
      answer(id, json(nullptr));
      app.exit(*code);
    } else {
      answer(id, make_error("unknown op `" + op + "`"));
    }
  }

  void write_next() {
    std::lock_guard lock(write_mutex_);
    if (closed_ || out_.empty()) {
      writing_ = false;
      if (finishing_) close_locked();
      return;
    }
    asio::async_write(socket_, asio::buffer(out_.front()),
                      [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                        {
                          std::lock_guard lock(self->write_mutex_);
                          if (!self->out_.empty()) self->out_.pop_front();
                          if (ec) {
                            self->writing_ = false;
                            self->close_locked();
                            return;
                          }
                        }
                        self->write_next();
                      });
  }

  void close() {
    std::lock_guard lock(write_mutex_);
    close_locked();
  }

  void close_locked() {
    if (closed_) return;
    closed_ = true;
    out_.clear();
    boost::system::error_code ignored;
    socket_.shutdown(local::socket::shutdown_both, ignored);
    socket_.close(ignored);
    for (auto id : observers_) server_->app.unobserve(id);
    observers_.clear();
    {
      std::lock_guard lock(server_->mutex);
      --server_->open;
    }
    asio::post(server_->io, [server = server_] { server->session_closed(); });
  }

  std::shared_ptr<Server::Impl> server_;
  local::socket socket_;
  std::array<char, 65536> buffer_{};
  std::string pending_;
  bool discarding_ = false;
  std::uint64_t next_channel_ = 1;  // main thread only

  std::mutex write_mutex_;
  std::deque<std::string> out_;
  bool writing_ = false;
  bool finishing_ = false;
  bool closed_ = false;
  std::vector<EventId> observers_;
};

void Server::Impl::accept() {
  acceptor.async_accept([self = shared_from_this()](boost::system::error_code ec, local::socket socket) {
    if (ec) return;  // closed
    auto session = std::make_shared<Session>(self, std::move(socket));
    {
      std::lock_guard lock(self->mutex);
      if (self->stopping) return;
      std::erase_if(self->sessions, [](const std::weak_ptr<Session>& s) { return s.expired(); });
      self->sessions.push_back(session);
      ++self->open;
    }
    session->start();
    self->accept();
  });
}

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Server>> Server::start(App app, std::filesystem::path path) {
  auto fd = listen_safely(path);
  if (!fd) return fd.error();
  auto impl = std::make_shared<Impl>(std::move(app));
  impl->path = path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    impl->dev = st.st_dev;
    impl->ino = st.st_ino;
  }
  boost::system::error_code ec;
  impl->acceptor.assign(local(), *fd, ec);
  if (ec) {
    ::close(*fd);
    ::unlink(path.c_str());
    return make_error("cannot listen: " + ec.message());
  }
  impl->accept();
  impl->thread = std::thread([impl = impl.get()] { impl->io.run(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Result<std::unique_ptr<Server>> Server::start_from_environment(App app) {
  const char* path = std::getenv(kEnvironmentVariable);
  if (!path || !*path) return std::unique_ptr<Server>();
  return start(std::move(app), path);
}

Server::~Server() {
  auto impl = impl_;
  // Stop accepting; each connection sends what it has queued, then closes. A peer
  // that never reads must not hold the process: the deadline ends the wait.
  impl->deadline.emplace(impl->io, std::chrono::seconds(2));
  impl->deadline->async_wait([impl](boost::system::error_code ec) {
    if (!ec) impl->io.stop();
  });
  asio::post(impl->io, [impl] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    std::vector<std::shared_ptr<Session>> live;
    {
      std::lock_guard lock(impl->mutex);
      impl->stopping = true;
      for (auto& w : impl->sessions)
        if (auto s = w.lock()) live.push_back(s);
    }
    for (auto& s : live) s->finish();
    impl->session_closed();  // also covers having no connection at all
  });
  if (impl->thread.joinable()) impl->thread.join();
  struct stat st {};
  if (::lstat(impl->path.c_str(), &st) == 0 && st.st_dev == impl->dev && st.st_ino == impl->ino)
    ::unlink(impl->path.c_str());
}

const std::filesystem::path& Server::path() const { return impl_->path; }

std::uint64_t Server::requests_received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

bool Server::wait_for_requests(std::uint64_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->received >= count; });
}

}  // namespace fw::automation
