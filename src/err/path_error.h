#pragma once
// The text of a failed file-system call, in the program's usual form.
#include <string>

namespace ferrow::err {

// "<op> <path>: <reason>" with the reason in lower case ("permission denied").
std::string PathError(const std::string& op, const std::string& path, int errnum);

}  // namespace ferrow::err
