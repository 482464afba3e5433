/*
 * Generates, once per process and with the openssl command-line tool, a CA and three server
 * certificates in a private temporary folder, and hands out their paths. certificates() makes them
 * on the first call through a function-local static; trust_test_ca also points this process's
 * SSL_CERT_FILE at the CA, and trust_environment gives the same trust as entries for a child's
 * environment. Each key is a new P-256 EC key with no passphrase, and each certificate is valid
 * three days.
 */
#include "tests/support/test_ca.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace test_support {

namespace {

void run(const std::string& command) {
  // The command's output is discarded; any nonzero result of system, including a shell that could
  // not run it, becomes an exception naming the command.
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// The folder of the CA's files, private keys included: it lives as long as
// the process that made it, and only that process removes it (a child forked
// by a death test ends with a copy of this object).
class Folder {
 public:
  // The creating process is recorded so that the destructor can tell the original object from a
  // forked child's copy.
  Folder() : owner_(::getpid()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-test-ca-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = pattern;
  }
  ~Folder() {
    std::error_code ignored;
    // A forked child runs the same static destructor when it exits; comparing process ids keeps it
    // from deleting files the parent still uses.
    if (::getpid() == owner_) std::filesystem::remove_all(path_, ignored);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  pid_t owner_;
  std::filesystem::path path_;
};

Certificates make_certificates() {
  // A function-local static, so the folder and its files last until the process exits, after every
  // returned path has been used.
  static const Folder folder;
  const std::filesystem::path& dir = folder.path();
  // Single quotes keep a temporary directory path with spaces as one shell argument.
  auto p = [&](const std::string& name) { return "'" + (dir / name).string() + "'"; };
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  run("openssl req -x509 " + key + " -keyout " + p("ca.key") + " -out " + p("ca.pem") +
      " -days 3 -subj '/CN=Ostrel Test CA' -addext basicConstraints=critical,CA:TRUE"
      " -addext keyUsage=critical,keyCertSign,cRLSign");
  auto issue = [&](const std::string& name, const std::string& san) {
    // The extension file gives the leaf its subject alternative names, which clients match against
    // the host they dial, and marks it as no CA.
    std::ofstream(dir / (name + ".ext")) << "subjectAltName=" << san << "\nbasicConstraints=CA:FALSE\n";
    run("openssl req " + key + " -keyout " + p(name + ".key") + " -out " + p(name + ".csr") + " -subj '/CN=" + name +
        "'");
    run("openssl x509 -req -in " + p(name + ".csr") + " -CA " + p("ca.pem") + " -CAkey " + p("ca.key") +
        " -CAcreateserial -days 3 -out " + p(name + ".pem") + " -extfile " + p(name + ".ext"));
  };
  issue("trusted", "IP:127.0.0.1,DNS:localhost");
  issue("wrong-host", "DNS:elsewhere.example");
  run("openssl req -x509 " + key + " -keyout " + p("self.key") + " -out " + p("self.pem") +
      " -days 3 -subj '/CN=127.0.0.1' -addext subjectAltName=IP:127.0.0.1");
  return Certificates{dir / "ca.pem",         dir / "trusted.pem", dir / "trusted.key", dir / "wrong-host.pem",
                      dir / "wrong-host.key", dir / "self.pem",    dir / "self.key"};
}

}  // namespace

const Certificates& certificates() {
  // If making the certificates throws, the static stays uninitialised and the next call tries
  // again.
  static const Certificates made = make_certificates();
  return made;
}

const Certificates& trust_test_ca() {
  const Certificates& made = certificates();
  ::setenv("SSL_CERT_FILE", made.ca.c_str(), 1);
  return made;
}

std::vector<std::string> trust_environment() {
  const std::string ca = certificates().ca.string();
  return {"SSL_CERT_FILE=" + ca, "CURL_CA_BUNDLE=" + ca};
}

}  // namespace test_support
