// A late-bound reference to an object of the ZURAZA application, and the
// values that cross calls on it. A Dispatch names one object of the
// application seen through one of its interfaces (class_name()); every call
// is one round trip to the application process.
//
//   Dispatch app = dispatch(PROG_ID);
//   Dispatch docs = app.get("Documents").as_dispatch();
//   docs.call("Add", {Variant(4), Variant(true)});
//   std::int64_t n = docs.get("Count").as_int();
//
// Errors: MemberNotFound for a name the interface does not have, ComError
// for everything the application refuses (wrong argument count, type
// mismatch, a failed operation, a time-out waiting for it). A Dispatch is
// cheap to copy; copies share the connection, whose calls are serialised, so
// a Dispatch may be used from several threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace runner_service::com {

class Variant;
class Connection;  // the channel to the application process (client.cpp)

// One member of an interface as the type information describes it.
struct MemberInfo {
  std::string name;
  std::string kind;  // "method", "property_get", "property_put"
  std::int32_t dispid = 0;
  int param_count = 0;
  int required_param_count = 0;
  std::string return_type;  // interface name of an object result; empty otherwise
};

class Dispatch {
 public:
  Dispatch(std::shared_ptr<Connection> connection, std::int64_t handle, std::string interface_name);

  // Reads a property that takes no arguments.
  Variant get(const std::string& name) const;
  void put(const std::string& name, const Variant& value) const;
  // Calls a method, or reads a property that takes arguments (Item(0)). A
  // method with out parameters gives a VariantArray of its result (when it
  // has one) and each out value, or the one value alone.
  Variant call(const std::string& name, const std::vector<Variant>& args = {}) const;
  // The interface this reference sees the object through.
  const std::string& class_name() const { return interface_; }
  // The same object seen through another of its interfaces; ComError
  // E_NOINTERFACE when the object does not implement it.
  Dispatch cast(const std::string& interface_name) const;
  // The members of class_name() as the type information lists them.
  std::vector<MemberInfo> members() const;

  std::int64_t handle() const { return handle_; }
  const std::shared_ptr<Connection>& connection() const { return connection_; }
  // Same object, same interface.
  bool operator==(const Dispatch& other) const;

 private:
  std::shared_ptr<Connection> connection_;
  std::int64_t handle_;
  std::string interface_;
};

using VariantArray = std::vector<Variant>;

// null, bool, 64-bit integer, double, UTF-8 text, object, array.
class Variant {
 public:
  using Value = std::variant<std::monostate, bool, std::int64_t, double, std::string, Dispatch, VariantArray>;

  Variant() = default;
  Variant(bool value) : value_(value) {}
  Variant(int value) : value_(static_cast<std::int64_t>(value)) {}
  Variant(std::int64_t value) : value_(value) {}
  Variant(double value) : value_(value) {}
  Variant(const char* value) : value_(std::string(value)) {}
  Variant(std::string value) : value_(std::move(value)) {}
  Variant(Dispatch value) : value_(std::move(value)) {}
  Variant(VariantArray value) : value_(std::move(value)) {}

  const Value& value() const { return value_; }
  bool is_null() const { return std::holds_alternative<std::monostate>(value_); }
  bool is_dispatch() const { return std::holds_alternative<Dispatch>(value_); }
  // The value converted as COM's value coercion would: as_int accepts bool,
  // integer, double and numeric text; as_string accepts every scalar. Throw
  // ComError DISP_E_TYPEMISMATCH otherwise.
  std::int64_t as_int() const;
  bool as_bool() const;
  double as_double() const;
  std::string as_string() const;
  // Throws ComError DISP_E_TYPEMISMATCH when the value is no object.
  const Dispatch& as_dispatch() const;

 private:
  Value value_;
};

}  // namespace runner_service::com
