/*
 * Sends HTTP requests and returns the answer, either with its whole body or with the body passed
 * piece by piece to a sink. perform chooses the way: a URL that loopback_peer recognises goes over
 * the client's own LoopbackConnection unless redirects are followed, and the others go through
 * libcurl. The curl handle is made at first need and reused with fresh options, so one client must
 * not run two calls at once. On that path an error status such as 404 is an ordinary answer, and a
 * failed transfer throws HttpClientError.
 */
#include "brevane/net/client/http_client.h"

#include "brevane/net/client/loopback_connection.h"
#include "brevane/runtime/shared_library.h"

// Calls go through the table below, whose members curl's type-checking
// macros would take for calls of their own.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <exception>

namespace brevane::net {

namespace {

// libcurl, loaded with the first client rather than at every start of the
// runtime: most components never make an HTTP call.
struct CurlApi {
  // Must stay the first member: members are initialised in order of declaration, and the functions
  // below are looked up in this library.
  runtime::SharedLibrary curl{"libcurl.so.4"};
  BREVANE_LIBRARY_FUNCTION(curl, curl_global_init);
  BREVANE_LIBRARY_FUNCTION(curl, curl_easy_init);
  BREVANE_LIBRARY_FUNCTION(curl, curl_easy_cleanup);
  BREVANE_LIBRARY_FUNCTION(curl, curl_easy_reset);
  BREVANE_LIBRARY_FUNCTION(curl, curl_easy_setopt);
  BREVANE_LIBRARY_FUNCTION(curl, curl_easy_getinfo);
  BREVANE_LIBRARY_FUNCTION(curl, curl_easy_perform);
  BREVANE_LIBRARY_FUNCTION(curl, curl_easy_strerror);
  BREVANE_LIBRARY_FUNCTION(curl, curl_slist_append);
  BREVANE_LIBRARY_FUNCTION(curl, curl_slist_free_all);

  // libcurl's process-wide set-up, before the first handle.
  CurlApi() {
    // The function members are already resolved when the constructor body runs, so the call is
    // possible here.
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("curl_global_init failed");
  }
};

const CurlApi& curl_api() { return brevane::runtime::loaded<CurlApi>(); }

// What the C callbacks and perform_with_curl share during one transfer. Without a sink the body
// gathers in `response`; with one, `curl` lets on_body ask for the status midway.
struct Capture {
  Response response;
  CURL* curl = nullptr;
  const BodySink* sink = nullptr;
  std::exception_ptr sink_error;
};

// libcurl calls this for each piece of the body, and the data has no terminating zero. Returning
// the full length means the piece was taken.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* capture = static_cast<Capture*>(user);
  if (capture->sink == nullptr) {
    capture->response.body.append(data, size * count);
    return size * count;
  }
  // An exception must not unwind through libcurl's C frames, so it is stored here and rethrown
  // once curl_easy_perform has returned.
  try {
    long status = 0;
    // The sink may look at the status while the body is still arriving, but perform_with_curl
    // fills it in only after the transfer, so it is fetched for each piece.
    curl_api().curl_easy_getinfo(capture->curl, CURLINFO_RESPONSE_CODE, &status);
    capture->response.status = static_cast<int>(status);
    (*capture->sink)(capture->response, std::string_view(data, size * count));
    return size * count;
  } catch (...) {
    capture->sink_error = std::current_exception();
    return 0;  // ends the transfer
  }
}

// libcurl passes one complete header line per call, status lines and the closing blank line
// included. The blank line has no colon and so adds nothing.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* capture = static_cast<Capture*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    capture->response.headers = Headers{};  // a new answer (after 100 Continue or a redirect)
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    // Only the first colon separates name from value, so a value that holds colons itself, such as
    // a Location URL, stays whole.
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    capture->response.headers.add(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * count;
}

// A non-zero result makes libcurl abort the transfer, which the caller sees as an HttpClientError
// of kind other.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return (*static_cast<const std::function<bool()>*>(user))() ? 1 : 0;
}

// Never returns 0, because libcurl reads a zero limit as no limit or as its own default. For
// example, 0.0004 seconds rounds to 0 and is raised to 1 ms.
long to_ms(double seconds) { return std::max(1L, static_cast<long>(std::lround(seconds * 1000.0))); }

// Sorts failures by what they say about the request. With connect, no connection to the peer came
// about; with broken, the peer may already have acted on the request, so sending it again could
// repeat its effect.
HttpClientError::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpClientError::Kind::timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return HttpClientError::Kind::connect;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return HttpClientError::Kind::broken;
    default:
      return HttpClientError::Kind::other;
  }
}

// The whole exchange within `timeout` seconds or, per operation, the connect
// within it and no stall of that long.
void set_time_limits(CURL* curl, const HttpClientOptions& options, double timeout) {
  if (options.per_operation_timeout) {
    curl_api().curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, to_ms(timeout));
    // A stall means less than one byte per second over the whole period. libcurl counts that
    // period in whole seconds, so a timeout of 2.4 becomes 2 and one of 0.3 is raised to 1, while
    // the connect limit keeps its milliseconds.
    curl_api().curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_api().curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(std::lround(timeout))));
  } else {
    // The total includes the connect phase, so whichever of the two limits is shorter ends a slow
    // connect.
    curl_api().curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, to_ms(timeout));
    curl_api().curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, to_ms(options.connect_timeout_s));
  }
}

// The socket options, the proxy, the protocols, the redirects and the user agent.
void set_connection_policy(CURL* curl, const HttpClientOptions& options) {
  curl_api().curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
  curl_api().curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  // Every peer is a local service or one the settings name; a proxy from the
  // environment would only see tokens it has no business seeing.
  if (options.use_environment_proxy) {
    // libcurl reads the proxy variables by itself unless told otherwise. This list takes the place
    // of the environment's no_proxy and keeps loopback calls direct.
    curl_api().curl_easy_setopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  } else {
    curl_api().curl_easy_setopt(curl, CURLOPT_PROXY, "");
  }
  curl_api().curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirect targets are checked against their own list, so a client can start from http and still
  // be limited to https when redirected.
  curl_api().curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, options.redirect_protocols.c_str());
  curl_api().curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  curl_api().curl_easy_setopt(curl, CURLOPT_MAXREDIRS, options.max_redirects);
  if (!options.user_agent.empty()) curl_api().curl_easy_setopt(curl, CURLOPT_USERAGENT, options.user_agent.c_str());
}

// HEAD without a body; a body for any other method but a GET without one.
// `method` and `body` must outlive the transfer.
void set_method(CURL* curl, const std::string& method, std::string_view body) {
  if (method == "HEAD") {
    // This also tells libcurl not to wait for a body, although the answer's headers may announce a
    // length. A body passed along with HEAD is ignored.
    curl_api().curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (method != "GET" || !body.empty()) {
    // The explicit size is needed because a string_view has no terminating zero and may contain
    // zero bytes; otherwise libcurl would measure the body with strlen.
    curl_api().curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_api().curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    // Setting POSTFIELDS turns the request into a POST, so other methods only replace the word on
    // the request line. A DELETE without a body takes this path too, with a length of 0.
    if (method != "POST") curl_api().curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

// Owns the list that libcurl only borrows, and frees it also when building it or the transfer
// throws.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_api().curl_slist_free_all(list); }
  void add(const std::string& line) {
    // On failure libcurl returns null and leaves the old list intact. Assigning only after the
    // test keeps that list reachable for the destructor.
    curl_slist* grown = curl_api().curl_slist_append(list, line.c_str());
    if (grown == nullptr) throw std::bad_alloc();
    list = grown;
  }
};

}  // namespace

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)), loopback_(std::make_unique<LoopbackConnection>()) {}

HttpClient::~HttpClient() {
  // The handle is still null when no call went through libcurl, and the test then avoids loading
  // the library just to clean up.
  if (curl_ != nullptr) curl_api().curl_easy_cleanup(static_cast<CURL*>(curl_));
}

Response HttpClient::request(std::string_view method, const std::string& url, const Headers& headers,
                             std::string_view body, std::optional<double> timeout_s) {
  return perform(method, url, headers, body, timeout_s, nullptr);
}

// The sink is used only until this call returns, so passing its address on is enough. On the
// libcurl path the returned Response has status and headers but an empty body.
Response HttpClient::get_streaming(const std::string& url, const BodySink& sink, const Headers& headers,
                                   std::optional<double> timeout_s) {
  return perform("GET", url, headers, {}, timeout_s, &sink);
}

Response HttpClient::perform(std::string_view method, const std::string& url, const Headers& headers,
                             std::string_view body, std::optional<double> timeout_s, const BodySink* sink) {
  const double timeout = timeout_s.value_or(options_.timeout_s);
  // A redirect may lead anywhere, so only libcurl follows them.
  if (auto peer = options_.follow_redirects ? std::nullopt : loopback_peer(url)) {
    const ExchangeLimits limits{timeout, options_.connect_timeout_s, options_.per_operation_timeout,
                                options_.user_agent, &options_.abort_requested};
    return loopback_->exchange(*peer, method, url, headers, body, limits, sink);
  }
  return perform_with_curl(method, url, headers, body, timeout, sink);
}

Response HttpClient::perform_with_curl(std::string_view method, const std::string& url, const Headers& headers,
                                       std::string_view body, double timeout_s, const BodySink* sink) {
  // Made on the first call that needs libcurl, so a client that talks only over its
  // LoopbackConnection never loads the library here.
  if (curl_ == nullptr) {
    curl_ = curl_api().curl_easy_init();
    if (curl_ == nullptr) throw std::runtime_error("curl_easy_init failed");
  }
  CURL* curl = static_cast<CURL*>(curl_);
  // The previous call's options still point to locals of a finished call, such as its capture and
  // error text. The reset drops them before any new option is set.
  curl_api().curl_easy_reset(curl);  // keeps the connection cache
  Capture capture;
  capture.curl = curl;
  capture.sink = sink;
  char error_text[CURL_ERROR_SIZE] = {0};
  HeaderList header_lines;
  for (const auto& [name, value] : headers) header_lines.add(name + ": " + value);

  curl_api().curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its timeouts, which would not suit a process with several
  // threads.
  curl_api().curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  set_time_limits(curl, options_, timeout_s);
  set_connection_policy(curl, options_);
  // libcurl stores the pointer without copying the list, so header_lines has to live until the
  // transfer ends.
  curl_api().curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_lines.list);
  curl_api().curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_api().curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_api().curl_easy_setopt(curl, CURLOPT_WRITEDATA, &capture);
  curl_api().curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_api().curl_easy_setopt(curl, CURLOPT_HEADERDATA, &capture);
  // An empty function is not installed, so on_progress can call its target without a test. libcurl
  // leaves progress calls off by default, hence the option that enables them.
  if (options_.abort_requested) {
    curl_api().curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_api().curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_api().curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &options_.abort_requested);
  }

  // A string_view need not end in a zero, but set_method hands libcurl a C string. This named copy
  // also stays alive through the transfer.
  const std::string method_text(method);
  set_method(curl, method_text, body);

  CURLcode code = curl_api().curl_easy_perform(curl);
  // Comes before the code test: a sink that threw also makes libcurl report a write error, and the
  // caller should get the sink's own exception.
  if (capture.sink_error) std::rethrow_exception(capture.sink_error);
  if (code != CURLE_OK) {
    // The error buffer holds the more specific text but may be left empty, in which case the
    // general text for the code is used.
    std::string detail = error_text[0] != '\0' ? error_text : curl_api().curl_easy_strerror(code);
    throw HttpClientError(kind_of(code), method_text + " " + url + ": " + detail);
  }
  long status = 0;
  // After redirects this is the status of the last answer, matching the headers that on_header
  // kept.
  curl_api().curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  capture.response.status = static_cast<int>(status);
  // The move is spelled out because a member of a local object is not moved implicitly on return.
  return std::move(capture.response);
}

Response HttpClient::get(const std::string& url, const Headers& headers, std::optional<double> timeout_s) {
  return request("GET", url, headers, {}, timeout_s);
}

Response HttpClient::post(const std::string& url, std::string_view body, const Headers& headers,
                          std::optional<double> timeout_s) {
  return request("POST", url, headers, body, timeout_s);
}

Response HttpClient::post_json(const std::string& url, const ordered_json& body, const Headers& headers,
                               std::optional<double> timeout_s) {
  Headers with_type = headers;
  if (!with_type.contains("content-type")) with_type.add("Content-Type", "application/json");
  // The body text is a temporary, but it lives until request has returned, so the view passed down
  // stays valid.
  return request("POST", url, with_type, json_body_text(body), timeout_s);
}

}  // namespace brevane::net
