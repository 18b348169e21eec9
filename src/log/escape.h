#pragma once
// Text from outside the program (the job file, the storage, a peer's answer, a host
// program's output) is escaped where it is written into a log line, so that it can
// never break a record into several lines, pass for a record of its own, or carry
// terminal control sequences. The data itself keeps its raw value.
#include <string>
#include <string_view>

namespace ferrow::log {

// text with every control character written out: line feed, carriage return and tab
// as "\n", "\r" and "\t", the other C0 characters and DEL as "\xNN", the C1
// characters (U+0080 to U+009F, NEL among them) and the line and paragraph
// separators (U+2028, U+2029) as "\uNNNN", and each byte that is not part of a
// well-formed UTF-8 character as "\xNN". Every other character, the backslash and
// multi-byte UTF-8 included, is kept as it is.
std::string EscapeControls(std::string_view text);

// text with each character that EscapeControls writes out (a control character or a
// byte that is not well-formed UTF-8) replaced by with.
std::string ReplaceControls(std::string_view text, std::string_view with);

}  // namespace ferrow::log
