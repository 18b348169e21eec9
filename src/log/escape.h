#pragma once
// Text that comes from a peer (a server's fault or answer) is escaped before it is
// logged or reported, so that it can never break a log record into several lines
// or carry terminal control sequences.
#include <string>
#include <string_view>

namespace ferrow::log {

// text with every control character (C0 and DEL) written out: line feed, carriage
// return and tab as "\n", "\r" and "\t", the others as "\xNN". Every other byte,
// the backslash included, is kept as it is.
std::string EscapeControls(std::string_view text);

}  // namespace ferrow::log
