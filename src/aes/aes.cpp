/*
 * Deciphers the job specification's enciphered credentials and loads the key they are deciphered
 * with. Decrypt Base64-decodes the input and derives an AES-128 key from MD5 of the key followed
 * by the 8 salt bytes. It then deciphers each block, checks the first block against MD5 of the
 * text, and cuts the text at its first NUL. CredentialKey takes the first line of a key file only
 * when it is a regular file closed to group and others. Every buffer holding key material or plain
 * text is cleansed before it is freed.
 */
#include "aes/aes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "encoding/base64.h"
#include "err/path_error.h"
#include "log/log.h"

namespace ferrow::aes {

namespace {

// The credential format is standard Base64 with "=" padding, line ends skipped,
// nothing after the padding: the decoder of the configuration-file copies.
bool decodeBase64(const std::string& text, std::vector<unsigned char>& out) {
  // A non-empty error text means the decode failed; out is then left as it was.
  auto [data, why] = encoding::DecodeBase64Std(text);
  if (!why.empty()) return false;
  out.assign(data.begin(), data.end());
  return true;
}

bool md5(const unsigned char* data, std::size_t n, unsigned char digest[16]) {
  unsigned int len = 0;
  // Succeeds only when EVP_Digest reports success and wrote exactly 16 bytes.
  return EVP_Digest(data, n, digest, &len, EVP_md5(), nullptr) == 1 && len == 16;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Wipes key material when it goes out of scope.
template <class Buf>
struct Wipe {
  Buf& b;
  // Wipe objects are declared after their buffers, so they are destroyed first and cleanse the
  // bytes while the buffer still exists.
  ~Wipe() { OPENSSL_cleanse(b.data(), b.size()); }
};

}  // namespace

std::pair<std::string, bool> Decrypt(const std::string& key, const std::string& cipher) {
  const std::pair<std::string, bool> fail{"", false};
  std::vector<unsigned char> raw;
  if (!decodeBase64(cipher, raw)) return fail;
  Wipe<std::vector<unsigned char>> wipeRaw{raw};
  // 24 bytes is the minimum: 8 salt bytes and the 16-byte check block. The rest after the salt
  // must be whole blocks; for example, 56 bytes gives 48 enciphered bytes, which is 3 blocks and
  // 32 bytes of text.
  if (raw.size() < 24 || (raw.size() - 8) % 16 != 0) return fail;

  std::vector<unsigned char> seed(key.begin(), key.end());
  seed.insert(seed.end(), raw.begin(), raw.begin() + 8);
  Wipe<std::vector<unsigned char>> wipeSeed{seed};
  std::vector<unsigned char> aesKey(16);
  Wipe<std::vector<unsigned char>> wipeKey{aesKey};
  if (!md5(seed.data(), seed.size(), aesKey.data())) return fail;

  // Each 16-byte block is deciphered on its own (ECB, no padding), in place.
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, aesKey.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return fail;
  }
  // The extra 16 bytes give DecryptFinal_ex room. With padding off it adds nothing, so n + fin
  // must equal the enciphered length.
  std::vector<unsigned char> plain(raw.size() - 8 + 16);
  Wipe<std::vector<unsigned char>> wipePlain{plain};
  int n = 0, fin = 0;
  if (EVP_DecryptUpdate(ctx.get(), plain.data(), &n, raw.data() + 8, static_cast<int>(raw.size() - 8)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + n, &fin) != 1 ||
      static_cast<std::size_t>(n + fin) != raw.size() - 8) {
    return fail;
  }
  // plain: 16 bytes of check block, then the text with its NUL filler.
  unsigned char digest[16];
  if (!md5(plain.data() + 16, raw.size() - 24, digest)) return fail;
  // CRYPTO_memcmp compares in constant time.
  if (CRYPTO_memcmp(digest, plain.data(), 16) != 0) return fail;
  const char* text = reinterpret_cast<const char*>(plain.data() + 16);
  std::size_t len = raw.size() - 24;
  const void* nul = std::memchr(text, '\0', len);
  // Without a NUL, the whole text after the check block is returned.
  if (nul) len = static_cast<std::size_t>(static_cast<const char*>(nul) - text);
  return {std::string(text, len), true};
}

std::string CredentialKey() {
  const char* env = std::getenv(kKeyFileEnv);
  std::string path = (env && *env) ? env : kDefaultKeyFile;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    log::Error("Cannot read the credential key: %v", err::PathError("open", path, errno));
    return "";
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    log::Error("Cannot read the credential key: %s is not a regular file", path);
    return "";
  }
  // Any group or other read or write bit refuses the file, even when the owner's own bits are
  // fine.
  if (st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) {
    ::close(fd);
    log::Error("The credential key file %s is not used: group or others may read or write it (mode %04o)", path,
               static_cast<unsigned>(st.st_mode & 07777));
    return "";
  }
  std::string data;
  char buf[4096];
  ssize_t n;
  bool readErr = false;
  // Reads until a newline arrives or 64 KiB are gathered. EINTR is retried, and end of file or an
  // error stops the loop.
  while (data.find('\n') == std::string::npos && data.size() < (1 << 16)) {
    n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) readErr = true;
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  // errno is saved before the cleanse and close can change it.
  int readErrno = errno;
  OPENSSL_cleanse(buf, sizeof buf);
  ::close(fd);
  if (readErr) {
    log::Error("Cannot read the credential key: %v", err::PathError("read", path, readErrno));
    return "";
  }
  // With no newline, find returns npos and the whole data is taken. A trailing CR from a CRLF line
  // end is then dropped.
  std::string key = data.substr(0, data.find('\n'));
  if (!key.empty() && key.back() == '\r') key.pop_back();
  OPENSSL_cleanse(data.data(), data.size());
  if (key.empty()) {
    log::Error("The credential key file %s holds no key", path);
    return "";
  }
  return key;
}

}  // namespace ferrow::aes
