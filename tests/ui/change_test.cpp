// A change made through the API reaches the list as that one row: read alone and
// put where a listing would put it, or removed; only a change of unknown extent
// lists again.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model_fixture.hpp"
#include "tui/renderer.hpp"

namespace uitest {
namespace {

class UiChangeTest : public ModelTest {
 protected:
  // A, C and E listed; the calls made so far forgotten.
  void Listed() {
    Make();
    store.Add(MakeAlarm("A", "06:00"));
    store.Add(MakeAlarm("C", "07:00"));
    store.Add(MakeAlarm("E", "08:00"));
    Refresh();
    store.ClearCalls();
  }
  void Changed(int64_t id, bool deleted = false) {
    Send(ui::AlarmsChangedMsg{.id = id, .deleted = deleted});
  }
  // The list as a listing of the store gives it now.
  std::vector<std::string> Stored() {
    auto listing = store.ListAlarms();
    std::vector<std::string> out;
    for (const auto& a : *listing) out.push_back(a.Name);
    return out;
  }
};

TEST_F(UiChangeTest, EachWriteIsReadAsOneRowAndPlacedAsAListingWould) {
  Listed();
  struct Case {
    const char* what;
    std::function<int64_t(FakeAlarmStore&)> write;  // returns the id it touched
    bool deleted;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"created between",
       [](auto& s) { return s.Add(MakeAlarm("B", "06:30")); },
       false,
       {"A", "B", "C", "E"}},
      {"created first",
       [](auto& s) { return s.Add(MakeAlarm("0", "05:00")); },
       false,
       {"0", "A", "B", "C", "E"}},
      {"same time: by name",
       [](auto& s) { return s.Add(MakeAlarm("D", "07:00")); },
       false,
       {"0", "A", "B", "C", "D", "E"}},
      {"time moved later",
       [](auto& s) {
         s.Edit([](auto& list) { list[0].Time = "09:00"; });  // A
         return int64_t{1};
       },
       false,
       {"0", "B", "C", "D", "E", "A"}},
      {"renamed in its minute",
       [](auto& s) {
         s.Edit([](auto& list) { list[1].Name = "Z"; });  // C at 07:00
         return int64_t{2};
       },
       false,
       {"0", "B", "D", "Z", "E", "A"}},
      {"deleted",
       [](auto& s) {
         (void)s.DeleteAlarm(3);  // E
         return int64_t{3};
       },
       true,
       {"0", "B", "D", "Z", "A"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t id = c.write(store);
    store.ClearCalls();
    Changed(id, c.deleted);
    EXPECT_EQ(store.Calls(), c.deleted ? std::vector<std::string>{}
                                       : std::vector<std::string>{"get " + std::to_string(id)});
    EXPECT_EQ(Names(), c.names);
    EXPECT_EQ(Names(), Stored());
  }
}

TEST_F(UiChangeTest, ChangesApplyInTheOrderTheyCame) {
  Listed();
  holdStore = true;
  // Created, then deleted before its row was read: the row must not come back,
  // whether the read still found it or not.
  const int64_t id = store.Add(MakeAlarm("B", "06:30"));
  Changed(id);
  (void)store.DeleteAlarm(id);
  Changed(id, true);
  held.RunAll([this](const ui::Msg& msg) { Schedule(m->Update(msg)); });
  EXPECT_EQ(Names(), (std::vector<std::string>{"A", "C", "E"}));

  // Notices of a row already gone, or never listed, leave the list as the store has it.
  holdStore = false;
  store.ClearCalls();
  Changed(id);
  Changed(99, true);
  EXPECT_EQ(Names(), (std::vector<std::string>{"A", "C", "E"}));
  EXPECT_EQ(store.Calls(), std::vector<std::string>{"get " + std::to_string(id)});
}

TEST_F(UiChangeTest, ARowThatCannotBeReadAndAReloadListAgain) {
  Listed();
  store.Edit([](auto& list) { list[1].Name = "D"; });
  store.Fail(FakeAlarmStore::Op::Get, "disk I/O error");
  Changed(2);
  EXPECT_EQ(store.Calls(), (std::vector<std::string>{"get 2", "list"}));
  EXPECT_EQ(Names(), (std::vector<std::string>{"A", "D", "E"}));

  store.Heal(FakeAlarmStore::Op::Get);
  store.Edit([](auto& list) { list.pop_back(); });
  store.ClearCalls();
  Send(ui::AlarmsChangedMsg{});  // another program's write: no id
  EXPECT_EQ(store.Calls(), std::vector<std::string>{"list"});
  EXPECT_EQ(Names(), (std::vector<std::string>{"A", "D"}));
}

TEST_F(UiChangeTest, ARowOutOfViewCostsNoTerminalBytes) {
  Make();
  for (int i = 0; i < 100; ++i) {
    store.Add(MakeAlarm("Alarm " + std::to_string(100 + i), "07:00"));
  }
  Refresh();
  Send(tui::WindowSizeMsg{100, 40});
  tui::Renderer renderer;
  (void)renderer.Render(m->View(), 100, 40);

  store.Edit([](auto& list) { list[90].Description = "changed"; });
  Changed(91);
  EXPECT_EQ(m->State().alarms[90].Description, "changed");
  EXPECT_EQ(renderer.Render(m->View(), 100, 40), "");

  // The same change in view is drawn.
  store.Edit([](auto& list) { list[1].Description = "changed"; });
  Changed(2);
  EXPECT_NE(renderer.Render(m->View(), 100, 40), "");
}

}  // namespace
}  // namespace uitest
