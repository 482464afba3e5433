// The system-opener plugin: the page commands opener|open_url, open_path and
// reveal_item_in_dir, each held to the scope its permission grants.
#pragma once

#include <string>
#include <string_view>

#include "framework/core/app.hpp"
#include "framework/plugins/opener.hpp"

namespace fw::plugins {

class OpenerPlugin : public fw::Plugin {
 public:
  explicit OpenerPlugin(opener::Opener opener = opener::Opener()) : opener_(std::move(opener)) {}

  std::string name() const override { return std::string(opener::kPluginName); }
  bool on_invoke(Invoke& invoke, std::string_view command) override;

  // For the app's own use, outside any page's scope.
  const opener::Opener& opener() const { return opener_; }

  static std::string_view page_script();

 private:
  opener::Opener opener_;
};

}  // namespace fw::plugins
