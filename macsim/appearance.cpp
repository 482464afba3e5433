// NSAppearance, the application's own appearance and its effective one, and
// the system's light or dark mode behind them.
#include <atomic>

#include "macsim/internal.hpp"

namespace macsim {

namespace {

Class g_appearance;

struct AppearanceData {
  bool dark = false;
};
StateSlot<AppearanceData> g_appearance_state;

id g_aqua = nullptr;       // immortal
id g_dark_aqua = nullptr;  // immortal
std::atomic<bool> g_system_dark{false};

// The application's own appearance; nil follows the system. Main thread only.
id g_app_appearance = nullptr;  // not retained: the two appearances are immortal

id named(id name) {
  if (name == nullptr) return nullptr;
  if (ns::string::is_equal_to_string(name, NSAppearanceNameAqua)) return g_aqua;
  if (ns::string::is_equal_to_string(name, NSAppearanceNameDarkAqua)) return g_dark_aqua;
  return nullptr;
}

id effective() {
  if (g_app_appearance != nullptr) return g_app_appearance;
  return g_system_dark.load() ? g_dark_aqua : g_aqua;
}

void declare_appearance(Class cls) {
  g_appearance_state.add_to(cls, "_appearance");
  objc::add_method(meta(cls), "appearanceNamed:", +[](id, SEL, id name) { return named(name); });
  objc::add_method(meta(cls), "currentDrawingAppearance", +[](id, SEL) { return effective(); });
  objc::add_method(cls, "name", +[](id self, SEL) -> id {
    return g_appearance_state.of(self).dark ? NSAppearanceNameDarkAqua : NSAppearanceNameAqua;
  });
  // The name in `names` that suits this appearance best: its own name when
  // listed, otherwise nil (the two appearances have nothing in common).
  objc::add_method(cls, "bestMatchFromAppearancesWithNames:", +[](id self, SEL, id names) -> id {
    id own = g_appearance_state.of(self).dark ? NSAppearanceNameDarkAqua : NSAppearanceNameAqua;
    for (id n : array_elements(names)) {
      if (ns::string::is_equal_to_string(n, own)) return n;
    }
    return nullptr;
  });
}

}  // namespace

void declare_appearance_classes() {
  g_appearance = declare_class("NSAppearance", lookup_class("NSObject"), declare_appearance);
  g_aqua = allocate_object(g_appearance, 0);
  make_immortal(g_aqua);
  g_dark_aqua = allocate_object(g_appearance, 0);
  make_immortal(g_dark_aqua);
  g_appearance_state.of(g_dark_aqua).dark = true;

  Class app = lookup_class("NSApplication");
  objc::add_method(app, "appearance", +[](id, SEL) { return g_app_appearance; });
  objc::add_method(app, "setAppearance:", +[](id, SEL, id appearance) {
    if (appearance != nullptr && appearance != g_aqua && appearance != g_dark_aqua) {
      fatal("setAppearance: with an object that is not an appearance");
    }
    g_app_appearance = appearance;
  });
  objc::add_method(app, "effectiveAppearance", +[](id, SEL) { return effective(); });
}

void reset_appearance() {
  g_app_appearance = nullptr;
  g_system_dark.store(false);
}

}  // namespace macsim

namespace macsim::driver {

void set_system_dark_mode(bool dark) {
  g_system_dark.store(dark);
  post_distributed_notification("AppleInterfaceThemeChangedNotification");
}

bool system_dark_mode() { return g_system_dark.load(); }

}  // namespace macsim::driver
