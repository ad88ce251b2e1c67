/*
 * Runs the crash report dialog, which shows the crash log, an optional coloured hint and an
 * optional link. On OK it calls UploadReport and sets m_restart, each only when its check box is
 * ticked. SetCrashHint stores the hint and link beforehand. OnInitDialog then collapses empty
 * rows, sets up the link, starts anchored resizing, fills the log and calls PostCrashStatistics.
 * ProcessWindowMessage offers each message to the resize handling first and then dispatches the
 * rest.
 */
#include "ui/main_dlg.h"

#include <commctrl.h>

#include "ui/collapse.h"
#include "ui/crash_log_text.h"

namespace {
// The log and its group box grow both ways, the hint and link rows only widen, OK stays in the
// bottom-right corner and the case number stays on the bottom edge.
const DlgResizeEntry kResizeMap[] = {
    {IDC_CRASH_LOG, DLSZ_SIZE_X | DLSZ_SIZE_Y},
    {IDC_INFO_GROUP, DLSZ_SIZE_X | DLSZ_SIZE_Y},
    {IDC_CRASH_HINT, DLSZ_SIZE_X},
    {IDC_LINK, DLSZ_SIZE_X},
    {IDOK, DLSZ_MOVE_X | DLSZ_MOVE_Y},
    {IDC_CASE_NUMBER, DLSZ_MOVE_Y},
};
}  // namespace

CMainDlg::CMainDlg() = default;

CMainDlg::~CMainDlg() = default;

const DlgResizeEntry* CMainDlg::GetDlgResizeMap(size_t* count) {
  *count = sizeof kResizeMap / sizeof kResizeMap[0];
  return kResizeMap;
}

void CMainDlg::SetCrashHint(const wchar_t* hintText, COLORREF hintColor, const wchar_t* linkUrl,
                            const wchar_t* linkText) {
  // A null string keeps the earlier value, while the colour is always replaced. OnInitDialog reads
  // these once, so a later call does not bring back a collapsed row.
  if (hintText != nullptr) m_hintText = hintText;
  m_hintColor = hintColor;
  if (linkUrl != nullptr) m_linkUrl = linkUrl;
  if (linkText != nullptr) m_linkText = linkText;
}

BOOL CMainDlg::ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  // Resize handling comes first, so WM_SIZE, and WM_GETMINMAXINFO when enabled, never reach the
  // switch below.
  if (ProcessResizeMessage(window, message, wParam, lParam, result)) return TRUE;
  switch (message) {
    case WM_INITDIALOG: result = OnInitDialog(); return TRUE;
    case WM_KEYDOWN:
      OnKeyDown(wParam);
      result = 0;
      return TRUE;
    case WM_COMMAND:
      if (LOWORD(wParam) == IDOK) {
        OnOK();
        result = 0;
        return TRUE;
      }
      if (LOWORD(wParam) == IDCANCEL) {
        OnCancel();
        result = 0;
        return TRUE;
      }
      return FALSE;
    case WM_PAINT:
      OnPaint();
      result = 0;
      return TRUE;
    default: return FALSE;
  }
}

void CMainDlg::CollapseControl(HWND control) { ::CollapseControl(m_hWnd, control); }

LRESULT CMainDlg::OnInitDialog() {
  CenterWindow();

  if (m_hintText.empty()) {
    CollapseControl(GetDlgItem(IDC_CRASH_HINT));
  } else {
    // A negative height asks GDI for a character height of 12 units rather than a cell height. The
    // font exists only when there is hint text, which OnPaint checks.
    m_hintFont.reset(::CreateFontW(-12, 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                                   CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, nullptr));
  }

  if (m_linkUrl.empty()) {
    CollapseControl(GetDlgItem(IDC_LINK));
  } else {
    m_link.SubclassWindow(GetDlgItem(IDC_LINK));
    m_link.SetHyperLink(m_linkUrl.c_str());
    m_link.SetLabel(m_linkText.c_str());
  }

  // After the collapsing, so the shortened dialog is the smallest one.
  DlgResize_Init(true, true, WS_CLIPCHILDREN);

  HINSTANCE instance = reinterpret_cast<HINSTANCE>(::GetWindowLongPtrW(m_hWnd, GWLP_HINSTANCE));
  // The window only borrows its icons: they are destroyed with the dialog
  // object, after the window is gone.
  m_bigIcon.reset(
      static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(IDR_MAINFRAME), IMAGE_ICON,
                                      ::GetSystemMetrics(SM_CXICON), ::GetSystemMetrics(SM_CYICON), LR_DEFAULTCOLOR)));
  ::SendMessageW(m_hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_bigIcon.get()));
  m_smallIcon.reset(static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(IDR_MAINFRAME), IMAGE_ICON,
                                                    ::GetSystemMetrics(SM_CXSMICON), ::GetSystemMetrics(SM_CYSMICON),
                                                    LR_DEFAULTCOLOR)));
  ::SendMessageW(m_hWnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_smallIcon.get()));

  SendDlgItemMessage(IDC_SEND_REPORT, BM_SETCHECK, BST_CHECKED);
  SendDlgItemMessage(IDC_RESTART, BM_SETCHECK, BST_CHECKED);

  ShowCrashLog();

  const std::wstring caseNumber = CaseNumberText(m_deviceId);
  if (!caseNumber.empty()) ::SetDlgItemTextW(m_hWnd, IDC_CASE_NUMBER, caseNumber.c_str());

  // Before the window first shows: the dialog appears once this request
  // has finished.
  PostCrashStatistics();
  return TRUE;
}

void CMainDlg::ShowCrashLog() {
  HWND box = GetDlgItem(IDC_CRASH_LOG);
  EditLineEnds lineEnds;
  // One converter serves every piece. Each converted piece is appended by putting the caret at the
  // end of the text and replacing the empty selection.
  ReadCrashLogPieces(m_crashLogPath, [&](const wchar_t* piece) {
    const std::wstring text = lineEnds.Convert(piece);
    const LRESULT end = ::GetWindowTextLengthW(box);
    ::SendMessageW(box, EM_SETSEL, static_cast<WPARAM>(end), end);
    ::SendMessageW(box, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
  });
}

void CMainDlg::OnKeyDown(WPARAM key) {
  // Virtual key 0x41 is the A key, and the high bit of GetKeyState means Control is held. So
  // Ctrl+A selects the whole log and scrolls to the caret.
  if (key == 0x41 && (::GetKeyState(VK_CONTROL) & 0x8000) != 0) {
    SendDlgItemMessage(IDC_CRASH_LOG, EM_SETSEL, 0, -1);
    SendDlgItemMessage(IDC_CRASH_LOG, EM_SCROLLCARET);
  }
}

void CMainDlg::OnOK() {
  if (SendDlgItemMessage(IDC_SEND_REPORT, BM_GETCHECK) != 0) UploadReport();
  if (SendDlgItemMessage(IDC_RESTART, BM_GETCHECK) != 0) m_restart = 1;
  EndDialog(IDOK);
}

void CMainDlg::OnCancel() { EndDialog(IDCANCEL); }

void CMainDlg::OnPaint() {
  PAINTSTRUCT paint;
  const fp::ScopedPaintDC painting = fp::BeginWindowPaint(m_hWnd, paint);
  HDC dc = painting.get().dc;
  // The hint control's rectangle serves only as a frame: the dialog draws the text itself, wrapped
  // at word breaks, in the hint colour and bold font.
  if (dc != nullptr && !m_hintText.empty() && m_hintFont) {
    RECT area;
    ::GetWindowRect(GetDlgItem(IDC_CRASH_HINT), &area);
    ::ScreenToClient(m_hWnd, reinterpret_cast<POINT*>(&area.left));
    ::ScreenToClient(m_hWnd, reinterpret_cast<POINT*>(&area.right));
    ::SetTextColor(dc, m_hintColor);
    ::SetBkMode(dc, TRANSPARENT);
    HGDIOBJ previous = ::SelectObject(dc, m_hintFont.get());
    ::DrawTextW(dc, m_hintText.c_str(), static_cast<int>(m_hintText.size()), &area, DT_WORDBREAK);
    ::SelectObject(dc, previous);
  }
}
