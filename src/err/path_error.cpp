/*
 * Builds the message for a failed file-system call from the operation, the path and the C
 * library's text for the error number.
 */
#include "err/path_error.h"

#include <cctype>
#include <cstring>

namespace ferrow::err {

std::string PathError(const std::string& op, const std::string& path, int errnum) {
  std::string reason = std::strerror(errnum);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return op + " " + path + ": " + reason;
}

}  // namespace ferrow::err
