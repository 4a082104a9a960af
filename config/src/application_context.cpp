#include "korvel/site_config/application_context.hpp"

#include "korvel/openclaw_runtime/page_origin.hpp"

namespace korvel_site_config {

ApplicationContext build_application_context(AssetBundle bundle) {
  ApplicationContext c;
  c.configuration = built_in_config();
  c.asset_bundle = std::make_unique<const AssetBundle>(std::move(bundle));
  c.default_window_icon = window_icon();
  c.package_details = package_details();
  c.permission_authority = std::make_shared<const PermissionAuthority>(build_permission_authority());
  return c;
}

std::optional<korvel_shell::Asset> BundleResolver::resolve(std::string_view path) const {
  auto served = serve_asset(bundle_, path);
  if (!served) return std::nullopt;
  return korvel_shell::Asset{std::move(served->bytes), std::string(served->media_type)};
}

korvel_shell::Context shell_context(const ApplicationContext& context) {
  korvel_shell::Context s;
  const BuiltInConfig& c = context.configuration;
  s.product_name = c.product_name;
  s.version = c.version;
  s.identifier = c.identifier;
  namespace origin = korvel_openclaw_runtime::page_origin;
  s.page_origin = korvel_shell::PageOrigin{std::string(origin::kScheme), std::string(origin::kHost)};
  s.windows = c.windows;
  s.plugin_settings = c.plugins;
  s.authority = context.permission_authority;
  s.assets = std::make_shared<BundleResolver>(*context.asset_bundle);
  const PackageDetails& p = context.package_details;
  s.package = korvel_shell::PackageInfo{p.name, p.version.text(), p.authors, p.description};
  s.default_window_icon = korvel_shell::IconRef{context.default_window_icon.rgba, context.default_window_icon.width,
                                                context.default_window_icon.height};
  return s;
}

}  // namespace korvel_site_config
