#include "ui/form.hpp"

#include <utility>

#include "scheduler/cron.hpp"
#include "style/style.hpp"
#include "ui/model.hpp"
#include "ui/text.hpp"
#include "ui/theme.hpp"

namespace ui {
namespace {

constexpr int kFieldCount = 5;
constexpr std::size_t kLabelWidth = 14;
constexpr std::size_t kValueWidth = 30;
constexpr std::size_t kHintWidth = 32;
constexpr std::string_view kCursorMark = "\u2588";

struct FieldSpec {
  std::string_view label;
  std::string_view hint;
};

constexpr FieldSpec kFields[kFieldCount] = {
    {"Name:", ""},
    {"Description:", "(optional)"},
    {"Time (HH:MM):", "e.g. 07:30"},
    {"Trigger:", "'once' or cron: 30 7 * * 1-5"},
    {"Sound:", "'default' or path to sound file"},
};

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

std::string renderFieldLine(std::string_view label, std::size_t labelWidth, std::string_view shown,
                            bool active, std::string_view hint) {
  // Stored values may hold control characters (they can come in through the API).
  std::string value = style::Printable(shown);
  if (active) value += kCursorMark;
  // Keep the end of a long value in view; never split a character.
  std::string column = padRight(lastBytes(value, kValueWidth), kValueWidth);
  const style::Style& valueStyle = active ? FormActiveStyle : FormLabelStyle;
  std::string line = FormLabelStyle.Render(padLeft(label, labelWidth));
  line += ' ';
  line += valueStyle.Render(column);
  line += ' ';
  line += HelpStyle.Render(padRight(hint, kHintWidth));
  return line;
}

std::string renderFormError(std::string_view err) {
  // Store errors may carry a remote host's text.
  return FormErrorStyle.Render("  Error: " + style::Printable(err));
}

bool isValidTime(std::string_view text) {
  if (text.size() != 5 || text[2] != ':') return false;
  if (!isDigit(text[0]) || !isDigit(text[1]) || !isDigit(text[3]) || !isDigit(text[4]))
    return false;
  int hour = (text[0] - '0') * 10 + (text[1] - '0');
  int minute = (text[3] - '0') * 10 + (text[4] - '0');
  return hour <= 23 && minute <= 59;
}

std::unique_ptr<formModel> newFormModel(const db::Alarm* alarm) {
  auto f = std::make_unique<formModel>();
  if (alarm == nullptr) {
    f->fields = {"", "", "", "once", "default"};
    return f;
  }
  f->editing = *alarm;
  f->fields = {alarm->Name, alarm->Description, alarm->Time, alarm->Trigger, alarm->SoundPath};
  return f;
}

void formModel::HandleKey(const std::string& key, Model& m) {
  if (key == "tab" || key == "down") {
    active = (active + 1) % kFieldCount;
  } else if (key == "shift+tab" || key == "up") {
    active = (active + kFieldCount - 1) % kFieldCount;
  } else if (key == "enter") {
    save(m);  // may destroy this form
  } else if (key == "esc") {
    m.mode = modeList;
    m.statusMsg.clear();
    m.form.reset();  // destroys this form: nothing may follow
  } else if (editText(fields[active], key)) {
    err.clear();
  }
}

void formModel::save(Model& m) {
  std::string name(trimSpace(fields[fieldName]));
  if (name.empty()) {
    err = "Name is required";
    return;
  }
  std::string time(trimSpace(fields[fieldTime]));
  std::string trigger(trimSpace(fields[fieldTrigger]));
  if (trigger.empty() || trigger == "once") {
    if (!isValidTime(time)) {
      err = "Time must be in HH:MM format (00:00-23:59)";
      return;
    }
    trigger = "once";
  } else {
    auto parsed = scheduler::ParseCron(trigger, m.zone);
    if (!parsed) {
      err = "Invalid cron expression: " + parsed.error().message();
      return;
    }
  }
  std::string sound(trimSpace(fields[fieldSound]));
  if (sound.empty()) sound = "default";

  db::Alarm alarm;
  alarm.Name = std::move(name);
  alarm.Description = std::string(trimSpace(fields[fieldDescription]));
  alarm.Time = std::move(time);
  alarm.Trigger = std::move(trigger);
  alarm.SoundPath = std::move(sound);

  base::Result<void> stored;
  if (editing) {
    // Writes back the enabled state the alarm had when the form opened.
    alarm.ID = editing->ID;
    alarm.Enabled = editing->Enabled;
    stored = m.alarmStore.UpdateAlarm(alarm);
  } else {
    alarm.Enabled = true;
    auto created = m.alarmStore.CreateAlarm(alarm);
    if (!created) stored = std::unexpected(created.error());
  }
  if (!stored) {
    err = "Save failed: " + stored.error().message();
    return;
  }

  m.statusMsg = editing ? "Alarm updated" : "Alarm created";
  m.refreshAlarms();
  m.mode = modeList;
  m.form.reset();  // destroys this form: nothing may follow
}

std::string formModel::View() const {
  std::string out = TitleStyle.Render(editing ? "Edit Alarm" : "Add Alarm");
  out += "\n";
  for (int i = 0; i < kFieldCount; ++i) {
    out += "\n";
    out += renderFieldLine(kFields[i].label, kLabelWidth, fields[i], i == active, kFields[i].hint);
  }
  if (!err.empty()) {
    out += "\n\n";
    out += renderFormError(err);
  }
  return out;
}

}  // namespace ui
