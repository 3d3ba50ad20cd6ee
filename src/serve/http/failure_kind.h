// The kind name and message of a caught failure, for the texts that report
// one to a client ("Index.load failed: FileNotFoundError: Graph not found
// at ..."). Kind names follow the agents' script language, since clients and
// agents read them next to that language's own errors.
//
//   describe_failure(std::current_exception())  // {"OSError", "cannot read ..."}
//
// Pure; safe from any thread.
#pragma once

#include <exception>
#include <string>

namespace serve::api {

struct FailureText {
  std::string kind;     // "FileNotFoundError", "OSError", "ValueError", "TimeoutError", "RuntimeError"
  std::string message;  // the failure's own text
};

FailureText describe_failure(const std::exception_ptr& failure);

// kind + ": " + message.
std::string failure_line(const std::exception_ptr& failure);

}  // namespace serve::api
