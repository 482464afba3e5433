// The certificate authority of every test that speaks TLS: one CA and the
// server certificates the tests need, made once per process with the openssl
// tool in a temporary folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/scoped.hpp"

namespace test_support {

struct Certificates {
  std::filesystem::path ca;
  std::filesystem::path trusted_cert, trusted_key;          // for IP 127.0.0.1 and localhost, by the CA
  std::filesystem::path wrong_host_cert, wrong_host_key;    // by the CA, for another host only
  std::filesystem::path self_signed_cert, self_signed_key;  // for 127.0.0.1, by nobody trusted
};

// Made on the first call; later calls answer the same files.
const Certificates& certificates();

// Points SSL_CERT_FILE of this process at the CA. It changes the
// environment: call it before threads start.
const Certificates& trust_test_ca();

// Points SSL_CERT_FILE of this process at the CA until the end of the scope,
// then puts back what it named before. It changes the environment: make it
// before threads start.
class TrustTestCa {
 public:
  TrustTestCa() : env_("SSL_CERT_FILE", certificates().ca.string()) {}
  const Certificates& certificates() const { return test_support::certificates(); }

 private:
  ScopedEnv env_;
};

// What a child's environment needs to trust the CA: SSL_CERT_FILE for
// OpenSSL and CURL_CA_BUNDLE for curl, both naming the CA file.
std::vector<std::string> trust_environment();

}  // namespace test_support
