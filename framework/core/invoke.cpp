/*
 * Implements the parts of page commands that live outside the header: error texts for argument
 * values, the one reply a call gets, the ordered sending of channel messages, and how an Invoke
 * finds its window and its channel arguments. All copies of a Resolver share one State. The first
 * reply takes the stored callback under the lock and calls it after releasing it, and the State's
 * destructor rejects the call if nothing replied. A Channel keeps its lock held across assigning
 * an index and delivering, so indexes reach the deliver function in increasing order.
 */
#include "framework/core/invoke.hpp"

#include <mutex>

#include "framework/core/app.hpp"
#include "framework/core/detail/app_inner.hpp"

namespace fw {

using nlohmann::json;

// Strings go through script_json, so they appear quoted and escaped, e.g. "string \"7\"". Numbers
// appear as dumped, e.g. "integer `7`". Arrays and objects are named only by kind, so the text
// stays short however large the value is.
std::string describe_json_value(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::string:
      return "string " + detail::script_json(v);
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// Example: key "id", command "open" and message "invalid type: null, expected u64" give "invalid
// args `id` for command `open`: invalid type: null, expected u64".
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view message) {
  std::string out = "invalid args `";
  out.append(key).append("` for command `").append(command).append("`: ").append(message);
  return out;
}

// ---------------------------------------------------------------- resolver

struct Resolver::State {
  std::mutex mutex;
  Respond respond;  // emptied by the first reply
  std::string command;

  // Runs when the last Resolver copy is gone. If no reply ever took `respond`, the page receives a
  // rejection naming the command, so it never waits forever.
  ~State() {
    if (respond) respond(false, PageValue("command " + command + " ended without a reply"));
  }
  // The callback is moved out under the lock and called only after the lock is released. A
  // callback that calls back into this resolver therefore does not block on the same non-recursive
  // mutex, and a second reply finds nothing left to call.
  void reply(bool ok, PageValue value) {
    Respond r;
    {
      std::lock_guard lock(mutex);
      r = std::move(respond);
      // Cleared explicitly because a moved-from std::function is only guaranteed to be valid, not
      // empty.
      respond = nullptr;
    }
    if (r) r(ok, std::move(value));
  }
};

// Always allocates a State. Only a default-constructed Resolver has a null state_.
Resolver::Resolver(Respond respond, std::string command) : state_(std::make_shared<State>()) {
  state_->respond = std::move(respond);
  state_->command = std::move(command);
}

void Resolver::resolve(PageValue value) const {
  // A default-constructed resolver has no state, so resolve and reject do nothing.
  if (state_) state_->reply(true, std::move(value));
}
void Resolver::reject(PageValue value) const {
  if (state_) state_->reply(false, std::move(value));
}
void Resolver::respond(Result<json> result) const {
  if (result) {
    resolve(std::move(result).value());
  } else {
    // An error reaches the page as a JSON string holding the error message.
    reject(json(result.error().message));
  }
}
bool Resolver::replied() const {
  // With no state there is nobody to answer, so the call counts as already replied.
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return !state_->respond;
}

// ---------------------------------------------------------------- channel

struct Channel::State {
  std::uint64_t id = 0;
  Deliver deliver;
  std::mutex mutex;  // orders the indexes and the hand-over together
  std::uint64_t next_index = 0;
};

Channel::Channel(std::uint64_t id, Deliver deliver) : state_(std::make_shared<State>()) {
  state_->id = id;
  state_->deliver = std::move(deliver);
}

std::uint64_t Channel::id() const { return state_->id; }

bool Channel::send(const PageValue& message) const {
  // The index is taken and delivery happens under one lock, so concurrent senders hand indexes 0,
  // 1, 2... to deliver in order. A delivery that fails still uses up its index.
  std::lock_guard lock(state_->mutex);
  // With no deliver function, nothing is sent and no index is used.
  if (!state_->deliver) return false;
  return state_->deliver(state_->next_index++, message);
}

// ---------------------------------------------------------------- invoke

App Invoke::app() const { return App(app_inner); }

// A missing app and a label no longer in the window table give the same error. The Window carries
// the id recorded at this moment.
Result<Window> Invoke::window() const {
  if (!app_inner) return make_error(std::string(kNotAWebviewWindow));
  auto record = app_inner->window_by_label(webview.label);
  if (!record) return make_error(std::string(kNotAWebviewWindow));
  return Window(app_inner, record->label, record->id);
}

// When args is not an object (an array or null, say), every lookup misses, so arg reports the key
// as missing.
const json* Invoke::lookup(std::string_view key) const {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

Error Invoke::arg_error(std::string_view key, const std::string& message) const {
  return make_error(invalid_args_text(key, command, message));
}

// Checks run in order: presence, then an object with a "$channel" key, then an available factory,
// then the factory's answer. For example, {"$channel":3} passes the shape check but yields
// "invalid channel reference" if the factory rejects it.
Result<Channel> Invoke::channel_arg(std::string_view key) const {
  auto value = lookup(key);
  if (!value) return arg_error(key, "command " + command + " missing required key " + std::string(key));
  if (!value->is_object() || !value->contains("$channel"))
    return arg_error(key, "invalid type: " + describe_json_value(*value) + ", expected a channel");
  if (!channel_factory) return arg_error(key, "channels are not available to this caller");
  auto channel = channel_factory(*value);
  if (!channel) return arg_error(key, "invalid channel reference " + detail::script_json(*value));
  return *channel;
}

}  // namespace fw
