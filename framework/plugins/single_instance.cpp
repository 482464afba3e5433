#include "framework/plugins/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdlib>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include "framework/plugins/fs.hpp"

namespace fw::plugins::single_instance {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

namespace {

// A launch travels as one JSON line; the first instance answers this line.
constexpr std::string_view kAck = "ok\n";
// Longer hand-overs are refused; a command line is far shorter.
constexpr std::size_t kMaxMessage = 1 << 20;
// How long either side waits for the other: a first instance that accepted but
// never answers does not hold a launch forever, nor a silent connection the
// first instance.
constexpr int kAnswerSeconds = 10;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Result<sockaddr_un> address_of(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return make_error(path + ": socket path too long");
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

enum class HandOver { Delivered, Nobody, Stale };

// Connects to a first instance and hands the launch over.
Result<HandOver> hand_over(const std::string& path, const Launch& launch) {
  auto addr = address_of(path);
  if (!addr) return addr.error();
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return make_error("socket: " + errno_text(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    int err = errno;
    if (err == ENOENT) return HandOver::Nobody;
    if (err == ECONNREFUSED) return HandOver::Stale;
    return make_error(path + ": " + errno_text(err));
  }
  timeval limit{kAnswerSeconds, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

  std::string msg = encode(launch);
  std::string_view rest = msg;
  while (!rest.empty()) {
    ssize_t n = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error("handing the launch over: " + errno_text(errno));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string answer;
  char buf[16];
  while (answer.size() < kAck.size()) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  if (answer != kAck) return make_error("the running instance did not take the launch");
  return HandOver::Delivered;
}

// The private directory for sockets when there is no runtime directory.
Result<void> ensure_private_dir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return make_error(dir + ": " + errno_text(errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return make_error(dir + ": " + errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return make_error(dir + ": not a directory");
  if (st.st_uid != ::getuid()) return make_error(dir + ": owned by another user");
  if ((st.st_mode & 077) != 0) return make_error(dir + ": open to other users");
  return {};
}

}  // namespace

Result<std::string> socket_path(std::string_view identifier, const std::string& tmp) {
  std::string name(identifier);
  for (char& c : name)
    if (c == '/') c = '_';
  if (name.empty()) return make_error("no app identifier");

  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && run[0] == '/') {
    struct stat st {};
    if (::stat(run, &st) == 0 && S_ISDIR(st.st_mode)) {
      return std::string(run) + "/" + name + ".single-instance.sock";
    }
  }
  std::string dir = tmp + "/single-instance-" + std::to_string(::getuid());
  if (auto ok = ensure_private_dir(dir); !ok) return ok.error();
  return dir + "/" + name + ".sock";
}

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
  Impl(std::string p, local::acceptor a, Callback cb)
      : path(std::move(p)), acceptor(std::move(a)), callback(std::move(cb)) {}

  std::string path;
  local::acceptor acceptor;
  Callback callback;
  fw::async::AbortHandle task;
  dev_t dev = 0;
  ino_t ino = 0;
};

namespace {

asio::awaitable<void> serve(std::shared_ptr<Listener::Impl> impl, local::socket sock) {
  using namespace asio::experimental::awaitable_operators;
  try {
    asio::streambuf buf(kMaxMessage);
    // A launch hands its line over at once; a connection that says nothing is
    // dropped after a while instead of being served forever.
    auto read = asio::async_read_until(sock, buf, '\n', asio::use_awaitable);
    auto silence = fw::async::sleep(std::chrono::seconds(kAnswerSeconds));
    auto first = co_await (std::move(read) || std::move(silence));
    if (first.index() != 0) co_return;
    std::size_t n = std::get<0>(first);
    std::string line(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
    auto launch = decode(line);
    if (!launch) co_return;  // not one of ours: no answer
    impl->callback(std::move(launch->args), std::move(launch->cwd));
    co_await asio::async_write(sock, asio::buffer(kAck.data(), kAck.size()), asio::use_awaitable);
  } catch (const boost::system::system_error&) {
    // The launching process went away or sent too much; nothing to answer.
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<Listener::Impl> impl, fw::async::Runtime* runtime) {
  for (;;) {
    boost::system::error_code ec;
    local::socket sock(runtime->io_context());
    std::tie(ec, sock) = co_await impl->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;  // the listener is going away
    if (ec) {
      // Out of descriptors or a connection reset before it was taken: the
      // listener stays; a short pause keeps it from spinning.
      co_await fw::async::sleep(std::chrono::milliseconds(100));
      continue;
    }
    runtime->spawn([impl, sock = std::move(sock)]() mutable { return serve(impl, std::move(sock)); });
  }
}

}  // namespace

Listener::Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Listener::~Listener() {
  impl_->task.abort();
  // Only our own socket: a later instance may already have replaced it.
  struct stat st {};
  if (::lstat(impl_->path.c_str(), &st) == 0 && st.st_dev == impl_->dev && st.st_ino == impl_->ino) {
    ::unlink(impl_->path.c_str());
  }
}

const std::string& Listener::path() const { return impl_->path; }

Result<Claim> claim(const std::string& path, const Launch& launch, fw::async::Runtime& runtime,
                    Callback on_launch) {
  // Held until this process listens or has handed over, so that two launches at
  // the same moment cannot both take a stale socket for their own.
  std::string lock_path = path + ".lock";
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock.get() < 0) return make_error(lock_path + ": " + errno_text(errno));
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return make_error(lock_path + ": " + errno_text(errno));
  }

  auto handed = hand_over(path, launch);
  if (!handed) return handed.error();
  if (*handed == HandOver::Delivered) return Claim{};
  if (*handed == HandOver::Stale) {
    // A socket nobody listens on: its instance crashed. Anything else at that
    // path is not ours to remove.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
      return make_error(path + ": exists and is not a socket");
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return make_error(path + ": " + errno_text(errno));
  }

  boost::system::error_code ec;
  local::acceptor acceptor(runtime.io_context());
  acceptor.open(local(), ec);
  if (!ec) acceptor.bind(local::endpoint(path), ec);
  if (!ec) ::chmod(path.c_str(), 0600);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return make_error(path + ": " + ec.message());

  auto impl = std::make_shared<Listener::Impl>(path, std::move(acceptor), std::move(on_launch));
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    impl->dev = st.st_dev;
    impl->ino = st.st_ino;
  }
  impl->task = runtime.spawn(accept_loop(impl, &runtime));
  return Claim{std::make_unique<Listener>(std::move(impl))};
}

}  // namespace fw::plugins::single_instance
