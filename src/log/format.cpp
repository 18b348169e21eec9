/*
 * Formats values as text with printf-like directives. formatV walks the format string, reads each
 * directive's flags, width, precision and verb into a FmtSpec, and passes that spec to the next
 * operand's FmtArg to write itself. The detail functions format integers, floats, strings and
 * booleans under a spec, and each finishes through pad for the width. SprintfV gives plain text,
 * while LineTextV also escapes each operand's text. DurationString separately renders a nanosecond
 * count as hours, minutes and seconds.
 */
#include "log/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "log/escape.h"

namespace ferrow::log {

namespace {

// Writes the fraction of v/10^prec into the tail of buf, dropping trailing zeros
// and the point when nothing is left; returns the new start and v/10^prec.
int fmtFrac(char* buf, int w, uint64_t v, int prec, uint64_t* rest) {
  // print stays false until the first nonzero digit from the right, so trailing zeros are dropped:
  // v=1500 with prec=3 writes "5" and ".", leaving rest 1.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) {
      buf[--w] = static_cast<char>(digit + '0');
    }
    v /= 10;
  }
  if (print) buf[--w] = '.';
  *rest = v;
  return w;
}

// Writes v's decimal digits right to left, ending just before w; zero still writes one digit.
int fmtIntTail(char* buf, int w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>(v % 10 + '0');
      v /= 10;
    }
  }
  return w;
}

}  // namespace

// The text is built backwards from the end of buf, each unit going in front of the smaller one: 90
// s becomes "30s", then "1m" in front, giving "1m30s".
std::string DurationString(std::chrono::nanoseconds d) {
  char buf[32];
  int w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating as unsigned keeps the magnitude of the most negative count, which has no positive
  // int64 value.
  uint64_t u = neg ? 0ULL - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  constexpr uint64_t kMicro = 1000, kMilli = 1000000, kSecond = 1000000000;
  // Below a second the unit is picked by size, and the fraction divides by 1, 1000 or 10^6: 1500
  // ns becomes "1.5µs".
  if (u < kSecond) {
    int prec = 0;
    if (u == 0) return "0s";
    buf[--w] = 's';
    if (u < kMicro) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < kMilli) {
      prec = 3;
      // "µs" in UTF-8, written backwards.
      buf[--w] = static_cast<char>(0xB5);
      buf[--w] = static_cast<char>(0xC2);
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec, &u);
    w = fmtIntTail(buf, w, u);
  } else {
    buf[--w] = 's';
    // Seconds keep up to nine fraction digits; whole seconds and minutes wrap at 60, and hours are
    // not wrapped.
    w = fmtFrac(buf, w, u, 9, &u);
    w = fmtIntTail(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtIntTail(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtIntTail(buf, w, u);
      }
    }
  }
  // The longest case, "-2562047h47m16.854775808s", is 25 bytes, so 32 is enough.
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - static_cast<size_t>(w));
}

namespace detail {

// Width counts bytes, not characters. Shorter text gets spaces on the left, or on the right with
// the minus flag.
void pad(std::string& out, const FmtSpec& s, std::string_view text) {
  int len = static_cast<int>(text.size());
  if (s.width <= len) {
    out.append(text);
    return;
  }
  std::size_t fill = static_cast<std::size_t>(s.width - len);
  if (s.minus) {
    out.append(text);
    out.append(fill, ' ');
  } else {
    out.append(fill, ' ');
    out.append(text);
  }
}

void fmtInt(std::string& out, const FmtSpec& s, bool neg, unsigned long long mag) {
  int base = 10;
  bool upper = false;
  switch (s.verb) {
    case 'x': base = 16; break;
    case 'X': base = 16; upper = true; break;
    case 'o': base = 8; break;
    case 'b': base = 2; break;
    // The c verb writes one byte below 0x80 and a fixed three-byte sequence otherwise.
    case 'c': {
      std::string t;
      if (mag < 0x80) {
        t.push_back(static_cast<char>(mag));
      } else {
        t = "\xEF\xBF\xBD";
      }
      pad(out, s, t);
      return;
    }
    case 'v': case 'd': case 's': break;
    default: break;
  }
  char digits[72];
  auto res = std::to_chars(digits, digits + sizeof digits, mag, base);
  std::string num(digits, res.ptr);
  if (upper) {
    for (auto& c : num) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // Precision pads the digits with zeros: %.5d of 42 gives "00042".
  if (s.prec >= 0 && static_cast<int>(num.size()) < s.prec) {
    num.insert(0, static_cast<std::size_t>(s.prec) - num.size(), '0');
  }
  std::string prefix;
  if (s.sharp && base == 16) prefix = upper ? "0X" : "0x";
  // Octal text that already starts with 0, such as zero itself or zero-padded digits, gets no
  // extra prefix.
  if (s.sharp && base == 8 && num[0] != '0') prefix = "0";
  std::string sign = neg ? "-" : (s.plus && (s.verb == 'd') ? "+" : (s.space ? " " : ""));
  // Zero padding applies only without the minus flag or a precision, and the zeros go between
  // prefix and digits: %#06x of 255 gives "0x00ff".
  if (s.zero && !s.minus && s.prec < 0 && s.width > 0) {
    int len = static_cast<int>(sign.size() + prefix.size() + num.size());
    if (len < s.width) num.insert(0, static_cast<std::size_t>(s.width - len), '0');
  }
  pad(out, s, sign + prefix + num);
}

void fmtFloat(std::string& out, const FmtSpec& s, double v) {
  if (std::isnan(v)) {
    pad(out, s, "NaN");
    return;
  }
  if (std::isinf(v)) {
    pad(out, s, v > 0 ? (s.plus ? "+Inf" : "+Inf") : "-Inf");
    return;
  }
  char buf[512];
  std::string t;
  switch (s.verb) {
    case 'f': case 'F': {
      int prec = s.prec < 0 ? 6 : s.prec;
      std::snprintf(buf, sizeof buf, "%.*f", prec, v);
      t = buf;
      break;
    }
    case 'e': case 'E': {
      int prec = s.prec < 0 ? 6 : s.prec;
      std::snprintf(buf, sizeof buf, s.verb == 'e' ? "%.*e" : "%.*E", prec, v);
      t = buf;
      break;
    }
    default: {
      // With the default verb, precision counts significant digits.
      if (s.prec >= 0) {
        std::snprintf(buf, sizeof buf, "%.*g", s.prec == 0 ? 1 : s.prec, v);
        t = buf;
        break;
      }
      // Shortest text that reads back to the same value; exponent form only
      // for very small or very large magnitudes.
      auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
      std::string sci(buf, res.ptr);
      auto epos = sci.find('e');
      int exp = std::stoi(sci.substr(epos + 1));
      // 1e21 gives "1e+21", 1e-5 gives "1e-05" with at least two exponent digits, and 123.5 gives
      // the fixed form "123.5".
      if (exp < -4 || exp >= 21) {
        std::string mant = sci.substr(0, epos);
        char ebuf[16];
        std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
        t = mant + ebuf;
      } else {
        res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
        t.assign(buf, res.ptr);
      }
      break;
    }
  }
  if (s.plus && v >= 0) t.insert(0, "+");
  // Zeros go after any sign: %+08.2f of 3.14159 gives "+0003.14".
  if (s.zero && !s.minus && s.width > static_cast<int>(t.size())) {
    std::size_t at = (t[0] == '-' || t[0] == '+') ? 1 : 0;
    t.insert(at, static_cast<std::size_t>(s.width) - t.size(), '0');
  }
  pad(out, s, t);
}

void fmtString(std::string& out, const FmtSpec& s, std::string_view v) {
  // Precision cuts the string to that many bytes before quoting or hex.
  if (s.prec >= 0 && static_cast<int>(v.size()) > s.prec) v = v.substr(0, static_cast<std::size_t>(s.prec));
  switch (s.verb) {
    // Bytes from 0x80 up pass through q unchanged; only C0 bytes, DEL, the quote and the backslash
    // are escaped.
    case 'q': {
      std::string t = "\"";
      for (unsigned char c : v) {
        switch (c) {
          case '"': t += "\\\""; break;
          case '\\': t += "\\\\"; break;
          case '\n': t += "\\n"; break;
          case '\r': t += "\\r"; break;
          case '\t': t += "\\t"; break;
          default:
            if (c < 0x20 || c == 0x7f) {
              char b[8];
              std::snprintf(b, sizeof b, "\\x%02x", c);
              t += b;
            } else {
              t += static_cast<char>(c);
            }
        }
      }
      t += '"';
      pad(out, s, t);
      return;
    }
    case 'x': case 'X': {
      std::string t;
      const char* hex = s.verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
      for (unsigned char c : v) {
        t += hex[c >> 4];
        t += hex[c & 15];
      }
      pad(out, s, t);
      return;
    }
    default:
      pad(out, s, v);
  }
}

void fmtBool(std::string& out, const FmtSpec& s, bool v) { pad(out, s, v ? "true" : "false"); }

}  // namespace detail

namespace {

// Writes the operand's text, escaped when escapeArgs is set.
void formatArg(std::string& out, const FmtArg& arg, const FmtSpec& s, bool escapeArgs) {
  // When escaping, the padded text is escaped afterwards, so escapes can make it wider than the
  // width asked.
  if (!escapeArgs) {
    arg.format(out, s);
    return;
  }
  std::string text;
  arg.format(text, s);
  out += EscapeControls(text);
}

std::string formatV(std::string_view f, const FmtArg* args, std::size_t n, bool escapeArgs) {
  std::string out;
  out.reserve(f.size() + 16 * n);
  std::size_t argi = 0;
  std::size_t i = 0;
  while (i < f.size()) {
    char c = f[i];
    if (c != '%') {
      auto next = f.find('%', i);
      if (next == std::string_view::npos) next = f.size();
      out.append(f.substr(i, next - i));
      i = next;
      continue;
    }
    ++i;
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    if (f[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    FmtSpec s;
    // A 0 here is always read as a flag, so the width is parsed only from a digit 1 to 9.
    for (; i < f.size(); ++i) {
      char fl = f[i];
      if (fl == '+') s.plus = true;
      else if (fl == '-') s.minus = true;
      else if (fl == '#') s.sharp = true;
      else if (fl == '0') s.zero = true;
      else if (fl == ' ') s.space = true;
      else break;
    }
    if (i < f.size() && f[i] >= '1' && f[i] <= '9') {
      s.width = 0;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') s.width = s.width * 10 + (f[i++] - '0');
    }
    // A bare point sets precision 0, so %.f writes no fraction digits.
    if (i < f.size() && f[i] == '.') {
      ++i;
      s.prec = 0;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') s.prec = s.prec * 10 + (f[i++] - '0');
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    s.verb = f[i++];
    // Parsing goes on after a missing operand: "%d %d" with the single operand 7 gives "7
    // %!d(MISSING)".
    if (argi >= n) {
      out += "%!";
      out += s.verb;
      out += "(MISSING)";
      continue;
    }
    formatArg(out, args[argi++], s, escapeArgs);
  }
  // Each unused operand is written under a default spec inside "%!(EXTRA ...)", with ", " between
  // operands.
  if (argi < n) {
    out += "%!(EXTRA ";
    for (std::size_t k = argi; k < n; ++k) {
      if (k > argi) out += ", ";
      FmtSpec s;
      formatArg(out, args[k], s, escapeArgs);
    }
    out += ')';
  }
  return out;
}

}  // namespace

std::string SprintfV(std::string_view f, const FmtArg* args, std::size_t n) { return formatV(f, args, n, false); }

// Only the operands are escaped; the format string is written as given.
std::string LineTextV(std::string_view f, const FmtArg* args, std::size_t n) { return formatV(f, args, n, true); }

}  // namespace ferrow::log
