/*
 * Checks that a Decoder turns raw terminal bytes into key names, whatever way the bytes are split
 * between reads. One table of inputs and expected keys is decoded whole, cut in two at each
 * position, and byte by byte. Feed returns the keys that are complete, and Timeout stands for the
 * pause after which held-back bytes are settled. Further tests follow the waiting state through
 * one decoder and send pastes of a megabyte and more.
 */
#include "tui/decoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tui {
namespace {

using Keys = std::vector<std::string>;

// Everything the bytes decode to, with the pause after them.
Keys DecodeAll(std::string_view bytes) {
  // A fresh decoder for each input keeps unfinished bytes of one case out of the next. For a lone
  // "\x1b", Feed gives nothing and Timeout gives "esc".
  Decoder d;
  Keys keys = d.Feed(bytes);
  for (auto& k : d.Timeout()) keys.push_back(std::move(k));
  return keys;
}

struct Case {
  // Holds a std::string so that the NUL case, built with an explicit length, keeps its byte.
  std::string bytes;
  Keys want;
};

// An expected key in square brackets is a paste. Some literals are split in two, such as "\xff"
// and "a", because a hex escape takes in every hex digit that follows it and would swallow the
// letter.
const Case kCases[] = {
    {"a", {"a"}},
    {"aZ9~", {"a", "Z", "9", "~"}},
    {" ", {" "}},
    {"\r", {"enter"}},
    {"\n", {"enter"}},
    {"\t", {"tab"}},
    {"\x1b[Z", {"shift+tab"}},
    {"\x7f", {"backspace"}},
    {"\x08", {"backspace"}},
    {"\x01", {"ctrl+a"}},
    {"\x03", {"ctrl+c"}},
    {"\x15", {"ctrl+u"}},
    {"\x1a", {"ctrl+z"}},
    {"\x1f", {"ctrl+_"}},
    {std::string(1, '\0'), {"ctrl+@"}},
    {"é", {"é"}},
    {"日本", {"日", "本"}},
    {"😀", {"😀"}},
    {"\x1b", {"esc"}},
    {"\x1b\x1b", {"alt+esc"}},
    {"\x1bj", {"alt+j"}},
    {"\x1bJ", {"alt+J"}},
    {"\x1b\r", {"alt+enter"}},
    {"\x1b\x7f", {"alt+backspace"}},
    {"\x1b\x15", {"alt+ctrl+u"}},
    {"\x1b é", {"alt+ ", "é"}},
    {"\x1b\xc3\xa9", {"alt+é"}},
    {"\x1b[", {"alt+["}},
    {"\x1bO", {"alt+O"}},
    {"\x1b[A\x1b[B\x1b[C\x1b[D", {"up", "down", "right", "left"}},
    {"\x1bOA\x1bOB\x1bOC\x1bOD", {"up", "down", "right", "left"}},
    {"\x1b[H\x1b[F\x1bOH\x1bOF", {"home", "end", "home", "end"}},
    {"\x1b[1~\x1b[4~\x1b[7~\x1b[8~", {"home", "end", "home", "end"}},
    {"\x1b[2~\x1b[3~\x1b[5~\x1b[6~", {"insert", "delete", "pgup", "pgdown"}},
    {"\x1bOP\x1bOQ\x1bOR\x1bOS", {"f1", "f2", "f3", "f4"}},
    {"\x1b[11~\x1b[15~\x1b[17~\x1b[21~\x1b[23~\x1b[24~", {"f1", "f5", "f6", "f10", "f11", "f12"}},
    {"\x1b[[A\x1b[[E", {"f1", "f5"}},
    {"\x1b[1;2A", {"shift+up"}},
    {"\x1b[1;5D", {"ctrl+left"}},
    {"\x1b[1;3A", {"alt+up"}},
    {"\x1b[1;6C", {"ctrl+shift+right"}},
    {"\x1b[1;7B", {"ctrl+alt+down"}},
    {"\x1b[3;5~", {"ctrl+delete"}},
    {"\x1b[1;2P", {"shift+f1"}},
    {"\x1bO2P", {"shift+f1"}},
    {"\x1b[15;2~", {"shift+f5"}},
    {"\x1b\x1b[A", {"alt+up"}},
    {"\x1b\x1bOB", {"alt+down"}},
    {"\x1bOM", {"enter"}},
    {"x\x1b", {"x", "esc"}},
    {"\x1b\x1bq", {"alt+esc", "q"}},
    // Bracketed paste: one key, newlines and escapes inside kept as text.
    {"\x1b[200~hello\x1b[201~", {"[hello]"}},
    {"\x1b[200~line 1\rline 2\r\nline 3\n\x1b[A\x03\x1b[201~",
     {"[line 1\nline 2\nline 3\n\x1b[A\x03]"}},
    {"\x1b[200~\x1b[201~", {"[]"}},
    {"a\x1b[200~b\x1b[201~c", {"a", "[b]", "c"}},
    {"\x1b[200~unterminated", {"[unterminated]"}},
    {"\x1b[200~ends with half a marker\x1b[20", {"[ends with half a marker\x1b[20]"}},
    // Unknown or malformed sequences are dropped whole, without stray characters.
    {"\x1b[99~x", {"x"}},
    {"\x1b[?1;2cx", {"x"}},     // device attributes report
    {"\x1b[<0;10;5Mx", {"x"}},  // mouse report
    {"\x1b[12;40Rx", {"x"}},    // cursor position report
    {"\x1b[1;2;3;4Ax", {"x"}},
    {"\x1b[5Ax", {"x"}},
    {"\x1b[Ix\x1b[O", {"x"}},  // focus in and out
    {"\x1b[13;2ux", {"x"}},
    {"\x1b[1 qx", {"x"}},  // intermediate byte
    {"\x1bOzx", {"x"}},
    {"\x1b[201~x", {"x"}},      // a paste end without a start
    {"\x1b[1;\x1b[A", {"up"}},  // broken off by another sequence
    {"\x1b[12\rx", {"enter", "x"}},
    {"\x1b[1;5", {}},                                 // unfinished at the pause
    {"\x1b[" + std::string(200, '1') + "Ax", {"x"}},  // over-long
    {"\x1b\x1b[", {}},
    // Bytes that are not UTF-8, and C1 controls, are dropped.
    {"\xff"
     "a",
     {"a"}},
    {"\xc3"
     "a",
     {"a"}},
    {"\xe6\x97"
     "a",
     {"a"}},
    {"\xc0\xaf"
     "a",
     {"a"}},
    {"\xed\xa0\x80"
     "a",
     {"a"}},
    {"\xc2\x9b"
     "a",
     {"a"}},
    {"\x9b"
     "A",
     {"A"}},
    {"\xe6\x97", {}},
};

TEST(Decoder, Table) {
  for (const auto& c : kCases)
    EXPECT_EQ(DecodeAll(c.bytes), c.want) << ::testing::PrintToString(c.bytes);
}

TEST(Decoder, SplitInputDecodesTheSame) {
  for (const auto& c : kCases) {
    // A three-byte input such as "\x1b[Z" is cut at 1 and at 2. One-byte inputs have no cut and
    // are covered by the byte-by-byte pass below.
    for (size_t cut = 1; cut < c.bytes.size(); ++cut) {
      Decoder d;
      Keys keys = d.Feed(std::string_view(c.bytes).substr(0, cut));
      for (auto& k : d.Feed(std::string_view(c.bytes).substr(cut))) keys.push_back(std::move(k));
      for (auto& k : d.Timeout()) keys.push_back(std::move(k));
      EXPECT_EQ(keys, c.want) << ::testing::PrintToString(c.bytes) << " cut at " << cut;
    }
    // Byte by byte.
    Decoder d;
    Keys keys;
    for (char ch : c.bytes) {
      // The view points at the loop variable and is good only for this call, so the decoder has to
      // keep its own copy of unfinished bytes.
      for (auto& k : d.Feed(std::string_view(&ch, 1))) keys.push_back(std::move(k));
    }
    for (auto& k : d.Timeout()) keys.push_back(std::move(k));
    EXPECT_EQ(keys, c.want) << ::testing::PrintToString(c.bytes) << " byte by byte";
  }
}

// Follows a single decoder, so each step starts from the state the last one left. A lone escape
// and an open paste are reported as different waits, and finishing either returns the state to
// None, with nothing left for Timeout.
TEST(Decoder, WaitsOnlyForWhatIsUnfinished) {
  Decoder d;
  EXPECT_EQ(d.Feed("ab"), (Keys{"a", "b"}));
  EXPECT_EQ(d.Waiting(), Decoder::Wait::None);
  EXPECT_EQ(d.Feed("\x1b"), Keys{});
  EXPECT_EQ(d.Waiting(), Decoder::Wait::Escape);
  EXPECT_EQ(d.Feed("[A"), Keys{"up"});
  EXPECT_EQ(d.Waiting(), Decoder::Wait::None);
  EXPECT_EQ(d.Feed("\x1b[200~abc"), Keys{});
  EXPECT_EQ(d.Waiting(), Decoder::Wait::Paste);
  EXPECT_EQ(d.Feed("def\x1b[201~"), Keys{"[abcdef]"});
  EXPECT_EQ(d.Waiting(), Decoder::Wait::None);
  EXPECT_EQ(d.Timeout(), Keys{});
}

TEST(Decoder, LargePasteInManyReads) {
  std::string text;
  // Numbered lines make the text differ throughout, so a lost, doubled or misplaced block would
  // show in the comparison.
  for (int i = 0; text.size() < (1u << 20); ++i) text += "line " + std::to_string(i) + "\n";
  const std::string bytes = "\x1b[200~" + text + "\x1b[201~q";
  Decoder d;
  Keys keys;
  // The text is just over 1 MiB, which makes 257 reads. The first carries the six-byte start
  // marker and 4087 bytes of text; substr shortens the last.
  for (size_t i = 0; i < bytes.size(); i += 4093) {
    for (auto& k : d.Feed(std::string_view(bytes).substr(i, 4093))) keys.push_back(std::move(k));
  }
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], "[" + text + "]");
  EXPECT_EQ(keys[1], "q");
}

TEST(Decoder, OversizedPasteIsTruncated) {
  Decoder d;
  EXPECT_EQ(d.Feed("\x1b[200~"), Keys{});
  const std::string chunk(1 << 20, 'x');
  // Feeds at least 2 MiB more than the limit. No key may come out before the end marker, even once
  // the limit is passed.
  for (size_t fed = 0; fed < Decoder::kMaxPaste + (2u << 20); fed += chunk.size()) {
    EXPECT_EQ(d.Feed(chunk), Keys{});
  }
  const Keys keys = d.Feed("\x1b[201~y");
  ASSERT_EQ(keys.size(), 2u);
  // The two extra bytes are the brackets around the paste. The "y" after it shows that the end
  // marker is still recognised once text is being discarded.
  EXPECT_EQ(keys[0].size(), Decoder::kMaxPaste + 2);
  EXPECT_EQ(keys[1], "y");
}

}  // namespace
}  // namespace tui
