#include "src/main/subsystems.hpp"

namespace ostrel {

const Subsystems& connected_subsystems() {
  // The machine connection, notices and self-update are not built yet. When
  // one is, its entries are filled in here (and its updater plugin returned).
  static const Subsystems none{};
  return none;
}

std::string not_available_text(std::string_view command) {
  return std::string(command) + " is not available yet";
}

}  // namespace ostrel
