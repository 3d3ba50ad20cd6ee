#include "brevane/desktop/glib_api.h"

namespace brevane::desktop {

const GlibApi& glib_api() {
  static const GlibApi api;
  return api;
}

}  // namespace brevane::desktop
