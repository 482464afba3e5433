#include "src/main/subsystems.hpp"

namespace ostrel {

const Subsystems& connected_subsystems() {
  // Of the machine connection only the cancel is built; notices and
  // self-update are not. Each part fills its entries here when it is (and the
  // self-update returns its updater plugin).
  static const Subsystems connected = [] {
    Subsystems s;
    s.cancel_running = connect::cancel_running;
    return s;
  }();
  return connected;
}

std::string not_available_text(std::string_view command) {
  return std::string(command) + " is not available yet";
}

}  // namespace ostrel
