/*
 * Asks a runner over HTTP for the member names of one interface: the URL is checked, a small JSON
 * body is posted and member_names reads the parsed answer. A URL without a scheme throws, while an
 * HTTP client error, a status outside 200 to 299 or an answer of the wrong form gives nullopt. An
 * empty list therefore means that the runner answered but named no members.
 */
#include "serve/grounding/runner_introspect.h"

#include "brevane/text/ascii.h"
#include "brevane/text/unicode.h"
#include "serve/grounding/runtime_classify.h"
#include "brevane/net/client/http_client.h"
#include "serve/index/kb_file.h"

#include <stdexcept>

namespace serve::runtime_classify {

namespace {

// The scheme of a URL, lower-cased ASCII.
std::string scheme_of(std::string_view url) {
  // Only the form is checked here: `/a:b` is refused because the slash comes first, but
  // `localhost:8080` passes with the scheme `localhost` and is turned down later by the http/https
  // test.
  const auto colon = url.find(':');
  const auto slash = url.find('/');
  if (colon == std::string_view::npos || colon == 0 || (slash != std::string_view::npos && slash < colon))
    throw std::invalid_argument("runner URL has no scheme: " + std::string(url));
  return brevane::text::ascii_lower(url.substr(0, colon));
}

// {"interface": "<name>"} with non-ASCII characters as \u escapes.
std::string request_body(std::string_view interface_name) {
  // dump throws on invalid UTF-8, hence the sanitizing first. It also adds the quotes and escapes
  // those inside the name.
  const Json name(brevane::text::sanitize_utf8(interface_name));
  return "{\"interface\": " + name.dump(-1, ' ', true) + "}";
}

// Only a wrong outer form gives nullopt; an entry that is no object or has no name is skipped and
// the rest are kept.
std::optional<std::vector<std::string>> member_names(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  const Json& members = kb::field(answer, "members");
  if (!members.is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const Json& entry : members) {
    if (!entry.is_object()) continue;
    const Json& name = kb::field(entry, "name");
    if (kb::truthy(name)) names.push_back(kb::plain_text(name));
  }
  return names;
}

}  // namespace

std::string introspect_url(std::string_view runner_url) {
  // Called only for its exception; the result is not used.
  scheme_of(runner_url);
  while (!runner_url.empty() && runner_url.back() == '/') runner_url.remove_suffix(1);
  return std::string(runner_url) + "/v1/introspect";
}

std::optional<std::vector<std::string>> introspect_members_via_runner(std::string_view interface_name,
                                                                      std::string_view runner_url,
                                                                      const std::optional<std::string>& runner_token,
                                                                      double timeout_s) {
  const std::string url = introspect_url(runner_url);
  const std::string scheme = scheme_of(runner_url);
  if (scheme != "http" && scheme != "https") return std::nullopt;

  brevane::net::Headers headers{{"Content-Type", "application/json"}};
  if (runner_token && !runner_token->empty()) headers.add("X-Runner-Token", *runner_token);
  const std::string body = request_body(interface_name);

  brevane::net::Response response;
  try {
    // With redirects off, a 3xx answer ends at the status test below and the token header is not
    // sent on to another address.
    brevane::net::HttpClient client({.timeout_s = timeout_s,
                             .connect_timeout_s = timeout_s,
                             .follow_redirects = false,
                             .user_agent = std::string(INTROSPECT_USER_AGENT)});
    response = client.post(url, body, headers);
  } catch (const brevane::net::HttpClientError&) {
    return std::nullopt;
  }
  if (response.status < 200 || response.status > 299) return std::nullopt;
  auto answer = kb::parse_json_text(brevane::text::sanitize_utf8(response.body));
  if (!answer) return std::nullopt;
  return member_names(*answer);
}

}  // namespace serve::runtime_classify
