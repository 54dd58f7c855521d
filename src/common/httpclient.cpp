/*
 * Performs single HTTP and HTTPS requests with libcurl. Do validates the request and builds a
 * Transfer, which every curl callback reaches through its data pointer: onOpenSocket vets each
 * address under refuse_local_targets, onHeader and onBody fill the Response and enforce the body
 * cap, and onProgress aborts once the Ctx is done. perform drives the easy handle on a private
 * multi handle whose wait is woken by the Ctx's stop token. Do then turns the curl result,
 * together with the flags the callbacks left in Transfer, into a Response, or into an Error whose
 * text names the method and the credential-free URL.
 */
#include "common/httpclient.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <stop_token>

#include "common/error.h"
#include "common/displaytext.h"
#include "common/strings.h"
#include "common/version.h"

namespace brx::http {

namespace {

void globalInit() {
  static std::once_flag once;
  // call_once runs the lambda again on a later call if it threw, so a failed global init is
  // reported each time rather than remembered as done.
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw Error("http: curl_global_init failed");
  });
}

// The URL as error messages show it: never with a user name or password in it.
std::string redactURL(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  // A URL that cannot be parsed comes back unchanged. So does one without a user part, because the
  // USER lookup below fails for it.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return url;
  char* user = nullptr;
  if (curl_url_get(u.get(), CURLUPART_USER, &user, 0) != CURLUE_OK) return url;
  curl_free(user);
  curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK) return "(url)";
  std::string s(out);
  curl_free(out);
  return s;
}

bool validMethod(std::string_view m) {
  // Only upper-case ASCII letters are allowed, so "get" and "M-SEARCH" are both rejected and no
  // space or line break can enter the request line.
  return !m.empty() && std::all_of(m.begin(), m.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// A CR or LF in a URL or header would start a new header line in the request.
bool validHeaderText(std::string_view s) { return s.find_first_of("\r\n", 0) == std::string_view::npos; }

// Per-request state shared by Do and the curl callbacks. It lives on Do's stack, which outlasts
// perform, so its raw pointers stay valid in every callback.
struct Transfer {
  const Request* req = nullptr;
  const Ctx* ctx = nullptr;
  Response resp;
  bool over_cap = false;
  std::string refused;  // why the last connection was not made, under refuse_local_targets
};

// An address as 16 bytes, IPv4 ones in their IPv4-mapped form, so one comparison serves both.
using Addr16 = std::array<unsigned char, 16>;
std::optional<Addr16> addr16(const sockaddr* sa) {
  Addr16 a{};
  if (!sa) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    a[10] = a[11] = 0xff;
    std::memcpy(&a[12], &in->sin_addr, 4);
    return a;
  }
  if (sa->sa_family == AF_INET6) {
    std::memcpy(a.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return a;
  }
  return std::nullopt;
}

bool isMappedV4(const Addr16& a) {
  static constexpr unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.data(), kPrefix, 12) == 0;
}

std::string addrText(const Addr16& a) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (isMappedV4(a)) inet_ntop(AF_INET, &a[12], buf, sizeof buf);
  else inet_ntop(AF_INET6, a.data(), buf, sizeof buf);
  return buf;
}

// Whether a is assigned to one of this machine's interfaces (in this network namespace),
// read afresh for every connection: addresses come and go.
bool ownAddress(const Addr16& a) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return true;  // unknown counts as ours: refused, never let through
  bool found = false;
  // Interfaces without an address, or with a non-internet family, give nullopt and are skipped.
  for (ifaddrs* i = list; i && !found; i = i->ifa_next)
    if (auto own = addr16(i->ifa_addr)) found = *own == a;
  freeifaddrs(list);
  return found;
}

curl_socket_t onOpenSocket(void* p, curlsocktype purpose, curl_sockaddr* target) {
  auto* t = static_cast<Transfer*>(p);
  // Only sockets for actual connections are checked. Each address curl tries, including those
  // reached after a redirect, passes through here.
  if (purpose == CURLSOCKTYPE_IPCXN && t->req->refuse_local_targets) {
    if (auto why = LocalTargetProblem(&target->addr)) {
      t->refused = *why;
      // Returning CURL_SOCKET_BAD fails this connection attempt. refused keeps the reason so Do
      // can report it instead of curl's generic connect error.
      return CURL_SOCKET_BAD;
    }
  }
  // SOCK_CLOEXEC keeps the socket out of programs started while the transfer runs.
  return ::socket(target->family, target->socktype | SOCK_CLOEXEC, target->protocol);
}

size_t onBody(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t len = size * n;
  // min keeps the subtraction from wrapping once the body already holds max_body bytes. Example:
  // with max_body 10, a body of 8 and a piece of 5, room is 2. With truncate_body the 2 bytes are
  // kept and truncated is set; otherwise over_cap is set.
  size_t room = t->req->max_body - std::min(t->req->max_body, t->resp.body.size());
  if (len <= room) {
    t->resp.body.append(data, len);
    return len;
  }
  if (t->req->truncate_body) {
    t->resp.body.append(data, room);
    t->resp.truncated = true;
  } else {
    t->over_cap = true;
  }
  // curl then ends with CURLE_WRITE_ERROR, which Do turns back into success when truncated is set.
  return 0;  // stops the transfer
}

size_t onHeader(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t len = size * n;
  std::string_view line = TrimSpace(std::string_view(data, len));
  if (line.starts_with("HTTP/")) {
    // A new response (a redirect hop or an interim 1xx): its headers replace the last ones.
    t->resp.headers.Clear();
    t->resp.reason.clear();
    // "HTTP/1.1 404 Not Found" gives the reason "Not Found". "HTTP/2 200" has no second space and
    // leaves the reason empty.
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto sp2 = line.find(' ', sp + 1);
      if (sp2 != std::string_view::npos) t->resp.reason = std::string(TrimSpace(line.substr(sp2 + 1)));
    }
    return len;
  }
  // The blank line that ends the headers trims to empty and has no colon, so it is ignored. A
  // colon at position 0 would mean a field without a name and is skipped.
  auto colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0)
    t->resp.headers.Add(std::string(TrimSpace(line.substr(0, colon))), std::string(TrimSpace(line.substr(colon + 1))));
  return len;
}

int onProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero return makes curl abort with CURLE_ABORTED_BY_CALLBACK.
  return static_cast<Transfer*>(p)->ctx->Done() ? 1 : 0;
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Runs the easy handle on a private multi handle so cancellation wakes the wait at once
// instead of at curl's next progress call.
CURLcode perform(const Ctx& ctx, CURL* e) {
  std::unique_ptr<CURLM, MultiDeleter> m(curl_multi_init());
  if (!m) throw Error("curl_multi_init failed");
  if (curl_multi_add_handle(m.get(), e) != CURLM_OK) throw Error("curl_multi_add_handle failed");
  CURLcode result = CURLE_OK;
  bool finished = false;
  {
    CURLM* raw = m.get();
    // If a stop was already requested, the callback runs at once. The inner scope unregisters it
    // before the easy handle is removed and the multi handle freed.
    std::stop_callback wake(ctx.Stop(), [raw] { curl_multi_wakeup(raw); });
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(raw, &running);
      if (mc != CURLM_OK) throw Error(curl_multi_strerror(mc));
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(raw, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          result = msg->data.result;
          finished = true;
        }
      }
      // running == 0 without a DONE message leaves finished false, which is reported below as
      // CURLE_GOT_NOTHING.
      if (finished || running == 0) break;
      if (ctx.Done()) {
        result = CURLE_ABORTED_BY_CALLBACK;
        finished = true;
        break;
      }
      int wait_ms = 200;
      // The wait never outlasts the deadline. With 50 ms left it is 51 ms, with 10 s left it stays
      // at 200 ms, and it is never below 1 ms.
      if (auto left = ctx.Remaining())
        wait_ms = int(std::clamp<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(*left).count() + 1, 1,
                                          wait_ms));
      mc = curl_multi_poll(raw, nullptr, 0, wait_ms, nullptr);
      if (mc != CURLM_OK) throw Error(curl_multi_strerror(mc));
    }
  }
  // Detaching the easy handle lets Do still read its info after the multi handle is freed.
  curl_multi_remove_handle(m.get(), e);
  if (!finished) result = CURLE_GOT_NOTHING;
  return result;
}

template <class T>
void setopt(CURL* e, CURLoption opt, T value) {
  CURLcode rc = curl_easy_setopt(e, opt, value);
  // The option appears only as its number; Do adds the method and URL in front.
  if (rc != CURLE_OK) throw Error(fmt::format("curl option {}: {}", int(opt), curl_easy_strerror(rc)));
}

}  // namespace

std::optional<std::string> LocalTargetProblem(const sockaddr* sa) {
  const auto a = addr16(sa);
  // A non-internet family, such as a Unix socket, is refused outright.
  if (!a) return std::string("not an internet address");
  const std::string shown = addrText(*a);
  const bool v4 = isMappedV4(*a);
  static constexpr Addr16 kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr Addr16 kAny6 = {};
  if (v4 ? (*a)[12] == 127 : *a == kLoopback6) return shown + " is a loopback address";
  if (v4 ? (*a)[12] == 0 : *a == kAny6) return shown + " is an unspecified address";
  if (v4 ? ((*a)[12] == 169 && (*a)[13] == 254) : ((*a)[0] == 0xfe && ((*a)[1] & 0xc0) == 0x80))
    return shown + " is a link-local address";
  // This check comes last because it reads the interface list, while the checks above need no
  // system call.
  if (ownAddress(*a)) return shown + " is an address of this machine";
  return std::nullopt;
}

std::optional<std::string> Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (EqualFoldASCII(k, name)) return v;
  return std::nullopt;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_)
    if (EqualFoldASCII(k, name)) out.push_back(v);
  return out;
}

std::string Response::StatusLine() const { return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason); }

Response Do(const Ctx& ctx, const Request& req) {
  // Built from the redacted URL, so no error text carries credentials.
  const std::string where = fmt::format("{} {}", req.method, redactURL(req.url));
  auto fail = [&](std::string_view why) -> Error { return Error(fmt::format("{}: {}", where, why)); };

  if (!validMethod(req.method)) throw fail("invalid method");
  // A NUL would silently shorten the URL, since curl receives it as a C string.
  if (!validHeaderText(req.url) || req.url.find('\0') != std::string::npos) throw fail("invalid URL");
  for (const auto& [k, v] : req.headers.All())
    if (k.empty() || !validHeaderText(k) || !validHeaderText(v) || k.find(':') != std::string::npos)
      throw fail("invalid header field");
  // Checked before any handle is made, so a finished Ctx costs no network work.
  if (ctx.Cancelled()) throw fail("cancelled");
  if (ctx.Expired()) throw fail("context deadline exceeded");

  globalInit();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) throw fail("curl_easy_init failed");
  CURL* e = easy.get();

  Transfer t;
  t.req = &req;
  t.ctx = &ctx;
  char errbuf[CURL_ERROR_SIZE] = {0};

  // Cut the time-out to the context's deadline; which of the two ended the request decides
  // the error text below.
  auto timeout = req.timeout;
  bool deadline_cut = false;
  if (auto left = ctx.Remaining()) {
    // The millisecond cast truncates, and the extra 1 ms keeps a deadline less than 1 ms away from
    // becoming 0, which curl reads as no time-out. Example: a 30 s timeout with 5 s left gives
    // 5001 ms and sets deadline_cut; a timeout of zero or less always takes the deadline.
    auto l = std::chrono::duration_cast<std::chrono::milliseconds>(*left) + std::chrono::milliseconds(1);
    if (timeout.count() <= 0 || l < timeout) {
      timeout = l;
      deadline_cut = true;
    }
  }

  std::unique_ptr<curl_slist, SlistDeleter> hdrs;
  auto addHeader = [&](const std::string& line) {
    // curl_slist_append returns the head of the list, which is the same pointer after the first
    // append. Releasing first keeps reset from freeing the list it is about to own again. On
    // failure it returns null, and the old list stays owned by hdrs.
    curl_slist* n = curl_slist_append(hdrs.get(), line.c_str());
    if (!n) throw fail("out of memory");
    (void)hdrs.release();
    hdrs.reset(n);
  };
  // An empty value is written as "Name;", curl's form for sending a header with no value; "Name:"
  // would remove the header instead.
  for (const auto& [k, v] : req.headers.All()) addHeader(v.empty() ? k + ";" : k + ": " + v);
  addHeader("Expect:");  // no 100-continue round trip for larger bodies

  try {
    setopt(e, CURLOPT_URL, req.url.c_str());
    // Redirect targets are limited to the same two schemes, and any other scheme surfaces as
    // CURLE_UNSUPPORTED_PROTOCOL.
    setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    setopt(e, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
    setopt(e, CURLOPT_MAXREDIRS, long(kMaxRedirects));
    // Stops curl from using signals, which matters when requests run on several threads.
    setopt(e, CURLOPT_NOSIGNAL, 1L);
    setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!req.ca_file.empty()) setopt(e, CURLOPT_CAINFO, req.ca_file.c_str());
    setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    setopt(e, CURLOPT_USERAGENT, (std::string("brx/") + kVersion).c_str());
    setopt(e, CURLOPT_HTTPHEADER, hdrs.get());
    setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    setopt(e, CURLOPT_WRITEDATA, &t);
    setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    setopt(e, CURLOPT_HEADERDATA, &t);
    setopt(e, CURLOPT_NOPROGRESS, 0L);
    setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
    setopt(e, CURLOPT_XFERINFODATA, &t);
    setopt(e, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    setopt(e, CURLOPT_OPENSOCKETDATA, &t);
    if (timeout.count() > 0) setopt(e, CURLOPT_TIMEOUT_MS, long(timeout.count()));
    // Lets curl fail early with CURLE_FILESIZE_EXCEEDED when the announced length exceeds the cap.
    // It is left unset when truncating, because the first bytes are wanted.
    if (!req.truncate_body) setopt(e, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(req.max_body));
    // Setting either field turns on Basic authentication, so a password with an empty user is
    // still sent.
    if (!req.basic_user.empty() || !req.basic_password.empty()) {
      setopt(e, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC));
      setopt(e, CURLOPT_USERNAME, req.basic_user.c_str());
      setopt(e, CURLOPT_PASSWORD, req.basic_password.c_str());
    }
    if (req.method == "HEAD") {
      setopt(e, CURLOPT_NOBODY, 1L);
    } else if (req.method == "POST") {
      setopt(e, CURLOPT_POST, 1L);
    } else if (req.method != "GET") {
      setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    // Any body, and every POST, goes through POSTFIELDS; a POST without a body gets an explicit
    // zero-length buffer.
    if (req.body || req.method == "POST") {
      // curl keeps the pointer for the whole transfer: it must point into req, never at a copy.
      static const char kEmpty[] = "";
      setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body ? req.body->size() : 0));
      setopt(e, CURLOPT_POSTFIELDS, req.body ? req.body->data() : kEmpty);
      // POSTFIELDS switches curl to POST, so a GET that carries a body gets its method name back
      // here.
      if (req.method == "GET") setopt(e, CURLOPT_CUSTOMREQUEST, "GET");
    }
  } catch (const Error& err) {
    // setopt errors get the same "<METHOD> <url>:" prefix as every other failure.
    throw fail(err.what());
  }

  CURLcode rc;
  try {
    rc = perform(ctx, e);
  } catch (const Error& err) {
    throw fail(err.what());
  }

  // A stop by onBody after keeping max_body bytes is the requested truncation, not a failure.
  if (rc == CURLE_WRITE_ERROR && t.resp.truncated) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    // The order of these checks decides the message: cancellation first, then a refused target,
    // then the deadline, then curl's own codes. A curl time-out that came from the deadline-cut
    // time-out is reported as the deadline.
    if (ctx.Cancelled()) throw fail("cancelled");
    if (!t.refused.empty()) throw fail("refused to connect: " + t.refused);
    if (ctx.Expired() || (rc == CURLE_OPERATION_TIMEDOUT && deadline_cut)) throw fail("context deadline exceeded");
    switch (rc) {
      case CURLE_WRITE_ERROR:
      case CURLE_FILESIZE_EXCEEDED:
        // FILESIZE_EXCEEDED comes from the announced length and over_cap from onBody. A write
        // error with neither falls through to the generic text.
        if (t.over_cap || rc == CURLE_FILESIZE_EXCEEDED)
          throw fail(fmt::format("response body exceeds {} bytes", req.max_body));
        break;
      case CURLE_OPERATION_TIMEDOUT:
        throw fail(fmt::format("timed out after {}", FormatDuration(timeout)));
      case CURLE_TOO_MANY_REDIRECTS:
        throw fail(fmt::format("stopped after {} redirects", kMaxRedirects));
      // For example, a redirect to a scheme other than http or https.
      case CURLE_UNSUPPORTED_PROTOCOL:
        throw fail(fmt::format("protocol not allowed (http and https only): {}",
                               errbuf[0] ? errbuf : curl_easy_strerror(rc)));
      default:
        break;
    }
    // errbuf holds curl's detailed message when curl wrote one.
    throw fail(errbuf[0] ? errbuf : curl_easy_strerror(rc));
  }

  long status = 0;
  // status stays 0 if curl recorded no response code.
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  t.resp.status = int(status);
  char* eff = nullptr;
  // The effective URL is redacted like the request URL, because a redirect target may carry
  // credentials.
  if (curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) t.resp.url = redactURL(eff);
  return std::move(t.resp);
}

Response Get(const Ctx& ctx, const std::string& url, std::chrono::milliseconds timeout) {
  Request r;
  r.url = url;
  r.timeout = timeout;
  return Do(ctx, r);
}

Response Post(const Ctx& ctx, const std::string& url, std::string body, const std::string& content_type,
              std::chrono::milliseconds timeout) {
  Request r;
  r.method = "POST";
  r.url = url;
  r.body = std::move(body);
  r.timeout = timeout;
  // Content-Type is added only when given, so an empty content_type sends none.
  if (!content_type.empty()) r.headers.Add("Content-Type", content_type);
  return Do(ctx, r);
}

}  // namespace brx::http
