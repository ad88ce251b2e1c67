// The hyperlink on a real static control in this process: what attaching
// does to the control, when the target is opened, which colour the label is
// painted in, and the colours taken from the user's browser settings.
#include <windows.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/hyperlink.h"

namespace {

// One recorded call to the open function. Parameters and directory are kept only as whether they
// were null, because the link is expected to pass neither.
struct OpenCall {
  std::wstring verb, target;
  bool noParameters, noDirectory;
  INT show;
};
// Shared by FakeOpen and the tests. SetUp clears it and resets the result, so each test starts
// with no calls and with opening succeeding.
std::vector<OpenCall> g_opened;
// The value FakeOpen hands back, cast to HINSTANCE as ShellExecuteW reports it. By the shell's
// convention, values above 32 mean success, so 42 lets every open succeed until a test changes it.
INT_PTR g_openResult = 42;

// Has ShellExecuteW's signature so SetOpenFunction can put it in place of the shell. A null verb
// or target is recorded as an empty string.
HINSTANCE WINAPI FakeOpen(HWND, LPCWSTR verb, LPCWSTR target, LPCWSTR parameters, LPCWSTR directory, INT show) {
  g_opened.push_back({verb ? verb : L"", target ? target : L"", parameters == nullptr, directory == nullptr, show});
  return reinterpret_cast<HINSTANCE>(g_openResult);
}

// The per-user key the link reads its colour overrides from. TearDown deletes both values, so one
// test's colours never reach another.
const wchar_t kSettingsKey[] = L"Software\\Microsoft\\Internet Explorer\\Settings";

class HyperLinkTest : public ::testing::Test {
 protected:
  // The parent is a popup without WS_VISIBLE, so nothing shows on screen. The child gets
  // DEFAULT_GUI_FONT so the link font's height can be compared with it. ICC_BAR_CLASSES registers
  // the tooltip class the link creates.
  void SetUp() override {
    INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_BAR_CLASSES};
    ::InitCommonControlsEx(&controls);
    m_parent = ::CreateWindowExW(0, L"STATIC", L"parent", WS_POPUP, 0, 0, 400, 100, nullptr, nullptr, nullptr, nullptr);
    m_static = ::CreateWindowExW(0, L"STATIC", L"original", WS_CHILD | WS_VISIBLE, 10, 10, 300, 20, m_parent,
                                 reinterpret_cast<HMENU>(1009), nullptr, nullptr);
    ::SendMessageW(m_static, WM_SETFONT, reinterpret_cast<WPARAM>(::GetStockObject(DEFAULT_GUI_FONT)), FALSE);
    g_opened.clear();
    g_openResult = 42;
    CHyperLink::SetOpenFunction(FakeOpen);
  }
  void TearDown() override {
    // A null function puts the real shell call back, so later tests that rely on it are
    // unaffected. Destroying the parent also destroys the static child.
    CHyperLink::SetOpenFunction(nullptr);
    ::DestroyWindow(m_parent);
    ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kSettingsKey, L"Anchor Color");
    ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kSettingsKey, L"Anchor Color Visited");
  }
  // The control is subclassed first, and only then given its target and label.
  void Attach(CHyperLink& link) {
    ASSERT_TRUE(link.SubclassWindow(m_static));
    link.SetHyperLink(L"http://www.nimbrel.com");
    link.SetLabel(L"download");
  }
  // Paints the control into a bitmap and counts the pixels of `colour`.
  int PixelsOf(COLORREF colour) {
    // The bitmap is compatible with the screen so GetPixel returns comparable colours.
    // WM_PRINTCLIENT makes the control paint into the memory DC even though its parent is hidden.
    // Equality is exact, so only pure pixels of the colour count, and the tests need no more than
    // a count above zero.
    RECT client;
    ::GetClientRect(m_static, &client);
    HDC screen = ::GetDC(nullptr);
    HDC dc = ::CreateCompatibleDC(screen);
    HBITMAP bitmap = ::CreateCompatibleBitmap(screen, client.right, client.bottom);
    ::ReleaseDC(nullptr, screen);
    HGDIOBJ previous = ::SelectObject(dc, bitmap);
    ::SendMessageW(m_static, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc), PRF_CLIENT);
    int count = 0;
    for (int y = 0; y < client.bottom; ++y)
      for (int x = 0; x < client.right; ++x) count += ::GetPixel(dc, x, y) == colour;
    ::SelectObject(dc, previous);
    ::DeleteObject(bitmap);
    ::DeleteDC(dc);
    return count;
  }
  HWND m_parent = nullptr;
  HWND m_static = nullptr;
};

}  // namespace

// The parser accepts exactly three comma-separated decimal values from 0 to 255, with spaces
// around them. It rejects missing or extra fields, other separators, signs, letters, values over
// 255, empty text and "0001". On failure it must leave the output untouched, which the 0xABCDEF
// sentinel checks. Null text also fails.
TEST(ParseAnchorColor, ThreeDecimalNumbersSeparatedByCommas) {
  const struct {
    const wchar_t* text;
    bool ok;
    COLORREF colour;
  } cases[] = {
      {L"0,0,255", true, RGB(0, 0, 255)},
      {L"128,0,128", true, RGB(128, 0, 128)},
      {L" 12 , 34 ,56 ", true, RGB(12, 34, 56)},
      {L"255,255,255", true, RGB(255, 255, 255)},
      {L"256,0,0", false, 0},
      {L"1,2", false, 0},
      {L"1,2,3,4", false, 0},
      {L"1;2;3", false, 0},
      {L"a,b,c", false, 0},
      {L"-1,0,0", false, 0},
      {L"", false, 0},
      {L"0001,2,3", false, 0},
  };
  for (const auto& c : cases) {
    COLORREF colour = 0xABCDEF;
    EXPECT_EQ(ParseAnchorColor(c.text, &colour), c.ok) << c.text;
    EXPECT_EQ(colour, c.ok ? c.colour : 0xABCDEFu) << c.text;
  }
  COLORREF colour = 0;
  EXPECT_FALSE(ParseAnchorColor(nullptr, &colour));
}

// Attaching sets SS_NOTIFY and makes an underlined copy of the control's font at the same height.
// The text becomes the label, whose rectangle is narrower than the 300-pixel control. A tooltip
// shows the target, the colours default to blue and purple, and a second subclass is refused.
TEST_F(HyperLinkTest, AttachTurnsTheStaticIntoALink) {
  CHyperLink link;
  Attach(link);
  EXPECT_NE(::GetWindowLongPtrW(m_static, GWL_STYLE) & SS_NOTIFY, 0);
  LOGFONTW font = {};
  ASSERT_TRUE(::GetObjectW(link.LinkFont(), sizeof font, &font));
  EXPECT_TRUE(font.lfUnderline);
  LOGFONTW normal = {};
  ::GetObjectW(::GetStockObject(DEFAULT_GUI_FONT), sizeof normal, &normal);
  EXPECT_EQ(font.lfHeight, normal.lfHeight);

  wchar_t text[64] = {};
  ::GetWindowTextW(m_static, text, 64);
  EXPECT_STREQ(text, L"download");
  const RECT label = link.LabelRect();
  EXPECT_GT(label.right, label.left);
  EXPECT_LT(label.right, 300) << "only the label, not the whole control";

  // The tool is looked up by the control's window. TTTOOLINFOW_V2_SIZE and the 128-character
  // buffer bound what TTM_GETTEXTW may write.
  ASSERT_NE(link.ToolTip(), nullptr);
  wchar_t tip[128] = {};
  TOOLINFOW tool = {};
  tool.cbSize = TTTOOLINFOW_V2_SIZE;
  tool.hwnd = m_static;
  tool.lpszText = tip;
  ::SendMessageW(link.ToolTip(), TTM_GETTEXTW, 128, reinterpret_cast<LPARAM>(&tool));
  EXPECT_STREQ(tip, L"http://www.nimbrel.com");

  EXPECT_EQ(link.LinkColor(), RGB(0, 0, 255));
  EXPECT_EQ(link.VisitedColor(), RGB(128, 0, 128));
  EXPECT_FALSE(link.SubclassWindow(m_static)) << "a control is taken once";
}

// The link turns visited only when the open function reports success: 31 leaves it blue, 33 turns
// it purple. Both attempts reach the open function, each with the "open" verb, the target, no
// parameters or directory, and SW_SHOWNORMAL.
TEST_F(HyperLinkTest, VisitedOnlyAfterTheShellOpenedTheTarget) {
  CHyperLink link;
  Attach(link);
  EXPECT_GT(PixelsOf(RGB(0, 0, 255)), 0);

  g_openResult = 31;  // SE_ERR_NOASSOC: a failure
  EXPECT_FALSE(link.Navigate());
  EXPECT_FALSE(link.IsVisited());
  EXPECT_GT(PixelsOf(RGB(0, 0, 255)), 0);
  EXPECT_EQ(PixelsOf(RGB(128, 0, 128)), 0);

  g_openResult = 33;
  EXPECT_TRUE(link.Navigate());
  EXPECT_TRUE(link.IsVisited());
  EXPECT_EQ(PixelsOf(RGB(0, 0, 255)), 0);
  EXPECT_GT(PixelsOf(RGB(128, 0, 128)), 0);

  ASSERT_EQ(g_opened.size(), 2u);
  for (const OpenCall& call : g_opened) {
    EXPECT_EQ(call.verb, L"open");
    EXPECT_EQ(call.target, L"http://www.nimbrel.com");
    EXPECT_TRUE(call.noParameters);
    EXPECT_TRUE(call.noDirectory);
    EXPECT_EQ(call.show, SW_SHOWNORMAL);
  }
}

// A click counts only when both press and release fall inside LabelRect. The outside point is 20
// pixels right of the label but still inside the control. Space and Enter each open and other keys
// do not, so one click plus two keys gives 3 calls.
TEST_F(HyperLinkTest, ClickOnTheLabelEnterAndSpaceOpen) {
  CHyperLink link;
  Attach(link);
  const RECT label = link.LabelRect();
  const LPARAM inside = MAKELPARAM(label.left + 2, (label.top + label.bottom) / 2);
  const LPARAM outside = MAKELPARAM(label.right + 20, (label.top + label.bottom) / 2);

  ::SendMessageW(m_static, WM_LBUTTONDOWN, MK_LBUTTON, outside);
  ::SendMessageW(m_static, WM_LBUTTONUP, 0, outside);
  EXPECT_EQ(g_opened.size(), 0u) << "beside the label nothing happens";

  ::SendMessageW(m_static, WM_LBUTTONDOWN, MK_LBUTTON, inside);
  ::SendMessageW(m_static, WM_LBUTTONUP, 0, inside);
  EXPECT_EQ(g_opened.size(), 1u);

  ::SendMessageW(m_static, WM_LBUTTONDOWN, MK_LBUTTON, inside);
  ::SendMessageW(m_static, WM_LBUTTONUP, 0, outside);
  EXPECT_EQ(g_opened.size(), 1u) << "released away from the label: no click";

  ::SendMessageW(m_static, WM_KEYDOWN, VK_SPACE, 0);
  ::SendMessageW(m_static, WM_KEYDOWN, VK_RETURN, 0);
  ::SendMessageW(m_static, WM_KEYDOWN, 'X', 0);
  EXPECT_EQ(g_opened.size(), 3u);

  MSG enter = {m_static, WM_KEYDOWN, VK_RETURN, 0, 0, {}};
  EXPECT_NE(::SendMessageW(m_static, WM_GETDLGCODE, VK_RETURN, reinterpret_cast<LPARAM>(&enter)) & DLGC_WANTMESSAGE, 0)
      << "Enter goes to the link, not to the default button";
}

// The first case shows spaces are tolerated. The second shows malformed text falls back to the
// default for that colour alone. Each value is written with its terminating null, hence the +1.
TEST_F(HyperLinkTest, ColoursFromTheBrowserSettingsWhenWellFormed) {
  const struct {
    const wchar_t* link;
    const wchar_t* visited;
    COLORREF expectLink, expectVisited;
  } cases[] = {
      {L"255,0,0", L" 0, 128 ,0", RGB(255, 0, 0), RGB(0, 128, 0)},
      {L"1,2", L"red", RGB(0, 0, 255), RGB(128, 0, 128)},
  };
  for (const auto& c : cases) {
    ::RegSetKeyValueW(HKEY_CURRENT_USER, kSettingsKey, L"Anchor Color", REG_SZ, c.link,
                      static_cast<DWORD>((wcslen(c.link) + 1) * sizeof(wchar_t)));
    ::RegSetKeyValueW(HKEY_CURRENT_USER, kSettingsKey, L"Anchor Color Visited", REG_SZ, c.visited,
                      static_cast<DWORD>((wcslen(c.visited) + 1) * sizeof(wchar_t)));
    CHyperLink link;
    Attach(link);
    EXPECT_EQ(link.LinkColor(), c.expectLink) << c.link;
    EXPECT_EQ(link.VisitedColor(), c.expectVisited) << c.visited;
    EXPECT_GT(PixelsOf(c.expectLink), 0);
    // Releasing the control lets the next iteration's new link take it, since a control can be
    // taken only once.
    link.UnsubclassWindow();
  }
}

// With the real shell, a target on a path that does not exist fails to open, so Navigate returns
// false and the colour stays the default blue.
TEST_F(HyperLinkTest, RealShellFailureLeavesTheLinkUnvisited) {
  CHyperLink::SetOpenFunction(nullptr);
  CHyperLink link;
  ASSERT_TRUE(link.SubclassWindow(m_static));
  link.SetHyperLink(L"Z:\\no\\such\\directory\\nothing-here.unknown-extension");
  link.SetLabel(L"broken");
  EXPECT_FALSE(link.Navigate());
  EXPECT_FALSE(link.IsVisited());
  EXPECT_EQ(link.CurrentColor(), RGB(0, 0, 255));
}
