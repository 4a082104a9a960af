// No case of this program leaves the process's environment changed. Run
// whole, the cases share one process: a variable that one case set (a home
// directory it removed at its end, a display it stopped) would be what every
// later case and the programs they start run with.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

extern char** environ;

namespace {

std::map<std::string, std::string> environment() {
  std::map<std::string, std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    out[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
  }
  return out;
}

class EnvironmentKept : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { before_ = environment(); }
  // Runs before the result is printed: a difference fails the case that
  // made it.
  void OnTestEnd(const ::testing::TestInfo&) override {
    const auto after = environment();
    for (const auto& [name, value] : before_) {
      auto it = after.find(name);
      if (it == after.end()) ADD_FAILURE() << "the case left " << name << " removed (it was \"" << value << "\")";
      else if (it->second != value)
        ADD_FAILURE() << "the case left " << name << " set to \"" << it->second << "\" (it was \"" << value << "\")";
    }
    for (const auto& [name, value] : after) {
      if (!before_.contains(name)) ADD_FAILURE() << "the case left " << name << " set to \"" << value << "\"";
    }
  }
  std::map<std::string, std::string> before_;
};

[[maybe_unused]] const bool registered = [] {
  // What the window harness sets for the whole process (no session bus
  // here), set before the first case rather than by whichever case is first.
  ::setenv("GSETTINGS_BACKEND", "memory", 0);
  ::setenv("NO_AT_BRIDGE", "1", 0);
  ::testing::UnitTest::GetInstance()->listeners().Append(new EnvironmentKept);
  return true;
}();

}  // namespace
