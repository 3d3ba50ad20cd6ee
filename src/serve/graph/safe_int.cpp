/*
 * Converts a JSON value to a 64-bit integer according to its stored type, and gives the fallback
 * for null, arrays, objects, unreadable strings and numbers out of range.
 */
#include "serve/graph/safe_int.h"

#include "brevane/text/number.h"

#include <cmath>
#include <limits>

namespace serve::graph_search {

std::int64_t _safe_int(const kb::Json& value, std::int64_t fallback) {
  switch (value.type()) {
    case kb::Json::value_t::boolean: return value.get<bool>() ? 1 : 0;
    case kb::Json::value_t::number_integer: return value.get<std::int64_t>();
    case kb::Json::value_t::number_unsigned: {
      const auto number = value.get<std::uint64_t>();
      if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return fallback;
      return static_cast<std::int64_t>(number);
    }
    case kb::Json::value_t::number_float: {
      // Truncation goes toward zero, so -3.9 gives -3. The range test has to precede the cast,
      // since converting a NaN or an out-of-range double to an integer is undefined behaviour.
      const double number = std::trunc(value.get<double>());
      // 2^63 is exactly representable; anything at or beyond it has no int64 form.
      if (!std::isfinite(number) || number >= 9223372036854775808.0 || number < -9223372036854775808.0) return fallback;
      return static_cast<std::int64_t>(number);
    }
    case kb::Json::value_t::string:
      return brevane::text::parse_int(value.get_ref<const std::string&>()).value_or(fallback);
    default: return fallback;
  }
}

}  // namespace serve::graph_search
