#include "backup/status/delivery.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "aes/aes.h"
#include "backup/jobspec/jsoncodec.h"
#include "log/log.h"

namespace ferrow::backup {

namespace {

constexpr const char* MASK = "******";

struct Endpoint {
  std::string host = "localhost";
  int httpPort = STATUS_HTTP_PORT;
  int httpsPort = STATUS_HTTPS_PORT;
  std::chrono::milliseconds timeout = STATUS_POST_TIMEOUT;
  std::chrono::milliseconds cancelledTimeout = STATUS_POST_TIMEOUT_CANCELLED;
};

std::mutex g_endpointMu;
Endpoint g_endpoint;

Endpoint currentEndpoint() {
  std::lock_guard<std::mutex> g(g_endpointMu);
  return g_endpoint;
}

std::string getenvText(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

void replaceAll(std::string& text, const std::string& what, const std::string& with) {
  if (what.empty()) return;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size())) {
    text.replace(pos, what.size(), with);
  }
}

// The session id must not reach the log, neither as it is nor as it stands in the path.
std::string maskSession(std::string text, const std::string& session) {
  replaceAll(text, escapePathSegment(session), MASK);
  replaceAll(text, session, MASK);
  return text;
}

// What is read of an answer: nothing of one below 400, the first
// STATUS_ANSWER_SHOWN bytes of a failed one. Reading stops there, so that no
// answer, however long, is held in memory or holds the post up.
struct answerSink {
  CURL* handle = nullptr;
  std::string shown;
  bool stopped = false;  // the rest of the answer was left unread
};

size_t readAnswer(char* data, size_t size, size_t n, void* out) {
  auto* a = static_cast<answerSink*>(out);
  const size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(a->handle, CURLINFO_RESPONSE_CODE, &status);
  const size_t take = status < 400 ? 0 : std::min(len, STATUS_ANSWER_SHOWN - a->shown.size());
  a->shown.append(data, take);
  if (take < len) {
    a->stopped = true;
    return 0;  // not all taken: the client ends the exchange
  }
  return len;
}

// Cuts a post short once the job's cancellation is raised and the post has run
// for limit, also when it was already under way.
struct postWatch {
  const sync::Cancellation* cancel = nullptr;
  std::chrono::steady_clock::time_point start;
  std::chrono::milliseconds limit{0};
  bool cut = false;
};

int watchPost(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* w = static_cast<postWatch*>(p);
  if (w->cancel->Cancelled() && std::chrono::steady_clock::now() - w->start >= w->limit) {
    w->cut = true;
    return 1;
  }
  return 0;
}

using CurlPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using SlistPtr = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using UrlPtr = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The request's headers; null when a value cannot travel in a header.
SlistPtr buildHeaders(const std::string& token) {
  SlistPtr list(nullptr, curl_slist_free_all);
  if (token.find_first_of("\r\n") != std::string::npos) return list;
  // "name;" is how the client is told to send a header with an empty value; it drops
  // a "name: value" header whose value is only blanks, so such a token is empty too.
  bool blank = token.find_first_not_of(" \t") == std::string::npos;
  std::string tokenHeader = blank ? "x-kelpraproxy-apitoken;" : "x-kelpraproxy-apitoken: " + token;
  for (const std::string& h : {std::string("Content-Type: application/json"),
                               std::string("Accept: application/json"), tokenHeader,
                               // The client would otherwise add "Expect: 100-continue" to large bodies.
                               std::string("Expect:")}) {
    curl_slist* next = curl_slist_append(list.get(), h.c_str());
    if (!next) return SlistPtr(nullptr, curl_slist_free_all);
    list.release();
    list.reset(next);
  }
  return list;
}

// The message's compact JSON, or nothing when it cannot be encoded.
template <class F>
std::optional<std::string> encodeCompact(F build) {
  try {
    return jsoncodec::Compact(build());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string escapePathSegment(const std::string& value) {
  static const char* hex = "0123456789ABCDEF";
  // "." and ".." as a whole segment would be removed by the URL parser (or by the
  // server) together with the segment before them.
  if (value == "." || value == "..") {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) out += "%2E";
    return out;
  }
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

err::Err updateStatus(const backupStatus& doc, const std::optional<std::string>& content, bool finalState) {
  std::string server = getenvText("TAMSEL_RABBITMQ_SERVER");
  if (server.empty()) {
    log::Error("HELVOR Server could not be connected.");
    return err::E_statusPost;
  }
  auto [session, ok] = aes::Decrypt(aes::CredentialKey(), doc.userSessionId);
  if (!ok) return err::E_statusPost;
  std::string token = getenvText("API_TOKEN");

  std::string body;
  if (content) {
    body = *content;
  } else {
    std::optional<std::string> text = encodeCompact([&] { return doc.ToJson(); });
    if (!text) return err::E_jsonEncoding;
    body = std::move(*text);
  }

  Endpoint ep = currentEndpoint();
  bool plain = server == "localhost";
  std::string host = ep.host.find(':') != std::string::npos ? "[" + ep.host + "]" : ep.host;
  std::string base = std::string(plain ? "http" : "https") + "://" + host + ":" +
                     std::to_string(plain ? ep.httpPort : ep.httpsPort) + "/vmbackupstatus/" +
                     escapePathSegment(server) + "/";
  std::string tail = "/" + escapePathSegment(doc.vmMonitorId);
  std::string url = base + escapePathSegment(session) + tail;
  std::string shownUrl = base + MASK + tail;
  log::Info("URL for status update = %v", shownUrl);

  globalInit();
  // Declared before the client, so that they outlive it.
  char errbuf[CURL_ERROR_SIZE] = {0};
  answerSink answer;
  postWatch watch;
  UrlPtr parsed(curl_url(), curl_url_cleanup);
  SlistPtr headers = buildHeaders(token);
  CurlPtr curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl || !parsed || !headers || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return err::E_statusPost;
  }

  CURL* h = curl.get();
  answer.handle = h;
  // The final state keeps the whole limit: it is what the service is left with.
  // A post of a job already cancelled has the short limit from the start; one
  // under way is watched, so that a cancellation cuts it short too.
  const sync::Cancellation* cancel = finalState ? nullptr : doc.cancel.get();
  watch.limit = std::min(ep.cancelledTimeout, ep.timeout);
  watch.start = std::chrono::steady_clock::now();
  const bool cancelled = cancel && cancel->Cancelled();
  if (cancel && !cancelled) watch.cancel = cancel;
  auto timeout = cancelled ? watch.limit : ep.timeout;
  bool set = curl_easy_setopt(h, CURLOPT_CURLU, parsed.get()) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_POST, 1L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data()) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
             // No proxy, whatever the environment says: the service is on this host.
             curl_easy_setopt(h, CURLOPT_PROXY, "") == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_NOPROXY, "*") == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count())) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, readAnswer) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer) == CURLE_OK;
  if (set && watch.cancel) {
    set = curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, watchPost) == CURLE_OK &&
          curl_easy_setopt(h, CURLOPT_XFERINFODATA, &watch) == CURLE_OK &&
          curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
  }
  if (!set) return err::E_statusPost;

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && answer.stopped)) {
    std::string why = watch.cut ? log::Sprintf("cut short after %v, the job is ending", watch.limit)
                      : errbuf[0] ? std::string(errbuf)
                                  : std::string(curl_easy_strerror(rc));
    log::Info("Failed to update status to microservice %v",
              "Post \"" + shownUrl + "\": " + maskSession(why, session));
    return err::E_statusPost;
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400) {
    std::string shown = maskSession(answer.shown, session);
    if (answer.stopped) shown += "...";
    log::Info("Failed to update status to microservice %v", shown);
    return err::E_statusPost;
  }
  log::Info("Successfully updated the status to microservice");
  return nullptr;
}

err::Err sendLog(const backupStatus& doc, const std::string& message, uint32_t level) {
  std::optional<std::string> text = encodeCompact([&] {
    nlohmann::ordered_json record;
    record["log"] = message;
    record["level"] = level;
    return record;
  });
  if (!text) return err::E_jsonEncoding;
  return updateStatus(doc, text);
}

void SetDeliveryEndpointForTest(const std::string& host, int httpPort, int httpsPort) {
  std::lock_guard<std::mutex> g(g_endpointMu);
  g_endpoint.host = host;
  g_endpoint.httpPort = httpPort;
  g_endpoint.httpsPort = httpsPort;
}

void SetDeliveryTimeoutForTest(std::chrono::milliseconds limit, std::chrono::milliseconds cancelledLimit) {
  std::lock_guard<std::mutex> g(g_endpointMu);
  g_endpoint.timeout = limit;
  g_endpoint.cancelledTimeout = cancelledLimit;
}

void ResetDeliveryForTest() {
  std::lock_guard<std::mutex> g(g_endpointMu);
  g_endpoint = Endpoint{};
}

}  // namespace ferrow::backup
