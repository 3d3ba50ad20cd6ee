/*
 * Reads the optional parts of an error: without a response there is no status, and a payload of
 * any other shape gives a null code.
 */
#include "brevane/client/error.h"

namespace brevane::client {

std::optional<int> BrevaneError::status_code() const {
  if (!response_) return std::nullopt;
  return response_->status;
}

Json BrevaneError::error_code() const {
  if (!payload_.is_object()) return nullptr;
  const auto error = payload_.find("error");
  if (error == payload_.end() || !error->is_object()) return nullptr;
  const auto code = error->find("code");
  return code == error->end() ? Json(nullptr) : *code;
}

}  // namespace brevane::client
