/*
 * These exceptions carry JSON for the code that renders an answer, and build a plain text from it
 * for what() at construction. Both forms are thus fixed before the throw.
 */
#include "brevane/net/wire/http_error.h"

#include "brevane/text/json_text.h"

namespace brevane::net {

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 414: return "Request-URI Too Long";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    // An empty phrase is a normal result, so callers can pass any status. The views point to
    // string literals and stay valid for the whole run.
    default: return "";
  }
}

// HttpError(404) gets the detail "Not Found"; a status missing from the table, such as 418, gets
// an empty string as its detail.
HttpError::HttpError(int status) : HttpError(status, std::string(reason_phrase(status))) {}

// The base is initialised first, so the detail is read for what() before it is moved into the
// member. A string is taken bare because dumping it as JSON would add quotes.
HttpError::HttpError(int status, ordered_json detail, Headers headers)
    : std::runtime_error(detail.is_string() ? detail.get<std::string>() : brevane::text::dumps(detail)),
      status_(status),
      detail_(std::move(detail)),
      headers_(std::move(headers)) {}

std::string HttpError::detail_text() const {
  return detail_.is_string() ? detail_.get<std::string>() : brevane::text::dumps(detail_);
}

RequestValidationError::RequestValidationError(ordered_json errors)
    : std::runtime_error("request validation failed: " + brevane::text::dumps(errors)), errors_(std::move(errors)) {}

// This derives from logic_error, so a catch for runtime_error or HttpError does not take it.
ResponseShapeError::ResponseShapeError(std::string_view record_name, const ordered_json& errors)
    : std::logic_error("answer does not fit " + std::string(record_name) + ": " + brevane::text::dumps(errors)),
      errors_(errors) {}

}  // namespace brevane::net
