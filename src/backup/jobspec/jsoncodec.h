#pragma once
// The JSON rules shared by every file and message the program reads or writes.
//
// Reading (job specification, backup metadata file, per-disk metadata file):
//   std::string data;
//   if (!ReadFileUntilNul(path, data)) ...            // open/read failure
//   Value doc;
//   if (!Parse(data, doc)) ...                        // not exactly one document plus white space
//   MyRecord r;
//   if (!DecodeValue(doc, r)) ...                     // wrong type or a number that does not fit
// A record decodes itself by binding its fields to an ObjectDecoder:
//   bool DecodeValue(const Value& v, MyRecord& r) {
//     return ObjectDecoder().Field("name", r.Name).Field("size", r.Size).Run(v);
//   }
// Run() takes the members in document order; each goes to the bound field of the
// same name, else to the first whose name matches ignoring ASCII case; unknown
// members are ignored, so a repeated key leaves the later value. null leaves a
// plain field unchanged and makes an optional, list or table absent/empty. An
// integer field takes only a JSON number written without fraction or exponent
// that fits its width and sign. Records nest: a field of a record type decodes
// through that type's DecodeValue (found by argument-dependent lookup).
//
// Writing (kept job copy, metadata files, status document and messages):
//   build a nlohmann::ordered_json with keys in record order (tables through
//   Table()/TableOrNull(), whose keys come out in ascending byte order; absent lists
//   through ListOrNull()), then
//   Indented(j)  four blanks per level, ": " after keys, no line feed at the end;
//   Compact(j)   no white space at all (status messages);
// both escape "<", ">", "&" (and U+2028, U+2029) as \u003c, \u003e, \u0026, write
// control characters as \n, \r, \t or \u00XX, and replace bytes that are not UTF-8
// by \ufffd. WriteTextFile() creates or empties a file with 0666 less the umask.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace ferrow::backup::jsoncodec {

using Json = nlohmann::ordered_json;

// ---------------------------------------------------------------- reading

// A parsed document. Objects keep every member in document order, repeated keys
// included, so that the later of two equal keys can win field by field.
struct Value {
  enum class Kind { Null, Bool, Int, Uint, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool b = false;
  int64_t i = 0;    // Int: an integer written with a minus sign
  uint64_t u = 0;   // Uint: an integer without sign that fits 64 bits
  double f = 0;     // Float: a fraction, an exponent, or an integer too large for 64 bits
  std::string s;    // String
  std::vector<Value> items;  // Array
  struct Member;
  std::vector<Member> members;  // Object

  bool IsNull() const { return kind == Kind::Null; }
};

struct Value::Member {
  std::string first;  // the key
  Value second;
};

// Deepest nesting of arrays and objects accepted by Parse.
inline constexpr int kMaxDepth = 10000;

// Reads the file's bytes up to its end, or up to and including its first NUL byte.
// False when it cannot be opened or read; errText (when given) then holds the reason.
bool ReadFileUntilNul(const std::string& path, std::string& data, std::string* errText = nullptr);
// The same from an open descriptor (the caller opened the file its own way);
// path names it in errText.
bool ReadFdUntilNul(int fd, const std::string& path, std::string& data, std::string* errText = nullptr);
// The same for the whole file.
bool ReadWholeFile(const std::string& path, std::string& data, std::string* errText = nullptr);

// Parses exactly one JSON document followed by nothing but white space.
bool Parse(std::string_view text, Value& out, std::string* why = nullptr);

// Field decoders: false for a wrong JSON type or a number that does not fit.
bool DecodeValue(const Value& v, std::string& out);
bool DecodeValue(const Value& v, bool& out);
bool DecodeValue(const Value& v, uint64_t& out);
bool DecodeValue(const Value& v, uint32_t& out);
bool DecodeValue(const Value& v, int64_t& out);
bool DecodeValue(const Value& v, int32_t& out);
bool DecodeValue(const Value& v, std::optional<bool>& out);  // null: absent

template <class T>
bool DecodeValue(const Value& v, std::vector<T>& out);
template <class T>
bool DecodeValue(const Value& v, std::optional<std::vector<T>>& out);
template <class T>
bool DecodeValue(const Value& v, std::map<std::string, T>& out);

class ObjectDecoder {
 public:
  using Setter = std::function<bool(const Value&)>;

  ObjectDecoder& Field(std::string name, Setter set) {
    fields_.emplace_back(std::move(name), std::move(set));
    return *this;
  }
  template <class T>
  ObjectDecoder& Field(std::string name, T& out) {
    return Field(std::move(name), Setter([&out](const Value& v) { return DecodeValue(v, out); }));
  }

  // v must be an object (or null, which changes nothing).
  bool Run(const Value& v) const;

 private:
  const Setter* find(const std::string& key) const;
  std::vector<std::pair<std::string, Setter>> fields_;
};

template <class T>
bool DecodeValue(const Value& v, std::vector<T>& out) {
  if (v.kind == Value::Kind::Null) {
    out.clear();
    return true;
  }
  if (v.kind != Value::Kind::Array) return false;
  std::vector<T> list(v.items.size());
  for (std::size_t k = 0; k < v.items.size(); ++k) {
    if (!DecodeValue(v.items[k], list[k])) return false;
  }
  out = std::move(list);
  return true;
}

template <class T>
bool DecodeValue(const Value& v, std::optional<std::vector<T>>& out) {
  if (v.kind == Value::Kind::Null) {
    out.reset();
    return true;
  }
  std::vector<T> list;
  if (!DecodeValue(v, list)) return false;
  out = std::move(list);
  return true;
}

// Members are added to the table; a member given twice keeps the later value.
template <class T>
bool DecodeValue(const Value& v, std::map<std::string, T>& out) {
  if (v.kind == Value::Kind::Null) {
    out.clear();
    return true;
  }
  if (v.kind != Value::Kind::Object) return false;
  for (const auto& [k, e] : v.members) {
    T val{};
    if (!DecodeValue(e, val)) return false;
    out[k] = std::move(val);
  }
  return true;
}

// Reads a whole document into a record: Parse then DecodeValue.
template <class T>
bool DecodeDocument(std::string_view text, T& out) {
  Value doc;
  if (!Parse(text, doc)) return false;
  return DecodeValue(doc, out);
}

// ---------------------------------------------------------------- writing

// Decodes one UTF-8 sequence at s[k] (k < s.size()): the code point and its length,
// or U+FFFD and 1 for a byte that does not start a valid, shortest, non-surrogate one.
std::pair<char32_t, std::size_t> DecodeRune(std::string_view s, std::size_t k);

// ok (when given) is false, and the text empty, for a value that has no JSON text
// (a non-finite number).
std::string Indented(const Json& j, bool* ok = nullptr);
std::string Compact(const Json& j, bool* ok = nullptr);

// A table as an object with keys in ascending byte order (an empty table gives {}).
template <class T, class F>
Json Table(const std::map<std::string, T>& m, F toJson) {
  Json o = Json::object();
  for (const auto& [k, v] : m) o[k] = toJson(v);
  return o;
}
// The same, but an empty table is written as null (absent).
template <class T, class F>
Json TableOrNull(const std::map<std::string, T>& m, F toJson) {
  return m.empty() ? Json(nullptr) : Table(m, toJson);
}
template <class T, class F>
Json List(const std::vector<T>& l, F toJson) {
  Json a = Json::array();
  for (const auto& v : l) a.push_back(toJson(v));
  return a;
}
// An absent list as null, a present one (also an empty one) as an array.
template <class T, class F>
Json ListOrNull(const std::optional<std::vector<T>>& l, F toJson) {
  return l ? List(*l, toJson) : Json(nullptr);
}

// Creates the file, or empties an existing one, with permissions 0666 less the
// umask, and writes text; a symbolic link at path is not followed (it fails the
// open and is reported on standard error). Returns "" or the failure's text
// ("open <path>: <reason>"). When createErr is given, it tells whether the
// failure was in creating the file (true) or in writing/closing it (false).
std::string WriteTextFile(const std::string& path, const std::string& text, bool* createErr = nullptr);

}  // namespace ferrow::backup::jsoncodec
