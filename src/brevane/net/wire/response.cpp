/*
 * Builds text and JSON answers and runs the work queued for after them. json_response serialises
 * its value and hands the text to json_text_response, so both JSON forms share one content type.
 */
#include "brevane/net/wire/response.h"

#include "brevane/text/json_text.h"

#include <iostream>

namespace brevane::net {

// An empty body is not JSON and throws as well.
ordered_json Response::json() const { return ordered_json::parse(body); }

std::string json_body_text(const ordered_json& value) {
  return brevane::text::dumps(value, brevane::text::JsonStyle::compact());
}

void run_background_tasks(std::vector<std::function<void()>>& tasks, std::string_view owner) {
  // The vector is not emptied, so a second call runs the tasks again. A task must not append to
  // it, since growth would invalidate this iteration.
  for (auto& task : tasks) {
    try {
      task();
    } catch (const std::exception& e) {
      std::cerr << owner << ": background task failed: " << e.what() << std::endl;
    } catch (...) {
      std::cerr << owner << ": background task failed" << std::endl;
    }
  }
}

Response json_response(const ordered_json& body, int status) { return json_text_response(json_body_text(body), status); }

Response json_text_response(std::string text, int status) {
  Response r;
  r.status = status;
  r.headers.add("content-type", "application/json");
  r.body = std::move(text);
  return r;
}

Response text_response(std::string text, int status) {
  Response r;
  r.status = status;
  r.headers.add("content-type", "text/plain; charset=utf-8");
  r.body = std::move(text);
  return r;
}

}  // namespace brevane::net
