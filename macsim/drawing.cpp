// Drawing: NSColor, NSBezierPath, NSImage, NSImageView, NSProgressIndicator
// and NSDockTile. Nothing is rasterised: while a view is displayed, every fill
// is recorded (shape, radii, colour, the view that drew it), and the driver
// reads the record back.
#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>

#include "macsim/internal.hpp"

namespace macsim {

namespace {

// Filled by declare_drawing_classes. The isEqual: and dealloc methods compare against these
// handles or pass them on.
Class g_color, g_path, g_image, g_image_view, g_progress, g_dock_tile;

struct ColorData {
  // Defaults are opaque black. name is empty for colours made from components, and isEqual:
  // compares it too, so a named colour never equals an unnamed one with the same components.
  double r = 0, g = 0, b = 0, a = 1;
  std::string name;
};
struct PathData {
  NSRect rect{};
  // Corner radii for rounded rectangles; bezierPathWithRect: leaves both at zero.
  CGFloat xr = 0, yr = 0;
};
struct ImageData {
  NSSize size{};
  // Only initByReferencingFile: can set this to false; every other init leaves it true.
  bool valid = true;
};
struct ImageViewData {
  id image = nullptr;  // retained
};
struct ProgressData {
  double value = 0, min = 0, max = 100;
  bool indeterminate = false;
};
struct DockTileData {
  id content_view = nullptr;  // retained
  id badge = nullptr;         // retained
  // Counts every display call, including those made while there is no content view.
  int displays = 0;
  // The content view's ops from the latest display; each display clears them first.
  std::vector<driver::DrawOp> last;
};

StateSlot<ColorData> g_color_state;
StateSlot<PathData> g_path_state;
StateSlot<ImageData> g_image_state;
StateSlot<ImageViewData> g_image_view_state;
StateSlot<ProgressData> g_progress_state;
StateSlot<DockTileData> g_dock_state;

// The recording: one list per view being displayed (a display records its
// whole subtree), and the latest finished list per view.
struct Recorder {
  // A stack: drawing_begin pushes and drawing_end pops the back. Each op is appended to every
  // entry, so while displays nest, an outer view's list also gets its subviews' fills.
  std::vector<std::pair<id, std::vector<driver::DrawOp>>> active;
  // Each finished display replaces the view's previous list.
  std::map<id, std::vector<driver::DrawOp>> last;
  // The current fill, copied by value from the colour given to set or setFill, so it survives that
  // colour's dealloc.
  ColorData fill;
};
Recorder& recorder() {
  // The recorder is never deleted, so it stays usable while the program exits.
  static auto* r = new Recorder();
  return *r;
}

void record(driver::DrawOp op) {
  auto& r = recorder();
  if (r.active.empty()) return;  // drawing outside a display goes nowhere
  // The op is tagged with the innermost view being displayed. A fill in a button's drawRect:
  // inside a window display is tagged with the button, yet it lands in both lists.
  op.view = r.active.back().first;
  for (auto& [v, ops] : r.active) ops.push_back(op);
}

id color(double r, double g, double b, double a, std::string name) {
  id c = allocate_object(g_color, 0);
  g_color_state.of(c) = ColorData{r, g, b, a, std::move(name)};
  return objc_autorelease(c);
}

void declare_color(Class cls) {
  g_color_state.add_to(cls, "_color");
  Class m = meta(cls);
  // A grey has the same value in red, green and blue.
  objc::add_method(m, "colorWithWhite:alpha:", +[](id, SEL, CGFloat w, CGFloat a) { return color(w, w, w, a, ""); });
  objc::add_method(m, "colorWithRed:green:blue:alpha:",
                   +[](id, SEL, CGFloat r, CGFloat g, CGFloat b, CGFloat a) { return color(r, g, b, a, ""); });
  objc::add_method(m, "colorWithSRGBRed:green:blue:alpha:",
                   +[](id, SEL, CGFloat r, CGFloat g, CGFloat b, CGFloat a) { return color(r, g, b, a, ""); });
  // Fixed components; color_info reports these names.
  objc::add_method(m, "systemRedColor", +[](id, SEL) { return color(1, 0.25, 0.2, 1, "systemRedColor"); });
  objc::add_method(m, "systemYellowColor", +[](id, SEL) { return color(1, 0.8, 0, 1, "systemYellowColor"); });
  objc::add_method(m, "systemBlueColor", +[](id, SEL) { return color(0, 0.5, 1, 1, "systemBlueColor"); });
  objc::add_method(m, "clearColor", +[](id, SEL) { return color(0, 0, 0, 0, "clearColor"); });
  objc::add_method(m, "blackColor", +[](id, SEL) { return color(0, 0, 0, 1, "blackColor"); });
  objc::add_method(m, "whiteColor", +[](id, SEL) { return color(1, 1, 1, 1, "whiteColor"); });
  objc::add_method(cls, "dealloc", +[](id self, SEL) {
    g_color_state.destroy(self);
    super_dealloc(self, g_color);
  });
  // set and setFill change the same single fill colour. setStroke is accepted and ignored, since
  // strokes are not recorded.
  objc::add_method(cls, "set", +[](id self, SEL) { recorder().fill = g_color_state.of(self); });
  objc::add_method(cls, "setFill", +[](id self, SEL) { recorder().fill = g_color_state.of(self); });
  objc::add_method(cls, "setStroke", +[](id, SEL) {});
  objc::add_method(cls, "redComponent", +[](id self, SEL) -> CGFloat { return g_color_state.of(self).r; });
  objc::add_method(cls, "greenComponent", +[](id self, SEL) -> CGFloat { return g_color_state.of(self).g; });
  objc::add_method(cls, "blueComponent", +[](id self, SEL) -> CGFloat { return g_color_state.of(self).b; });
  objc::add_method(cls, "alphaComponent", +[](id self, SEL) -> CGFloat { return g_color_state.of(self).a; });
  objc::add_method(cls, "isEqual:", +[](id self, SEL, id other) -> BOOL {
    // Objects of any other class, subclasses included, are unequal. Components are compared
    // exactly, as doubles.
    if (other == nullptr || other->isa != g_color) return NO;
    const auto& a = g_color_state.of(self);
    const auto& b = g_color_state.of(other);
    return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a && a.name == b.name;
  });
}

id path(NSRect r, CGFloat xr, CGFloat yr) {
  id p = allocate_object(g_path, 0);
  g_path_state.of(p) = PathData{r, xr, yr};
  return objc_autorelease(p);
}

void declare_path(Class cls) {
  g_path_state.add_to(cls, "_path");
  Class m = meta(cls);
  objc::add_method(m, "bezierPathWithRoundedRect:xRadius:yRadius:",
                   +[](id, SEL, NSRect r, CGFloat xr, CGFloat yr) { return path(r, xr, yr); });
  objc::add_method(m, "bezierPathWithRect:", +[](id, SEL, NSRect r) { return path(r, 0, 0); });
  objc::add_method(cls, "dealloc", +[](id self, SEL) {
    g_path_state.destroy(self);
    super_dealloc(self, g_path);
  });
  objc::add_method(cls, "bounds", +[](id self, SEL) { return g_path_state.of(self).rect; });
  // Records one fill with the path's rect, radii and the current fill colour. Outside a display,
  // record drops it.
  objc::add_method(cls, "fill", +[](id self, SEL) {
    const auto& p = g_path_state.of(self);
    const auto& c = recorder().fill;
    driver::DrawOp op;
    op.kind = driver::DrawOp::Kind::Fill;
    op.rect = p.rect;
    op.x_radius = p.xr;
    op.y_radius = p.yr;
    op.color_name = c.name;
    op.red = c.r;
    op.green = c.g;
    op.blue = c.b;
    op.alpha = c.a;
    record(op);
  });
}

// The size a GIF image declares in its header, when the bytes are a GIF.
bool gif_size(id data, NSSize& size) {
  const auto* b = static_cast<const unsigned char*>(ns::data::bytes(data));
  NSUInteger n = ns::data::length(data);
  // A GIF starts with "GIF" and a three-byte version, then the logical screen width and height, so
  // at least 10 bytes are needed.
  if (b == nullptr || n < 10 || std::string(reinterpret_cast<const char*>(b), 3) != "GIF") return false;
  // Both values are little-endian 16-bit: bytes 0x40 0x01 at offsets 6 and 7 give width 0x0140,
  // which is 320.
  size = {static_cast<CGFloat>(b[6] | (b[7] << 8)), static_cast<CGFloat>(b[8] | (b[9] << 8))};
  return true;
}

void declare_image(Class cls) {
  g_image_state.add_to(cls, "_image");
  objc::add_method(cls, "dealloc", +[](id self, SEL) {
    g_image_state.destroy(self);
    super_dealloc(self, g_image);
  });
  objc::add_method(cls, "initWithSize:", +[](id self, SEL, NSSize s) {
    g_image_state.of(self).size = s;
    return self;
  });
  objc::add_method(cls, "initWithData:", +[](id self, SEL, id data) -> id {
    NSSize s{};
    // For nil or non-GIF data, the object is released and nil returned, as a failing init does.
    if (data == nullptr || !gif_size(data, s)) {
      objc_release(self);
      return nullptr;
    }
    g_image_state.of(self).size = s;
    return self;
  });
  // The file is read lazily; an image of a file that cannot be read is not valid.
  objc::add_method(cls, "initByReferencingFile:", +[](id self, SEL, id path) -> id {
    // Only whether the file opens is recorded. The stream closes when the lambda returns, and size
    // stays zero.
    std::ifstream in(system_path(string_value(path)), std::ios::binary);
    g_image_state.of(self).valid = static_cast<bool>(in);
    return self;
  });
  objc::add_method(cls, "size", +[](id self, SEL) { return g_image_state.of(self).size; });
  objc::add_method(cls, "isValid", +[](id self, SEL) -> BOOL { return g_image_state.of(self).valid; });
}

void declare_image_view(Class cls) {
  g_image_view_state.add_to(cls, "_imageView");
  objc::add_method(meta(cls), "imageViewWithImage:", +[](id self, SEL, id image) {
    // A nil image gives a zero-sized frame; otherwise the frame takes the image's size at the
    // origin.
    NSSize s = image == nullptr ? NSSize{} : g_image_state.of(image).size;
    id v = msg_send<id>(msg_send<id>(self, objc::sel<"alloc">()), objc::sel<"initWithFrame:">(), NSRect{{0, 0}, s});
    // The view retains the image; the alloc/init reference is balanced by the autorelease below.
    g_image_view_state.of(v).image = objc_retain(image);
    return objc_autorelease(v);
  });
  objc::add_method(cls, "dealloc", +[](id self, SEL) {
    if (auto* d = g_image_view_state.peek(self)) objc_release(d->image);
    g_image_view_state.destroy(self);
    super_dealloc(self, g_image_view);
  });
  objc::add_method(cls, "image", +[](id self, SEL) { return g_image_view_state.of(self).image; });
  objc::add_method(cls, "setImage:", +[](id self, SEL, id image) {
    auto& d = g_image_view_state.of(self);
    // The retain comes before the release, so setting the current image again does not free it.
    objc_retain(image);
    objc_release(d.image);
    d.image = image;
  });
  objc::add_method(cls, "drawRect:", +[](id self, SEL, NSRect) {
    // Without an image, nothing is recorded. Otherwise one Image op covers the bounds, with no
    // colour.
    if (g_image_view_state.of(self).image == nullptr) return;
    driver::DrawOp op;
    op.kind = driver::DrawOp::Kind::Image;
    op.rect = ns::view::bounds(self);
    record(op);
  });
}

void declare_progress(Class cls) {
  g_progress_state.add_to(cls, "_progress");
  objc::add_method(cls, "dealloc", +[](id self, SEL) {
    g_progress_state.destroy(self);
    super_dealloc(self, g_progress);
  });
  objc::add_method(cls, "doubleValue", +[](id self, SEL) { return g_progress_state.of(self).value; });
  objc::add_method(cls, "setDoubleValue:", +[](id self, SEL, double v) { g_progress_state.of(self).value = v; });
  objc::add_method(cls, "minValue", +[](id self, SEL) { return g_progress_state.of(self).min; });
  objc::add_method(cls, "setMinValue:", +[](id self, SEL, double v) { g_progress_state.of(self).min = v; });
  objc::add_method(cls, "maxValue", +[](id self, SEL) { return g_progress_state.of(self).max; });
  objc::add_method(cls, "setMaxValue:", +[](id self, SEL, double v) { g_progress_state.of(self).max = v; });
  objc::add_method(cls, "isIndeterminate", +[](id self, SEL) -> BOOL { return g_progress_state.of(self).indeterminate; });
  objc::add_method(cls, "setIndeterminate:",
                   +[](id self, SEL, BOOL flag) { g_progress_state.of(self).indeterminate = flag; });
  // The platform's own bar: one fill of the bounds in the accent colour.
  objc::add_method(cls, "drawRect:", +[](id self, SEL, NSRect) {
    // kind keeps DrawOp's default. The value, limits and indeterminate flag never change what is
    // drawn.
    driver::DrawOp op;
    op.rect = ns::view::bounds(self);
    op.color_name = "controlAccentColor";
    op.blue = 1;
    op.alpha = 1;
    record(op);
  });
}

void declare_dock_tile(Class cls) {
  g_dock_state.add_to(cls, "_dockTile");
  objc::add_method(cls, "dealloc", +[](id self, SEL) {
    if (auto* d = g_dock_state.peek(self)) {
      objc_release(d->content_view);
      objc_release(d->badge);
    }
    g_dock_state.destroy(self);
    super_dealloc(self, g_dock_tile);
  });
  objc::add_method(cls, "contentView", +[](id self, SEL) { return g_dock_state.of(self).content_view; });
  objc::add_method(cls, "setContentView:", +[](id self, SEL, id v) {
    auto& d = g_dock_state.of(self);
    objc_retain(v);
    objc_release(d.content_view);
    d.content_view = v;
  });
  // Fixed, whatever the content view.
  objc::add_method(cls, "size", +[](id, SEL) { return NSSize{128, 128}; });
  objc::add_method(cls, "display", +[](id self, SEL) {
    auto& d = g_dock_state.of(self);
    ++d.displays;
    d.last.clear();
    if (d.content_view == nullptr) return;
    // The content view's display is expected to bracket its drawing with drawing_begin and
    // drawing_end. operator[] gives an empty list if nothing was recorded for it.
    msg_send<void>(d.content_view, objc::sel<"display">());
    d.last = recorder().last[d.content_view];
  });
  objc::add_method(cls, "badgeLabel", +[](id self, SEL) { return g_dock_state.of(self).badge; });
  objc::add_method(cls, "setBadgeLabel:", +[](id self, SEL, id label) {
    auto& d = g_dock_state.of(self);
    // Stores a new string with the label's text, so later changes to a mutable label do not show;
    // nil clears the badge.
    id copy = label == nullptr ? nullptr : new_string(string_value(label));
    objc_release(d.badge);
    d.badge = copy;
  });
}

}  // namespace

// Must be paired with drawing_end for the same view, in last-in first-out order.
void drawing_begin(id view) { recorder().active.emplace_back(view, std::vector<driver::DrawOp>{}); }

void drawing_end(id view) {
  auto& r = recorder();
  // An end that does not match the innermost view is ignored, and the stack is left as it is.
  if (r.active.empty() || r.active.back().first != view) return;
  r.last[view] = std::move(r.active.back().second);
  r.active.pop_back();
}

// After this, view_ops returns an empty list for the view until it is displayed again.
void drawing_forget(id view) { recorder().last.erase(view); }

id new_dock_tile() {
  // Declares the built-in classes first, so the class handle is set before allocation; the caller
  // owns the returned reference.
  ensure_builtins();
  return allocate_object(g_dock_tile, 0);
}

id new_image(NSSize size) {
  ensure_builtins();
  id image = allocate_object(g_image, 0);
  g_image_state.of(image).size = size;
  return image;
}

void declare_drawing_classes() {
  Class object = lookup_class("NSObject");
  Class view = lookup_class("NSView");
  g_color = declare_class("NSColor", object, declare_color);
  g_path = declare_class("NSBezierPath", object, declare_path);
  g_image = declare_class("NSImage", object, declare_image);
  g_image_view = declare_class("NSImageView", view, declare_image_view);
  g_progress = declare_class("NSProgressIndicator", view, declare_progress);
  g_dock_tile = declare_class("NSDockTile", object, declare_dock_tile);
}

void reset_drawing() {
  auto& r = recorder();
  r.active.clear();
  r.last.clear();
  // The fill goes back to the default opaque black with no name.
  r.fill = {};
}

// Both return copies taken at the call, not live views of the tile.
std::vector<driver::DrawOp> dock_tile_ops(id tile) { return g_dock_state.of(tile).last; }
int dock_tile_displays(id tile) { return g_dock_state.of(tile).displays; }
std::vector<driver::DrawOp> view_ops(id view) {
  auto& r = recorder();
  auto it = r.last.find(view);
  // Empty when the view was never displayed or has been forgotten.
  return it == r.last.end() ? std::vector<driver::DrawOp>{} : it->second;
}

}  // namespace macsim

namespace macsim::driver {

ColorInfo color_info(id c) {
  // A nil colour gives a default ColorInfo.
  if (c == nullptr) return {};
  const ColorData& d = g_color_state.of(c);
  return ColorInfo{d.name, d.r, d.g, d.b, d.a};
}

}  // namespace macsim::driver
