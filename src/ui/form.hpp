#pragma once
// The alarm form: add a new alarm or edit one.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/alarm.hpp"
#include "ui/messages.hpp"

namespace ui {

class Model;

enum formField : int { fieldName = 0, fieldDescription, fieldTime, fieldTrigger, fieldSound };

struct formModel {
  std::optional<db::Alarm> editing;  // none for a new alarm
  std::array<std::string, 5> fields;
  int active = fieldName;
  std::string err;

  // Applies a key; on save or cancel also changes the model (mode, form, status, alarms).
  // May drop m.form, and with it this object: return right after.
  void HandleKey(const std::string& key, Model& m);
  // Messages the model does not handle itself; changes nothing.
  void Update(const Msg&, Model&) {}
  std::string View() const;
  void save(Model& m);
};

std::unique_ptr<formModel> newFormModel(const db::Alarm* alarm);

// Exactly "HH:MM", 00:00 to 23:59.
bool isValidTime(std::string_view text);

// One field line of either form: the label right-aligned in labelWidth, the value
// column (display text made printable, the cursor mark when active, its last 30
// bytes, padded to 30) and the hint padded to 32.
std::string renderFieldLine(std::string_view label, std::size_t labelWidth, std::string_view shown,
                            bool active, std::string_view hint);

// The error line under either form's fields.
std::string renderFormError(std::string_view err);

}  // namespace ui
