#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

namespace fs = std::filesystem;

// The install step puts the desktop entry that registers the deep-link scheme.
TEST(DesktopEntry, InstallRegistersTheDeepLinkScheme) {
  std::string tmpl = (fs::temp_directory_path() / "korvel-install-XXXXXX").string();
  fs::path prefix = ::mkdtemp(tmpl.data());
  std::string cmd = std::string("'") + KORVEL_CMAKE_COMMAND + "' --install '" + KORVEL_BINARY_DIR +
                    "' --component desktop-entry --prefix '" + prefix.string() + "' > /dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  fs::path entry = prefix / "share" / "applications" / "korvel-site.desktop";
  ASSERT_TRUE(fs::exists(entry));
  std::ifstream in(entry);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\nMimeType=x-scheme-handler/korvel-site;\n"), std::string::npos);
  EXPECT_NE(text.find("\nExec=korvel-site %u\n"), std::string::npos);
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\n"));
  fs::remove_all(prefix);
}

}  // namespace
