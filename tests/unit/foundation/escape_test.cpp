// Escaping of outside texts where they are written into a log line, and the same
// characters replaced in names made from them.
#include "log/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each case holds a label, the input text and its expected escaped form.
struct Case {
  const char* what;
  std::string in, escaped;
};

const Case kCases[] = {
    {"empty", "", ""},
    {"plain ASCII, backslash and percent kept", "plain text: 100% (a\\b) <x>", "plain text: 100% (a\\b) <x>"},
    {"line feed", "boom\n2026-01-01T00:00:00.000Z [E] forged", "boom\\n2026-01-01T00:00:00.000Z [E] forged"},
    {"carriage return", "a\rb", "a\\rb"},
    {"tab", "a\tb", "a\\tb"},
    {"NUL", std::string("nul\0end", 7), "nul\\x00end"},
    {"escape and bell", "\x1b[2Jbell\x07", "\\x1b[2Jbell\\x07"},
    {"last C0", "\x1f ", "\\x1f "},
    {"DEL", "del\x7f", "del\\x7f"},
    {"NEL (U+0085)", "a\xc2\x85" "b", "a\\u0085b"},
    {"first and last C1", "\xc2\x80\xc2\x9f", "\\u0080\\u009f"},
    {"line separator", "a\xe2\x80\xa8z", "a\\u2028z"},
    {"paragraph separator", "a\xe2\x80\xa9z", "a\\u2029z"},
    {"lone 0xFF", "a\xff" "b", "a\\xffb"},
    {"lone continuation byte", "\x85", "\\x85"},
    {"truncated sequence", "\xe6\x97" "x", "\\xe6\\x97x"},
    {"truncated at the end", "ok\xf0\x9f\x98", "ok\\xf0\\x9f\\x98"},
    {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
    {"overlong three bytes", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
    {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
    {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    {"multi-byte UTF-8 kept", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 \xc2\xa0",
     "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 \xc2\xa0"},
    {"U+FFFD and U+10FFFF kept", "\xef\xbf\xbd\xf4\x8f\xbf\xbf", "\xef\xbf\xbd\xf4\x8f\xbf\xbf"},
    {"U+2027 and U+202A kept", "\xe2\x80\xa7\xe2\x80\xaa", "\xe2\x80\xa7\xe2\x80\xaa"},
};

TEST(EscapeControls, ControlCharactersAndIllFormedBytesAreWrittenOut) {
  for (const auto& c : kCases) {
    EXPECT_EQ(ferrow::log::EscapeControls(c.in), c.escaped) << c.what;
    // Escaping what is escaped already changes nothing.
    EXPECT_EQ(ferrow::log::EscapeControls(c.escaped), c.escaped) << c.what;
  }
}

// Each byte value is fed alone. Only 0x20 to 0x7E survive as a single byte, and the escape for any
// other byte is itself made only of printable ASCII.
TEST(EscapeControls, EverySingleByteIsKeptOnlyWhenPrintableAscii) {
  for (int b = 0; b < 256; ++b) {
    std::string out = ferrow::log::EscapeControls(std::string(1, static_cast<char>(b)));
    const bool kept = b >= 0x20 && b < 0x7f;
    EXPECT_EQ(out.size() == 1, kept) << b;
    for (unsigned char c : out) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << b;
  }
}

// Each unit the escaping writes out becomes one replacement, whatever its length.
TEST(ReplaceControls, SameCharactersAsTheEscaping) {
  struct Replace {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"vm one", "vm one"},
      {"vm\n2026-01-01T00:00:00.000Z [E] forged", "vm_2026-01-01T00:00:00.000Z [E] forged"},
      {std::string("a\0b\r\t\x1b\x7f", 7), "a_b____"},
      {"a\xc2\x85z\xe2\x80\xa8\xe2\x80\xa9", "a_z__"},
      {"\xff\xe6\x97x\xed\xa0\x80", "___x___"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80"},
  };
  // A multi-byte unit such as U+0085 or U+2028 becomes a single '_'. Each byte of an ill-formed
  // sequence becomes its own '_': the last case gives 1, 2 and 3 underscores.
  for (const auto& c : cases) EXPECT_EQ(ferrow::log::ReplaceControls(c.in, "_"), c.out) << c.in;
  // With an empty replacement, an input changes exactly when escaping would change it, so both
  // functions pick out the same characters.
  for (const auto& c : kCases) {
    EXPECT_EQ(ferrow::log::ReplaceControls(c.in, "") == c.in, c.escaped == c.in) << c.what;
  }
}

}  // namespace
