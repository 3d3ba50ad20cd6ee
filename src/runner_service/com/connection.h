// The client end of one attach: a line channel to the simulator with a time
// limit on every request, shared by every Dispatch obtained through it.
//
//   auto connection = std::make_shared<Connection>(std::move(channel), limits);
//   Json answer = connection->request({{"op", "ping"}});
//
// Thread-safe: requests are serialised. A request that runs out of time
// breaks the connection (a late answer would be read as the next one's), so
// every later request fails with RPC_E_DISCONNECTED.
#pragma once

#include "runner_service/com/client.h"
#include "runner_service/simulator/line_channel.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>

namespace runner_service::com {

using simulator::LineChannel;

class Connection {
 public:
  Connection(LineChannel channel, ClientLimits limits) : channel_(std::move(channel)), limits_(limits) {}

  // Sends one request and returns its answer with "ok" true. Throws ComError
  // for a refused call (and for time-outs and a lost simulator) and
  // MemberNotFound for an unknown member.
  nlohmann::ordered_json request(const nlohmann::ordered_json& body);
  // request() with an explicit limit (the attach uses its own).
  nlohmann::ordered_json request(const nlohmann::ordered_json& body, std::chrono::milliseconds limit,
                                 std::int32_t timeout_hresult);

 private:
  std::mutex lock_;
  std::optional<LineChannel> channel_;
  ClientLimits limits_;
};

// Protocol values to and from variants; objects name `connection`.
nlohmann::ordered_json to_wire(const Variant& value);
Variant from_wire(const nlohmann::ordered_json& value, const std::shared_ptr<Connection>& connection);

}  // namespace runner_service::com
