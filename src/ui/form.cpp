#include "ui/form.hpp"

#include <utility>

#include "base/text.hpp"
#include "scheduler/alarm_check.hpp"
#include "scheduler/missed.hpp"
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
  return scheduler::IsMinuteText(text);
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
  db::Alarm alarm;
  alarm.Name = fields_[FieldName];
  alarm.Description = fields_[FieldDescription];
  alarm.Time = fields_[FieldTime];
  alarm.Trigger = fields_[FieldTrigger];
  alarm.SoundPath = fields_[FieldSound];
  scheduler::TidyAlarm(alarm);
  // The same checks and words as the command line's, then the sizes the API
  // holds every alarm to.
  if (auto failed = scheduler::CheckAlarm(alarm, zone_)) {
    err_ = std::move(*failed);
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
