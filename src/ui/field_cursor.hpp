#pragma once
// The active field of a form and the keys both forms share: Tab/Down and
// Shift+Tab/Up move between the fields (wrapping at both ends), Enter submits,
// Esc leaves.

#include <string_view>

namespace ui {

// What a key means to a form before the form looks at it itself.
enum class FormStep { Other, Moved, Submit, Cancel };

class FieldCursor {
 public:
  explicit constexpr FieldCursor(int count) : count_(count) {}

  constexpr int count() const { return count_; }
  constexpr int active() const { return active_; }
  constexpr void next() { active_ = (active_ + 1) % count_; }
  constexpr void previous() { active_ = (active_ + count_ - 1) % count_; }

  // Moves for the navigation keys; names what Enter and Esc ask for.
  FormStep step(std::string_view key) {
    if (key == "tab" || key == "down") {
      next();
      return FormStep::Moved;
    }
    if (key == "shift+tab" || key == "up") {
      previous();
      return FormStep::Moved;
    }
    if (key == "enter") return FormStep::Submit;
    if (key == "esc") return FormStep::Cancel;
    return FormStep::Other;
  }

 private:
  int count_;
  int active_ = 0;
};

}  // namespace ui
