// The eight `zuraza_` tools of the MCP server: their definitions for
// "tools/list", and "tools/call" as a thin mapping onto one client operation
// each, whose result record goes back to the agent as indented JSON text.
//
//   auto backend = make_backend();                 // one per call
//   Json result = call_tool("zuraza_context", {{"task", "..."}}, *backend);
//   // {"content": [{"type": "text", "text": "{\n  \"ok\": true, ..."}]}
//
// The operations sit behind ToolBackend, so the mapping is tested without a
// service; the client library provides the real one. Stateless.
#pragma once

#include "brevane/records/result.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace brevane::mcp {

using Json = nlohmann::ordered_json;
using Text = std::optional<std::string>;
using Steps = std::optional<std::vector<std::string>>;

// A failed exchange with a service: becomes a tool error result carrying
// the message and, when there is one, the service's error body.
class ToolCallError : public std::runtime_error {
 public:
  ToolCallError(const std::string& message, std::optional<Json> payload = std::nullopt)
      : std::runtime_error(message), payload_(std::move(payload)) {}
  const std::optional<Json>& payload() const { return payload_; }

 private:
  std::optional<Json> payload_;
};

// An argument value the operation cannot use: "invalid argument: <reason>".
class InvalidArgument : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One operation per tool. Implementations throw ToolCallError for failed
// exchanges and InvalidArgument for bad values; anything else (a file that
// cannot be read) becomes a JSON-RPC error.
class ToolBackend {
 public:
  virtual ~ToolBackend() = default;
  virtual records::SDKResult context(const std::string& task, const Text& start, std::int64_t k,
                                     const Text& retrieval_backend) = 0;
  virtual records::SDKResult verify(const std::string& code, bool include_csharp) = 0;
  virtual records::SDKResult verify_file(const std::string& path, bool include_csharp) = 0;
  virtual records::SDKResult run(const std::string& code, const Steps& setup, std::int64_t timeout_s, const Text& risk,
                                 const Text& return_mode) = 0;
  virtual records::SDKResult run_file(const std::string& path, const Steps& setup, std::int64_t timeout_s,
                                      const Text& risk, const Text& return_mode) = 0;
  virtual records::SDKResult classify(const Json& runner_result, const Text& task, const Text& code,
                                      const Text& code_path, const Text& context) = 0;
  virtual records::SDKResult check_file(const std::string& task, const std::string& path, const Steps& setup, bool live,
                                        const Text& retrieval_backend) = 0;
  virtual records::SDKResult introspect(const Text& interface_name, const Text& expression, const Steps& setup) = 0;
};

Json tool_definitions();
// The declared input schema of a tool; std::invalid_argument for a name that is no tool.
Json input_schema(const std::string& name);
// Arguments that do not fit the tool's input schema are a tool error naming
// the argument (argument_check.h).
Json call_tool(const std::string& name, const Json& arguments, ToolBackend& backend);

// The coercions of tool arguments: JSON values, and integers and switches
// written as text; `fallback` only for an absent member. A switch given as
// null is false, and null is no integer. InvalidArgument "<name> must be an
// integer" or "<name> must be true or false" for anything else.
bool bool_arg(const Json& arguments, const std::string& name, bool fallback);
std::int64_t int_arg(const Json& arguments, const std::string& name, std::int64_t fallback);

}  // namespace brevane::mcp
