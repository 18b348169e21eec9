/*
 * Opens, uses and closes one API session over the soap client, and gathers a disk's changed areas
 * from it. NewClient checks the endpoint, asks RetrieveServiceContent for the session manager
 * reference, logs in with that reference and asks the server time only for its log line. The
 * VsphereClient it returns holds the soap client, the Context and the session manager reference,
 * and Close and QueryChangedDiskAreas reuse all three. Close sends Logout at most once, guarded by
 * closed_, and the destructor calls it, so NewClient marks a client closed before dropping it on
 * failure. QueryChangedDiskAreas asks page after page, moving its start offset by each page's
 * length, until the offset reaches the capacity or the server sends no page.
 */
#include "vilib/vilib.h"

#include <curl/curl.h>
#include <strings.h>

#include <charconv>
#include <limits>

#include "log/log.h"
#include "vilib/soap.h"

namespace ferrow::vilib {

namespace {

// Printed wherever a log line would otherwise carry the password.
constexpr const char* kMasked = "******";

// Trims spaces, tabs, CR and LF at both ends, then needs the whole rest to be one signed decimal
// that fits in 64 bits: " 42\n" gives 42, while "42kB", "+5", blank text or a missing element give
// false.
bool readInt64(pugi::xml_node n, int64_t& out) {
  std::string_view t = n.text().get();
  while (!t.empty() && (t.front() == ' ' || t.front() == '\n' || t.front() == '\t' || t.front() == '\r')) {
    t.remove_prefix(1);
  }
  while (!t.empty() && (t.back() == ' ' || t.back() == '\n' || t.back() == '\t' || t.back() == '\r')) {
    t.remove_suffix(1);
  }
  if (!n || t.empty()) return false;
  // A leading minus sign is accepted here, so negative values pass and are range-checked by the
  // callers.
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  return ec == std::errc() && end == t.data() + t.size();
}

// The endpoint "<scheme>://<server>:<port>/sdk" checked by the URL parser; the server
// must come back as the whole host, so that it cannot add a path, user or port.
std::string makeEndpoint(const std::string& scheme, const std::string& server, uint32_t port,
                         std::string& err) {
  const std::string text = scheme + "://" + server + ":" + std::to_string(port) + "/sdk";
  CURLU* u = curl_url();
  if (!u) {
    err = "out of memory";
    return "";
  }
  std::string endpoint;
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, text.c_str(), 0);
  if (rc != CURLUE_OK) {
    err = log::Sprintf("parse %q: %s", text, curl_url_strerror(rc));
  } else {
    char* host = nullptr;
    char* path = nullptr;
    char* user = nullptr;
    curl_url_get(u, CURLUPART_HOST, &host, 0);
    curl_url_get(u, CURLUPART_PATH, &path, 0);
    bool hasUser = curl_url_get(u, CURLUPART_USER, &user, 0) == CURLUE_OK;
    // The parsed host must equal server, ignoring case, and the path must be exactly /sdk with no
    // user part. Server "vc/x" yields host "vc" and path "/x:443/sdk", and "u@vc" yields user "u",
    // so both are refused.
    if (server.empty() || !host || strcasecmp(server.c_str(), host) != 0 || !path ||
        std::string_view(path) != "/sdk" || hasUser) {
      err = log::Sprintf("parse %q: invalid host %q", text, server);
    } else {
      endpoint = text;
    }
    // curl_free takes null, so parts that were not found are released the same way.
    curl_free(host);
    curl_free(path);
    curl_free(user);
  }
  curl_url_cleanup(u);
  return endpoint;
}

// Only what the failed-login log line shows; the password is not stored here, and FmtV prints
// kMasked in its place.
struct loginRequest {
  std::string This;
  std::string UserName;
  std::string FmtV(bool) const {
    return log::Sprintf("{This:%s UserName:%s Password:%s}", This, UserName, kMasked);
  }
};

// The parameters of one page request, kept so that the failure log can print them.
struct queryRequest {
  std::string This;
  std::string Snapshot;
  int32_t DeviceKey;
  int64_t StartOffset;
  std::string ChangeId;
  std::string FmtV(bool) const {
    return log::Sprintf("{This:%s Snapshot:%s DeviceKey:%d StartOffset:%d ChangeId:%s}", This, Snapshot,
                        DeviceKey, StartOffset, ChangeId);
  }
};

}  // namespace

// With plus set this gives {Start:0 Length:65536}, otherwise {0 65536}.
std::string DiskChangeExtent::FmtV(bool plus) const {
  return plus ? log::Sprintf("{Start:%d Length:%d}", Start, Length) : log::Sprintf("{%d %d}", Start, Length);
}

VsphereClient::VsphereClient(std::unique_ptr<soapClient> api, Context ctx, std::string user)
    : api_(std::move(api)), ctx_(ctx), user_(std::move(user)) {}

// Close returns at once when closed_ is set, so only a logged-in session that was never closed
// sends Logout here.
VsphereClient::~VsphereClient() {
  // A session that the caller did not close is still logged out.
  Close(*this);
}

std::string VsphereClient::FmtV(bool) const {
  return log::Sprintf("{Endpoint:%s User:%s}", api_->Endpoint(), user_);
}

// Only the first backslash splits the name, so "A\b\c" becomes "b\c@A".
std::string userConversion(const std::string& user) {
  auto slash = user.find('\\');
  if (slash == std::string::npos) return user;
  return user.substr(slash + 1) + "@" + user.substr(0, slash);
}

std::pair<std::unique_ptr<VsphereClient>, std::string> NewClient(const Context& ctx,
                                                                 const std::string& server,
                                                                 const std::string& user,
                                                                 const std::string& password, uint32_t port,
                                                                 bool ssl) {
  const std::string name = userConversion(user);
  const char* scheme = ssl ? "https" : "http";
  if (port == 0) port = ssl ? DEFAULT_PORT : DEFAULT_PORT_NON_SSL;
  // Only the masked form of the address is ever put together as text.
  log::Info("vilib url: %v", log::Sprintf("%s://%s:%s@%s:%d", scheme, name, kMasked, server, port));

  std::string err;
  std::string endpoint = makeEndpoint(scheme, server, port, err);
  if (endpoint.empty()) {
    log::Error("Parse URL failed! Error: %v", err);
    return {nullptr, err};
  }

  auto api = std::make_unique<soapClient>(endpoint);
  pugi::xml_document answer;
  // The lookups below run even when Call failed; err is tested only after them.
  pugi::xml_node content = childByLocalName(
      api->Call(soapRequest("RetrieveServiceContent").Ref("_this", "ServiceInstance", "ServiceInstance"),
                ctx.Timeout, ctx.Cancel.get(), ctx.AnswerLimit, answer, err),
      "returnval");
  // Read as sent: the session manager's reference goes back in Login and Logout.
  std::string sessionManager = peerText(childByLocalName(content, "sessionManager"));
  std::string fullName = peerText(childByLocalName(childByLocalName(content, "about"), "fullName"));
  // A successful answer without this reference still fails, since Login and Logout both need it.
  if (err.empty() && sessionManager.empty())
    err = "RetrieveServiceContent: the answer names no session manager";
  // Built before the error test; on failure closed_ is set, so destroying the client sends no
  // Logout.
  std::unique_ptr<VsphereClient> client(new VsphereClient(std::move(api), ctx, name));
  if (!err.empty()) {
    client->closed_ = true;  // never logged in
    log::Error("Get client failed! Error: %v", err);
    return {nullptr, err};
  }
  client->sessionManager_ = sessionManager;

  loginRequest login{sessionManager, name};
  pugi::xml_document loginAnswer;
  client->api_->Call(soapRequest("Login")
                         .Ref("_this", "SessionManager", sessionManager)
                         .Text("userName", name)
                         .Text("password", password),
                     client->ctx_.Timeout, client->ctx_.Cancel.get(), client->ctx_.AnswerLimit, loginAnswer,
                     err);
  if (!err.empty()) {
    // Login failed, so there is no session to log out of.
    client->closed_ = true;
    log::Error("Login to server failed! %v, %v. Error: %v", *client, login, err);
    return {nullptr, err};
  }

  // CurrentTime only feeds the log line: its error goes to timeErr, the login stands, and now
  // stays empty when the call fails or the answer has no returnval.
  std::optional<std::string> now;
  std::string timeErr;
  pugi::xml_document timeAnswer;
  pugi::xml_node t =
      client->api_->Call(soapRequest("CurrentTime").Ref("_this", "ServiceInstance", "ServiceInstance"),
                         client->ctx_.Timeout, client->ctx_.Cancel.get(), client->ctx_.AnswerLimit, timeAnswer,
                         timeErr);
  if (timeErr.empty()) {
    pugi::xml_node v = childByLocalName(t, "returnval");
    if (v) now = peerText(v);
  }
  log::Info("Server FullName: %v, CurrentTime: %v", fullName, now);
  return {std::move(client), ""};
}

void Close(VsphereClient& client) {
  // closed_ is set before Logout is sent, so a failed Logout is never retried and every later call
  // does nothing.
  if (client.closed_) return;
  client.closed_ = true;
  std::string err;
  pugi::xml_document answer;
  // Once cancel is raised, Logout gets FarewellTimeout and no cancellation, because a raised
  // cancel would keep the request from being sent at all.
  const bool cancelled = client.ctx_.Cancel && client.ctx_.Cancel->Cancelled();
  client.api_->Call(soapRequest("Logout").Ref("_this", "SessionManager", client.sessionManager_),
                    cancelled ? client.ctx_.FarewellTimeout : client.ctx_.Timeout,
                    cancelled ? nullptr : client.ctx_.Cancel.get(), client.ctx_.AnswerLimit, answer, err);
  if (!err.empty()) log::Warn("Logout from server failed! %v. Error: %v", client, err);
}

std::pair<std::optional<std::vector<DiskChangeExtent>>, std::string> QueryChangedDiskAreas(
    VsphereClient& client, const std::string& vmMoId, const std::string& snapshotId,
    const std::string& lastChangeId, int32_t deviceKey, uint64_t capacity) {
  // Pages join the result only after they pass every check; one bad page throws away the areas
  // gathered so far.
  std::vector<DiskChangeExtent> areas;
  const int64_t cap = static_cast<int64_t>(capacity);
  int64_t offset = 0;
  for (;;) {
    queryRequest req{vmMoId, snapshotId, deviceKey, offset, lastChangeId};
    std::string err;
    pugi::xml_document answer;
    pugi::xml_node resp = client.api_->Call(soapRequest("QueryChangedDiskAreas")
                                                .Ref("_this", "VirtualMachine", vmMoId)
                                                .Ref("snapshot", "VirtualMachineSnapshot", snapshotId)
                                                .Text("deviceKey", std::to_string(deviceKey))
                                                .Text("startOffset", std::to_string(offset))
                                                .Text("changeId", lastChangeId),
                                            client.ctx_.Timeout, client.ctx_.Cancel.get(),
                                            client.ctx_.AnswerLimit, answer, err);
    // page is empty both when the call failed and when the answer has no returnval; only the
    // latter ends the loop with the list so far.
    pugi::xml_node page = err.empty() ? childByLocalName(resp, "returnval") : pugi::xml_node();
    int64_t length = 0;
    std::vector<DiskChangeExtent> got;
    if (err.empty() && page) {
      if (!readInt64(childByLocalName(page, "length"), length))
        err = "QueryChangedDiskAreas: page without a length";
      for (pugi::xml_node a : page.children()) {
        if (!err.empty()) break;
        // Only element children named changedArea are read; the page's own length and any other
        // children are skipped.
        if (a.type() != pugi::node_element || localName(a.name()) != "changedArea") continue;
        DiskChangeExtent e;
        if (!readInt64(childByLocalName(a, "start"), e.Start) ||
            !readInt64(childByLocalName(a, "length"), e.Length)) {
          err = "QueryChangedDiskAreas: changed area without a start or length";
        } else if (e.Start < 0 || e.Length < 0 || e.Length > std::numeric_limits<int64_t>::max() - e.Start) {
          // An area is a byte range of the disk; the narrowing of areas adds starts and lengths.
          err = "QueryChangedDiskAreas: changed area out of range";
        }
        // An area pushed after an error is dropped with the rest, because the error return
        // follows.
        got.push_back(e);
      }
    }
    // A page that does not move on would be asked for again without end; and the
    // areas so far cover only a part of the disk, so the answer is no list at all.
    if (err.empty() && page && (length < 0 || (length == 0 && offset < cap))) {
      err = log::Sprintf("QueryChangedDiskAreas: page at offset %v of length %v ends short of disk capacity %v",
                         offset, length, capacity);
    }
    if (!err.empty()) {
      log::Error("QueryChangedDiskAreas failed! Request body:%v. Error: %v", req, err);
      return {std::nullopt, err};
    }
    if (!page) return {std::move(areas), ""};
    areas.insert(areas.end(), got.begin(), got.end());
    // On overflow the offset saturates, so the test against cap ends the loop instead of wrapping
    // to a negative offset.
    if (__builtin_add_overflow(offset, length, &offset)) offset = std::numeric_limits<int64_t>::max();
    if (offset < cap) continue;
    // Going past the capacity is only logged; for example cap 100, offset 0 and length 150 give
    // offset 150, and the areas are still returned.
    if (offset > cap) log::Info("QueryChangedDiskAreas offset %v goes beyond disk capacity %v", offset, cap);
    return {std::move(areas), ""};
  }
}

}  // namespace ferrow::vilib
