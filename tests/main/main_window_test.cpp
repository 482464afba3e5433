/*
 * Tests the main window. falls_short_of_minimum is checked over physical sizes and scale factors,
 * and the page-load check over restoring, centring and showing a window that is too small. Further
 * tests cover showing and badging with and without a window, app_data_file's handling of its
 * directory, and the outcomes run_on_thread_with_stack reports. Tests with a running app change
 * windows only through on_main, so the calls run on the loop thread, and then read the runtime's
 * WindowRecord.
 */
#include "src/main/main_window.hpp"

#include <cmath>
#include <limits>

#include <sys/stat.h>

#include "app_fixture.hpp"
#include "src/main/app_main.hpp"

namespace {

using testing_app::AppFixture;

// The cases put the minimum at 960x600 logical. 1919x1200 at scale 2 is 959.5 wide, so short,
// while 1440x900 at 1.5 is exactly 960x600, so not short. Scale 0 and NaN count as short; the
// largest u32 at scale 1 does not.
TEST(MinimumSize, LogicalSizeIsPhysicalOverScale) {
  struct Case {
    fw::PhysicalSize physical;
    double scale;
    bool short_;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {{959, 700}, 1, true},     {{960, 599}, 1, true},    {{960, 600}, 1, false},
      {{2560, 1640}, 2, false},  {{1919, 1200}, 2, true},  {{1920, 1199}, 2, true},
      {{1920, 1200}, 2, false},  {{0, 0}, 0, true},        {{1280, 820}, nan, true},
      {{1440, 900}, 1.5, false}, {{1439, 900}, 1.5, true}, {{4294967295u, 4294967295u}, 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resident::falls_short_of_minimum(c.physical, c.scale), c.short_)
        << c.physical.width << "x" << c.physical.height << " @" << c.scale;
  }
}

class MainWindow : public AppFixture {};

TEST_F(MainWindow, FinishedLoadRestoresTheDefaultSizeWhenTooSmall) {
  start();
  // Sends a page-load event for the main window through the runtime, on the loop thread.
  auto load = [&](fw::PageLoadEvent event) {
    on_main([&] { (void)runtime().page_load("main", "local://localhost/index.html", event); });
  };
  auto w = app().get_window("main");
  ASSERT_TRUE(w);
  // Where the window stands when centred at its default size.
  on_main([&] {
    (void)w->set_size(fw::LogicalSize{1280, 820});
    (void)w->center();
  });
  // The position after centring at 1280x820, the default size; it later shows that centring came
  // after the resize.
  const auto centred = main_window().position;

  on_main([&] {
    (void)w->set_size(fw::LogicalSize{959, 700});
    (void)w->set_position(fw::LogicalPosition{5, 5});
  });
  // Started leaves the size alone and the window hidden; only Finished checks the size.
  load(fw::PageLoadEvent::Started);
  EXPECT_EQ(main_window().inner_size, (fw::LogicalSize{959, 700}));
  EXPECT_FALSE(main_window().visible);
  // 959 is short of 960 wide, so Finished restores 1280x820, centres the window and shows it.
  load(fw::PageLoadEvent::Finished);
  EXPECT_EQ(main_window().inner_size, (fw::LogicalSize{1280, 820}));
  EXPECT_TRUE(main_window().centered);
  // Centred once resized, not before.
  EXPECT_EQ(main_window().position, centred);
  EXPECT_TRUE(main_window().visible);

  // Exactly 960x600 is not short: the size is kept and the window is not centred.
  on_main([&] { (void)w->set_size(fw::LogicalSize{960, 600}); });
  on_main([&] { (void)w->set_position(fw::LogicalPosition{5, 5}); });
  load(fw::PageLoadEvent::Finished);
  EXPECT_EQ(main_window().inner_size, (fw::LogicalSize{960, 600}));
  EXPECT_FALSE(main_window().centered);

  // At scale 2 the same logical size is twice the pixels.
  runtime().set_scale_factor("main", 2);
  load(fw::PageLoadEvent::Finished);
  EXPECT_EQ(main_window().inner_size, (fw::LogicalSize{960, 600}));
}

// With the window destroyed, show_main_window only clears StartHidden and makes no window, and
// set_main_badge does nothing.
TEST_F(MainWindow, ShowBeforeTheWindowExistsOnlyClearsTheFlag) {
  start();
  on_main([&] { (void)app().get_window("main")->destroy(); });
  app().state<resident::StartHidden>().flag.store(true);
  resident::show_main_window(app());
  EXPECT_FALSE(app().state<resident::StartHidden>().flag.load());
  EXPECT_FALSE(runtime().window("main").has_value());
  resident::set_main_badge(app(), 3);  // no window: nothing to do, nothing fails
}

TEST_F(MainWindow, ShowUnminimizesAndFocuses) {
  start();
  auto w = app().get_window("main");
  on_main([&] {
    (void)w->show();
    (void)w->minimize();
  });
  EXPECT_TRUE(main_window().minimized);
  // Called from another thread; the empty on_main that follows lets the loop thread run once more
  // before the record is read.
  std::thread([&] { resident::show_main_window(app()); }).join();
  on_main([] {});
  auto record = main_window();
  EXPECT_TRUE(record.visible);
  EXPECT_FALSE(record.minimized);
  EXPECT_TRUE(record.focused);
  using K = fw::WindowMessageKind;
  // The last three messages must be show, unminimize and focus, in that order.
  const std::vector<K> tail(record.messages.end() - 3, record.messages.end());
  EXPECT_EQ(tail, (std::vector<K>{K::Show, K::Unminimize, K::SetFocus}));
}

TEST_F(MainWindow, DataFileCreatesItsDirectory) {
  start();
  std::filesystem::remove_all(data_dir());  // setup made it already
  // app_data_file makes the directory again but not the file itself.
  auto path = resident::app_data_file(app(), "theme");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, data_dir() / "theme");
  EXPECT_TRUE(std::filesystem::is_directory(data_dir()));
  EXPECT_FALSE(std::filesystem::exists(*path));
}

TEST_F(MainWindow, DataFileIsNoneWhenTheDirectoryCannotBeMade) {
  start();
  std::filesystem::remove_all(data_dir());
  // A plain file where the directory belongs makes app_data_file answer none.
  std::ofstream(data_dir()) << "a file where the directory belongs";
  EXPECT_FALSE(resident::app_data_file(app(), "theme"));
}

TEST(ContextThread, RunsWithTheRequestedStack) {
  std::size_t seen = 0;
  auto run = ostrel::run_on_thread_with_stack(ostrel::kContextStackSize, [&] {
    pthread_attr_t attr;
    // pthread_getattr_np reads the running thread's attributes, and from them the stack size it
    // was given.
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    ASSERT_EQ(pthread_attr_getstacksize(&attr, &seen), 0);
    pthread_attr_destroy(&attr);
  });
  EXPECT_EQ(run.outcome, ostrel::ThreadOutcome::Finished);
  // The context is built on a stack of 8 MiB.
  EXPECT_GE(seen, std::size_t{8'388'608});
}

// A fw::panic inside the body is reported as Panicked. A stack of 2^62 bytes cannot start and
// reports NotStarted with an error text.
TEST(ContextThread, ReportsAPanicAndAThreadThatCannotStart) {
  auto panicked = ostrel::run_on_thread_with_stack(ostrel::kContextStackSize, [] { fw::panic("boom"); });
  EXPECT_EQ(panicked.outcome, ostrel::ThreadOutcome::Panicked);

  auto impossible = ostrel::run_on_thread_with_stack(std::size_t{1} << 62, [] {});
  EXPECT_EQ(impossible.outcome, ostrel::ThreadOutcome::NotStarted);
  EXPECT_FALSE(impossible.error.empty());
}

}  // namespace
