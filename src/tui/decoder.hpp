#pragma once
// Turns the bytes a terminal sends into key names: "a", "é", " ", "enter",
// "shift+tab", "ctrl+u", "alt+j", "f5", "ctrl+left", and a bracketed paste as
// one name "[" + text + "]". A pure class: no descriptors, no clock.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tui {

class Decoder {
 public:
  // Pasted text beyond this is dropped, so a runaway paste cannot eat memory.
  static constexpr std::size_t kMaxPaste = std::size_t{16} << 20;

  // What the decoder is waiting for when bytes are held back.
  enum class Wait {
    None,    // nothing held
    Escape,  // a lone ESC or an unfinished sequence: flush after a short pause
    Paste,   // inside a paste: flush only after a long silence
  };

  // Decodes as much as possible; an unfinished sequence at the end is kept for
  // the next call, so input split across reads decodes as if read at once.
  std::vector<std::string> Feed(std::string_view bytes);

  // Called when no byte followed for a while: a held ESC becomes "esc"
  // ("alt+esc", "alt+[", "alt+O" for the two-byte forms), an unfinished paste
  // is delivered as it is, any other unfinished sequence is dropped.
  std::vector<std::string> Timeout();

  Wait Waiting() const;

 private:
  struct Step;
  void run(std::vector<std::string>& out);
  Step key(size_t i) const;
  Step plain(size_t i) const;
  Step csi(size_t start, size_t j, bool alt) const;
  Step ss3(size_t start, size_t j, bool alt) const;
  void appendPaste(std::string_view text);
  std::string finishPaste();

  std::string buf_;  // bytes not decoded yet
  bool inPaste_ = false;
  bool skipCsi_ = false;  // inside an over-long control sequence being thrown away
  std::string paste_;
};

}  // namespace tui
