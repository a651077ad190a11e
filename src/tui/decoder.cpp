/*
 * Decodes terminal input bytes into key names, one step at a time over a buffer that survives
 * between reads. Feed and Timeout both go through run, which hands the current position to key;
 * key picks plain, csi or ss3, and each returns a Step saying how many bytes to consume and what
 * to do with them. The helpers are const, so buffer and mode flags change in run and Timeout
 * alone. Paste and skip modes persist across calls and take precedence over key decoding.
 */
#include "tui/decoder.hpp"

#include <array>
#include <cstdint>

#include "base/text.hpp"

namespace tui {
namespace {

constexpr char kEsc = '\x1b';
constexpr std::string_view kPasteEnd = "\x1b[201~";
// Control sequences longer than this are not keys; they are skipped to their end.
constexpr size_t kMaxCsi = 64;

// The three ranges do not overlap: parameters are 0 to ?, intermediates space to /, final bytes @
// to ~. A byte in none of them, such as ESC, breaks a sequence off.
bool isParam(unsigned char c) {
  return c >= 0x30 && c <= 0x3f;
}
bool isIntermediate(unsigned char c) {
  return c >= 0x20 && c <= 0x2f;
}
bool isFinal(unsigned char c) {
  return c >= 0x40 && c <= 0x7e;
}

// "ctrl+", "alt+", "shift+" from an xterm modifier parameter (1 + bits).
std::string modifierPrefix(int mod, bool alt) {
  // For example, 6 gives bits 5, so "ctrl+shift+"; 0 and 1 both mean no modifier.
  const int bits = mod > 1 ? mod - 1 : 0;
  std::string p;
  if (bits & 4) p += "ctrl+";
  if ((bits & 2) || alt) p += "alt+";
  if (bits & 1) p += "shift+";
  return p;
}

// Parameters of a control sequence: numbers separated by ";", sub-parameters after ":" ignored.
std::array<int, 4> csiParams(std::string_view s, int& count) {
  std::array<int, 4> p{};
  count = 0;
  int cur = 0;
  bool sub = false, any = false;
  for (char c : s) {
    if (c == ';') {
      // Fields past the fourth are counted but not stored, so count may exceed the array's size
      // and must not be used to index it unchecked.
      if (count < 4) p[static_cast<size_t>(count)] = cur;
      ++count;
      cur = 0;
      sub = any = false;
    } else if (c == ':') {
      sub = true;
    } else if (c >= '0' && c <= '9' && !sub) {
      // The cap stops a long run of digits from overflowing int.
      if (cur < 100000) cur = cur * 10 + (c - '0');
      any = true;
    }
  }
  // Closes the last field, which has no ";" behind it: "1;5" gives count 2 with {1, 5}, "5;" gives
  // count 2 with {5, 0}, and an empty string stays at count 0.
  if (any || count > 0) {
    if (count < 4) p[static_cast<size_t>(count)] = cur;
    ++count;
  }
  return p;
}

// An empty result means the number names no key, and csi then drops the sequence.
std::string_view tildeKey(int n) {
  switch (n) {
    case 1:
    case 7:
      return "home";
    case 2:
      return "insert";
    case 3:
      return "delete";
    case 4:
    case 8:
      return "end";
    case 5:
      return "pgup";
    case 6:
      return "pgdown";
    case 11:
      return "f1";
    case 12:
      return "f2";
    case 13:
      return "f3";
    case 14:
      return "f4";
    case 15:
      return "f5";
    case 17:
      return "f6";
    case 18:
      return "f7";
    case 19:
      return "f8";
    case 20:
      return "f9";
    case 21:
      return "f10";
    case 23:
      return "f11";
    case 24:
      return "f12";
    default:
      return {};
  }
}

// Keys with a letter as their last byte, in CSI and SS3 forms.
std::string_view letterKey(char c) {
  switch (c) {
    case 'A':
      return "up";
    case 'B':
      return "down";
    case 'C':
      return "right";
    case 'D':
      return "left";
    case 'H':
      return "home";
    case 'F':
      return "end";
    case 'P':
      return "f1";
    case 'Q':
      return "f2";
    case 'R':
      return "f3";
    case 'S':
      return "f4";
    default:
      return {};
  }
}

}  // namespace

// One decoding step at a position of buf_.
struct Decoder::Step {
  // Need consumes nothing and waits for more bytes; the other kinds carry a len of at least 1,
  // which keeps run's loop moving forward.
  enum Kind { Need, Drop, Emit, PasteStart, SkipCsi } kind = Drop;
  size_t len = 0;
  std::string name;

  static Step need() { return {Need, 0, {}}; }
  static Step drop(size_t n) { return {Drop, n, {}}; }
  static Step emit(size_t n, std::string s) { return {Emit, n, std::move(s)}; }
};

std::vector<std::string> Decoder::Feed(std::string_view bytes) {
  std::vector<std::string> out;
  buf_.append(bytes);
  run(out);
  return out;
}

std::vector<std::string> Decoder::Timeout() {
  std::vector<std::string> out;
  run(out);
  // A paste is settled first, since bytes held in this mode are pasted text and not a key.
  if (inPaste_) {
    appendPaste(buf_);  // a held part of the end marker is text after all
    buf_.clear();
    inPaste_ = false;
    out.push_back(finishPaste());
    return out;
  }
  // Ends the skipping too, so the next byte to arrive starts a fresh key.
  skipCsi_ = false;
  if (buf_ == "\x1b") {
    out.emplace_back("esc");
  } else if (buf_ == "\x1b\x1b") {
    out.emplace_back("alt+esc");
  } else if (buf_ == "\x1b[") {
    out.emplace_back("alt+[");
  } else if (buf_ == "\x1bO") {
    out.emplace_back("alt+O");
  }
  buf_.clear();  // anything else held is an unfinished sequence: dropped
  return out;
}

Decoder::Wait Decoder::Waiting() const {
  // Paste is tested first because buf_ may also hold a partial end marker then, and that must get
  // the long wait.
  if (inPaste_) return Wait::Paste;
  if (!buf_.empty() || skipCsi_) return Wait::Escape;
  return Wait::None;
}

void Decoder::run(std::vector<std::string>& out) {
  size_t i = 0;
  const size_t n = buf_.size();
  while (i < n) {
    if (inPaste_) {
      const std::string_view rest(buf_.data() + i, n - i);
      const size_t end = rest.find(kPasteEnd);
      if (end != std::string_view::npos) {
        appendPaste(rest.substr(0, end));
        i += end + kPasteEnd.size();
        inPaste_ = false;
        out.push_back(finishPaste());
        continue;
      }
      // Hold back a tail that may be the start of the end marker.
      size_t keep = std::min(rest.size(), kPasteEnd.size() - 1);
      while (keep > 0 && rest.substr(rest.size() - keep) != kPasteEnd.substr(0, keep)) --keep;
      // With "hi\x1b[20" left, keep is 4: "hi" joins the paste and the last four bytes wait in
      // buf_ for the next read.
      appendPaste(rest.substr(0, rest.size() - keep));
      i = n - keep;
      break;
    }
    if (skipCsi_) {
      const auto c = static_cast<unsigned char>(buf_[i]);
      if (isParam(c) || isIntermediate(c)) {
        ++i;
        continue;
      }
      // Any other byte ends the skipping. A final byte belongs to the sequence and is swallowed;
      // anything else falls through and is decoded as a new key.
      skipCsi_ = false;
      if (isFinal(c)) {
        ++i;
        continue;
      }
    }
    Step s = key(i);
    // i still points at the start of the unfinished sequence, so the erase below keeps it whole
    // and the next call decodes it again from there.
    if (s.kind == Step::Need) break;
    i += s.len;
    switch (s.kind) {
      case Step::Emit:
        out.push_back(std::move(s.name));
        break;
      case Step::PasteStart:
        inPaste_ = true;
        paste_.clear();
        break;
      case Step::SkipCsi:
        skipCsi_ = true;
        break;
      default:
        break;
    }
  }
  buf_.erase(0, i);
}

Decoder::Step Decoder::key(size_t i) const {
  const size_t n = buf_.size();
  if (buf_[i] != kEsc) return plain(i);
  if (i + 1 == n) return Step::need();
  const char c1 = buf_[i + 1];
  if (c1 == '[') return csi(i, i + 2, false);
  if (c1 == 'O') return ss3(i, i + 2, false);
  // A doubled ESC before [ or O is alt plus that key: ESC ESC [ A is "alt+up". Before any other
  // byte the pair is "alt+esc" and that byte is decoded separately.
  if (c1 == kEsc) {
    if (i + 2 == n) return Step::need();
    const char c2 = buf_[i + 2];
    if (c2 == '[') return csi(i, i + 3, true);
    if (c2 == 'O') return ss3(i, i + 3, true);
    return Step::emit(2, "alt+esc");
  }
  Step s = plain(i + 1);
  if (s.kind == Step::Need) return s;
  // Counts the leading ESC, also for a Drop, so it goes together with the bad byte and is not read
  // again as a key.
  s.len += 1;
  if (s.kind == Step::Emit) s.name.insert(0, "alt+");
  return s;
}

Decoder::Step Decoder::plain(size_t i) const {
  const auto c = static_cast<unsigned char>(buf_[i]);
  switch (c) {
    case '\r':
    case '\n':
      return Step::emit(1, "enter");
    case '\t':
      return Step::emit(1, "tab");
    case 0x7f:
    case 0x08:
      return Step::emit(1, "backspace");
    case 0x00:
      return Step::emit(1, "ctrl+@");
    case 0x1c:
      return Step::emit(1, "ctrl+\\");
    case 0x1d:
      return Step::emit(1, "ctrl+]");
    case 0x1e:
      return Step::emit(1, "ctrl+^");
    case 0x1f:
      return Step::emit(1, "ctrl+_");
    default:
      break;
  }
  // 0x15 becomes "ctrl+u". ESC does not reach this line, as key handles it, and ctrl+h, ctrl+i,
  // ctrl+j and ctrl+m have already been named backspace, tab or enter above.
  if (c < 0x20) return Step::emit(1, std::string("ctrl+") + static_cast<char>('a' + c - 1));
  if (c < 0x80) return Step::emit(1, std::string(1, static_cast<char>(c)));

  // UTF-8: only well-formed characters, no C1 controls; a bad byte is dropped alone.
  const base::Utf8Char ch = base::DecodeUtf8(std::string_view(buf_).substr(i));
  // The rest of the character may come with the next read.
  if (ch.status == base::Utf8Char::Truncated) return Step::need();
  if (ch.status == base::Utf8Char::Invalid) return Step::drop(1);
  if (base::IsControl(ch.cp)) return Step::drop(ch.len);
  return Step::emit(ch.len, buf_.substr(i, ch.len));
}

// start is the sequence's first ESC and j the byte after "["; lengths count from start, so they
// cover the extra ESC of the alt form.
Decoder::Step Decoder::csi(size_t start, size_t j, bool alt) const {
  const size_t n = buf_.size();
  if (j < n && buf_[j] == '[') {  // Linux console: ESC [ [ A .. E are f1 .. f5
    if (j + 1 == n) return Step::need();
    const char c = buf_[j + 1];
    if (c >= 'A' && c <= 'E') {
      return Step::emit(j + 2 - start, modifierPrefix(1, alt) + "f" +
                                           std::string(1, static_cast<char>('1' + c - 'A')));
    }
    // A byte that cannot end the sequence is left in place to be decoded by itself.
    return Step::drop((isFinal(static_cast<unsigned char>(c)) ? j + 2 : j + 1) - start);
  }
  size_t k = j;
  size_t paramEnd = j;
  bool intermediates = false;
  while (k < n && k - start < kMaxCsi) {
    const auto c = static_cast<unsigned char>(buf_[k]);
    // A parameter byte after an intermediate is consumed but kept out of params.
    if (isParam(c) && !intermediates) {
      paramEnd = ++k;
    } else if (isIntermediate(c) || isParam(c)) {
      intermediates = true;
      ++k;
    } else {
      break;
    }
  }
  // Tested before the end of the buffer, so an over-long sequence is thrown away at once and not
  // held; run skips whatever follows of it.
  if (k - start >= kMaxCsi) return {Step::SkipCsi, k - start, {}};
  if (k == n) return Step::need();
  const auto final = static_cast<unsigned char>(buf_[k]);
  if (!isFinal(final)) return Step::drop(k - start);  // broken off: drop what came so far
  const size_t len = k + 1 - start;
  const std::string_view params(buf_.data() + j, paramEnd - j);
  if (intermediates || (!params.empty() && params[0] >= '<' && params[0] <= '?')) {
    return Step::drop(len);  // private sequences (reports, mouse) are not keys
  }
  int count = 0;
  const auto p = csiParams(params, count);
  if (final == '~') {
    if (count == 0) return Step::drop(len);
    if (p[0] == 200) return {Step::PasteStart, len, {}};
    const std::string_view key = tildeKey(p[0]);
    if (key.empty()) return Step::drop(len);
    // ESC [ 3 ; 5 ~ has p = {3, 5} and gives "ctrl+delete".
    return Step::emit(len, modifierPrefix(count > 1 ? p[1] : 1, alt) + std::string(key));
  }
  if (final == 'Z') return Step::emit(len, alt ? "alt+shift+tab" : "shift+tab");
  const std::string_view key = letterKey(static_cast<char>(final));
  if (key.empty()) return Step::drop(len);
  // Letter keys come bare or as 1;modifier: ESC [ 1 ; 5 D is "ctrl+left". Other parameters, as in
  // 24;80R, mean the sequence is not a key.
  if (count > 2 || (count >= 1 && p[0] > 1)) return Step::drop(len);
  return Step::emit(len, modifierPrefix(count == 2 ? p[1] : 1, alt) + std::string(key));
}

Decoder::Step Decoder::ss3(size_t start, size_t j, bool alt) const {
  const size_t n = buf_.size();
  int mod = 0;
  size_t k = j;
  // Some sequences put the modifier between O and the letter: ESC O 5 P is "ctrl+f1". Three digits
  // at most keep mod small.
  while (k < n && k - j < 3 && buf_[k] >= '0' && buf_[k] <= '9') {
    mod = mod * 10 + (buf_[k] - '0');
    ++k;
  }
  if (k == n) return Step::need();
  const char c = buf_[k];
  if (!isFinal(static_cast<unsigned char>(c))) return Step::drop(k - start);
  const size_t len = k + 1 - start;
  std::string key(letterKey(c));
  if (key.empty()) {
    if (c == 'M') {
      key = "enter";  // keypad enter
    } else if (c >= 'j' && c <= 'y') {
      // The string is indexed from 'j': 'j' is "*", 'p' is index 6, "0", and 'y' is index 15, "9".
      key = std::string(1, "*+,-./0123456789"[c - 'j']);  // keypad in application mode
    } else if (c == 'X') {
      key = "=";
    } else {
      return Step::drop(len);
    }
  }
  return Step::emit(len, modifierPrefix(mod == 0 ? 1 : mod, alt) + key);
}

void Decoder::appendPaste(std::string_view text) {
  // Past the limit the text is ignored, yet run still looks for the end marker, so a paste that is
  // too long ends normally.
  if (paste_.size() >= kMaxPaste) return;
  paste_.append(text.substr(0, kMaxPaste - paste_.size()));
}

std::string Decoder::finishPaste() {
  // Terminals send pasted line ends as CR; the program sees "\n".
  std::string name;
  name.reserve(paste_.size() + 2);
  name.push_back('[');
  for (size_t i = 0; i < paste_.size(); ++i) {
    const char c = paste_[i];
    if (c == '\r') {
      name.push_back('\n');
      // CR LF counts as one line end. Converting the complete paste here also joins a pair that
      // was split between two reads.
      if (i + 1 < paste_.size() && paste_[i + 1] == '\n') ++i;
    } else {
      name.push_back(c);
    }
  }
  name.push_back(']');
  paste_.clear();
  // clear keeps the capacity, so this asks for the memory of a large paste to be given back.
  paste_.shrink_to_fit();
  return name;
}

}  // namespace tui
