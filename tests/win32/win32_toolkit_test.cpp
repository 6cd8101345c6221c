// The Win32 window as built, under Wine: every control against the layout table, the form's
// border, fonts, boxes, the message pump and the program's resources.
#include "ui/win32_toolkit.h"

#include <commctrl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/layout.h"
#include "support/golden_layout.h"

namespace qel::ui {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr auto kHang = 10s;  // only catches a hang

std::vector<std::uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::wstring TextOf(HWND w) {
  const int n = GetWindowTextLengthW(w);
  std::wstring text(static_cast<std::size_t>(n) + 1, L'\0');
  GetWindowTextW(w, text.data(), n + 1);
  text.resize(static_cast<std::size_t>(n));
  return text;
}

std::wstring ClassOf(HWND w) {
  wchar_t name[64] = {};
  GetClassNameW(w, name, 64);
  return name;
}

// A child's rectangle in its parent's client coordinates.
RECT RectInParent(HWND w) {
  RECT r;
  GetWindowRect(w, &r);
  MapWindowPoints(HWND_DESKTOP, GetParent(w), reinterpret_cast<POINT*>(&r), 2);
  return r;
}

LOGFONTW FontOf(HWND w) {
  LOGFONTW lf{};
  const auto font = reinterpret_cast<HFONT>(SendMessageW(w, WM_GETFONT, 0, 0));
  EXPECT_NE(font, nullptr);
  if (font) GetObjectW(font, sizeof lf, &lf);
  return lf;
}

// Text extent and line height of a window's text in its own font.
SIZE TextExtent(HWND w, int* lineHeight) {
  const std::wstring text = TextOf(w);
  HDC dc = GetDC(w);
  HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(w, WM_GETFONT, 0, 0)));
  SIZE size{};
  GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
  TEXTMETRICW tm{};
  GetTextMetricsW(dc, &tm);
  *lineHeight = tm.tmHeight;
  SelectObject(dc, old);
  ReleaseDC(w, dc);
  return size;
}

class Win32Window : public ::testing::Test {
 protected:
  Form& Create() {
    tk.SetTitle(app::kApplicationTitle);
    Form& form = tk.CreateForm(app::kFormSpec, app::kControls.data(),
                               static_cast<int>(app::kControls.size()));
    return form;
  }
  HWND Find(const char* name) {
    HWND w = tk.ControlWindow(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  Win32Toolkit tk;
};

using support::kGoldenControls;
using Golden = support::GoldenControl;

TEST_F(Win32Window, EveryControlAsDesigned) {
  Create();
  HWND panel = Find("Panel1");
  ASSERT_NE(panel, nullptr);
  for (const Golden& g : kGoldenControls) {
    SCOPED_TRACE(g.name);
    HWND c = Find(g.name);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(GetParent(c), panel);
    const RECT r = RectInParent(c);
    EXPECT_EQ(r.left, g.left);
    EXPECT_EQ(r.top, g.top);
    EXPECT_EQ((GetWindowLongW(c, GWL_STYLE) & WS_VISIBLE) != 0, g.visible);
    EXPECT_EQ(TextOf(c), Widen(g.text));
    switch (g.kind) {
      case ControlKind::Label: {
        EXPECT_EQ(ClassOf(c), L"Static");
        EXPECT_TRUE(GetWindowLongW(c, GWL_STYLE) & SS_NOPREFIX);
        // Labels size themselves to their text: nothing of it may be cut off.
        int line = 0;
        const SIZE text = TextExtent(c, &line);
        EXPECT_GE(r.right - r.left, text.cx);
        EXPECT_GE(r.bottom - r.top, line);
        break;
      }
      case ControlKind::Button: {
        EXPECT_EQ(ClassOf(c), L"Button");
        EXPECT_EQ(GetWindowLongW(c, GWL_STYLE) & BS_TYPEMASK, BS_PUSHBUTTON);
        EXPECT_EQ(r.right - r.left, g.width);
        EXPECT_EQ(r.bottom - r.top, g.height);
        int line = 0;
        EXPECT_GE(r.right - r.left, TextExtent(c, &line).cx);
        break;
      }
      case ControlKind::ProgressBar: {
        EXPECT_EQ(ClassOf(c), L"msctls_progress32");
        EXPECT_EQ(r.right - r.left, g.width);
        EXPECT_EQ(r.bottom - r.top, g.height);
        PBRANGE range{};
        SendMessageW(c, PBM_GETRANGE, FALSE, reinterpret_cast<LPARAM>(&range));
        EXPECT_EQ(range.iLow, 0);
        EXPECT_EQ(range.iHigh, 100);
        EXPECT_EQ(SendMessageW(c, PBM_GETPOS, 0, 0), 0);
        continue;  // no font of its own
      }
    }
    const LOGFONTW lf = FontOf(c);
    EXPECT_STREQ(lf.lfFaceName, L"MS Sans Serif");
    EXPECT_EQ(lf.lfHeight, -g.pixelSize);  // character height, not cell height
    EXPECT_EQ(lf.lfWeight, g.bold ? FW_BOLD : FW_NORMAL);
    EXPECT_EQ(lf.lfCharSet, RUSSIAN_CHARSET);
  }
}

TEST_F(Win32Window, FormIsAFixedDialogWithItsPanel) {
  Form& form = Create();
  HWND w = tk.Window();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(TextOf(w), L"QEL USB Interface loader V2.0");
  RECT client;
  GetClientRect(w, &client);
  EXPECT_EQ(client.right, 344);
  EXPECT_EQ(client.bottom, 270);
  const LONG style = GetWindowLongW(w, GWL_STYLE);
  EXPECT_EQ(style & WS_CAPTION, WS_CAPTION);
  EXPECT_TRUE(style & WS_SYSMENU);
  EXPECT_FALSE(style & WS_MINIMIZEBOX);
  EXPECT_FALSE(style & WS_MAXIMIZEBOX);
  EXPECT_FALSE(style & WS_THICKFRAME);  // not resizable
  EXPECT_FALSE(style & WS_CHILD);
  EXPECT_TRUE(GetWindowLongW(w, GWL_EXSTYLE) & WS_EX_DLGMODALFRAME);
  // The toolkit's Width/Height are the outer size, frame included.
  RECT outer;
  GetWindowRect(w, &outer);
  EXPECT_EQ(form.Width(), outer.right - outer.left);
  EXPECT_EQ(form.Height(), outer.bottom - outer.top);
  EXPECT_GT(form.Width(), 344);
  EXPECT_GT(form.Height(), 270);
  EXPECT_EQ(GetClassLongPtrW(w, GCLP_HBRBACKGROUND), COLOR_BTNFACE + 1);
  const LOGFONTW lf = FontOf(w);
  EXPECT_STREQ(lf.lfFaceName, L"MS Sans Serif");
  EXPECT_EQ(lf.lfHeight, -11);

  HWND panel = Find("Panel1");
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(GetParent(panel), w);
  const RECT r = RectInParent(panel);
  EXPECT_EQ(r.left, 0);
  EXPECT_EQ(r.top, 0);
  EXPECT_EQ(r.right, 345);
  EXPECT_EQ(r.bottom, 273);
  EXPECT_EQ(GetClassLongPtrW(panel, GCLP_HBRBACKGROUND), COLOR_BTNFACE + 1);
  int children = 0;
  for (HWND c = GetWindow(panel, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) ++children;
  EXPECT_EQ(children, static_cast<int>(std::size(kGoldenControls)));
}

// Wine has no MS Sans Serif: the font it substitutes must still have every Cyrillic letter
// the window shows.
TEST_F(Win32Window, SubstituteFontHasTheCyrillicGlyphs) {
  Create();
  HWND label = Find("Label6");
  ASSERT_NE(label, nullptr);
  HDC dc = GetDC(label);
  HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(label, WM_GETFONT, 0, 0)));
  EXPECT_EQ(GetTextCharset(dc), RUSSIAN_CHARSET);
  const std::wstring letters = L"ЗагружаемяверсТкщОтнЛНЕУСЙВЬЗАРШ";
  std::vector<WORD> glyphs(letters.size());
  ASSERT_NE(GetGlyphIndicesW(dc, letters.c_str(), static_cast<int>(letters.size()), glyphs.data(),
                             GGI_MARK_NONEXISTING_GLYPHS),
            GDI_ERROR);
  for (std::size_t i = 0; i < letters.size(); ++i) {
    EXPECT_NE(glyphs[i], 0xFFFF) << static_cast<int>(letters[i]);
  }
  SelectObject(dc, old);
  ReleaseDC(label, dc);
}

TEST_F(Win32Window, LabelsDoNotRunIntoTheirNeighbours) {
  Create();
  tk.GetLabel("Label5").SetText("2.10");
  tk.GetLabel("Label7").SetText("2.10");
  for (const auto& [left, right] : {std::pair{"Label4", "Label5"}, std::pair{"Label6", "Label7"}}) {
    SCOPED_TRACE(left);
    const RECT a = RectInParent(Find(left));
    const RECT b = RectInParent(Find(right));
    EXPECT_LE(a.right, b.left);
    EXPECT_LE(b.right, 344);
  }
  tk.GetLabel("Label8").SetText("ЗАГРУЗКА ЗАВЕРШЕНА");
  EXPECT_LE(RectInParent(Find("Label8")).bottom, 270);  // inside the client area
  EXPECT_LE(RectInParent(Find("Label8")).right, 344);
}

TEST_F(Win32Window, TabOrderIsProgressBarThenTheButtons) {
  Create();
  HWND bar = Find("ProgressBar1");
  HWND b1 = Find("Button1");
  HWND b2 = Find("Button2");
  ASSERT_TRUE(bar && b1 && b2);
  // The dialog manager tabs in z-order.
  EXPECT_EQ(GetWindow(bar, GW_HWNDNEXT), b1);
  EXPECT_EQ(GetWindow(b1, GW_HWNDNEXT), b2);
  EXPECT_TRUE(GetWindowLongW(b1, GWL_STYLE) & WS_TABSTOP);
  EXPECT_TRUE(GetWindowLongW(b2, GWL_STYLE) & WS_TABSTOP);
  tk.GetButton("Button1").SetVisible(true);
  tk.GetButton("Button2").SetVisible(true);
  EXPECT_EQ(GetNextDlgTabItem(tk.Window(), b1, FALSE), b2);
  EXPECT_EQ(GetNextDlgTabItem(tk.Window(), b2, FALSE), b1);
}

TEST_F(Win32Window, LabelsGrowAndShrinkWithTheirTextFromTheirLeftTop) {
  Create();
  HWND w = Find("Label8");
  const RECT before = RectInParent(w);
  tk.GetLabel("Label8").SetText("НЕТ УСТРОЙСТВА");
  const RECT grown = RectInParent(w);
  EXPECT_EQ(TextOf(w), L"НЕТ УСТРОЙСТВА");
  EXPECT_EQ(grown.left, before.left);
  EXPECT_EQ(grown.top, before.top);
  EXPECT_GT(grown.right, before.right);
  int line = 0;
  EXPECT_GE(grown.right - grown.left, TextExtent(w, &line).cx);
  tk.GetLabel("Label8").SetText("     ");
  EXPECT_EQ(RectInParent(w).right, before.right);
}

TEST_F(Win32Window, ControlStateReachesTheControls) {
  Create();
  Button& b1 = tk.GetButton("Button1");
  b1.SetVisible(true);
  EXPECT_TRUE(b1.Visible());
  EXPECT_TRUE(GetWindowLongW(Find("Button1"), GWL_STYLE) & WS_VISIBLE);
  b1.SetText("Повтор");
  EXPECT_EQ(b1.Text(), "Повтор");
  EXPECT_EQ(TextOf(Find("Button1")), L"Повтор");
}

// Clicking a button (as BM_CLICK does for the mouse or the space bar) runs its handler.
TEST_F(Win32Window, ButtonClickRunsItsHandler) {
  Create();
  Button& b2 = tk.GetButton("Button2");
  b2.SetVisible(true);
  int clicks = 0;
  b2.OnClick([&] { ++clicks; });
  SendMessageW(Find("Button2"), BM_CLICK, 0, 0);
  EXPECT_EQ(clicks, 1);
}

// What a message box showed, seen from inside its own modal loop.
struct BoxSeen {
  bool found = false;
  std::wstring title;
  std::wstring text;
  std::vector<std::wstring> buttons;
  bool icon = false;
  bool ownedByForm = false;
  bool formDisabled = false;
};

struct BoxProbe {
  HWND form = nullptr;
  UINT key = VK_RETURN;
  BoxSeen seen;
  static inline BoxProbe* current = nullptr;

  static BOOL CALLBACK Child(HWND c, LPARAM p) {
    auto& seen = reinterpret_cast<BoxProbe*>(p)->seen;
    const std::wstring cls = ClassOf(c);
    const LONG style = GetWindowLongW(c, GWL_STYLE);
    if (!(style & WS_VISIBLE)) return TRUE;
    if (cls == L"Button") seen.buttons.push_back(TextOf(c));
    if (cls == L"Static") {
      if ((style & SS_TYPEMASK) == SS_ICON) {
        seen.icon = seen.icon || SendMessageW(c, STM_GETICON, 0, 0) != 0;
      } else if (!TextOf(c).empty()) {
        seen.text = TextOf(c);
      }
    }
    return TRUE;
  }
  static BOOL CALLBACK Top(HWND w, LPARAM p) {
    auto* probe = reinterpret_cast<BoxProbe*>(p);
    if (ClassOf(w) != L"#32770" || !IsWindowVisible(w)) return TRUE;
    if (!probe->seen.found) {
      probe->seen.found = true;
      probe->seen.title = TextOf(w);
      probe->seen.ownedByForm = GetWindow(w, GW_OWNER) == probe->form;
      probe->seen.formDisabled = !IsWindowEnabled(probe->form);
      EnumChildWindows(w, Child, p);
    }
    // The operator's key, as the keyboard would deliver it to the focused button; to the box
    // itself while the focus has not reached it yet (a key posted to a window outside the box
    // is lost, and the box would wait for ever). Again at each tick until the box has gone.
    HWND focus = GetFocus();
    HWND to = focus != nullptr && (focus == w || IsChild(w, focus)) ? focus : w;
    PostMessageW(to, WM_KEYDOWN, probe->key, 0);
    PostMessageW(to, WM_KEYUP, probe->key, 0);
    return FALSE;
  }
  static void CALLBACK OnTimer(HWND, UINT, UINT_PTR, DWORD) {
    if (BoxProbe* probe = current) {
      EnumThreadWindows(GetCurrentThreadId(), Top, reinterpret_cast<LPARAM>(probe));
    }
  }
};

TEST_F(Win32Window, MessageBoxIsOwnedModalWithOneOkForEnterAndEscape) {
  Form& form = Create();
  form.Show();
  struct Case {
    BoxIcon icon;
    UINT key;
  };
  for (const Case& c : {Case{BoxIcon::None, VK_RETURN}, Case{BoxIcon::None, VK_ESCAPE},
                        Case{BoxIcon::Error, VK_RETURN}}) {
    SCOPED_TRACE(testing::Message() << "icon " << static_cast<int>(c.icon) << " key " << c.key);
    BoxProbe probe;
    probe.form = tk.Window();
    probe.key = c.key;
    BoxProbe::current = &probe;
    const UINT_PTR timer = SetTimer(nullptr, 0, 50, BoxProbe::OnTimer);
    const auto start = Clock::now();
    tk.MessageBox("Time out", c.icon);
    KillTimer(nullptr, timer);
    BoxProbe::current = nullptr;
    EXPECT_LT(Clock::now() - start, kHang);
    ASSERT_TRUE(probe.seen.found);
    EXPECT_EQ(probe.seen.title, L"QEL USB Interface loader");
    EXPECT_EQ(probe.seen.text, L"Time out");
    EXPECT_EQ(probe.seen.buttons, std::vector<std::wstring>{L"OK"});
    EXPECT_EQ(probe.seen.icon, c.icon == BoxIcon::Error);
    EXPECT_TRUE(probe.seen.ownedByForm);
    EXPECT_TRUE(probe.seen.formDisabled);
    EXPECT_TRUE(form.Enabled());
    EXPECT_TRUE(IsWindowEnabled(tk.Window()));
  }
}

TEST_F(Win32Window, ADisabledWindowTakesNoCloseBox) {
  Form& form = Create();
  form.Show();
  int asked = 0;
  form.OnCloseQuery([&] {
    ++asked;
    return true;
  });
  form.SetEnabled(false);
  SendMessageW(tk.Window(), WM_CLOSE, 0, 0);
  EXPECT_EQ(asked, 0);
  form.SetEnabled(true);
  SendMessageW(tk.Window(), WM_CLOSE, 0, 0);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(tk.Run(), 0);  // already closing: returns at once
}

// The session ends (log off, shut down): the closing steps run even while a box has the
// window disabled, since the program does not outlive the message.
TEST_F(Win32Window, SessionEndIsACloseEvenWhenDisabled) {
  Form& form = Create();
  form.Show();
  int asked = 0;
  form.OnCloseQuery([&] {
    ++asked;
    return true;
  });
  SendMessageW(tk.Window(), WM_ENDSESSION, FALSE, 0);  // the end was called off
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(SendMessageW(tk.Window(), WM_QUERYENDSESSION, 0, 0));
  int putOff = 0;
  tk.OnSessionEnd([&] { ++putOff; });
  form.SetEnabled(false);
  SendMessageW(tk.Window(), WM_ENDSESSION, TRUE, 0);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(putOff, 0);  // the close went ahead
  EXPECT_EQ(tk.Run(), 0);
}

// A handler is running (a load) and puts the close off: what must still go out goes now.
TEST_F(Win32Window, SessionEndDuringAHandlerRunsWhatWasPutOff) {
  Form& form = Create();
  form.Show();
  form.OnCloseQuery([] { return false; });
  int putOff = 0;
  tk.OnSessionEnd([&] { ++putOff; });
  SendMessageW(tk.Window(), WM_ENDSESSION, TRUE, 0);
  EXPECT_EQ(putOff, 1);
}

double ThreadCpuMs() {
  FILETIME created, exited, kernel, user;
  GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user);
  auto ms = [](const FILETIME& f) {
    return static_cast<double>((static_cast<std::uint64_t>(f.dwHighDateTime) << 32) |
                               f.dwLowDateTime) /
           10000.0;
  };
  return ms(kernel) + ms(user);
}

// Wake and Post end a wait on every toolkit (the contract suite); here, what only the real
// window's wait can get wrong: without them it sleeps to the deadline, without spinning.
TEST_F(Win32Window, WaitMessageSleepsWithoutSpinning) {
  Create();
  // A window message (other windows on the desktop come and go) may end a wait early, but
  // 300 ms of waiting is a few waits and little CPU, never a busy loop.
  const double cpuBefore = ThreadCpuMs();
  const auto start = Clock::now();
  int waits = 0;
  for (auto left = 300ms; left > 0ms;
       left = 300ms - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)) {
    tk.WaitMessage(static_cast<unsigned>(left.count()));
    ++waits;
  }
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_LT(waits, 30);
  EXPECT_LT(ThreadCpuMs() - cpuBefore, 150.0);
}

// The host transport's two ways in: posted messages seen by the hook in every pump, and
// WM_COPYDATA sent to the window (from another thread, as a host does), whose result is the
// handler's.
TEST_F(Win32Window, HooksSeePostedMessagesInEveryPumpAndAnswerCopyData) {
  Form& form = Create();
  constexpr UINT kAnswer = WM_APP + 77;
  std::vector<WPARAM> seen;
  std::vector<std::string> copied;
  tk.InstallHooks(
      [&](const MSG& m) {
        if (m.message == kAnswer) seen.push_back(m.wParam);
      },
      [&](WPARAM, LPARAM lParam) -> LRESULT {
        const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        copied.emplace_back(static_cast<const char*>(cds->lpData), cds->cbData);
        return 7;
      });
  HWND w = tk.Window();
  PostMessageW(w, kAnswer, 1, 0);
  tk.ProcessMessages();
  PostMessageW(w, kAnswer, 2, 0);
  tk.WaitMessage(1000);

  std::atomic<LRESULT> result{-1};
  std::thread host([w, &result] {
    char text[] = "04AF020A";
    COPYDATASTRUCT cds{0, 8, text};
    DWORD_PTR r = 0;
    SendMessageTimeoutW(w, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), SMTO_NORMAL, 5000, &r);
    result = static_cast<LRESULT>(r);
  });
  const auto start = Clock::now();
  while (result == -1 && Clock::now() - start < kHang) tk.WaitMessage(100);
  host.join();
  EXPECT_EQ(result, 7);
  EXPECT_EQ(copied, std::vector<std::string>{"04AF020A"});

  PostMessageW(w, kAnswer, 3, 0);
  tk.Post([&] { form.Destroy(); });
  tk.Run();
  EXPECT_EQ(seen, (std::vector<WPARAM>{1, 2, 3}));
}

TEST(Win32Resources, EmbeddedPairIconVersionAndThemedControls) {
  Win32Toolkit tk;
  const std::string dir = QEL_FIRMWARE_DIR;
  EXPECT_EQ(tk.LoadResource("Bin", "Hex"), ReadFile(dir + "/QEL.bin"));
  EXPECT_EQ(tk.LoadResource("Bin", "Chk"), ReadFile(dir + "/QEL.chk"));
  EXPECT_EQ(tk.LoadResource("Bin", "Nope"), std::nullopt);
  EXPECT_EQ(tk.LoadResource("Text", "Hex"), std::nullopt);

  // The icon: 48, 32 and 16 pixels, each at 4, 8 and 32 bits per pixel.
  HRSRC group = FindResourceW(nullptr, L"MAINICON", RT_GROUP_ICON);
  ASSERT_NE(group, nullptr);
  const auto* dir16 = static_cast<const WORD*>(LockResource(LoadResource(nullptr, group)));
  ASSERT_NE(dir16, nullptr);
  const WORD count = dir16[2];
  std::set<std::pair<int, int>> images;
  const auto* entries = reinterpret_cast<const BYTE*>(dir16 + 3);
  for (WORD i = 0; i < count; ++i) {
    const BYTE* e = entries + 14 * i;  // GRPICONDIRENTRY
    const int size = e[0];
    const int bpp = e[6] | (e[7] << 8);
    images.emplace(size, bpp);
  }
  std::set<std::pair<int, int>> expected;
  for (int size : {48, 32, 16}) {
    for (int bpp : {4, 8, 32}) expected.emplace(size, bpp);
  }
  EXPECT_EQ(images, expected);

  // The version resource.
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  const DWORD size = GetFileVersionInfoSizeW(self, nullptr);
  ASSERT_GT(size, 0u);
  std::vector<BYTE> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(self, 0, size, info.data()));
  wchar_t* product = nullptr;
  UINT len = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\StringFileInfo\\040904B0\\ProductName",
                             reinterpret_cast<void**>(&product), &len));
  EXPECT_STREQ(product, L"QEL USB Interface loader");
  VS_FIXEDFILEINFO* fixed = nullptr;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
  EXPECT_EQ(HIWORD(fixed->dwFileVersionMS), 2);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  // The manifest brings the themed common controls: the program's activation context sends
  // comctl32.dll to the side-by-side Common-Controls assembly (version 6).
  ACTCTX_SECTION_KEYED_DATA data{};
  data.cbSize = sizeof data;
  EXPECT_TRUE(FindActCtxSectionStringW(0, nullptr, ACTIVATION_CONTEXT_SECTION_DLL_REDIRECTION,
                                       L"comctl32.dll", &data))
      << GetLastError();
}

TEST(Win32Trace, WritesOneJsonLinePerChangeWhenAsked) {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring path =
      std::wstring(temp) + L"qel-win32-trace-" + std::to_wstring(GetCurrentProcessId()) + L".jsonl";
  DeleteFileW(path.c_str());
  SetEnvironmentVariableW(L"QEL_UI_TRACE", path.c_str());
  _wputenv_s(L"QEL_UI_TRACE", path.c_str());
  {
    Win32Toolkit tk;
    tk.SetTitle(app::kApplicationTitle);
    Form& form = tk.CreateForm(app::kFormSpec, app::kControls.data(),
                               static_cast<int>(app::kControls.size()));
    form.Show();
    tk.GetLabel("Label8").SetText("НЕТ \"УСТРОЙСТВА\"");
    tk.GetProgressBar("ProgressBar1").SetPosition(42);
    tk.CloseBoxesAtOnce();
    tk.MessageBox("Time out", BoxIcon::None);
    form.Destroy();
  }
  _wputenv_s(L"QEL_UI_TRACE", L"");
  SetEnvironmentVariableW(L"QEL_UI_TRACE", nullptr);

  std::ifstream in{std::filesystem::path(path)};
  ASSERT_TRUE(in);
  std::vector<nlohmann::json> lines;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(nlohmann::json::parse(line, nullptr, false));
    ASSERT_FALSE(lines.back().is_discarded()) << line;
    EXPECT_TRUE(lines.back().contains("t_ms")) << line;
  }
  in.close();
  DeleteFileW(path.c_str());
  auto has = [&](const nlohmann::json& want) {
    for (const auto& l : lines) {
      bool all = true;
      for (const auto& [k, v] : want.items()) all = all && l.contains(k) && l[k] == v;
      if (all) return true;
    }
    return false;
  };
  EXPECT_TRUE(has({{"trace", "start"}}));
  EXPECT_TRUE(has({{"ctl", "Label7"}, {"text", "X.X"}}));
  EXPECT_TRUE(has({{"ctl", "Label8"}, {"text", "НЕТ \"УСТРОЙСТВА\""}}));
  EXPECT_TRUE(has({{"ctl", "ProgressBar1"}, {"position", 42}}));
  EXPECT_TRUE(has({{"form", "shown"}}));
  EXPECT_TRUE(has({{"box", "Time out"}, {"icon", "none"}, {"closed_at_once", true}}));
  EXPECT_TRUE(has({{"form", "destroyed"}}));
}

}  // namespace
}  // namespace qel::ui
