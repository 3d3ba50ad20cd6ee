// libFuzzer target: the MCP server's message reader in both framings, and
// the JSON-RPC dispatch of every message it yields (tool calls get a backend
// that cannot be built, so they answer with a JSON-RPC error).
#include "brevane/mcp/framing.h"
#include "brevane/mcp/server.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <variant>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brevane::mcp;
  const int fd = ::memfd_create("mcp-input", 0);
  if (fd < 0) return 0;
  if (::write(fd, data, size) == static_cast<ssize_t>(size) && ::lseek(fd, 0, SEEK_SET) == 0) {
    const BackendFactory no_backend = []() -> std::unique_ptr<ToolBackend> { throw std::runtime_error("no backend"); };
    MessageReader reader(fd);
    while (auto incoming = reader.read()) {
      if (const auto* rejection = std::get_if<Rejection>(&incoming->content)) {
        (void)reply_text(rejection_reply(*rejection));
        continue;
      }
      const Json& message = std::get<Json>(incoming->content);
      if (!message.is_object()) __builtin_trap();  // the reader yields objects only
      if (auto reply = handle_jsonrpc(message, no_backend)) (void)reply_text(*reply);
    }
  }
  ::close(fd);
  return 0;
}
