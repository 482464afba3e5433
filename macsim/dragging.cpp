// Dragging files over a window: a pasteboard holding file names, the dragging
// information object handed to the destination, and the session the driver
// runs (enter, drop, exit). The window forwards the destination messages to
// its delegate, as NSWindow does when it is the registered destination.
#include <algorithm>
#include <utility>

#include "macsim/internal.hpp"

namespace macsim {

namespace {

// Set by declare_dragging_classes; each dealloc passes its class to super_dealloc.
Class g_pasteboard, g_dragging_info;

struct PasteboardData {
  // Stays nil until drag_files_enter stores an array; "types" lists the file-names type only when
  // this is set.
  id filenames = nullptr;  // NSArray of NSString, retained
};
StateSlot<PasteboardData> g_pasteboard_state;

struct DraggingInfoData {
  id pasteboard = nullptr;  // retained
  // Only read back by draggingDestinationWindow; nothing here keeps the window alive.
  id window = nullptr;      // not retained
};
StateSlot<DraggingInfoData> g_info_state;

void declare_pasteboard(Class cls) {
  g_pasteboard_state.add_to(cls, "_pasteboard");
  objc::add_method(cls, "dealloc", +[](id self, SEL) {
    // peek gives null when no state was ever made, and then nothing is released.
    if (auto* d = g_pasteboard_state.peek(self)) objc_release(d->filenames);
    g_pasteboard_state.destroy(self);
    super_dealloc(self, g_pasteboard);
  });
  objc::add_method(cls, "types", +[](id self, SEL) {
    std::vector<id> types;
    // A new array is built on each call, so the caller gets an empty one when no names are set.
    if (g_pasteboard_state.of(self).filenames != nullptr) types.push_back(NSFilenamesPboardType);
    return objc_autorelease(new_array(types));
  });
  objc::add_method(cls, "propertyListForType:", +[](id self, SEL, id type) -> id {
    // Any other type yields nil. The array comes back without a retain, so it is valid only while
    // the pasteboard holds it.
    if (!ns::string::is_equal_to_string(type, NSFilenamesPboardType)) return nullptr;
    return g_pasteboard_state.of(self).filenames;
  });
}

void declare_dragging_info(Class cls) {
  g_info_state.add_to(cls, "_draggingInfo");
  objc::add_method(cls, "dealloc", +[](id self, SEL) {
    if (auto* d = g_info_state.peek(self)) objc_release(d->pasteboard);
    g_info_state.destroy(self);
    super_dealloc(self, g_dragging_info);
  });
  objc::add_method(cls, "draggingPasteboard", +[](id self, SEL) { return g_info_state.of(self).pasteboard; });
  objc::add_method(cls, "draggingDestinationWindow", +[](id self, SEL) { return g_info_state.of(self).window; });
  // Every bit is set, so the source allows every operation and never narrows the destination's
  // choice.
  objc::add_method(cls, "draggingSourceOperationMask", +[](id, SEL) -> NSUInteger { return ~NSUInteger{0}; });
}

// The one drag in progress (the driver runs one at a time).
struct Session {
  id window = nullptr;  // not retained
  id info = nullptr;    // retained
};
Session g_session;

void end_session() {
  // exchange clears the global before the release, so it never points at a freed info.
  objc_release(std::exchange(g_session.info, nullptr));
  g_session.window = nullptr;
}

bool takes_file_drags(id window) {
  // Comparing the window's registered dragged types with this string means a window that never
  // registered it refuses every file drag.
  const auto types = driver::window_record(window).dragged_types;
  return std::find(types.begin(), types.end(), "NSFilenamesPboardType") != types.end();
}

// The destination: the window's delegate when it answers the message.
id destination_for(id window, SEL sel) {
  id delegate = ns::window::delegate(window);
  // Looks for an instance method on the delegate's class. A delegate without it counts as no
  // destination, so that step is skipped, or the drop refused for perform.
  if (delegate == nullptr || !class_respondsToSelector(object_getClass(delegate), sel)) return nullptr;
  return delegate;
}

}  // namespace

void declare_dragging_classes() {
  Class object = lookup_class("NSObject");
  g_pasteboard = declare_class("NSPasteboard", object, declare_pasteboard);
  g_dragging_info = declare_class("NSDraggingSessionInfo", object, declare_dragging_info);
}

}  // namespace macsim

namespace macsim::driver {

// Starts a drag of the given paths over the window and returns the delegate's answer to
// draggingEntered:. Any earlier session is ended first, so a second enter replaces the drag rather
// than stacking. A nil window, or one not registered for file names, gets none and leaves no
// session, so a later drop or exit is fatal. A delegate without draggingEntered: also gets none,
// but the session stays open for drop or exit.
NSUInteger drag_files_enter(id window, const std::vector<std::string>& paths) {
  objc::AutoreleasePool pool;
  end_session();
  if (window == nullptr || !takes_file_drags(window)) return NSDragOperationNone;
  std::vector<id> names;
  for (const auto& p : paths) names.push_back(make_string(p));
  id pasteboard = allocate_object(g_pasteboard, 0);
  // The pasteboard's filenames field owns the array from new_array; the pasteboard's dealloc
  // releases it.
  g_pasteboard_state.of(pasteboard).filenames = new_array(names);
  id info = allocate_object(g_dragging_info, 0);
  // The info takes over the pasteboard's allocation reference, and the window is stored
  // unretained.
  g_info_state.of(info) = DraggingInfoData{pasteboard, window};
  // The session takes over the info's allocation reference; end_session gives it up.
  g_session = Session{window, info};
  id target = destination_for(window, objc::sel<"draggingEntered:">());
  if (target == nullptr) return NSDragOperationNone;
  return msg_send<NSUInteger>(target, objc::sel<"draggingEntered:">(), info);
}

bool drag_files_drop(id window) {
  objc::AutoreleasePool pool;
  if (g_session.info == nullptr || g_session.window != window) fatal("drag_files_drop: no drag over this window");
  // The extra retain keeps the info alive through the callbacks, even after end_session drops the
  // session's reference.
  id info = objc_retain(g_session.info);
  // Done runs on every return path. It drops the extra retain and ends the session, so a drop
  // always finishes the drag, whether accepted or refused.
  struct Done {
    id info;
    ~Done() {
      objc_release(info);
      end_session();
    }
  } done{info};
  id prepare = destination_for(window, objc::sel<"prepareForDragOperation:">());
  // prepareForDragOperation: is optional: if it is missing, the drop goes ahead, while an explicit
  // NO refuses the drop before perform is asked.
  if (prepare != nullptr && !msg_send<BOOL>(prepare, objc::sel<"prepareForDragOperation:">(), info)) return false;
  id perform = destination_for(window, objc::sel<"performDragOperation:">());
  // performDragOperation: is required; if the delegate lacks it, the drop is refused.
  if (perform == nullptr || !msg_send<BOOL>(perform, objc::sel<"performDragOperation:">(), info)) return false;
  // Sent only after perform answered YES; if it is missing, the result is unchanged.
  if (id conclude = destination_for(window, objc::sel<"concludeDragOperation:">())) {
    msg_send<void>(conclude, objc::sel<"concludeDragOperation:">(), info);
  }
  return true;
}

void drag_files_exit(id window) {
  objc::AutoreleasePool pool;
  // Like drop, exit needs the session that drag_files_enter started for this same window; any
  // other call is fatal.
  if (g_session.info == nullptr || g_session.window != window) fatal("drag_files_exit: no drag over this window");
  id info = objc_retain(g_session.info);
  if (id target = destination_for(window, objc::sel<"draggingExited:">())) {
    msg_send<void>(target, objc::sel<"draggingExited:">(), info);
  }
  // The extra retain goes first, so the release inside end_session is the one that frees the info,
  // and with it the pasteboard.
  objc_release(info);
  end_session();
}

}  // namespace macsim::driver
