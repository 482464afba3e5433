// The constants of `ostrel-test`, the app built for end-to-end tests: the
// configured values, unless the test's environment names others. Each value is
// read once, on first use, and kept for the life of the process.
#include <cstdlib>
#include <string>

#include "context/build_constants.hpp"

namespace context {

namespace {

std::string from_environment(const char* name, std::string_view configured) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string(configured);
}

}  // namespace

std::string_view site_origin() {
  static const std::string value = from_environment("OSTREL_TEST_SITE_ORIGIN", configured::kSiteOrigin);
  return value;
}

std::string_view user_content_domain() { return configured::kUserContentDomain; }

std::string_view child_path() {
  static const std::string value = from_environment("OSTREL_TEST_CHILD_PATH", configured::kChildPath);
  return value;
}

std::string_view old_daemon_plist() {
  static const std::string value = from_environment("OSTREL_TEST_OLD_DAEMON_PLIST", configured::kOldDaemonPlist);
  return value;
}

// Update packages of the end-to-end tests are signed with the TEST KEY of
// tests/updates/fixtures (test-key.pub), whose secret half lives only there;
// never the shipped key.
std::string_view update_pubkey() {
  return "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRUJGRUNCOEM1RkEwMkRCRApSV1M5TGFCZmpNdis2d1Y4RTdmd1ZOS1ZKSlJjdVBQMDN6S3pjdXhPdGRLdmFRMk5tSk1iZFJyWQo=";
}

}  // namespace context
