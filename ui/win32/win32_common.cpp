// What every Win32 program of ours shares with the window toolkit: text conversion, resource
// reads and the handling of a failed message read.
#include <cstdio>

#include "ui/win32_toolkit.h"

namespace qel::ui {

std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()),
                                    nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::optional<std::vector<std::uint8_t>> ReadResource(HMODULE module, std::string_view type,
                                                      std::string_view name) {
  HRSRC res = FindResourceW(module, Widen(name).c_str(), Widen(type).c_str());
  if (!res) return std::nullopt;
  HGLOBAL handle = ::LoadResource(module, res);
  const DWORD size = SizeofResource(module, res);
  const void* data = handle ? LockResource(handle) : nullptr;
  if (!data && size != 0) return std::nullopt;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  return std::vector<std::uint8_t>(bytes, bytes + size);
}

void MessageReadFailure::Handle(const char* call, BOOL result) {
  const DWORD error = GetLastError();
  if (!said_) {
    std::fprintf(stderr, "%s: reading a message failed (%s: %ld, error %lu); going on\n",
                 program_.c_str(), call, static_cast<long>(result), error);
    said_ = true;
  }
  MsgWaitForMultipleObjectsEx(0, nullptr, kPauseMs, QS_ALLINPUT, 0);
}

}  // namespace qel::ui
