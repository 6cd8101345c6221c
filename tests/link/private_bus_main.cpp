// Test entry for the link tests: every test process gets a virtual bus of its own, set
// before the first driver call, and removed afterwards.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>

int main(int argc, char** argv) {
  char dir[] = "/tmp/qel-link-test-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 2;
  setenv("XDG_RUNTIME_DIR", dir, 1);
  // The driver looks at the socket bus only when asked to, and only in a folder of our own.
  setenv("QEL_VIRTUAL_USB", "1", 1);
  if (mkdir((std::string(dir) + "/qel-usb").c_str(), 0700) != 0) return 2;
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return rc;
}
