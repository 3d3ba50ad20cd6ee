// The product version.
#pragma once

namespace brevane {

inline constexpr const char* VERSION = "0.5.0";

}  // namespace brevane
