/*
 * Reads files into memory, turns JSON text into a Value tree, maps that tree onto typed fields,
 * and writes nlohmann ordered_json back out as text. On the reading side, readFile and readFd
 * collect raw bytes. Parse then rejects a NUL byte or a leading byte order mark, runs repairText
 * over the text, and feeds the result to the nlohmann SAX parser. TreeBuilder turns the parser's
 * events into a Value that keeps repeated keys, and the DecodeValue overloads and ObjectDecoder
 * copy Values into fields. On the writing side, writeValue walks a Json tree using writeString and
 * writeFloat, and WriteTextFile puts the text on disk.
 */
#include "backup/jobspec/jsoncodec.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "err/path_error.h"
#include "log/log.h"

namespace ferrow::backup::jsoncodec {

using err::PathError;

// ---------------------------------------------------------------- reading

namespace {

// Owns one descriptor and closes it when the scope ends, on every return path. A negative
// descriptor from a failed open is never closed. Copying is deleted so that only one owner can
// close it.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result; the destructor then does nothing.
  int release_close() {
    int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

}  // namespace

namespace {

// Reads in 64 KiB chunks until end of file and retries a read interrupted by a signal. With
// stopAtNul, the chunk holding the first NUL ends the read: the NUL is kept as the last byte and
// nothing after it is read. On a read error, data keeps the chunks appended before the error.
bool readFd(int fd, const std::string& path, std::string& data, std::string* errText, bool stopAtNul) {
  data.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errText) *errText = PathError("read", path, errno);
      return false;
    }
    if (n == 0) return true;
    const void* nul = stopAtNul ? std::memchr(buf, '\0', static_cast<size_t>(n)) : nullptr;
    if (nul) {
      // A NUL at buf[9] appends 10 bytes, the NUL included.
      data.append(buf, static_cast<const char*>(nul) - buf + 1);
      return true;
    }
    data.append(buf, static_cast<size_t>(n));
  }
}

bool readFile(const std::string& path, std::string& data, std::string* errText, bool stopAtNul) {
  data.clear();
  // O_CLOEXEC keeps the descriptor out of programs started by exec.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errText) *errText = PathError("open", path, errno);
    return false;
  }
  return readFd(fd.get(), path, data, errText, stopAtNul);
}

}  // namespace

bool ReadFileUntilNul(const std::string& path, std::string& data, std::string* errText) {
  return readFile(path, data, errText, true);
}

bool ReadFdUntilNul(int fd, const std::string& path, std::string& data, std::string* errText) {
  return readFd(fd, path, data, errText, true);
}

bool ReadWholeFile(const std::string& path, std::string& data, std::string* errText) {
  return readFile(path, data, errText, false);
}

namespace {

// Builds a Value tree from the parser's events, keeping repeated keys.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  // root_ is a reference, so the builder writes straight into the caller's Value and must not
  // outlive it.
  explicit TreeBuilder(Value& root) : root_(root) {}

  bool null() override { return add(Value{}); }
  bool boolean(bool v) override {
    Value x;
    x.kind = Value::Kind::Bool;
    x.b = v;
    return add(std::move(x));
  }
  bool number_integer(number_integer_t v) override {
    Value x;
    x.kind = Value::Kind::Int;
    x.i = v;
    return add(std::move(x));
  }
  bool number_unsigned(number_unsigned_t v) override {
    Value x;
    x.kind = Value::Kind::Uint;
    x.u = v;
    return add(std::move(x));
  }
  bool number_float(number_float_t v, const string_t&) override {
    Value x;
    x.kind = Value::Kind::Float;
    x.f = v;
    return add(std::move(x));
  }
  bool string(string_t& v) override {
    Value x;
    x.kind = Value::Kind::String;
    x.s = std::move(v);
    return add(std::move(x));
  }
  // Binary values come only from binary input formats; returning false would end the parse.
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Value::Kind::Object); }
  // Each key, repeated ones included, appends its own member with a null value, which slot() then
  // fills with the value that follows.
  bool key(string_t& k) override {
    stack_.back()->members.push_back(Value::Member{std::move(k), Value{}});
    return true;
  }
  bool end_object() override {
    // Popping makes the next value go to the enclosing container.
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(Value::Kind::Array); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  // Keeps the library's message for Parse to report; returning false stops the parse.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    why_ = ex.what();
    return false;
  }
  const std::string& why() const { return why_; }

 private:
  // Where the next value goes: the root, the next element, or the last key's member.
  Value* slot() {
    if (stack_.empty()) return &root_;
    Value* top = stack_.back();
    // An array gets a new element for each value, while in an object the member was already
    // appended by key().
    if (top->kind == Value::Kind::Array) {
      top->items.emplace_back();
      return &top->items.back();
    }
    return &top->members.back().second;
  }
  bool add(Value v) {
    *slot() = std::move(v);
    return true;
  }
  bool open(Value::Kind kind) {
    // With kMaxDepth 10000, opening a container while 10000 are already open is refused.
    if (stack_.size() >= static_cast<std::size_t>(kMaxDepth)) {
      why_ = "exceeded max depth";
      return false;
    }
    Value* v = slot();
    v->kind = kind;
    stack_.push_back(v);
    return true;
  }

  Value& root_;
  // Open containers; only the top one grows, so the pointers below it stay valid.
  std::vector<Value*> stack_;
  std::string why_;
};

}  // namespace

namespace {

// Checks bounds first, so callers can probe near the end of the text.
bool isHex4(std::string_view s, std::size_t k) {
  if (k + 4 > s.size()) return false;
  for (std::size_t i = k; i < k + 4; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

unsigned hex4(std::string_view s, std::size_t k) {
  // Called only after isHex4 has succeeded, so stoul sees four hex digits and returns a value from
  // 0 to 0xFFFF.
  return static_cast<unsigned>(std::stoul(std::string(s.substr(k, 4)), nullptr, 16));
}

// Length of the JSON number at text[k], or 0 when none is written there.
std::size_t numberLength(std::string_view text, std::size_t k) {
  auto digits = [&](std::size_t i) {
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i;
  };
  std::size_t i = k;
  if (i < text.size() && text[i] == '-') ++i;
  std::size_t end = digits(i);
  // The integer part needs a digit and may not start with 0 followed by more digits, so "-" and
  // "01" give 0. Trace for "-1.5e+3,": the sign is skipped, "1" ends at 2, ".5" at 4, "e+3" at 7,
  // so the length is 7.
  if (end == i || (text[i] == '0' && end > i + 1)) return 0;  // no leading zeros
  i = end;
  if (i < text.size() && text[i] == '.') {
    end = digits(i + 1);
    if (end == i + 1) return 0;
    i = end;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    end = digits(j);
    if (end == j) return 0;
    i = end;
  }
  return i - k;
}

// Text that reads like it does for a lenient reader: a byte that is not UTF-8, and
// inside a string a \u escape of an unpaired surrogate, read as U+FFFD (the parser
// would refuse the document). Outside a string the replacement stays a syntax
// error. A number beyond a double's range becomes 0e0. Returns false, leaving out
// alone, when nothing needs replacing.
bool repairText(std::string_view text, std::string& out) {
  // inString flips on each quote that is not escaped. copyUpTo copies the untouched prefix once,
  // at the first replacement; from then on every consumed span is appended, so out is built only
  // when something changes.
  bool changed = false, inString = false;
  auto copyUpTo = [&](std::size_t k) {
    if (!changed) out.assign(text.substr(0, k));
    changed = true;
  };
  for (std::size_t k = 0; k < text.size();) {
    char c = text[k];
    // A backslash that is the last byte falls through to the plain-character path.
    if (inString && c == '\\' && k + 1 < text.size()) {
      if (text[k + 1] == 'u' && isHex4(text, k + 2)) {
        unsigned u = hex4(text, k + 2);
        bool high = u >= 0xD800 && u <= 0xDBFF, low = u >= 0xDC00 && u <= 0xDFFF;
        bool paired = high && k + 12 <= text.size() && text[k + 6] == '\\' && text[k + 7] == 'u' &&
                      isHex4(text, k + 8) && hex4(text, k + 8) >= 0xDC00 && hex4(text, k + 8) <= 0xDFFF;
        std::size_t n = paired ? 12 : 6;
        if ((high || low) && !paired) {
          copyUpTo(k);
          out += "\\ufffd";
        } else if (changed) {
          out.append(text.substr(k, n));
        }
        k += n;
        continue;
      }
      // Any other escape, an invalid one included, is passed on two bytes at a time so that an
      // escaped quote does not flip inString; the parser judges its validity.
      if (changed) out.append(text.substr(k, 2));
      k += 2;
      continue;
    }
    if (!inString && (c == '-' || (c >= '0' && c <= '9'))) {
      // A number too large for a double is still JSON; the parser would refuse the
      // document. No field takes a fraction, so any float stands in for it.
      std::size_t n = numberLength(text, k);
      if (n > 0) {
        // strtod returns infinity on overflow, so "1e400" becomes "0e0". An underflowing "1e-400"
        // is not infinite and is left as written.
        if (std::isinf(std::strtod(std::string(text.substr(k, n)).c_str(), nullptr))) {
          copyUpTo(k);
          out += "0e0";
        } else if (changed) {
          out.append(text.substr(k, n));
        }
        k += n;
        continue;
      }
    }
    // Escaped quotes never get here because the escape branch consumed them.
    if (c == '"') inString = !inString;
    auto [r, n] = DecodeRune(text, k);
    // DecodeRune reports U+FFFD with length 1 only for a bad byte. A real U+FFFD in the input is 3
    // bytes and is copied unchanged.
    if (r == 0xFFFD && n == 1) {
      copyUpTo(k);
      out += "\xEF\xBF\xBD";
    } else if (changed) {
      out.append(text.substr(k, n));
    }
    k += n;
  }
  return changed;
}

}  // namespace

bool Parse(std::string_view text, Value& out, std::string* why) {
  // Reset first, so every failure leaves a null Value in out.
  out = Value{};
  // The parser takes a NUL byte for the end of its input; JSON text never holds one.
  if (text.find('\0') != std::string_view::npos) {
    if (why) *why = "NUL byte in JSON text";
    return false;
  }
  // A byte order mark is not JSON text (the parser would skip it).
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    if (why) *why = "byte order mark before JSON text";
    return false;
  }
  std::string repaired;
  // text may now view repaired, which lives until the function returns.
  if (repairText(text, repaired)) text = repaired;
  TreeBuilder b(out);
  bool ok = false;
  try {
    // The final true makes the parse strict, so anything but white space after the document fails
    // it.
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& ex) {
    // Anything thrown during the parse becomes an ordinary failure with the exception's text.
    if (why) *why = ex.what();
    out = Value{};
    return false;
  }
  if (!ok) {
    // The fallback covers a callback that stopped the parse without setting a message.
    if (why) *why = b.why().empty() ? std::string("invalid JSON") : b.why();
    out = Value{};
  }
  return ok;
}

bool DecodeValue(const Value& v, std::string& out) {
  // Null leaves out as it was, so a null member keeps the field's earlier or default value.
  if (v.kind == Value::Kind::Null) return true;
  if (v.kind != Value::Kind::String) return false;
  out = v.s;
  return true;
}

bool DecodeValue(const Value& v, bool& out) {
  if (v.kind == Value::Kind::Null) return true;
  if (v.kind != Value::Kind::Bool) return false;
  out = v.b;
  return true;
}

bool DecodeValue(const Value& v, std::optional<bool>& out) {
  if (v.kind == Value::Kind::Null) {
    out.reset();
    return true;
  }
  if (v.kind != Value::Kind::Bool) return false;
  out = v.b;
  return true;
}

namespace {

// Unsigned fields take only integers written without a sign ("-0" included).
template <class T>
bool decodeUnsigned(const Value& v, T& out) {
  if (v.kind == Value::Kind::Null) return true;
  // A negative Int and any Float are refused. For uint32_t, 4294967296 exceeds the maximum and
  // fails.
  if (v.kind != Value::Kind::Uint || v.u > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(v.u);
  return true;
}

// A Uint is checked only against the maximum and an Int against both bounds. For int32_t,
// -2147483649 fails, and a Float fails even when written as "1.0".
template <class T>
bool decodeSigned(const Value& v, T& out) {
  if (v.kind == Value::Kind::Null) return true;
  if (v.kind == Value::Kind::Uint) {
    if (v.u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(v.u);
    return true;
  }
  if (v.kind == Value::Kind::Int) {
    if (v.i < std::numeric_limits<T>::min() || v.i > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(v.i);
    return true;
  }
  return false;
}

// Next character of s from byte k, folded for a key comparison: ASCII letters
// to lower case, and the two non-ASCII letters that fold onto ASCII ones (KELVIN
// SIGN onto k, LONG S onto s). Other bytes stand for themselves.
char32_t foldAt(std::string_view s, std::size_t& k) {
  unsigned char c = static_cast<unsigned char>(s[k]);
  if (c < 0x80) {
    ++k;
    return static_cast<char32_t>(std::tolower(c));
  }
  if (c == 0xE2 && k + 2 < s.size() && static_cast<unsigned char>(s[k + 1]) == 0x84 &&
      static_cast<unsigned char>(s[k + 2]) == 0xAA) {
    k += 3;
    return U'k';
  }
  if (c == 0xC5 && k + 1 < s.size() && static_cast<unsigned char>(s[k + 1]) == 0xBF) {
    k += 2;
    return U's';
  }
  ++k;
  // Other non-ASCII bytes map above 0xFF, so they never equal a folded ASCII letter and compare
  // byte for byte.
  return 0x100 + c;
}

// Compares folded characters, so byte lengths may differ: the 3-byte KELVIN SIGN matches the
// 1-byte "k". The strings are equal only when both end together.
bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (foldAt(a, i) != foldAt(b, j)) return false;
  }
  return i == a.size() && j == b.size();
}

}  // namespace

bool DecodeValue(const Value& v, uint64_t& out) { return decodeUnsigned(v, out); }
bool DecodeValue(const Value& v, uint32_t& out) { return decodeUnsigned(v, out); }
bool DecodeValue(const Value& v, int64_t& out) { return decodeSigned(v, out); }
bool DecodeValue(const Value& v, int32_t& out) { return decodeSigned(v, out); }

// An exact name wins over an earlier binding that matches only when case is ignored. With fields
// "Size" and "size", the key "size" goes to "size", and "SIZE" goes to "Size", the first match in
// binding order.
const ObjectDecoder::Setter* ObjectDecoder::find(const std::string& key) const {
  for (const auto& [name, set] : fields_) {
    if (name == key) return &set;
  }
  for (const auto& [name, set] : fields_) {
    if (equalFold(name, key)) return &set;
  }
  return nullptr;
}

bool ObjectDecoder::Run(const Value& v) const {
  if (v.kind == Value::Kind::Null) return true;
  if (v.kind != Value::Kind::Object) return false;
  for (const auto& [key, val] : v.members) {
    const Setter* set = find(key);
    // The first setter that fails ends the run; fields set before it keep their new values.
    if (set && !(*set)(val)) return false;
  }
  return true;
}

// ---------------------------------------------------------------- writing

std::pair<char32_t, std::size_t> DecodeRune(std::string_view s, std::size_t k) {
  auto b = [&](std::size_t n) { return static_cast<unsigned char>(s[k + n]); };
  // A continuation byte has the form 10xxxxxx and must lie inside s.
  auto cont = [&](std::size_t n) { return k + n < s.size() && (b(n) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  // Lead bytes C0 and C1 are excluded because they could only encode overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF && cont(1)) return {static_cast<char32_t>(((c & 0x1F) << 6) | (b(1) & 0x3F)), 2};
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    char32_t r = ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    // Below 0x800 the form is overlong, and D800 to DFFF are surrogates; both are refused.
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    // F4 can encode values past 0x10FFFF, and values below 0x10000 are overlong, so both are
    // checked.
    if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
  }
  return {0xFFFD, 1};
}

namespace {

void writeString(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t k = 0;
  while (k < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[k]);
    if (c < 0x80) {
      ++k;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      continue;
    }
    auto [r, n] = DecodeRune(s, k);
    if (r == 0xFFFD && n == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      // A valid multi-byte sequence is copied as its original bytes.
      out.append(s.substr(k, n));
    }
    k += n;
  }
  out += '"';
}

// Shortest text that reads back as the same double: plain digits from 1e-6 up to
// 1e21, else with an exponent. Non-finite values cannot be written.
bool writeFloat(std::string& out, double x) {
  if (!std::isfinite(x)) return false;
  char buf[64];
  double a = std::fabs(x);
  // Zero is never written with an exponent, so 0 gives "0".
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  // to_chars without a precision gives the shortest text that reads back as the same double.
  auto res = std::to_chars(buf, buf + sizeof buf, x, sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string t(buf, res.ptr);
  if (sci) {
    // "1e-07" -> "1e-7"
    auto e = t.find('e');
    // Only a two-digit exponent with a leading zero is shortened: "1e-07" becomes "1e-7", while
    // "1.5e+21" stays.
    if (e != std::string::npos && e + 2 < t.size() && t[e + 2] == '0' && t.size() == e + 4) t.erase(e + 2, 1);
  }
  out += t;
  return true;
}

// A null indent gives compact text. Otherwise each element opens a new line at depth+1 and the
// closing bracket sits at depth, so {"a":[1]} becomes four-blank-indented lines ending in "}". A
// value that cannot be written stops the walk and leaves partial text in out.
bool writeValue(std::string& out, const Json& j, const char* indent, int depth) {
  auto newline = [&](int d) {
    if (!indent) return;
    out += '\n';
    for (int k = 0; k < d; ++k) out += indent;
  };
  switch (j.type()) {
    case Json::value_t::null: out += "null"; return true;
    case Json::value_t::boolean: out += j.get<bool>() ? "true" : "false"; return true;
    case Json::value_t::number_integer: out += std::to_string(j.get<int64_t>()); return true;
    case Json::value_t::number_unsigned: out += std::to_string(j.get<uint64_t>()); return true;
    case Json::value_t::number_float: return writeFloat(out, j.get<double>());
    case Json::value_t::string: writeString(out, j.get_ref<const std::string&>()); return true;
    case Json::value_t::array: {
      if (j.empty()) {
        out += "[]";
        return true;
      }
      out += '[';
      bool first = true;
      for (const auto& e : j) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        if (!writeValue(out, e, indent, depth + 1)) return false;
      }
      newline(depth);
      out += ']';
      return true;
    }
    case Json::value_t::object: {
      if (j.empty()) {
        out += "{}";
        return true;
      }
      out += '{';
      bool first = true;
      // items() of an ordered_json follows insertion order, so keys come out as they were added.
      for (const auto& [k, e] : j.items()) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        writeString(out, k);
        out += indent ? ": " : ":";
        if (!writeValue(out, e, indent, depth + 1)) return false;
      }
      newline(depth);
      out += '}';
      return true;
    }
    default: return false;  // binary and discarded values have no JSON text
  }
}

}  // namespace

std::string Indented(const Json& j, bool* ok) {
  std::string out;
  bool good = writeValue(out, j, "    ", 0);
  if (ok) *ok = good;
  // Partial text from a failed walk is dropped, so callers get either complete JSON or "".
  return good ? out : std::string();
}

std::string Compact(const Json& j, bool* ok) {
  std::string out;
  bool good = writeValue(out, j, nullptr, 0);
  if (ok) *ok = good;
  return good ? out : std::string();
}

std::string WriteTextFile(const std::string& path, const std::string& text, bool* createErr) {
  if (createErr) *createErr = false;
  // O_TRUNC empties an existing file before writing.
  Fd fd(log::OpenNoFollow(path, O_WRONLY | O_CREAT | O_TRUNC, 0666));
  if (fd.get() < 0) {
    if (createErr) *createErr = true;
    return PathError("open", path, errno);
  }
  std::size_t done = 0;
  while (done < text.size()) {
    // write may store fewer bytes than asked, so the loop continues from done until every byte is
    // written.
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // The close result is checked here rather than left to the destructor, so its failure is
  // reported; createErr stays false for write and close failures.
  if (fd.release_close() != 0) return PathError("close", path, errno);
  return "";
}

}  // namespace ferrow::backup::jsoncodec
