// The interface's store calls: off the UI thread on one worker, applied in the
// order they were made, reloads folded, and every failure and unreadable row
// said on the screen.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "model_fixture.hpp"
#include "ui/config.hpp"
#include "ui/form.hpp"

namespace uitest {
namespace {

using State = db::HostLink::State;

class StoreCallsTest : public ModelTest {
 public:
  // For the tables of cases, which reach them through a reference.
  using ModelTest::Key;
  using ModelTest::store;

 protected:
  void SetUp() override {
    idA = store.Add(MakeAlarm("A", "06:00"));
    idB = store.Add(MakeAlarm("B", "07:00"));
    Make();
    Refresh();
    store.ClearCalls();
  }

  // Opens the edit form on the selected alarm and saves it with a new name.
  void EditAndSave(const std::string& name) {
    Key("e");
    ASSERT_TRUE(m->State().form);
    Key("ctrl+u");
    for (char c : name) Key(std::string(1, c));
    Key("enter");
  }

  int64_t idA = 0, idB = 0;
};

TEST_F(StoreCallsTest, KeysAreAnsweredWhileACallIsOut) {
  holdStore = true;
  Select(0);
  Key(" ");  // toggle A
  Select(1);
  Key(" ");  // toggle B
  EXPECT_TRUE(store.Calls().empty()) << "nothing ran on the UI thread";
  // The list keys still work while both are out.
  Key("k");
  EXPECT_EQ(m->State().cursor, 0);

  holdStore = false;
  RunStore();
  EXPECT_EQ(store.Calls(), (std::vector<std::string>{"toggle " + std::to_string(idA),
                                                     "toggle " + std::to_string(idB)}));
  ASSERT_EQ(m->State().alarms.size(), 2u);
  EXPECT_FALSE(m->State().alarms[0].Enabled);
  EXPECT_FALSE(m->State().alarms[1].Enabled);
  EXPECT_EQ(m->State().statusMsg, "Alarm 'B' off");
}

// The model on its real store worker, with the loop's mailbox played by a queue
// that the test empties into Update.
class LiveStoreTest : public ModelTest {
 public:
  // For the table of cases, which reaches them through a reference.
  using ModelTest::Key;
  using ModelTest::m;
  using ModelTest::Send;
  using ModelTest::store;

  void SetUp() override {
    idA = store.Add(MakeAlarm("A", "06:00"));
    idB = store.Add(MakeAlarm("B", "07:00"));
  }
  void TearDown() override {
    Open();  // nothing may stay held when the worker ends
    m.reset();
  }

  void MakeLive() {
    ui::Environment env = Env();
    env.storeWork = nullptr;  // the model's own worker
    env.storeThread = [this](std::function<void()> fn) {
      if (failedStarts > 0) {
        --failedStarts;
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      return std::thread(std::move(fn));
    };
    m = ui::NewModel(settings, store, events, player, false, date::locate_zone("UTC"),
                     std::move(env));
    m->ConnectLoop([this](ui::Msg msg) {
      std::lock_guard lock(mu);
      posted.push_back(std::move(msg));
      cv.notify_all();
    });
  }

  // Hands the next message the worker posts to the model.
  void Deliver() {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return !posted.empty(); })) << "no answer";
    ui::Msg msg = std::move(posted.front());
    posted.pop_front();
    lock.unlock();
    Schedule(m->Update(msg));
  }

  // Holds every store call at its start until Open.
  void Hold() {
    store.onCall = [this](const char*) {
      std::unique_lock lock(mu);
      ++waiting;
      cv.notify_all();
      cv.wait(lock, [&] { return !held; });
      --waiting;
    };
    std::lock_guard lock(mu);
    held = true;
  }
  void WaitUntilHeld() {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return waiting > 0; }));
  }
  void Open() {
    std::lock_guard lock(mu);
    held = false;
    cv.notify_all();
  }

  int failedStarts = 0;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<ui::Msg> posted;
  bool held = false;
  int waiting = 0;
  int64_t idA = 0, idB = 0;
};

// Every call answers, also one whose thread does not start or that throws, so
// the calls after it are still applied: the list reloads and a toggle shows.
TEST_F(LiveStoreTest, EveryCallAnswersSoLaterResultsAreStillApplied) {
  struct Case {
    std::string name;
    std::function<void(LiveStoreTest&)> trouble;  // the model is made; the list is empty
  };
  const Case cases[] = {
      {"a lost start",
       [](LiveStoreTest& t) {
         t.failedStarts = 1;
         t.MakeLive();
         t.Send(ui::AlarmsChangedMsg{});
         t.Deliver();
         EXPECT_EQ(t.m->State().statusMsg,
                   "Store call failed: cannot start the store worker: Resource temporarily "
                   "unavailable");
       }},
      {"a throw",
       [](LiveStoreTest& t) {
         t.MakeLive();
         t.store.onCall = [](const char*) { throw std::runtime_error("disk on fire"); };
         t.Send(ui::AlarmsChangedMsg{});
         t.Deliver();
         EXPECT_EQ(t.m->State().statusMsg, "Store call failed: disk on fire");
         t.store.onCall = nullptr;
       }},
      {"results arriving while others wait",
       [](LiveStoreTest& t) {
         t.MakeLive();
         t.Send(ui::AlarmsChangedMsg{});
         t.Deliver();
         t.Hold();
         t.Key(" ");  // toggle A: held on the worker
         t.WaitUntilHeld();
         t.Key("j");
         t.Key(" ");  // toggle B waits behind it
         EXPECT_EQ(t.m->State().cursor, 1) << "keys are answered while both are out";
         t.Open();
         t.Deliver();
         EXPECT_EQ(t.m->State().statusMsg, "Alarm 'A' off");
         t.Deliver();
         EXPECT_EQ(t.m->State().statusMsg, "Alarm 'B' off");
         t.store.onCall = nullptr;
         ASSERT_TRUE(t.store.ToggleAlarm(t.idA));
         ASSERT_TRUE(t.store.ToggleAlarm(t.idB));
         t.Key("g");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.trouble(*this);
    // After the trouble the list reloads and a toggle is applied.
    Send(ui::AlarmsChangedMsg{});
    Deliver();
    EXPECT_EQ(Names(), (std::vector<std::string>{"A", "B"}));
    Key("j");
    Key(" ");
    Deliver();
    EXPECT_EQ(m->State().statusMsg, "Alarm 'B' off");
    EXPECT_FALSE(store.GetAlarm(idB)->Enabled);
    ASSERT_TRUE(store.ToggleAlarm(idB));  // back on for the next case
    m.reset();
    posted.clear();
  }
}

TEST_F(StoreCallsTest, ChangesFasterThanTheStoreAnswersFoldIntoOneReload) {
  holdStore = true;
  for (int i = 0; i < 50; ++i) Send(ui::AlarmsChangedMsg{});
  EXPECT_EQ(held.Pending(), 1u) << "one listing out";
  store.Add(MakeAlarm("C", "08:00"));
  // The listing out may have missed the later changes: exactly one more follows it.
  ui::Msg first = held.RunOne();
  Schedule(m->Update(first));
  EXPECT_EQ(held.Pending(), 1u);
  holdStore = false;
  RunStore();
  EXPECT_EQ(store.Calls(), (std::vector<std::string>{"list", "list"}));
  EXPECT_EQ(Names(), (std::vector<std::string>{"A", "B", "C"}));
  // Settled: the next change starts a listing of its own again.
  store.ClearCalls();
  Send(ui::AlarmsChangedMsg{});
  EXPECT_EQ(store.Calls(), (std::vector<std::string>{"list"}));
}

TEST_F(StoreCallsTest, AListingAfterASaveShowsTheSave) {
  holdStore = true;
  Send(ui::AlarmsChangedMsg{});  // a listing taken before the save
  EditAndSave("A2");
  holdStore = false;
  RunStore();
  EXPECT_EQ(store.Calls(),
            (std::vector<std::string>{"list", "update " + std::to_string(idA), "list"}));
  EXPECT_EQ(Names(), (std::vector<std::string>{"A2", "B"}));
  EXPECT_EQ(m->State().statusMsg, "Alarm updated; next ring Tue 16 Jan 06:00 (in 23 h 0 min)");
  EXPECT_FALSE(m->State().form);
}

TEST_F(StoreCallsTest, FailedCallsSaySo) {
  struct Case {
    std::string name;
    void (*act)(StoreCallsTest&);
    std::string status;     // the status line afterwards
    std::string formError;  // the open form's error line; empty: the form has closed
  };
  const Case cases[] = {
      {"toggle refused",
       [](StoreCallsTest& t) {
         t.store.FailWrites(true);
         t.Key(" ");
       },
       "Toggle failed: database is locked", ""},
      {"delete refused",
       [](StoreCallsTest& t) {
         t.store.FailWrites(true);
         t.Key("d");
         t.Key("y");
       },
       "Delete failed: database is locked", ""},
      {"edit of an alarm deleted meanwhile",
       [](StoreCallsTest& t) {
         t.Key("e");
         t.store.Edit([](auto& list) { list.erase(list.begin()); });
         t.Key("x");
         t.Key("enter");
       },
       "", "Save failed: the alarm no longer exists"},
      {"edit refused",
       [](StoreCallsTest& t) {
         t.Key("e");
         t.store.FailWrites(true);
         t.Key("enter");
       },
       "", "Save failed: database is locked"},
  };
  // A fresh store and model for each case.
  auto reset = [&] {
    store.Reset();
    store.skipped.clear();
    SetUp();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    c.act(*this);
    EXPECT_EQ(m->State().statusMsg, c.status);
    if (c.formError.empty()) {
      EXPECT_FALSE(m->State().form);
      continue;
    }
    ASSERT_TRUE(m->State().form);
    EXPECT_EQ(m->State().mode, ui::modeForm);
    EXPECT_EQ(m->State().form->err(), c.formError);
  }
  // The form kept what was typed.
  reset();
  Key("e");
  store.Edit([](auto& list) { list.erase(list.begin()); });
  for (const char* k : {"ctrl+u", "N", "e", "w", "enter"}) Key(k);
  ASSERT_TRUE(m->State().form);
  EXPECT_EQ(m->State().form->fields()[ui::FieldName], "New");
  EXPECT_EQ(Names(), (std::vector<std::string>{"A", "B"})) << "no listing after a failed save";
}

TEST_F(StoreCallsTest, OneSaveAtATimeAndEscWhileItIsOutStillReportsIt) {
  holdStore = true;
  Key("a");
  for (const char* k : {"N", "tab", "tab", "0", "9", ":", "0", "0", "enter", "enter", "enter"}) {
    Key(k);
  }
  EXPECT_EQ(held.Pending(), 1u) << "Enter again while the save is out stores nothing more";
  Key("esc");
  EXPECT_FALSE(m->State().form);
  holdStore = false;
  RunStore();
  EXPECT_EQ(store.Calls(), (std::vector<std::string>{"create", "list"}));
  EXPECT_EQ(m->State().statusMsg, "Alarm created; next ring Mon 15 Jan 09:00 (in 2 h 0 min)")
      << "it was stored, and that is said";
  EXPECT_EQ(m->State().mode, ui::modeList);

  // A refused save of a form closed meanwhile goes to the status line.
  holdStore = true;
  store.FailWrites(true);
  Key("a");
  for (const char* k : {"M", "tab", "tab", "0", "9", ":", "0", "0", "enter", "esc"}) Key(k);
  holdStore = false;
  RunStore();
  EXPECT_EQ(m->State().statusMsg, "Save failed: database is locked");
  EXPECT_FALSE(m->State().form);
}

TEST_F(StoreCallsTest, UnreadableRowsAreReportedOnTheStatusLine) {
  struct Step {
    std::vector<int64_t> skipped;
    std::string before;  // the status line before the listing
    std::string after;
  };
  const Step steps[] = {
      {{7}, "", "1 alarm could not be read (id 7)"},
      {{7}, "Alarm created", "Alarm created"},  // unchanged: not said again
      {{7, 9, 12}, "Alarm created", "3 alarms could not be read (ids 7, 9, 12)"},
      {{}, "3 alarms could not be read (ids 7, 9, 12)", ""},  // repaired: the report goes
      {{4}, "", "1 alarm could not be read (id 4)"},
      {{}, "Alarm deleted", "Alarm deleted"},  // another text stays
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.after);
    store.skipped = s.skipped;
    Say(s.before);
    Send(ui::AlarmsChangedMsg{});
    EXPECT_EQ(m->State().statusMsg, s.after);
    EXPECT_EQ(Names(), (std::vector<std::string>{"A", "B"}));
  }
  // The delete question keeps its line; the report comes with a later listing.
  Key("d");
  store.skipped = {5};
  Send(ui::AlarmsChangedMsg{});
  EXPECT_EQ(m->State().statusMsg, "Delete 'A'? (y/n)");
  Key("n");
  Send(ui::AlarmsChangedMsg{});
  EXPECT_EQ(m->State().statusMsg, "1 alarm could not be read (id 5)");
}

TEST(UnreadableText, OneAndMany) {
  EXPECT_EQ(ui::UnreadableText({}), "");
  EXPECT_EQ(ui::UnreadableText({7}), "1 alarm could not be read (id 7)");
  EXPECT_EQ(ui::UnreadableText({7, 9}), "2 alarms could not be read (ids 7, 9)");
  EXPECT_EQ(ui::UnreadableText({7, 9, 12}), "3 alarms could not be read (ids 7, 9, 12)");
}

TEST(ModeTag, ByModeAndHostState) {
  struct Case {
    bool client;
    db::HostLink link;
    std::string tag;
  };
  const Case cases[] = {
      {false, {State::WrongPassword, ""}, "[Local]"},
      {true, {State::Ok, ""}, "[Client: http://h:9119]"},
      {true, {State::Unreachable, ""}, "[Client: http://h:9119 · unreachable]"},
      {true, {State::WrongPassword, ""}, "[Client: http://h:9119 · wrong password]"},
      {true,
       {State::HostError, "set an API password to serve other machines"},
       "[Client: http://h:9119 · set an API password to serve other machines]"},
  };
  for (const auto& c : cases) EXPECT_EQ(ui::ModeTag(c.client, "http://h:9119", c.link), c.tag);
}

TEST_F(StoreCallsTest, TheTagFollowsTheHostOnEveryTickAndEveryResult) {
  db::HostLink now{State::Ok, ""};
  ui::StartOptions start;
  start.hostLink = [&] { return now; };
  Make(/*clientMode=*/true, std::move(start));
  now = {State::Unreachable, ""};
  Send(ui::tickMsg{WallNow()});
  EXPECT_EQ(m->State().link, now);
  now = {State::HostError, "failed to list alarms"};
  Send(ui::AlarmsChangedMsg{});
  EXPECT_EQ(m->State().link, now);
  now = {};
  Send(ui::tickMsg{WallNow()});
  EXPECT_EQ(m->State().link, now);
}

TEST_F(StoreCallsTest, WordOfAnotherProgramsChangeReloadsTheList) {
  ui::Cmd listen = ui::listenForAlarms(events);
  ASSERT_TRUE(events.TryOffer(scheduler::StoreChanged{}));
  ui::Msg heard = listen.work()();
  ASSERT_TRUE(std::holds_alternative<ui::storeChangedMsg>(heard));
  store.Add(MakeAlarm("C", "08:00"));
  work.clear();
  Send(heard);
  EXPECT_EQ(store.Calls(), (std::vector<std::string>{"list"}));
  EXPECT_EQ(Names(), (std::vector<std::string>{"A", "B", "C"}));
  // The listener goes on: a due alarm after the word still rings.
  ASSERT_EQ(work.size(), 1u);
  ASSERT_TRUE(events.TryOffer(scheduler::AlarmFired{MakeAlarm("Due", "07:00")}));
  EXPECT_TRUE(std::holds_alternative<ui::alarmFiredMsg>(work[0].work()()));
}

TEST_F(StoreCallsTest, SettingsSavedSaysWhenARestartIsNeeded) {
  struct Case {
    int field;  // the settings form's field index, or -1 for none changed
    std::string text;
    std::string status;
  };
  // The form's fields in order: snooze, timeout, sound, blink on, blink off, clock
  // colour, alarm colour, seconds, server URL, server password, API password.
  const Case cases[] = {
      {-1, "", "Settings saved"},
      {0, "9", "Settings saved"},
      {8, "http://other:9119", "Settings saved; restart lumo to use the new server settings"},
      {9, "secret", "Settings saved; restart lumo to use the new server settings"},
      {10, "secret", "Settings saved; restart lumo to use the new server settings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    settings.stored = db::DefaultSettings();
    Make();
    Key("c");
    ASSERT_TRUE(m->State().config);
    if (c.field >= 0) {
      while (m->State().config->active() != c.field) Key("tab");
      Key("ctrl+u");
      for (char ch : c.text) Key(std::string(1, ch));
    }
    Key("enter");
    ASSERT_FALSE(m->State().config) << m->State().config->err();
    EXPECT_EQ(m->State().statusMsg, c.status);
  }
  // Put back as it was when the program started, nothing waits for a restart.
  settings.stored = db::DefaultSettings();
  Make();
  Key("c");
  while (m->State().config->active() != 8) Key("tab");
  for (char ch : std::string("http://other:9119")) Key(std::string(1, ch));
  Key("enter");
  ASSERT_EQ(m->State().statusMsg, "Settings saved; restart lumo to use the new server settings");
  Key("c");
  while (m->State().config->active() != 8) Key("tab");
  Key("ctrl+u");
  Key("enter");
  EXPECT_EQ(m->State().statusMsg, "Settings saved");
}

TEST_F(StoreCallsTest, AServerThatCannotListenIsOnTheStatusLine) {
  Send(ui::ServerErrorMsg{"API server error: listen tcp :9119: bind: Address already in use"});
  EXPECT_EQ(m->State().statusMsg,
            "API server error: listen tcp :9119: bind: Address already in use");
}

}  // namespace
}  // namespace uitest
