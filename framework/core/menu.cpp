/*
 * Builds and edits menu trees. Every MenuItem, Submenu and Menu handle points at a shared
 * MenuNode, so copies see the same node, and containers hold their children by shared pointer. One
 * process-wide mutex guards all ids, texts, enabled flags, accelerators and child lists; every
 * reader and writer of these takes it. Insertion refuses cycles and nodes that already sit in a
 * menu, and removal clears that mark so the item can be placed again. Predefined items take their
 * id, text and accelerator from a fixed table, and default_menu assembles six standard submenus
 * from them.
 */
#include "framework/core/menu.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <mutex>

#include "framework/core/app.hpp"

namespace fw {

namespace detail {
struct MenuNode {
  MenuItem::Kind kind = MenuItem::Kind::Normal;
  std::string id;
  std::string text;
  bool enabled = true;
  std::optional<std::string> accelerator;
  std::optional<PredefinedItem> predefined;
  std::vector<std::shared_ptr<MenuNode>> children;
  // Set only by insert and cleared only by remove_at, so a node sits in at most one container at a
  // time.
  bool attached = false;  // sits in a menu
};
}  // namespace detail

namespace {
// Menus change rarely; one lock for all of them keeps moves between menus simple.
std::mutex& menu_mutex() {
  // A function-local static, constructed on first use and shared by every menu in the process.
  static std::mutex m;
  return m;
}

struct PredefinedInfo {
  PredefinedItem item;
  std::string_view id;
  std::string_view text;  // "{}" stands for the product name
  std::string_view accelerator;
};

// info() indexes this table by the enum's numeric value, so entries must stay in PredefinedItem
// order and the size must match the enumerator count.
constexpr std::array<PredefinedInfo, 18> kPredefined{{
    {PredefinedItem::About, "about-app", "About {}", ""},
    {PredefinedItem::Separator, "separator", "", ""},
    {PredefinedItem::Services, "services", "Services", ""},
    {PredefinedItem::Hide, "hide", "Hide {}", "CmdOrCtrl+H"},
    {PredefinedItem::HideOthers, "hide-others", "Hide Others", "CmdOrCtrl+Alt+H"},
    {PredefinedItem::ShowAll, "show-all", "Show All", ""},
    {PredefinedItem::Quit, "quit", "Quit {}", "CmdOrCtrl+Q"},
    {PredefinedItem::CloseWindow, "close-window", "Close Window", "CmdOrCtrl+W"},
    {PredefinedItem::Undo, "undo", "Undo", "CmdOrCtrl+Z"},
    {PredefinedItem::Redo, "redo", "Redo", "CmdOrCtrl+Shift+Z"},
    {PredefinedItem::Cut, "cut", "Cut", "CmdOrCtrl+X"},
    {PredefinedItem::Copy, "copy", "Copy", "CmdOrCtrl+C"},
    {PredefinedItem::Paste, "paste", "Paste", "CmdOrCtrl+V"},
    {PredefinedItem::SelectAll, "select-all", "Select All", "CmdOrCtrl+A"},
    {PredefinedItem::Fullscreen, "fullscreen", "Toggle Full Screen", "Ctrl+CmdOrCtrl+F"},
    {PredefinedItem::Minimize, "minimize", "Minimize", "CmdOrCtrl+M"},
    {PredefinedItem::Maximize, "zoom", "Zoom", ""},
    {PredefinedItem::BringAllToFront, "bring-all-to-front", "Bring All to Front", ""},
}};

const PredefinedInfo& info(PredefinedItem item) {
  return kPredefined[static_cast<std::size_t>(item)];
}

// Replaces only the first "{}". For example, with_product("Quit {}", "App") gives "Quit App"; text
// without "{}" is returned unchanged.
std::string with_product(std::string_view text, std::string_view product) {
  std::string out(text);
  if (auto pos = out.find("{}"); pos != std::string::npos) out.replace(pos, 2, product);
  return out;
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  // The cast to unsigned char is needed because std::tolower on a negative char value is
  // undefined.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Modifiers, each at most once, then exactly one key.
bool valid_accelerator(std::string_view text) {
  static constexpr std::array<std::string_view, 12> kModifiers{
      "CmdOrCtrl", "CommandOrControl", "Cmd", "Command", "Super", "Ctrl",
      "Control",   "Alt",              "Option", "Shift", "Meta", "CmdOrControl"};
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Splits on '+'. "Ctrl+Shift+K" gives Ctrl, Shift, K. "Ctrl++" gives Ctrl, then "+" once the '+'
  // that starts a part is also the last character. "Ctrl+" ends with an empty part, which is
  // rejected below.
  while (true) {
    auto plus = text.find('+', start);
    // A lone "+" key at the end ("Ctrl++") is written as an empty part followed by "+".
    if (plus == std::string_view::npos) {
      parts.push_back(text.substr(start));
      break;
    }
    if (plus == start && plus + 1 == text.size()) {
      parts.push_back("+");
      break;
    }
    parts.push_back(text.substr(start, plus - start));
    start = plus + 1;
  }
  if (parts.empty()) return false;
  std::vector<std::string_view> seen;
  // Every part except the last must be a known modifier, matched case-insensitively, and none may
  // repeat, so "ctrl+Ctrl+A" fails. Synonyms such as Ctrl and Control are different strings, so
  // both may appear together.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto p = parts[i];
    bool is_modifier = std::any_of(kModifiers.begin(), kModifiers.end(),
                                   [&](std::string_view m) { return equals_ignore_case(m, p); });
    if (!is_modifier) return false;
    for (auto s : seen)
      if (equals_ignore_case(s, p)) return false;
    seen.push_back(p);
  }
  auto key = parts.back();
  if (key.empty()) return false;
  // A single-character key is accepted if it is printable and not a space, so "+", "a" and "F"
  // pass while " " fails.
  if (key.size() == 1) return std::isgraph(static_cast<unsigned char>(key[0])) != 0;
  static constexpr std::array<std::string_view, 22> kNamed{
      "Space", "Enter", "Return", "Tab",  "Backspace", "Delete", "Escape", "Esc",
      "Up",    "Down",  "Left",   "Right", "Home",     "End",    "PageUp", "PageDown",
      "Insert", "Plus", "Minus",  "Comma", "Period",   "Slash"};
  if (std::any_of(kNamed.begin(), kNamed.end(), [&](std::string_view n) { return equals_ignore_case(n, key); }))
    return true;
  // Function keys F1 to F24.
  if ((key[0] == 'F' || key[0] == 'f') && key.size() <= 3 &&
      std::all_of(key.begin() + 1, key.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    int n = std::stoi(std::string(key.substr(1)));
    return n >= 1 && n <= 24;
  }
  return false;
}

std::shared_ptr<detail::MenuNode> make_node(MenuItem::Kind kind, std::string id, std::string text) {
  auto node = std::make_shared<detail::MenuNode>();
  node->kind = kind;
  node->id = std::move(id);
  node->text = std::move(text);
  return node;
}

// Recurses through submenus, writing "items" only for them. Separators get their own kind, and
// "accelerator" appears only when one is set.
nlohmann::json node_json(const detail::MenuNode& node) {
  nlohmann::json j = {{"id", node.id}, {"label", node.text}, {"enabled", node.enabled}};
  switch (node.kind) {
    case MenuItem::Kind::Normal:
      j["kind"] = "item";
      break;
    case MenuItem::Kind::Predefined:
      j["kind"] = node.predefined == PredefinedItem::Separator ? "separator" : "predefined";
      break;
    case MenuItem::Kind::Submenu:
      j["kind"] = "submenu";
      break;
  }
  if (node.accelerator) j["accelerator"] = *node.accelerator;
  if (node.kind == MenuItem::Kind::Submenu) {
    j["items"] = nlohmann::json::array();
    for (auto& c : node.children) j["items"].push_back(node_json(*c));
  }
  return j;
}

// Whether `node` is `root` or lies anywhere below it (under the menu lock).
bool holds(const detail::MenuNode& root, const detail::MenuNode* node) {
  if (&root == node) return true;
  for (auto& c : root.children)
    if (holds(*c, node)) return true;
  return false;
}

// Searches depth-first in child order, and the first match wins when ids repeat. Separators are
// skipped because they all share one id from the table. The starting node itself is never
// compared.
std::optional<MenuItem> find_in(const std::shared_ptr<detail::MenuNode>& node, std::string_view id) {
  for (auto& c : node->children) {
    if (c->id == id && !(c->kind == MenuItem::Kind::Predefined && c->predefined == PredefinedItem::Separator))
      return MenuItem(c);
    if (c->kind == MenuItem::Kind::Submenu)
      if (auto found = find_in(c, id)) return found;
  }
  return std::nullopt;
}
}  // namespace

std::string_view predefined_id(PredefinedItem item) { return info(item).id; }

// ---------------------------------------------------------------- items

Result<MenuItem> MenuItem::with_id(std::string id, std::string text, bool enabled,
                                   std::optional<std::string> accelerator) {
  // An empty id is rejected, and the accelerator is checked before any node is built; the text may
  // be empty.
  if (id.empty()) return make_error("a menu item needs an id");
  if (accelerator && !valid_accelerator(*accelerator))
    return make_error("invalid accelerator `" + *accelerator + "` for menu item `" + id + "`");
  auto node = make_node(Kind::Normal, std::move(id), std::move(text));
  node->enabled = enabled;
  node->accelerator = std::move(accelerator);
  return MenuItem(node);
}

// Custom text replaces the table text, but the accelerator always comes from the table and is not
// checked.
MenuItem MenuItem::predefined(PredefinedItem item, std::optional<std::string> text) {
  const auto& i = info(item);
  auto node = make_node(Kind::Predefined, std::string(i.id), text ? *text : std::string(i.text));
  node->predefined = item;
  if (!i.accelerator.empty()) node->accelerator = std::string(i.accelerator);
  return MenuItem(node);
}

// Kind and predefined item are read without the lock because nothing in this file changes them
// after the node is built.
MenuItem::Kind MenuItem::kind() const { return node_->kind; }
std::string MenuItem::id() const {
  std::lock_guard lock(menu_mutex());
  return node_->id;
}
std::string MenuItem::text() const {
  std::lock_guard lock(menu_mutex());
  return node_->text;
}
bool MenuItem::enabled() const {
  std::lock_guard lock(menu_mutex());
  return node_->enabled;
}
std::optional<std::string> MenuItem::accelerator() const {
  std::lock_guard lock(menu_mutex());
  return node_->accelerator;
}
std::optional<PredefinedItem> MenuItem::predefined_item() const { return node_->predefined; }
void MenuItem::set_text(std::string text) const {
  std::lock_guard lock(menu_mutex());
  node_->text = std::move(text);
}
void MenuItem::set_enabled(bool enabled) const {
  std::lock_guard lock(menu_mutex());
  node_->enabled = enabled;
}
// Shares the node, so edits through the Submenu change this same tree.
std::optional<Submenu> MenuItem::as_submenu() const {
  if (node_->kind != Kind::Submenu) return std::nullopt;
  return Submenu(node_);
}

// ---------------------------------------------------------------- containers

std::vector<MenuItem> MenuContainer::items() const {
  std::lock_guard lock(menu_mutex());
  std::vector<MenuItem> out;
  for (auto& c : node_->children) out.emplace_back(c);
  return out;
}

// The count is read under one lock, which is released before insert takes it again, because
// std::mutex is not recursive.
Result<void> MenuContainer::append(const MenuItem& item) const {
  std::size_t count;
  {
    std::lock_guard lock(menu_mutex());
    count = node_->children.size();
  }
  return insert(item, count);
}

// Checks run in order: cycle, already attached, then position, where position equals the child
// count for an append. A menu with 2 items accepts positions 0 to 2.
Result<void> MenuContainer::insert(const MenuItem& item, std::size_t position) const {
  std::lock_guard lock(menu_mutex());
  const auto& child = item.node();
  // Also indirectly: a submenu placed inside its own submenu would make every
  // walk of the tree (finding an item, describing the menu) endless.
  if (holds(*child, node_.get())) return make_error("a menu cannot contain itself");
  if (child->attached) return make_error("menu item `" + child->id + "` already sits in a menu");
  if (position > node_->children.size())
    return make_error("cannot insert at position " + std::to_string(position) + " of a menu with " +
                      std::to_string(node_->children.size()) + " items");
  node_->children.insert(node_->children.begin() + static_cast<std::ptrdiff_t>(position), child);
  child->attached = true;
  return {};
}

// Returns the detached item so it can be inserted elsewhere.
Result<MenuItem> MenuContainer::remove_at(std::size_t position) const {
  std::lock_guard lock(menu_mutex());
  if (position >= node_->children.size())
    return make_error("no menu item at position " + std::to_string(position));
  auto child = node_->children[position];
  node_->children.erase(node_->children.begin() + static_cast<std::ptrdiff_t>(position));
  child->attached = false;
  return MenuItem(child);
}

std::optional<MenuItem> MenuContainer::find(std::string_view id) const {
  std::lock_guard lock(menu_mutex());
  return find_in(node_, id);
}

// Describes only the children, as an array; the root node itself does not appear.
nlohmann::json MenuContainer::to_json() const {
  std::lock_guard lock(menu_mutex());
  auto j = nlohmann::json::array();
  for (auto& c : node_->children) j.push_back(node_json(*c));
  return j;
}

Result<Submenu> Submenu::with_id(std::string id, std::string text, bool enabled) {
  if (id.empty()) return make_error("a submenu needs an id");
  auto node = make_node(MenuItem::Kind::Submenu, std::move(id), std::move(text));
  node->enabled = enabled;
  return Submenu(node);
}
std::string Submenu::id() const {
  std::lock_guard lock(menu_mutex());
  return node_->id;
}
std::string Submenu::text() const {
  std::lock_guard lock(menu_mutex());
  return node_->text;
}

// The root is a Submenu-kind node with id "menu" and empty text, used only as the container of the
// top-level items.
Menu::Menu() : MenuContainer(make_node(MenuItem::Kind::Submenu, "menu", "")) {}

Result<Menu> Menu::default_menu(const App& app) { return default_menu(app.config().product_name); }

Result<Menu> Menu::default_menu(std::string_view product) {
  auto predefined = [&](PredefinedItem item) {
    return MenuItem::predefined(item, with_product(info(item).text, product));
  };
  auto submenu = [&](std::string id, std::string text, std::initializer_list<PredefinedItem> items) {
    // value() cannot fail here because every id passed is non-empty.
    auto s = Submenu::with_id(std::move(id), std::move(text)).value();
    // The append result is discarded because each item is a fresh, unattached node that cannot
    // contain the submenu.
    for (auto item : items) (void)s.append(predefined(item));
    return s;
  };
  using P = PredefinedItem;
  Menu menu;
  const std::array<Submenu, 6> subs{
      submenu("app", std::string(product),
              {P::About, P::Separator, P::Services, P::Separator, P::Hide, P::HideOthers, P::ShowAll,
               P::Separator, P::Quit}),
      submenu("file", "File", {P::CloseWindow}),
      submenu("edit", "Edit", {P::Undo, P::Redo, P::Separator, P::Cut, P::Copy, P::Paste, P::SelectAll}),
      submenu("view", "View", {P::Fullscreen}),
      submenu("window", "Window", {P::Minimize, P::Maximize, P::Separator, P::CloseWindow}),
      submenu("help", "Help", {}),
  };
  for (auto& s : subs) {
    // Each submenu is a fresh node, so these appends are not expected to fail; if one does, its
    // error is returned instead of a partial menu.
    auto r = menu.append(s.as_item());
    if (!r) return r.error();
  }
  return menu;
}

}  // namespace fw
