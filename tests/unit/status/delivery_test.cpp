// Delivery of status messages to the lab's status service over real HTTP and HTTPS.
#include "backup/status/delivery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/status/status.h"
#include "err/err.h"
#include "status_fixture.h"

using ferrow::backup::escapePathSegment;
using ferrow::backup::sendLog;
using ferrow::backup::updateStatus;
using ferrow::err::E_statusPost;
using testing::HasSubstr;
using testing::StartsWith;

namespace statustest {
namespace {

TEST(EscapePathSegment, KeepsUnreservedAndEncodesTheRest) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a/b", "a%2Fb"},
      {"?#%", "%3F%23%25"},
      {"a b+c", "a%20b%2Bc"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"...", "..."},
      {"a..b", "a..b"},
      {"\xC3\xA9\x01", "%C3%A9%01"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapePathSegment(c.in), c.out) << c.in;
}

class Delivery : public StatusServiceTest {
 protected:
  std::string HttpUrl(const std::string& rest) {
    return "http://localhost:" + std::to_string(svc_->HttpPort()) + rest;
  }
  // No log line may show the deciphered session id.
  void ExpectSessionHidden() {
    for (const auto& l : LogLines()) EXPECT_THAT(l, testing::Not(HasSubstr(kSession))) << l;
  }
};

// One log record makes exactly one POST to /vmbackupstatus/<server>/<session>/<vm> with a
// {"log","level"} body and the JSON and token headers. The logged URL shows the session as ******.
TEST_F(Delivery, LogRecordGoesToTheStatusPathWithItsHeaders) {
  auto doc = NewDoc({});
  ASSERT_EQ(sendLog(*doc, "abc", 0), nullptr);

  auto reqs = svc_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["scheme"], "http");
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["path"], "/vmbackupstatus/localhost/" + kSession + "/" + kVm);
  EXPECT_EQ(reqs[0]["body"], R"({"log":"abc","level":0})");
  const auto& h = reqs[0]["headers"];
  EXPECT_EQ(h["Content-Type"], "application/json");
  EXPECT_EQ(h["Accept"], "application/json");
  EXPECT_EQ(h["x-kelpraproxy-apitoken"], "token-1");
  // These two headers must be missing from what the service received. Being empty is not enough.
  EXPECT_FALSE(h.contains("Accept-Encoding"));
  EXPECT_FALSE(h.contains("Expect"));

  // The whole log is exactly two lines: the URL with the session masked, then the success line.
  EXPECT_EQ(LogLines(), (std::vector<std::string>{
                            "[I] URL for status update = " + HttpUrl("/vmbackupstatus/localhost/******/" + kVm),
                            "[I] Successfully updated the status to microservice"}));
  ExpectSessionHidden();
}

TEST_F(Delivery, TokenHeaderIsSentEmptyWhenTheTokenIsUnsetOrEmpty) {
  auto doc = NewDoc({});
  // A value of blanks alone is no value either; the header still goes out.
  for (std::optional<std::string> token : {std::optional<std::string>(), std::optional<std::string>(""),
                                           std::optional<std::string>(" "), std::optional<std::string>(" \t ")}) {
    SetEnv("API_TOKEN", token);
    ASSERT_EQ(sendLog(*doc, "x", 0), nullptr);
  }
  auto reqs = svc_->Requests();
  // Four token values give four requests. An unusable token still sends, and each request carries
  // the header with an empty value.
  ASSERT_EQ(reqs.size(), 4u);
  for (const auto& r : reqs) {
    ASSERT_TRUE(r["headers"].contains("x-kelpraproxy-apitoken"));
    EXPECT_EQ(r["headers"]["x-kelpraproxy-apitoken"], "");
  }
}

// A token with CR LF is refused before any connection. updateStatus returns E_statusPost, the
// service records nothing and no success line appears.
TEST_F(Delivery, TokenThatCannotTravelInAHeaderSendsNothing) {
  SetEnv("API_TOKEN", "t\r\nX-Injected: 1");
  auto doc = NewDoc({});
  EXPECT_EQ(updateStatus(*doc), E_statusPost);
  EXPECT_TRUE(svc_->Requests().empty());
  for (const auto& l : LogLines()) EXPECT_THAT(l, testing::Not(HasSubstr("Successfully"))) << l;
}

// Answers from 200 to 399, 302 included, count as delivered. Answers of 400 and above return
// E_statusPost and log the answer body with the session masked, so "answer 404 for <session>" is
// logged as "answer 404 for ******".
TEST_F(Delivery, AnswerBelow400IsDeliveredOtherwiseTheBodyIsLogged) {
  struct Case {
    int status;
    bool delivered;
  } cases[] = {{200, true}, {204, true}, {302, true}, {399, true}, {400, false}, {404, false}, {500, false}};
  auto doc = NewDoc({});
  for (const auto& c : cases) {
    mem_->Clear();
    svc_->Control(R"({"status":)" + std::to_string(c.status) + R"(,"body":"answer )" + std::to_string(c.status) +
                  R"( for )" + kSession + R"("})");
    ferrow::err::Err e = updateStatus(*doc);
    if (c.delivered) {
      EXPECT_EQ(e, nullptr) << c.status;
      EXPECT_TRUE(Logged("[I] Successfully updated the status to microservice")) << c.status;
    } else {
      EXPECT_EQ(e, E_statusPost) << c.status;
      EXPECT_TRUE(Logged("[I] Failed to update status to microservice answer " + std::to_string(c.status) +
                         " for ******"))
          << mem_->Text();
    }
  }
  // Seven cases give seven requests, so each updateStatus sends one request and the 302 answer
  // brings no second one.
  EXPECT_EQ(svc_->Requests().size(), std::size(cases));
  ExpectSessionHidden();
}

// Only the answer's status decides: a delivered answer is left unread, of a failed
// one only the start is read and logged, on one line, however much the service sends.
TEST_F(Delivery, AnswersAreReadOnlyAsFarAsTheLogLineNeeds) {
  // control is the service's next answer and logged is the last log line the post must leave.
  // bodyBytes asks for a 64 MiB body.
  struct Case {
    std::string control;
    bool delivered;
    std::string logged;
  } cases[] = {
      {R"({"status":200,"bodyBytes":67108864})", true, "Successfully updated the status to microservice"},
      {R"({"status":500,"bodyBytes":67108864})", false,
       "Failed to update status to microservice " + std::string(ferrow::backup::STATUS_ANSWER_SHOWN, 'x') + "..."},
      {R"({"status":500,"body":"no\nFORGED LINE\u001b[2J"})", false,
       "Failed to update status to microservice no\\nFORGED LINE\\x1b[2J"},
  };
  auto doc = NewDoc({});
  for (const auto& c : cases) {
    mem_->Clear();
    svc_->Control(c.control);
    EXPECT_EQ(updateStatus(*doc), c.delivered ? nullptr : E_statusPost) << c.control;
    EXPECT_EQ(LogLines().back(), "[I] " + c.logged) << c.control;
  }
}

// An unset or empty server name fails before any URL is logged. The single line is the error, and
// no request is sent.
TEST_F(Delivery, UnsetOrEmptyServerNameFailsWithItsErrorLine) {
  auto doc = NewDoc({});
  for (std::optional<std::string> server : {std::optional<std::string>(), std::optional<std::string>("")}) {
    mem_->Clear();
    SetEnv("TAMSEL_RABBITMQ_SERVER", server);
    EXPECT_EQ(updateStatus(*doc), E_statusPost);
    EXPECT_EQ(LogLines(), std::vector<std::string>{"[E] HELVOR Server could not be connected."});
  }
  EXPECT_TRUE(svc_->Requests().empty());
}

// The ciphertext in userSessionId is deciphered when posting. If it is not base64, was enciphered
// with another key, is empty, or the key file is empty, the post returns E_statusPost and sends
// nothing.
TEST_F(Delivery, UndecipherableSessionFailsSilently) {
  auto doc = NewDoc({});
  struct Case {
    const char* why;
    std::string cipher;
    std::string keyFileText;
  } cases[] = {
      {"not base64", "not base64!", kKey},
      {"enciphered with another key", Encipher("another key of 27 characters", kSession), kKey},
      {"empty", "", kKey},
      {"no usable key", Encipher(kKey, kSession), ""},
  };
  for (const auto& c : cases) {
    // The key file is rewritten per case. The last case leaves the ciphertext valid under kKey but
    // gives an empty key file.
    testsupport::WriteFile(tmp_.file("ferrow.key"), c.keyFileText);
    mem_->Clear();
    doc->userSessionId = c.cipher;
    EXPECT_EQ(updateStatus(*doc), E_statusPost) << c.why;
    for (const auto& l : LogLines()) {
      // No line may mention status or be at info level, which rules out both the URL line and the
      // failure line.
      EXPECT_THAT(l, testing::Not(HasSubstr("status"))) << c.why << ": " << l;
      EXPECT_THAT(l, testing::Not(StartsWith("[I]"))) << c.why << ": " << l;
    }
  }
  EXPECT_TRUE(svc_->Requests().empty());
}

TEST_F(Delivery, OtherServerNameUsesHttpsAndRefusesAnUntrustedCertificate) {
  // "LOCALHOST" is not exactly "localhost": HTTPS, and the lab's test CA is not
  // among the system's trusted roots.
  SetEnv("TAMSEL_RABBITMQ_SERVER", "LOCALHOST");
  auto doc = NewDoc({});
  EXPECT_EQ(updateStatus(*doc), E_statusPost);
  // The URL's host stays localhost on the HTTPS port, while the path keeps LOCALHOST as given.
  std::string url = "https://localhost:" + std::to_string(svc_->HttpsPort()) + "/vmbackupstatus/LOCALHOST/******/" + kVm;
  EXPECT_TRUE(Logged("[I] URL for status update = " + url)) << mem_->Text();
  // The failure line quotes the method and URL, then the transport error. The service records
  // nothing because the handshake fails.
  EXPECT_THAT(mem_->Text(), HasSubstr("[I] Failed to update status to microservice Post \"" + url + "\": "));
  EXPECT_TRUE(svc_->Requests().empty());
  ExpectSessionHidden();
}

// Runs only through tests/e2e/status/trusted_https.sh, which trusts the lab's CA
// in a private mount namespace.
TEST_F(Delivery, DISABLED_TrustedHttpsIsDelivered) {
  // A server name other than "localhost" selects HTTPS, and the path carries that name.
  SetEnv("TAMSEL_RABBITMQ_SERVER", "helvor-server.local");
  auto doc = NewDoc({});
  ASSERT_EQ(sendLog(*doc, "over tls", 0), nullptr) << mem_->Text();
  auto reqs = svc_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["scheme"], "https");
  EXPECT_EQ(reqs[0]["path"], "/vmbackupstatus/helvor-server.local/" + kSession + "/" + kVm);
  EXPECT_EQ(reqs[0]["body"], R"({"log":"over tls","level":0})");
  EXPECT_EQ(reqs[0]["headers"]["x-kelpraproxy-apitoken"], "token-1");
}

TEST_F(Delivery, ProxyFromTheEnvironmentIsIgnored) {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    SetEnv(name, "http://127.0.0.1:9");
  }
  SetEnv("no_proxy", std::nullopt);
  SetEnv("NO_PROXY", std::nullopt);
  auto doc = NewDoc({});
  EXPECT_EQ(updateStatus(*doc), nullptr) << mem_->Text();
  EXPECT_EQ(svc_->Requests().size(), 1u);
}

TEST_F(Delivery, TransportFailuresAreLoggedAndFail) {
  // The limit is cut to 300 ms, so a 5 s stall times out quickly. "imed out" matches either
  // capitalisation.
  ferrow::backup::SetDeliveryTimeoutForTest(std::chrono::milliseconds(300));
  struct Case {
    const char* control;
    const char* why;
    // recorded is a running total, since requests are not cleared between cases, so each case adds
    // one request. A closed connection needs no particular error text.
    size_t recorded;
  } cases[] = {
      {R"({"stall": 5})", "imed out", 1},
      {R"({"close": true})", "", 2},
  };
  auto doc = NewDoc({});
  for (const auto& c : cases) {
    mem_->Clear();
    svc_->Control(c.control);
    EXPECT_EQ(updateStatus(*doc), E_statusPost) << c.control;
    std::string prefix = "[I] Failed to update status to microservice Post \"" +
                         HttpUrl("/vmbackupstatus/localhost/******/" + kVm) + "\": ";
    EXPECT_THAT(mem_->Text(), HasSubstr(prefix)) << c.control;
    EXPECT_THAT(mem_->Text(), HasSubstr(c.why)) << c.control;
    EXPECT_EQ(svc_->Requests().size(), c.recorded);
  }
  // Nobody listening at all.
  mem_->Clear();
  // The port is read before the service is destroyed and is then given for both schemes.
  int port = svc_->HttpPort();
  svc_.reset();
  ferrow::backup::SetDeliveryEndpointForTest("localhost", port, port);
  EXPECT_EQ(updateStatus(*doc), E_statusPost);
  EXPECT_THAT(mem_->Text(), HasSubstr("[I] Failed to update status to microservice Post \""));
}

// "a/b?c#d%e f" becomes a%2Fb%3Fc%23d%25e%20f. "../vm/2" becomes ..%2Fvm%2F2, keeping its dots
// because the segment is not exactly "..".
TEST_F(Delivery, PathValuesAreAddressedAsOneSegmentEach) {
  auto doc = NewDoc({});
  const std::string session = "a/b?c#d%e f";
  doc->userSessionId = Encipher(kKey, session);
  doc->vmMonitorId = "../vm/2";
  ASSERT_EQ(updateStatus(*doc), nullptr) << mem_->Text();
  auto reqs = svc_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/vmbackupstatus/localhost/a%2Fb%3Fc%23d%25e%20f/..%2Fvm%2F2");
  EXPECT_TRUE(Logged("[I] URL for status update = " + HttpUrl("/vmbackupstatus/localhost/******/..%2Fvm%2F2")));
  for (const auto& l : LogLines()) EXPECT_THAT(l, testing::Not(HasSubstr("a%2Fb"))) << l;

  // Dot segments would otherwise be folded away with the segment before them.
  doc->userSessionId = Encipher(kKey, ".");
  doc->vmMonitorId = "..";
  ASSERT_EQ(updateStatus(*doc), nullptr) << mem_->Text();
  reqs = svc_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // A lone "." and ".." are fully encoded as %2E and %2E%2E.
  EXPECT_EQ(reqs[1]["path"], "/vmbackupstatus/localhost/%2E/%2E%2E");
}

}  // namespace
}  // namespace statustest
