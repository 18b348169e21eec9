#pragma once
// printf-style formatting with the program's verbs: %v prints a value in its
// natural text form and %+v a record with its field names. Hand-written because
// the log lines need exactly these text forms (durations such as "1m2.5s", lists
// as "[a b]", tables as "map[k:v]"), which no formatting library gives.
//
// A record type takes part by giving a member `std::string FmtV(bool plus) const`
// (plus is true for %+v), or a free function `std::string FmtV(const T&, bool)`
// found by argument-dependent lookup.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "err/err.h"

namespace ferrow::log {

struct FmtSpec {
  bool plus = false;
  bool minus = false;
  bool sharp = false;
  bool zero = false;
  bool space = false;
  int width = -1;
  int prec = -1;
  char verb = 'v';
};

// Go-style text of a duration: "0s", "350ms", "2.25s", "1m2.5s", "1h2m3.5s".
std::string DurationString(std::chrono::nanoseconds d);

namespace detail {
void fmtInt(std::string& out, const FmtSpec& s, bool neg, unsigned long long mag);
void fmtFloat(std::string& out, const FmtSpec& s, double v);
void fmtString(std::string& out, const FmtSpec& s, std::string_view v);
void fmtBool(std::string& out, const FmtSpec& s, bool v);
void pad(std::string& out, const FmtSpec& s, std::string_view text);

template <class T>
concept HasMemberFmtV = requires(const T& t) {
  { t.FmtV(true) } -> std::convertible_to<std::string>;
};
template <class T>
concept HasFreeFmtV = requires(const T& t) {
  { FmtV(t, true) } -> std::convertible_to<std::string>;
};
template <class T>
concept StringLike = std::is_convertible_v<const T&, std::string_view>;
template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
void formatAny(std::string& out, const FmtSpec& s, const T& v);

// Natural text of a nested value (inside a list or table): the same verb rules
// as the outer one, without width.
template <class T>
std::string nested(const FmtSpec& outer, const T& v) {
  FmtSpec s;
  s.plus = outer.plus;
  s.verb = outer.verb;
  std::string r;
  formatAny(r, s, v);
  return r;
}

template <class T>
void formatAny(std::string& out, const FmtSpec& s, const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, err::Err>) {
    pad(out, s, v ? v->Error() : std::string("<nil>"));
  } else if constexpr (HasMemberFmtV<U>) {
    if (s.verb == 'v' || s.verb == 's') pad(out, s, v.FmtV(s.plus));
    else pad(out, s, v.FmtV(s.plus));
  } else if constexpr (HasFreeFmtV<U>) {
    pad(out, s, FmtV(v, s.plus));
  } else if constexpr (std::is_same_v<U, bool>) {
    fmtBool(out, s, v);
  } else if constexpr (std::is_same_v<U, char>) {
    if (s.verb == 'd' || s.verb == 'x' || s.verb == 'X' || s.verb == 'o') {
      fmtInt(out, s, v < 0, v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v));
    } else {
      fmtString(out, s, std::string_view(&v, 1));
    }
  } else if constexpr (std::is_enum_v<U>) {
    formatAny(out, s, static_cast<std::underlying_type_t<U>>(v));
  } else if constexpr (std::is_integral_v<U>) {
    if constexpr (std::is_signed_v<U>) {
      long long x = v;
      fmtInt(out, s, x < 0, x < 0 ? 0ULL - static_cast<unsigned long long>(x) : static_cast<unsigned long long>(x));
    } else {
      fmtInt(out, s, false, static_cast<unsigned long long>(v));
    }
  } else if constexpr (std::is_floating_point_v<U>) {
    fmtFloat(out, s, static_cast<double>(v));
  } else if constexpr (StringLike<U>) {
    fmtString(out, s, std::string_view(v));
  } else if constexpr (IsDuration<U>::value) {
    if (s.verb == 'd') {
      formatAny(out, s, static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(v).count()));
    } else {
      pad(out, s, DurationString(std::chrono::duration_cast<std::chrono::nanoseconds>(v)));
    }
  } else if constexpr (IsVector<U>::value) {
    std::string t = "[";
    bool first = true;
    for (const auto& e : v) {
      if (!first) t += ' ';
      first = false;
      t += nested(s, e);
    }
    t += ']';
    pad(out, s, t);
  } else if constexpr (IsMap<U>::value) {
    std::string t = "map[";
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) t += ' ';
      first = false;
      t += nested(s, k);
      t += ':';
      t += nested(s, e);
    }
    t += ']';
    pad(out, s, t);
  } else if constexpr (IsSharedPtr<U>::value) {
    if (!v) pad(out, s, "<nil>");
    else formatAny(out, s, *v);
  } else if constexpr (IsOptional<U>::value) {
    if (!v) pad(out, s, "<nil>");
    else formatAny(out, s, *v);
  } else if constexpr (std::is_pointer_v<U>) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", static_cast<const void*>(v));
    pad(out, s, v ? std::string_view(buf) : std::string_view("<nil>"));
  } else {
    static_assert(sizeof(U) == 0, "type cannot be formatted: give it FmtV(bool)");
  }
}
}  // namespace detail

// One operand of a format, held by reference for the duration of the call.
class FmtArg {
 public:
  template <class T>
  FmtArg(const T& v)  // NOLINT(google-explicit-constructor): operands convert implicitly
      : ptr_(&v), fn_([](std::string& out, const FmtSpec& s, const void* p) {
          detail::formatAny(out, s, *static_cast<const T*>(p));
        }) {}
  // String literals decay to a pointer for storage.
  template <std::size_t N>
  FmtArg(const char (&v)[N])  // NOLINT(google-explicit-constructor)
      : ptr_(v), fn_([](std::string& out, const FmtSpec& s, const void* p) {
          detail::fmtString(out, s, std::string_view(static_cast<const char*>(p)));
        }) {}

  void format(std::string& out, const FmtSpec& s) const { fn_(out, s, ptr_); }

 private:
  const void* ptr_;
  void (*fn_)(std::string&, const FmtSpec&, const void*);
};

std::string SprintfV(std::string_view format, const FmtArg* args, std::size_t n);
std::string LineTextV(std::string_view format, const FmtArg* args, std::size_t n);

namespace detail {
template <class... A>
std::string formatWith(std::string (*formatV)(std::string_view, const FmtArg*, std::size_t), std::string_view format,
                       const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return formatV(format, nullptr, 0);
  } else {
    const FmtArg list[] = {FmtArg(args)...};
    return formatV(format, list, sizeof...(A));
  }
}
}  // namespace detail

// The text as it is: for error texts and for data that is sent or stored.
template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return detail::formatWith(SprintfV, format, args...);
}

// The text of a log line: as Sprintf, but the text of each operand (a value from
// outside may be among them) has its control characters escaped (EscapeControls).
// The format is the program's own text and is kept as it is.
template <class... A>
std::string LineText(std::string_view format, const A&... args) {
  return detail::formatWith(LineTextV, format, args...);
}

}  // namespace ferrow::log
