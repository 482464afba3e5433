/*
 * Sets up the simulated machine and hands out a SystemDriver whose actions go straight to macsim's
 * driver: pressing a window's close or minimize button, clicking the dock icon, opening URLs and
 * switching the system's dark mode.
 */
#include "linux_system/system_driver.hpp"

#include "macsim/driver.hpp"

namespace linux_system {

namespace {

class MacsimSystem final : public zorv::runtime::SystemDriver {
 public:
  bool click_close_button(id window) override { return macsim::driver::press_window_button(window, NSWindowCloseButton); }
  bool click_minimize_button(id window) override {
    return macsim::driver::press_window_button(window, NSWindowMiniaturizeButton);
  }
  void click_dock_icon() override { (void)macsim::driver::click_dock_icon(); }
  void open_urls(const std::vector<std::string>& urls) override { macsim::driver::open_urls(urls); }
  void set_system_dark(bool dark) override { macsim::driver::set_system_dark_mode(dark); }
};

}  // namespace

void prepare_machine() {
  macsim::driver::ScreenSpec screen;
  // The visible frame is 25 points shorter than the full one, the space the menu bar takes.
  screen.frame = NSMakeRect(0, 0, 1920, 1080);
  screen.visible_frame = NSMakeRect(0, 0, 1920, 1055);
  macsim::driver::add_screen(screen);
}

// Each call makes a new driver; it keeps no state of its own.
std::shared_ptr<zorv::runtime::SystemDriver> system_driver() { return std::make_shared<MacsimSystem>(); }

}  // namespace linux_system
