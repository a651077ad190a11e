// A small program on the terminal layer for end-to-end tests and measurements:
// it shows the last keys it got, the window size and a clock that ticks ten
// times a second. "q" quits, "b" rings the bell. With --seconds the clock shows
// whole seconds only, so that most ticks leave the frame unchanged.

#include <time.h>

#include <cstdio>
#include <deque>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "base/text.hpp"
#include "style/style.hpp"
#include "tui/program.hpp"

namespace {

using namespace std::chrono_literals;

struct TickMsg {
  tui::WallClock::time_point at;
};
using Msg = std::variant<tui::KeyMsg, tui::WindowSizeMsg, TickMsg>;
using Cmd = tui::Cmd<Msg>;

Cmd Tick() {
  return Cmd::Tick(100ms, [](tui::WallClock::time_point t) { return Msg(TickMsg{t}); });
}

// Key names with their control characters spelled out, so that a paste stays on one line.
std::string Spell(const std::string& key) {
  std::string out;
  for (const char ch : key) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == 0x1b) {
      out += "\\e";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return base::Printable(out);
}

struct Demo {
  bool seconds = false;
  tui::Program<Msg>* program = nullptr;
  std::deque<std::string> keys;
  int width = 0, height = 0;
  tui::WallClock::time_point now = tui::WallClock::now();

  Cmd Init() { return Tick(); }

  Cmd Update(const Msg& msg) {
    if (const auto* k = std::get_if<tui::KeyMsg>(&msg)) {
      if (k->key == "q") return Cmd::Quit();
      if (k->key == "b" && program) program->Bell();
      keys.push_back(k->key);
      if (keys.size() > 12) keys.pop_front();
    } else if (const auto* s = std::get_if<tui::WindowSizeMsg>(&msg)) {
      width = s->width;
      height = s->height;
    } else if (const auto* t = std::get_if<TickMsg>(&msg)) {
      now = t->at;
      return Tick();
    }
    return {};
  }

  std::string View() const {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
    const time_t secs = static_cast<time_t>(ms.count() / 1000);
    tm local{};
    localtime_r(&secs, &local);
    std::string clock = fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
    if (!seconds) clock += fmt::format(".{}", (ms.count() % 1000) / 100);

    std::string keyLine = "keys:";
    for (const auto& k : keys) keyLine += " <" + Spell(k) + ">";
    static const style::Style kTitle = style::Style{}.Bold().Underline();
    static const style::Style kClock = style::Style{}.Foreground("#00FF88").Bold();
    const std::string body = kTitle.Render("tui demo") + "\n\n" + kClock.Render(clock) + "\n" +
                             fmt::format("size: {}x{}", width, height) + "\n\n" + keyLine + "\n\n" +
                             "q quits, b rings the bell";
    return style::Place(width, height, body);
  }
};

}  // namespace

int main(int argc, char** argv) {
  Demo demo;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--seconds") demo.seconds = true;
  }
  tui::Program<Msg> program(demo);
  demo.program = &program;
  if (auto r = program.Run(); !r) {
    std::fprintf(stderr, "Error: %s\n", r.error().message().c_str());
    return 1;
  }
  return 0;
}
