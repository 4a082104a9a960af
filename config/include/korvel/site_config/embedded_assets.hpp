#pragma once

// The bundle generated from frontend/ at build time (library
// korvel_site_assets). `run` makes the record once and hands it to the
// application context.

#include "korvel/site_config/asset_bundle.hpp"

namespace korvel_site_config {

AssetBundle embedded_asset_bundle() noexcept;

}  // namespace korvel_site_config
