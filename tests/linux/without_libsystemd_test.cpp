// The shared library where libsystemd.so.0 cannot be loaded (a container, a
// system without systemd): run by run-without-libsystemd.sh. It loads, arms
// a dry run, and arms every action through the helper as when logind cannot
// be reached; fake systemctl and loginctl first on PATH stand in.
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "linux_processes.h"
#include "pmkclock.h"

namespace {

std::string status_text() {
  char *text = pmk_status();
  std::string copy = text != nullptr ? text : "";
  pmk_free_string(text);
  return copy;
}

bool libsystemd_mapped() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find("libsystemd.so") != std::string::npos) return true;
  return false;
}

class WithoutLibsystemd : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("PMK_DRY_RUN");
    // Here the loader must fail, or the tests below would prove nothing.
    void *library = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (library != nullptr) dlclose(library);
    ASSERT_EQ(library, nullptr) << "libsystemd.so.0 is still loadable here";
  }
  void TearDown() override {
    pmk_abort();
    EXPECT_EQ(linux_processes::children_of(getpid()), std::vector<pid_t>{});
  }
  linux_processes::FakePowerCommands power;
};

TEST_F(WithoutLibsystemd, DryRunArmsAsAnywhere) {
  setenv("PMK_DRY_RUN", "1", 1);
  ASSERT_EQ(pmk_schedule("restart", 60), 1) << pmk_last_error();
  EXPECT_EQ(status_text(),
            R"({"pending":1,"action":"restart","remaining_s":60,"platform":"linux","mechanism":"stub"})");
  EXPECT_EQ(pmk_abort(), 1);
  EXPECT_EQ(status_text(),
            R"({"pending":0,"action":"","remaining_s":0,"platform":"linux","mechanism":"none"})");
}

TEST_F(WithoutLibsystemd, EveryActionArmsThroughTheHelper) {
  for (const char *action : {"shutdown", "restart", "sleep", "hibernate", "lock"}) {
    ASSERT_EQ(pmk_schedule(action, 60), 1) << action << ": " << pmk_last_error();
    EXPECT_NE(status_text().find(R"("mechanism":"helper")"), std::string::npos) << action;
    EXPECT_EQ(linux_processes::children_of(getpid()).size(), 1u) << action;
  }
  EXPECT_FALSE(libsystemd_mapped());
}

}  // namespace
