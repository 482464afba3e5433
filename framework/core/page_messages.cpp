// Messages from pages: a call posted by page script becomes an Invoke whose
// replies and channel messages go back to that page, and only that page.
#include "framework/core/app.hpp"

#include "framework/core/detail/app_inner.hpp"
#include "framework/core/json_text.hpp"

namespace fw {

using nlohmann::json;

namespace detail {

namespace {

std::optional<std::uint64_t> callback_id(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return v.get<std::uint64_t>();
  return std::nullopt;
}

// Evaluates `script` in the window's page if it still shows the page with
// `generation`; false otherwise. From another thread the script is queued for
// the main thread, where pages change; it is checked again there, as the page
// may have been replaced in between. The next page numbers its calls and
// channels from 1 again and would take a late answer for its own.
bool eval_in_page(const std::shared_ptr<AppInner>& inner, const std::string& label,
                  std::uint64_t generation, std::string script) {
  auto record = inner->window_by_label(label);
  if (!record || record->page_generation->load() != generation) return false;
  if (is_main(inner)) return inner->runtime->webview_eval(record->id, script).ok();
  auto task = [inner, id = record->id, page = record->page_generation, generation, script = std::move(script)] {
    if (page->load() == generation && inner->window_alive(id)) (void)inner->runtime->webview_eval(id, script);
  };
  return !inner->proxy->send_event(UserEvent{std::move(task)});
}

}  // namespace

std::string script_json(const json& value) {
  return value.dump(-1, ' ', true, json::error_handler_t::replace);
}

std::string script_json(const PageValue& value) {
  return value.dump(-1, ' ', true, PageValue::error_handler_t::replace);
}

void handle_ipc(const std::shared_ptr<AppInner>& inner, const std::string& label, IpcMessage message) {
  auto parsed = parse_untrusted_json(message.body);
  auto& body = parsed.value;
  if (body.is_discarded() || !body.is_object()) return;
  auto ok_id = body.contains("callback") ? callback_id(body["callback"]) : std::nullopt;
  auto err_id = body.contains("error") ? callback_id(body["error"]) : std::nullopt;
  if (!ok_id || !err_id) return;  // nobody to answer

  auto record = inner->window_by_label(label);
  if (!record) return;
  std::uint64_t generation = record->page_generation->load();
  std::weak_ptr<AppInner> weak = inner;

  std::string command = body.contains("cmd") && body["cmd"].is_string() ? body["cmd"].get<std::string>() : "";
  Resolver resolver(
      [weak, label, generation, ok = *ok_id, err = *err_id](bool resolved, PageValue value) {
        auto i = weak.lock();
        if (!i) return;
        std::string script = "window.__NATIVE__.__reply(" + std::to_string(resolved ? ok : err) + ", " +
                             script_json(value) + ")";
        (void)eval_in_page(i, label, generation, std::move(script));
      },
      command);

  if (parsed.too_deep) {
    resolver.reject("invalid invoke: nested more than " + std::to_string(kMaxJsonNesting) + " levels deep");
    return;
  }
  if (command.empty()) {
    resolver.reject("invalid invoke: `cmd` must be a non-empty string");
    return;
  }
  json args = body.contains("args") ? body["args"] : json::object();
  if (args.is_null()) args = json::object();
  if (!args.is_object()) {
    resolver.reject("invalid invoke: `args` must be an object");
    return;
  }

  Invoke invoke;
  invoke.command = std::move(command);
  invoke.args = std::move(args);
  invoke.webview = InvokeWebview{label, std::move(message.url)};
  invoke.resolver = std::move(resolver);
  invoke.channel_factory = [weak, label, generation](const json& value) -> std::optional<Channel> {
    if (!value.is_object() || !value.contains("$channel")) return std::nullopt;
    auto id = callback_id(value["$channel"]);
    if (!id) return std::nullopt;
    return Channel(*id, [weak, label, generation, id = *id](std::uint64_t index, const PageValue& message) {
      auto i = weak.lock();
      if (!i) return false;
      return eval_in_page(i, label, generation,
                          "window.__NATIVE__.__channel(" + std::to_string(id) + ", " +
                              std::to_string(index) + ", " + script_json(message) + ")");
    });
  };
  App(inner).dispatch_invoke(std::move(invoke));
}

}  // namespace detail

}  // namespace fw
