/*
 * Turns the status variant into compact JSON and reads it under its lock. state_word picks each
 * alternative's word at compile time; serialize_update_status visits the variant and adds the
 * version only for downloading and ready; update_status_reply parses that same text into a page
 * value.
 */
#include "src/updates/status.hpp"

#include <type_traits>

#include "framework/core/app.hpp"
#include "util/json.hpp"

namespace updates {

namespace {

template <class T>
constexpr const char* state_word() {
  if constexpr (std::is_same_v<T, UpdateStatus::Idle>) return "idle";
  else if constexpr (std::is_same_v<T, UpdateStatus::Checking>) return "checking";
  else if constexpr (std::is_same_v<T, UpdateStatus::Latest>) return "latest";
  else if constexpr (std::is_same_v<T, UpdateStatus::Downloading>) return "downloading";
  else if constexpr (std::is_same_v<T, UpdateStatus::Ready>) return "ready";
  else if constexpr (std::is_same_v<T, UpdateStatus::Failed>) return "failed";
  else {
    // An alternative added to the variant without a word here fails this assertion at compile
    // time.
    static_assert(std::is_same_v<T, UpdateStatus::InstallFailed>);
    return "install-failed";
  }
}

}  // namespace

std::string serialize_update_status(const UpdateStatus& status) {
  return std::visit(
      [](const auto& s) -> std::string {
        using T = std::decay_t<decltype(s)>;
        std::string out = std::string(R"({"state":")") + state_word<T>() + "\"";
        if constexpr (std::is_same_v<T, UpdateStatus::Downloading> || std::is_same_v<T, UpdateStatus::Ready>) {
          // json_quote escapes the version, so a quote in it cannot break the JSON.
          out += ",\"version\":" + util::json_quote(s.version);
        }
        return out + "}";
      },
      status.value);
}

fw::PageValue update_status_reply(const UpdateStatus& status) {
  return fw::PageValue::parse(serialize_update_status(status));
}

UpdateStatus get_update_status(const fw::App& app) {
  auto& updates = app.state<Updates>();
  std::lock_guard guard(updates.status_lock);
  // The copy is made while the lock is held, so it never mixes with a concurrent
  // set_update_status.
  return updates.status;
}

}  // namespace updates
