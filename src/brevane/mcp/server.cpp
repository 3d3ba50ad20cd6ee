/*
 * Answers JSON-RPC messages one at a time, in the order they arrive, until the input ends or a
 * reply cannot be written. serve sends unusable input to rejection_reply and each JSON object to
 * handle_jsonrpc, which picks the operation by method name and turns exceptions into error
 * replies. Nothing is remembered here between messages, so tools/call is served whether or not
 * initialize came first.
 */
#include "brevane/mcp/server.h"

#include "brevane/runtime/version.h"

#include <iostream>

namespace brevane::mcp {
namespace {

constexpr int METHOD_NOT_FOUND = -32601;
constexpr int INVALID_PARAMS = -32602;
constexpr int INTERNAL_ERROR = -32603;

// A failure that the reply reports with its own JSON-RPC code.
struct RpcFailure {
  int code;
  std::string message;
};

// A missing method arrives here as null, so it ends as "unsupported method: None" with
// METHOD_NOT_FOUND, while a method such as 5 gives INTERNAL_ERROR.
std::string method_text(const Json& method) {
  if (method.is_null()) return "None";
  if (method.is_string()) return method.get<std::string>();
  throw RpcFailure{INTERNAL_ERROR, "method must be a string"};
}

// The client's requested revision when served, else the newest.
std::string negotiated_version(const Json& params) {
  // The checks must come first: params may be null or another type, and operator[] on a const Json
  // requires that the key exists.
  if (params.is_object() && params.contains("protocolVersion") && params["protocolVersion"].is_string()) {
    const std::string requested = params["protocolVersion"].get<std::string>();
    for (const auto& version : PROTOCOL_VERSIONS) {
      if (version == requested) return requested;
    }
  }
  // Relies on PROTOCOL_VERSIONS being ordered with its newest revision last.
  return PROTOCOL_VERSIONS.back();
}

Json initialize_result(const Json& params) {
  return {{"protocolVersion", negotiated_version(params)},
          {"capabilities", {{"tools", Json::object()}}},
          {"serverInfo", {{"name", "brevane"}, {"version", brevane::VERSION}}}};
}

Json object_or_empty(const Json& message, const char* key) {
  // empty() holds for {} and [] but not for a number or a string, so "params": [] counts as no
  // params, while [1] or "" is returned as it stands for the caller's is_object check to refuse.
  if (!message.contains(key) || message[key].is_null() || message[key].empty()) return Json::object();
  return message[key];
}

Json tools_call(const Json& message, const BackendFactory& make_backend) {
  const Json params = object_or_empty(message, "params");
  if (!params.is_object()) throw RpcFailure{INVALID_PARAMS, "tools/call params must be an object"};
  if (!params.contains("name") || !params["name"].is_string()) {
    throw RpcFailure{INVALID_PARAMS, "tools/call requires a string 'name'"};
  }
  const Json arguments = object_or_empty(params, "arguments");
  if (!arguments.is_object()) throw RpcFailure{INVALID_PARAMS, "tools/call arguments must be an object"};
  // Built only after the params have passed, so a malformed call never constructs a backend. An
  // exception thrown here becomes an INTERNAL_ERROR reply in handle_jsonrpc.
  const auto backend = make_backend();
  return call_tool(params["name"].get<std::string>(), arguments, *backend);
}

Json result_for(const std::string& method, const Json& message, const BackendFactory& make_backend) {
  if (method == "initialize") return initialize_result(message.contains("params") ? message["params"] : Json());
  if (method == "ping") return Json::object();
  if (method == "tools/list") return {{"tools", tool_definitions()}};
  if (method == "tools/call") return tools_call(message, make_backend);
  throw RpcFailure{METHOD_NOT_FOUND, "unsupported method: " + method};
}

}  // namespace

std::optional<Json> handle_jsonrpc(const Json& message, const BackendFactory& make_backend) {
  const Json id = message.contains("id") ? message["id"] : Json(nullptr);
  Json reply = {{"jsonrpc", "2.0"}, {"id", id}};
  try {
    const std::string method = method_text(message.contains("method") ? message["method"] : Json(nullptr));
    // The method name alone decides this: such a message gets no reply even when it has an id.
    if (method.starts_with("notifications/")) return std::nullopt;
    // The right side is evaluated first, so when result_for throws, no "result" key has been added
    // and the reply holds only "error".
    reply["result"] = result_for(method, message, make_backend);
  } catch (const RpcFailure& failure) {
    // RpcFailure does not derive from std::exception, so it needs this handler of its own to keep
    // its code.
    reply["error"] = {{"code", failure.code}, {"message", failure.message}};
  } catch (const std::exception& e) {
    reply["error"] = {{"code", INTERNAL_ERROR}, {"message", e.what()}};
  }
  return reply;
}

Json rejection_reply(const Rejection& rejection) {
  return {{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", rejection.code}, {"message", rejection.message}}}};
}

int serve(int in_fd, int out_fd, const BackendFactory& make_backend) {
  MessageReader reader(in_fd);
  try {
    while (auto incoming = reader.read()) {
      std::optional<Json> reply;
      if (const auto* rejection = std::get_if<Rejection>(&incoming->content)) {
        reply = rejection_reply(*rejection);
      } else {
        reply = handle_jsonrpc(std::get<Json>(incoming->content), make_backend);
      }
      if (reply) write_message(out_fd, *reply, incoming->framing);
    }
  } catch (const FramingError& e) {
    std::cerr << "brevane.mcp_server: " << e.what() << std::endl;
    // Only a FramingError ends the loop this way; the end of the input returns 0.
    return 1;
  }
  return 0;
}

}  // namespace brevane::mcp
