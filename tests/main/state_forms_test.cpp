// The JSON forms of the status records the page reads: exact texts, "state"
// first, written without spaces.
#include <gtest/gtest.h>

#include "src/executor/status.hpp"
#include "src/updates/status.hpp"

namespace {

// Each case pairs a status with its exact text, so field order, the missing spaces and the values
// are all checked at once.
TEST(ExecutorStatusJson, EveryVariant) {
  using S = executor::ExecutorStatus;
  // A Fetching with no percent writes an explicit null, while 0 and 100 write numbers, so an empty
  // percent is never confused with zero.
  const std::pair<S, const char*> cases[] = {
      {{S::Idle{}}, R"({"state":"idle"})"},
      {{S::Fetching{}}, R"({"state":"fetching","percent":null})"},
      {{S::Fetching{0}}, R"({"state":"fetching","percent":0})"},
      {{S::Fetching{100}}, R"({"state":"fetching","percent":100})"},
      {{S::Ready{}}, R"({"state":"ready"})"},
      {{S::Failed{}}, R"({"state":"failed"})"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(executor::executor_status_json(status), text);
}

TEST(UpdateStatusJson, EveryVariant) {
  using S = updates::UpdateStatus;
  // The Ready case puts a quote in the version, which must come out escaped as \" inside the JSON
  // string.
  const std::pair<S, const char*> cases[] = {
      {{S::Idle{}}, R"({"state":"idle"})"},
      {{S::Checking{}}, R"({"state":"checking"})"},
      {{S::Latest{}}, R"({"state":"latest"})"},
      {{S::Downloading{"0.1.174"}}, R"({"state":"downloading","version":"0.1.174"})"},
      {{S::Ready{"1.0.0-rc.1+\"b\""}}, R"({"state":"ready","version":"1.0.0-rc.1+\"b\""})"},
      {{S::Failed{}}, R"({"state":"failed"})"},
      {{S::InstallFailed{}}, R"({"state":"install-failed"})"},
  };
  for (const auto& [status, text] : cases) {
    EXPECT_EQ(updates::serialize_update_status(status), text);
    // The reply form need only parse to the same JSON as the text; only serialize_update_status is
    // held to the exact bytes.
    EXPECT_EQ(updates::update_status_reply(status), nlohmann::json::parse(text));
  }
}

}  // namespace
