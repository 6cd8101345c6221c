// The link's developer trace on Windows: the file QEL_LINK_TRACE names is read and opened by
// its UTF-16 name, so a path outside the ANSI code page (a user's Cyrillic folder) is traced
// to like any other. Built for Wine only: on Linux a name is bytes either way.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "link_trace.h"

namespace qel::link {
namespace {

TEST(LinkTracePath, APathOutsideTheAnsiCodePageIsOpened) {
  wchar_t temp[MAX_PATH];
  ASSERT_NE(GetTempPathW(MAX_PATH, temp), 0u);
  const std::filesystem::path path =
      std::wstring(temp) + L"qel-трасса-" + std::to_wstring(GetCurrentProcessId()) + L".trace";
  std::filesystem::remove(path);
  _wputenv_s(L"QEL_LINK_TRACE", path.c_str());
  {
    LinkTrace trace;
    _wputenv_s(L"QEL_LINK_TRACE", L"");
    EXPECT_TRUE(trace.On());
    trace.Open("QEL USB Interface");
  }
  std::ifstream in(path);
  std::string line;
  EXPECT_TRUE(std::getline(in, line));
  EXPECT_NE(line.find(" open QEL USB Interface"), std::string::npos) << line;
  in.close();
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace qel::link
