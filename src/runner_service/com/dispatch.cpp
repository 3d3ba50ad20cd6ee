/*
 * Turns operations on a remote object into requests on the shared connection, and converts the
 * values that come back. A Dispatch holds no object state, only a handle and an interface name,
 * which the requests carry as needed. Arguments pass through to_wire and results through
 * from_wire, so a returned object shares this connection. The Variant conversions work locally and
 * mostly build on as_double.
 */
#include "runner_service/com/dispatch.h"

#include "runner_service/com/connection.h"
#include "runner_service/com/errors.h"

#include "brevane/text/json_text.h"

#include <charconv>
#include <cmath>

namespace runner_service::com {

using Json = nlohmann::ordered_json;

Dispatch::Dispatch(std::shared_ptr<Connection> connection, std::int64_t handle, std::string interface_name)
    : connection_(std::move(connection)), handle_(handle), interface_(std::move(interface_name)) {}

Variant Dispatch::get(const std::string& name) const {
  Json answer = connection_->request({{"op", "get"}, {"handle", handle_}, {"interface", interface_}, {"name", name}});
  return from_wire(answer.value("value", Json()), connection_);
}

// The answer carries nothing needed here; a refused write surfaces as the exception request()
// throws.
void Dispatch::put(const std::string& name, const Variant& value) const {
  connection_->request(
      {{"op", "put"}, {"handle", handle_}, {"interface", interface_}, {"name", name}, {"value", to_wire(value)}});
}

namespace {

// What the COM client gives back for a call with out parameters: the result
// (when the method has one) followed by each out value, as a tuple; a single
// value alone.
Variant with_out_values(const Json& answer, const std::shared_ptr<Connection>& connection) {
  // A result of 5 with out values [7] gives [5, 7]; out values [7] without a result give plain 7;
  // neither gives an empty array. A "value" that is present but null still takes its place.
  VariantArray values;
  if (answer.contains("value")) values.push_back(from_wire(answer["value"], connection));
  for (const Json& out : answer["out"]) values.push_back(from_wire(out, connection));
  if (values.size() == 1) return values.front();
  return Variant(std::move(values));
}

}  // namespace

Variant Dispatch::call(const std::string& name, const std::vector<Variant>& args) const {
  Json wire_args = Json::array();
  for (const Variant& a : args) wire_args.push_back(to_wire(a));
  Json answer = connection_->request(
      {{"op", "call"}, {"handle", handle_}, {"interface", interface_}, {"name", name}, {"args", wire_args}});
  if (answer.contains("out") && answer["out"].is_array()) return with_out_values(answer, connection_);
  return from_wire(answer.value("value", Json()), connection_);
}

Dispatch Dispatch::cast(const std::string& interface_name) const {
  Json answer = connection_->request({{"op", "cast"}, {"handle", handle_}, {"target", interface_name}});
  // as_dispatch() refers into a temporary Variant; returning by value copies the Dispatch before
  // that temporary ends.
  return from_wire(answer.value("value", Json()), connection_).as_dispatch();
}

std::vector<MemberInfo> Dispatch::members() const {
  // No handle is sent: the list depends on the interface name alone.
  Json answer = connection_->request({{"op", "members"}, {"interface", interface_}});
  std::vector<MemberInfo> out;
  for (const Json& m : answer.value("members", Json::array()))
    out.push_back({m.value("name", ""), m.value("kind", ""), m.value("dispid", 0), m.value("param_count", 0),
                   m.value("required", 0), m.value("return_type", "")});
  return out;
}

// Connections are not compared, so references obtained through separate attaches can be equal.
bool Dispatch::operator==(const Dispatch& other) const {
  return handle_ == other.handle_ && interface_ == other.interface_;
}

namespace {

std::optional<double> number_text(const std::string& text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be the number: "12.5" passes, while "12 " and empty text give nothing.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

[[noreturn]] void mismatch() { throw ComError(DISP_E_TYPEMISMATCH); }

}  // namespace

double Variant::as_double() const {
  if (auto* b = std::get_if<bool>(&value_)) return *b ? -1.0 : 0.0;  // VARIANT_BOOL true is -1
  if (auto* i = std::get_if<std::int64_t>(&value_)) return static_cast<double>(*i);
  if (auto* d = std::get_if<double>(&value_)) return *d;
  // Text that is no number falls through to mismatch(), as objects and arrays do.
  if (auto* s = std::get_if<std::string>(&value_))
    if (auto n = number_text(*s)) return *n;
  if (is_null()) return 0;
  mismatch();
}

std::int64_t Variant::as_int() const {
  // Returned directly because a double cannot hold every integer beyond 2^53 exactly.
  if (auto* i = std::get_if<std::int64_t>(&value_)) return *i;
  // Under the default rounding mode halves go to the even neighbour: 2.5 gives 2, 3.5 gives 4. The
  // bound stays below 2^63 (about 9.22e18), which keeps the cast defined; infinity and NaN are
  // refused first.
  double d = std::nearbyint(as_double());
  if (!std::isfinite(d) || std::fabs(d) > 9.0e18) mismatch();
  return static_cast<std::int64_t>(d);
}

bool Variant::as_bool() const {
  if (auto* b = std::get_if<bool>(&value_)) return *b;
  // Null counts as 0 and so gives false, as does the text "0".
  return as_double() != 0;
}

std::string Variant::as_string() const {
  if (auto* s = std::get_if<std::string>(&value_)) return *s;
  if (auto* b = std::get_if<bool>(&value_)) return *b ? "True" : "False";
  if (auto* i = std::get_if<std::int64_t>(&value_)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&value_)) return brevane::text::format_float(*d);
  if (is_null()) return "";
  mismatch();
}

// The reference points into this Variant and is valid only while it lives unchanged. Null is
// refused too.
const Dispatch& Variant::as_dispatch() const {
  if (auto* d = std::get_if<Dispatch>(&value_)) return *d;
  mismatch();
}

}  // namespace runner_service::com
