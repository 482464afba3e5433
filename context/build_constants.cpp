// The constants of the shipped app: exactly the configured values.
#include "context/build_constants.hpp"

namespace context {

std::string_view site_origin() { return configured::kSiteOrigin; }
std::string_view user_content_domain() { return configured::kUserContentDomain; }
std::string_view child_path() { return configured::kChildPath; }
std::string_view old_daemon_plist() { return configured::kOldDaemonPlist; }
std::string_view update_pubkey() { return configured::kUpdatePubkey; }

}  // namespace context
