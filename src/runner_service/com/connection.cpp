/*
 * Sends a JSON request as one line of text and turns the line that comes back into an answer or an
 * exception. The mutex is held for the whole exchange, so an answer is matched to its request by
 * order alone. The two converters translate the values inside the bodies: an object travels as its
 * handle and interface name, and comes back bound to the connection it arrived on.
 */
#include "runner_service/com/connection.h"

#include "brevane/text/json_text.h"

namespace runner_service::com {

using Json = nlohmann::ordered_json;

Json Connection::request(const Json& body) { return request(body, limits_.call, RPC_E_TIMEOUT); }

Json Connection::request(const Json& body, std::chrono::milliseconds limit, std::int32_t timeout_hresult) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!channel_) throw ComError(RPC_E_DISCONNECTED);
  // Send and receive share this one deadline: with a limit of 30 s, a send that takes 10 s leaves
  // 20 s for the answer.
  auto deadline = LineChannel::Clock::now() + limit;
  auto sent = channel_->send(brevane::text::dumps(body), deadline);
  auto [status, line] = sent == LineChannel::Status::ok ? channel_->receive(deadline)
                                                         : std::pair{sent, std::string()};
  if (status != LineChannel::Status::ok) {
    channel_.reset();
    throw ComError(status == LineChannel::Status::timed_out ? timeout_hresult : RPC_E_DISCONNECTED);
  }
  // A complete line was read, so a malformed answer fails only this call and the channel stays
  // open.
  auto answer = brevane::text::parse_json_text(line);
  if (!answer || !answer->is_object()) throw ComError(E_FAIL);
  if (answer->value("ok", false)) return *answer;
  if (answer->value("error", "") == "member")
    throw MemberNotFound(answer->value("class", ""), answer->value("member", ""));
  std::int32_t hresult = answer->value("hresult", E_FAIL);
  throw ComError(hresult, answer->value("message", hresult_message(hresult)));
}

Json to_wire(const Variant& value) {
  return std::visit(
      [](const auto& v) -> Json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) return nullptr;
        else if constexpr (std::is_same_v<T, Dispatch>) return {{"dispatch", v.handle()}, {"interface", v.class_name()}};
        else if constexpr (std::is_same_v<T, VariantArray>) {
          // Json::array() makes an empty array go out as [] instead of null.
          Json list = Json::array();
          for (const Variant& item : v) list.push_back(to_wire(item));
          return list;
        } else return v;
      },
      value.value());
}

Variant from_wire(const Json& value, const std::shared_ptr<Connection>& connection) {
  if (value.is_null()) return Variant();
  if (value.is_boolean()) return Variant(value.get<bool>());
  // Tested before is_number(), which also holds for integers: 3 stays an integer, 3.0 becomes a
  // double.
  if (value.is_number_integer()) return Variant(value.get<std::int64_t>());
  if (value.is_number()) return Variant(value.get<double>());
  if (value.is_string()) return Variant(value.get<std::string>());
  if (value.is_array()) {
    VariantArray items;
    for (const Json& item : value) items.push_back(from_wire(item, connection));
    return Variant(std::move(items));
  }
  if (value.is_object() && value.contains("dispatch"))
    return Variant(Dispatch(connection, value["dispatch"].get<std::int64_t>(), value.value("interface", "")));
  return Variant();
}

}  // namespace runner_service::com
