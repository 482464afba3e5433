// NSCursor (the system's cursors as class methods, cursors made from an
// image), cursor rectangles of views, and the system folder under which the
// system's own files (the cursor folder among them) are read.
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "macsim/internal.hpp"

namespace macsim {

namespace {

Class g_cursor;

struct CursorData {
  std::string name;    // the class method that answered it; empty for a cursor made from an image
  NSPoint hot_spot{};
  id image = nullptr;  // retained
};
StateSlot<CursorData> g_cursor_state;

// The public class methods, and the private ones this system has. The
// private set leaves out the zoom cursors, as some systems do: a caller must
// ask before sending those.
constexpr const char* kPublicCursors[] = {
    "arrowCursor",          "crosshairCursor",        "pointingHandCursor",          "IBeamCursor",
    "operationNotAllowedCursor", "contextualMenuCursor", "IBeamCursorForVerticalLayout", "dragLinkCursor",
    "dragCopyCursor",       "openHandCursor",         "closedHandCursor",            "resizeRightCursor",
    "resizeUpCursor",       "resizeDownCursor",       "resizeLeftCursor",            "resizeLeftRightCursor",
    "resizeUpDownCursor",   "disappearingItemCursor",
};
constexpr const char* kPrivateCursors[] = {
    "busyButClickableCursor",
    "_helpCursor",
    "_windowResizeNorthEastCursor",
    "_windowResizeNorthWestCursor",
    "_windowResizeSouthEastCursor",
    "_windowResizeSouthWestCursor",
    "_windowResizeNorthEastSouthWestCursor",
    "_windowResizeNorthWestSouthEastCursor",
};

// The system's cursors are made once and kept, as the platform caches them.
std::map<std::string, id>& system_cursors() {
  static auto* cursors = new std::map<std::string, id>();
  return *cursors;
}

id system_cursor(id, SEL sel) {
  auto& cursors = system_cursors();
  const std::string name = sel_getName(sel);
  auto it = cursors.find(name);
  if (it != cursors.end()) return it->second;
  id c = allocate_object(g_cursor, 0);
  make_immortal(c);
  g_cursor_state.of(c).name = name;
  cursors.emplace(name, c);
  return c;
}

void declare_cursor(Class cls) {
  g_cursor_state.add_to(cls, "_cursor");
  for (const char* name : kPublicCursors) objc::add_method(meta(cls), name, &system_cursor);
  for (const char* name : kPrivateCursors) objc::add_method(meta(cls), name, &system_cursor);
  objc::add_method(cls, "initWithImage:hotSpot:", +[](id self, SEL, id image, NSPoint hot_spot) -> id {
    if (image == nullptr) {
      objc_release(self);
      return nullptr;
    }
    auto& d = g_cursor_state.of(self);
    d.image = objc_retain(image);
    d.hot_spot = hot_spot;
    return self;
  });
  objc::add_method(cls, "dealloc", +[](id self, SEL) {
    if (auto* d = g_cursor_state.peek(self)) objc_release(d->image);
    g_cursor_state.destroy(self);
    super_dealloc(self, g_cursor);
  });
  objc::add_method(cls, "hotSpot", +[](id self, SEL) { return g_cursor_state.of(self).hot_spot; });
  objc::add_method(cls, "image", +[](id self, SEL) { return g_cursor_state.of(self).image; });
}

std::mutex g_root_lock;
std::string g_system_root;

}  // namespace

void declare_cursor_classes() { g_cursor = declare_class("NSCursor", lookup_class("NSObject"), declare_cursor); }

std::string system_path(const std::string& path) {
  std::lock_guard lock(g_root_lock);
  if (g_system_root.empty() || path.rfind("/System/", 0) != 0) return path;
  return g_system_root + path;
}

void reset_system_root() {
  std::lock_guard lock(g_root_lock);
  g_system_root.clear();
}

}  // namespace macsim

namespace macsim::driver {

void set_system_root(const std::string& directory) {
  std::lock_guard lock(g_root_lock);
  g_system_root = directory;
}

bool install_system_cursor(const std::string& name, double hot_x, double hot_y) {
  const std::string folder = system_path(
      "/System/Library/Frameworks/ApplicationServices.framework/Versions/A/Frameworks/HIServices.framework/"
      "Versions/A/Resources/cursors/" + name);
  if (folder.rfind("/System/", 0) == 0) return false;  // no root: the real system folder is not written
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  std::ofstream image(folder + "/cursor.pdf", std::ios::binary);
  image << "%PDF-1.4\n%%EOF\n";
  std::ofstream info(folder + "/info.plist");
  info << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
       << "<key>hotx</key><real>" << hot_x << "</real>\n<key>hoty</key><real>" << hot_y << "</real>\n"
       << "</dict>\n</plist>\n";
  return image.good() && info.good();
}

CursorInfo cursor_info(id cursor) {
  if (cursor == nullptr) return {};
  const CursorData& d = g_cursor_state.of(cursor);
  CursorInfo info;
  info.name = d.name;
  info.hot_spot = d.hot_spot;
  info.image = d.image;
  if (d.image != nullptr) info.image_size = msg_send<NSSize>(d.image, objc::sel<"size">());
  return info;
}

}  // namespace macsim::driver
