#include "ui/form.hpp"

#include <utility>

#include "base/text.hpp"
#include "db/limits.hpp"
#include "scheduler/cron.hpp"
#include "style/style.hpp"
#include "ui/text.hpp"
#include "ui/theme.hpp"

namespace ui {
namespace {

constexpr std::size_t kLabelWidth = 14;
constexpr std::size_t kValueWidth = 30;
constexpr std::size_t kHintWidth = 32;
constexpr std::string_view kCursorMark = "\u2588";

struct FieldSpec {
  std::string_view label;
  std::string_view hint;
};

constexpr FieldSpec kFields[kFormFieldCount] = {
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

std::string RenderFieldLine(const Theme& theme, std::string_view label, std::size_t labelWidth,
                            std::string_view shown, bool active, std::string_view hint) {
  // Stored values may hold control characters (they can come in through the API).
  std::string value = base::Printable(shown);
  if (active) value += kCursorMark;
  // Keep the end of a long value in view; never split a character.
  std::string column = PadRight(LastCells(value, kValueWidth), kValueWidth);
  const style::Style& valueStyle = active ? theme.FormActiveStyle : theme.FormLabelStyle;
  std::string line = theme.FormLabelStyle.Render(PadLeft(label, labelWidth));
  line += ' ';
  line += valueStyle.Render(column);
  line += ' ';
  line += theme.HelpStyle.Render(PadRight(hint, kHintWidth));
  return line;
}

std::string RenderFormError(const Theme& theme, std::string_view err) {
  // Store errors may carry a remote host's text.
  return theme.FormErrorStyle.Render("  Error: " + base::Printable(err));
}

void AddFormError(ScrollBlock& block, const Theme& theme, std::string_view err) {
  block.tailFrom = block.lines.size();
  if (err.empty()) return;
  block.lines.emplace_back();
  block.lines.push_back(RenderFormError(theme, err));
}

bool isValidTime(std::string_view text) {
  if (text.size() != 5 || text[2] != ':') return false;
  if (!isDigit(text[0]) || !isDigit(text[1]) || !isDigit(text[3]) || !isDigit(text[4]))
    return false;
  int hour = (text[0] - '0') * 10 + (text[1] - '0');
  int minute = (text[3] - '0') * 10 + (text[4] - '0');
  return hour <= 23 && minute <= 59;
}

formModel::formModel(const db::Alarm* alarm, const base::Zone& zone) : zone_(zone) {
  if (alarm == nullptr) {
    fields_ = {"", "", "", "once", "default"};
    return;
  }
  editing_ = *alarm;
  fields_ = {alarm->Name, alarm->Description, alarm->Time, alarm->Trigger, alarm->SoundPath};
}

std::unique_ptr<formModel> newFormModel(const db::Alarm* alarm, const base::Zone& zone) {
  return std::make_unique<formModel>(alarm, zone);
}

formModel::Outcome formModel::HandleKey(const std::string& key) {
  return StepForm<db::Alarm>(
      cursor_, key, [this] { return submit(); },
      [&] {
        // The time is checked as "HH:MM", so it takes only ASCII; the texts take anything
        // printable.
        const Typing typing = cursor_.active() == FieldTime ? Typing::Ascii : Typing::Any;
        if (EditText(fields_[static_cast<std::size_t>(cursor_.active())], key, typing))
          err_.clear();
      });
}

void formModel::showError(std::string text) {
  err_ = std::move(text);
}

formModel::Outcome formModel::submit() {
  std::string name(base::Trim(fields_[FieldName]));
  if (name.empty()) {
    err_ = "Name is required";
    return Outcome::Nothing();
  }
  std::string time(base::Trim(fields_[FieldTime]));
  std::string trigger(base::Trim(fields_[FieldTrigger]));
  if (trigger.empty() || trigger == "once") {
    if (!isValidTime(time)) {
      err_ = "Time must be in HH:MM format (00:00-23:59)";
      return Outcome::Nothing();
    }
    trigger = "once";
  } else {
    auto parsed = scheduler::ParseCron(trigger, zone_);
    if (!parsed) {
      err_ = "Invalid cron expression: " + parsed.error().message();
      return Outcome::Nothing();
    }
  }
  std::string sound(base::Trim(fields_[FieldSound]));
  if (sound.empty()) sound = "default";

  db::Alarm alarm;
  alarm.Name = std::move(name);
  alarm.Description = std::string(base::Trim(fields_[FieldDescription]));
  alarm.Time = std::move(time);
  alarm.Trigger = std::move(trigger);
  alarm.SoundPath = std::move(sound);
  // The same sizes the API holds every alarm to, in the same words.
  if (auto tooLong = db::CheckFieldSizes(alarm)) {
    err_ = std::move(*tooLong);
    return Outcome::Nothing();
  }
  if (editing_) {
    // Writes back the enabled state the alarm had when the form opened.
    alarm.ID = editing_->ID;
    alarm.Enabled = editing_->Enabled;
  } else {
    alarm.Enabled = true;
  }
  return Outcome::Save(std::move(alarm));
}

std::string formModel::View(const Theme& theme) const {
  return Block(theme).joined();
}

ScrollBlock formModel::Block(const Theme& theme) const {
  ScrollBlock block;
  block.lines.push_back(theme.TitleStyle.Render(editing_ ? "Edit Alarm" : "Add Alarm"));
  block.lines.emplace_back();
  block.head = block.lines.size();
  for (int i = 0; i < kFormFieldCount; ++i) {
    if (i == cursor_.active()) block.anchorFirst = block.anchorLast = block.lines.size();
    block.lines.push_back(RenderFieldLine(theme, kFields[i].label, kLabelWidth,
                                          fields_[static_cast<std::size_t>(i)],
                                          i == cursor_.active(), kFields[i].hint));
  }
  AddFormError(block, theme, err_);
  return block;
}

}  // namespace ui
