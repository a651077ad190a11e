#pragma once
// The settings form: all seventeen settings as text fields.

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "db/settings.hpp"

namespace ui {

class Model;

inline constexpr int kConfigFieldCount = 17;

struct configModel {
  std::array<std::string, kConfigFieldCount> fields;
  int active = 0;
  std::string err;

  // Applies a key; on save or cancel also changes the model (mode, config, status,
  // settings, theme). May drop m.config, and with it this object: return right after.
  void HandleKey(const std::string& key, Model& m);
  std::string View() const;
  void save(Model& m);
};

std::unique_ptr<configModel> newConfigModel(const db::Settings& settings);

// "#" and six hexadecimal digits, nothing else.
bool isValidHexColor(std::string_view text);

}  // namespace ui
