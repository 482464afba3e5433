/*
 * Serves the page commands open_url, open_path and reveal_item_in_dir, each reading its arguments
 * from the invoke and answering through its resolver. A missing or unreadable argument is rejected
 * with the argument's own error message. For open_url and open_path, the scope must first allow
 * the target, and only then is the Opener called. Any other command returns false, as not handled
 * here.
 */
#include "framework/plugins/opener_plugin.hpp"

#include "framework/js/page_scripts.hpp"

namespace fw::plugins {

namespace {

opener::Scope scope_of(const Invoke& invoke) { return opener::Scope{invoke.scope.allow, invoke.scope.deny}; }

// A successful open resolves with null; a failure rejects with the error's message.
void answer(const Invoke& invoke, const Result<void>& r) {
  if (r) {
    invoke.resolver.resolve(nullptr);
  } else {
    invoke.resolver.reject(r.error().message);
  }
}

// For example ("url", "x", "y") gives "Not allowed to open url x with y".
std::string refusal(const char* what, const std::string& target, const std::optional<std::string>& with) {
  std::string text = std::string("Not allowed to open ") + what + " " + target;
  if (with) text += " with " + *with;
  return text;
}

}  // namespace

bool OpenerPlugin::on_invoke(Invoke& invoke, std::string_view command) {
  if (command == "open_url" || command == "open_path") {
    bool url = command == "open_url";
    auto target = invoke.arg<std::string>(url ? "url" : "path");
    if (!target) {
      invoke.resolver.reject(target.error().message);
      return true;
    }
    // The value is itself optional: an absent openWith goes on as nullopt, and only an error
    // rejects.
    auto with = invoke.optional_arg<std::string>("openWith");
    if (!with) {
      invoke.resolver.reject(with.error().message);
      return true;
    }
    // The opener is handed what the scope judged (the parsed URL, the
    // normalised path), never the page's raw text.
    opener::Scope scope = scope_of(invoke);
    auto judged = url ? opener::allowed_url(scope, *target, *with) : opener::allowed_path(scope, *target, *with);
    if (!judged) {
      invoke.resolver.reject(refusal(url ? "url" : "path", *target, *with));
      return true;
    }
    answer(invoke, url ? opener_.open_url(*judged, *with) : opener_.open_path(*judged, *with));
    return true;
  }
  if (command == "reveal_item_in_dir") {
    auto path = invoke.arg<std::string>("path");
    if (!path) {
      invoke.resolver.reject(path.error().message);
      return true;
    }
    answer(invoke, opener_.reveal_item_in_dir(*path));
    return true;
  }
  // Not one of this plugin's commands.
  return false;
}

std::string_view OpenerPlugin::page_script() { return fw::page_scripts::opener; }

}  // namespace fw::plugins
