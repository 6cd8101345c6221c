// What the helper programs of the end-to-end tests under Wine share: the loader window's caption
// (how they find it) and the text of a window.
#pragma once

#include <windows.h>

#include <string>

namespace qel::e2e {

inline constexpr const wchar_t* kCaption = L"QEL USB Interface loader V2.0";

inline std::wstring TextOf(HWND w) {
  wchar_t text[256];
  const int n = GetWindowTextW(w, text, 256);
  return std::wstring(text, n > 0 ? static_cast<std::size_t>(n) : 0u);
}

}  // namespace qel::e2e
