// The Win32 toolkit's side of the toolkit contract (tests/ui/toolkit_contract_test.cpp): it
// answers message boxes as an operator would, from inside their own modal loop, and reads what
// only the window system knows.
#pragma once

#include "ui/win32_toolkit.h"

#include <commctrl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::ui {

class Win32Side {
 public:
  ~Win32Side() { Disarm(); }
  Toolkit& Tk() { return tk_; }
  // Polls for a box that is new (not one being answered already), so a nested box is found
  // from inside the outer one's loop. The poll runs only while armed: a running timer would
  // end every WaitMessage early.
  void AnswerNextBox(std::function<void()> whileOpen) {
    next_ = std::move(whileOpen);
    current_ = this;
    if (!poll_) poll_ = SetTimer(nullptr, 0, 2, OnPoll);
  }
  // The next box runs whileOpen and is left for the toolkit to close (one it leaves open hangs
  // the test until its timeout).
  void LeaveNextBoxOpen(std::function<void()> whileOpen) {
    leaveOpen_ = true;
    AnswerNextBox(std::move(whileOpen));
  }
  void Disarm() {
    if (poll_) KillTimer(nullptr, poll_);
    poll_ = 0;
  }
  int Answered() const { return answered_; }
  // The operator's click on the close box; a disabled window gets none.
  void PressCloseBox() {
    HWND w = tk_.Window();
    if (w && IsWindowEnabled(w)) SendMessageW(w, WM_SYSCOMMAND, SC_CLOSE, 0);
  }
  // The operator's press and release on the button, queued as its mouse messages.
  void QueueClick(std::string_view button) {
    HWND w = tk_.ControlWindow(button);
    ASSERT_NE(w, nullptr) << button;
    RECT r{};
    GetClientRect(w, &r);
    const LPARAM at = MAKELPARAM((r.right - r.left) / 2, (r.bottom - r.top) / 2);
    PostMessageW(w, WM_LBUTTONDOWN, MK_LBUTTON, at);
    PostMessageW(w, WM_LBUTTONUP, 0, at);
  }
  bool WindowShown() { return tk_.Window() && IsWindowVisible(tk_.Window()); }
  std::pair<int, int> Range(std::string_view bar) {
    HWND w = tk_.ControlWindow(bar);
    EXPECT_NE(w, nullptr) << bar;
    PBRANGE range{};
    if (w) SendMessageW(w, PBM_GETRANGE, FALSE, reinterpret_cast<LPARAM>(&range));
    return {range.iLow, range.iHigh};
  }
  int Shown(std::string_view bar) {
    HWND w = tk_.ControlWindow(bar);
    EXPECT_NE(w, nullptr) << bar;
    return w ? static_cast<int>(SendMessageW(w, PBM_GETPOS, 0, 0)) : -1;
  }

 private:
  static BOOL CALLBACK FindBox(HWND w, LPARAM p) {
    auto* side = reinterpret_cast<Win32Side*>(p);
    wchar_t cls[16] = {};
    GetClassNameW(w, cls, 16);
    if (std::wstring_view(cls) != L"#32770" || !IsWindowVisible(w)) return TRUE;
    if (std::find(side->answering_.begin(), side->answering_.end(), w) != side->answering_.end()) {
      return TRUE;
    }
    side->found_ = w;
    return FALSE;
  }
  static void CALLBACK OnPoll(HWND, UINT, UINT_PTR, DWORD) {
    Win32Side* side = current_;
    if (!side || !side->poll_) return;
    side->found_ = nullptr;
    EnumThreadWindows(GetCurrentThreadId(), FindBox, reinterpret_cast<LPARAM>(side));
    HWND box = side->found_;
    if (!box) return;
    side->Disarm();
    const bool leave = std::exchange(side->leaveOpen_, false);
    side->answering_.push_back(box);
    if (auto action = std::exchange(side->next_, {})) action();
    side->answering_.pop_back();
    if (leave) return;
    ++side->answered_;
    PostMessageW(box, WM_COMMAND, IDOK, 0);
  }

  Win32Toolkit tk_;
  std::function<void()> next_;
  std::vector<HWND> answering_;
  HWND found_ = nullptr;
  UINT_PTR poll_ = 0;
  bool leaveOpen_ = false;
  int answered_ = 0;
  static inline Win32Side* current_ = nullptr;
};

}  // namespace qel::ui
