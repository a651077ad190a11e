#include "base/text.hpp"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

namespace base {
namespace {

TEST(DecodeUtf8, Table) {
  struct Case {
    std::string text;
    Utf8Char::Status status;
    int len;
    char32_t cp;  // checked when status is Ok
  };
  const Case cases[] = {
      {"a", Utf8Char::Ok, 1, U'a'},
      {std::string("\0", 1), Utf8Char::Ok, 1, 0},
      {"\x7f", Utf8Char::Ok, 1, 0x7f},
      {"\xc2\x80", Utf8Char::Ok, 2, 0x80},  // C1 is well-formed; what to do with it is the caller's
      {"\xc3\xa9xyz", Utf8Char::Ok, 2, U'é'},
      {"\xe2\x94\x80", Utf8Char::Ok, 3, 0x2500},
      {"\xef\xbf\xbf", Utf8Char::Ok, 3, 0xffff},
      {"\xf0\x9f\x98\x80", Utf8Char::Ok, 4, 0x1f600},
      {"\xf4\x8f\xbf\xbf", Utf8Char::Ok, 4, 0x10ffff},
      // A well-formed start cut off by the end of the text.
      {"\xc3", Utf8Char::Truncated, 1, 0},
      {"\xe2\x94", Utf8Char::Truncated, 2, 0},
      {"\xf0\x9f\x98", Utf8Char::Truncated, 3, 0},
      // Never a character: the first byte alone is refused.
      {"\x80", Utf8Char::Invalid, 1, 0},
      {"\xbf", Utf8Char::Invalid, 1, 0},
      {"\xc0\xaf", Utf8Char::Invalid, 1, 0},          // overlong "/"
      {"\xc1\xbf", Utf8Char::Invalid, 1, 0},          // overlong
      {"\xe0\x80\xaf", Utf8Char::Invalid, 1, 0},      // overlong
      {"\xe0\x9f", Utf8Char::Invalid, 1, 0},          // overlong, seen before the end
      {"\xed\xa0\x80", Utf8Char::Invalid, 1, 0},      // surrogate
      {"\xf0\x8f\xbf\xbf", Utf8Char::Invalid, 1, 0},  // overlong
      {"\xf4\x90\x80\x80", Utf8Char::Invalid, 1, 0},  // above U+10FFFF
      {"\xf5\x80\x80\x80", Utf8Char::Invalid, 1, 0},
      {"\xff", Utf8Char::Invalid, 1, 0},
      {"\xc3"
       "a",
       Utf8Char::Invalid, 1, 0},  // a continuation byte missing
      {"\xe2\x94"
       "a",
       Utf8Char::Invalid, 1, 0},
  };
  for (const auto& c : cases) {
    const Utf8Char got = DecodeUtf8(c.text);
    EXPECT_EQ(got.status, c.status) << ::testing::PrintToString(c.text);
    EXPECT_EQ(got.len, c.len) << ::testing::PrintToString(c.text);
    if (c.status == Utf8Char::Ok) {
      EXPECT_EQ(uint32_t{got.cp}, uint32_t{c.cp}) << ::testing::PrintToString(c.text);
    }
  }
}

TEST(IsValidUtf8, WholeText) {
  EXPECT_TRUE(IsValidUtf8(""));
  EXPECT_TRUE(IsValidUtf8("plain"));
  EXPECT_TRUE(IsValidUtf8("héllo 日本 😀 e\xcc\x81"));
  EXPECT_FALSE(IsValidUtf8("héllo\xff"));
  EXPECT_FALSE(IsValidUtf8("ends inside \xe6\x97"));
  EXPECT_FALSE(IsValidUtf8("\xed\xa0\x80"));
}

TEST(CodePoints, CountsLeadBytes) {
  EXPECT_EQ(CodePoints(""), 0u);
  EXPECT_EQ(CodePoints("abc"), 3u);
  EXPECT_EQ(CodePoints("日本"), 2u);
  EXPECT_EQ(CodePoints("e\xcc\x81"), 2u);  // a mark is a code point of its own
}

TEST(CellWidth, AgreesWithUtf8procForEveryCodePoint) {
  // The compiled-in table is made from utf8proc: controls aside, it must say the same.
  int differ = 0;
  for (char32_t cp = 0; cp <= 0x110001 && differ < 10; ++cp) {
    const int want =
        IsControl(cp) ? 0 : std::clamp(utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp)), 0, 2);
    if (CellWidth(cp) != want) {
      ++differ;
      ADD_FAILURE() << std::hex << uint32_t{cp} << ": " << CellWidth(cp) << " against " << want;
    }
  }
}

TEST(CellWidth, Table) {
  struct Case {
    char32_t cp;
    int want;
  };
  const Case cases[] = {
      {U'a', 1},
      {U' ', 1},
      {U'é', 1},
      {0x2500, 1},
      {0xfffd, 1},
      {U'日', 2},
      {0xff21, 2},
      {0x1f600, 2},
      {0x301, 0},
      {0x200b, 0},
      {0, 0},
      {U'\t', 0},
      {U'\n', 0},
      {0x1b, 0},
      {0x7f, 0},
      {0x80, 0},
      {0x9b, 0},
      {0x9f, 0},
      {0xa0, 1},
      {0xfe0f, 0},
      // Zero-width characters take no cell, so rows around them keep their columns.
      {0x200c, 0},
      {0x200d, 0},
      {0x2060, 0},
      {0xfeff, 0},
      {0x200e, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(CellWidth(c.cp), c.want) << std::hex << uint32_t{c.cp};
}

TEST(ReadEscape, Table) {
  struct Case {
    std::string text;
    size_t len;
    char csiFinal;
  };
  const Case cases[] = {
      {"\x1b", 1, 0},
      {"\x1b[", 2, 0},
      {"\x1b[m", 3, 'm'},
      {"\x1b[1;38;2;0;255;136mab", 19, 'm'},
      {"\x1b[?2026h", 8, 'h'},
      {"\x1b[2Jx", 4, 'J'},
      {"\x1b[1 q", 5, 'q'},  // an intermediate byte before the final one
      {"\x1b[12", 4, 0},     // unfinished: runs to the end
      // Broken off by a byte that cannot belong to a CSI: what follows is text again.
      {"\x1b[12\x01x", 4, 0},
      {"\x1b[1\xf0\x9f\x98\x80", 3, 0},
      // Strings: OSC, DCS, PM and APC end with BEL or ST.
      {"\x1b]0;title\ax", 10, 0},
      {"\x1b]0;title\x1b\\x", 11, 0},
      {"\x1bPabc\x1b\\", 7, 0},
      {"\x1bPq#0;2;0;0;0\ax", 14, 0},
      {"\x1b^pm\x1b\\", 6, 0},
      {"\x1b_apc\a", 6, 0},
      {"\x1b]no end", 8, 0},
      {"\x1bPno end\x1b", 9, 0},
      // Everything else is ESC and one byte.
      {"\x1b"
       "7x",
       2, 0},
      {"\x1b(B", 2, 0},
      {"\x1b\x1b[m", 2, 0},
  };
  for (const auto& c : cases) {
    const Escape got = ReadEscape(c.text);
    EXPECT_EQ(got.len, c.len) << ::testing::PrintToString(c.text);
    EXPECT_EQ(got.csiFinal, c.csiFinal) << ::testing::PrintToString(c.text);
  }
}

TEST(Printable, ReplacesControlsAndBadBytes) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::string r = "\xef\xbf\xbd";
  const Case cases[] = {
      {"plain text", "plain text"},
      {"héllo 日本 e\xcc\x81", "héllo 日本 e\xcc\x81"},
      {"a\nb\tc\rd", "a" + r + "b" + r + "c" + r + "d"},
      {"\x1b[2Jx", r + "[2Jx"},
      {std::string("a\0b", 3), "a" + r + "b"},
      {"\x7f", r},
      {"\xc2\x9b"
       "1m",
       r + "1m"},       // C1 CSI
      {"\xc2\x85", r},  // C1 NEL
      {"\xff\xfe", r + r},
      {"\xe6\x97", r + r},          // truncated
      {"\xc0\xaf", r + r},          // overlong
      {"\xed\xa0\x80", r + r + r},  // surrogate
      // The bidirectional controls, which would reorder what follows them.
      {"a\xe2\x80\xae"
       "b",
       "a" + r + "b"},  // U+202E
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", r + r + r + r},
      {"\xe2\x81\xa6x\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", r + "x" + r + r + r},
      // Their neighbours are ordinary text: marks, joiners, zero-width spaces.
      {"\xe2\x80\x8e\xe2\x80\x8d\xe2\x80\x8b\xe2\x81\xa0\xe2\x81\xaa",
       "\xe2\x80\x8e\xe2\x80\x8d\xe2\x80\x8b\xe2\x81\xa0\xe2\x81\xaa"},
  };
  for (const auto& c : cases) EXPECT_EQ(Printable(c.text), c.want) << c.text;
}

TEST(IsPrintable, ControlsOfEitherKindAreNot) {
  for (const char32_t cp : {U'a', U'\u00a0', U'\u200b', U'\u200d', U'\u2029', U'\u2065', U'\u206a',
                            U'\u2029', U'\ufffd', U'\U0001f600'})
    EXPECT_TRUE(IsPrintable(cp)) << std::hex << uint32_t{cp};
  for (const char32_t cp : {0x0u, 0x1fu, 0x7fu, 0x80u, 0x9fu, 0x202au, 0x202eu, 0x2066u, 0x2069u})
    EXPECT_FALSE(IsPrintable(cp)) << std::hex << uint32_t{cp};
}

TEST(Trim, Table) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\r\v\f", ""},
      {"abc", "abc"},
      {"  a b  ", "a b"},
      {"\tx\n", "x"},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // only ASCII blanks are blanks
      {std::string("\0x\0", 3), std::string("\0x\0", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Trim(c.text), c.want) << ::testing::PrintToString(c.text);
  }
}

TEST(ParseInt, Table) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    std::string text;
    std::expected<int64_t, IntError> want;
  };
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"-0", 0},
      {"007", 7},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", std::unexpected(IntError::Range)},
      {"-9223372036854775809", std::unexpected(IntError::Range)},
      {"18446744073709551616", std::unexpected(IntError::Range)},  // would wrap to 0
      {"99999999999999999999999", std::unexpected(IntError::Range)},
      {"", std::unexpected(IntError::Syntax)},
      {"+", std::unexpected(IntError::Syntax)},
      {"-", std::unexpected(IntError::Syntax)},
      {"+-1", std::unexpected(IntError::Syntax)},
      {" 1", std::unexpected(IntError::Syntax)},
      {"1 ", std::unexpected(IntError::Syntax)},
      {"5.0", std::unexpected(IntError::Syntax)},
      {"0x10", std::unexpected(IntError::Syntax)},
      {"five", std::unexpected(IntError::Syntax)},
      {"1e3", std::unexpected(IntError::Syntax)},
      {"１", std::unexpected(IntError::Syntax)},  // fullwidth digit
  };
  for (const auto& c : cases) EXPECT_EQ(ParseInt(c.text), c.want) << c.text;
}

// Stored values written by hand or by older versions are read as far as they make sense.
TEST(ParseLeadingInt, Table) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"5", 5},
      {"  \t-12", -12},
      {"+7", 7},
      {"30 minutes", 30},
      {"5.9", 5},
      {"0x10", 0},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},  // does not fit: the default stands
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\n5", std::nullopt},  // only blanks and tabs are skipped
      {"+-5", std::nullopt},
      {"-+5", std::nullopt},
      {"-", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLeadingInt(c.text), c.want) << c.text;
}

TEST(Decimal, WritesEveryMagnitude) {
  struct Case {
    uint64_t v;
    std::string want;
  };
  const Case cases[] = {
      {0, "0"},
      {9, "9"},
      {10, "10"},
      {1000, "1000"},
      {4294967296, "4294967296"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    AppendDecimal(out, c.v);
    EXPECT_EQ(out, "x" + c.want);
    char buf[kMaxDecimalDigits];
    EXPECT_EQ(std::string(buf, WriteDecimal(c.v, buf)), c.want);
    EXPECT_EQ(DecimalDigits(c.v), c.want.size()) << c.v;
  }
}

}  // namespace
}  // namespace base
