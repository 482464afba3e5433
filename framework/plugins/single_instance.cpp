#include "framework/plugins/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include "framework/plugins/fs.hpp"

namespace fw::plugins::single_instance {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;
using SteadyClock = std::chrono::steady_clock;

namespace {

// A launch travels as one JSON line; the first instance answers this line.
constexpr std::string_view kAck = "ok\n";

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

bool fits_socket_address(const std::string& path) { return path.size() < sizeof(sockaddr_un::sun_path); }

Result<sockaddr_un> address_of(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (!fits_socket_address(path)) return make_error(path + ": socket path too long");
  path.copy(addr.sun_path, path.size());
  return addr;
}

std::string encode(const Launch& launch) {
  nlohmann::json msg = {{"args", launch.args}, {"cwd", launch.cwd}};
  // Command lines need not be UTF-8; invalid bytes travel as U+FFFD.
  return msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<Launch> decode(std::string_view line) {
  auto msg = nlohmann::json::parse(line, nullptr, false);
  if (!msg.is_object()) return std::nullopt;
  auto args = msg.find("args");
  auto cwd = msg.find("cwd");
  if (args == msg.end() || !args->is_array() || cwd == msg.end() || !cwd->is_string()) return std::nullopt;
  Launch launch;
  for (const auto& a : *args) {
    if (!a.is_string()) return std::nullopt;
    launch.args.push_back(a.get<std::string>());
  }
  launch.cwd = cwd->get<std::string>();
  return launch;
}

// Sets a socket's send and receive limits to what is left until `deadline`;
// false when nothing is left.
bool limit_until(int fd, SteadyClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - SteadyClock::now());
  if (left.count() <= 0) return false;
  timeval limit{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return true;
}

// Nobody, Stale and Unanswered: no instance took the launch, and none may be
// running; NotTaken: a running instance did not take it.
enum class HandOver { Delivered, Nobody, Stale, Unanswered, NotTaken };

struct HandOverResult {
  HandOver outcome;
  std::string why;  // NotTaken only
};

// The peer went away: it closed or reset the connection.
bool gone(int err) { return err == EPIPE || err == ECONNRESET; }

// Connects to a first instance and hands the launch over, all before `deadline`.
Result<HandOverResult> hand_over(const std::string& path, const Launch& launch, SteadyClock::time_point deadline) {
  auto addr = address_of(path);
  if (!addr) return addr.error();
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return make_error("socket: " + errno_text(errno));
  // A first instance that no longer accepts (its queue full) holds a connect
  // only until the deadline.
  if (!limit_until(fd.get(), deadline)) return HandOverResult{HandOver::NotTaken, "no time left to hand the launch over"};
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    int err = errno;
    if (err == ENOENT) return HandOverResult{HandOver::Nobody, {}};
    if (err == ECONNREFUSED) return HandOverResult{HandOver::Stale, {}};
    if (err == EAGAIN || err == EINTR) {
      return HandOverResult{HandOver::NotTaken, "the running instance did not accept the launch in time"};
    }
    return make_error(path + ": " + errno_text(err));
  }
  // Only a listener of this user may hear of the launch.
  ucred peer{};
  socklen_t peer_size = sizeof peer;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) != 0) {
    return HandOverResult{HandOver::NotTaken, "the running instance's user cannot be told: " + errno_text(errno)};
  }
  if (peer.uid != ::geteuid()) {
    return HandOverResult{HandOver::NotTaken,
                          path + " is held by a process of another user (uid " + std::to_string(peer.uid) +
                              "); the launch was not handed over"};
  }

  std::string msg = encode(launch);
  if (msg.size() > kMaxHandOver) {
    return HandOverResult{HandOver::NotTaken, "the launch is too large to hand over to the running instance (" +
                                                  std::to_string(msg.size()) + " bytes, at most " +
                                                  std::to_string(kMaxHandOver) + ")"};
  }
  const std::string late = "the running instance did not answer the launch in time";
  std::string_view rest = msg;
  while (!rest.empty()) {
    if (!limit_until(fd.get(), deadline)) return HandOverResult{HandOver::NotTaken, late};
    ssize_t n = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return HandOverResult{HandOver::NotTaken, late};
      if (gone(errno)) return HandOverResult{HandOver::Unanswered, {}};
      return HandOverResult{HandOver::NotTaken, "the running instance did not take the launch: " + errno_text(errno)};
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string answer;
  char buf[16];
  while (answer.size() < kAck.size()) {
    if (!limit_until(fd.get(), deadline)) return HandOverResult{HandOver::NotTaken, late};
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return HandOverResult{HandOver::NotTaken, late};
    if (n < 0 && !gone(errno)) {
      return HandOverResult{HandOver::NotTaken, "the running instance's answer cannot be read: " + errno_text(errno)};
    }
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  // Closed without a word: an instance that stopped taking launches closes
  // them so, and so does a listener that is not one of ours; the instance
  // lock tells them apart.
  if (answer.empty()) return HandOverResult{HandOver::Unanswered, {}};
  if (answer != kAck) return HandOverResult{HandOver::NotTaken, "the running instance answered the launch wrongly"};
  return HandOverResult{HandOver::Delivered, {}};
}

// A directory of this user that nobody else may enter.
Result<void> check_own_closed_dir(const std::string& dir, bool follow) {
  struct stat st {};
  if ((follow ? ::stat(dir.c_str(), &st) : ::lstat(dir.c_str(), &st)) != 0) {
    return make_error(dir + ": " + errno_text(errno));
  }
  if (!S_ISDIR(st.st_mode)) return make_error(dir + ": not a directory");
  if (st.st_uid != ::geteuid()) return make_error(dir + ": owned by another user");
  if ((st.st_mode & 077) != 0) return make_error(dir + ": open to other users");
  return {};
}

// The private directory for sockets when there is no runtime directory.
Result<void> ensure_private_dir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return make_error(dir + ": " + errno_text(errno));
  return check_own_closed_dir(dir, false);
}

// Opens a lock file beside the socket, made when missing. Never through a
// link, and only a file of this user: the lock file is made only where it
// belongs, and nobody else can hold the app's launches up through it.
Result<Fd> open_lock_file(const std::string& lock_path) {
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (lock.get() < 0) return make_error(lock_path + ": " + errno_text(errno));
  struct stat st {};
  if (::fstat(lock.get(), &st) != 0) return make_error(lock_path + ": " + errno_text(errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return make_error(lock_path + ": not a file of this user");
  return lock;
}

// Takes a lock file's lock, waiting until `deadline` at most for the process
// that holds it.
Result<bool> lock_until(int fd, const std::string& lock_path, SteadyClock::time_point deadline) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return make_error(lock_path + ": " + errno_text(errno));
    if (SteadyClock::now() >= deadline) return false;
    ::poll(nullptr, 0, 10);
  }
}

std::string seconds_text(std::chrono::milliseconds wait) {
  auto tenths = (wait.count() + 50) / 100;
  return std::to_string(tenths / 10) + (tenths % 10 ? "." + std::to_string(tenths % 10) : "") + " s";
}

}  // namespace

Result<std::string> socket_path(std::string_view identifier, const std::string& tmp) {
  std::string name(identifier);
  for (char& c : name)
    if (c == '/') c = '_';
  if (name.empty()) return make_error("no app identifier");

  // The runtime directory only when it is this user's alone, as the base
  // directory rules require of it, and only when the socket's path fits a
  // socket address; otherwise two launches could not meet there.
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && run[0] == '/') {
    std::string path = std::string(run) + "/" + name + ".single-instance.sock";
    if (check_own_closed_dir(run, true) && fits_socket_address(path)) return path;
  }
  std::string dir = tmp + "/single-instance-" + std::to_string(::getuid());
  if (auto ok = ensure_private_dir(dir); !ok) return ok.error();
  return dir + "/" + name + ".sock";
}

std::string instance_lock_path(const std::string& socket_path) { return socket_path + ".instance"; }

Launch current_launch() {
  Launch launch;
  if (auto cmdline = read_file("/proc/self/cmdline")) {
    std::string_view rest = *cmdline;
    while (!rest.empty()) {
      std::size_t end = rest.find('\0');
      launch.args.emplace_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf)) launch.cwd = buf;
  return launch;
}

// ---- the first instance ----

struct Listener::Impl {
  Impl(std::string p, local::acceptor a, Callback cb, fw::async::Runtime* rt, int lock)
      : path(std::move(p)), acceptor(std::move(a)), callback(std::move(cb)), runtime(rt), instance_lock(lock) {}

  enum class Taking { Open, Held, Closed };

  std::string path;
  // Used only by the accepting task, which closes it when it ends.
  local::acceptor acceptor;
  Callback callback;
  fw::async::Runtime* runtime;
  fw::async::AbortHandle task;
  dev_t dev = 0;
  ino_t ino = 0;
  // Connections being served; only the accepting task adds to it.
  std::atomic<std::size_t> serving{0};
  std::mutex mutex;
  // Whether launches are answered; an answer is sent only under `mutex`, so
  // that none goes out once the instance has begun to end.
  Taking taking = Taking::Open;
  // Launches that arrived while held, each with its unanswered connection.
  std::vector<std::pair<int, Launch>> held;
  // Launches answered and not yet given to `callback`, in the order they came.
  std::deque<Launch> arrived;
  bool delivering = false;
  // The instance lock; released by the Listener, never by the tasks that
  // share this.
  int instance_lock;
};

namespace {

// Counts a connection as served for as long as it lives.
class Serving {
 public:
  explicit Serving(std::atomic<std::size_t>& count) : count_(count) {}
  ~Serving() { count_.fetch_sub(1); }
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

 private:
  std::atomic<std::size_t>& count_;
};

// Tells the launcher at `fd` that its launch was taken. Three bytes always
// fit a new connection's buffer, so this never waits; a launcher that went
// away meanwhile was still heard in full.
void answer(int fd) { (void)::send(fd, kAck.data(), kAck.size(), MSG_NOSIGNAL | MSG_DONTWAIT); }

// Gives the arrived launches to the callback one at a time, in the order they
// came. Whoever finds nobody delivering becomes the deliverer and empties the
// queue, so a launch never overtakes an earlier one.
void deliver_arrived(Listener::Impl& impl) {
  {
    std::lock_guard lock(impl.mutex);
    if (impl.delivering) return;
    impl.delivering = true;
  }
  for (;;) {
    Launch next;
    {
      std::lock_guard lock(impl.mutex);
      if (impl.arrived.empty()) {
        impl.delivering = false;
        return;
      }
      next = std::move(impl.arrived.front());
      impl.arrived.pop_front();
    }
    try {
      impl.callback(std::move(next.args), std::move(next.cwd));
    } catch (...) {
      std::lock_guard lock(impl.mutex);
      impl.delivering = false;
      throw;
    }
  }
}

asio::awaitable<void> serve(std::shared_ptr<Listener::Impl> impl, local::socket sock) {
  using namespace asio::experimental::awaitable_operators;
  Serving counted(impl->serving);
  try {
    asio::streambuf buf(kMaxHandOver);
    // A launch hands its line over at once; a connection that says nothing, or
    // says it too slowly, is dropped after a while instead of being served
    // forever.
    auto read = asio::async_read_until(sock, buf, '\n', asio::use_awaitable);
    auto silence = fw::async::sleep(kLaunchWait);
    auto first = co_await (std::move(read) || std::move(silence));
    if (first.index() != 0) co_return;
    std::size_t n = std::get<0>(first);
    std::string line(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
    auto launch = decode(line);
    if (!launch) co_return;  // not one of ours: no answer
    boost::system::error_code released;
    Fd conn(sock.release(released));
    if (released) co_return;
    {
      std::lock_guard lock(impl->mutex);
      if (impl->taking == Listener::Impl::Taking::Closed) co_return;  // closed unanswered
      if (impl->taking == Listener::Impl::Taking::Held) {
        impl->held.emplace_back(conn.release(), std::move(*launch));
        co_return;
      }
      // The launch is taken as soon as it is here whole: the launching process
      // does not wait for what the app does with it, however long that takes.
      // It joins the queue as it is answered, so that the next launch, which
      // comes only after this answer, comes after it.
      answer(conn.get());
      impl->arrived.push_back(std::move(*launch));
    }
    conn = Fd();
    deliver_arrived(*impl);
  } catch (const boost::system::system_error&) {
    // The launching process went away or sent too much; nothing to answer.
  }
}

bool closed(Listener::Impl& impl) {
  std::lock_guard lock(impl.mutex);
  return impl.taking == Listener::Impl::Taking::Closed;
}

asio::awaitable<void> accept_loop(std::shared_ptr<Listener::Impl> impl) {
  for (;;) {
    boost::system::error_code ec;
    local::socket sock(impl->runtime->io_context());
    std::tie(ec, sock) = co_await impl->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || closed(*impl)) {
      // The listener is going away. Connections still waiting to be taken are
      // reset now rather than left to their launchers' wait.
      impl->acceptor.close(ec);
      co_return;
    }
    if (ec) {
      // Out of descriptors or a connection reset before it was taken: the
      // listener stays; a short pause keeps it from spinning.
      co_await fw::async::sleep(std::chrono::milliseconds(100));
      continue;
    }
    // Beyond the limit a connection is closed unanswered at once, so that
    // connections that say nothing cannot take the app's descriptors.
    if (impl->serving.load() >= kMaxConnections) continue;
    impl->serving.fetch_add(1);
    impl->runtime->spawn([impl, sock = std::move(sock)]() mutable { return serve(impl, std::move(sock)); });
  }
}

}  // namespace

Listener::Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Listener::~Listener() {
  close();
  // Only now may another instance start: this one no longer listens at all.
  if (int lock = std::exchange(impl_->instance_lock, -1); lock >= 0) ::close(lock);
}

const std::string& Listener::path() const { return impl_->path; }

void Listener::hold() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->taking == Impl::Taking::Open) impl_->taking = Impl::Taking::Held;
}

void Listener::release() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->taking != Impl::Taking::Held) return;
    impl_->taking = Impl::Taking::Open;
    for (auto& [fd, launch] : impl_->held) {
      answer(fd);
      ::close(fd);
      impl_->arrived.push_back(std::move(launch));
    }
    impl_->held.clear();
  }
  // Delivered on a worker, as every launch is.
  impl_->runtime->spawn([impl = impl_]() -> asio::awaitable<void> {
    deliver_arrived(*impl);
    co_return;
  });
}

void Listener::close() {
  std::vector<std::pair<int, Launch>> dropped;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->taking == Impl::Taking::Closed) return;
    impl_->taking = Impl::Taking::Closed;
    dropped.swap(impl_->held);
  }
  // Their launchers see the hand-over closed unanswered and wait for this
  // process to end.
  for (auto& [fd, launch] : dropped) ::close(fd);
  // Only our own socket: a later instance may already have replaced it.
  struct stat st {};
  if (::lstat(impl_->path.c_str(), &st) == 0 && st.st_dev == impl_->dev && st.st_ino == impl_->ino) {
    ::unlink(impl_->path.c_str());
  }
  impl_->task.abort();
}

Result<Claim> claim(const std::string& path, const Launch& launch, fw::async::Runtime& runtime,
                    Callback on_launch, const ClaimOptions& options) {
  // Refused before anything is made beside it.
  if (auto addr = address_of(path); !addr) return addr.error();
  auto deadline = SteadyClock::now() + options.wait;
  // Held until this process listens or has handed over, so that two launches at
  // the same moment cannot both take a stale socket for their own.
  const std::string lock_path = path + ".lock";
  auto lock = open_lock_file(lock_path);
  if (!lock) return lock.error();
  auto locked = lock_until(lock->get(), lock_path, deadline);
  if (!locked) return locked.error();
  if (!*locked) {
    return Claim{nullptr, "another launch of the app is still being handed over; this one was not handed over"};
  }
  // Held by the instance that listens, from before it listens until its
  // process ends.
  const std::string instance_path = instance_lock_path(path);
  auto instance = open_lock_file(instance_path);
  if (!instance) return instance.error();

  // A first attempt; when nobody takes the launch, a second one once no
  // instance runs any more, which then finds the path free or stale.
  bool alone = false;
  for (;;) {
    auto handed = hand_over(path, launch, deadline);
    if (!handed) return handed.error();
    if (handed->outcome == HandOver::Delivered) return Claim{nullptr, std::nullopt};
    if (handed->outcome == HandOver::NotTaken) return Claim{nullptr, std::move(handed->why)};
    const bool unanswered = handed->outcome == HandOver::Unanswered;
    if (alone) {
      // No instance of ours runs, yet something listens and closed the
      // hand-over: it is not ours to take over.
      if (unanswered) return Claim{nullptr, "the running instance ended the hand-over unanswered"};
      if (handed->outcome == HandOver::Stale) {
        // A socket nobody listens on: its instance crashed or ended. Anything
        // else at that path is not ours to remove.
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
          return make_error(path + ": exists and is not a socket");
        }
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return make_error(path + ": " + errno_text(errno));
      }
      break;
    }
    // Nobody takes launches at the path. An instance that has stopped taking
    // them may still be on its way out: this launch waits for it to end and
    // then starts as the app, neither beside it nor not at all.
    auto ended = lock_until(instance->get(), instance_path, SteadyClock::now());
    if (ended && !*ended) {
      if (options.waiting_for_end) options.waiting_for_end();
      ended = lock_until(instance->get(), instance_path, SteadyClock::now() + options.ending_wait);
    }
    if (!ended) return ended.error();
    if (!*ended) {
      return Claim{nullptr, std::string(unanswered ? "the running instance ended the hand-over unanswered"
                                                   : "an instance of the app no longer takes launches") +
                                " and has not ended after " + seconds_text(options.ending_wait)};
    }
    alone = true;
    deadline = SteadyClock::now() + options.wait;
  }

  boost::system::error_code ec;
  local::acceptor acceptor(runtime.io_context());
  acceptor.open(local(), ec);
  if (!ec) acceptor.bind(local::endpoint(path), ec);
  if (!ec) ::chmod(path.c_str(), 0600);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return make_error(path + ": " + ec.message());

  auto impl = std::make_shared<Listener::Impl>(path, std::move(acceptor), std::move(on_launch), &runtime,
                                               instance->release());
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    impl->dev = st.st_dev;
    impl->ino = st.st_ino;
  }
  impl->task = runtime.spawn(accept_loop(impl));
  return Claim{std::make_unique<Listener>(std::move(impl)), std::nullopt};
}

}  // namespace fw::plugins::single_instance
