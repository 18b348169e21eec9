#pragma once
// SOAP 1.1 over HTTP(S) for the vSphere Web Services API: one libcurl handle per
// session (so the session cookie is kept and sent back), requests built and answers
// read with pugixml by local element names. Internal to vilib.
#include <chrono>
#include <memory>
#include <pugixml.hpp>
#include <string>
#include <utility>
#include <vector>

#include "sync/cancel.h"

struct curl_slist;

namespace ferrow::vilib {

// The local part of an XML name ("soapenv:Body" -> "Body").
std::string_view localName(const char* name);
// The first child element of node with the given local name (empty node when none).
pugi::xml_node childByLocalName(pugi::xml_node node, std::string_view name);
// A text of the server's answer as the server sent it (a value that goes back to the
// server, such as a managed object reference, must stay as it is).
std::string peerText(pugi::xml_node node);

// One API request: the method element with its parameters, in order.
class soapRequest {
 public:
  explicit soapRequest(const std::string& method);
  // A managed object reference parameter: <name type="kind">value</name>.
  soapRequest& Ref(const char* name, const char* kind, const std::string& value);
  // A text parameter: <name>value</name>.
  soapRequest& Text(const char* name, const std::string& value);
  const std::string& Method() const { return method_; }
  std::string Body() const;

 private:
  std::string method_;
  pugi::xml_document doc_;
  pugi::xml_node call_;
};

class soapClient {
 public:
  // endpoint: "<scheme>://<host>:<port>/sdk".
  explicit soapClient(std::string endpoint);
  ~soapClient();
  soapClient(const soapClient&) = delete;
  soapClient& operator=(const soapClient&) = delete;

  // Sends the request within timeout (zero or less: EXCHANGE_TIME_LIMIT); a raised
  // cancel (may be null) ends it at once, or keeps it from being sent; an answer of
  // more than answerLimit bytes (zero: ANSWER_SIZE_LIMIT) ends it too. On success
  // response holds the answer and returns the "<Method>Response" element; on
  // failure returns an empty node and sets errText (a SOAP fault's text names the
  // fault type; the server's texts in it have their control characters escaped, as
  // the text also reaches the job's status document and standard output).
  pugi::xml_node Call(const soapRequest& req, std::chrono::milliseconds timeout, const sync::Cancellation* cancel,
                      size_t answerLimit, pugi::xml_document& response, std::string& errText);

  const std::string& Endpoint() const { return endpoint_; }

 private:
  // Runs the transfer set up on the handle; false when cancel ended it.
  bool perform(const sync::Cancellation* cancel, int& curlCode, std::string& multiErr);

  std::string endpoint_;
  void* curl_ = nullptr;
  void* multi_ = nullptr;  // drives the handle, so that a cancellation can wake its wait
  struct curl_slist* headers_ = nullptr;
};

}  // namespace ferrow::vilib
