/*
 * Runs the settings form: it turns a settings record into one text per field, edits those texts by
 * key, and parses them back on submit. A field's index is the same in fields_, kWords,
 * db::kSettingDefs and the cursor, and a compile-time check guards the row order. HandleKey passes
 * each key through StepForm, which moves the cursor, cancels, submits or edits the active text.
 * Nothing is stored here: submit hands a complete record to the caller in its outcome, or leaves a
 * message in err_. Block lays out the same fields as lines for scrolling, and View joins them.
 */
#include "ui/config.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "ui/form.hpp"
#include "ui/text.hpp"
#include "ui/theme.hpp"

namespace ui {
namespace {

using db::SettingKind;

// The words of each setting, in the order of db::kSettingDefs; the kinds, members
// and ranges come from there.
struct FieldWords {
  // Empty for a field that belongs to the section started by an earlier row.
  std::string_view section;  // heading drawn above the field, if any
  std::string_view label;
  std::string_view hint;
  // Must be set for Integer and Colour settings and empty for the other kinds, or the build stops
  // at the static_assert.
  std::string_view message;  // shown when the check fails
  bool masked = false;       // shown as one "*" per character
};

// clang-format off
constexpr FieldWords kWords[] = {
    {.section = "─── Alarm ───", .label = "Snooze (min):", .hint = "1-60",
     .message = "Snooze must be 1-60 minutes"},
    {.label = "Timeout (min):", .hint = "1-60, auto-dismiss firing alarm",
     .message = "Timeout must be 1-60 minutes"},
    {.label = "Default sound:", .hint = "'default' or path to sound file"},
    {.section = "─── Display ───", .label = "Blink on (ms):", .hint = "100-5000",
     .message = "Blink on must be 100-5000 ms"},
    {.label = "Blink off (ms):", .hint = "100-5000", .message = "Blink off must be 100-5000 ms"},
    {.label = "Clock color:", .hint = "hex e.g. #00FF88",
     .message = "Clock color must be hex like #00FF88"},
    {.label = "Alarm color:", .hint = "hex e.g. #FF4444",
     .message = "Alarm color must be hex like #FF4444"},
    {.label = "Show seconds:", .hint = "space to toggle"},
    {.section = "─── Network ───", .label = "Server URL:",
     .hint = "empty=local, or http://host:9119"},
    {.label = "Server pass:", .hint = "password to auth with server", .masked = true},
    {.label = "API password:", .hint = "password for incoming API requests", .masked = true},
    {.label = "Poll (sec):", .hint = "1-60, client poll frequency",
     .message = "Poll seconds must be 1-60"},
    {.section = "─── Crescendo (pactl) ───", .label = "Enabled:", .hint = "space to toggle"},
    {.label = "Start %:", .hint = "0-100, starting volume",
     .message = "Crescendo start must be 0-100%"},
    {.label = "End %:", .hint = "0-150, ending volume (>100 = overdrive)",
     .message = "Crescendo end must be 0-150%"},
    {.label = "Duration (s):", .hint = "1-300, ramp duration in seconds",
     .message = "Crescendo duration must be 1-300 seconds"},
    {.section = "─── Hooks ───", .label = "Script path:",
     .hint = "called with: start|dismiss|snooze|timeout <name>"},
};
// clang-format on

// Rows out of step would put one setting's words on another: every checked kind
// has its message, and only texts are masked.
constexpr bool wordsFitTheSettings() {
  // Comes first because the loop below indexes kWords by the setting count.
  if (std::size(kWords) != db::kSettingCount) return false;
  for (std::size_t i = 0; i < db::kSettingCount; ++i) {
    const SettingKind kind = db::kSettingDefs[i].kind;
    const bool checked = kind == SettingKind::Integer || kind == SettingKind::Colour;
    // Catches both mistakes: a checked kind without a message, and an unchecked kind that has one.
    if (checked == kWords[i].message.empty()) return false;
    if (kWords[i].masked && kind != SettingKind::Text) return false;
  }
  return true;
}
static_assert(wordsFitTheSettings(), "kWords must follow db::kSettingDefs row for row");

// Fits the longest label, "Blink off (ms):", which has 15 characters.
constexpr std::size_t kLabelWidth = 15;

// Numbers and colours are checked as ASCII on save, so they take only ASCII.
Typing typingOf(SettingKind kind) {
  switch (kind) {
    case SettingKind::Boolean:
      // Booleans change through the space key in HandleKey, not by typing.
      return Typing::None;
    case SettingKind::Integer:
    case SettingKind::Colour:
      return Typing::Ascii;
    case SettingKind::Text:
      break;
  }
  return Typing::Any;
}

}  // namespace

// Fills the texts in table order, so that fields_[i] belongs to kSettingDefs[i].
configModel::configModel(const db::Settings& settings) {
  for (int i = 0; i < kConfigFieldCount; ++i)
    fields_[static_cast<std::size_t>(i)] =
        db::SettingText(settings, db::kSettingDefs[static_cast<std::size_t>(i)]);
}

std::unique_ptr<configModel> newConfigModel(const db::Settings& settings) {
  return std::make_unique<configModel>(settings);
}

configModel::Outcome configModel::HandleKey(const std::string& key) {
  // The second callback runs only for keys the cursor does not use itself; Tab, the arrows, Enter
  // and Esc never reach the editing code.
  return StepForm<db::Settings>(
      cursor_, key, [this] { return submit(); },
      [&] {
        std::string& text = fields_[static_cast<std::size_t>(cursor_.active())];
        const SettingKind kind = db::kSettingDefs[cursor_.active()].kind;
        // Space toggles only a Boolean; in other fields it goes on to EditText like any key.
        if (key == " " && kind == SettingKind::Boolean) {
          // Anything other than "true" becomes "true", so a half-erased "tru" toggles to "true" as
          // well.
          text = text == "true" ? "false" : "true";
        } else if (EditText(text, key, typingOf(kind))) {
          // Cleared only when EditText reports a change, so a key it refuses leaves the error on
          // screen.
          err_.clear();
        }
      });
}

void configModel::showError(std::string text) {
  err_ = std::move(text);
}

// Builds the new record aside and gives it out only when every field has parsed. On a failure the
// record is dropped, while the typed texts and the cursor stay as they are, so the user can
// correct the entry.
configModel::Outcome configModel::submit() {
  // The fields come in table order, so one pass stops at the first failure.
  db::Settings next;
  for (int i = 0; i < kConfigFieldCount; ++i) {
    const db::SettingDef& def = db::kSettingDefs[i];
    // Only the parsed view is trimmed; the field keeps its spaces on screen.
    std::string_view text = base::Trim(fields_[static_cast<std::size_t>(i)]);
    // A Boolean field is toggled, never typed; what backspace leaves of "true" is false.
    if (def.kind == SettingKind::Boolean && text != "true") text = "false";
    auto value = db::ParseSetting(def, text);
    if (!value) {
      // The user sees the fixed words from the table, not the parser's own error.
      err_ = kWords[i].message;
      return Outcome::Nothing();
    }
    db::SetMember(next, def, *value);
  }
  return Outcome::Save(std::move(next));
}

std::string configModel::View(const Theme& theme) const {
  return Block(theme).joined();
}

ScrollBlock configModel::Block(const Theme& theme) const {
  ScrollBlock block;
  block.lines.push_back(theme.TitleStyle.Render("Settings"));
  block.lines.emplace_back();
  // Two lines so far, the title and an empty one, form the head.
  block.head = block.lines.size();
  // Index of the latest heading line. The first row has a section, so this is set before any field
  // uses it.
  std::size_t heading = 0;
  for (int i = 0; i < kConfigFieldCount; ++i) {
    const FieldWords& def = kWords[i];
    if (!def.section.empty()) {
      block.lines.emplace_back();
      // Taken after the empty line, so the anchor starts at the heading and not at the gap above
      // it.
      heading = block.lines.size();
      block.lines.push_back(theme.DividerStyle.Render(def.section));
    }
    if (i == cursor_.active()) {
      block.anchorFirst = heading;
      block.anchorLast = block.lines.size();
    }
    // Counts code points and not bytes, so a two-byte "é" shows as one star.
    std::string shown =
        def.masked ? std::string(base::CodePoints(fields_[static_cast<std::size_t>(i)]), '*')
                   : fields_[static_cast<std::size_t>(i)];
    block.lines.push_back(
        RenderFieldLine(theme, def.label, kLabelWidth, shown, i == cursor_.active(), def.hint));
  }
  // Must follow the last field: it records the current line count as the start of the tail, even
  // when there is no error.
  AddFormError(block, theme, err_);
  return block;
}

}  // namespace ui
