// The app menu: setting it, and what a click on one of its items does.
#include "framework/core/app.hpp"

#include "framework/core/detail/app_inner.hpp"

namespace fw {

namespace detail {

// If any run-event handler prevents the exit request, each plugin is told and the loop keeps
// running. Otherwise the loop ends with code 0.
void user_quit(const std::shared_ptr<AppInner>& inner) {
  RunEvent::ExitRequested request;
  deliver_run_event(inner, RunEvent{request});
  if (request.api.prevented()) {
    App app(inner);
    for (auto& p : inner->plugins) p->on_exit_prevented(app);
    return;
  }
  end_loop(inner, 0, true);
}

void handle_menu_click(const std::shared_ptr<AppInner>& inner, const std::string& id) {
  App app(inner);
  // App::menu returns a copy taken under menu_mutex, so the click is handled without that lock
  // held.
  auto menu = app.menu();
  auto item = menu ? menu->find(id) : std::nullopt;
  // Clicks on disabled items are dropped. An id the menu does not know falls through to menu_hook.
  if (item && !item->enabled()) return;
  if (item && item->kind() == MenuItem::Kind::Predefined) {
    // Picks the first window whose focus query succeeds and answers true. Windows whose query
    // fails are skipped.
    auto focused = [&]() -> std::optional<Window> {
      for (auto& w : app.windows())
        if (auto f = w.is_focused(); f && *f) return w;
      return std::nullopt;
    };
    switch (*item->predefined_item()) {
      case PredefinedItem::Quit:
        user_quit(inner);
        break;
      case PredefinedItem::Hide:
        for (auto& w : app.windows()) (void)w.hide();
        break;
      case PredefinedItem::CloseWindow:
        if (auto w = focused()) (void)w->close();
        break;
      case PredefinedItem::Minimize:
        if (auto w = focused()) (void)w->minimize();
        break;
      case PredefinedItem::Maximize:
        if (auto w = focused()) {
          auto m = w->is_maximized();
          // Toggles the maximised state; if the query fails, nothing is done.
          if (m) (void)(*m ? w->unmaximize() : w->maximize());
        }
        break;
      default:
        break;  // the system's own actions; nothing to do here
    }
    return;
  }
  // Custom items and unknown ids reach menu_hook. Predefined items never do.
  if (inner->menu_hook) inner->menu_hook(app, id);
}

}  // namespace detail

Result<void> App::set_menu(const Menu& menu) const {
  {
    std::lock_guard lock(inner_->menu_mutex);
    // The menu is stored before the main-thread call, so App::menu already returns it before the
    // runtime applies it.
    inner_->menu = menu;
  }
  auto inner = inner_;
  // The lambda holds its own shared_ptr copy, which keeps AppInner alive until the task runs.
  return run_on_main_thread([inner, menu] { inner->runtime->set_menu(menu); });
}

std::optional<Menu> App::menu() const {
  std::lock_guard lock(inner_->menu_mutex);
  return inner_->menu;
}

}  // namespace fw
