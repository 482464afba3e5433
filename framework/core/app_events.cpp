// The event bus: events to page listeners and app-wide listeners, and the
// observers that watch every event and window message.
#include "framework/core/app.hpp"

#include <algorithm>
#include <cctype>

#include "framework/core/detail/app_inner.hpp"

namespace fw {

using nlohmann::json;

namespace detail {

namespace {

// A listener matches when either side targets Any; otherwise the two labels must be equal. For
// example, a listener on window "main" hears emit_to("main", …) but not emit_to("settings", …),
// and App::emit reaches it because it targets Any.
bool target_matches(const EventTarget& listener, const EventTarget& event) {
  return listener.kind == EventTarget::Kind::Any || event.kind == EventTarget::Kind::Any ||
         listener.label == event.label;
}

}  // namespace

bool valid_event_name(std::string_view name) {
  // The cast to unsigned char keeps std::isalnum defined for bytes above 127. An empty name is
  // refused before the scan.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

Result<void> emit_event(const std::shared_ptr<AppInner>& inner, std::string_view event,
                        const EventTarget& target, const PageValue& payload) {
  if (!valid_event_name(event))
    return make_error("invalid event name `" + std::string(event) +
                      "`: only letters, digits, `-`, `/`, `:` and `_` are allowed");
  std::string name(event);
  // Observers see every event with a valid name, including events that no listener matches, and
  // they run before the listeners.
  for (auto& o : inner->observers_snapshot())
    if (o->on_event) o->on_event(name, target, payload);

  std::vector<PageListener> pages;
  std::vector<AppListener> natives;
  {
    // Matching listeners are copied under the lock, so channels and handlers below run with
    // events_mutex released.
    std::lock_guard lock(inner->events_mutex);
    for (auto& l : inner->page_listeners)
      if (l.event == name && target_matches(l.target, target)) pages.push_back(l);
    // App-wide listeners match by name only and carry no target, so emit_to reaches them as well.
    for (auto& l : inner->app_listeners)
      if (l.event == name) natives.push_back(l);
  }
  std::vector<EventId> gone;
  for (auto& l : pages) {
    // Each message carries the listener's own id, so a page that registered several handlers for
    // one name can tell them apart.
    PageValue message = {{"event", name}, {"id", l.id}, {"payload", payload}};
    // A failed send marks the listener as gone. It is removed below.
    if (!l.channel->send(message)) gone.push_back(l.id);
  }
  if (!gone.empty()) {
    std::lock_guard lock(inner->events_mutex);
    // Removal goes by id, not by position, because the list may have changed between the two
    // locks.
    std::erase_if(inner->page_listeners, [&](const PageListener& l) {
      return std::find(gone.begin(), gone.end(), l.id) != gone.end();
    });
  }
  if (!natives.empty()) {
    // The payload is serialised once, and the same text is passed to every app-wide handler.
    auto text = script_json(payload);
    for (auto& l : natives) (*l.handler)(text);
  }
  // Failed sends do not make the emit fail; only an invalid name does.
  return {};
}

}  // namespace detail

json EventTarget::to_json() const {
  if (kind == Kind::Any) return {{"kind", "Any"}};
  return {{"kind", "Window"}, {"label", label}};
}

Result<void> App::emit(std::string_view event, const PageValue& payload) const {
  return detail::emit_event(inner_, event, EventTarget::any(), payload);
}

Result<void> App::emit_to(std::string_view label, std::string_view event, const PageValue& payload) const {
  return detail::emit_event(inner_, event, EventTarget::window(std::string(label)), payload);
}

EventId App::listen_any(std::string event, std::function<void(const std::string&)> handler) const {
  // Listeners and observers draw ids from the same next_id counter.
  EventId id = inner_->next_id++;
  std::lock_guard lock(inner_->events_mutex);
  inner_->app_listeners.push_back(
      {id, std::move(event), std::make_shared<std::function<void(const std::string&)>>(std::move(handler))});
  return id;
}

// One id is removed from both the app-wide and page lists, since both kinds share one id counter.
void App::unlisten(EventId id) const {
  std::lock_guard lock(inner_->events_mutex);
  std::erase_if(inner_->app_listeners, [&](const detail::AppListener& l) { return l.id == id; });
  std::erase_if(inner_->page_listeners, [&](const detail::PageListener& l) { return l.id == id; });
}

EventId App::observe(AppObserver observer) const {
  EventId id = inner_->next_id++;
  std::lock_guard lock(inner_->events_mutex);
  inner_->observers.emplace_back(id, std::make_shared<AppObserver>(std::move(observer)));
  return id;
}

void App::unobserve(EventId id) const {
  std::lock_guard lock(inner_->events_mutex);
  std::erase_if(inner_->observers, [&](const auto& o) { return o.first == id; });
}

}  // namespace fw
