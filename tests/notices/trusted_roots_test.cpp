// The notices connection's trusted roots, read on demand, against OpenSSL's
// default verify paths: the same verdict on every chain, without holding the
// file's certificates up front.
#include "src/notices/trusted_roots.hpp"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "tests/support/scoped.hpp"
#include "tests/support/test_ca.hpp"

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

struct SslCtxFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using Context = std::unique_ptr<SSL_CTX, SslCtxFree>;

// The two ways of trusting the default paths, over the environment as it is.
Context on_demand() {
  Context context(SSL_CTX_new(TLS_client_method()));
  EXPECT_TRUE(notices::use_default_trusted_roots(context.get()));
  return context;
}
Context up_front() {
  Context context(SSL_CTX_new(TLS_client_method()));
  EXPECT_EQ(SSL_CTX_set_default_verify_paths(context.get()), 1);
  return context;
}

int objects_held(SSL_CTX* context) {
  return sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(context)));
}

// Whether the certificate in `leaf` verifies against what `context` trusts:
// the chain alone, as the handshake checks it before the host name.
bool verifies(SSL_CTX* context, const fs::path& leaf) {
  BIO* in = BIO_new_file(leaf.c_str(), "r");
  X509* certificate = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  if (certificate == nullptr) throw std::runtime_error("cannot read " + leaf.string());
  X509_STORE_CTX* verification = X509_STORE_CTX_new();
  X509_STORE_CTX_init(verification, SSL_CTX_get_cert_store(context), certificate, nullptr);
  const bool ok = X509_verify_cert(verification) == 1;
  X509_STORE_CTX_free(verification);
  X509_free(certificate);
  return ok;
}

// SSL_CERT_FILE and SSL_CERT_DIR for one test: the file named, and an empty
// directory, so that nothing of the system's takes part unless a test says so.
class TrustedRoots : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-roots-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    fs::create_directories(dir_ / "empty");
    // What the tests set below is undone with these when the test ends.
    cert_file_.emplace("SSL_CERT_FILE", std::nullopt);
    cert_dir_.emplace("SSL_CERT_DIR", (dir_ / "empty").string());
  }
  void TearDown() override {
    cert_dir_.reset();
    cert_file_.reset();
    fs::remove_all(dir_);
  }

  // A file of these PEM texts, named by SSL_CERT_FILE.
  void trust_file(const std::string& pem) {
    const auto file = dir_ / "roots.pem";
    std::ofstream(file, std::ios::binary) << pem;
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
  }

  const test_support::Certificates& certs_ = test_support::certificates();
  fs::path dir_;
  std::optional<test_support::ScopedEnv> cert_file_, cert_dir_;
};

TEST_F(TrustedRoots, SameVerdictAsTheDefaultPathsOnEveryTestCertificate) {
  const std::string system = read_file("/etc/ssl/certs/ca-certificates.crt");
  struct Case {
    const char* name;
    std::string file;
  };
  const Case files[] = {
      {"the test CA alone", read_file(certs_.ca)},
      {"the system's roots, then the test CA", system + read_file(certs_.ca)},
      {"the test CA, then the system's roots", read_file(certs_.ca) + system},
      {"the system's roots alone", system},
      {"an empty file", ""},
      {"a file that does not read to its end", read_file(certs_.ca) + "-----BEGIN CERTIFICATE-----\nnot base64\n"},
  };
  const struct {
    const char* name;
    fs::path leaf;
  } leaves[] = {
      {"issued by the CA", certs_.trusted_cert},
      {"issued by the CA for another host", certs_.wrong_host_cert},
      {"self-signed", certs_.self_signed_cert},
      {"the CA itself", certs_.ca},
  };
  for (const auto& file : files) {
    trust_file(file.file);
    for (const auto& leaf : leaves) {
      auto lazy = on_demand();
      auto eager = up_front();
      EXPECT_EQ(verifies(lazy.get(), leaf.leaf), verifies(eager.get(), leaf.leaf)) << file.name << "; " << leaf.name;
    }
  }
  // The verdicts themselves, for the file the tests use.
  trust_file(read_file(certs_.ca));
  EXPECT_TRUE(verifies(on_demand().get(), certs_.trusted_cert));
  EXPECT_FALSE(verifies(on_demand().get(), certs_.self_signed_cert));
}

TEST_F(TrustedRoots, HoldsOnlyTheRootsAVerificationAskedFor) {
  trust_file(read_file("/etc/ssl/certs/ca-certificates.crt") + read_file(certs_.ca));
  auto eager = up_front();
  EXPECT_GT(objects_held(eager.get()), 100);

  auto lazy = on_demand();
  EXPECT_EQ(objects_held(lazy.get()), 0);
  EXPECT_TRUE(verifies(lazy.get(), certs_.trusted_cert));
  EXPECT_EQ(objects_held(lazy.get()), 1);
  EXPECT_TRUE(verifies(lazy.get(), certs_.trusted_cert));
  EXPECT_EQ(objects_held(lazy.get()), 1);
}

TEST_F(TrustedRoots, LeavesTheErrorQueueAsItWas) {
  // A handshake's outcome is read from the error queue: the reader's
  // complaint at the end of the file must not show there.
  trust_file(read_file(certs_.ca));
  auto lazy = on_demand();
  ERR_clear_error();
  EXPECT_TRUE(verifies(lazy.get(), certs_.trusted_cert));
  EXPECT_FALSE(verifies(lazy.get(), certs_.self_signed_cert));
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(TrustedRoots, FindsTheIssuerAmongRootsOfTheSameName) {
  // Two roots with one subject and different keys: the one that signed the
  // leaf must be found whichever comes first in the file.
  auto p = [&](const std::string& name) { return "'" + (dir_ / name).string() + "'"; };
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  for (const char* ca : {"first", "second"})
    run("openssl req -x509 " + key + " -keyout " + p(std::string(ca) + ".key") + " -out " +
        p(std::string(ca) + ".pem") + " -days 3 -subj '/CN=Same Name CA' -addext basicConstraints=critical,CA:TRUE" +
        " -addext keyUsage=critical,keyCertSign,cRLSign");
  run("openssl req " + key + " -keyout " + p("leaf.key") + " -out " + p("leaf.csr") + " -subj '/CN=leaf'");
  // The leaf names its issuer's key, which is how a verification tells the two apart.
  std::ofstream(dir_ / "leaf.ext") << "authorityKeyIdentifier=keyid\nbasicConstraints=CA:FALSE\n";
  run("openssl x509 -req -in " + p("leaf.csr") + " -CA " + p("second.pem") + " -CAkey " + p("second.key") +
      " -CAcreateserial -days 3 -out " + p("leaf.pem") + " -extfile " + p("leaf.ext"));

  for (const bool signer_first : {false, true}) {
    const std::string first = read_file(dir_ / "first.pem"), second = read_file(dir_ / "second.pem");
    trust_file(signer_first ? second + first : first + second);
    auto lazy = on_demand();
    EXPECT_TRUE(verifies(lazy.get(), dir_ / "leaf.pem")) << "signer first: " << signer_first;
    EXPECT_TRUE(verifies(up_front().get(), dir_ / "leaf.pem")) << "signer first: " << signer_first;
    EXPECT_EQ(objects_held(lazy.get()), 2);
  }
  trust_file(read_file(dir_ / "first.pem"));
  EXPECT_FALSE(verifies(on_demand().get(), dir_ / "leaf.pem"));

  // The file is looked in before the directory: with the signer in the file
  // and only its namesake in the directory, the signer is found.
  const auto hashed = dir_ / "hashed";
  fs::create_directories(hashed);
  fs::copy_file(dir_ / "first.pem", hashed / "first.pem");
  run("openssl rehash '" + hashed.string() + "'");
  ::setenv("SSL_CERT_DIR", hashed.c_str(), 1);
  trust_file(read_file(dir_ / "second.pem"));
  EXPECT_TRUE(verifies(up_front().get(), dir_ / "leaf.pem"));
  EXPECT_TRUE(verifies(on_demand().get(), dir_ / "leaf.pem"));
}

TEST_F(TrustedRoots, TheFileIsTheOneTheDefaultPathsRead) {
  // A root of the system's, verified as itself, tells whether OpenSSL's
  // default file (the system's roots) was read.
  const auto root = dir_ / "system-root.pem";
  {
    BIO* in = BIO_new_file("/etc/ssl/certs/ca-certificates.crt", "r");
    ASSERT_NE(in, nullptr);
    X509* found = nullptr;
    while (X509* certificate = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
      if (X509_cmp_current_time(X509_get0_notBefore(certificate)) < 0 &&
          X509_cmp_current_time(X509_get0_notAfter(certificate)) > 0) {
        found = certificate;
        break;
      }
      X509_free(certificate);
    }
    BIO_free(in);
    ERR_clear_error();
    ASSERT_NE(found, nullptr);
    BIO* out = BIO_new_file(root.c_str(), "w");
    PEM_write_bio_X509(out, found);
    BIO_free(out);
    X509_free(found);
  }
  const struct {
    const char* name;
    std::optional<std::string> file;
    bool trusted;
  } cases[] = {
      {"SSL_CERT_FILE unset: the default file", std::nullopt, true},
      {"SSL_CERT_FILE empty: no file, not the default one", "", false},
      {"SSL_CERT_FILE naming another file", certs_.ca.string(), false},
  };
  for (const auto& c : cases) {
    if (c.file)
      ::setenv("SSL_CERT_FILE", c.file->c_str(), 1);
    else
      ::unsetenv("SSL_CERT_FILE");
    EXPECT_EQ(verifies(up_front().get(), root), c.trusted) << c.name;
    EXPECT_EQ(verifies(on_demand().get(), root), c.trusted) << c.name;
  }
}

TEST_F(TrustedRoots, TheDirectoryIsStillLookedIn) {
  // A root only in SSL_CERT_DIR, under its hashed name, as the default paths
  // find it.
  trust_file("");
  const auto hashed = dir_ / "hashed";
  fs::create_directories(hashed);
  fs::copy_file(certs_.ca, hashed / "ca.pem");
  run("openssl rehash '" + hashed.string() + "'");
  ::setenv("SSL_CERT_DIR", hashed.c_str(), 1);
  EXPECT_TRUE(verifies(on_demand().get(), certs_.trusted_cert));
  EXPECT_TRUE(verifies(up_front().get(), certs_.trusted_cert));
}

}  // namespace
