// The context service's request pipeline: the one middleware that gives
// every request its ids, keeps the idle clock, refuses oversized bodies and
// (when bound to loopback) foreign Host and Origin headers, times the route
// and writes one event line; the four error renderers that turn every
// failure into the error envelope; and the App's body type check (a POST
// that is not JSON, or a multipart upload where the route takes one, gets
// 415 "unsupported_media_type").
//
//   install_pipeline(app, service);   // once, while the App is assembled
//
// Layers, outermost first: _unhandled_handler (500 "internal_error", no ids
// in the headers, no event line), _identity_and_logging, then the renderers
// of ApiError, request-validation failures and the HTTP layer's own errors,
// then routing. Safe for many requests at once.
#pragma once

#include "brevane/net/app/app.h"

namespace serve::api {

class ContextService;

void install_pipeline(brevane::net::App& app, ContextService& service);

// The error envelope as a JSON answer, with `code` stored as the request's
// error_code for its event line.
brevane::net::Response error_answer(brevane::net::Request& request, int status, const std::string& code,
                                   const std::string& message, const brevane::net::ordered_json& data = nullptr);

}  // namespace serve::api
