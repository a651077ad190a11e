#pragma once
// The settings form: every setting as a text field.

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "db/settings.hpp"
#include "ui/field_cursor.hpp"
#include "ui/form.hpp"
#include "ui/theme.hpp"

namespace ui {

inline constexpr int kConfigFieldCount = static_cast<int>(db::kSettingCount);

class configModel {
 public:
  using Outcome = FormOutcome<db::Settings>;

  explicit configModel(const db::Settings& settings);

  // Applies a key. Enter with every check passed reports the settings to store.
  Outcome HandleKey(const std::string& key);
  // Shown under the fields until the next edit, as when the store refuses what
  // the form reported; the form stays open.
  void showError(std::string text);
  std::string View(const Theme& theme) const;
  // The view as lines, with the active field and its section heading as the
  // lines to keep in view.
  ScrollBlock Block(const Theme& theme) const;

  const std::array<std::string, kConfigFieldCount>& fields() const { return fields_; }
  int active() const { return cursor_.active(); }
  const std::string& err() const { return err_; }

 private:
  Outcome submit();

  std::array<std::string, kConfigFieldCount> fields_;
  FieldCursor cursor_{kConfigFieldCount};
  std::string err_;
};

std::unique_ptr<configModel> newConfigModel(const db::Settings& settings);

}  // namespace ui
