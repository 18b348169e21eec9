/*
 * Defines the program's named errors and converts an error to and from a JSON object, so an error
 * can be written out and read back with its code and description.
 */
#include "err/err.h"

namespace ferrow::err {

const Err E_readFile = NewErr("ebackup-read-file", "The file can not be opened or read.");
const Err E_cancelled = NewErr("ebackup-cancelled", "The job is cancelled.");
const Err E_terminated = NewErr("ebackup-terminated", "The job is terminated.");
const Err E_invalidSpec = NewErr("ebackup-invalid-spec", "The backup specification is empty or invalid.");
const Err E_jsonEncoding = NewErr("ebackup-json-encoding", "Could not encode json document.");
const Err E_statusPost = NewErr("ebackup-status-post", "Failed to send status message to HELVOR");

nlohmann::ordered_json ToJson(const Err& e) {
  if (!e) return nullptr;
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["code"] = e->CodeValue;
  j["desc"] = e->DescValue;
  return j;
}

Err FromJson(const nlohmann::ordered_json& j) {
  // Any object gives an error value, even one without "code" or "desc": a missing or non-string
  // field reads as an empty string.
  if (!j.is_object()) return nullptr;
  std::string code, desc;
  if (auto it = j.find("code"); it != j.end() && it->is_string()) code = it->get<std::string>();
  if (auto it = j.find("desc"); it != j.end() && it->is_string()) desc = it->get<std::string>();
  return NewErr(code, desc);
}

}  // namespace ferrow::err
