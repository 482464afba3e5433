#include "src/connect/child_process.hpp"

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <atomic>
#include <future>
#include <thread>

#include "fixture.hpp"
#include "src/connect/text.hpp"
#include "util/utf8.hpp"

namespace {

namespace asio = boost::asio;
using namespace connect_test;
using ostrel::connect::Command;
using ostrel::connect::Running;

Command sh(const std::string& script) { return Command{"/bin/sh", {"-c", script}, "/usr/bin:/bin"}; }

struct Streamed {
  ostrel::connect::RunResult<void> result;
  std::vector<std::string> lines;
  std::vector<int> percents;
};

Streamed stream(Command command, Running& running, std::function<void(const std::string&)> also = {}) {
  Streamed s;
  s.result = run([&]() -> asio::awaitable<ostrel::connect::RunResult<void>> {
    auto operation = ostrel::connect::run_streaming(
        command, running, [&](std::uint8_t p) { s.percents.push_back(p); },
        [&](std::string_view line) {
          s.lines.emplace_back(line);
          if (also) also(s.lines.back());
        });
    co_return co_await std::move(operation);
  });
  return s;
}

ostrel::connect::RunResult<std::string> shell(const std::string& script) {
  return run([&]() -> asio::awaitable<ostrel::connect::RunResult<std::string>> {
    auto operation = ostrel::connect::run_shell_script(script);
    co_return co_await std::move(operation);
  });
}

TEST(ParsePercent, FirstSignAndTheNumberRightBeforeIt) {
  struct Case {
    std::string chunk;
    std::optional<int> expected;
  };
  const Case cases[] = {
      {"Downloading 45%", 45}, {"12.7% done", 12}, {"100%", 100},     {"100.5%", std::nullopt},
      {".5%", 0},              {"-5%", 5},         {"abc%", std::nullopt}, {"% first", std::nullopt},
      {"1.2.3%", std::nullopt}, {"50% then 60%", 50}, {"x% then 30%", std::nullopt}, {"no sign", std::nullopt},
      {"5.%", 5},              {".%", std::nullopt}, {"101%", std::nullopt}, {"0%", 0},
  };
  for (const auto& c : cases) {
    auto got = ostrel::connect::parse_percent(c.chunk);
    std::optional<int> as_int = got ? std::optional<int>(*got) : std::nullopt;
    EXPECT_EQ(as_int, c.expected) << c.chunk;
  }
}

TEST(LastLines, FromTheEndInOrder) {
  struct Case {
    std::string text;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"", {}},
      {"one", {"one"}},
      {"a\nb\nc\nd", {"b", "c", "d"}},
      {"a\nb\nc\nd\n", {"b", "c", "d"}},
      {"a\r\nb\r\nc\r\n", {"a", "b", "c"}},
      {"a\n\nc", {"a", "", "c"}},
      {"x\n\n", {"x", ""}},
      {"a\rb", {"a\rb"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ostrel::connect::last_lines(c.text, 3), c.expected) << c.text;
}

TEST(Utf8, ValidityAgreesWithTheReplacingDecoder) {
  const std::string cases[] = {
      "",           "abc",          "\xC3\xA9",         "\xC3",          "\xE0\x80\x80", "\xE0\xA0\x80",
      "\xED\xA0\x80", "\xED\x9F\xBF",   "\xF4\x90\x80\x80", "\xF4\x8F\xBF\xBF", "\xF0\x9F\x98\x80", "\xF0\x8F\xBF\xBF",
      "\xC0\xAF",     "\xFF",         "abcdefgh\x80",    "\xE2\x82",     "abcdefghijklmnop", "x\xE2\x82\xACy",
  };
  for (const auto& c : cases) {
    const std::string replaced = util::to_valid_utf8(c);
    EXPECT_EQ(ostrel::connect::is_valid_utf8(c), replaced == c) << testing::PrintToString(c);
    EXPECT_EQ(ostrel::connect::decode_utf8_lossy(c), replaced) << testing::PrintToString(c);
  }
}

TEST(TrimWhiteSpace, UnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string text, expected;
  };
  const Case cases[] = {
      {"  a b \n", "a b"}, {"\t\r\n", ""}, {"\u3000x\u00a0", "x"}, {"\u2003 y \u2029", "y"}, {"\u200bz", "\u200bz"},
  };
  for (const auto& c : cases) EXPECT_EQ(ostrel::connect::trim_white_space(c.text), c.expected) << c.text;
}

TEST(HostCommand, HomeAndProfile) {
  TempHome home;
  auto plain = ostrel::connect::host_command();
  EXPECT_EQ(plain.program, (home.path() / ".local/bin/ostrelhost").string());
  EXPECT_TRUE(plain.args.empty());
  EXPECT_EQ(plain.path, fake_bin().string() + ":/usr/bin:/bin");
  EXPECT_EQ(ostrel::connect::host_command_for_profile(std::nullopt).args,
            (std::vector<std::string>{"--profile", "default"}));
  EXPECT_EQ(ostrel::connect::host_command_for_profile("team-7").args,
            (std::vector<std::string>{"--profile", "team-7"}));

  ::unsetenv("HOME");
  EXPECT_EQ(ostrel::connect::host_command().program, ".local/bin/ostrelhost");
  ::setenv("HOME", "/tmp/\xff", 1);
  EXPECT_EQ(ostrel::connect::home_dir(), "");
  ::setenv("HOME", home.path().c_str(), 1);
}

TEST(RunStreaming, FailureTextIsTheLastThreeLinesOfBothOutputs) {
  struct Case {
    std::string script;
    std::optional<std::string> failure;  // none: success
  };
  const Case cases[] = {
      {"printf 'a\\nb\\n'; printf 'c\\rd\\re' >&2; exit 1", "c\nd\ne"},
      {"printf fatal >&2; exit 1", "fatal"},
      {"exit 2", ""},
      {"kill -KILL $$", ""},
      {"printf 'a\\nb\\n'; exit 0", std::nullopt},
      // Only the whole text's ends are trimmed: an inner line keeps its indent.
      {"printf 'a\\n  b\\nc\\nd\\n\\n   \\n'; exit 1", "  b\nc\nd"},
      {"printf ' lead\\n\\n'; exit 1", "lead"},
      {"printf ' one\\n two\\n'; printf ' three \\n' >&2; exit 1", "one\n two\n three"},
      {"printf 'x\\n'; printf 'e1\\re2\\re3\\re4\\n' >&2; exit 1", "e2\ne3\ne4"},
      {"i=0; while [ $i -lt 5000 ]; do echo line $i; i=$((i+1)); done; printf '\\n\\n'; printf '  \\n' >&2; exit 1",
       "line 4997\nline 4998\nline 4999"},
      {"echo first; echo; echo; echo second; echo ' '; exit 1", "\n\nsecond"},
      {"echo a; echo; echo b; echo; echo c; echo; exit 1", "b\n\nc"},
      // Blank lines before the output are no reason to keep its first indent.
      {"printf '\\n  a\\nb\\nc\\n'; exit 1", "a\nb\nc"},
      {"printf ' \\n\\t\\n\\n\\n  x\\ny\\nz\\n'; exit 1", "x\ny\nz"},
      {"printf '\\n  a\\nb\\nc\\n'; printf '  d\\n' >&2; exit 1", "b\nc\n  d"},
      {"printf '\\n\\n\\n\\n'; printf '\\n  only\\n' >&2; exit 1", "only"},
      // Lines longer than any one read of the output, and far more of them.
      {"head -c 300000 /dev/zero | tr '\\0' x; echo; echo ' y'; exit 1", std::string(300000, 'x') + "\n y"},
      {"seq 1 100000; printf ' \\n\\n'; exit 1", "99998\n99999\n100000"},
  };
  for (const auto& c : cases) {
    Running running;
    auto s = stream(sh(c.script), running);
    if (c.failure) {
      ASSERT_FALSE(s.result.ok()) << c.script;
      EXPECT_EQ(s.result.error().message, *c.failure) << c.script;
    } else {
      EXPECT_TRUE(s.result.ok()) << c.script << ": " << s.result.error().message;
    }
    EXPECT_FALSE(running.pid.has_value()) << c.script;
  }
}

TEST(RunStreaming, LinesAndPercentFiguresReachTheHandlers) {
  Running running;
  std::optional<std::uint32_t> pid_while_running;
  // A figure on standard output is only a line.
  auto s = stream(sh("printf '50%%\\none\\r\\ntwo\\nlast'; printf 'at 40%%' >&2; sleep 0; printf 'no figure' >&2"), running,
                  [&](const std::string&) {
                    std::lock_guard lock(running.pid_lock);
                    if (!pid_while_running) pid_while_running = running.pid;
                  });
  ASSERT_TRUE(s.result.ok());
  EXPECT_EQ(s.lines, (std::vector<std::string>{"50%", "one", "two", "last"}));
  EXPECT_EQ(s.percents, std::vector<int>{40});
  EXPECT_TRUE(pid_while_running.has_value());
  EXPECT_FALSE(running.pid.has_value());
}

TEST(RunStreaming, EveryLineLengthArrivesWhole) {
  // Lines of every length from empty to past two eight-byte steps, starting at
  // ever other offsets, with two-byte characters and carriage returns beside
  // the line feeds: a search eight bytes at a time must stop at the first line
  // feed of each word, and only there.
  std::vector<std::string> expected;
  std::string script = "printf '";
  for (int length = 0; length <= 20; ++length) {
    std::string line(static_cast<std::size_t>(length), 'x');
    if (length >= 2) line.replace(line.size() - 2, 2, "\xc3\xa9");
    expected.push_back(line);
    script += line + (length % 3 == 0 ? "\\r\\n" : "\\n");
  }
  script += "'";
  Running running;
  auto s = stream(sh(script), running);
  ASSERT_TRUE(s.result.ok()) << s.result.error().message;
  EXPECT_EQ(s.lines, expected);
}

TEST(RunStreaming, StartFailureLeavesThePidAlone) {
  Running running;
  Command missing{"/nonexistent/ostrelhost", {}, "/usr/bin:/bin"};
  auto s = stream(missing, running);
  ASSERT_FALSE(s.result.ok());
  EXPECT_EQ(s.result.error().message, "No such file or directory");
}

TEST(RunStreaming, NoLineAfterAnUndecodableOneYetTheOutputIsDrained) {
  // After the undecodable line the child writes 4 MiB, four times what the
  // run's pipe holds (it is grown to 1 MiB at most): a reader that stopped
  // reading there would leave the child blocked on a full pipe and the run
  // waiting for it, so the bounded wait below would run out. Neither that line
  // nor any after it reaches the watcher or the failure text.
  auto running = std::make_shared<Running>();
  auto lines = std::make_shared<std::vector<std::string>>();
  auto result = within(std::chrono::seconds(30), [running, lines]() {
    return ostrel::connect::run_streaming(
        sh("printf 'ok\\n\\377\\376 bad\\n'; yes \"$(printf '%0127d' 0)\" | head -n 32768; "
           "echo /connect?code=AFTER; echo end; echo err >&2; exit 1"),
        *running, [](std::uint8_t) {}, [lines](std::string_view line) { lines->emplace_back(line); });
  });
  if (!result) {
    ostrel::connect::cancel_running(*running);
    FAIL() << "the run did not end: the output after the undecodable line was not drained";
  }
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().message, "ok\nerr");
  EXPECT_EQ(*lines, std::vector<std::string>{"ok"});
}

TEST(StartChild, ATextWithANulIsRefusedBeforeAnythingRuns) {
  // What follows a NUL would be cut off without a word: the child would run
  // with another program, argument or PATH than the app built.
  TempHome home;
  const std::string ran = "echo ran >> \"$HOME/ran\"";
  struct Case {
    const char* what;
    Command command;
    std::string error;
  };
  const Case cases[] = {
      {"program", Command{std::string("/bin/sh\0-x", 10), {"-c", ran}, "/usr/bin:/bin"},
       "the program path holds a NUL character, which a program cannot be started with"},
      {"argument", Command{"/bin/sh", {"-c", ran, std::string("work\0zzz", 8)}, "/usr/bin:/bin"},
       "an argument holds a NUL character, which a program's arguments cannot carry"},
      {"script", Command{"/bin/sh", {"-c", ran + std::string("\0; exit 3", 9)}, "/usr/bin:/bin"},
       "an argument holds a NUL character, which a program's arguments cannot carry"},
      {"PATH", Command{"/bin/sh", {"-c", ran}, std::string("/usr/bin:/bin\0:/elsewhere", 24)},
       "the environment holds a NUL character, which a program's environment cannot carry"},
  };
  for (const auto& c : cases) {
    Running running;
    auto streamed = stream(c.command, running);
    EXPECT_FALSE(streamed.result.ok()) << c.what << ": streamed";
    if (!streamed.result.ok()) {
      EXPECT_EQ(streamed.result.error().message, c.error) << c.what;
    }
    EXPECT_FALSE(running.pid.has_value()) << c.what;
    auto collected = run([&]() -> asio::awaitable<ostrel::connect::RunResult<ostrel::connect::Collected>> {
      auto operation = ostrel::connect::run_collected(c.command);
      co_return co_await std::move(operation);
    });
    EXPECT_FALSE(collected.ok()) << c.what << ": collected";
    if (!collected.ok()) {
      EXPECT_EQ(collected.error().message, c.error) << c.what;
    }
  }
  EXPECT_FALSE(fs::exists(home.path() / "ran")) << "a child ran";
  // The same command without the NUL does run.
  Running running;
  EXPECT_TRUE(stream(Command{"/bin/sh", {"-c", ran}, "/usr/bin:/bin"}, running).result.ok());
  EXPECT_EQ(read_text(home.path() / "ran"), "ran\n");
}

TEST(RunStreaming, AnAbortedRunStillReapsItsChild) {
  TempHome home;
  Gate gate(home.path() / "gate");
  Running running;
  std::promise<pid_t> started;
  auto task = fw::async::runtime().spawn([&]() -> asio::awaitable<void> {
    auto operation = ostrel::connect::run_streaming(
        sh("echo $$; read x < \"$HOME/gate\""), running, [](std::uint8_t) {},
        [&](std::string_view line) { started.set_value(std::stoi(std::string(line))); });
    (void)co_await std::move(operation);
  });
  const pid_t child = started.get_future().get();
  gate.reached();
  task.abort();
  ASSERT_TRUE(task.wait());
  gate.release();
  // The child ends now; an exited child nobody waits for stays in the process table.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (::kill(child, 0) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_NE(::kill(child, 0), 0) << "the child was never reaped";
}

TEST(RunStreaming, ExitZeroAfterACancelIsTheEmptyFailure) {
  Running running;
  std::promise<void> ready;
  std::thread canceller([&] {
    ready.get_future().wait();
    ostrel::connect::cancel_running(running);
  });
  // The child survives the signal and exits with 0 by itself.
  auto s = stream(sh("trap 'exit 0' TERM; echo ready; while :; do sleep 1 & wait $!; done"), running,
                  [&](const std::string& line) {
                    if (line == "ready") ready.set_value();
                  });
  canceller.join();
  ASSERT_FALSE(s.result.ok());
  EXPECT_EQ(s.result.error().message, "");
}

TEST(RunStreaming, CancelEndsTheWholeProcessGroup) {
  Running running;
  std::promise<pid_t> grandchild;
  std::thread canceller([&] {
    grandchild.get_future().wait();
    ostrel::connect::cancel_running(running);
  });
  pid_t sleeper = 0;
  auto s = stream(sh("sleep 300 & echo $!; wait"), running, [&](const std::string& line) {
    sleeper = std::stoi(line);
    grandchild.set_value(sleeper);
  });
  canceller.join();
  ASSERT_FALSE(s.result.ok());
  EXPECT_EQ(s.result.error().message, "");
  ASSERT_GT(sleeper, 0);
  // The grandchild got the signal too; once its new parent reaps it, its id is gone.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (::kill(sleeper, 0) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_NE(::kill(sleeper, 0), 0);
}

TEST(RunStreaming, CancelRacingTheStartNeverLeavesAPidOrAnOutputText) {
  // Whichever comes first, the cancel's mark or the child's end, the run ends
  // with success (the cancel came after it) or the empty text, and no id stays
  // recorded for a later cancel to hit.
  for (int i = 0; i < 40; ++i) {
    Running running;
    std::atomic<bool> go{false};
    std::thread canceller([&] {
      while (!go.load()) std::this_thread::yield();
      ostrel::connect::cancel_running(running);
    });
    go = true;
    auto s = stream(sh("echo started; read x; exit 0"), running);
    canceller.join();
    if (!s.result.ok()) {
      EXPECT_EQ(s.result.error().message, "") << i;
    }
    std::lock_guard lock(running.pid_lock);
    EXPECT_FALSE(running.pid.has_value()) << i;
  }
}

// The most memory this process has held at once so far, in bytes.
long peak_memory() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss * 1024L;
}

// How much a run that keeps only the end of a flood may add to that peak; the
// thread sanitizer's shadow memory and caches add to whatever a run touches.
#if defined(__SANITIZE_THREAD__)
constexpr long kPeakAllowance = 256L << 20;
#else
constexpr long kPeakAllowance = 64L << 20;
#endif

TEST(ChildOutput, OnlyTheEndOfAFloodIsKept) {
  // 96 MiB on standard output and on standard error, each followed by a last
  // line: every way of running keeps the end of each stream, which is what its
  // texts are taken from, and never the whole flood.
  const std::string flood =
      "head -c 100663296 /dev/zero | tr '\\0' x; echo; echo last-out; "
      "head -c 100663296 /dev/zero | tr '\\0' y >&2; echo >&2; echo last-err >&2; exit 1";
  const long before = peak_memory();

  auto collected = run([&]() -> asio::awaitable<ostrel::connect::RunResult<ostrel::connect::Collected>> {
    auto operation = ostrel::connect::run_collected(sh(flood));
    co_return co_await std::move(operation);
  });
  ASSERT_TRUE(collected.ok()) << collected.error().message;
  EXPECT_NE(collected->status, 0);
  EXPECT_TRUE(collected->out.ends_with("x\nlast-out\n"));
  EXPECT_TRUE(collected->err.ends_with("y\nlast-err\n"));
  EXPECT_LE(collected->out.size(), ostrel::connect::kOutputKept);
  EXPECT_LE(collected->err.size(), ostrel::connect::kOutputKept);

  auto script = shell(flood);
  ASSERT_FALSE(script.ok());
  EXPECT_TRUE(script.error().message.ends_with("y\nlast-err")) << script.error().message.size();
  EXPECT_LE(script.error().message.size(), 2 * ostrel::connect::kOutputKept);

  Running running;
  auto streamed = stream(sh("echo out; " + std::string(flood.substr(flood.find("head -c", 10)))), running);
  ASSERT_FALSE(streamed.result.ok());
  EXPECT_TRUE(streamed.result.error().message.ends_with("y\nlast-err")) << streamed.result.error().message.size();

  EXPECT_LT(peak_memory() - before, kPeakAllowance);
}

TEST(ChildOutput, AStreamedRunHoldsNeitherAnEndlessLineNorEndlessBlankLines) {
  const long before = peak_memory();
  // A line longer than the run keeps ends the watching, as an undecodable one
  // does; the rest is still drained.
  Running running;
  auto s = stream(sh("echo ok; head -c 100663296 /dev/zero | tr '\\0' x; echo; echo after; echo err >&2; exit 1"),
                  running);
  ASSERT_FALSE(s.result.ok());
  EXPECT_TRUE(s.result.error().message == "ok\nerr") << s.result.error().message.size();
  ASSERT_EQ(s.lines.size(), 1u);
  EXPECT_EQ(s.lines[0], "ok");
  s = Streamed{};
  // Ten million blank lines: only the last of them can reach the failure text.
  std::size_t count = 0;
  auto blank = run([&]() -> asio::awaitable<ostrel::connect::RunResult<void>> {
    auto operation = ostrel::connect::run_streaming(
        sh("echo a; yes '' | head -n 10000000; echo '  '; echo b; exit 1"), running, [](std::uint8_t) {},
        [&](std::string_view) { ++count; });
    co_return co_await std::move(operation);
  });
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().message, "\n  \nb");
  EXPECT_EQ(count, 10000003u);
  EXPECT_LT(peak_memory() - before, kPeakAllowance);
}

TEST(RunShellScript, OutputsJoinedAndTrimmedOnlyOnFailure) {
  struct Case {
    std::string script;
    bool ok;
    std::string text;
  };
  const Case cases[] = {
      {"echo out; echo err >&2", true, "out\nerr\n"},
      {"echo ' out'; echo err >&2; exit 3", false, "out\nerr"},
      {"printf '\\377'", true, "\xEF\xBF\xBD"},
      {"kill -TERM $$", false, ""},
      // The script runs as one group: an exit inside it ends the shell.
      {"exit 0\necho never", true, ""},
  };
  for (const auto& c : cases) {
    auto r = shell(c.script);
    ASSERT_EQ(r.ok(), c.ok) << c.script;
    EXPECT_EQ(c.ok ? r.value() : r.error().message, c.text) << c.script;
  }
}

TEST(RunShellScript, BothPipesAreReadAtOnce) {
  // A megabyte on standard error before anything on standard output: a reader
  // that waited on standard output first would never see the end.
  auto ended = within(std::chrono::seconds(60), [] {
    return ostrel::connect::run_shell_script("head -c 1048576 /dev/zero | tr '\\0' e >&2; echo done");
  });
  ASSERT_TRUE(ended.has_value()) << "the script did not end";
  auto& r = *ended;
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value().substr(0, 5), "done\n");
  EXPECT_EQ(r.value().size(), 5u + 1048576u);
}

TEST(RunShellScript, AShellThatStopsReadingItsScriptIsAFailureNotASignal) {
  // The shell gives up at the syntax error and exits long before the rest of
  // the script is written; writing on must not end this process.
  std::string script = ")\n# " + std::string(8 << 20, 'x');
  auto r = shell(script);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Broken pipe");
}

TEST(RunShellScript, AShellThatLeftItsOutputOpenOnNothingHoldsNoWorker) {
  // The shell closes its output and keeps running: the run has read both
  // outputs to their ends and waits for the exit alone. On a runtime of one
  // worker, other tasks must still run meanwhile.
  TempHome home;
  Gate gate(home.path() / "gate");
  fw::async::Runtime one_worker(fw::async::RuntimeOptions{1, 64, nullptr});
  auto script = one_worker.spawn([]() -> asio::awaitable<void> {
    auto operation = ostrel::connect::run_shell_script("exec >&- 2>&-; read x < \"$HOME/gate\"");
    (void)co_await std::move(operation);
  });
  gate.reached();
  auto trivial = one_worker.spawn([]() -> asio::awaitable<void> { co_return; });
  EXPECT_TRUE(trivial.wait(std::chrono::seconds(10)));
  gate.release();
  EXPECT_TRUE(script.wait());
  one_worker.shutdown();
}

TEST(RunShellScript, ChildrenGetTheFixedPath) {
  auto r = shell("printf '%s' \"$PATH\"");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), fake_bin().string() + ":/usr/bin:/bin");
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new connect_test::ChildPathEnvironment);
  return RUN_ALL_TESTS();
}
