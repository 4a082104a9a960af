#pragma once

#include "korvel/shell/plugins.hpp"
#include "korvel/shell/resources.hpp"

namespace korvel_shell::plugins {

// An image the page holds by its resource id (the image facility makes them;
// menus take them as icons). Its pixels are shared with every icon made of
// it and count against the bound of all images until the last holder goes.
class ImageResource : public Resource {
 public:
  explicit ImageResource(std::shared_ptr<const RgbaImage> image) : image(std::move(image)) {}
  std::shared_ptr<const RgbaImage> image;
};

}  // namespace korvel_shell::plugins
