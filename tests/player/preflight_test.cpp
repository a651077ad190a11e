/*
 * Covers what the user is told outside the sound itself: the one start-up warning, the reading of
 * pactl's answers behind it, and the desktop notifications. The parsing and argument tests work on
 * plain strings. The others build a fake program directory per case, so PATH holds just the
 * programs that the case names, and those that start processes check the logs for any left
 * running.
 */
#include "player/preflight.hpp"

#include <gtest/gtest.h>

#include "player/fake_bin.hpp"
#include "player/fake_pactl.hpp"
#include "player/notify.hpp"
#include "player/volume.hpp"

namespace {

using lumo_test::Eventually;
using lumo_test::FakeBin;
using lumo_test::ProcessGone;
using namespace std::chrono_literals;

TEST(VolumeTest, ParsesWhatPactlAnswers) {
  // Each channel gives one raw value and one percentage, kept in the order of the text. The
  // decibel figures and the balance line are not part of the result.
  const auto v = player::ParseSinkVolume(
      "Volume: front-left: 65536 / 100% / 0.00 dB,   front-right: 32768 /  50% / -18.06 dB\n"
      "        balance -0.50\n");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->Raw, (std::vector<int64_t>{65536, 32768}));
  EXPECT_EQ(v->Percent, (std::vector<int64_t>{100, 50}));
  // At zero the decibel field reads "-inf", so the parser cannot insist on a number there.
  EXPECT_EQ(player::ParseSinkVolume("Volume: mono: 0 /   0% / -inf dB\n")->Percent,
            (std::vector<int64_t>{0}));
  // One bad field spoils the whole answer: a raw value that is no number or is negative, a
  // percentage without its sign, or a translated label.
  for (const char* bad : {"", "Volume:", "Volume: front-left: x / 100% / 0 dB",
                          "Volume: front-left: 65536 / 100 / 0 dB", "Lautstärke: 65536 / 100%",
                          "Volume: front-left: -5 / 10% / 0 dB"}) {
    EXPECT_FALSE(player::ParseSinkVolume(bad).has_value()) << bad;
  }
  // An optional without a value is unequal to both true and false, so these lines also check that
  // the answer was understood.
  EXPECT_EQ(player::ParseSinkMute("Mute: yes\n"), true);
  EXPECT_EQ(player::ParseSinkMute("Mute: no\n"), false);
  for (const char* bad : {"", "Mute:", "Mute: maybe", "Stummschaltung: ja"}) {
    EXPECT_FALSE(player::ParseSinkMute(bad).has_value()) << bad;
  }
}

TEST(PreflightTest, TheFirstWarningThatApplies) {
  const std::string noPlayer =
      "Warning: no audio player found (paplay, aplay, mpv, ffplay); alarms ring the terminal bell";
  const std::string noDefault =
      "Warning: no default sound file found; alarms ring the terminal bell";
  const std::string muted = "Warning: the audio output is muted";
  const std::string silent = "Warning: the audio output volume is 0%";
  struct Case {
    const char* name;
    const char* player;  // the audio program installed, or none
    std::string sound;   // the DefaultSound setting; "@" is replaced by the fixture's directory
    bool builtin;        // a built-in sound file exists
    const char* pactl;   // "": none; else the raw volumes, with "M" in front for muted
    std::string extra;   // a pactl answer that replaces the fake's
    std::optional<std::string> want;
  };
  const std::string hang = "exec sleep 1000";
  // Rows with several problems at once fix the order: player, sound file, mute, volume. "M0 0"
  // sits in rows where an earlier warning has to win. The volume warning needs all channels at
  // zero, so "0 32768" gives none, and an answer that is unreadable or does not come gives none
  // either.
  const std::vector<Case> cases = {
      {"all well", "paplay", "default", true, "65536 65536", "", std::nullopt},
      {"no player comes first", nullptr, "@/missing.ogg", false, "M0 0", "", noPlayer},
      {"any player will do", "ffplay", "default", true, "", "", std::nullopt},
      {"missing file", "paplay", "@/missing.ogg", true, "M0 0", "",
       "Warning: sound file not found: @/missing.ogg; alarms ring the terminal bell"},
      {"a directory cannot be played", "paplay", "@", true, "", "",
       "Warning: sound file not found: @; alarms ring the terminal bell"},
      {"own file", "paplay", "@/sound.wav", false, "", "", std::nullopt},
      {"no built-in file", "paplay", "default", false, "M0 0", "", noDefault},
      {"empty means default", "paplay", "", false, "", "", noDefault},
      {"muted before silent", "aplay", "default", true, "M0 0", "", muted},
      {"silent", "aplay", "default", true, "0 0", "", silent},
      {"one channel still sounds", "aplay", "default", true, "0 32768", "", std::nullopt},
      {"no pactl, no sink warnings", "paplay", "default", true, "", "", std::nullopt},
      {"unreadable answers", "paplay", "default", true, "0 0", "echo '?'; exit 0", std::nullopt},
      {"hanging pactl", "paplay", "default", true, "M0 0", hang, std::nullopt},
  };
  for (const Case& c : cases) {
    FakeBin bin;
    const std::string dir = bin.dir().string();
    // Written in every case. The builtin flag decides just whether the list of built-in files
    // names it.
    lumo_test::WriteFile(bin.dir() / "sound.wav", "");
    if (c.player) bin.Add(c.player, "");
    if (*c.pactl) {
      std::string raw = c.pactl;
      const bool m = raw.starts_with("M");
      // Takes off the mark, so "M0 0" becomes the raw volumes "0 0" with the mute set.
      if (m) raw.erase(0, 1);
      lumo_test::AddFakePactl(bin, raw, m, c.extra);
    }
    // Used on the setting and on the wanted text alike, because the warning about a missing file
    // quotes its path.
    auto expand = [&](std::string s) { return lumo_test::ReplaceAll(s, "@", dir); };
    // The first entry does not exist in any case, so the search has to go on to the second one.
    const std::vector<std::string> builtins = {dir + "/none.oga",
                                               c.builtin ? dir + "/sound.wav" : dir + "/none.wav"};
    // The 200 ms bound the pactl calls: a hanging one is given up and then counts like an
    // unreadable answer.
    EXPECT_EQ(player::PreflightWarning(expand(c.sound), builtins, 200ms),
              c.want ? std::optional(expand(*c.want)) : std::nullopt)
        << c.name;
    // Polled, since an ended pactl may take a moment to leave /proc. Without a pactl there is no
    // log, the list is empty and this holds at once.
    EXPECT_TRUE(Eventually([&] {
      for (pid_t p : bin.LoggedPids("pactl.log")) {
        if (!ProcessGone(p)) return false;
      }
      return true;
    })) << c.name
        << ": a pactl was left running";
  }
}

TEST(NotifyTest, ArgumentsOfBothNotifications) {
  // Title and body are one argument each, so the space and the semicolon arrive unchanged.
  EXPECT_EQ(player::FiringNotificationArgv("Wake up", "Standup; now"),
            (std::vector<std::string>{"notify-send", "--app-name=lumo", "--urgency=critical",
                                      "--action=snooze=Snooze", "--action=dismiss=Dismiss",
                                      "ALARM: Wake up", "Standup; now"}));
  EXPECT_EQ(player::MissedNotificationArgv("Wake", "07:30"),
            (std::vector<std::string>{"notify-send", "--app-name=lumo", "Missed alarm",
                                      "'Wake' at 07:30"}));
}

TEST(NotifyTest, AvailableWithTheProgramAndADisplay) {
  struct Case {
    bool program;
    const char* display;
    const char* wayland;
    bool want;
  };
  // Either display variable is enough, but an empty one counts as not set, and without the program
  // neither helps.
  for (const Case& c : std::vector<Case>{{true, ":0", "", true},
                                         {true, "", "wayland-0", true},
                                         {true, "", "", false},
                                         {false, ":0", "wayland-0", false}}) {
    FakeBin bin;
    if (c.program) bin.Add("notify-send", "");
    // Both variables are set in every case, even to an empty text, so the session that runs the
    // tests cannot influence the result.
    lumo_test::ScopedEnv display("DISPLAY", c.display);
    lumo_test::ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
    EXPECT_EQ(player::NotificationsAvailable(), c.want) << c.display << "|" << c.wayland;
  }
}

TEST(NotifyTest, TheActionPrintedIsTheAnswer) {
  struct Case {
    const char* prints;
    const char* want;
  };
  // The first line has to be exactly one of the two actions: "snoozeX" is refused although it
  // begins with one, and "snooze" on a second line does not count.
  for (const Case& c : std::vector<Case>{{"snooze", "snooze"},
                                         {"dismiss", "dismiss"},
                                         {"", ""},
                                         {"snoozeX", ""},
                                         {"other\\nsnooze", ""}}) {
    FakeBin bin;
    bin.AddLogging("notify-send", std::string("printf '") + c.prints + "\\n'");
    auto n = player::Notification::Start({"notify-send", "x"});
    ASSERT_TRUE(n);
    EXPECT_EQ(n->WaitForAction(), c.want) << c.prints;
    EXPECT_TRUE(Eventually([&] { return ProcessGone(bin.LoggedPids()[0]); }));
  }
}

TEST(NotifyTest, EndStopsAWaitingNotification) {
  FakeBin bin;
  // Waits like a notification nobody clicks, with a child of its own.
  bin.AddLogging("notify-send", "sleep 1000 & echo $! > \"$0.child\"\nwait");
  auto n = player::Notification::Start({"notify-send", "x"});
  ASSERT_TRUE(n);
  // Waits until the script runs, so that End meets a live process.
  ASSERT_TRUE(Eventually([&] { return !lumo_test::ReadLines(bin.Log("log")).empty(); }));
  // Differs from the expected empty answer, so a reader that never stored a result would be
  // noticed.
  std::string action = "unset";
  // End may come before or after this thread begins to wait, and both must give an empty answer.
  // The result is read after join, so the two threads do not race for it.
  std::thread reader([&] { action = n->WaitForAction(); });
  // The script's background sleep inherits its standard output. If that stayed open after the
  // shell was gone, a reader waiting for the end of the output would be held up until the sleep
  // ended.
  n->End();
  reader.join();
  EXPECT_EQ(action, "");
  EXPECT_TRUE(Eventually([&] { return ProcessGone(bin.LoggedPids()[0]); }));
}

}  // namespace
