// Key handling: quit, then a firing alarm, then suspend, then an open form, then
// the delete question, and last the alarm list.

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "db/limits.hpp"
#include "player/player.hpp"
#include "scheduler/ring_text.hpp"
#include "ui/config.hpp"
#include "ui/form.hpp"
#include "ui/model.hpp"

namespace ui {

// The key handling, a friend of the model: every action and the key table.
struct KeyActions {
  static int64_t alarmCount(const Model& m) { return static_cast<int64_t>(m.alarms.size()); }

  // A refresh may shorten the list under the cursor, so this is asked before
  // every key that acts on "the selected alarm".
  static bool onAlarm(const Model& m) { return m.cursor >= 0 && m.cursor < alarmCount(m); }

  static Cmd cursorDown(Model& m) {
    if (m.cursor < alarmCount(m) - 1) ++m.cursor;
    return Cmd();
  }

  static Cmd cursorUp(Model& m) {
    if (m.cursor > 0) --m.cursor;
    return Cmd();
  }

  static Cmd cursorFirst(Model& m) {
    m.cursor = 0;
    return Cmd();
  }

  static Cmd cursorLast(Model& m) {
    if (!m.alarms.empty()) m.cursor = alarmCount(m) - 1;
    return Cmd();
  }

  // The list keeps the store's order: by time, then by name.
  static bool listedBefore(const db::Alarm& a, const db::Alarm& b) {
    return std::tie(a.Time, a.Name) < std::tie(b.Time, b.Name);
  }

  // The toggled alarm takes its place in the list: its own row, moved if another
  // program changed its time or name meanwhile, or a new row if a reload had dropped it.
  static void putRow(Model& m, const db::Alarm& alarm) {
    std::erase_if(m.alarms, [&](const db::Alarm& a) { return a.ID == alarm.ID; });
    m.alarms.insert(std::ranges::upper_bound(m.alarms, alarm, listedBefore), alarm);
  }

  static Cmd toggleSelected(Model& m) {
    if (!onAlarm(m)) return Cmd();
    const int64_t id = m.alarms[static_cast<std::size_t>(m.cursor)].ID;
    m.storeCall([id](db::AlarmStore& s) {
      return [toggled = s.ToggleAlarm(id)](Model& model) {
        if (!toggled) {
          model.statusMsg = "Toggle failed: " + toggled.error().message();
          return Cmd();
        }
        putRow(model, *toggled);
        model.statusMsg =
            toggled->Enabled
                ? fmt::format("Alarm '{}' on{}", toggled->Name,
                              scheduler::NextRingSuffix(*toggled, model.env.wallNow(), model.zone))
                : fmt::format("Alarm '{}' off", toggled->Name);
        return Cmd();
      };
    });
    return Cmd();
  }

  static Cmd addAlarm(Model& m) {
    ++m.formNumber;
    m.form = newFormModel(nullptr, m.zone);
    m.mode = modeForm;
    m.statusMsg.clear();
    return Cmd();
  }

  static Cmd editSelected(Model& m) {
    if (!onAlarm(m)) return Cmd();
    // The form works on its own copy, so a refresh of the list cannot change it.
    const db::Alarm copy = m.alarms[static_cast<std::size_t>(m.cursor)];
    ++m.formNumber;
    m.form = newFormModel(&copy, m.zone);
    m.mode = modeForm;
    m.statusMsg.clear();
    return Cmd();
  }

  static Cmd askDelete(Model& m) {
    if (!onAlarm(m)) return Cmd();
    const db::Alarm& a = m.alarms[static_cast<std::size_t>(m.cursor)];
    // Remember the alarm itself: the list may be reloaded while the question is open.
    m.deleteID = a.ID;
    m.deleteName = a.Name;
    m.mode = modeConfirmDelete;
    m.statusMsg = fmt::format("Delete '{}'? (y/n)", a.Name);
    return Cmd();
  }

  static Cmd openSettings(Model& m) {
    ++m.formNumber;
    m.config = newConfigModel(m.settings);
    m.mode = modeConfig;
    m.statusMsg.clear();
    return Cmd();
  }

  static Cmd quit(Model&) { return Cmd::Quit(); }

  static Cmd confirmDelete(Model& m) {
    m.mode = modeList;
    const int64_t id = m.deleteID;
    m.deleteID = 0;
    m.deleteName.clear();
    const bool stillListed =
        std::ranges::any_of(m.alarms, [&](const db::Alarm& a) { return a.ID == id; });
    if (!stillListed) return Cmd();
    m.storeCall([id](db::AlarmStore& s) {
      auto deleted = s.DeleteAlarm(id);
      auto listing = s.ListAlarmsReport();
      return [deleted, listing](Model& model) {
        Cmd done = model.takeListing(listing);
        if (model.cursor >= alarmCount(model) && model.cursor > 0) --model.cursor;
        model.statusMsg = deleted ? std::string("Alarm deleted")
                                  : fmt::format("Delete failed: {}", deleted.error().message());
        return done;
      };
    });
    return Cmd();
  }

  static Cmd confirmationKey(Model& m, std::string_view key) {
    if (key == "y" || key == "Y") return confirmDelete(m);
    if (key == "n" || key == "N" || key == "esc") {
      m.mode = modeList;
      m.statusMsg.clear();
      m.deleteID = 0;
      m.deleteName.clear();
    }
    return Cmd();
  }

  static Cmd firingKey(Model& m, std::string_view key) {
    if (key == "enter" || key == " " || key == "d") {
      m.dismiss();
    } else if (key == "s") {
      return m.snooze();
    }
    return Cmd();
  }

  // Back to the list from either form; the caller says what the status line shows.
  static void closeForms(Model& m) {
    m.mode = modeList;
    m.form.reset();
    m.config.reset();
  }

  static std::string saveFailedText(const base::Error& error) {
    return "Save failed: " + error.message();
  }

  // True unless the form reports something to save; Esc closes it here.
  template <class Outcome>
  static bool nothingToSave(Model& m, const Outcome& outcome) {
    if (outcome.kind == Outcome::Kind::Cancel) {
      m.statusMsg.clear();
      closeForms(m);
    }
    return outcome.kind != Outcome::Kind::Save;
  }

  // What the store's refusal of an alarm form means to the user.
  static std::string alarmSaveFailedText(const base::Error& error, bool editing) {
    if (editing && error.code() == base::Error::Code::NotFound) {
      return "Save failed: the alarm no longer exists";
    }
    return saveFailedText(error);
  }

  static Cmd formKey(Model& m, const std::string& key) {
    auto outcome = m.form->HandleKey(key);
    if (nothingToSave(m, outcome)) return Cmd();
    // One save at a time: Enter again while it is out would store the alarm twice.
    if (m.calls.Saving(m.formNumber)) return Cmd();
    const bool editing = m.form->editing().has_value();
    if (!editing && m.alarms.size() >= db::kMaxAlarms) {
      m.form->showError(db::TooManyAlarmsMessage());
      return Cmd();
    }
    const uint64_t form = m.formNumber;
    m.calls.StartSave(form);
    m.storeCall(
        [editing, form, alarm = std::move(outcome.value)](db::AlarmStore& s) {
          base::Result<void> stored;
          if (editing) {
            stored = s.UpdateAlarm(alarm);
          } else if (auto created = s.CreateAlarm(alarm); !created) {
            stored = base::Fail(created.error());
          }
          // Listed in the same turn, so the list shows the save.
          base::Result<db::AlarmListing> listing = base::Fail("not saved");
          if (stored) listing = s.ListAlarmsReport();
          return [editing, form, alarm, stored, listing](Model& model) {
            model.calls.SaveDone(form);
            // The form may have been closed (Esc) while the save was out.
            const bool stillOpen = model.form && model.formNumber == form;
            if (!stored) {
              const std::string text = alarmSaveFailedText(stored.error(), editing);
              if (stillOpen) {
                model.form->showError(text);
              } else {
                model.statusMsg = text;
              }
              return Cmd();
            }
            // An edited alarm that is off rings at no next time: it gets the plain text.
            model.statusMsg = editing ? "Alarm updated" : "Alarm created";
            if (alarm.Enabled)
              model.statusMsg += scheduler::NextRingSuffix(alarm, model.env.wallNow(), model.zone);
            // Said at once, not at the alarm's hour: a sound path with a typo rings only the bell.
            const std::string& sound = alarm.SoundPath;
            if (!sound.empty() && sound != "default" && !player::SoundReadable(sound)) {
              model.statusMsg += "; sound file not found, the bell will ring";
            }
            if (stillOpen) closeForms(model);
            return model.takeListing(listing);
          };
        },
        [form](Model& model) {
          model.calls.SaveDone(form);
          return Cmd();
        });
    return Cmd();
  }

  // The server settings are read once at start; a saved change waits for the next.
  static bool serverSettingsDiffer(const db::Settings& a, const db::Settings& b) {
    return a.ServerURL != b.ServerURL || a.ServerPassword != b.ServerPassword ||
           a.APIPassword != b.APIPassword;
  }

  // All settings are stored in one transaction on the store worker; a successful
  // save starts the audio check again, for the new settings.
  static Cmd configKey(Model& m, const std::string& key) {
    auto outcome = m.config->HandleKey(key);
    if (nothingToSave(m, outcome)) return Cmd();
    const uint64_t form = m.formNumber;
    if (m.calls.Saving(form)) return Cmd();
    m.calls.StartSave(form);
    m.storeCall(
        [&settingsStore = m.store, form, next = std::move(outcome.value)](db::AlarmStore&) {
          return [form, next, saved = settingsStore.SaveSettings(next)](Model& model) {
            model.calls.SaveDone(form);
            // The form may have been closed (Esc) while the save was out.
            const bool stillOpen = model.config && model.formNumber == form;
            if (!saved) {
              const std::string text = saveFailedText(saved.error());
              if (stillOpen) {
                model.config->showError(text);
              } else {
                model.statusMsg = text;
              }
              return Cmd();
            }
            model.settings = next;
            model.applySettings();
            model.statusMsg = serverSettingsDiffer(model.settings, model.startSettings)
                                  ? "Settings saved; restart lumo to use the new server settings"
                                  : "Settings saved";
            if (stillOpen) closeForms(model);
            return model.preflightCmd(true);
          };
        },
        [form](Model& model) {
          model.calls.SaveDone(form);
          return Cmd();
        });
    return Cmd();
  }

  struct KeyBinding {
    std::string_view key;
    Cmd (*action)(Model&);
  };

  // The list keys. Names are compared exactly, so "J", "alt+j" and a pasted "[j]"
  // match nothing.
  static constexpr std::array kListKeys{
      KeyBinding{"j", cursorDown},     KeyBinding{"down", cursorDown},
      KeyBinding{"k", cursorUp},       KeyBinding{"up", cursorUp},
      KeyBinding{"g", cursorFirst},    KeyBinding{"G", cursorLast},
      KeyBinding{" ", toggleSelected}, KeyBinding{"a", addAlarm},
      KeyBinding{"e", editSelected},   KeyBinding{"d", askDelete},
      KeyBinding{"c", openSettings},   KeyBinding{"q", quit},
  };

  static Cmd listKey(Model& m, std::string_view key) {
    auto it = std::ranges::find(kListKeys, key, &KeyBinding::key);
    return it == kListKeys.end() ? Cmd() : it->action(m);
  }
};

Cmd handleKey(Model& m, const std::string& key) {
  if (key == "ctrl+c") return Cmd::Quit();
  if (m.firingAlarm) return KeyActions::firingKey(m, key);
  // Whatever is open stays as it is and is drawn again after the shell's "fg".
  if (key == "ctrl+z") return Cmd::Suspend();
  if (m.mode == modeForm && m.form) return KeyActions::formKey(m, key);
  if (m.mode == modeConfig && m.config) return KeyActions::configKey(m, key);
  if (m.mode == modeConfirmDelete) return KeyActions::confirmationKey(m, key);
  return KeyActions::listKey(m, key);
}

}  // namespace ui
