// The driver front on Windows without FTD2XX.DLL anywhere it may come from: the program runs,
// says the library is missing, and the search finds nothing.
#include <gtest/gtest.h>

#include "d2xx/d2xx.h"
#include "d2xx/ftd2xx_dll.h"

namespace {

TEST(VendorDllMissing, CountsNothingAndOpensNothing) {
  EXPECT_EQ(qel::d2xx::VendorDllState(), qel::d2xx::VendorDll::Missing);
  DWORD n = 99;
  EXPECT_EQ(FT_ListDevices(&n, nullptr, FT_LIST_NUMBER_ONLY), FT_OK);
  EXPECT_EQ(n, 0u);
  FT_HANDLE h = nullptr;
  EXPECT_EQ(FT_OpenEx("QEL USB Interface", FT_OPEN_BY_DESCRIPTION, &h), FT_DEVICE_NOT_FOUND);
  EXPECT_EQ(h, nullptr);
}

}  // namespace
