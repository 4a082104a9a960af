#pragma once

// The one record the application hands to the shell at start-up.

#include <expected>
#include <memory>
#include <string>

#include "korvel/shell/asset_resolver.hpp"
#include "korvel/shell/context.hpp"
#include "korvel/site_config/asset_bundle.hpp"
#include "korvel/site_config/built_in_config.hpp"
#include "korvel/site_config/permissions.hpp"

namespace korvel_site_config {

struct ApplicationContext {
  BuiltInConfig configuration;
  // Owned by the context; the tables it refers to are the program's constants.
  std::unique_ptr<const AssetBundle> asset_bundle;
  WindowIcon default_window_icon;
  PackageDetails package_details;
  std::shared_ptr<const PermissionAuthority> permission_authority;
};

// Builds the context from the bundle `run` made. Every value is a constant;
// a constant that does not parse is reported, never a reason to abort.
std::expected<ApplicationContext, std::string> build_application_context(AssetBundle bundle);

// Serves the page's requests from the bundle (the shell's asset scheme).
class BundleResolver final : public korvel_shell::AssetResolver {
 public:
  explicit BundleResolver(const AssetBundle& bundle) : bundle_(bundle) {}
  std::optional<korvel_shell::Asset> resolve(std::string_view path) const override;

 private:
  const AssetBundle& bundle_;
};

// What the shell's build step takes. The context must outlive the shell (it
// is kept for the life of the process).
korvel_shell::Context shell_context(const ApplicationContext& context);

}  // namespace korvel_site_config
