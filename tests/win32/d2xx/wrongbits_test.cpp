// The driver front on Windows with a FTD2XX.DLL of the wrong machine beside the program: told
// apart from a missing one, and the search finds nothing. Also how a library's machine is read.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "d2xx/d2xx.h"
#include "d2xx/ftd2xx_dll.h"

namespace {

// The first bytes of a Windows image for `machine`: "MZ", the new header's place at 0x3C,
// "PE\0\0" there and the machine after it.
std::vector<std::uint8_t> Head(std::uint16_t machine, std::uint32_t at = 0x80) {
  std::vector<std::uint8_t> b(at + 24, 0);
  b[0] = 'M';
  b[1] = 'Z';
  for (int i = 0; i < 4; ++i) b[0x3C + i] = static_cast<std::uint8_t>(at >> (8 * i));
  b[at] = 'P';
  b[at + 1] = 'E';
  b[at + 4] = static_cast<std::uint8_t>(machine);
  b[at + 5] = static_cast<std::uint8_t>(machine >> 8);
  return b;
}

TEST(PeMachine, ReadsTheMachineOrNothing) {
  struct Row {
    const char* what;
    std::vector<std::uint8_t> head;
    std::optional<std::uint16_t> machine;
  };
  auto noMz = Head(0x014C);
  noMz[0] = 'X';
  auto noPe = Head(0x014C);
  noPe[0x81] = 'X';
  auto past = Head(0x014C);
  past[0x3C] = 0xF0;  // the new header's place beyond the bytes
  auto cut = Head(0x8664);
  cut.resize(0x84);
  const std::vector<Row> rows = {
      {"32-bit x86", Head(0x014C), 0x014C},
      {"x64", Head(0x8664), 0x8664},
      {"ARM64", Head(0xAA64), 0xAA64},
      {"header right after the DOS one", Head(0x8664, 0x40), 0x8664},
      {"not MZ", noMz, std::nullopt},
      {"no PE signature", noPe, std::nullopt},
      {"new header past the end", past, std::nullopt},
      {"cut before the machine", cut, std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(qel::d2xx::PeMachine(row.head), row.machine);
  }
}

std::wstring OwnFolder() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring p(path, n);
  return p.substr(0, p.find_last_of(L"\\/") + 1);
}

TEST(VendorDllWrongBits, IsToldApartFromAMissingOne) {
  // Written before the library is first looked for (once per process).
  const auto stub = Head(0x8664);
  {
    std::ofstream f(std::filesystem::path(OwnFolder() + L"FTD2XX.DLL"),
                    std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(stub.data()), static_cast<std::streamsize>(stub.size()));
    ASSERT_TRUE(f.good());
  }
  EXPECT_EQ(qel::d2xx::VendorDllState(), qel::d2xx::VendorDll::WrongBits);
  DWORD n = 99;
  EXPECT_EQ(FT_ListDevices(&n, nullptr, FT_LIST_NUMBER_ONLY), FT_OK);
  EXPECT_EQ(n, 0u);
}

}  // namespace
