#pragma once
// Delivery of the job status document and of log records to the status service
// on the local host: one POST per message, on a client of its own, no retry.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "backup/status/status.h"
#include "err/err.h"

namespace ferrow::backup {

// Time limit of one whole exchange (connect, TLS, request and answer). Every task
// that reports waits for the document's lock while a message is in flight, so a
// stalled service must not hold the job up for longer than this.
constexpr std::chrono::seconds STATUS_POST_TIMEOUT{60};
// Once the job's cancellation is raised the job is ending: every post but the one
// of the final state waits at most this long (one already under way included),
// so that a stalled service cannot hold the end of the job for minutes.
constexpr std::chrono::seconds STATUS_POST_TIMEOUT_CANCELLED{5};

// Of an answer only its status decides; an answer below 400 is closed unread, and
// of a failed one at most this many bytes are read, for its log line.
constexpr size_t STATUS_ANSWER_SHOWN = 16 * 1024;

// Plain HTTP port used for the server name "localhost", HTTPS port for any other.
constexpr int STATUS_HTTP_PORT = 8080;
constexpr int STATUS_HTTPS_PORT = 8098;

// Posts content (a log record's JSON) or, without content, the document itself.
// The caller holds doc.mutex. Returns null when the answer's status is below 400,
// else E_statusPost (or E_jsonEncoding when the document cannot be encoded).
// finalState: the post of the job's final state, which keeps the whole time limit
// after doc.cancel is raised.
err::Err updateStatus(const backupStatus& doc, const std::optional<std::string>& content = std::nullopt,
                      bool finalState = false);

// Posts {"log":message,"level":level}. Takes no lock: the caller holds doc.mutex.
err::Err sendLog(const backupStatus& doc, const std::string& message, uint32_t level);

// A value as one path segment: letters, digits and "-._~" as they are, every
// other byte as "%XX" (and the dots of a segment "." or ".." too), so that no
// value can change which resource is addressed.
std::string escapePathSegment(const std::string& value);

// Tests only: the host and the ports used in place of localhost:8080/8098
// (the scheme and the verification of certificates stay as they are), and
// shorter time limits. Reset restores them.
void SetDeliveryEndpointForTest(const std::string& host, int httpPort, int httpsPort);
void SetDeliveryTimeoutForTest(std::chrono::milliseconds limit,
                               std::chrono::milliseconds cancelledLimit = STATUS_POST_TIMEOUT_CANCELLED);
void ResetDeliveryForTest();

}  // namespace ferrow::backup
