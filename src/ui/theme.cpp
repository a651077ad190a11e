#include "ui/theme.hpp"

#include <array>
#include <string_view>

#include "base/timezone.hpp"

namespace ui {

Theme Theme::FromSettings(const db::Settings& settings) {
  const style::Style plain;
  Theme t;
  t.ClockStyle = plain.Foreground(settings.ColorClock).Bold();
  t.ClockAlarmStyle = plain.Foreground(settings.ColorAlarm).Bold();
  t.AlarmEnabledStyle = plain.Foreground(settings.ColorClock);
  t.TitleStyle = plain.Foreground(settings.ColorClock).Bold().Underline();
  t.FormActiveStyle = plain.Foreground(settings.ColorClock).Bold();
  t.AlarmFiringStyle = plain.Foreground(settings.ColorAlarm).Bold().Blink();
  t.FormErrorStyle = plain.Foreground(settings.ColorAlarm);
  t.AlarmNeverStyle = plain.Foreground(settings.ColorAlarm);
  return t;
}

namespace {

constexpr int kGlyphRows = 7;
using Glyph = std::array<std::string_view, kGlyphRows>;

// Each digit row is 8 cells, each colon row 4; the block is U+2588.
constexpr std::array<Glyph, 10> bigDigits = {{
    {" ██████ ", "██    ██", "██  ████", "██ ██ ██", "████  ██", "██    ██", " ██████ "},
    {"    ██  ", "  ████  ", "    ██  ", "    ██  ", "    ██  ", "    ██  ", "  ██████"},
    {" ██████ ", "██    ██", "      ██", "  █████ ", "██      ", "██    ██", "████████"},
    {" ██████ ", "██    ██", "      ██", "  █████ ", "      ██", "██    ██", " ██████ "},
    {"██    ██", "██    ██", "██    ██", "████████", "      ██", "      ██", "      ██"},
    {"████████", "██      ", "██      ", "███████ ", "      ██", "██    ██", " ██████ "},
    {" ██████ ", "██      ", "██      ", "███████ ", "██    ██", "██    ██", " ██████ "},
    {"████████", "██    ██", "    ██  ", "   ██   ", "  ██    ", "  ██    ", "  ██    "},
    {" ██████ ", "██    ██", "██    ██", " ██████ ", "██    ██", "██    ██", " ██████ "},
    {" ██████ ", "██    ██", "██    ██", " ███████", "      ██", "      ██", " ██████ "},
}};
constexpr Glyph bigColon = {"    ", " ██ ", " ██ ", "    ", " ██ ", " ██ ", "    "};
constexpr Glyph bigColonBlink = {"    ", "    ", "    ", "    ", "    ", "    ", "    "};

// Bytes of the widest row: six digits of up to 8 blocks (3 bytes each), two colons, seven gaps.
constexpr std::size_t kMaxRowBytes = 6 * 8 * 3 + 2 * 4 * 3 + 7 * 2;

// Whether the colon shows at `t`: during the first onMs of every onMs + offMs period since
// the epoch. A period of zero or less (only from hand-edited settings) shows it always.
// The sum of two stored 64-bit values needs more than 64 bits; g++ and clang both have the
// wider type, marked as the extension it is.
__extension__ typedef __int128 WideInt;

bool colonShown(std::chrono::system_clock::time_point t, int64_t onMs, int64_t offMs) {
  const WideInt period = static_cast<WideInt>(onMs) + offMs;
  if (period <= 0) return true;
  const WideInt ms = std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
  WideInt phase = ms % period;
  if (phase < 0) phase += period;  // times before the epoch
  return phase < onMs;
}

}  // namespace

std::string RenderBigClock(std::chrono::system_clock::time_point t, const base::Zone& zone,
                           int64_t blinkOnMs, int64_t blinkOffMs, bool showSeconds) {
  const auto hms = base::LocalFieldsAt(t, zone).time;
  const int hour = static_cast<int>(hms.hours().count());
  const int minute = static_cast<int>(hms.minutes().count());
  const int second = static_cast<int>(hms.seconds().count());

  // The characters of "HH:MM[:SS]": digits 0-9, and 10 for the colon.
  std::array<int, 8> chars{};
  std::size_t n = 0;
  auto push2 = [&](int v) {
    chars[n++] = v / 10;
    chars[n++] = v % 10;
  };
  push2(hour);
  chars[n++] = 10;
  push2(minute);
  if (showSeconds) {
    chars[n++] = 10;
    push2(second);
  }

  const Glyph& colon = colonShown(t, blinkOnMs, blinkOffMs) ? bigColon : bigColonBlink;
  std::string out;
  out.reserve(kGlyphRows * (kMaxRowBytes + 1));
  for (int row = 0; row < kGlyphRows; ++row) {
    if (row > 0) out += '\n';
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) out += "  ";
      const auto r = static_cast<std::size_t>(row);
      out += chars[i] == 10 ? colon[r] : bigDigits[static_cast<std::size_t>(chars[i])][r];
    }
  }
  return out;
}

}  // namespace ui
