#include "encoding/base64.h"

#include <array>
#include <cstdint>

#include "log/log.h"

namespace ferrow::encoding {

namespace {

std::array<int8_t, 256> base64Table() {
  std::array<int8_t, 256> t;
  t.fill(-1);
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

bool isLineEnd(char c) { return c == '\n' || c == '\r'; }

std::string badInput(size_t offset) { return log::Sprintf("illegal base64 data at input byte %d", offset); }

}  // namespace

// Hand-written: the failure must name the offset of the first bad character, and
// line ends are skipped anywhere, which the usual decoders do not both do.
std::pair<std::string, std::string> DecodeBase64Std(const std::string& src) {
  static const std::array<int8_t, 256> table = base64Table();
  std::string out;
  size_t si = 0;
  const size_t n = src.size();
  for (;;) {
    unsigned vals[4] = {0, 0, 0, 0};
    size_t got = 0;
    size_t groupStart = si;
    bool padded = false;
    while (got < 4) {
      if (si == n) {
        if (got == 0) return {out, ""};
        return {"", badInput(groupStart)};  // the last group is not filled up
      }
      char c = src[si++];
      if (isLineEnd(c)) {
        if (got == 0) groupStart = si;
        continue;
      }
      int8_t v = table[static_cast<unsigned char>(c)];
      if (v >= 0) {
        vals[got++] = static_cast<unsigned>(v);
        continue;
      }
      if (c != '=' || got < 2) return {"", badInput(si - 1)};
      if (got == 2) {  // "==" expected
        while (si < n && isLineEnd(src[si])) ++si;
        if (si == n) return {"", badInput(n)};
        if (src[si] != '=') return {"", badInput(si)};
        ++si;
      }
      while (si < n && isLineEnd(src[si])) ++si;
      if (si < n) return {"", badInput(si)};  // nothing may follow the padding
      padded = true;
      break;
    }
    unsigned v = vals[0] << 18 | vals[1] << 12 | vals[2] << 6 | vals[3];
    out.push_back(static_cast<char>(v >> 16));
    if (got >= 3) out.push_back(static_cast<char>(v >> 8 & 0xff));
    if (got == 4) out.push_back(static_cast<char>(v & 0xff));
    if (padded) return {out, ""};
  }
}

}  // namespace ferrow::encoding
