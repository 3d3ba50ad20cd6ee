/*
 * Turns a tool name and JSON arguments into one backend call and wraps the outcome as text
 * content. call_tool finds the name in a table of functions, checks the arguments against the
 * schema declared under the same name, and lets the function read typed values and call the
 * backend. A tool therefore has to appear both in that table and in tool_definitions, with
 * matching argument names and defaults. Missing or unusable arguments and failed exchanges come
 * back as error results, while other exceptions leave call_tool.
 */
#include "brevane/mcp/tools.h"

#include "brevane/mcp/argument_check.h"
#include "brevane/text/json_text.h"
#include "brevane/text/number.h"
#include "brevane/text/unicode.h"

#include <cmath>
#include <functional>
#include <map>

namespace brevane::mcp {
namespace {

// A required argument that the call lacks.
class MissingArgument : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

Json property(const char* type) { return {{"type", type}}; }
// The functions in tool_calls pass their own fallbacks for absent members, so a default changed
// here has to be changed there too.
Json property(const char* type, Json fallback) { return {{"type", type}, {"default", std::move(fallback)}}; }
Json string_list() { return {{"type", "array"}, {"items", {{"type", "string"}}}}; }

// Taking `required` as a vector keeps an empty list an array: the {} given for zuraza_introspect
// becomes [], where a bare {} read as JSON would be null.
Json schema(Json properties, std::vector<std::string> required) {
  return {{"type", "object"}, {"properties", std::move(properties)}, {"required", required}, {"additionalProperties", false}};
}

Json tool(const char* name, const char* description, Json input_schema) {
  return {{"name", name}, {"description", description}, {"inputSchema", std::move(input_schema)}};
}

// The two run tools differ only in the name of their first member, "code" or "path". The defaults
// 20, "read" and "repr" are repeated in with_run_arguments.
Json run_properties(const char* first) {
  return {{first, property("string")}, {"setup", string_list()}, {"timeout_s", property("integer", 20)},
          {"risk", property("string", "read")}, {"return_mode", property("string", "repr")}};
}

// The body travels as a string inside a single content item, so a reader has to parse that text
// again to get at its members.
Json text_content(const Json& body) { return Json::array({{{"type", "text"}, {"text", brevane::text::pretty(body)}}}); }

// A record whose ok is false also goes through here and carries no isError; the reader learns of
// it from "ok" in the body. Absent optionals are written as null, so the five keys are present in
// each result.
Json success(const records::SDKResult& record) {
  const Json payload = {{"ok", record.ok},
                        {"request_id", record.request_id ? Json(*record.request_id) : Json(nullptr)},
                        {"status", record.status ? Json(*record.status) : Json(nullptr)},
                        {"feedback", record.feedback ? Json(*record.feedback) : Json(nullptr)},
                        {"raw", record.raw}};
  return {{"content", text_content(payload)}};
}

Json error_result(const std::string& message, const std::optional<Json>& payload = std::nullopt) {
  Json body = {{"ok", false}, {"error", message}};
  // Without a payload the key is left out altogether, not written as null.
  if (payload) body["payload"] = *payload;
  return {{"isError", true}, {"content", text_content(body)}};
}

// The readers below see arguments that checked_arguments let through.
bool given(const Json& arguments, const char* name) { return arguments.contains(name) && !arguments[name].is_null(); }

// A required member given as null carries no value either.
const Json& required_value(const Json& arguments, const char* name) {
  // The exception text is the bare argument name; call_tool puts "missing required argument: " in
  // front of it.
  if (!given(arguments, name)) throw MissingArgument(name);
  // Indexing a const object with an absent key is not allowed by the JSON library, so the check
  // above must come first. The reference points into `arguments` and lives no longer than they do.
  return arguments[name];
}

std::string required_text(const Json& arguments, const char* name) {
  return required_value(arguments, name).get<std::string>();
}

// A text member; none when absent or null.
Text passed(const Json& arguments, const char* name) {
  if (!given(arguments, name)) return std::nullopt;
  return arguments[name].get<std::string>();
}

// As passed, with `fallback` only when the member is absent: null stays none.
Text passed_or(const Json& arguments, const char* name, const char* fallback) {
  return arguments.contains(name) ? passed(arguments, name) : Text(fallback);
}

Steps steps(const Json& arguments) {
  // An empty array is not the same as none: "setup": [] gives an empty list, while null or no
  // member gives nullopt.
  if (!given(arguments, "setup")) return std::nullopt;
  return arguments["setup"].get<std::vector<std::string>>();
}

// The arguments of both run tools, in their evaluation order: the code or
// path, setup, timeout_s, risk, return_mode.
template <class Run>
records::SDKResult with_run_arguments(const Json& a, const char* first, Run&& run) {
  // Named locals fix the order of these reads, since C++ leaves the evaluation order of call
  // arguments open. If the target is missing and timeout_s is bad as well, these readers report
  // the target.
  const std::string target = required_text(a, first);
  const Steps setup = steps(a);
  const auto timeout = int_arg(a, "timeout_s", 20);
  return run(target, setup, timeout, passed_or(a, "risk", "read"), passed_or(a, "return_mode", "repr"));
}

using ToolCall = std::function<records::SDKResult(const Json&, ToolBackend&)>;

// The table is built on the first call and only read afterwards. Its functions capture nothing and
// get the backend as a parameter, so no state passes from one call to the next.
const std::map<std::string, ToolCall>& tool_calls() {
  static const std::map<std::string, ToolCall> calls = {
      {"zuraza_context",
       [](const Json& a, ToolBackend& b) {
         const std::string task = required_text(a, "task");
         const Text start = passed_or(a, "start", "IApplication");
         const auto k = int_arg(a, "k", 8);
         return b.context(task, start, k, passed(a, "retrieval_backend"));
       }},
      {"zuraza_verify_code",
       [](const Json& a, ToolBackend& b) {
         const std::string code = required_text(a, "code");
         return b.verify(code, bool_arg(a, "include_csharp", false));
       }},
      {"zuraza_verify_file",
       [](const Json& a, ToolBackend& b) {
         const std::string path = required_text(a, "path");
         return b.verify_file(path, bool_arg(a, "include_csharp", false));
       }},
      {"zuraza_run_live",
       [](const Json& a, ToolBackend& b) {
         // The arguments arrive as target, setup, timeout, risk and return_mode, which is the
         // parameter order of ToolBackend::run; a change to either order must be made in both.
         return with_run_arguments(a, "code", [&](auto&&... args) { return b.run(args...); });
       }},
      {"zuraza_run_file",
       [](const Json& a, ToolBackend& b) {
         return with_run_arguments(a, "path", [&](auto&&... args) { return b.run_file(args...); });
       }},
      {"zuraza_classify_runtime",
       [](const Json& a, ToolBackend& b) {
         // No copy is made: the reference points into the checked arguments, which call_tool holds
         // until the backend returns.
         const Json& runner_result = required_value(a, "runner_result");
         return b.classify(runner_result, passed(a, "task"), passed(a, "code"), passed(a, "code_path"),
                           passed(a, "context"));
       }},
      {"zuraza_check_file",
       [](const Json& a, ToolBackend& b) {
         const std::string task = required_text(a, "task");
         const std::string path = required_text(a, "path");
         const Steps setup = steps(a);
         return b.check_file(task, path, setup, bool_arg(a, "live", true), passed(a, "retrieval_backend"));
       }},
      {"zuraza_introspect",
       [](const Json& a, ToolBackend& b) { return b.introspect(passed(a, "interface"), passed(a, "expression"), steps(a)); }},
  };
  return calls;
}

}  // namespace

// The array is built anew on each call, and its order is the order in which the tools are listed.
Json tool_definitions() {
  return Json::array({
      tool("zuraza_context", "Get verified ZURAZA API grounding context for a task.",
           schema({{"task", property("string")}, {"start", property("string", "IApplication")},
                   {"k", property("integer", 8)}, {"retrieval_backend", property("string")}},
                  {"task"})),
      tool("zuraza_verify_code", "Verify Python COM code against the context-service structural verifier.",
           schema({{"code", property("string")}, {"include_csharp", property("boolean", false)}}, {"code"})),
      tool("zuraza_verify_file", "Verify a Python file via multipart upload.",
           schema({{"path", property("string")}, {"include_csharp", property("boolean", false)}}, {"path"})),
      tool("zuraza_run_live", "Run inline Python COM code through the local ZURAZA runner.",
           schema(run_properties("code"), {"code"})),
      tool("zuraza_run_file", "Run a Python file through the local ZURAZA runner.", schema(run_properties("path"), {"path"})),
      tool("zuraza_classify_runtime", "Classify a normalized runner failure into repair feedback.",
           schema({{"runner_result", property("object")}, {"task", property("string")}, {"code", property("string")},
                   {"code_path", property("string")}, {"context", property("string")}},
                  {"runner_result"})),
      tool("zuraza_check_file", "Check one already-written candidate file; does not generate code.",
           schema({{"task", property("string")}, {"path", property("string")}, {"setup", string_list()},
                   {"live", property("boolean", true)}, {"retrieval_backend", property("string")}},
                  {"task", "path"})),
      tool("zuraza_introspect",
           "Introspect a ZURAZA interface or live object to learn its REAL members (ground truth that beats a drifted "
           "KB). Use interface= for a named interface (reads the installed .tlb, no live object needed) or "
           "expression= for a live object handle.",
           schema({{"interface", property("string")}, {"expression", property("string")}, {"setup", string_list()}}, {})),
  });
}

Json input_schema(const std::string& name) {
  for (const Json& tool : tool_definitions()) {
    // The schema is returned by value because the array it sits in is gone once the loop ends.
    if (tool["name"] == name) return tool["inputSchema"];
  }
  // call_tool does not catch this type, so a name present in tool_calls but absent from the
  // definitions ends in an exception, not in a tool result.
  throw std::invalid_argument("unknown tool: " + name);
}

bool bool_arg(const Json& arguments, const std::string& name, bool fallback) {
  if (!arguments.contains(name)) return fallback;
  const Json& value = arguments[name];
  // The fallback plays no part here: for "live", whose fallback is true, an absent member gives
  // true but null gives false.
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_string()) {
    const std::string word = brevane::text::lower(brevane::text::strip(value.get<std::string>()));
    if (word == "1" || word == "true" || word == "yes" || word == "on") return true;
    if (word == "0" || word == "false" || word == "no" || word == "off") return false;
  }
  // Numbers end here as well: the text "1" is true, but the JSON number 1 is neither boolean nor
  // string and is refused.
  throw InvalidArgument(name + " must be true or false");
}

std::int64_t int_arg(const Json& arguments, const std::string& name, std::int64_t fallback) {
  if (!arguments.contains(name)) return fallback;
  const Json& value = arguments[name];
  if (value.is_number_integer() || value.is_number_unsigned()) return brevane::text::_safe_int(value, fallback);
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // Only whole values pass: 8.0 gives 8, while 8.5 falls through to the throw. The bound lies
    // below 2^63, about 9.22e18, because casting a double outside the 64-bit range is undefined.
    if (std::isfinite(number) && std::trunc(number) == number && std::abs(number) < 9.0e18) {
      return static_cast<std::int64_t>(number);
    }
  }
  if (value.is_string()) {
    if (auto parsed = brevane::text::parse_int(value.get<std::string>())) return *parsed;
  }
  // Null, booleans, fractions and text that parse_int does not take all arrive here; the fallback
  // does not stand in for them.
  throw InvalidArgument(name + " must be an integer");
}

Json call_tool(const std::string& name, const Json& arguments, ToolBackend& backend) {
  // empty() is true for {} and also for [], so an empty array counts as no arguments. An empty
  // string is not empty in this sense and is refused below.
  const Json given = arguments.is_null() || arguments.empty() ? Json::object() : arguments;
  const auto found = tool_calls().find(name);
  // The name is looked up before the shape of the arguments is tested, so an unknown tool gives
  // this result whatever came with it.
  if (found == tool_calls().end()) return error_result("unknown tool: " + name);
  // Thrown outside the try block, so it reaches the caller as an exception and not as an error
  // result.
  if (!given.is_object()) throw std::invalid_argument("tool arguments must be an object");
  try {
    // The check runs inside the try block so that its InvalidArgument becomes an error result, and
    // it runs before the function so that the readers can rely on the types.
    const Json args = checked_arguments(input_schema(name), given);
    return success(found->second(args, backend));
  } catch (const MissingArgument& e) {
    return error_result(std::string("missing required argument: ") + e.what());
  } catch (const InvalidArgument& e) {
    return error_result(std::string("invalid argument: ") + e.what());
  } catch (const ToolCallError& e) {
    return error_result(e.what(), e.payload());
  }
}

}  // namespace brevane::mcp
