// The builder: collects the runtime, plugins, state and hooks, then makes the app.
#include "framework/core/app.hpp"

#include "framework/core/detail/app_inner.hpp"
#include "util/file.hpp"

namespace fw {

struct Builder::Impl {
  std::shared_ptr<Runtime> runtime;
  std::vector<std::shared_ptr<Plugin>> plugins;
  std::vector<detail::ManagedState> states;
  std::vector<std::string> refused;
  CommandHook command_hook;
  MenuHook menu_hook;
  WindowEventHook window_event_hook;
  SetupHook setup_hook;
  std::vector<std::string> launch_args;
  std::filesystem::path executable;
  std::function<void()> exit_hook;
};

namespace {
// Read with plain system calls: a stream here would be the process's first,
// and setting up the stream library's locale costs a tenth of a millisecond
// of start-up before anything else needs it.
// The command line is read up to 8 MiB: the kernel keeps a process's
// arguments and environment together under 6 MiB, so this bound is never met
// by a real launch, yet it bounds the read. A line over it reads as none.
constexpr std::size_t kCommandLineLimit = std::size_t{8} << 20;

std::vector<std::string> own_launch_args() {
  auto read = util::read_file("/proc/self/cmdline", kCommandLineLimit);
  const std::string all = read ? std::move(*read) : std::string();
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}
}  // namespace

Builder::Builder() : impl_(std::make_unique<Impl>()) {
  std::error_code ec;
  impl_->executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  impl_->launch_args = own_launch_args();
}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::runtime(std::shared_ptr<Runtime> runtime) {
  impl_->runtime = std::move(runtime);
  return *this;
}
Builder& Builder::plugin(std::shared_ptr<Plugin> plugin) {
  impl_->plugins.push_back(std::move(plugin));
  return *this;
}
bool Builder::add_state(detail::ManagedState state) {
  for (auto& s : impl_->states) {
    if (s.type == state.type) {
      impl_->refused.push_back(detail::demangle(state.type_name.c_str()));
      return false;
    }
  }
  impl_->states.push_back(std::move(state));
  return true;
}
Builder& Builder::on_page_command(CommandHook hook) {
  impl_->command_hook = std::move(hook);
  return *this;
}
Builder& Builder::on_menu_event(MenuHook hook) {
  impl_->menu_hook = std::move(hook);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHook hook) {
  impl_->window_event_hook = std::move(hook);
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  impl_->setup_hook = std::move(hook);
  return *this;
}
Builder& Builder::launch_args(std::vector<std::string> args) {
  impl_->launch_args = std::move(args);
  return *this;
}
Builder& Builder::restart_executable(std::filesystem::path path) {
  impl_->executable = std::move(path);
  return *this;
}

Builder& Builder::exit_hook(std::function<void()> hook) {
  impl_->exit_hook = std::move(hook);
  return *this;
}

Result<App> Builder::build(Context context) {
  if (!impl_->runtime) return make_error("no runtime was given to the app builder");
  if (!impl_->refused.empty())
    return make_error("state of type `" + impl_->refused.front() + "` is already managed");
  auto inner = std::make_shared<detail::AppInner>();
  try {
    inner->authority = std::make_unique<acl::Authority>(std::move(context.authority));
  } catch (const std::exception& e) {
    return make_error(std::string("the permission authority could not be built: ") + e.what());
  }
  for (auto s : context.page_scripts) inner->page_scripts.emplace_back(s);
  inner->context = std::move(context);
  inner->runtime = impl_->runtime;
  inner->proxy = impl_->runtime->proxy();
  inner->plugins = impl_->plugins;
  inner->command_hook = impl_->command_hook;
  inner->menu_hook = impl_->menu_hook;
  inner->window_event_hook = impl_->window_event_hook;
  inner->setup_hook = impl_->setup_hook;
  inner->launch_args = impl_->launch_args;
  inner->executable = impl_->executable;
  inner->exit_hook = impl_->exit_hook;
  inner->states = impl_->states;
  return App(inner);
}

}  // namespace fw
