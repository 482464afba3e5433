// A loopback HTTPS site for end-to-end tests: a certificate made for 127.0.0.1
// by the openssl tool, and a small Python server that serves the files of a
// directory on an ephemeral port. Children of the app trust it through
// CURL_CA_BUNDLE.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app_process.hpp"

namespace e2e {

class HttpsSite {
 public:
  // Creates the files directory, makes the certificate and key under `root`, then starts the
  // server and blocks until it reports its port. Failures are recorded with EXPECT, so
  // construction goes on and `origin_` can end up with no port.
  explicit HttpsSite(const std::filesystem::path& root) : root_(root), files_(root / "site") {
    std::filesystem::create_directories(files_);
    // `-nodes` leaves the key unencrypted so the server can load it without a passphrase. The IP
    // subjectAltName is what a client checks when it connects to 127.0.0.1.
    const std::string make_cert = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                                  "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                                  key().string() + "' -out '" + certificate().string() + "' 2>/dev/null";
    EXPECT_EQ(std::system(make_cert.c_str()), 0);

    // Binding port 0 lets the kernel choose a free port. The first line on standard output is that
    // port, flushed at once because the constructor is blocked reading it.
    static const char* kServer = R"PY(
import functools, http.server, ssl, sys
files, cert, key = sys.argv[1:4]
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=files)
handler.func.log_message = lambda *a: None
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe's write end. Closing the read end in the child
    // leaves the parent as its only reader.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string files = files_.string(), cert = certificate().string(), k = key().string();
    const char* argv[] = {"/usr/bin/python3", "-c", kServer, files.c_str(), cert.c_str(), k.c_str(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // Reads byte by byte up to the newline. The parent has closed its own write end, so if the
    // child dies first the read sees end of file and `port` stays empty.
    std::string port;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') port += c;
    ::close(out[0]);
    EXPECT_FALSE(port.empty()) << "the site did not start";
    origin_ = "https://127.0.0.1:" + port;
  }
  // SIGTERM ends the server, and `waitpid` reaps it so no zombie remains.
  ~HttpsSite() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  // A copy would signal and reap the same child a second time.
  HttpsSite(const HttpsSite&) = delete;
  HttpsSite& operator=(const HttpsSite&) = delete;

  const std::string& origin() const { return origin_; }
  std::filesystem::path certificate() const { return root_ / "site.crt"; }
  std::filesystem::path key() const { return root_ / "site.key"; }
  // Serves `content` at `path` ("/connector/install.sh").
  void serve(const std::string& path, const std::string& content) const { write_file(files_ / path.substr(1), content); }

 private:
  std::filesystem::path root_;
  std::filesystem::path files_;
  pid_t pid_ = -1;
  std::string origin_;
};

}  // namespace e2e
