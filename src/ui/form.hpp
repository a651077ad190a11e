#pragma once
// The alarm form: add a new alarm or edit one.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <date/tz.h>

#include "base/timezone.hpp"

#include "db/alarm.hpp"
#include "ui/field_cursor.hpp"
#include "ui/layout.hpp"
#include "ui/theme.hpp"

namespace ui {

// What a key did to a form. The form never acts on it: the Model stores the
// value, changes the mode and closes the form.
template <class T>
struct FormOutcome {
  enum class Kind { None, Cancel, Save };
  Kind kind = Kind::None;
  T value{};  // what to store, with save

  static FormOutcome Nothing() { return {}; }
  static FormOutcome Cancel() { return {.kind = Kind::Cancel}; }
  static FormOutcome Save(T v) { return {.kind = Kind::Save, .value = std::move(v)}; }
};

// A key to either form: the shared keys first (see FieldCursor), then the
// form's own editing of the active field.
template <class T, class Submit, class Edit>
FormOutcome<T> StepForm(FieldCursor& cursor, std::string_view key, Submit submit, Edit edit) {
  switch (cursor.step(key)) {
    case FormStep::Moved:
      return FormOutcome<T>::Nothing();
    case FormStep::Submit:
      return submit();
    case FormStep::Cancel:
      return FormOutcome<T>::Cancel();
    case FormStep::Other:
      break;
  }
  edit();
  return FormOutcome<T>::Nothing();
}

enum formField : int { FieldName = 0, FieldDescription, FieldTime, FieldTrigger, FieldSound };
inline constexpr int kFormFieldCount = FieldSound + 1;

class formModel {
 public:
  using Outcome = FormOutcome<db::Alarm>;

  // A new alarm when alarm is null; the zone is the one cron triggers are checked in.
  formModel(const db::Alarm* alarm, const base::Zone& zone);

  // Applies a key. Enter with every check passed reports the alarm to store:
  // a new one enabled, an edited one with its id and the enabled state it had
  // when the form opened.
  Outcome HandleKey(const std::string& key);
  // Shown under the fields until the next edit, as when the store refuses what
  // the form reported; the form stays open.
  void showError(std::string text);
  std::string View(const Theme& theme) const;
  // The view as lines, with the active field as the line to keep in view.
  ScrollBlock Block(const Theme& theme) const;

  // The alarm being edited; none for a new alarm.
  const std::optional<db::Alarm>& editing() const { return editing_; }
  const std::array<std::string, kFormFieldCount>& fields() const { return fields_; }
  int active() const { return cursor_.active(); }
  const std::string& err() const { return err_; }

 private:
  Outcome submit();

  std::optional<db::Alarm> editing_;
  std::array<std::string, kFormFieldCount> fields_;
  FieldCursor cursor_{kFormFieldCount};
  std::string err_;
  base::Zone zone_;
};

std::unique_ptr<formModel> newFormModel(const db::Alarm* alarm, const base::Zone& zone);

// The form's time check: exactly "HH:MM", 00:00 to 23:59, the scheduler's minute text.
bool isValidTime(std::string_view text);

// One field line of either form: the label right-aligned in labelWidth, the value
// column (display text made printable, the cursor mark when active, its last 30
// cells, padded to 30) and the hint padded to 32.
std::string RenderFieldLine(const Theme& theme, std::string_view label, std::size_t labelWidth,
                            std::string_view shown, bool active, std::string_view hint);

// The error line under either form's fields.
std::string RenderFormError(const Theme& theme, std::string_view err);

// Ends a form's block: the error line, when there is one, after an empty line;
// neither scrolls.
void AddFormError(ScrollBlock& block, const Theme& theme, std::string_view err);

}  // namespace ui
