// Checks of JSON answers that a missing member cannot pass.
#pragma once

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace test_support {

// `object` has the member `key`, and it is null. Reading a missing member with
// [] of a json that is not const adds it as null, so a check such as
// `EXPECT_EQ(answer["ok"], nullptr)` also passes for an answer that carries an
// error instead.
inline ::testing::AssertionResult has_null(const nlohmann::json& object, const std::string& key) {
  if (object.is_object() && object.contains(key) && object.at(key).is_null()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no null \"" << key << "\" in " << object.dump();
}

// An answer of the automation socket whose value is null.
inline ::testing::AssertionResult answered_null(const nlohmann::json& answer) { return has_null(answer, "ok"); }

}  // namespace test_support
