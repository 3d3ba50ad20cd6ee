// A component's request to end the process with a status of its own (a usage
// error of its argument parser, an explicit exit). The runtime entry writes
// the message, when there is one, to standard error and exits with `status`.
//
//   throw ExitRequest(2, usage + "brevane: error: the following arguments are required: command");
#pragma once

#include <stdexcept>
#include <string>

namespace brevane::runtime {

class ExitRequest : public std::runtime_error {
 public:
  explicit ExitRequest(int status, std::string message = {})
      : std::runtime_error(message), status_(status), message_(std::move(message)) {}

  int status() const { return status_; }
  const std::string& message() const { return message_; }

 private:
  int status_;
  std::string message_;
};

}  // namespace brevane::runtime
