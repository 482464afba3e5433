// The real app binary, started in a fresh temporary home with its own XDG
// directories and driven through its automation socket.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/scoped.hpp"

extern char** environ;

namespace e2e {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
inline constexpr auto kDeadline = std::chrono::seconds(15);
// How long a run may take to start listening, or to end: a safety limit for
// a real process on a machine busy with other work, not a measure of it.
inline constexpr auto kProcessLimit = std::chrono::seconds(120);

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Polls `done` until it holds or the deadline passes; answers whether it held.
inline bool eventually(const std::function<bool()>& done) { return test_support::eventually(done, kDeadline); }

// A fresh home: HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_RUNTIME_DIR, and a
// fake opener first on PATH that records the arguments of every call.
class Home {
 public:
  Home() : root_(dir_.path()) {
    for (const char* dir : {"home", "data", "config", "runtime", "bin"}) std::filesystem::create_directories(root_ / dir);
    ::chmod((root_ / "runtime").c_str(), 0700);
    const auto opener = root_ / "bin" / "xdg-open";
    write_file(opener, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + opened_log().string() + "'\n");
    ::chmod(opener.c_str(), 0755);
  }
  Home(const Home&) = delete;
  Home& operator=(const Home&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data_dir() const { return root_ / "data" / "com.ostrelhq.desktop"; }
  std::filesystem::path opened_log() const { return root_ / "opened.log"; }
  // Every URL the fake opener was given, in order.
  std::vector<std::string> opened() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(opened_log()));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::vector<std::string> environment(const std::filesystem::path& socket) const {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      auto key = entry.substr(0, entry.find('='));
      if (key == "HOME" || key == "PATH" || key.rfind("XDG_", 0) == 0 || key == "OSTREL_AUTOMATION") continue;
      if (key == "https_proxy" || key == "HTTPS_PROXY" || key == "no_proxy" || key == "NO_PROXY" ||
          key == "all_proxy" || key == "ALL_PROXY")
        continue;
      env.push_back(entry);
    }
    env.push_back("HOME=" + (root_ / "home").string());
    env.push_back("XDG_DATA_HOME=" + (root_ / "data").string());
    env.push_back("XDG_CONFIG_HOME=" + (root_ / "config").string());
    env.push_back("XDG_RUNTIME_DIR=" + (root_ / "runtime").string());
    env.push_back("PATH=" + (root_ / "bin").string() + ":/usr/bin:/bin");
    env.push_back("OSTREL_AUTOMATION=" + socket.string());
    // The app checks for updates at launch. Its HTTPS client honours these, so
    // a check of the shipped site goes to a closed loopback port and fails at
    // once instead of leaving the machine; a test's own servers on 127.0.0.1
    // are reached directly.
    env.push_back("https_proxy=http://127.0.0.1:9");
    env.push_back("no_proxy=127.0.0.1,localhost");
    return env;
  }

 private:
  test_support::TempDir dir_{"ostrel-e2e"};
  std::filesystem::path root_;
};

// Which binary a run starts, and what it adds to the home's environment
// ("NAME=value" entries, later ones winning over the home's own).
struct Launch {
  std::string binary = OSTREL_APP_BINARY;
  std::vector<std::string> environment;
  // The run's standard error goes here instead of to its file when set.
  int stderr_fd = -1;
};

// One run of the app binary.
class AppProcess {
 public:
  AppProcess(const Home& home, std::vector<std::string> args, std::string name = "app", Launch launch = {})
      : socket_path_(home.root() / (name + ".sock")), stderr_path_(home.root() / (name + ".stderr")) {
    std::vector<std::string> argv = {launch.binary};
    argv.insert(argv.end(), args.begin(), args.end());
    auto env = home.environment(socket_path_);
    for (auto& extra : launch.environment) {
      auto key = extra.substr(0, extra.find('=') + 1);
      std::erase_if(env, [&](const std::string& e) { return e.rfind(key, 0) == 0; });
      env.push_back(extra);
    }
    std::vector<char*> argv_c, env_c;
    for (auto& a : argv) argv_c.push_back(a.data());
    argv_c.push_back(nullptr);
    for (auto& e : env) env_c.push_back(e.data());
    env_c.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (launch.stderr_fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, launch.stderr_fd, 2);
    } else {
      posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    int rc = posix_spawn(&pid_, argv_c[0], &actions, nullptr, argv_c.data(), env_c.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << argv_c[0] << ": " << std::strerror(rc);
      pid_ = -1;
    }
  }

  // A run that an earlier run started, such as the app an update relaunched: a
  // child of this test process (its subreaper), driven through the same socket.
  struct Adopt {
    pid_t pid;
  };
  AppProcess(const Home& home, std::string name, Adopt adopt)
      : socket_path_(home.root() / (name + ".sock")),
        stderr_path_(home.root() / (name + ".stderr")),
        pid_(adopt.pid) {}

  ~AppProcess() {
    if (fd_ >= 0) ::close(fd_);
    if (pid_ > 0 && !exit_status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  // Connects to the automation socket once the app listens there, and waits
  // until setup has run (requests are answered only after it). The app moves
  // its socket into place only once it listens: each try comes after a change
  // in the socket's folder (or the app's end), not after a pause.
  void connect() {
    const int changes = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (changes >= 0) ::inotify_add_watch(changes, socket_path_.parent_path().c_str(), IN_MOVED_TO | IN_CREATE);
    const int ended = pid_ > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)) : -1;
    const auto end = Clock::now() + kProcessLimit;
    for (;;) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, socket_path_.c_str(), sizeof(addr.sun_path) - 1);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
        fd_ = fd;
        break;
      }
      ::close(fd);
      if (exited() || changes < 0 || !wait_readable({changes, ended}, end)) break;
      char events[4096];
      while (::read(changes, events, sizeof events) > 0) {
      }
    }
    if (changes >= 0) ::close(changes);
    if (ended >= 0) ::close(ended);
    ASSERT_TRUE(fd_ >= 0) << "the app did not listen; its stderr: " << stderr_text();
    ok({{"op", "windows"}});
  }

  // Sends one request and waits for its answer: {"ok": ...} or {"err": ...}.
  json request(json message) { return answer(send_request(std::move(message))); }

  // Sends one request without waiting; answers its id.
  std::uint64_t send_request(json message) {
    const std::uint64_t id = next_id_++;
    message["id"] = id;
    std::string line = message.dump() + "\n";
    EXPECT_EQ(::send(fd_, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
    return id;
  }

  // Waits for the answer to the request `id`.
  json answer(std::uint64_t id, std::chrono::seconds limit = kDeadline) {
    json message = {{"id", id}};
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
        if (it->contains("id") && (*it)["id"] == id && !it->contains("channel")) {
          json answer = *it;
          inbox_.erase(it);
          return answer;
        }
      }
      if (!read_some(end)) break;
    }
    ADD_FAILURE() << "no answer to " << message.dump() << "; stderr: " << stderr_text();
    return json::object();
  }

  // The value of a request that must succeed.
  json ok(json message) {
    auto answer = request(message);
    EXPECT_TRUE(answer.contains("ok")) << message.dump() << " -> " << answer.dump();
    return answer.contains("ok") ? answer["ok"] : json();
  }

  // A page call from window "main" at `url`.
  json invoke(const std::string& cmd, json args, const std::string& url = "local://localhost/index.html") {
    return request({{"op", "invoke"}, {"window", "main"}, {"url", url}, {"cmd", cmd}, {"args", std::move(args)}});
  }
  // The same without waiting for the answer; answers the request's id.
  std::uint64_t start_invoke(const std::string& cmd, json args, const std::string& url = "local://localhost/index.html") {
    return send_request({{"op", "invoke"}, {"window", "main"}, {"url", url}, {"cmd", cmd}, {"args", std::move(args)}});
  }

  // The channel messages of the request `id` that arrived so far, in order.
  std::vector<json> channel_messages(std::uint64_t id) {
    read_some(Clock::now() + std::chrono::milliseconds(1));
    std::vector<json> out;
    for (auto& m : inbox_)
      if (m.contains("channel") && m.value("id", std::uint64_t{0}) == id) out.push_back(m["message"]);
    return out;
  }

  json window(const std::string& label = "main") {
    for (auto& w : ok({{"op", "windows"}}))
      if (w["label"] == label) return w;
    ADD_FAILURE() << "no window " << label;
    return json::object();
  }

  void page_load(const std::string& url, const std::string& event = "finished") {
    ok({{"op", "page-load"}, {"window", "main"}, {"url", url}, {"event", event}});
  }

  // From now on every event and window message of the app streams to this
  // client as well (subscribed once, whoever asks again).
  void subscribe() {
    if (subscribed_) return;
    ok({{"op", "subscribe"}});
    subscribed_ = true;
  }

  // Waits until a line that is not an answer (an event or a window message)
  // matching `wanted` has arrived, reading the socket as lines come; answers
  // whether one came within `limit`, a safety limit for the app's real work.
  bool wait_for_notification(const std::function<bool(const json&)>& wanted,
                             std::chrono::seconds limit = kProcessLimit) {
    const auto end = Clock::now() + limit;
    for (std::size_t seen = 0;;) {
      for (; seen < inbox_.size(); ++seen)
        if (!inbox_[seen].contains("id") && wanted(inbox_[seen])) return true;
      if (!read_some(end)) return false;
    }
  }

  // Every line that was not an answer (events, window messages), in order,
  // after letting what is already sent arrive.
  std::vector<json> notifications() {
    read_some(Clock::now() + std::chrono::milliseconds(1));
    std::vector<json> out;
    for (auto& m : inbox_)
      if (!m.contains("id")) out.push_back(m);
    return out;
  }

  // Waits for the process to end and answers its exit status; none when it
  // still runs after `limit`.
  std::optional<int> wait_exit(std::chrono::seconds limit = kProcessLimit) {
    if (exited()) return exit_status_;
    const int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (ended >= 0) {
      wait_readable({ended, -1}, Clock::now() + limit);
      ::close(ended);
    }
    exited();
    return exit_status_;
  }

  std::string stderr_text() const { return read_file(stderr_path_); }

  // The process id, for reading what /proc says of the run.
  pid_t pid() const { return pid_; }

 private:
  bool exited() {
    if (exit_status_) return true;
    if (pid_ <= 0) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    }
    return false;
  }

  // Waits until one of `fds` (-1: none) can be read, or `end`; answers whether one could.
  static bool wait_readable(std::array<int, 2> fds, Clock::time_point end) {
    pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return false;
      const int ready = ::poll(p, 2, static_cast<int>(std::min<long long>(left, INT_MAX)));
      if (ready > 0) return true;
      if (ready == 0 || errno != EINTR) return false;
    }
  }

  // Reads what arrives before `end`; false when the connection is gone or nothing came.
  bool read_some(Clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0))) <= 0) return false;
    char buffer[65536];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(n));
    for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n')) {
      inbox_.push_back(json::parse(pending_.substr(0, nl)));
      pending_.erase(0, nl + 1);
    }
    return true;
  }

  std::filesystem::path socket_path_;
  std::filesystem::path stderr_path_;
  pid_t pid_ = -1;
  int fd_ = -1;
  std::optional<int> exit_status_;
  std::uint64_t next_id_ = 1;
  bool subscribed_ = false;
  std::string pending_;
  std::deque<json> inbox_;
};

// Waits until the app's update status is `expected`: at once when it is,
// else by the "update-status" event that brings it (the app sends one at
// each change). A check reaches the network and may download and verify a
// package, real work that a busy machine slows, so the limit is generous.
inline bool reaches_update_status(AppProcess& app, const json& expected) {
  app.subscribe();
  if (app.invoke("update_status", json::object())["ok"] == expected) return true;
  return app.wait_for_notification(
      [&](const json& line) { return line.value("event", "") == "update-status" && line["payload"] == expected; });
}

}  // namespace e2e
