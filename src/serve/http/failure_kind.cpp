/*
 * Turns a caught exception into a type name and message, or one line joining both.
 */
#include "serve/http/failure_kind.h"

#include "serve/context/context_endpoint.h"

namespace serve::api {

FailureText describe_failure(const std::exception_ptr& failure) {
  try {
    // The pointer must not be null: rethrowing a null exception_ptr is undefined behaviour.
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return {failure_type_name(e), e.what()};
  } catch (...) {
    return {"RuntimeError", "unknown failure"};
  }
}

std::string failure_line(const std::exception_ptr& failure) {
  FailureText text = describe_failure(failure);
  return text.kind + ": " + text.message;
}

}  // namespace serve::api
