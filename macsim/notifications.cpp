// NSNotification, NSNotificationCenter and NSDistributedNotificationCenter.
// Observers are held weakly: one that is deallocated is forgotten. Posting is
// synchronous, on the posting thread, in the order observers were added.
#include <mutex>

#include "macsim/internal.hpp"

namespace macsim {

namespace {

// Notifications keep a retained name and object in a state slot, and each center keeps a
// mutex-guarded list of registrations. Posting matches registrations by name text and object
// identity while holding the lock, takes a strong reference to each live observer, then sends the
// messages after unlocking. Removing an observer also drops registrations whose observer has
// already been deallocated. Each default center is made on first request and is never freed; reset
// empties their lists but keeps the centers.
Class g_notification, g_center, g_distributed_center;

struct NotificationData {
  id name = nullptr;    // retained
  id object = nullptr;  // retained
};
StateSlot<NotificationData> g_notification_state;

struct Registration {
  // Each weak location lives on the heap because the weak runtime tracks it by address, and the
  // vector moves its elements when it grows.
  id* observer = nullptr;  // a weak location on the heap
  SEL sel = nullptr;
  std::string name;        // empty: any name
  const void* object = nullptr;  // null: any object (compared by identity, not retained)
};
struct CenterData {
  std::mutex lock;
  std::vector<Registration> registrations;
  // Weak locations must be unregistered with objc_destroyWeak before their storage is deleted, or
  // the runtime keeps a dangling address.
  ~CenterData() {
    for (auto& r : registrations) {
      objc_destroyWeak(r.observer);
      delete r.observer;
    }
  }
};
StateSlot<CenterData> g_center_state;

id g_default_center = nullptr;
id g_default_distributed_center = nullptr;

id new_center(Class cls) {
  // Immortal, so the pointer cached in g_default_center or g_default_distributed_center stays
  // valid for the whole process.
  id c = allocate_object(cls, 0);
  make_immortal(c);
  return c;
}

void post(id center, id notification) {
  std::string name = string_value(g_notification_state.of(notification).name);
  const void* object = g_notification_state.of(notification).object;
  std::vector<std::pair<id, SEL>> targets;
  {
    auto& d = g_center_state.of(center);
    std::lock_guard lock(d.lock);
    for (auto& r : d.registrations) {
      // A registration with an empty name and a null object matches every post; one for name "A"
      // skips a post named "B".
      if (!r.name.empty() && r.name != name) continue;
      if (r.object != nullptr && r.object != object) continue;
      // A deallocated observer loads as null and is skipped here, but its registration stays until
      // removeObserver: or reset_notifications runs.
      id observer = objc_loadWeakRetained(r.observer);
      if (observer != nullptr) targets.emplace_back(observer, r.sel);
    }
  }
  // Messages go out after the lock is released, so an observer may add or remove observers while
  // it is handling the notification without deadlocking on the non-recursive mutex.
  for (auto& [observer, sel] : targets) {
    struct Release {
      id o;
      // Balances the +1 from objc_loadWeakRetained once each send returns.
      ~Release() { objc_release(o); }
    } release{observer};
    msg_send<void>(observer, sel, notification);
  }
}

void declare_notification(Class cls) {
  g_notification_state.add_to(cls, "_notification");
  objc::add_method(meta(cls), "notificationWithName:object:",
                   +[](id, SEL, id name, id object) { return objc_autorelease(new_notification(name, object)); });
  objc::add_method(cls, "dealloc", +[](id self, SEL) {
    // peek avoids creating state for a notification that never had any, though destroy still runs
    // in either case.
    if (auto* d = g_notification_state.peek(self)) {
      objc_release(d->name);
      objc_release(d->object);
    }
    g_notification_state.destroy(self);
    super_dealloc(self, g_notification);
  });
  // Returned without a retain or autorelease.
  objc::add_method(cls, "name", +[](id self, SEL) { return g_notification_state.of(self).name; });
  objc::add_method(cls, "object", +[](id self, SEL) { return g_notification_state.of(self).object; });
}

void declare_center(Class cls) {
  g_center_state.add_to(cls, "_center");
  objc::add_method(meta(cls), "defaultCenter", +[](id, SEL) {
    if (g_default_center == nullptr) g_default_center = new_center(g_center);
    return g_default_center;
  });
  objc::add_method(cls, "addObserver:selector:name:object:",
                   +[](id self, SEL, id observer, SEL sel, id name, id object) {
                     Registration r;
                     r.observer = new id(nullptr);
                     objc_initWeak(r.observer, observer);
                     r.sel = sel;
                     // A nil name becomes the empty string, which matches any name.
                     r.name = string_value(name);
                     // Kept only as an identity for comparison, never messaged or retained.
                     r.object = object;
                     auto& d = g_center_state.of(self);
                     std::lock_guard lock(d.lock);
                     d.registrations.push_back(r);
                   });
  objc::add_method(cls, "removeObserver:", +[](id self, SEL, id observer) {
    auto& d = g_center_state.of(self);
    std::lock_guard lock(d.lock);
    for (auto it = d.registrations.begin(); it != d.registrations.end();) {
      id o = objc_loadWeakRetained(it->observer);
      // Passing nil removes only the registrations whose observer has already been deallocated.
      bool gone = o == nullptr || o == observer;
      objc_release(o);
      if (gone) {
        objc_destroyWeak(it->observer);
        delete it->observer;
        it = d.registrations.erase(it);
      } else {
        ++it;
      }
    }
  });
  objc::add_method(cls, "postNotification:", +[](id self, SEL, id notification) { post(self, notification); });
  objc::add_method(cls, "postNotificationName:object:", +[](id self, SEL, id name, id object) {
    id n = new_notification(name, object);
    struct Release {
      id o;
      ~Release() { objc_release(o); }
    } release{n};
    post(self, n);
  });
}

}  // namespace

id new_notification(id name, id object) {
  ensure_builtins();
  id n = allocate_object(g_notification, 0);
  auto& d = g_notification_state.of(n);
  // The returned notification is +1, and dealloc releases both name and object.
  d.name = objc_retain(name);
  d.object = objc_retain(object);
  return n;
}

void declare_notification_classes() {
  Class object = lookup_class("NSObject");
  g_notification = declare_class("NSNotification", object, declare_notification);
  g_center = declare_class("NSNotificationCenter", object, declare_center);
  g_distributed_center = declare_class("NSDistributedNotificationCenter", g_center, [](Class cls) {
    // Its own singleton, distinct from the plain default center, although it inherits all of the
    // registration and posting methods.
    objc::add_method(meta(cls), "defaultCenter", +[](id, SEL) {
      if (g_default_distributed_center == nullptr) g_default_distributed_center = new_center(g_distributed_center);
      return g_default_distributed_center;
    });
  });
}

void reset_notifications() {
  // Only the two default centers are cleared here.
  for (id center : {g_default_center, g_default_distributed_center}) {
    if (center == nullptr) continue;
    auto& d = g_center_state.of(center);
    std::lock_guard lock(d.lock);
    for (auto& r : d.registrations) {
      objc_destroyWeak(r.observer);
      delete r.observer;
    }
    d.registrations.clear();
  }
}

}  // namespace macsim
