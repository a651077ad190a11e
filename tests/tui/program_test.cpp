/*
 * Runs a Program against a pseudo-terminal and checks what the model receives, what bytes the
 * terminal gets and how a run ends. In most tests a Runner drives Run on its own thread while the
 * test types into the pty, waits for a recorded event or for output, and then joins. Waiting
 * before each next step matters, since the two threads share no other timing. The later tests send
 * messages from other threads before, during and after a run, and check that senders are released
 * and late results dropped.
 */
#include "tui/program.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/signal.hpp"
#include "tui/program_harness.hpp"
#include "tui/pty.hpp"
#include "tui/timer.hpp"

namespace tui::testing {
namespace {

using namespace std::chrono_literals;

// The slave end serves as both input and output, so the test plays the user on the other side.
// With exitOnSignal off, a signal comes back as an error from Run and the test process lives on.
Options On(const Pty& pty, bool alt = true) {
  return Options{
      .altScreen = alt, .inputFd = pty.slave(), .outputFd = pty.slave(), .exitOnSignal = false};
}

// Counts BEL bytes that are outside escape sequences.
int BellsOutsideSequences(const std::string& s) {
  int bells = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Only sequences that open with ESC [ are skipped, up to their final byte in 0x40 to 0x7e.
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      // Steps past the bracket, which is itself in the final-byte range and would end the scan at
      // once. In "\x1b[2J\a" the index goes 0, 2, 3, stops at J, and the outer loop moves on to
      // the bell at 4.
      i += 2;
      while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7e)) ++i;
    } else if (s[i] == '\a') {
      ++bells;
    }
  }
  return bells;
}

TEST(Program, RefusesWhatIsNotATerminal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Recorder rec;
  TestModel model{rec};
  Program<Msg> program(model, Options{.inputFd = fds[0], .outputFd = fds[1]});
  const auto result = program.Run();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message().find("is not a terminal"), std::string::npos);
  EXPECT_TRUE(rec.Events().empty());
  ::close(fds[1]);
  // With the writing end closed, read gives 0 only for an empty pipe; a single byte from Run would
  // make it 1.
  char c;
  EXPECT_EQ(::read(fds[0], &c, 1), 0);  // nothing was written
  ::close(fds[0]);
  program.Send(Ping{1});  // after a failed run: dropped, returns at once
}

TEST(Program, KeysAndSizeReachUpdateAndTheTerminalIsRestored) {
  Pty pty(90, 30);
  Recorder rec;
  TestModel model{rec};
  Program<Msg> program(model, On(pty));
  {
    Runner run(program);
    ASSERT_TRUE(rec.WaitFor("size:90x30"));
    pty.Type("a\x1b[Aé\x1b[200~two\nlines\x1b[201~\x03");
    ASSERT_TRUE(rec.WaitFor("key:ctrl+c"));
    pty.Type("\x1b");  // alone: "esc" after the short wait
    // A "q" typed before this event would join the pending escape as alt+q, which does not quit
    // the model.
    ASSERT_TRUE(rec.WaitFor("key:esc"));
    pty.Type("q");
    ASSERT_TRUE(run.Join());
  }
  EXPECT_EQ(rec.Events(),
            (std::vector<std::string>{"size:90x30", "key:a", "key:up", "key:é", "key:[two\nlines]",
                                      "key:ctrl+c", "key:esc", "key:q"}));
  EXPECT_TRUE(SameModes(pty.Modes(), pty.original()));
  // Output reaches the test with some delay, so the last sequence is awaited before the whole text
  // is compared.
  ASSERT_TRUE(pty.WaitOutput("\x1b[?1049l"));
  const std::string out = pty.Output();
  // The alternate screen is entered first and left last, so hiding the cursor, bracketed paste and
  // turning off line wrap all happen inside it.
  EXPECT_TRUE(out.starts_with("\x1b[?1049h\x1b[?25l\x1b[?2004h\x1b[?7l"));
  EXPECT_NE(out.find("ready"), std::string::npos);
  EXPECT_TRUE(out.ends_with("\x1b[?2004l\x1b[?7h\x1b[?25h\x1b[?1049l"));
}

TEST(Program, WithoutTheAlternateScreen) {
  Pty pty;
  Recorder rec;
  TestModel model{rec};
  Program<Msg> program(model, On(pty, false));
  Runner run(program);
  ASSERT_TRUE(pty.WaitOutput("ready"));
  pty.Type("q");
  ASSERT_TRUE(run.Join());
  ASSERT_TRUE(pty.WaitOutput("\x1b[?25h"));
  // The number 1049 occurs in the sequences for both entering and leaving the alternate screen, so
  // one search rules out both.
  EXPECT_EQ(pty.Output().find("1049"), std::string::npos);
}

TEST(Program, TimersDeliverTheirFireTime) {
  Pty pty;
  Recorder rec;
  // Plain variables are enough here: the test reads them only after Join.
  WallClock::time_point armed, tickAt, afterAt;
  std::atomic<int> fired{0};
  TestModel model{rec};
  model.init = [&] {
    armed = WallClock::now();
    return C::Batch({
        C::Tick(50ms,
                [&](WallClock::time_point t) {
                  tickAt = t;
                  ++fired;
                  return Msg(Tock{t});
                }),
        C::After(30ms,
                 [&](WallClock::time_point t) {
                   afterAt = t;
                   ++fired;
                   return Msg(Ping{1});
                 }),
    });
  };
  Program<Msg> program(model, On(pty));
  Runner run(program);
  ASSERT_TRUE(rec.WaitFor([](const auto& ev) {
    return std::count(ev.begin(), ev.end(), "tock") == 1 &&
           std::count(ev.begin(), ev.end(), "ping:1") == 1;
  }));
  pty.Type("q");
  ASSERT_TRUE(run.Join());
  EXPECT_EQ(fired, 2);  // each fires once
  // The bound for Tick comes from NextTick, not from armed + 50ms, while After counts from the
  // moment of arming.
  EXPECT_GE(tickAt, NextTick(armed, 50ms));
  EXPECT_GE(afterAt, armed + 30ms);
}

// Deadline timers: one in the past fires at once, one ahead fires no earlier than its
// deadline, and a named slot keeps only the timer armed last while others stay apart.
TEST(Program, DeadlineTimersFireAtTheirInstantAndASlotHoldsOne) {
  Pty pty;
  Recorder rec;
  WallClock::time_point armed;
  std::mutex mu;
  std::vector<std::pair<int, WallClock::time_point>> fired;
  // The number is captured by value because the callback runs after this helper has returned; the
  // list and its mutex outlive the run and are taken by reference.
  auto at = [&](int n, WallClock::time_point deadline, std::string slot) {
    return C::At(
        deadline,
        [&, n](WallClock::time_point t) {
          std::lock_guard lock(mu);
          fired.emplace_back(n, t);
          return Msg(Ping{n});
        },
        std::move(slot));
  };
  TestModel model{rec};
  model.init = [&] {
    armed = WallClock::now();
    return C::Batch({
        at(1, armed - 1h, ""),          // long past: at once
        at(2, armed + 150ms, "clock"),  // replaced by 3 before it is due
        at(3, armed + 60ms, "clock"), at(4, armed + 80ms, "other"),  // another slot is left alone
        at(5, armed + 100ms, ""),                                    // so is a timer without a slot
        at(6, armed + 300ms, ""),  // after the replaced one would have fired
    });
  };
  Program<Msg> program(model, On(pty));
  Runner run(program);
  ASSERT_TRUE(rec.WaitFor("ping:6"));
  pty.Type("q");
  ASSERT_TRUE(run.Join());
  std::lock_guard lock(mu);
  std::vector<int> order;
  for (const auto& f : fired) order.push_back(f.first);
  // The order follows the deadlines: the past one, then 60, 80, 100 and 300 ms. Timer 2 is
  // missing, so index 1 below belongs to timer 3.
  EXPECT_EQ(order, (std::vector<int>{1, 3, 4, 5, 6}));
  EXPECT_GE(fired[1].second, armed + 60ms);
  EXPECT_GE(fired[2].second, armed + 80ms);
  EXPECT_GE(fired[3].second, armed + 100ms);
}

// The slow member is listed first and waits for a signal that Update raises on receiving the fast
// one. Run one after the other, slow would sit out its ten seconds before fast could start, and
// would be delivered first. The empty command between them must not disturb the batch.
TEST(Program, BatchMembersRunSideBySide) {
  Pty pty;
  Recorder rec;
  auto fastArrived = base::Signal::Make();
  TestModel model{rec};
  model.init = [&] {
    return C::Batch({
        C::Work([fastArrived] {
          // Finishes only once the other member's result has been delivered.
          fastArrived->WaitFor(10s);
          return Msg(Done{"slow", nullptr});
        }),
        C(),
        C::Work([] {
          return Msg(Done{"fast", nullptr});
        }),
    });
  };
  model.update = [&](const Msg& m) {
    if (Describe(m) == "done:fast") fastArrived->Raise();
    return C();
  };
  Program<Msg> program(model, On(pty));
  Runner run(program);
  ASSERT_TRUE(rec.WaitFor("done:slow"));
  pty.Type("q");
  ASSERT_TRUE(run.Join());
  const auto ev = rec.Events();
  const auto fast = std::find(ev.begin(), ev.end(), "done:fast");
  const auto slow = std::find(ev.begin(), ev.end(), "done:slow");
  // Had "done:fast" never arrived, its iterator would be the end of the list and this would fail
  // as well.
  EXPECT_LT(fast, slow);
}

TEST(Program, AnUnchangedFrameWritesNothing) {
  Pty pty;
  Recorder rec;
  std::atomic<bool> pinged{false};
  TestModel model{rec};
  // A timer fires once, so Update returns a new one for each Tock. That gives a steady run of
  // updates that leave the view as it was.
  auto tick = [] { return C::Tick(20ms, [](WallClock::time_point t) { return Msg(Tock{t}); }); };
  model.init = tick;
  model.update = [&](const Msg& m) {
    if (std::holds_alternative<Ping>(m)) pinged = true;
    return std::holds_alternative<Tock>(m) ? tick() : C();
  };
  model.view = [&] { return std::string(pinged ? "pinged" : "ready"); };
  Program<Msg> program(model, On(pty));
  Runner run(program);
  ASSERT_TRUE(pty.WaitOutput("ready"));
  ASSERT_TRUE(
      rec.WaitFor([](const auto& ev) { return std::count(ev.begin(), ev.end(), "tock") >= 10; }));
  program.Send(Ping{1});
  ASSERT_TRUE(pty.WaitOutput("pinged"));
  pty.Type("q");
  ASSERT_TRUE(run.Join());
  // Between the first frame and the changed one the terminal got no byte.
  const std::string out = pty.Output();
  // Mode 2026 brackets a frame as one synchronized update. The end sequence is 8 bytes long, so
  // firstEnd is the offset just past the first frame.
  const size_t firstEnd = out.find("\x1b[?2026l") + 8;
  const size_t secondStart = out.find("\x1b[?2026h", firstEnd);
  EXPECT_EQ(out.substr(firstEnd, secondStart - firstEnd), "");
  EXPECT_LT(out.find("pinged"), out.find("\x1b[?1049l"));
}

TEST(Program, BellRingsBetweenFrames) {
  Pty pty;
  Recorder rec;
  TestModel model{rec};
  Program<Msg> program(model, On(pty));
  Runner run(program);
  ASSERT_TRUE(pty.WaitOutput("ready"));
  // Rings from a thread other than the one in Run; the join means the call has returned before the
  // output is checked.
  std::thread([&] { program.Bell(); }).join();
  ASSERT_TRUE(pty.WaitOutput("\a"));
  pty.Type("q");
  ASSERT_TRUE(run.Join());
  // A bell written into the middle of an escape sequence would be skipped by the counter and give
  // 0.
  EXPECT_EQ(BellsOutsideSequences(pty.Output()), 1);
}

TEST(Program, ResizeSendsTheSizeAndRepaints) {
  Pty pty(80, 24);
  Recorder rec;
  TestModel model{rec};
  Program<Msg> program(model, On(pty));
  Runner run(program);
  ASSERT_TRUE(pty.WaitOutput("ready"));
  // Searching from this offset leaves out the first paint. The view still says "ready", so finding
  // it again proves a full repaint although the text did not change.
  const size_t before = pty.Output().size();
  pty.Resize(100, 30);
  ::raise(SIGWINCH);  // the pty is not this process's terminal: no signal of its own
  ASSERT_TRUE(rec.WaitFor("size:100x30"));
  ASSERT_TRUE(pty.WaitOutput([&](const std::string& s) {
    return s.find("\x1b[2J", before) != std::string::npos &&
           s.find("ready", before) != std::string::npos;
  }));
  pty.Type("q");
  ASSERT_TRUE(run.Join());
}

TEST(Program, SignalFromOutsideRestoresAndReports) {
  // raise delivers to the calling thread, here the test's and not the one in Run, so the program
  // has to notice a signal that arrives elsewhere. Each signal gets a new pty and program, as a
  // program runs only once.
  for (const int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) {
    Pty pty;
    Recorder rec;
    TestModel model{rec};
    Program<Msg> program(model, On(pty));
    Runner run(program);
    ASSERT_TRUE(pty.WaitOutput("ready"));
    ::raise(sig);
    const auto result = run.Join();
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message().find("terminated by signal " + std::to_string(sig)),
              std::string::npos);
    EXPECT_TRUE(SameModes(pty.Modes(), pty.original()));
    EXPECT_TRUE(pty.WaitOutput("\x1b[?1049l"));
  }
}

TEST(Program, AnExceptionInUpdateEndsTheRunCleanly) {
  Pty pty;
  Recorder rec;
  TestModel model{rec};
  model.update = [](const Msg& m) -> C {
    // Run has to catch this itself: an exception leaving the Runner's thread function would
    // terminate the whole test process.
    if (Describe(m) == "key:x") throw std::runtime_error("model broke");
    return C();
  };
  Program<Msg> program(model, On(pty));
  Runner run(program);
  ASSERT_TRUE(pty.WaitOutput("ready"));
  pty.Type("x");
  const auto result = run.Join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "tui: model broke");
  EXPECT_TRUE(SameModes(pty.Modes(), pty.original()));
}

TEST(Program, RunsOnceAndOneAtATime) {
  Pty pty, other;
  Recorder rec;
  TestModel model{rec};
  Program<Msg> program(model, On(pty));
  // Has a terminal of its own, so the refusal below can only come from the other program being
  // active.
  Program<Msg> second(model, On(other));
  {
    Runner run(program);
    ASSERT_TRUE(pty.WaitOutput("ready"));
    const auto busy = second.Run();
    ASSERT_FALSE(busy);
    EXPECT_NE(busy.error().message().find("another program"), std::string::npos);
    pty.Type("q");
    ASSERT_TRUE(run.Join());
  }
  // The first program has ended by now, so this refusal is about running the same object twice.
  EXPECT_FALSE(program.Run());
}

// ---- Sending from other threads

TEST(ProgramSend, QueuedBeforeRunAndDroppedAfter) {
  Pty pty;
  Recorder rec;
  TestModel model{rec};
  // Declared outside the block so that it outlives the program it sends to.
  std::function<void(Msg)> sender;
  {
    Program<Msg> program(model, On(pty));
    program.Send(Ping{5});  // before Run: queued, returns at once
    sender = program.Sender();
    Runner run(program);
    ASSERT_TRUE(rec.WaitFor("ping:5"));
    pty.Type("q");
    ASSERT_TRUE(run.Join());
    program.Send(Ping{6});  // after the end: dropped, returns at once
    sender(Ping{7});
  }
  sender(Ping{8});  // the program is gone: still safe
  const auto ev = rec.Events();
  // The size is delivered first even though the ping was queued before Run began.
  EXPECT_EQ(ev.front(), "size:80x24");
  EXPECT_EQ(ev[1], "ping:5");
  // Pings 6, 7 and 8 were sent after the end and must leave no trace.
  EXPECT_EQ(rec.Count("ping:"), 1u);
}

TEST(ProgramSend, ManyThreadsLoseNothing) {
  Pty pty;
  Recorder rec;
  TestModel model{rec};
  model.update = [](const Msg& m) {
    const auto* p = std::get_if<Ping>(&m);
    // Only a negative number quits, and the sender threads use 0 to 1999.
    return p && p->n < 0 ? C::Quit() : C();
  };
  Program<Msg> program(model, On(pty));
  Runner run(program);
  constexpr int kThreads = 8, kEach = 250;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      // Gives each thread its own range: thread 3 sends 750 to 999.
      for (int i = 0; i < kEach; ++i) program.Send(Ping{t * kEach + i});
    });
  }
  for (auto& s : senders) s.join();
  // Every Send above returned only once the loop had taken its message; the
  // last of them may still be in Update, so the quit goes after them all.
  program.Send(Ping{-1});
  ASSERT_TRUE(run.Join());
  // 8 times 250 pings and the quitting one make 2001.
  EXPECT_EQ(rec.Count("ping:"), static_cast<size_t>(kThreads * kEach) + 1);  // and the quit
}

TEST(ProgramSend, SendersAreReleasedWhenTheLoopQuits) {
  Pty pty;
  Recorder rec;
  TestModel model{rec};
  std::atomic<int> handled{0};
  model.update = [&](const Msg& m) {
    // The type test comes first, so the size message is not counted and the 300th ping is the one
    // that quits.
    return std::holds_alternative<Ping>(m) && ++handled == 300 ? C::Quit() : C();
  };
  Program<Msg> program(model, On(pty));
  std::atomic<bool> stop{false};
  std::atomic<int> returned{0};
  std::vector<std::thread> senders;
  {
    Runner run(program);
    for (int t = 0; t < 6; ++t) {
      senders.emplace_back([&] {
        while (!stop) {
          program.Send(Ping{1});
          ++returned;
        }
      });
    }
    ASSERT_TRUE(run.Join());
  }
  // Taken while the senders are still looping. Comparing it with the value after they are joined
  // shows that pings sent after the quit never reach Update.
  const int atEnd = handled;
  stop = true;
  for (auto& s : senders) s.join();  // no sender is left waiting
  EXPECT_EQ(atEnd, 300);
  EXPECT_EQ(handled, 300);  // nothing is handled after the quit
  // A handled ping also has to release its sender, so at least 300 calls have returned once the
  // threads are joined.
  EXPECT_GE(returned, 300);
}

TEST(ProgramSend, BlockedWorkerDoesNotHoldUpTheEnd) {
  auto release = base::Signal::Make();
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  {
    Pty pty;
    Recorder rec;
    TestModel model{rec};
    model.init = [&] {
      // Both are captured by value as shared pointers, because the worker goes on after this block
      // and its locals are gone.
      return C::Work([release, dropped] {
        release->Wait();  // waits until after the program is gone
        // The message may be copied on its way, but the copies share one probe, so the flag is set
        // only when the last of them is destroyed.
        auto probe = std::make_shared<Probe>();
        probe->onDrop = [dropped] { *dropped = true; };
        return Msg(Done{"late", probe});
      });
    };
    Program<Msg> program(model, On(pty));
    Runner run(program);
    ASSERT_TRUE(pty.WaitOutput("ready"));
    pty.Type("q");
    // Must return while the worker is still blocked, since the signal is raised only after the
    // block.
    ASSERT_TRUE(run.Join());
  }
  release->Raise();
  // No event announces the drop, so the flag is polled every 5 ms for up to ten seconds.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!*dropped && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(*dropped);  // the late result was dropped, not delivered to a freed program
}

}  // namespace
}  // namespace tui::testing
