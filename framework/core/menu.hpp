// Menus: items with an id, a label, an enabled flag and an optional accelerator;
// submenus; the framework's predefined items; the default app menu.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/core/result.hpp"

namespace fw {

class App;

// Items whose behaviour the framework provides (on macOS the system's own
// actions). A click on one is handled by the framework and never reaches the
// menu hook.
enum class PredefinedItem {
  About,
  Separator,
  Services,
  Hide,
  HideOthers,
  ShowAll,
  Quit,
  CloseWindow,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  Fullscreen,
  Minimize,
  Maximize,
  BringAllToFront,
};

namespace detail {
struct MenuNode;
}

class Submenu;

// A handle to one menu entry: a plain item, a predefined item or a submenu.
// Handles are cheap to copy; menus may be changed from any thread.
class MenuItem {
 public:
  enum class Kind { Normal, Predefined, Submenu };

  // A plain item. Fails when the id is empty or the accelerator cannot be read
  // (modifiers such as "CmdOrCtrl", "Shift", "Alt" joined with "+" before one key).
  static Result<MenuItem> with_id(std::string id, std::string text, bool enabled,
                                  std::optional<std::string> accelerator = std::nullopt);
  // A predefined item; `text` replaces its default label when given.
  static MenuItem predefined(PredefinedItem item, std::optional<std::string> text = std::nullopt);

  Kind kind() const;
  std::string id() const;
  std::string text() const;
  bool enabled() const;
  std::optional<std::string> accelerator() const;
  std::optional<PredefinedItem> predefined_item() const;
  void set_text(std::string text) const;
  void set_enabled(bool enabled) const;

  std::optional<Submenu> as_submenu() const;

  explicit MenuItem(std::shared_ptr<detail::MenuNode> node) : node_(std::move(node)) {}
  const std::shared_ptr<detail::MenuNode>& node() const { return node_; }

 private:
  std::shared_ptr<detail::MenuNode> node_;
};

// Operations shared by menus and submenus: a list of items.
class MenuContainer {
 public:
  std::vector<MenuItem> items() const;
  Result<void> append(const MenuItem& item) const;
  // Inserts at `position` (0 to the item count). Fails beyond the end, or when the
  // item already sits in a menu.
  Result<void> insert(const MenuItem& item, std::size_t position) const;
  // Removes and answers the item at `position`; fails when there is none.
  Result<MenuItem> remove_at(std::size_t position) const;
  // Finds an item by id anywhere below this container.
  std::optional<MenuItem> find(std::string_view id) const;

  // The tree of ids and labels: [{"id","label","kind","enabled",("accelerator"),("items")}].
  nlohmann::json to_json() const;

  const std::shared_ptr<detail::MenuNode>& node() const { return node_; }

 protected:
  explicit MenuContainer(std::shared_ptr<detail::MenuNode> node) : node_(std::move(node)) {}
  std::shared_ptr<detail::MenuNode> node_;
};

class Submenu : public MenuContainer {
 public:
  static Result<Submenu> with_id(std::string id, std::string text, bool enabled = true);
  MenuItem as_item() const { return MenuItem(node_); }
  std::string id() const;
  std::string text() const;

  explicit Submenu(std::shared_ptr<detail::MenuNode> node) : MenuContainer(std::move(node)) {}
};

class Menu : public MenuContainer {
 public:
  Menu();
  // The framework's default menu. Its first item is the application submenu
  // (About, Services, Hide, Hide Others, Show All, Quit), followed by File, Edit,
  // View, Window and Help.
  static Result<Menu> default_menu(const App& app);
  static Result<Menu> default_menu(std::string_view product_name);

  explicit Menu(std::shared_ptr<detail::MenuNode> node) : MenuContainer(std::move(node)) {}
};

// The ids the default menu gives to its predefined items, e.g. "quit".
std::string_view predefined_id(PredefinedItem item);

}  // namespace fw
