// Test support: the undo journal kept in a scratch folder of the test's own, never in the user's
// state folder. The variable the platform reads the state folder from (XDG_STATE_HOME on POSIX,
// LOCALAPPDATA on Windows) names it for the object's life.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "testing/temp_tree.h"

namespace scriptfix::testing {

class PrivateStateFolder {
 public:
  PrivateStateFolder() {
    if (const char* was = std::getenv(kVariable)) was_ = was;
    Point(tree_.root());
  }
  ~PrivateStateFolder() {
    if (was_) {
      Set(*was_);
    } else {
      Set("");
    }
  }
  PrivateStateFolder(const PrivateStateFolder&) = delete;
  PrivateStateFolder& operator=(const PrivateStateFolder&) = delete;

  // The state folder's parent, as the variable names it.
  void Point(const std::string& folder) { Set(folder); }
  const TempTree& tree() const { return tree_; }

 private:
#ifdef _WIN32
  static constexpr const char* kVariable = "LOCALAPPDATA";
  static void Set(const std::string& value) { _putenv_s(kVariable, value.c_str()); }
#else
  static constexpr const char* kVariable = "XDG_STATE_HOME";
  static void Set(const std::string& value) {
    if (value.empty()) {
      unsetenv(kVariable);
    } else {
      setenv(kVariable, value.c_str(), 1);
    }
  }
#endif
  TempTree tree_;
  std::optional<std::string> was_;
};

// The same for a whole test program, whatever the environment it is started in names: every run
// its tests make keeps its journal in one scratch folder.
class PrivateStateEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { state_ = std::make_unique<PrivateStateFolder>(); }
  void TearDown() override { state_.reset(); }

 private:
  std::unique_ptr<PrivateStateFolder> state_;
};

}  // namespace scriptfix::testing
