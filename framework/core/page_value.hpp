// What the app sends to its pages.
#pragma once

#include <nlohmann/json.hpp>

namespace fw {

// A value on its way to a page (a reply, a channel message, an event payload).
// Its object members keep the order they were written in: several messages have
// a documented member order ("kind" first, "state" first), and a value built
// from an ordinary json keeps that value's (sorted) order.
using PageValue = nlohmann::ordered_json;

}  // namespace fw
