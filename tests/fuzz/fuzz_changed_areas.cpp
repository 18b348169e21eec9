// Changed-area answers of the vSphere session: the input is what the server answers
// to QueryChangedDiskAreas, page after page. The session's transport is replaced at
// the libcurl easy and multi interfaces (this program defines those functions, so the
// linker takes them instead of the shared library's); all above it, the SOAP answer parse
// and the paging, is the program's own, and so is the backup's narrowing of the
// areas to the allocated blocks that follows.
//
// Input: a first line with the disk capacity in bytes, then the answers separated by
// form feeds; an answer that starts with "500\n" comes with HTTP status 500, the
// others with 200. Once the answers run out, the connection fails.
//
// Invariants: a list or an error text, never both; the pages asked for start at 0, go
// strictly up and stay below the capacity; no more pages are asked for than answered,
// plus one; a list comes back only when the last answer holds no page or its page
// reaches the capacity (an answer that ends short of it is no list); no more areas
// come back than the answers hold changedArea elements; and
// areas in range join into areas in order that hold every answered one and count
// no byte twice, which narrow to areas in order inside both lists.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <charconv>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backup/common/areas.h"
#include "fuzz_support.h"
#include "vilib/soap.h"
#include "vilib/vilib.h"

using fuzzsupport::Check;
using ferrow::backup::DiskChangeExtent;

namespace {

struct fakeHandle {
  curl_write_callback write = nullptr;
  void* writeData = nullptr;
  const char* postFields = nullptr;
  long postSize = -1;
  char* errorBuffer = nullptr;
  long status = 0;
};

// The server's side of the exchange.
struct server {
  std::vector<std::string_view> answers;
  size_t next = 0;
  std::vector<std::string> requests;

  void Script(std::vector<std::string_view> a) {
    answers = std::move(a);
    next = 0;
    requests.clear();
  }
} g_server;

constexpr std::string_view kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><soapenv:Envelope "
    "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body>";
constexpr std::string_view kTail = "</soapenv:Body></soapenv:Envelope>";

std::string answer(std::string_view method, std::string_view inner) {
  return std::string(kHead) + "<" + std::string(method) + "Response xmlns=\"urn:vim25\">" + std::string(inner) +
         "</" + std::string(method) + "Response>" + std::string(kTail);
}

// The session every input is asked through, logged in once.
ferrow::vilib::VsphereClient& session() {
  static std::unique_ptr<ferrow::vilib::VsphereClient> client = [] {
    const std::string content = answer(
        "RetrieveServiceContent",
        "<returnval><sessionManager type=\"SessionManager\">SessionManager</sessionManager>"
        "<about><fullName>Fuzz vCenter</fullName></about></returnval>");
    const std::string login = answer("Login", "<returnval><key>k</key></returnval>");
    const std::string now = answer("CurrentTime", "<returnval>2024-01-01T00:00:00Z</returnval>");
    g_server.Script({content, login, now});
    auto [c, err] = ferrow::vilib::NewClient({}, "vc.fuzz", "user", "password", 0, true);
    g_server.Script({});
    if (!c) fuzzsupport::Fail("the session could not log in");
    return std::move(c);
  }();
  return *client;
}

// The startOffset of a request, or -1.
int64_t startOffset(const std::string& request) {
  const std::string_view open = "<startOffset>";
  auto at = request.find(open);
  if (at == std::string::npos) return -1;
  const char* p = request.data() + at + open.size();
  int64_t v = -1;
  std::from_chars(p, request.data() + request.size(), v);
  return v;
}

size_t count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// Areas that are each in range, with ascending, non-overlapping starts.
bool inOrder(const std::vector<DiskChangeExtent>& areas) {
  int64_t end = 0;
  for (const auto& a : areas) {
    int64_t e = 0;
    if (a.Start < 0 || a.Length < 0 || __builtin_add_overflow(a.Start, a.Length, &e)) return false;
    if (a.Length == 0) continue;
    if (a.Start < end) return false;
    end = e;
  }
  return true;
}

bool inside(const DiskChangeExtent& x, const std::vector<DiskChangeExtent>& areas) {
  for (const auto& a : areas) {
    if (x.Start >= a.Start && x.Start + x.Length <= a.Start + a.Length) return true;
  }
  return false;
}

// The length of the page in a QueryChangedDiskAreas answer, read as the session
// reads it; false when the answer holds no page with a length.
bool pageLength(std::string_view body, int64_t& length) {
  if (body.starts_with("500\n")) body.remove_prefix(4);
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) return false;
  using ferrow::vilib::childByLocalName;
  pugi::xml_node first = childByLocalName(childByLocalName(doc, "Envelope"), "Body").first_child();
  while (first && first.type() != pugi::node_element) first = first.next_sibling();
  std::string_view t = childByLocalName(childByLocalName(first, "returnval"), "length").text().get();
  auto blank = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
  while (!t.empty() && blank(t.front())) t.remove_prefix(1);
  while (!t.empty() && blank(t.back())) t.remove_suffix(1);
  if (t.empty()) return false;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), length);
  return ec == std::errc() && end == t.data() + t.size();
}

}  // namespace

extern "C" {

// The two variadic functions keep libcurl's signatures, whose last named parameter
// is an enumeration of int size, which argument promotion leaves as it is.
#pragma clang diagnostic ignored "-Wvarargs"

CURL* curl_easy_init(void) { return reinterpret_cast<CURL*>(new fakeHandle); }

void curl_easy_cleanup(CURL* curl) { delete reinterpret_cast<fakeHandle*>(curl); }

CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  auto* h = reinterpret_cast<fakeHandle*>(curl);
  va_list ap;
  va_start(ap, option);
  switch (option) {
    case CURLOPT_WRITEFUNCTION: h->write = va_arg(ap, curl_write_callback); break;
    case CURLOPT_WRITEDATA: h->writeData = va_arg(ap, void*); break;
    case CURLOPT_POSTFIELDS: h->postFields = va_arg(ap, const char*); break;
    case CURLOPT_POSTFIELDSIZE: h->postSize = va_arg(ap, long); break;
    case CURLOPT_ERRORBUFFER: h->errorBuffer = va_arg(ap, char*); break;
    default: break;
  }
  va_end(ap);
  return CURLE_OK;
}

CURLcode curl_easy_perform(CURL* curl) {
  auto* h = reinterpret_cast<fakeHandle*>(curl);
  Check(h->postFields != nullptr && h->postSize >= 0, "every request has a body");
  g_server.requests.emplace_back(h->postFields, static_cast<size_t>(h->postSize));
  if (g_server.next >= g_server.answers.size()) {
    if (h->errorBuffer) std::strcpy(h->errorBuffer, "Connection refused");
    return CURLE_COULDNT_CONNECT;
  }
  std::string_view body = g_server.answers[g_server.next++];
  h->status = 200;
  if (body.starts_with("500\n")) {
    h->status = 500;
    body.remove_prefix(4);
  }
  // The answer arrives in two pieces, as it may over the network.
  const size_t half = body.size() / 2;
  for (std::string_view piece : {body.substr(0, half), body.substr(half)}) {
    if (piece.empty()) continue;
    std::string copy(piece);
    if (h->write(copy.data(), 1, copy.size(), h->writeData) != copy.size()) return CURLE_WRITE_ERROR;
  }
  return CURLE_OK;
}

CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  auto* h = reinterpret_cast<fakeHandle*>(curl);
  va_list ap;
  va_start(ap, info);
  if (info == CURLINFO_RESPONSE_CODE) *va_arg(ap, long*) = h->status;
  va_end(ap);
  return CURLE_OK;
}

// The multi interface runs the one added handle to its end in one perform.
struct fakeMulti {
  CURL* easy = nullptr;
  CURLMsg msg{};
  bool pending = false;
};

CURLM* curl_multi_init(void) { return reinterpret_cast<CURLM*>(new fakeMulti); }

CURLMcode curl_multi_cleanup(CURLM* multi) {
  delete reinterpret_cast<fakeMulti*>(multi);
  return CURLM_OK;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* curl) {
  reinterpret_cast<fakeMulti*>(multi)->easy = curl;
  return CURLM_OK;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL*) {
  auto* m = reinterpret_cast<fakeMulti*>(multi);
  m->easy = nullptr;
  m->pending = false;
  return CURLM_OK;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  auto* m = reinterpret_cast<fakeMulti*>(multi);
  *running = 0;
  if (!m->easy) return CURLM_OK;
  m->msg = CURLMsg{};
  m->msg.msg = CURLMSG_DONE;
  m->msg.easy_handle = m->easy;
  m->msg.data.result = curl_easy_perform(m->easy);
  m->pending = true;
  return CURLM_OK;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
  auto* m = reinterpret_cast<fakeMulti*>(multi);
  *left = 0;
  if (!m->pending) return nullptr;
  m->pending = false;
  return &m->msg;
}

CURLMcode curl_multi_poll(CURLM*, struct curl_waitfd*, unsigned int, int, int* numfds) {
  if (numfds) *numfds = 0;
  return CURLM_OK;
}

CURLMcode curl_multi_wakeup(CURLM*) { return CURLM_OK; }

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::QuietLog();
  ferrow::vilib::VsphereClient& client = session();

  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto eol = input.find('\n');
  std::string_view first = input.substr(0, eol);
  uint64_t capacity = 1 << 20;
  std::from_chars(first.data(), first.data() + first.size(), capacity);
  std::vector<std::string_view> answers;
  for (std::string_view rest = eol == std::string_view::npos ? "" : input.substr(eol + 1);;) {
    auto ff = rest.find('\f');
    answers.push_back(rest.substr(0, ff));
    if (ff == std::string_view::npos) break;
    rest.remove_prefix(ff + 1);
  }
  g_server.Script(answers);
  // The answers point into the input, which is gone after this call.
  struct forget {
    ~forget() { g_server.Script({}); }
  } forgetAnswers;

  auto [areas, err] = ferrow::vilib::QueryChangedDiskAreas(client, "vm-1", "snapshot-1", "52 a1/7", 2000, capacity);
  Check(areas.has_value() == err.empty(), "a list or an error text, never both or neither");

  const auto& asked = g_server.requests;
  Check(!asked.empty() && asked.size() <= answers.size() + 1, "pages asked for: at least one, at most one unanswered");
  const int64_t cap = static_cast<int64_t>(capacity);
  for (size_t i = 0; i < asked.size(); i++) {
    const int64_t offset = startOffset(asked[i]);
    if (i == 0) {
      Check(offset == 0, "the first page is asked for at offset 0");
    } else {
      Check(offset > startOffset(asked[i - 1]), "each next page is asked for further on");
      Check(offset < cap, "no page is asked for at or beyond the capacity");
    }
  }
  if (!areas) return 0;
  // Every page was answered; the last one ended the paging.
  int64_t lastLength = 0;
  if (pageLength(answers[asked.size() - 1], lastLength)) {
    int64_t end = 0;
    if (__builtin_add_overflow(startOffset(asked.back()), lastLength, &end)) end = INT64_MAX;
    Check(end >= cap, "a list comes back only when its last page reaches the capacity");
  }
  Check(areas->size() <= count(input, "changedArea"), "every area comes from a changedArea element");

  // The backup takes an answer whose areas fit the disk, joins those that
  // overlap, and narrows them to the disk's allocated blocks.
  const std::vector<DiskChangeExtent> answered = ferrow::backup::areasFromQuery(*areas);
  if (!ferrow::backup::checkAreas(answered, capacity).empty()) return 0;
  const std::vector<DiskChangeExtent> changed = ferrow::backup::mergeAreas(answered);
  Check(inOrder(changed), "joined areas are in order and do not overlap");
  Check(ferrow::backup::getChangedBytes(changed) <= capacity, "joined areas count no byte twice");
  for (const auto& a : answered) Check(inside(a, changed), "every answered area lies inside a joined one");
  const std::vector<DiskChangeExtent> allocated = {{0, 65536}, {1 << 20, 1 << 20}, {4 << 20, 65536}};
  auto [narrowed, narrowErr] = ferrow::backup::getAllocatedChangedAreas(changed, allocated);
  Check(!narrowErr, "joined areas narrow without an error");
  int64_t end = 0;
  for (const auto& a : narrowed) {
    Check(a.Length > 0, "a narrowed area is not empty");
    Check(a.Start >= end, "narrowed areas are in order and do not overlap");
    Check(inside(a, changed) && inside(a, allocated), "a narrowed area lies inside a changed and an allocated area");
    end = a.Start + a.Length;
  }
  return 0;
}

}  // extern "C"
