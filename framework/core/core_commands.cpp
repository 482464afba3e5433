// Admission and routing of page calls, and the framework's own commands
// ("core:event|…", "core:window|…").
#include "framework/core/app.hpp"

#include <algorithm>
#include <cctype>

#include "framework/core/detail/app_inner.hpp"

namespace fw {

using nlohmann::json;

namespace detail {
namespace {

Result<EventTarget> read_target(const json& value) {
  // A bare string is taken as a window label.
  if (value.is_string()) return EventTarget::window(value.get<std::string>());
  if (!value.is_object() || !value.contains("kind") || !value["kind"].is_string())
    return make_error("invalid event target " + script_json(value));
  auto kind = value["kind"].get<std::string>();
  if (kind == "Any") return EventTarget::any();
  // All three kinds map to a window target, so {"kind":"Webview","label":"main"} gives
  // window("main").
  if (kind == "Window" || kind == "WebviewWindow" || kind == "Webview") {
    if (!value.contains("label") || !value["label"].is_string())
      return make_error("invalid event target " + script_json(value));
    return EventTarget::window(value["label"].get<std::string>());
  }
  return make_error("invalid event target " + script_json(value));
}


bool scheme_is_local(std::string_view url) {
  // A URL without a colon has no scheme and counts as remote.
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  auto scheme = url.substr(0, colon);
  return scheme.size() == kLocalScheme.size() &&
         std::equal(scheme.begin(), scheme.end(), kLocalScheme.begin(), [](char a, char b) {
           // Only the URL side is lowercased, so a match also needs kLocalScheme to be lowercase.
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

void event_command(const std::shared_ptr<AppInner>& inner, Invoke& invoke, std::string_view name) {
  auto reject = [&](const Error& e) { invoke.resolver.reject(e.message); };
  if (name == "listen") {
    auto event = invoke.arg<std::string>("event");
    if (!event) return reject(event.error());
    if (!valid_event_name(*event)) return reject(make_error("invalid event name `" + *event + "`"));
    // A missing or null target leaves the target default-constructed.
    EventTarget target;
    if (auto* t = invoke.args.is_object() && invoke.args.contains("target") ? &invoke.args["target"] : nullptr;
        t && !t->is_null()) {
      auto r = read_target(*t);
      if (!r) return reject(invoke.arg_error("target", r.error().message));
      target = *r;
    }
    auto channel = invoke.channel_arg("handler");
    if (!channel) return reject(channel.error());
    EventId id = inner->next_id++;
    {
      std::lock_guard lock(inner->events_mutex);
      // Each page listener records the calling webview's label and its channel. The page gets the
      // new id back and uses it to unlisten.
      inner->page_listeners.push_back(
          {id, *event, target, invoke.webview.label, std::make_shared<Channel>(*channel)});
    }
    invoke.resolver.resolve(id);
  } else if (name == "unlisten") {
    auto event = invoke.arg<std::string>("event");
    if (!event) return reject(event.error());
    auto id = invoke.arg<std::uint64_t>("eventId");
    if (!id) return reject(id.error());
    {
      std::lock_guard lock(inner->events_mutex);
      // Both the id and the event name must match. A wrong name removes nothing, yet the call
      // still resolves.
      std::erase_if(inner->page_listeners,
                    [&](const PageListener& l) { return l.id == *id && l.event == *event; });
    }
    invoke.resolver.resolve(nullptr);
  } else if (name == "emit" || name == "emit_to") {
    auto event = invoke.arg<std::string>("event");
    if (!event) return reject(event.error());
    // A missing payload becomes JSON null.
    json payload = invoke.args.is_object() && invoke.args.contains("payload") ? invoke.args["payload"] : json();
    EventTarget target;
    // emit keeps the default target, while emit_to requires one.
    if (name == "emit_to") {
      if (!invoke.args.contains("target"))
        return reject(invoke.arg_error("target", "command " + invoke.command + " missing required key target"));
      auto r = read_target(invoke.args["target"]);
      if (!r) return reject(invoke.arg_error("target", r.error().message));
      target = *r;
    }
    // Only an invalid event name makes the emit fail, since send failures are absorbed inside
    // emit_event.
    auto r = emit_event(inner, *event, target, payload);
    if (!r) return reject(r.error());
    invoke.resolver.resolve(nullptr);
  } else {
    invoke.resolver.reject("command " + invoke.command + " not found");
  }
}

void window_command(Invoke& invoke, std::string_view name) {
  auto window = invoke.window();
  // Unknown names are rejected before the window lookup is checked, so they report "not found"
  // even when the call has no window.
  if (name != "start_dragging" && name != "internal_toggle_maximize") {
    invoke.resolver.reject("command " + invoke.command + " not found");
    return;
  }
  if (!window) {
    invoke.resolver.reject(window.error().message);
    return;
  }
  if (name == "start_dragging") {
    // The drag result becomes either its error or null.
    invoke.resolver.respond([&]() -> Result<json> {
      auto r = window->start_dragging();
      if (!r) return r.error();
      return json(nullptr);
    }());
    return;
  }
  auto resizable = window->query(WindowMessageKind::IsResizable);
  // The window toggles only when the IsResizable query succeeds and holds true. In every other
  // case the call still resolves null.
  if (resizable && std::get_if<bool>(&resizable.value()) && std::get<bool>(resizable.value())) {
    auto maximized = window->is_maximized();
    if (maximized) (void)(*maximized ? window->unmaximize() : window->maximize());
  }
  invoke.resolver.resolve(nullptr);
}

}  // namespace
}  // namespace detail

void App::dispatch_invoke(Invoke invoke) const {
  invoke.app_inner = inner_;
  // Only URLs whose scheme before the first colon equals kLocalScheme count as local. All others
  // are remote and keep their full URL.
  auto origin = detail::scheme_is_local(invoke.webview.url) ? acl::Origin::local()
                                                            : acl::Origin::remote(invoke.webview.url);
  // The access check comes before any routing, so a denied command is rejected whether or not a
  // handler exists.
  auto access = inner_->authority->resolve_access(invoke.command, invoke.webview.label, origin);
  if (!access) {
    invoke.resolver.reject(access.error);
    return;
  }
  invoke.scope = std::move(access.scope);

  const std::string not_found = "command " + invoke.command + " not found";
  auto bar = invoke.command.find('|');
  // A command without '|' goes to command_hook. If the hook declines and has not replied, the call
  // is rejected as not found.
  if (bar == std::string::npos) {
    bool took = inner_->command_hook && inner_->command_hook(invoke);
    if (!took && !invoke.resolver.replied()) invoke.resolver.reject(not_found);
    return;
  }
  std::string key = invoke.command.substr(0, bar);
  // The split is at the first '|': "core:event|listen" gives key "core:event" and name "listen",
  // and "a|b|c" gives "a" and "b|c".
  std::string name = invoke.command.substr(bar + 1);
  if (key == "core:event") return detail::event_command(inner_, invoke, name);
  if (key == "core:window") return detail::window_command(invoke, name);
  // Only the first plugin whose name equals the key gets the call. A later plugin with the same
  // name is never reached.
  for (auto& p : inner_->plugins) {
    if (p->name() != key) continue;
    bool took = p->on_invoke(invoke, name);
    if (!took && !invoke.resolver.replied()) invoke.resolver.reject(not_found);
    return;
  }
  // No plugin matched the key.
  invoke.resolver.reject(not_found);
}

}  // namespace fw
