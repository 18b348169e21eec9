#include "log/escape.h"

#include <cstdint>

namespace ferrow::log {

namespace {

constexpr int32_t kIllFormed = -1;

// Length of the well-formed UTF-8 character at the start of s, its code point in cp;
// 0 when s does not start with one. Well-formed as Unicode defines it: no overlong
// form, no surrogate, nothing past U+10FFFF, no sequence cut short.
size_t charLength(std::string_view s, int32_t& cp) {
  const auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    const auto x = static_cast<unsigned char>(s[i]);
    if (x < lo || x > hi) return 0;
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (x & 0x3F);
  }
  return n;
}

bool isControl(int32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029; }

// text with each control character and each ill-formed byte rewritten by
// write(out, cp, byte): cp is the character (kIllFormed for an ill-formed byte),
// byte its first byte.
template <class Write>
std::string rewrite(std::string_view text, Write write) {
  std::string out;
  out.reserve(text.size());
  size_t kept = 0;  // start of the run not yet copied
  size_t i = 0;
  while (i < text.size()) {
    int32_t cp = 0;
    size_t n = charLength(text.substr(i), cp);
    if (n > 0 && !isControl(cp)) {
      i += n;
      continue;
    }
    out.append(text.substr(kept, i - kept));
    if (n == 0) {
      write(out, kIllFormed, static_cast<unsigned char>(text[i]));
      n = 1;
    } else {
      write(out, cp, static_cast<unsigned char>(text[i]));
    }
    i += n;
    kept = i;
  }
  out.append(text.substr(kept));
  return out;
}

}  // namespace

std::string EscapeControls(std::string_view text) {
  static const char* hex = "0123456789abcdef";
  return rewrite(text, [](std::string& out, int32_t cp, unsigned char byte) {
    out.push_back('\\');
    switch (cp) {
      case '\n': out.push_back('n'); return;
      case '\r': out.push_back('r'); return;
      case '\t': out.push_back('t'); return;
      default: break;
    }
    if (cp == kIllFormed || cp < 0x80) {
      out.push_back('x');
      out.push_back(hex[byte >> 4]);
      out.push_back(hex[byte & 15]);
      return;
    }
    out.push_back('u');
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(cp >> shift) & 15]);
  });
}

std::string ReplaceControls(std::string_view text, std::string_view with) {
  return rewrite(text, [with](std::string& out, int32_t, unsigned char) { out.append(with); });
}

}  // namespace ferrow::log
