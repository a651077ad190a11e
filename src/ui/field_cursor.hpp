#pragma once
// The active field of a form and the keys both forms share: Tab/Down and
// Shift+Tab/Up move between the fields (wrapping at both ends), Enter submits,
// Esc leaves.

#include <string_view>

namespace ui {

// What a key means to a form before the form looks at it itself.
enum class formStep { other, moved, submit, cancel };

class FieldCursor {
 public:
  explicit constexpr FieldCursor(int count) : count_(count) {}

  constexpr int count() const { return count_; }
  constexpr int active() const { return active_; }
  constexpr void next() { active_ = (active_ + 1) % count_; }
  constexpr void previous() { active_ = (active_ + count_ - 1) % count_; }

  // Moves for the navigation keys; names what Enter and Esc ask for.
  formStep step(std::string_view key) {
    if (key == "tab" || key == "down") {
      next();
      return formStep::moved;
    }
    if (key == "shift+tab" || key == "up") {
      previous();
      return formStep::moved;
    }
    if (key == "enter") return formStep::submit;
    if (key == "esc") return formStep::cancel;
    return formStep::other;
  }

 private:
  int count_;
  int active_ = 0;
};

}  // namespace ui
