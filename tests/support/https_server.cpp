/*
 * Starts python3 with the server script named by HTTPS_SERVER_SCRIPT as a child whose standard
 * input and output are pipes of this object, and takes the first line the child prints as its port
 * to build the origin. The write end of the child's standard input stays open as the channel that
 * releases held requests. Files to serve are written straight under the root folder, and the log
 * beside it is read back as lines. stop closes that channel before terminating and reaping the
 * child; it runs from the destructor and after a failed start.
 */
#include "tests/support/https_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/test_ca.hpp"

extern char** environ;

namespace test_support {

namespace fs = std::filesystem;

namespace {

// Missing parent folders are created first, so a nested path such as "connector/install.sh" can be
// written under the root; an existing file is replaced.
void write_text(const fs::path& path, const std::string& text) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

HttpsServer::HttpsServer(const fs::path& root)
    : root_(root), log_(root.parent_path() / (root.filename().string() + ".log")) {
  const Certificates& ca = certificates();
  fs::create_directories(root_);
  // Empties any earlier log, so requests() reports only what this server was asked.
  write_text(log_, "");
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> args = {"python3",           HTTPS_SERVER_SCRIPT,       root_.string(),
                                   ca.trusted_cert.string(), ca.trusted_key.string(), log_.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int spawned = ::posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(in[1]);
    ::close(out[0]);
    throw std::runtime_error("could not start the HTTPS server");
  }
  release_fd_ = in[1];
  // The child's first line of output is taken as the port; end of output before any byte leaves it
  // empty, which counts as a failed start.
  std::string port;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') port += c;
  ::close(out[0]);
  if (port.empty()) {
    stop();
    throw std::runtime_error("the HTTPS server did not start");
  }
  origin_ = "https://127.0.0.1:" + port;
}

HttpsServer::~HttpsServer() { stop(); }

void HttpsServer::stop() {
  // Closing the release channel first leaves the child at end of input on its standard input
  // before it is sent SIGTERM.
  if (release_fd_ >= 0) ::close(release_fd_);
  release_fd_ = -1;
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

void HttpsServer::serve(const std::string& path, const std::string& content) const {
  // Leading slashes are stripped so the path joins below the root: "/connector/install.sh" becomes
  // root_/"connector/install.sh", whereas an absolute right side would replace root_ in the join.
  write_text(root_ / path.substr(path.find_first_not_of('/')), content);
}

std::vector<std::string> HttpsServer::requests() const {
  std::ifstream in(log_);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void HttpsServer::release_one() const {
  // One newline written to the child's standard input stands for one release.
  if (::write(release_fd_, "\n", 1) != 1) throw std::runtime_error("could not release a held request");
}

}  // namespace test_support
