#include "runner_service/com/errors.h"

namespace runner_service::com {
namespace {

// Python's repr of a text: single quotes unless the text holds one and no
// double quote; backslashes and the chosen quote escaped.
std::string py_repr(const std::string& text) {
  char quote = (text.find('\'') != std::string::npos && text.find('"') == std::string::npos) ? '"' : '\'';
  std::string out(1, quote);
  for (char c : text) {
    if (c == '\\' || c == quote) out += '\\';
    if (c == '\n') out += "\\n";
    else out += c;
  }
  return out + quote;
}

}  // namespace

ComError::ComError(std::int32_t hresult) : ComError(hresult, hresult_message(hresult)) {}

ComError::ComError(std::int32_t hresult, std::string message)
    : ClientError("(" + std::to_string(hresult) + ", " + py_repr(message) + ", None, None)"),
      hresult_(hresult),
      message_(std::move(message)) {}

std::string ComError::repr() const { return "com_error" + std::string(what()); }

MemberNotFound::MemberNotFound(const std::string& class_name, const std::string& member)
    : ClientError("'" + class_name + "' object has no attribute '" + member + "'"), member_(member) {}

std::string MemberNotFound::repr() const { return "AttributeError(" + py_repr(what()) + ")"; }

std::string ClientMissing::repr() const { return "ModuleNotFoundError(" + py_repr(what()) + ")"; }

}  // namespace runner_service::com
