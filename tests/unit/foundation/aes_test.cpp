/*
 * Tests Decrypt and CredentialKey against vectors made outside the code under test. loadVectors
 * reads a tab-separated file of name, key, plain text in hex and base64 cipher text, and vec picks
 * one vector by name from a fresh read. Decrypt returns a pair of text and success flag, and the
 * tests expect an empty text with false on every refusal. KeyFileTest writes a key file with a
 * chosen mode and points the key file variable at it, then checks the key that CredentialKey
 * returns and the error lines it logs.
 */
#include "aes/aes.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "log/log.h"
#include "test_support.h"

using ferrow::aes::Decrypt;

namespace {

// Made by tests/data/foundation/make_cipher_vectors.py with the openssl tool.
struct Vector {
  std::string name, key, plain, cipher;
};

std::string fromHex(const std::string& h) {
  std::string out;
  // Each pair of hex digits becomes one byte, and an odd trailing digit is dropped. std::stoi
  // throws on a pair that is not hex, so a bad data file ends the test with an exception.
  for (std::size_t k = 0; k + 1 < h.size(); k += 2) out += static_cast<char>(std::stoi(h.substr(k, 2), nullptr, 16));
  return out;
}

std::vector<Vector> loadVectors() {
  // A missing data file yields no vectors, and the size check in VectorsFromTheOpensslTool catches
  // that.
  std::ifstream in(std::string(FERROW_SOURCE_DIR) + "/tests/data/foundation/cipher_vectors.txt");
  std::vector<Vector> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ss(line);
    Vector v;
    std::getline(ss, v.name, '\t');
    std::getline(ss, v.key, '\t');
    std::string hex;
    std::getline(ss, hex, '\t');
    v.plain = fromHex(hex);
    std::getline(ss, v.cipher, '\t');
    out.push_back(v);
  }
  return out;
}

Vector vec(const std::string& name) {
  // The file is read again on every lookup, and the first vector with a matching name wins.
  for (const auto& v : loadVectors()) {
    if (v.name == name) return v;
  }
  ADD_FAILURE() << "no vector " << name;
  return {};
}

// Base64 through OpenSSL's own encoder, independent of the code under test.
std::string b64encode(const std::string& raw) {
  // EVP_EncodeBlock writes 4 characters per 3 bytes, rounded up, plus a terminating NUL; for 40
  // bytes that is 4*14+1 = 57. The NUL is cut off by the resize below.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}
std::string b64decode(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // EVP_DecodeBlock counts padding as zero bytes in its result, so the number of trailing '=' is
  // taken off. For the 56-character "short" text ending in "==", it returns 42, and 42 - 2 = 40.
  out.resize(static_cast<std::size_t>(n) - (text.size() - text.find_last_not_of('=') - 1));
  return out;
}

TEST(Decrypt, VectorsFromTheOpensslTool) {
  auto vectors = loadVectors();
  ASSERT_GE(vectors.size(), 7u);
  for (const auto& v : vectors) {
    // The expected text stops at the first NUL, because Decrypt returns text only up to it, as the
    // "innernul" check below shows.
    std::string want = v.plain.substr(0, v.plain.find('\0'));
    EXPECT_EQ(Decrypt(v.key, v.cipher), std::make_pair(want, true)) << v.name;
  }
  // "empty" is 24 bytes: a check block over nothing.
  EXPECT_EQ(b64decode(vec("empty").cipher).size(), 24u);
  // "exact16" is 40 bytes: a 16-byte text needs no filler.
  EXPECT_EQ(b64decode(vec("exact16").cipher).size(), 40u);
  EXPECT_EQ(Decrypt(vec("innernul").key, vec("innernul").cipher).first, "abc");
}

TEST(Decrypt, WrongKeyOrAnyChangedByteFails) {
  Vector v = vec("twoblocks");
  // A different key and an empty key both fail the same way, with no partial text.
  EXPECT_EQ(Decrypt(vec("otherkey").key, v.cipher), std::make_pair(std::string(), false));
  EXPECT_EQ(Decrypt("", v.cipher), std::make_pair(std::string(), false));
  std::string raw = b64decode(v.cipher);
  // The lowest bit of each byte is flipped in turn and the result re-encoded, so the check covers
  // every byte of the decoded text.
  for (std::size_t k = 0; k < raw.size(); ++k) {
    std::string bad = raw;
    bad[k] = static_cast<char>(bad[k] ^ 0x01);
    EXPECT_FALSE(Decrypt(v.key, b64encode(bad)).second) << "byte " << k;
  }
}

TEST(Decrypt, Base64AndLengthRules) {
  // 40 bytes leave 1 over a multiple of 3 (40 = 3*13 + 1), so base64 ends with two '=' signs.
  Vector v = vec("short");  // 40 bytes decoded: its text ends in "=="
  ASSERT_EQ(v.cipher.substr(v.cipher.size() - 2), "==");
  std::string body = v.cipher.substr(0, v.cipher.size() - 2);
  std::string withLines = v.cipher;
  // The line breaks go in at 20 and then at 5, so both land inside the text; CR LF, LF and a
  // trailing LF must all be accepted.
  withLines.insert(20, "\r\n");
  withLines.insert(5, "\n");
  withLines += "\n";
  // The last three lengths test the layout rule: 39 and 23 are not 24 plus a multiple of 16 and
  // are refused for length, while 56 = 24 + 32 has a valid length and fails only on the check
  // block.
  const std::pair<std::string, bool> cases[] = {
      {v.cipher, true},
      {withLines, true},
      {"", false},
      {body, false},                     // "=" missing
      {body + "=", false},               // one "=" missing
      {body + "===", false},
      {v.cipher + "AAAA", false},        // data after the padding
      {" " + v.cipher, false},
      {v.cipher.substr(0, 10) + "." + v.cipher.substr(11), false},
      {v.cipher.substr(0, 10) + "-" + v.cipher.substr(11), false},  // URL alphabet
      {b64encode(std::string(39, 'x')), false},
      {b64encode(std::string(23, 'x')), false},
      {b64encode(std::string(56, 'x')), false},  // right length, check block does not match
  };
  for (const auto& [text, ok] : cases) {
    auto [plain, good] = Decrypt(v.key, text);
    EXPECT_EQ(good, ok) << testing::PrintToString(text);
    if (!ok) {
      EXPECT_EQ(plain, "");
    }
  }
}

class KeyFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // The variable's prior value is kept so TearDown can put it back or unset it, and the next
    // test starts from the same state.
    const char* old = std::getenv(ferrow::aes::kKeyFileEnv);
    if (old) old_ = old;
    ferrow::log::Get().AddOutput(mem_);
  }
  void TearDown() override {
    ferrow::log::Get().RemoveOutput(mem_);
    if (old_) ::setenv(ferrow::aes::kKeyFileEnv, old_->c_str(), 1);
    else ::unsetenv(ferrow::aes::kKeyFileEnv);
  }
  // Each call writes to the same file name, replacing the prior content and mode before the
  // variable is pointed at it.
  std::string keyFile(const std::string& content, mode_t mode) {
    std::string path = dir_.file("ferrow.key");
    testsupport::WriteFile(path, content);
    ::chmod(path.c_str(), mode);
    ::setenv(ferrow::aes::kKeyFileEnv, path.c_str(), 1);
    return path;
  }

  testsupport::TempDir dir_;
  std::shared_ptr<ferrow::log::MemoryOutput> mem_ = std::make_shared<ferrow::log::MemoryOutput>();
  std::optional<std::string> old_;
};

// Only the first line is the key: a trailing CR is removed, but spaces inside or around it are
// kept.
TEST_F(KeyFileTest, FirstLineOfAPrivateFile) {
  const std::pair<std::string, std::string> cases[] = {
      {"k3y-for-tests-only-27-chars\nsecond line\n", "k3y-for-tests-only-27-chars"},
      {"k3y-for-tests-only-27-chars\r\n", "k3y-for-tests-only-27-chars"},
      {"k3y-for-tests-only-27-chars", "k3y-for-tests-only-27-chars"},
      {" spaces kept ", " spaces kept "},
  };
  for (const auto& [content, want] : cases) {
    keyFile(content, 0600);
    EXPECT_EQ(ferrow::aes::CredentialKey(), want);
  }
  // A read-only owner mode is accepted as well, and accepted files log nothing at all.
  keyFile("k3y-for-tests-only-27-chars\n", 0400);
  Vector v = vec("short");
  EXPECT_EQ(Decrypt(ferrow::aes::CredentialKey(), v.cipher), std::make_pair(v.plain, true));
  EXPECT_TRUE(mem_->Lines().empty());
}

TEST_F(KeyFileTest, RefusedFilesLogOneLineWithoutTheKey) {
  const std::string secret = "k3y-for-tests-only-27-chars";
  // Each mode grants one read or write bit to group or others; every one of them must be refused
  // with a single line that names the path but not the key.
  for (mode_t mode : {0640, 0620, 0604, 0602, 0644}) {
    mem_->Clear();
    std::string path = keyFile(secret + "\n", mode);
    EXPECT_EQ(ferrow::aes::CredentialKey(), "") << std::oct << mode;
    auto lines = mem_->Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[E] The credential key file " + path), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find(secret), std::string::npos);
  }
  mem_->Clear();
  // An empty first line gives an empty key and one error line, even though a later line has text.
  keyFile("\nk3y\n", 0600);
  EXPECT_EQ(ferrow::aes::CredentialKey(), "");
  EXPECT_EQ(mem_->Lines().size(), 1u);

  mem_->Clear();
  ::setenv(ferrow::aes::kKeyFileEnv, dir_.file("missing").c_str(), 1);
  EXPECT_EQ(ferrow::aes::CredentialKey(), "");
  EXPECT_EQ(mem_->Lines(), std::vector<std::string>{"[E] Cannot read the credential key: open " + dir_.file("missing") +
                                                    ": no such file or directory"});
  mem_->Clear();
  ::setenv(ferrow::aes::kKeyFileEnv, dir_.path().c_str(), 1);
  EXPECT_EQ(ferrow::aes::CredentialKey(), "");
  EXPECT_EQ(mem_->Lines().size(), 1u);
}

TEST_F(KeyFileTest, UnsetOrEmptyMeansTheDefaultPath) {
  // If the default file exists it would be read, so the empty-key result could not be checked.
  if (testsupport::Exists(ferrow::aes::kDefaultKeyFile)) GTEST_SKIP() << "a real key file is installed";
  for (bool unset : {true, false}) {
    mem_->Clear();
    if (unset) ::unsetenv(ferrow::aes::kKeyFileEnv);
    else ::setenv(ferrow::aes::kKeyFileEnv, "", 1);
    EXPECT_EQ(ferrow::aes::CredentialKey(), "");
    ASSERT_EQ(mem_->Lines().size(), 1u);
    EXPECT_NE(mem_->Lines()[0].find("/opt/TAMSEL/etc/ferrow.key"), std::string::npos);
  }
}

}  // namespace
