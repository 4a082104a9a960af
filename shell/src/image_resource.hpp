#pragma once

#include "korvel/shell/plugins.hpp"
#include "korvel/shell/resources.hpp"

namespace korvel_shell::plugins {

// An image the page holds by its resource id (the image facility makes them;
// menus take them as icons).
class ImageResource : public Resource {
 public:
  explicit ImageResource(RgbaImage image) : image(std::move(image)) {}
  RgbaImage image;
};

}  // namespace korvel_shell::plugins
