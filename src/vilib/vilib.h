#pragma once
// The vSphere Web Services session of a backup: log in, ask which areas of a disk
// of a snapshot changed since a change id (page by page), log out. Failures come
// back as plain error texts (empty means success); the backup wraps them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sync/cancel.h"

namespace ferrow::vilib {

constexpr uint32_t DEFAULT_PORT = 443;
constexpr uint32_t DEFAULT_PORT_NON_SSL = 80;

// One area of a disk as the API gives it, in bytes.
struct DiskChangeExtent {
  int64_t Start = 0;
  int64_t Length = 0;
  bool operator==(const DiskChangeExtent&) const = default;
  std::string FmtV(bool plus) const;
};

// The longest a whole exchange of the session (connect, request, answer) may take;
// the connect alone is limited to 30 seconds.
inline constexpr std::chrono::milliseconds EXCHANGE_TIME_LIMIT = std::chrono::minutes(10);

// The largest answer the session reads, far above the largest real page of changed
// areas: a larger one fails its request, so that no server can make the program
// grow without bound.
inline constexpr size_t ANSWER_SIZE_LIMIT = size_t{64} << 20;

// What every request of a session is made with: its time limit (zero or less:
// EXCHANGE_TIME_LIMIT), the most bytes its answer may have (zero:
// ANSWER_SIZE_LIMIT) and the cancellation that ends it early (the backup's
// signal queue raises it). A request that reaches its limit, or that is made or
// running when Cancel is raised, fails like any other failed request.
// Once Cancel is raised the log-out is still sent, so that the server does not
// keep the session, but within FarewellTimeout and beyond the cancellation.
struct Context {
  std::chrono::milliseconds Timeout = EXCHANGE_TIME_LIMIT;
  std::shared_ptr<const sync::Cancellation> Cancel;
  std::chrono::milliseconds FarewellTimeout = std::chrono::seconds(1);
  size_t AnswerLimit = ANSWER_SIZE_LIMIT;
};

class soapClient;

// One logged-in session; made only by NewClient.
class VsphereClient {
 public:
  ~VsphereClient();  // logs out when Close was not called
  VsphereClient(const VsphereClient&) = delete;
  VsphereClient& operator=(const VsphereClient&) = delete;

  // "{Endpoint:https://vc:443/sdk User:name@DOMAIN}"; never shows the password.
  std::string FmtV(bool plus) const;

 private:
  friend std::pair<std::unique_ptr<VsphereClient>, std::string> NewClient(const Context&, const std::string&,
                                                                          const std::string&,
                                                                          const std::string&, uint32_t, bool);
  friend void Close(VsphereClient& client);
  friend std::pair<std::optional<std::vector<DiskChangeExtent>>, std::string> QueryChangedDiskAreas(
      VsphereClient&, const std::string&, const std::string&, const std::string&, int32_t, uint64_t);

  VsphereClient(std::unique_ptr<soapClient> api, Context ctx, std::string user);

  std::unique_ptr<soapClient> api_;
  Context ctx_;
  std::string user_;
  std::string sessionManager_;
  bool closed_ = false;
};

// The user name as the log-in uses it: DOMAIN\name becomes name@DOMAIN (split at
// the first backslash); a name without a backslash is unchanged.
std::string userConversion(const std::string& user);

// Logs in to server (port 0: 443 with ssl, 80 without). The password travels only in
// the Login request. Returns the session, or null and the error text.
std::pair<std::unique_ptr<VsphereClient>, std::string> NewClient(const Context& ctx,
                                                                 const std::string& server,
                                                                 const std::string& user,
                                                                 const std::string& password, uint32_t port,
                                                                 bool ssl);

// Logs out; a failure is only logged. Later calls do nothing.
void Close(VsphereClient& client);

// The changed areas of the disk deviceKey of snapshotId since lastChangeId ("*": every
// area in use), gathered page by page up to capacity bytes, in the server's order.
// Returns the list (possibly empty), or no list and the error text of any failed page;
// a page that does not move on (length 0 below the capacity, or negative) fails too.
std::pair<std::optional<std::vector<DiskChangeExtent>>, std::string> QueryChangedDiskAreas(
    VsphereClient& client, const std::string& vmMoId, const std::string& snapshotId,
    const std::string& lastChangeId, int32_t deviceKey, uint64_t capacity);

}  // namespace ferrow::vilib
