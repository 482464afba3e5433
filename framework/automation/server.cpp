#include "framework/automation/server.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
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

#include "framework/core/json_text.hpp"

namespace fw::automation {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;
using nlohmann::json;

namespace {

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
  std::optional<asio::steady_timer> retry;     // io thread only

  void accept();
  // Stops accepting and lets every connection finish (io thread).
  void stop();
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

  // One connection too many: says so and closes (io thread).
  void refuse() {
    send({{"id", nullptr}, {"err", "too many connections"}});
    finish();
  }

  // Queues one answer line; false once the connection is closed. Any thread.
  bool send(const json& message) {
    std::string line = text_of(message) + "\n";
    std::lock_guard lock(write_mutex_);
    if (closed_ || dropped_) return false;
    if (unsent_ + line.size() > kMaxUnsentBytes) {
      // The client stopped reading. Keeping everything for it would let it
      // take all memory; it loses the connection instead. The socket belongs
      // to the io thread, which closes it.
      dropped_ = true;
      asio::post(server_->io, [self = shared_from_this()] { self->close(); });
      return false;
    }
    unsent_ += line.size();
    out_.push_back(std::move(line));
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
  // Io thread. At most one read is outstanding, and none while paused.
  void read() {
    socket_.async_read_some(asio::buffer(buffer_), [self = shared_from_this()](boost::system::error_code ec,
                                                                             std::size_t n) {
      if (ec) return self->close();
      self->unread_.append(self->buffer_.data(), n);
      self->take_lines();
    });
  }

  // Io thread: hands the complete lines read so far to the app, as long as the
  // app keeps up, then reads on. A client that sends faster than the app runs
  // its requests waits in its socket, not in this process's memory.
  void take_lines() {
    {
      std::lock_guard lock(write_mutex_);
      if (closed_ || dropped_) return;  // nobody to answer any more
    }
    std::size_t pos = 0;
    bool paused = false;
    for (;;) {
      {
        std::lock_guard lock(flow_mutex_);
        if (waiting_ >= kMaxWaitingRequests) paused = paused_ = true;
      }
      if (paused) break;
      auto nl = unread_.find('\n', std::max(pos, searched_));
      if (nl == std::string::npos) {
        searched_ = unread_.size();
        break;
      }
      searched_ = 0;
      std::string line = unread_.substr(pos, nl - pos);
      pos = nl + 1;
      if (discarding_) {
        discarding_ = false;  // the end of a line that was too long
        continue;
      }
      if (line.size() > kMaxLineBytes) {  // arrived whole, within one read
        send({{"id", nullptr}, {"err", "malformed request: line too long"}});
        continue;
      }
      on_line(std::move(line));
    }
    unread_.erase(0, pos);
    searched_ = searched_ > pos ? searched_ - pos : 0;
    if (paused) return;  // resumed by request_done; nothing is read meanwhile
    // What is left is the start of one line.
    if (discarding_) {
      unread_.clear();
      searched_ = 0;
    } else if (unread_.size() > kMaxLineBytes) {
      unread_.clear();
      searched_ = 0;
      discarding_ = true;
      send({{"id", nullptr}, {"err", "malformed request: line too long"}});
    }
    read();
  }

  // Main thread, after a request handed over by on_line has run (or could not).
  void request_done() {
    bool resume = false;
    {
      std::lock_guard lock(flow_mutex_);
      --waiting_;
      if (paused_ && waiting_ < kMaxWaitingRequests) {
        paused_ = false;
        resume = true;
      }
    }
    if (resume) asio::post(server_->io, [self = shared_from_this()] { self->take_lines(); });
  }

  void on_line(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) return;
    server_->count_request();
    auto parsed = parse_untrusted_json(line);
    json& request = parsed.value;
    if (request.is_discarded()) return (void)send({{"id", nullptr}, {"err", "malformed request: not JSON"}});
    if (!request.is_object()) return (void)send({{"id", nullptr}, {"err", "malformed request: not an object"}});
    json id = request.contains("id") ? request["id"] : json(nullptr);
    if (parsed.too_deep)
      return (void)send({{"id", id},
                         {"err", "malformed request: nested more than " + std::to_string(kMaxJsonNesting) +
                                     " levels deep"}});
    if (!request.contains("op") || !request["op"].is_string())
      return (void)send({{"id", id}, {"err", "malformed request: `op` must be a string"}});

    // Requests wait for the app's setup, then run on the main thread in order.
    {
      std::lock_guard lock(flow_mutex_);
      ++waiting_;
    }
    auto self = shared_from_this();
    App app = server_->app;
    app.when_setup_done([self, app, request = std::move(request), id]() mutable {
      auto ran = app.run_on_main_thread([self, request = std::move(request)]() mutable {
        self->handle(request);
        self->request_done();
      });
      if (!ran) {
        self->send({{"id", id}, {"err", "the app has stopped"}});
        self->request_done();
      }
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
      EventId observing = app.observe(std::move(observer));
      bool kept;
      {
        std::lock_guard lock(write_mutex_);
        kept = !closed_;
        if (kept) observers_.push_back(observing);
      }
      // A client that left before its subscription ran is not watched forever.
      if (!kept) app.unobserve(observing);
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
                          if (!self->out_.empty()) {
                            self->unsent_ -= self->out_.front().size();
                            self->out_.pop_front();
                          }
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
    unsent_ = 0;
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
  // ---- io thread ----
  std::array<char, 65536> buffer_{};
  std::string unread_;        // read, not yet handed over
  std::size_t searched_ = 0;  // how much of unread_ is known to hold no line break
  bool discarding_ = false;   // inside a line that was too long

  std::uint64_t next_channel_ = 1;  // main thread only

  std::mutex flow_mutex_;
  std::size_t waiting_ = 0;  // requests handed to the app that have not run yet
  bool paused_ = false;      // reading stopped until waiting_ goes down

  std::mutex write_mutex_;
  std::deque<std::string> out_;
  std::size_t unsent_ = 0;  // bytes in out_
  bool writing_ = false;
  bool finishing_ = false;
  bool dropped_ = false;  // the client fell too far behind; closing
  bool closed_ = false;
  std::vector<EventId> observers_;
};

void Server::Impl::accept() {
  acceptor.async_accept([self = shared_from_this()](boost::system::error_code ec, local::socket socket) {
    {
      std::lock_guard lock(self->mutex);
      if (self->stopping) return;
    }
    if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;  // closed
    if (ec) {
      // Out of descriptors, or a client that left before it was taken. The
      // listener stays; a short pause keeps it from spinning meanwhile.
      self->retry.emplace(self->io, std::chrono::milliseconds(100));
      self->retry->async_wait([self](boost::system::error_code wait) {
        if (!wait) self->accept();
      });
      return;
    }
    auto session = std::make_shared<Session>(self, std::move(socket));
    bool full;
    {
      std::lock_guard lock(self->mutex);
      std::erase_if(self->sessions, [](const std::weak_ptr<Session>& s) { return s.expired(); });
      full = self->open >= kMaxConnections;
      self->sessions.push_back(session);
      ++self->open;
    }
    if (full) {
      session->refuse();
    } else {
      session->start();
    }
    self->accept();
  });
}

void Server::Impl::stop() {
  // A peer that never reads must not hold the process: the deadline ends the wait.
  deadline.emplace(io, std::chrono::seconds(2));
  deadline->async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec) self->io.stop();
  });
  boost::system::error_code ignored;
  acceptor.close(ignored);
  if (retry) retry->cancel();
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(mutex);
    stopping = true;
    for (auto& w : sessions)
      if (auto s = w.lock()) live.push_back(s);
  }
  for (auto& s : live) s->finish();
  session_closed();  // also covers having no connection at all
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
  // Stop accepting; each connection sends what it has queued, then closes. All
  // of it on the io thread, which owns the sockets and timers.
  asio::post(impl->io, [impl] { impl->stop(); });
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
