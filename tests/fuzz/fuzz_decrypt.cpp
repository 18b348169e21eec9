// Credential deciphering: any value either deciphers or gives "" and false.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "aes/aes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string cipher(reinterpret_cast<const char*>(data), size);
  auto [plain, ok] = ferrow::aes::Decrypt("k3y-for-tests-only-27-chars", cipher);
  if (!ok && !plain.empty()) std::abort();
  return 0;
}
