// The notices task: one live connection to the service's notices endpoint for
// the signed-in account, reconnecting after a back-off, handing every text
// message to the frame handler.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "framework/async/clock.hpp"
#include "framework/core/app.hpp"
#include "src/main/resident.hpp"
#include "src/notices/state.hpp"

namespace notices {

using resident::Credential;

// How one attempt (one connection and all received on it) ends.
enum class ConnectionOutcome {
  Retry,  // reconnect after the current back-off
  Reset,  // back-off back to 1 second, then reconnect
  Stop,   // end the task
};

// "wss://" + host + "/api/notifications/live".
std::string notices_url(std::string_view service_host);

// Whether "Bearer " and the token can be an HTTP header value: no control
// byte other than tab.
bool header_value_allowed(std::string_view token);

// f = (n mod 1000) / 4000 for the wall clock's nanoseconds n; 0 before the epoch.
double jitter_factor(std::optional<std::uint32_t> wall_nanoseconds);

// back-off + back-off × f, to the nearest nanosecond.
fw::async::Clock::duration backoff_wait(fw::async::Clock::duration backoff, double factor);

// Twice the back-off, at most 60 seconds.
fw::async::Clock::duration next_backoff(fw::async::Clock::duration backoff);

// One connection from connecting to its end.
boost::asio::awaitable<ConnectionOutcome> run_attempt(const fw::App& app, const Credential& credential,
                                                      const NoticesSettings& settings);

// The task body: attempts with the back-off between them until one stops.
boost::asio::awaitable<void> run_notices(fw::App app, Credential credential, NoticesSettings settings);

// Starts the notices task for the credential, then aborts the one it replaces.
void start_notices(const fw::App& app, Credential credential);

// Takes the running task out of `Notices` and aborts it.
void stop_notices(const fw::App& app);

}  // namespace notices
