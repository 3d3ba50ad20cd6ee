/*
 * Gives callers one shared GlibApi, loaded when first asked for.
 */
#include "brevane/desktop/glib_api.h"

namespace brevane::desktop {

const GlibApi& glib_api() { return brevane::runtime::loaded<GlibApi>(); }

}  // namespace brevane::desktop
