#pragma once
// Standard Base64 as the job file and the credential format carry it.
#include <string>
#include <utility>

namespace ferrow::encoding {

// Standard Base64 (padding required; line feeds and carriage returns skipped).
// Returns the bytes, or the failure naming the offset of the first bad character.
std::pair<std::string, std::string> DecodeBase64Std(const std::string& text);

}  // namespace ferrow::encoding
