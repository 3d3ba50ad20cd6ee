// The failures that the HTTP layer renders: HTTP errors with a status and a
// detail, a request-validation failure with its list of field errors, and a
// handler answer that does not fit its answer record.
//
//   throw HandlerError(409, "runner is busy");      // from a handler or guard
//   throw RequestValidationError(errors);  // errors: [{"type","loc","msg","input"}...]
//
// The layer itself raises HttpError (unknown path 404, wrong method 405,
// withheld body 413, malformed form 400); services raise HandlerError, which
// derives from it. An exception handler added for HttpError therefore renders
// both, one added for HandlerError only the service's own, leaving the
// layer's errors to the built-in {"detail": ...} answer.
// ResponseShapeError is a handler fault and ends as the App's
// unhandled-failure answer. Immutable values, safe to share.
#pragma once

#include "brevane/net/wire/headers.h"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <string_view>

namespace brevane::net {

using ordered_json = nlohmann::ordered_json;

// The standard reason phrase of a status ("Not Found", "Method Not Allowed",
// "Request Entity Too Large", "Unprocessable Entity"), or "" when unknown.
std::string_view reason_phrase(int status);

class HttpError : public std::runtime_error {
 public:
  // The detail defaults to the status's reason phrase.
  explicit HttpError(int status);
  HttpError(int status, ordered_json detail, Headers headers = {});

  int status() const { return status_; }
  const ordered_json& detail() const { return detail_; }
  // Headers the answer should carry (405 answers carry "Allow").
  const Headers& headers() const { return headers_; }
  // The detail itself when it is text, else its JSON text (", " and ": "
  // separators, non-ASCII kept), as error bodies quote it.
  std::string detail_text() const;

 private:
  int status_;
  ordered_json detail_;
  Headers headers_;
};

// An HTTP error raised by a service's handler or guard.
class HandlerError : public HttpError {
 public:
  using HttpError::HttpError;
};

// A request whose parameters or body record do not validate. errors() is the
// complete list, one entry per failed value, each an object with "type",
// "loc" (list of location parts, e.g. ["query", "k"] or ["body", "symbols", 0]),
// "msg", "input" and, for constraint failures, "ctx".
class RequestValidationError : public std::runtime_error {
 public:
  explicit RequestValidationError(ordered_json errors);
  const ordered_json& errors() const { return errors_; }

 private:
  ordered_json errors_;
};

// A handler's answer map that does not fit the route's answer record.
class ResponseShapeError : public std::logic_error {
 public:
  ResponseShapeError(std::string_view record_name, const ordered_json& errors);
  const ordered_json& errors() const { return errors_; }

 private:
  ordered_json errors_;
};

}  // namespace brevane::net
