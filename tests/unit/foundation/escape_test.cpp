// Escaping of peer texts before they reach a log line or a report.
#include "log/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(EscapeControls, ControlCharactersAreWrittenOut) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain text: 100% (a\\b) <x>", "plain text: 100% (a\\b) <x>"},
      {"boom\n2024-01-01 [E] FORGED LINE", "boom\\n2024-01-01 [E] FORGED LINE"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1b[2Jbell\x07", "\\x1b[2Jbell\\x07"},
      {"del\x7f", "del\\x7f"},
      {"\x1f ", "\\x1f "},
      {"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},  // UTF-8 stays as it is
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ferrow::log::EscapeControls(c.in), c.out) << c.in;
  }
}

TEST(EscapeControls, EveryByteBelowSpaceAndDelIsEscaped) {
  for (int b = 0; b < 256; ++b) {
    std::string out = ferrow::log::EscapeControls(std::string(1, static_cast<char>(b)));
    const bool control = b < 0x20 || b == 0x7f;
    EXPECT_EQ(out.size() > 1, control) << b;
    if (!control) continue;
    for (unsigned char c : out) EXPECT_TRUE(c >= 0x20 && c != 0x7f) << b;
  }
}

}  // namespace
