#pragma once
// The program's one error value: a code and a description. A null Err means
// success; values are immutable and shared.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace ferrow::err {

class errBasic {
 public:
  errBasic(std::string code, std::string desc) : CodeValue(std::move(code)), DescValue(std::move(desc)) {}

  const std::string& Code() const { return CodeValue; }
  // The description, " (", the code and ")".
  std::string Error() const { return DescValue + " (" + CodeValue + ")"; }
  std::string String() const { return Error(); }
  const std::string& Desc() const { return DescValue; }

  const std::string CodeValue;
  const std::string DescValue;
};

using Err = std::shared_ptr<const errBasic>;

inline Err NewErr(std::string code, std::string desc) {
  return std::make_shared<const errBasic>(std::move(code), std::move(desc));
}

// Code of an error, or "" for no error.
inline std::string CodeOf(const Err& e) { return e ? e->Code() : std::string(); }

// JSON form: {"code": ..., "desc": ...}, or null for no error.
nlohmann::ordered_json ToJson(const Err& e);
// Reads the JSON form back; null or a non-object gives no error.
Err FromJson(const nlohmann::ordered_json& j);

extern const Err E_readFile;
extern const Err E_cancelled;
extern const Err E_terminated;
extern const Err E_invalidSpec;
extern const Err E_jsonEncoding;
extern const Err E_statusPost;

}  // namespace ferrow::err
