// Page commands: the invoke a page makes, its one reply, argument reading with the
// framework's error texts, and channels for ordered messages back to the page.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/acl/authority.hpp"
#include "framework/core/page_value.hpp"
#include "framework/core/result.hpp"

namespace fw {

class App;
class Window;
namespace detail {
struct AppInner;
}

// ---------------------------------------------------------------- reading JSON values

// Reads one JSON value as T, strictly: no conversions between JSON types, integers
// only when they are whole numbers within T's range. The error is the reader's
// message, such as `invalid type: string "7", expected u64`.
template <class T, class Enable = void>
struct FromJson;  // specialise for your own types: static Result<T> read(const json&)

std::string describe_json_value(const nlohmann::json& value);  // `string "7"`, `null`, ...

template <>
struct FromJson<nlohmann::json> {
  static Result<nlohmann::json> read(const nlohmann::json& v) { return v; }
};

template <>
struct FromJson<bool> {
  static Result<bool> read(const nlohmann::json& v) {
    if (!v.is_boolean()) return make_error("invalid type: " + describe_json_value(v) + ", expected a boolean");
    return v.get<bool>();
  }
};

template <>
struct FromJson<std::string> {
  static Result<std::string> read(const nlohmann::json& v) {
    if (!v.is_string()) return make_error("invalid type: " + describe_json_value(v) + ", expected a string");
    return v.get<std::string>();
  }
};

template <>
struct FromJson<double> {
  static Result<double> read(const nlohmann::json& v) {
    if (!v.is_number()) return make_error("invalid type: " + describe_json_value(v) + ", expected f64");
    return v.get<double>();
  }
};

// Integer type names as the reader's messages spell them: u8 ... i64.
template <class T>
constexpr const char* integer_type_name() {
  if constexpr (std::is_signed_v<T>) {
    return sizeof(T) == 1 ? "i8" : sizeof(T) == 2 ? "i16" : sizeof(T) == 4 ? "i32" : "i64";
  } else {
    return sizeof(T) == 1 ? "u8" : sizeof(T) == 2 ? "u16" : sizeof(T) == 4 ? "u32" : "u64";
  }
}

template <class T>
struct FromJson<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static Result<T> read(const nlohmann::json& v) {
    const std::string expected = integer_type_name<T>();
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return make_error("invalid value: integer `" + std::to_string(u) + "`, expected " + expected);
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
      auto i = v.get<std::int64_t>();
      if constexpr (std::is_signed_v<T>) {
        if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
          return make_error("invalid value: integer `" + std::to_string(i) + "`, expected " + expected);
      } else {
        if (i < 0 || static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
          return make_error("invalid value: integer `" + std::to_string(i) + "`, expected " + expected);
      }
      return static_cast<T>(i);
    }
    return make_error("invalid type: " + describe_json_value(v) + ", expected " + expected);
  }
};

template <class T>
struct FromJson<std::optional<T>> {
  static Result<std::optional<T>> read(const nlohmann::json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto r = FromJson<T>::read(v);
    if (!r) return r.error();
    return std::optional<T>(std::move(r).value());
  }
};

template <class T>
struct FromJson<std::vector<T>> {
  static Result<std::vector<T>> read(const nlohmann::json& v) {
    if (!v.is_array()) return make_error("invalid type: " + describe_json_value(v) + ", expected a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) {
      auto r = FromJson<T>::read(e);
      if (!r) return r.error();
      out.push_back(std::move(r).value());
    }
    return out;
  }
};

template <class T>
struct FromJson<std::map<std::string, T>> {
  static Result<std::map<std::string, T>> read(const nlohmann::json& v) {
    if (!v.is_object()) return make_error("invalid type: " + describe_json_value(v) + ", expected a map");
    std::map<std::string, T> out;
    for (auto it = v.begin(); it != v.end(); ++it) {
      auto r = FromJson<T>::read(it.value());
      if (!r) return r.error();
      out.emplace(it.key(), std::move(r).value());
    }
    return out;
  }
};

// ---------------------------------------------------------------- reply

// The one reply of an invoke. Copies share one state: the first resolve or reject
// goes to the page, later ones are ignored. When the last copy goes away without
// a reply, the call is rejected so the page never waits forever.
class Resolver {
 public:
  // `respond(ok, value)` delivers the reply; it is called at most once.
  using Respond = std::function<void(bool ok, PageValue value)>;

  Resolver() = default;  // a resolver that replies to nobody
  Resolver(Respond respond, std::string command);

  void resolve(PageValue value) const;
  void reject(PageValue value) const;
  // Resolves with the value or rejects with the error text.
  void respond(Result<nlohmann::json> result) const;
  bool replied() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------- channels

// Ordered messages from a command to the page that called it. Every message gets
// the next index of its channel (from 0), so the page can restore the order.
class Channel {
 public:
  // `deliver(index, message)` hands one message on and says whether it arrived.
  using Deliver = std::function<bool(std::uint64_t index, const PageValue& message)>;

  Channel(std::uint64_t id, Deliver deliver);

  std::uint64_t id() const;
  // False when the receiving page has gone away (window closed, page replaced,
  // connection closed); the sender may ignore it.
  bool send(const PageValue& message) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------- invoke

// The webview a call came from: its window label and the page URL at the time.
struct InvokeWebview {
  std::string label;
  std::string url;
};

// One page call of a command.
struct Invoke {
  std::string command;  // as the page named it: "set_theme", "core:event|listen"
  nlohmann::json args = nlohmann::json::object();
  InvokeWebview webview;
  Resolver resolver;
  acl::CommandScope scope;  // the scope the authority granted with the call
  // Turns an argument value `{"$channel": ...}` into a channel to the caller.
  std::function<std::optional<Channel>(const nlohmann::json&)> channel_factory;
  std::shared_ptr<detail::AppInner> app_inner;

  App app() const;

  // The calling webview as a window; "current webview is not a WebviewWindow"
  // when it is none.
  Result<Window> window() const;

  // A required argument. Errors: "invalid args `{key}` for command `{command}`: {message}",
  // the message being the reader's, or "command {command} missing required key {key}"
  // when the key is absent.
  template <class T>
  Result<T> arg(std::string_view key) const {
    auto value = lookup(key);
    if (!value) return arg_error(key, "command " + command + " missing required key " + std::string(key));
    auto r = FromJson<T>::read(*value);
    if (!r) return arg_error(key, r.error().message);
    return r;
  }

  // An optional argument: absent or null is none.
  template <class T>
  Result<std::optional<T>> optional_arg(std::string_view key) const {
    auto value = lookup(key);
    if (!value || value->is_null()) return std::optional<T>{};
    auto r = FromJson<T>::read(*value);
    if (!r) return arg_error(key, r.error().message);
    return std::optional<T>(std::move(r).value());
  }

  // A channel argument (`{"$channel": id}`).
  Result<Channel> channel_arg(std::string_view key) const;

  Error arg_error(std::string_view key, const std::string& message) const;

 private:
  const nlohmann::json* lookup(std::string_view key) const;
};

// ---------------------------------------------------------------- reading several arguments

// What `read_args` reads, one argument each.
namespace args {

template <class T>
struct Required {
  using Value = T;
  std::string_view key;
  Result<T> read(const Invoke& invoke) const { return invoke.arg<T>(key); }
};

template <class T>
struct Optional {
  using Value = std::optional<T>;
  std::string_view key;
  Result<std::optional<T>> read(const Invoke& invoke) const { return invoke.optional_arg<T>(key); }
};

struct ChannelOf {
  using Value = Channel;
  std::string_view key;
  Result<Channel> read(const Invoke& invoke) const { return invoke.channel_arg(key); }
};

template <class T>
constexpr Required<T> required(std::string_view key) {
  return {key};
}
template <class T>
constexpr Optional<T> optional(std::string_view key) {
  return {key};
}
constexpr ChannelOf channel(std::string_view key) { return {key}; }

}  // namespace args

// Reads the arguments in the order given and answers all of them, or the error
// of the first that fails; the ones after it are not read, so a page sees the
// same error whichever other arguments are also wrong.
template <class... Readers>
Result<std::tuple<typename Readers::Value...>> read_args(const Invoke& invoke, const Readers&... readers) {
  std::optional<Error> first_error;
  // Optional slots: a Channel has no empty state to start from.
  std::tuple<std::optional<typename Readers::Value>...> slots;
  auto read_one = [&](const auto& reader, auto& slot) {
    auto r = reader.read(invoke);
    if (!r) {
      first_error = r.error();
      return false;
    }
    slot.emplace(std::move(r).value());
    return true;
  };
  // `&&` stops at the first argument that fails.
  const bool all = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (read_one(readers, std::get<I>(slots)) && ...);
  }(std::index_sequence_for<Readers...>{});
  if (!all) return *std::move(first_error);
  return std::apply([](auto&... slot) { return std::tuple<typename Readers::Value...>(std::move(*slot)...); },
                    slots);
}

// The framework's argument error text.
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view message);
inline constexpr std::string_view kNotAWebviewWindow = "current webview is not a WebviewWindow";

}  // namespace fw
