/*
 * Picks and builds the cursor a view shows. cursor_for_icon maps each icon to a source and a name.
 * reset_cursor_rects later turns that pair into an NSCursor in one of four ways: a public NSCursor
 * class method called by selector name; a private class method, checked first and replaced by
 * arrowCursor when missing; a cursor read from the system cursor folder; or the process-wide
 * transparent cursor when the view's cursor is hidden. The choice lives in the view's shared
 * cursor state, which is read under its lock each time AppKit asks the view to reset its cursor
 * rects.
 */
#include "zorv/cursor.hpp"

#include "zorv/bridge/bridge.hpp"
#include "zorv/view.hpp"

namespace zorv {

// The name is a selector for NativeCursor and PrivateCursor, and a subfolder of
// kSystemCursorFolder for CursorFile. Several icons share one cursor, such as Wait and Progress,
// Move and AllScroll, or EwResize and ColResize. SystemDefault carries no name and leads
// reset_cursor_rects to install no rect at all.
CursorChoice cursor_for_icon(CursorIcon icon) {
  using S = CursorSource;
  switch (icon) {
    case CursorIcon::Default: return {S::SystemDefault, nullptr};
    case CursorIcon::Crosshair: return {S::NativeCursor, "crosshairCursor"};
    case CursorIcon::Hand: return {S::NativeCursor, "pointingHandCursor"};
    case CursorIcon::Arrow: return {S::NativeCursor, "arrowCursor"};
    case CursorIcon::Move: return {S::CursorFile, "move"};
    case CursorIcon::Text: return {S::NativeCursor, "IBeamCursor"};
    case CursorIcon::Wait: return {S::PrivateCursor, "busyButClickableCursor"};
    case CursorIcon::Help: return {S::PrivateCursor, "_helpCursor"};
    case CursorIcon::Progress: return {S::PrivateCursor, "busyButClickableCursor"};
    case CursorIcon::NotAllowed: return {S::NativeCursor, "operationNotAllowedCursor"};
    case CursorIcon::ContextMenu: return {S::NativeCursor, "contextualMenuCursor"};
    case CursorIcon::Cell: return {S::CursorFile, "cell"};
    case CursorIcon::VerticalText: return {S::NativeCursor, "IBeamCursorForVerticalLayout"};
    case CursorIcon::Alias: return {S::NativeCursor, "dragLinkCursor"};
    case CursorIcon::Copy: return {S::NativeCursor, "dragCopyCursor"};
    case CursorIcon::NoDrop: return {S::NativeCursor, "operationNotAllowedCursor"};
    case CursorIcon::Grab: return {S::NativeCursor, "openHandCursor"};
    case CursorIcon::Grabbing: return {S::NativeCursor, "closedHandCursor"};
    case CursorIcon::AllScroll: return {S::CursorFile, "move"};
    case CursorIcon::ZoomIn: return {S::PrivateCursor, "_zoomInCursor"};
    case CursorIcon::ZoomOut: return {S::PrivateCursor, "_zoomOutCursor"};
    case CursorIcon::EResize: return {S::NativeCursor, "resizeRightCursor"};
    case CursorIcon::NResize: return {S::NativeCursor, "resizeUpCursor"};
    case CursorIcon::NeResize: return {S::PrivateCursor, "_windowResizeNorthEastCursor"};
    case CursorIcon::NwResize: return {S::PrivateCursor, "_windowResizeNorthWestCursor"};
    case CursorIcon::SResize: return {S::NativeCursor, "resizeDownCursor"};
    case CursorIcon::SeResize: return {S::PrivateCursor, "_windowResizeSouthEastCursor"};
    case CursorIcon::SwResize: return {S::PrivateCursor, "_windowResizeSouthWestCursor"};
    case CursorIcon::WResize: return {S::NativeCursor, "resizeLeftCursor"};
    case CursorIcon::EwResize: return {S::NativeCursor, "resizeLeftRightCursor"};
    case CursorIcon::NsResize: return {S::NativeCursor, "resizeUpDownCursor"};
    case CursorIcon::NeswResize: return {S::PrivateCursor, "_windowResizeNorthEastSouthWestCursor"};
    case CursorIcon::NwseResize: return {S::PrivateCursor, "_windowResizeNorthWestSouthEastCursor"};
    case CursorIcon::ColResize: return {S::NativeCursor, "resizeLeftRightCursor"};
    case CursorIcon::RowResize: return {S::NativeCursor, "resizeUpDownCursor"};
  }
  // Reached only for a value outside the enumerators, since each enumerator returns above.
  panic("unknown cursor icon");
}

namespace {

// A transparent 16 by 16 GIF89a: one colour, transparent, and one all-clear block.
constexpr unsigned char kInvisibleGif[] = {
    0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x10, 0x00, 0x10, 0x00, 0xf0, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x21, 0xf9, 0x04, 0x05, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00,
    0x10, 0x00, 0x10, 0x00, 0x00, 0x02, 0x0e, 0x84, 0x8f, 0xa9, 0xcb, 0xed, 0x0f, 0xa3, 0x9c, 0xb4,
    0xda, 0x8b, 0xb3, 0x3e, 0x05, 0x00, 0x3b};
// Guards the byte count, because the NSData built from this array takes its length from sizeof
// kInvisibleGif.
static_assert(sizeof kInvisibleGif == 55);

// The selector goes to the NSCursor class object, not to an instance, so only class methods that
// return a cursor belong here.
id class_cursor(SEL selector) { return ns::object::perform_selector(objc::cls<"NSCursor">(), selector); }

// A cursor of the system's cursor folder, made afresh; none when its image
// or its hot spot cannot be read.
id file_cursor(const char* name) {
  // For the name "move" this is kSystemCursorFolder followed by "/move", the folder that holds
  // cursor.pdf and info.plist.
  id folder = ns::string::append_path_component(ns::string::make(kSystemCursorFolder), ns::string::make(name));
  id image_path = ns::string::append_path_component(folder, ns::string::make("cursor.pdf"));
  id info_path = ns::string::append_path_component(folder, ns::string::make("info.plist"));
  id info = ns::dictionary::with_contents_of_file(info_path);
  // Without a readable info.plist there is no hot spot, so no cursor is made and the view gets no
  // cursor rect.
  if (info == nullptr) return nullptr;
  id hot_x = ns::dictionary::object_for_key(info, ns::string::make("hotx"));
  id hot_y = ns::dictionary::object_for_key(info, ns::string::make("hoty"));
  if (hot_x == nullptr || hot_y == nullptr) return nullptr;
  id image = msg_send<id>(ns::object::alloc(objc::cls<"NSImage">()), objc::sel<"initByReferencingFile:">(), image_path);
  if (image == nullptr) return nullptr;
  // Adopts the +1 reference from alloc/init, so owned_image holds the image for the rest of the
  // function, including across the isValid early return.
  ObjcRef owned_image = ObjcRef::adopt(image);
  // initByReferencingFile: defers reading the file, so a missing or unreadable cursor.pdf shows up
  // here rather than as a null image.
  if (!msg_send<BOOL>(image, objc::sel<"isValid">())) return nullptr;
  const NSPoint hot_spot{ns::number::double_value(hot_x), ns::number::double_value(hot_y)};
  id cursor = msg_send<id>(ns::object::alloc(objc::cls<"NSCursor">()), objc::sel<"initWithImage:hotSpot:">(), image,
                           hot_spot);
  // Autoreleased, so the caller does not own it. A file cursor is built afresh on every reset of
  // the cursor rects.
  return ns::object::autorelease(cursor);
}

}  // namespace

id invisible_cursor() {
  // Built once, on the first call, by a static initializer. The pool drains the temporaries made
  // while building it, and the cursor itself is never released.
  static const id cursor = [] {
    objc::AutoreleasePool pool;
    // No copy is needed, because kInvisibleGif is static and outlives the data object.
    id data = ns::data::with_bytes_no_copy(kInvisibleGif, sizeof kInvisibleGif);
    id image = msg_send<id>(ns::object::alloc(objc::cls<"NSImage">()), objc::sel<"initWithData:">(), data);
    if (image == nullptr) panic("the invisible cursor's image could not be read");
    id c = msg_send<id>(ns::object::alloc(objc::cls<"NSCursor">()), objc::sel<"initWithImage:hotSpot:">(), image,
                        NSPoint{0, 0});
    // Drops this function's alloc/init reference to the image once the cursor has been made from
    // it.
    objc_release(image);
    return c;  // kept for the life of the process
  }();
  return cursor;
}

void reset_cursor_rects(id self, SEL) {
  ViewState& state = view_state(self);
  const NSRect bounds = ns::view::bounds(self);
  // The lock is held until the function returns, so the choice cannot change while the cursor is
  // built, including during the file reads of a CursorFile cursor.
  auto cursor_state = state.cursor_state->lock();
  id cursor = nullptr;
  // Hiding takes precedence over any chosen icon.
  if (!cursor_state->visible) {
    cursor = invisible_cursor();
  } else {
    const CursorChoice& choice = cursor_state->cursor;
    switch (choice.source) {
      // Returns without a cursor rect, so the view shows whatever cursor AppKit gives by default.
      case CursorSource::SystemDefault: return;
      case CursorSource::NativeCursor: cursor = class_cursor(sel_registerName(choice.name)); break;
      case CursorSource::PrivateCursor: {
        SEL selector = sel_registerName(choice.name);
        // Private selectors are looked up at run time, and any that NSCursor lacks is replaced by
        // arrowCursor rather than sent.
        if (!ns::object::class_responds_to_selector(objc::cls<"NSCursor">(), selector)) {
          selector = objc::sel<"arrowCursor">();
        }
        cursor = class_cursor(selector);
        break;
      }
      case CursorSource::CursorFile: cursor = file_cursor(choice.name); break;
    }
  }
  // A CursorFile cursor that could not be read leaves cursor null, and then no rect is added, as
  // with SystemDefault. The rect covers the bounds read at the start.
  if (cursor != nullptr) ns::view::add_cursor_rect(self, bounds, cursor);
}

}  // namespace zorv
