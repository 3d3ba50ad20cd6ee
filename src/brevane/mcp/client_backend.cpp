/*
 * Carries out the tools' operations by forwarding each one to the matching call of the client
 * library. The methods fill in the values the library needs where the tool gave none, then make
 * the call inside guarded, which turns the failures an agent can act on into ToolCallError. The
 * one Client is a member built along with the backend, before guarded is ever entered, so an
 * exception from its construction leaves make_client_backend unchanged.
 */
#include "brevane/mcp/client_backend.h"

#include "brevane/client/client.h"

#include <system_error>

namespace brevane::mcp {
namespace {

namespace client = brevane::client;

// The client library takes no "none" for start, risk and return_mode: a
// null given for them gets the library's own default.
std::string text_or(const Text& value, const char* fallback) { return value.value_or(fallback); }

// Shared by run and run_file so that both treat absent values alike: no setup becomes an empty
// list of steps, no risk "read" and no return_mode "repr". Designated initializers must keep the
// order in which RunOptions declares its fields.
client::RunOptions run_options(const Steps& setup, std::int64_t timeout_s, const Text& risk, const Text& return_mode) {
  return {.setup = setup.value_or(client::Steps{}),
          .timeout_s = timeout_s,
          .risk = text_or(risk, "read"),
          .return_mode = text_or(return_mode, "repr")};
}

// Runs one client call, turning its failed exchanges, and a script file it
// cannot open, into tool errors the agent reads.
template <class Call>
records::SDKResult guarded(Call&& call) {
  // The call runs before guarded returns, so the lambdas below may capture their method's
  // parameters by reference. Exceptions of other types pass through unchanged.
  try {
    return call();
  } catch (const client::BrevaneError& e) {
    // A null payload becomes nullopt, so the error carries no payload at all rather than a JSON
    // null.
    throw ToolCallError(e.what(), e.payload().is_null() ? std::nullopt : std::optional<Json>(e.payload()));
  } catch (const std::system_error& e) {
    throw ToolCallError(std::string("cannot read the script: ") + e.what());
  }
}

class ClientBackend : public ToolBackend {
 public:
  records::SDKResult context(const std::string& task, const Text& start, std::int64_t k,
                             const Text& retrieval_backend) override {
    return guarded([&] {
      // Only start gets a fallback here; retrieval_backend goes on as the optional it is, absent
      // or not.
      return client_.context(task, {.start = text_or(start, "IApplication"), .k = k, .retrieval_backend = retrieval_backend});
    });
  }
  records::SDKResult verify(const std::string& code, bool include_csharp) override {
    return guarded([&] { return client_.verify(code, {.include_csharp = include_csharp}); });
  }
  records::SDKResult verify_file(const std::string& path, bool include_csharp) override {
    return guarded([&] { return client_.verify_file(path, {.include_csharp = include_csharp}); });
  }
  records::SDKResult run(const std::string& code, const Steps& setup, std::int64_t timeout_s, const Text& risk,
                         const Text& return_mode) override {
    return guarded([&] { return client_.run(code, run_options(setup, timeout_s, risk, return_mode)); });
  }
  records::SDKResult run_file(const std::string& path, const Steps& setup, std::int64_t timeout_s, const Text& risk,
                              const Text& return_mode) override {
    return guarded([&] { return client_.run_file(path, run_options(setup, timeout_s, risk, return_mode)); });
  }
  records::SDKResult classify(const Json& runner_result, const Text& task, const Text& code, const Text& code_path,
                              const Text& context) override {
    std::optional<std::filesystem::path> path;
    // The text is turned into a filesystem path only when given, so an absent code_path stays
    // absent instead of becoming an empty path.
    if (code_path) path = *code_path;
    return guarded([&] {
      return client_.classify(runner_result, {.task = task, .code = code, .code_path = path, .context = context});
    });
  }
  records::SDKResult check_file(const std::string& task, const std::string& path, const Steps& setup, bool live,
                                const Text& retrieval_backend) override {
    return guarded([&] {
      return client_.check_file(task, path,
                                {.setup = setup.value_or(client::Steps{}), .live = live, .retrieval_backend = retrieval_backend});
    });
  }
  records::SDKResult introspect(const Text& interface_name, const Text& expression, const Steps& setup) override {
    return guarded([&] { return client_.introspect(interface_name, expression, setup.value_or(client::Steps{})); });
  }

 private:
  client::Client client_;
};

}  // namespace

std::unique_ptr<ToolBackend> make_client_backend() { return std::make_unique<ClientBackend>(); }

}  // namespace brevane::mcp
