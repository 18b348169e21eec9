/*
 * Sends SOAP requests to one endpoint over HTTP or HTTPS with libcurl and hands back the answer
 * element. soapRequest builds an envelope whose Body holds one method element in the vim25
 * namespace; Ref and Text append its arguments and Body() serializes it. soapClient keeps one easy
 * handle, one multi handle and one header list for its whole life, so the cookie engine carries
 * the server's session cookie from call to call, and calls on one client must not overlap. Call
 * sets the handle's options, runs perform's multi loop (which a Cancellation can cut short), then
 * parses the answer and sorts it into a fault, an HTTP or shape error, or the expected
 * "<Method>Response" element. Every failure returns a null node with errText set.
 */
#include "vilib/soap.h"

#include <curl/curl.h>

#include <mutex>
#include <sstream>

#include "log/escape.h"
#include "log/format.h"
#include "vilib/vilib.h"

namespace ferrow::vilib {

namespace {

constexpr const char* kSoapEnvNs = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr const char* kVimNs = "urn:vim25";
constexpr const char* kSoapAction = "SOAPAction: urn:vim25/6.7";
// Bounds only the connect phase; the whole exchange is bounded by the timeout passed to Call.
constexpr long kConnectTimeoutSeconds = 30;
constexpr const char* kCancelled = "request cancelled";

void globalInit() {
  // curl_global_init is not thread-safe; run it once before the first handle.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The answer as it arrives, up to limit bytes; past it the transfer is refused.
struct answerSink {
  std::string text;
  size_t limit = 0;
  bool tooLarge = false;
};

// Refuses a chunk that would pass the limit: with limit 1000 and 900 bytes held, a 200-byte chunk
// exceeds the 100 left, so 0 is returned and libcurl aborts the transfer with a write error.
size_t collect(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<answerSink*>(user);
  const size_t len = size * n;
  if (len > sink->limit - sink->text.size()) {
    sink->tooLarge = true;
    return 0;  // not all taken: the client ends the transfer with an error
  }
  sink->text.append(data, len);
  return len;
}

// "InvalidLogin" from xsi:type="InvalidLogin" or from an element named InvalidLoginFault.
std::string faultType(pugi::xml_node detail) {
  // Skips text, comment and other non-element nodes to reach the first element child.
  pugi::xml_node f = detail.first_child();
  while (f && f.type() != pugi::node_element) f = f.next_sibling();
  if (!f) return "";
  for (pugi::xml_attribute a : f.attributes()) {
    // Only a prefixed attribute whose local name is type counts, as in xsi:type; the value's
    // prefix is dropped too.
    if (localName(a.name()) == "type" && std::string_view(a.name()) != "type") {
      return std::string(localName(a.value()));
    }
  }
  std::string name(localName(f.name()));
  // The size test keeps an element named just "Fault" whole instead of cutting it to "".
  if (name.size() > 5 && name.ends_with("Fault")) name.resize(name.size() - 5);
  return name;
}

}  // namespace

// Drops a namespace prefix: "soapenv:Body" gives "Body"; a name with no colon comes back
// unchanged.
std::string_view localName(const char* name) {
  std::string_view n(name);
  auto colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Matches element children by local name whatever their prefix; returns a null node when none
// matches.
pugi::xml_node childByLocalName(pugi::xml_node node, std::string_view name) {
  for (pugi::xml_node c : node.children()) {
    if (c.type() == pugi::node_element && localName(c.name()) == name) return c;
  }
  return {};
}

std::string peerText(pugi::xml_node node) { return node.text().as_string(); }

soapRequest::soapRequest(const std::string& method) : method_(method) {
  pugi::xml_node env = doc_.append_child("soapenv:Envelope");
  env.append_attribute("xmlns:soapenv") = kSoapEnvNs;
  env.append_attribute("xmlns:xsd") = "http://www.w3.org/2001/XMLSchema";
  env.append_attribute("xmlns:xsi") = "http://www.w3.org/2001/XMLSchema-instance";
  // The method element gets the vim25 namespace as its default, so the unprefixed children added
  // by Ref and Text belong to it.
  call_ = env.append_child("soapenv:Body").append_child(method.c_str());
  call_.append_attribute("xmlns") = kVimNs;
}

soapRequest& soapRequest::Ref(const char* name, const char* kind, const std::string& value) {
  pugi::xml_node n = call_.append_child(name);
  n.append_attribute("type") = kind;
  n.text() = value.c_str();
  return *this;
}

soapRequest& soapRequest::Text(const char* name, const std::string& value) {
  call_.append_child(name).text() = value.c_str();
  return *this;
}

std::string soapRequest::Body() const {
  std::ostringstream out;
  // Raw format adds no indentation or newlines to the body sent.
  doc_.save(out, "", pugi::format_raw, pugi::encoding_utf8);
  return out.str();
}

soapClient::soapClient(std::string endpoint) : endpoint_(std::move(endpoint)) {
  globalInit();
  curl_ = curl_easy_init();
  multi_ = curl_multi_init();
  headers_ = curl_slist_append(headers_, "Content-Type: text/xml; charset=utf-8");
  headers_ = curl_slist_append(headers_, kSoapAction);
  // An empty Expect header stops libcurl from sending "Expect: 100-continue" and waiting before
  // the body.
  headers_ = curl_slist_append(headers_, "Expect:");
}

soapClient::~soapClient() {
  if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
  if (multi_) curl_multi_cleanup(static_cast<CURLM*>(multi_));
  curl_slist_free_all(headers_);
}

// Returns false only when cancelled; otherwise true, with the transfer's result in curlCode or a
// multi-interface failure in multiErr.
bool soapClient::perform(const sync::Cancellation* cancel, int& curlCode, std::string& multiErr) {
  auto* h = static_cast<CURL*>(curl_);
  auto* m = static_cast<CURLM*>(multi_);
  curlCode = CURLE_OK;
  // When adding fails the handle was never added, so it returns without removing it.
  if (CURLMcode mc = curl_multi_add_handle(m, h); mc != CURLM_OK) {
    multiErr = curl_multi_strerror(mc);
    return true;
  }
  bool cancelled = false;
  {
    // A cancellation wakes the wait below at once instead of at its next round.
    sync::Cancellation::Hook wakeOnCancel(cancel, [m] { curl_multi_wakeup(m); });
    for (;;) {
      if (cancel && cancel->Cancelled()) {
        cancelled = true;
        break;
      }
      int running = 0;
      CURLMcode mc = curl_multi_perform(m, &running);
      // No running transfers means this one ended; its result comes from the DONE message for this
      // handle.
      if (mc == CURLM_OK && running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) curlCode = msg->data.result;
        }
        break;
      }
      // The wait also ends when the handle's own time limits are due.
      if (mc == CURLM_OK) mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        multiErr = curl_multi_strerror(mc);
        break;
      }
    }
  }
  // The handle is taken off the multi handle on every path after a successful add, so the next
  // Call can add it again.
  curl_multi_remove_handle(m, h);
  return !cancelled;
}

pugi::xml_node soapClient::Call(const soapRequest& req, std::chrono::milliseconds timeout,
                                const sync::Cancellation* cancel, size_t answerLimit,
                                pugi::xml_document& response, std::string& errText) {
  errText.clear();
  auto* h = static_cast<CURL*>(curl_);
  if (!h || !multi_ || !headers_) {
    errText = "HTTP client could not be made";
    return {};
  }
  // A zero or negative timeout falls back to EXCHANGE_TIME_LIMIT, and a zero answerLimit to
  // ANSWER_SIZE_LIMIT.
  if (timeout.count() <= 0) timeout = EXCHANGE_TIME_LIMIT;
  const std::string body = req.Body();
  answerSink answer;
  answer.limit = answerLimit > 0 ? answerLimit : ANSWER_SIZE_LIMIT;
  char curlErr[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, endpoint_.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // An empty cookie file turns the cookie engine on: the session cookie set by the
  // server lives in this handle and goes with every later request.
  curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // vCenter and ESXi are reached directly, never through a proxy from the environment.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // libcurl does not copy POSTFIELDS, so body must outlive perform; the pointer is cleared
  // afterwards because body is local to this call.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, curlErr);
  int code = CURLE_OK;
  std::string multiErr;
  const bool finished = perform(cancel, code, multiErr);
  const auto rc = static_cast<CURLcode>(code);
  // curlErr lives on this call's stack, so the handle must not keep its address past the return.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  if (!finished) {
    errText = log::Sprintf("Post \"%s\": %s", endpoint_, kCancelled);
    return {};
  }
  if (!multiErr.empty()) {
    errText = log::Sprintf("Post \"%s\": %s", endpoint_, multiErr);
    return {};
  }
  // Checked before rc because a refused chunk also shows up as a curl write error, and the size
  // message says more.
  if (answer.tooLarge) {
    errText = log::Sprintf("Post \"%s\": answer larger than %d bytes", endpoint_, answer.limit);
    return {};
  }
  if (rc != CURLE_OK) {
    errText = log::Sprintf("Post \"%s\": %s", endpoint_, curlErr[0] ? curlErr : curl_easy_strerror(rc));
    return {};
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

  // The answer is parsed before the status is checked, so a fault sent with an error status still
  // reports its fault text.
  pugi::xml_parse_result parsed = response.load_buffer(answer.text.data(), answer.text.size());
  pugi::xml_node soapBody;
  if (parsed) soapBody = childByLocalName(childByLocalName(response, "Envelope"), "Body");
  if (!soapBody) {
    errText = parsed ? log::Sprintf("%s: HTTP status %d without a SOAP body", req.Method(), status)
                     : log::Sprintf("%s: HTTP status %d, answer is not XML (%s)", req.Method(), status,
                                    parsed.description());
    return {};
  }
  pugi::xml_node first = soapBody.first_child();
  while (first && first.type() != pugi::node_element) first = first.next_sibling();
  if (first && localName(first.name()) == "Fault") {
    std::string type = faultType(childByLocalName(first, "detail"));
    std::string text = peerText(childByLocalName(first, "faultstring"));
    // When the detail names no fault type, the faultcode text is used, and "SOAP" when that is
    // empty too.
    if (type.empty()) type = peerText(childByLocalName(first, "faultcode"));
    // The error text is reported beyond the log too (the status document, standard
    // output), where no logger escapes it.
    errText = log::EscapeControls(log::Sprintf("%s fault: %s", type.empty() ? std::string("SOAP") : type, text));
    return {};
  }
  if (status != 200) {
    errText = log::Sprintf("%s: HTTP status %d", req.Method(), status);
    return {};
  }
  // A call to method "Login" must be answered by a "LoginResponse" element.
  if (!first || localName(first.name()) != req.Method() + "Response") {
    errText = log::Sprintf("%s: unexpected answer element %q", req.Method(),
                           first ? std::string(localName(first.name())) : std::string());
    return {};
  }
  return first;
}

}  // namespace ferrow::vilib
