#include "tests/support/test_ca.hpp"

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace test_support {

namespace {

void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

Certificates make_certificates() {
  char pattern[] = "/tmp/ostrel-test-ca-XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  const std::filesystem::path dir = pattern;
  auto p = [&](const std::string& name) { return "'" + (dir / name).string() + "'"; };
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  run("openssl req -x509 " + key + " -keyout " + p("ca.key") + " -out " + p("ca.pem") +
      " -days 3 -subj '/CN=Ostrel Test CA' -addext basicConstraints=critical,CA:TRUE"
      " -addext keyUsage=critical,keyCertSign,cRLSign");
  auto issue = [&](const std::string& name, const std::string& san) {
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
