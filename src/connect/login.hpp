// Account work on this machine through the host program: signing the coding
// tool in (long, cancellable, with progress) and out, and unlinking the machine.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "framework/core/result.hpp"
#include "src/connect/progress.hpp"
#include "src/connect/running.hpp"

namespace ostrel::connect {

struct LoginRequest {
  std::optional<std::string> login_id;
  std::optional<std::string> profile;
  std::optional<std::string> server;
  std::optional<std::string> ticket;
};

// Signs the coding tool in on `login`'s record. None on success, or the step:
// "busy", "cancelled" or "login" with the run's failure text.
boost::asio::awaitable<std::optional<StepError>> claude_login(ClaudeLogin& login, LoginRequest request,
                                                              Reporter reporter);

// The line handler of the login run: "preparing" while the tool downloads,
// "browser" once the host program opens (or names) the sign-in page.
class LoginOutputClassifier {
 public:
  explicit LoginOutputClassifier(Reporter reporter) : reporter_(std::move(reporter)) {}
  void operator()(std::string_view line) const;

 private:
  Reporter reporter_;
};

// The percent handler of the login run: figures are not reported.
void ignore_percent(std::uint8_t);

// Signs one login out; fails with the host program's trimmed standard error.
boost::asio::awaitable<fw::Result<void>> claude_logout(std::string login_id, std::optional<std::string> profile);

// Unlinks the machine, turns auto-connect off and signs the host program out.
// Only a failing unlink is reported.
boost::asio::awaitable<fw::Result<void>> disconnect_this_machine();

}  // namespace ostrel::connect
