// The few plugin operations the app's own code uses: the system opener, the
// login item and the links the app was opened with.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/app.hpp"

namespace ostrel {

// The launch argument the login item starts the app with.
inline constexpr std::string_view kAtLogin = "--at-login";

// Hands a URL text to the default browser.
fw::Result<void> open_url(const fw::App& app, const std::string& url);

// The login item.
fw::Result<bool> login_item_enabled(const fw::App& app);
fw::Result<void> set_login_item(const fw::App& app, bool enabled);

// The links the app was opened with (empty when there are none or they cannot
// be read).
std::vector<std::string> opened_with_links(const fw::App& app);

}  // namespace ostrel
