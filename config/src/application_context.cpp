/*
 * Builds the start-up record in a fixed order (configuration, bundle, icon, package details, then
 * permissions) and returns the error of the first step that fails, discarding whatever was built
 * before it. shell_context then copies that record into the shell's context, with a resolver that
 * borrows the record's bundle.
 */
#include "korvel/site_config/application_context.hpp"

#include "korvel/openclaw_runtime/page_origin.hpp"

namespace korvel_site_config {

std::expected<ApplicationContext, std::string> build_application_context(AssetBundle bundle) {
  ApplicationContext c;
  auto configuration = make_built_in_config();
  if (!configuration) return std::unexpected(configuration.error());
  c.configuration = std::move(*configuration);
  // Keeping the bundle on the heap keeps its address fixed when the context is moved out and
  // returned, so the reference held by BundleResolver stays valid.
  c.asset_bundle = std::make_unique<const AssetBundle>(std::move(bundle));
  c.default_window_icon = window_icon();
  auto package = make_package_details();
  if (!package) return std::unexpected(package.error());
  c.package_details = std::move(*package);
  auto authority = make_permission_authority();
  if (!authority) return std::unexpected(authority.error());
  c.permission_authority = std::make_shared<const PermissionAuthority>(std::move(*authority));
  return c;
}

std::optional<korvel_shell::Asset> BundleResolver::resolve(std::string_view path) const {
  auto served = serve_asset(bundle_, path);
  // The rejected path in AssetNotFound is dropped; the shell sees only an empty result.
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
  // The span is copied as a view, so the icon's RGBA pixels are shared with the shell rather than
  // duplicated.
  s.default_window_icon = korvel_shell::IconRef{context.default_window_icon.rgba, context.default_window_icon.width,
                                                context.default_window_icon.height};
  return s;
}

}  // namespace korvel_site_config
