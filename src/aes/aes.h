#pragma once
// Deciphering of the credentials that the job specification carries enciphered.
#include <string>
#include <utility>

namespace ferrow::aes {

// Deciphers cipher (Base64 of: 8 salt bytes, a 16-byte MD5 check block, the text
// padded with NUL bytes to whole 16-byte blocks, enciphered with AES-128, key
// MD5(key + salt), each block on its own). Returns the text up to its first NUL
// and true, or "" and false for any bad input. Keeps no state; never logs.
std::pair<std::string, bool> Decrypt(const std::string& key, const std::string& cipher);

// Environment variable naming the credential key file.
inline constexpr const char* kKeyFileEnv = "TAMSEL_FERROW_KEY_FILE";
inline constexpr const char* kDefaultKeyFile = "/opt/TAMSEL/etc/ferrow.key";

// The credential key: the first line of the key file (TAMSEL_FERROW_KEY_FILE, unset
// or empty: /opt/TAMSEL/etc/ferrow.key), without its line end. A file that group or
// others may read or write is refused. On failure returns "" and logs one error
// line saying why (never the key). Read afresh on every call.
std::string CredentialKey();

}  // namespace ferrow::aes
