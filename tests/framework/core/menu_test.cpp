// Menus: the default app menu, changing a submenu as the app's setup does,
// accelerators, and clicks.
#include <gtest/gtest.h>

#include "tests/framework/core/support.hpp"

namespace {

using fwtest::json;

// Ids of the container's direct children in order; submenus are not entered.
std::vector<std::string> ids(const fw::MenuContainer& c) {
  std::vector<std::string> out;
  for (auto& i : c.items()) out.push_back(i.id());
  return out;
}

TEST(DefaultMenu, FirstItemIsTheApplicationSubmenu) {
  // The name given becomes the application submenu's title and appears in the About and Quit
  // labels.
  auto menu = fw::Menu::default_menu("Demo");
  ASSERT_TRUE(menu);
  EXPECT_EQ(ids(*menu), (std::vector<std::string>{"app", "file", "edit", "view", "window", "help"}));
  auto app_menu = menu->items().at(0).as_submenu();
  ASSERT_TRUE(app_menu);
  EXPECT_EQ(app_menu->text(), "Demo");
  auto items = app_menu->items();
  EXPECT_EQ(items.front().id(), "about-app");
  EXPECT_EQ(items.front().text(), "About Demo");
  EXPECT_EQ(items.back().id(), "quit");
  EXPECT_EQ(items.back().text(), "Quit Demo");
  EXPECT_EQ(items.back().accelerator(), "CmdOrCtrl+Q");
  EXPECT_FALSE(menu->items().at(1).as_submenu()->items().empty());
}

TEST(DefaultMenu, SubmenuEditsAsSetupMakesThem) {
  // The copies edit the same items: after changes through app_menu, menu.find and to_json show
  // them.
  auto menu = *fw::Menu::default_menu("Demo");
  auto app_menu = *menu.items().at(0).as_submenu();
  auto count = app_menu.items().size();
  // remove_at answers the removed item, so its id can be checked.
  auto removed = app_menu.remove_at(0);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->id(), "about-app");
  auto about = fw::MenuItem::with_id("about", "About Demo", true);
  auto check = fw::MenuItem::with_id("check-for-updates", "Check for Updates\u2026", true);
  ASSERT_TRUE(about && check);
  ASSERT_TRUE(app_menu.insert(*about, 0));
  ASSERT_TRUE(app_menu.insert(*check, 1));
  // One item removed and two inserted, so the count grows by one.
  EXPECT_EQ(app_menu.items().size(), count + 1);
  EXPECT_EQ(ids(app_menu).at(0), "about");
  EXPECT_EQ(ids(app_menu).at(1), "check-for-updates");
  EXPECT_EQ(menu.find("check-for-updates")->text(), "Check for Updates\u2026");
  auto tree = menu.to_json();
  EXPECT_EQ(tree[0]["items"][1], (json{{"id", "check-for-updates"}, {"label", "Check for Updates\u2026"},
                                       {"enabled", true}, {"kind", "item"}}));

  // Errors: beyond the end, an item already placed, removing nothing.
  auto extra = *fw::MenuItem::with_id("x", "X", true);
  // Position size()+1 is beyond the end, so the insert fails.
  EXPECT_FALSE(app_menu.insert(extra, app_menu.items().size() + 1));
  // about already sits at position 0 of this submenu, so placing it again fails.
  EXPECT_FALSE(app_menu.insert(*about, 0));
  // remove_at(size()) names no item and fails.
  EXPECT_FALSE(app_menu.remove_at(app_menu.items().size()));
}

// A submenu inside itself, directly or further down, would make every walk of
// the tree endless: finding a clicked item, describing the menu.
TEST(MenuItems, NoSubmenuEndsUpInsideItself) {
  auto outer = *fw::Submenu::with_id("outer", "Outer");
  auto middle = *fw::Submenu::with_id("middle", "Middle");
  auto inner = *fw::Submenu::with_id("inner", "Inner");
  ASSERT_TRUE(outer.append(middle.as_item()));
  ASSERT_TRUE(middle.append(inner.as_item()));
  struct Case {
    const char* name;
    fw::Submenu into;
    fw::Submenu placed;
  };
  // Each row appends a submenu into itself or into one of its own descendants, given outer holds
  // middle and middle holds inner.
  for (const auto& c : {Case{"itself", inner, inner}, Case{"its parent", inner, middle},
                        Case{"its grandparent", inner, outer}, Case{"its parent, from the middle", middle, outer}}) {
    auto r = c.into.append(c.placed.as_item());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, "a menu cannot contain itself") << c.name;
  }
  // find searches the whole tree: inner is two levels below outer, yet it is found.
  EXPECT_FALSE(outer.find("nowhere"));
  EXPECT_EQ(outer.find("inner")->id(), "inner");
}

TEST(MenuItems, IdsAndAcceleratorsAreChecked) {
  struct Case {
    const char* accelerator;
    bool ok;
  };
  // One key, optionally after modifiers joined by +; in Ctrl++ the + is the key. Empty text, a
  // trailing +, an unknown modifier, a repeated modifier, F25 and an unknown key name all fail.
  for (auto c : {Case{"CmdOrCtrl+Q", true}, Case{"Shift+Alt+F12", true}, Case{"Ctrl+Space", true},
                 Case{"Ctrl++", true}, Case{"Q", true}, Case{"", false}, Case{"Ctrl+", false},
                 Case{"Hyper+Q", false}, Case{"Ctrl+Ctrl+Q", false}, Case{"Ctrl+F25", false},
                 Case{"Ctrl+Nonsense", false}}) {
    EXPECT_EQ(fw::MenuItem::with_id("id", "Label", true, std::string(c.accelerator)).ok(), c.ok) << c.accelerator;
  }
  // An item with an empty id is refused as well.
  EXPECT_FALSE(fw::MenuItem::with_id("", "No id", true));
}

TEST(MenuClicks, ReachTheHookWithTheIdUnlessPredefinedOrDisabled) {
  auto runtime = fwtest::quiet_runtime();
  std::vector<std::string> clicked;
  std::vector<std::string> answers;
  bool quit_requested = false;
  fw::Builder b;
  b.runtime(runtime)
      .on_menu_event([&](const fw::App&, const std::string& id) { clicked.push_back(id); })
      .setup([](fw::App& app) -> fw::Result<void> {
        // This form of default_menu takes the app rather than a name.
        auto menu = fw::Menu::default_menu(app);
        if (!menu) return menu.error();
        auto sub = *menu->items().at(0).as_submenu();
        auto about = fw::MenuItem::with_id("about", "About Demo", true);
        auto off = fw::MenuItem::with_id("off", "Disabled", false);
        if (auto r = sub.insert(*about, 0); !r) return r;
        if (auto r = sub.insert(*off, 1); !r) return r;
        return app.set_menu(*menu);
      });
  auto app = b.build(fwtest::test_context());
  ASSERT_TRUE(app);
  // Clicks on about, the disabled off, undo, an unknown id, about again and quit, each posted as
  // its own task.
  for (auto item : {"about", "off", "undo", "missing", "about", "quit"}) {
    runtime->post([&, item = std::string(item)] {
      runtime->simulate(fw::SystemInput{fw::SystemInput::MenuClick{item}},
                        [&](fw::Result<json> r) { answers.push_back(r ? "ok" : r.error().message); });
    });
  }
  // Clicking quit requests exit, ending the run with code 0.
  int code = app->run_return([&](const fw::App&, const fw::RunEvent& e) {
    if (e.as<fw::RunEvent::ExitRequested>()) quit_requested = true;
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(quit_requested);
  // Only the two about clicks reached the hook; off, undo and quit answered ok without it.
  EXPECT_EQ(clicked, (std::vector<std::string>{"about", "about"}));
  EXPECT_EQ(answers, (std::vector<std::string>{"ok", "ok", "ok", "no menu item `missing`", "ok", "ok"}));
  // The one set_menu in setup is the only menu the runtime received.
  EXPECT_EQ(runtime->menus_set(), 1u);
}

}  // namespace
