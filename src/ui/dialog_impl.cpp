/*
 * Runs a modal dialog from a resource template and routes its messages to a C++ object.
 * DoModalTemplate passes the object as the creation parameter, and DialogProc stores it in
 * DWLP_USER on WM_INITDIALOG, then forwards each later message to ProcessWindowMessage. The
 * handler's result goes back either as the return value or through DWLP_MSGRESULT. On WM_NCDESTROY
 * the window and object are unlinked and OnFinalMessage runs. CenterWindow places the dialog over
 * its owner, kept inside the monitor's work area.
 */
#include "ui/dialog_impl.h"

#include "ui/app_module.h"

namespace {
// Messages whose handler result is the dialog procedure's own return value
// rather than DWLP_MSGRESULT.
bool ReturnsResultDirectly(UINT message) {
  switch (message) {
    case WM_INITDIALOG:
    case WM_COMPAREITEM:
    case WM_VKEYTOITEM:
    case WM_CHARTOITEM:
    case WM_QUERYDRAGICON:
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORSTATIC: return true;
    default: return false;
  }
}
}  // namespace

INT_PTR CDialogImplBase::DoModalTemplate(HWND owner, UINT templateId) {
  return ::DialogBoxParamW(g_appModule.GetResourceInstance(), MAKEINTRESOURCEW(templateId), owner, GetDialogProc(),
                           reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK CDialogImplBase::DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* self = reinterpret_cast<CDialogImplBase*>(::GetWindowLongPtrW(window, DWLP_USER));
  if (message == WM_INITDIALOG) {
    self = reinterpret_cast<CDialogImplBase*>(lParam);
    self->m_hWnd = window;
    ::SetWindowLongPtrW(window, DWLP_USER, reinterpret_cast<LONG_PTR>(self));
  }
  // Messages before WM_INITDIALOG (WM_SETFONT and the creation messages)
  // are left to the dialog manager.
  if (self == nullptr) return FALSE;

  LRESULT result = 0;
  const BOOL handled = self->ProcessWindowMessage(window, message, wParam, lParam, result);
  if (message == WM_NCDESTROY) {
    ::SetWindowLongPtrW(window, DWLP_USER, 0);
    self->m_hWnd = nullptr;
    self->OnFinalMessage(window);
  }
  if (!handled) return FALSE;
  // For the listed messages, such as the WM_CTLCOLOR* brushes, the dialog manager reads the
  // procedure's return value itself; for all others TRUE means handled and the value travels in
  // DWLP_MSGRESULT.
  if (ReturnsResultDirectly(message)) return static_cast<INT_PTR>(result);
  ::SetWindowLongPtrW(window, DWLP_MSGRESULT, result);
  return TRUE;
}

BOOL CDialogImplBase::CenterWindow(HWND center) {
  if (center == nullptr) center = ::GetWindow(m_hWnd, GW_OWNER);
  RECT dialog;
  if (!::GetWindowRect(m_hWnd, &dialog)) return FALSE;

  MONITORINFO monitor = {};
  monitor.cbSize = sizeof monitor;
  ::GetMonitorInfoW(::MonitorFromWindow(center != nullptr ? center : m_hWnd, MONITOR_DEFAULTTONEAREST), &monitor);
  const RECT area = monitor.rcWork;

  RECT around = area;
  if (center != nullptr && ::IsWindowVisible(center) && !::IsIconic(center)) ::GetWindowRect(center, &around);

  const LONG width = dialog.right - dialog.left;
  const LONG height = dialog.bottom - dialog.top;
  // Example: an owner spanning x 1700 to 2100 has its centre at 1900, so a 400-wide dialog starts
  // at 1700. Its right edge at 2100 passes a work area ending at 1920, so left becomes 1520. The
  // left clamp runs last, so a dialog wider than the work area keeps its left edge visible.
  LONG left = (around.left + around.right) / 2 - width / 2;
  LONG top = (around.top + around.bottom) / 2 - height / 2;
  // Keep the whole dialog on the work area.
  if (left + width > area.right) left = area.right - width;
  if (left < area.left) left = area.left;
  if (top + height > area.bottom) top = area.bottom - height;
  if (top < area.top) top = area.top;
  return ::SetWindowPos(m_hWnd, nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}
