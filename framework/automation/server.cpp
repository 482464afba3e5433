#include "framework/automation/server.hpp"

#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "framework/async/panic.hpp"
#include "framework/async/runtime.hpp"
#include "framework/core/json_text.hpp"

namespace fw::automation {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;
using Strand = asio::strand<asio::io_context::executor_type>;
using nlohmann::json;
using asio::experimental::awaitable_operators::operator&&;

namespace {

// Answers keep the member order of what the app sent, as a page would see it.
std::string text_of(const PageValue& value) {
  return value.dump(-1, ' ', false, PageValue::error_handler_t::replace);
}

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// Binds a listening socket at `path` that nobody but this user can reach: it is
// bound under a fresh name beside `path`, restricted to 0600, and only then
// listens and is moved into place. A socket that does not listen yet refuses
// every connection, so the moment before the restriction gives nobody a way
// in; the mode set on the descriptor before binding (which Linux gives the
// new file) narrows even that. A private directory would give the same
// guarantee, but making and removing it costs a quarter of a millisecond of
// the app's start.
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

  const auto parent = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return make_error(errno_text("socket"));
  (void)::fchmod(fd, 0600);

  // A fresh name: taken names (EADDRINUSE) are passed over.
  std::filesystem::path temp;  // set once bound there
  std::string failure;
  for (int attempt = 0; temp.empty() && failure.empty(); ++attempt) {
    std::uint64_t nonce = 0;
    if (::getrandom(&nonce, sizeof(nonce), 0) != static_cast<ssize_t>(sizeof(nonce))) {
      nonce = (static_cast<std::uint64_t>(::getpid()) << 32) ^ static_cast<std::uint64_t>(attempt);
    }
    char name[40];
    std::snprintf(name, sizeof(name), ".automation-%016llx", static_cast<unsigned long long>(nonce));
    const auto candidate = parent / name;
    if (candidate.string().size() >= sizeof(addr.sun_path)) {
      failure = "socket path too long: " + candidate.string();
      break;
    }
    addr = {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, candidate.c_str(), sizeof(addr.sun_path) - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      temp = candidate;
    } else if (errno != EADDRINUSE || attempt == 15) {
      failure = errno_text("bind");
    }
  }
  if (failure.empty()) {
    if (::chmod(temp.c_str(), 0600) != 0) failure = errno_text("chmod");
    else if (::listen(fd, 64) != 0) failure = errno_text("listen");
    else if (::rename(temp.c_str(), path.c_str()) != 0) failure = errno_text("cannot move the socket to " + path.string());
  }
  if (!failure.empty()) {
    ::close(fd);
    if (!temp.empty()) ::unlink(temp.c_str());
    return make_error(failure);
  }
  return fd;
}

}  // namespace

class Session;

// The listener and what every connection shares. The acceptor, the list of
// sessions and the stopping flag belong to `strand`; the request count and the
// count of running coroutines are read by other threads, under `mutex`.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(App a, async::Runtime& rt)
      : app(std::move(a)), runtime(rt), strand(asio::make_strand(rt.io_context())), acceptor(strand), retry(strand) {}

  App app;
  async::Runtime& runtime;  // the process-wide one, which outlives every server
  std::filesystem::path path;
  dev_t dev = 0;
  ino_t ino = 0;

  // ---- strand only ----
  Strand strand;
  local::acceptor acceptor;
  asio::steady_timer retry;  // the pause after a failed accept
  std::vector<std::shared_ptr<Session>> sessions;  // connections not yet ended
  bool stopping = false;

  // ---- any thread, under `mutex` ----
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::uint64_t received = 0;
  std::size_t running = 0;      // coroutines of this server that have not ended
  std::size_t connections = 0;  // connections taken that have not ended

  // Runs `task` on `executor` (a strand of the runtime), counted in `running`.
  // Any thread.
  void spawn(Strand executor, asio::awaitable<void> task);
  // Takes connections until the acceptor closes. On `strand`.
  asio::awaitable<void> accept_loop();
  // One connection's life, then its place in `sessions` given back. On the
  // session's strand.
  asio::awaitable<void> session_life(std::shared_ptr<Session> session, bool refused);
  // Stops taking connections and lets every session finish. On `strand`.
  void stop();
  // Any thread.
  void count_requests(std::uint64_t n) {
    if (n == 0) return;
    {
      std::lock_guard lock(mutex);
      received += n;
    }
    changed.notify_all();
  }
  // Blocks until every coroutine has ended or `limit` has passed; answers
  // whether they all ended. Never on a thread of the runtime.
  bool wait_until_ended(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return running == 0; });
  }
};

// One connection, whose whole life is one coroutine on a strand of its own: a
// reader that hands complete lines to the app and a writer that drains the
// queue of answers, joined so that the connection ends when both have.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // `socket` runs on its own strand, where this session's state lives.
  Session(std::shared_ptr<Server::Impl> server, local::socket socket, Strand strand)
      : server_(std::move(server)),
        strand_(std::move(strand)),
        socket_(std::move(socket)),
        wake_writer_(strand_),
        wake_reader_(strand_),
        fd_(socket_.native_handle()) {}

  const Strand& strand() const { return strand_; }

  // The connection from its first byte to its close. `refused`: one connection
  // too many, told so and closed. On the strand.
  asio::awaitable<void> run(bool refused) {
    if (refused) {
      // On the strand, `send` queues the line at once, ahead of the writer.
      send({{"id", nullptr}, {"err", "too many connections"}});
      finishing_ = true;
      co_await write_lines();
    } else {
      // Named first: g++ 12 destroys a temporary inside a co_await twice.
      auto both = read_lines() && write_lines();
      co_await std::move(both);
    }
    close();
  }

  // Sends one answer line, or queues it behind those not yet sent; false once
  // the connection is closed or dropped. Any thread.
  //
  // When nothing is queued a line from another thread (the main thread, for
  // answers and events) goes to the socket from that thread: handing it to the
  // strand first would wake a worker thread only to make the same write. Lines
  // sent earlier are all in the socket by then, so the order holds. A line of
  // the strand itself is queued, so that it leaves after the step that made it
  // (a batch of requests is counted before any of its answers is out).
  bool send(const PageValue& message) {
    if (closed_.load(std::memory_order_acquire)) return false;
    std::string line = text_of(message) + "\n";
    const bool on_strand = strand_.running_in_this_thread();
    {
      std::lock_guard lock(out_mutex_);
      if (closed_.load(std::memory_order_relaxed)) return false;
      if (!on_strand && out_.empty() && !writing_) {
        const ssize_t n = ::send(fd_, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(line.size())) return true;
        // The rest waits for the writer, which also meets any error of the
        // socket and closes the connection.
        if (n > 0) line.erase(0, static_cast<std::size_t>(n));
      }
      unsent_ += line.size();
      if (unsent_ > kMaxUnsentBytes) {
        // The client stopped reading. Keeping everything for it would let it
        // take all memory; it loses the connection instead.
        close_soon();
        return false;
      }
      out_.push_back(std::move(line));
    }
    asio::post(strand_, [self = shared_from_this()] { self->wake_writer_.cancel(); });
    return true;
  }

  // Reads nothing more; closes once what is queued has gone out. Any thread.
  void finish() {
    asio::post(strand_, [self = shared_from_this()] {
      self->finishing_ = true;
      self->wake_writer_.cancel();
      self->wake_reader_.cancel();
    });
  }

  // Closes without sending what is queued. Any thread.
  void close_soon() {
    asio::post(strand_, [self = shared_from_this()] { self->close(); });
  }

 private:
  using OpHandler = void (Session::*)(const json& id, json& request);

  // Sleeps on `timer` until it is cancelled: how one side of the session waits
  // for the other, or for the main thread, without a lock. On the strand.
  static asio::awaitable<void> wait_for_wake(asio::steady_timer& timer) {
    timer.expires_at(asio::steady_timer::time_point::max());
    auto woken = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(woken);
  }

  // Hands complete lines to the app as long as it keeps up, then reads on. A
  // client that sends faster than the app runs its requests waits in its
  // socket, not in this process's memory. On the strand.
  asio::awaitable<void> read_lines() {
    std::array<char, 65536> buffer;
    for (;;) {
      if (closed_.load(std::memory_order_relaxed) || finishing_) co_return;
      if (waiting_ >= kMaxWaitingRequests) {  // resumed by request_done
        co_await wait_for_wake(wake_reader_);
        continue;
      }
      take_lines();
      if (waiting_ >= kMaxWaitingRequests) continue;
      // What is left is the start of one line, within the limit.
      auto reading = socket_.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      auto [error, n] = co_await std::move(reading);
      if (error) {
        close();
        co_return;
      }
      unread_.append(buffer.data(), n);
    }
  }

  // The complete lines read so far, in order, until the app has as many
  // waiting as it may. On the strand.
  void take_lines() {
    std::size_t pos = 0;
    std::uint64_t counted = 0;
    while (waiting_ < kMaxWaitingRequests) {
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
      counted += on_line(std::move(line));
    }
    // Published once for the whole batch, so that an observer of the count never
    // sees a batch half taken.
    server_->count_requests(counted);
    unread_.erase(0, pos);
    searched_ = searched_ > pos ? searched_ - pos : 0;
    if (waiting_ >= kMaxWaitingRequests) return;
    if (discarding_) {
      unread_.clear();
      searched_ = 0;
    } else if (unread_.size() > kMaxLineBytes) {
      unread_.clear();
      searched_ = 0;
      discarding_ = true;
      send({{"id", nullptr}, {"err", "malformed request: line too long"}});
    }
  }

  // Sends the queued lines in order until the session closes, or, once
  // finishing, until the queue is empty. On the strand.
  asio::awaitable<void> write_lines() {
    for (;;) {
      if (closed_.load(std::memory_order_relaxed)) co_return;
      std::string* front = nullptr;
      {
        std::lock_guard lock(out_mutex_);
        if (!out_.empty()) {
          front = &out_.front();
          writing_ = true;  // lines sent meanwhile queue up behind this one
        }
      }
      if (front == nullptr) {
        if (finishing_) {
          close();  // also ends the reader, which may sit in a read
          co_return;
        }
        co_await wait_for_wake(wake_writer_);
        continue;
      }
      // The deque keeps the front in place while more lines are pushed behind it.
      auto writing = asio::async_write(socket_, asio::buffer(*front), asio::as_tuple(asio::use_awaitable));
      auto [error, n] = co_await std::move(writing);
      (void)n;
      {
        std::lock_guard lock(out_mutex_);
        unsent_ -= out_.front().size();
        out_.pop_front();
        writing_ = false;
      }
      if (error) {
        close();
        co_return;
      }
    }
  }

  // On the strand. Idempotent.
  void close() {
    boost::system::error_code ignored;
    {
      // Under the lock of the queue, so that no thread writes to the socket
      // while it closes (its descriptor may be reused at once).
      std::lock_guard lock(out_mutex_);
      if (closed_.exchange(true, std::memory_order_acq_rel)) return;
      socket_.shutdown(local::socket::shutdown_both, ignored);
      socket_.close(ignored);
    }
    wake_writer_.cancel();
    wake_reader_.cancel();
    for (auto id : observers_) server_->app.unobserve(id);
    observers_.clear();
  }

  // One line of a request; answers whether it counts as a request (blank lines
  // do not). On the strand.
  std::uint64_t on_line(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) return 0;
    auto parsed = parse_untrusted_json(line);
    json& request = parsed.value;
    if (request.is_discarded()) return send({{"id", nullptr}, {"err", "malformed request: not JSON"}}), 1;
    if (!request.is_object()) return send({{"id", nullptr}, {"err", "malformed request: not an object"}}), 1;
    json id = request.contains("id") ? request["id"] : json(nullptr);
    if (parsed.too_deep) {
      send({{"id", id},
            {"err", "malformed request: nested more than " + std::to_string(kMaxJsonNesting) + " levels deep"}});
      return 1;
    }
    if (!request.contains("op") || !request["op"].is_string()) {
      send({{"id", id}, {"err", "malformed request: `op` must be a string"}});
      return 1;
    }

    // Requests wait for the app's setup, then run on the main thread in order.
    ++waiting_;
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
    return 1;
  }

  // After a request handed over by on_line has run (or could not). Any thread.
  void request_done() {
    asio::post(strand_, [self = shared_from_this()] {
      --self->waiting_;
      self->wake_reader_.cancel();
    });
  }

  void answer(const json& id, Result<json> result) {
    if (result) {
      send({{"id", id}, {"ok", std::move(result).value()}});
    } else {
      send({{"id", id}, {"err", result.error().message}});
    }
  }

  // ---------------------------------------------------------------- ops, main thread

  void handle(json& request) {
    static const std::unordered_map<std::string_view, OpHandler> ops = {
        {"invoke", &Session::op_invoke},       {"subscribe", &Session::op_subscribe},
        {"windows", &Session::op_windows},     {"page-load", &Session::op_page_load},
        {"navigate", &Session::op_navigate},   {"new-window", &Session::op_new_window},
        {"menu", &Session::op_menu},           {"menus", &Session::op_menus},
        {"open-urls", &Session::op_open_urls}, {"reopen", &Session::op_reopen},
        {"close", &Session::op_close},         {"quit", &Session::op_quit},
        {"minimize", &Session::op_minimize},   {"exit", &Session::op_exit},
    };
    const json id = request.contains("id") ? request["id"] : json(nullptr);
    const std::string op = request["op"].get<std::string>();
    auto handler = ops.find(op);
    if (handler == ops.end()) return answer(id, make_error("unknown op `" + op + "`"));
    (this->*(handler->second))(id, request);
  }

  static std::optional<std::string> text(const json& request, const char* key) {
    if (!request.contains(key) || !request[key].is_string()) return std::nullopt;
    return request[key].get<std::string>();
  }
  void bad(const json& id, const std::string& what) { answer(id, make_error("malformed request: " + what)); }
  // Hands the runtime an input that stands for the user or the system; the
  // answer comes once the events it caused have been delivered.
  void simulate(const json& id, SystemInput::Kind input) {
    server_->app.runtime().simulate(SystemInput{std::move(input)},
                                    [self = shared_from_this(), id](Result<json> r) { self->answer(id, std::move(r)); });
  }

  void op_invoke(const json& id, json& request) {
    auto window = text(request, "window");
    auto url = text(request, "url");
    auto cmd = text(request, "cmd");
    if (!window || !url || !cmd) return bad(id, "`window`, `url` and `cmd` must be strings");
    json args = request.contains("args") ? request["args"] : json::object();
    if (!args.is_object()) return bad(id, "`args` must be an object");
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
        [weak, id](bool ok, PageValue value) {
          if (auto s = weak.lock()) s->send({{"id", id}, {ok ? "ok" : "err", std::move(value)}});
        },
        *cmd);
    invoke.channel_factory = [weak, id, keys](const json& value) -> std::optional<Channel> {
      if (!value.is_object() || !value.contains("$channel") || !value["$channel"].is_number_unsigned())
        return std::nullopt;
      auto it = keys->find(value["$channel"].get<std::uint64_t>());
      if (it == keys->end()) return std::nullopt;
      return Channel(it->first, [weak, id, key = it->second](std::uint64_t index, const PageValue& message) {
        auto s = weak.lock();
        return s && s->send({{"id", id}, {"channel", key}, {"index", index}, {"message", message}});
      });
    };
    server_->app.dispatch_invoke(std::move(invoke));
  }

  void op_subscribe(const json& id, json&) {
    App& app = server_->app;
    // A client that left before its subscription ran is not watched at all.
    if (closed_.load(std::memory_order_acquire)) return answer(id, json(nullptr));
    std::weak_ptr<Session> weak = shared_from_this();
    AppObserver observer;
    observer.on_event = [weak](const std::string& event, const EventTarget& target, const PageValue& payload) {
      if (auto s = weak.lock()) s->send({{"event", event}, {"target", target.to_json()}, {"payload", payload}});
    };
    observer.on_window_message = [weak](const std::string& window, WindowMessageKind kind, const MessageArgs& args) {
      if (auto s = weak.lock())
        s->send({{"window", window}, {"message", std::string(to_string(kind))}, {"args", to_json(args)}});
    };
    EventId observing = app.observe(std::move(observer));
    // Kept with the session, which ends it when it closes; one that closed in
    // the meantime is not watched forever.
    asio::post(strand_, [self = shared_from_this(), observing] {
      if (self->closed_.load(std::memory_order_relaxed)) {
        self->server_->app.unobserve(observing);
      } else {
        self->observers_.push_back(observing);
      }
    });
    answer(id, json(nullptr));
  }

  void op_windows(const json& id, json&) { answer(id, server_->app.runtime().describe_windows()); }

  void op_page_load(const json& id, json& request) {
    auto window = text(request, "window");
    auto url = text(request, "url");
    auto event = text(request, "event");
    if (!window || !url) return bad(id, "`window` and `url` must be strings");
    if (!event || (*event != "started" && *event != "finished"))
      return bad(id, "`event` must be \"started\" or \"finished\"");
    simulate(id, SystemInput::PageLoad{*window, *url,
                                       *event == "started" ? PageLoadEvent::Started : PageLoadEvent::Finished});
  }

  void op_navigate(const json& id, json& request) {
    auto window = text(request, "window");
    auto url = text(request, "url");
    if (!window || !url) return bad(id, "`window` and `url` must be strings");
    simulate(id, SystemInput::Navigate{*window, *url});
  }

  void op_new_window(const json& id, json& request) {
    auto window = text(request, "window");
    auto url = text(request, "url");
    if (!window || !url) return bad(id, "`window` and `url` must be strings");
    simulate(id, SystemInput::NewWindow{*window, *url});
  }

  void op_menu(const json& id, json& request) {
    auto item = text(request, "item");
    if (!item) return bad(id, "`item` must be a string");
    simulate(id, SystemInput::MenuClick{*item});
  }

  void op_menus(const json& id, json&) {
    auto menu = server_->app.menu();
    answer(id, menu ? menu->to_json() : json(nullptr));
  }

  void op_open_urls(const json& id, json& request) {
    if (!request.contains("urls") || !request["urls"].is_array()) return bad(id, "`urls` must be a list of strings");
    std::vector<std::string> urls;
    for (auto& u : request["urls"]) {
      if (!u.is_string()) return bad(id, "`urls` must be a list of strings");
      urls.push_back(u.get<std::string>());
    }
    simulate(id, SystemInput::OpenUrls{std::move(urls)});
  }

  void op_reopen(const json& id, json& request) {
    bool visible = false;
    if (request.contains("has_visible_windows")) {
      if (!request["has_visible_windows"].is_boolean()) return bad(id, "`has_visible_windows` must be a boolean");
      visible = request["has_visible_windows"].get<bool>();
    }
    simulate(id, SystemInput::Reopen{visible});
  }

  void op_close(const json& id, json& request) {
    auto window = text(request, "window");
    if (!window) return bad(id, "`window` must be a string");
    simulate(id, SystemInput::Close{*window});
  }

  void op_minimize(const json& id, json& request) {
    auto window = text(request, "window");
    if (!window) return bad(id, "`window` must be a string");
    simulate(id, SystemInput::Minimize{*window});
  }

  void op_quit(const json& id, json&) { simulate(id, SystemInput::Quit{}); }

  void op_exit(const json& id, json& request) {
    auto code = request.contains("code") ? FromJson<std::int32_t>::read(request["code"])
                                         : Result<std::int32_t>(make_error("missing"));
    if (!code) return bad(id, "`code` must be a 32-bit integer");
    answer(id, json(nullptr));
    server_->app.exit(*code);
  }

  std::shared_ptr<Server::Impl> server_;
  Strand strand_;

  // ---- any thread ----
  std::atomic<bool> closed_{false};

  // ---- strand only ----
  local::socket socket_;
  asio::steady_timer wake_writer_;  // cancelled when a line is queued or the session ends
  asio::steady_timer wake_reader_;  // cancelled when a request has run or the session ends
  std::string unread_;              // read, not yet handed over
  std::size_t searched_ = 0;        // how much of unread_ is known to hold no line break
  bool discarding_ = false;         // inside a line that was too long
  std::size_t waiting_ = 0;         // requests handed to the app that have not run yet
  bool finishing_ = false;          // read nothing more; close once the queue is empty
  std::vector<EventId> observers_;

  // ---- any thread, under `out_mutex_` ----
  std::mutex out_mutex_;
  const int fd_;                  // the socket's descriptor, written to only while open
  std::deque<std::string> out_;   // lines not yet written, in order
  std::size_t unsent_ = 0;        // their bytes
  bool writing_ = false;          // the front of out_ is being written by the writer

  // ---- main thread only ----
  std::uint64_t next_channel_ = 1;
};

void Server::Impl::spawn(Strand executor, asio::awaitable<void> task) {
  {
    std::lock_guard lock(mutex);
    ++running;
  }
  asio::co_spawn(std::move(executor), std::move(task), [self = shared_from_this()](std::exception_ptr error) {
    if (error) async::report_panic("automation", async::panic_message(error));
    {
      std::lock_guard lock(self->mutex);
      --self->running;
    }
    self->changed.notify_all();
  });
}

asio::awaitable<void> Server::Impl::accept_loop() {
  for (;;) {
    // Each connection gets a strand of its own on the runtime.
    Strand session_strand = asio::make_strand(runtime.io_context());
    auto accepting = acceptor.async_accept(session_strand, asio::as_tuple(asio::use_awaitable));
    auto [error, socket] = co_await std::move(accepting);
    if (stopping || error == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (error) {
      // Out of descriptors, or a client that left before it was taken. The
      // listener stays; a short pause keeps it from spinning meanwhile.
      retry.expires_after(std::chrono::milliseconds(100));
      auto pause = retry.async_wait(asio::as_tuple(asio::use_awaitable));
      co_await std::move(pause);
      continue;
    }
    auto session = std::make_shared<Session>(shared_from_this(), std::move(socket), session_strand);
    const bool full = sessions.size() >= kMaxConnections;
    sessions.push_back(session);
    {
      std::lock_guard lock(mutex);
      ++connections;
    }
    spawn(session_strand, session_life(std::move(session), full));
  }
}

asio::awaitable<void> Server::Impl::session_life(std::shared_ptr<Session> session, bool refused) {
  co_await session->run(refused);
  // The connection has ended: it no longer counts against the limit.
  asio::post(strand, [self = shared_from_this(), session] {
    std::erase(self->sessions, session);
    {
      std::lock_guard lock(self->mutex);
      --self->connections;
    }
    self->changed.notify_all();
  });
}

void Server::Impl::stop() {
  stopping = true;
  boost::system::error_code ignored;
  acceptor.close(ignored);
  retry.cancel();
  for (auto& s : sessions) s->finish();
}

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Server>> Server::start(App app, std::filesystem::path path) {
  auto fd = listen_safely(path);
  if (!fd) return fd.error();
  auto impl = std::make_shared<Impl>(std::move(app), async::runtime());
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
  impl->spawn(impl->strand, impl->accept_loop());
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Result<std::unique_ptr<Server>> Server::start_from_environment(App app) {
  const char* path = std::getenv(kEnvironmentVariable);
  if (!path || !*path) return std::unique_ptr<Server>();
  return start(std::move(app), path);
}

Server::~Server() {
  auto impl = impl_;
  // Stop accepting; each connection sends what it has queued, then closes.
  asio::post(impl->strand, [impl] { impl->stop(); });
  // A peer that never reads must not hold the process: past the deadline the
  // connections close with their answers unsent.
  if (!impl->wait_until_ended(std::chrono::seconds(2))) {
    asio::post(impl->strand, [impl] {
      for (auto& s : impl->sessions) s->close_soon();
    });
    // Closed sockets end every operation at once; the limit only guards against
    // a runtime that no longer runs anything.
    (void)impl->wait_until_ended(std::chrono::seconds(5));
  }
  struct stat st {};
  if (::lstat(impl->path.c_str(), &st) == 0 && st.st_dev == impl->dev && st.st_ino == impl->ino)
    ::unlink(impl->path.c_str());
}

const std::filesystem::path& Server::path() const { return impl_->path; }

std::uint64_t Server::requests_received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

bool Server::wait_for_connections(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->connections == count; });
}

bool Server::wait_for_requests(std::uint64_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->received >= count; });
}

}  // namespace fw::automation
