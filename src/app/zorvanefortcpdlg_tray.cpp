// The main dialog: notification-area icon, the shell's and the power
// manager's notices, the tray menu, and keeping a hidden window hidden.
#include "app/zorvanefortcpdlg.h"

#include "app/soundswitch.h"
#include "foundation/textutil.h"
#include "platform/trace.h"

#include <cstring>

namespace {
// The shell posts the icon's mouse notices as this message, with the mouse message itself in
// lParam, as WindowProc's switch reads it.
constexpr UINT trayCallbackMessage = WM_USER + 100;
// Stays 0 until WM_CREATE registers "TaskbarCreated"; WindowProc tests for 0, so no message can
// match it before then.
UINT taskbarCreatedMessage = 0;
} // namespace

// Must run after the window exists, since it takes GetSafeHwnd, and before addTrayIcon, which
// hands this structure to the shell each time it is called.
void CZorvaneForTcpDlg::initTrayIcon()
{
    std::memset(&trayIconData, 0, sizeof trayIconData);
    // Kept so that PostNcDestroy can name the same icon by this window and uID 0.
    windowHandleCopy = GetSafeHwnd();
    trayIconData.cbSize = 504;
    trayIconData.hWnd = windowHandleCopy;
    trayIconData.uID = 0;
    trayIconData.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    trayIconData.uCallbackMessage = trayCallbackMessage;
    trayIconData.hIcon = icon;
    copyText(trayIconData.szTip, sizeof trayIconData.szTip, "ZorvaneForTCP");
}

// Gives up on any error but ERROR_TIMEOUT. On a timeout it tries NIM_MODIFY, waits one second and
// adds again, and it repeats while each failure is a timeout.
void CZorvaneForTcpDlg::addTrayIcon()
{
    if (Shell_NotifyIconA(NIM_ADD, &trayIconData))
        return;
    for (;;) {
        DWORD error = GetLastError();
        if (error != ERROR_TIMEOUT) {
            trace("通知領域にアイコンを登録できませんでした。 err=%d\n", static_cast<int>(error));
            return;
        }
        // A timed-out add may still have placed the icon, and modifying succeeds only if the icon
        // is there.
        if (Shell_NotifyIconA(NIM_MODIFY, &trayIconData))
            return;
        Sleep(1000);
        if (Shell_NotifyIconA(NIM_ADD, &trayIconData))
            return;
    }
}

LRESULT CZorvaneForTcpDlg::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_CREATE) {
        // The shell broadcasts this message when the taskbar is recreated, which loses the icon;
        // the last branch below adds it again.
        taskbarCreatedMessage = RegisterWindowMessageA("TaskbarCreated");
    } else if (message == WM_ENDSESSION) {
        // Whatever wParam says: a log-off that was called off still ends the streams.
        if (hub.a2aModel)
            hub.a2aModel->disconnectAll();
        showMessage("SKYPE STREAM切断操作を行いました");
    } else if (message == WM_POWERBROADCAST) {
        if (wParam == PBT_APMSUSPEND) {
            // The flag makes repeated suspend notices disconnect only once, until a resume clears
            // it.
            if (suspendedFlag == 0) {
                suspendedFlag = 1;
                if (hub.a2aModel)
                    hub.a2aModel->disconnectAll();
                showMessage("SKYPE STREAM切断操作を行いました");
            }
        } else if (wParam == PBT_APMRESUMESUSPEND) {
            if (suspendedFlag == 1)
                suspendedFlag = 0;
        }
    } else if (message == trayCallbackMessage) {
        switch (static_cast<UINT>(lParam)) {
        case WM_LBUTTONDBLCLK:
            // Set before showing, because OnWindowPosChanging strips SWP_SHOWWINDOW while
            // visibleFlag is not 1.
            visibleFlag = 1;
            ShowWindow(SW_SHOW);
            ShowWindow(SW_SHOWNORMAL);
            // A null insert-after window means the top of the z-order; SWP_NOMOVE and SWP_NOSIZE
            // keep position and size.
            SetWindowPos(nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
            return 0;
        case WM_RBUTTONUP: {
            // The dialog is made foreground first so that the popup menu closes when the user
            // clicks elsewhere.
            SetForegroundWindow();
            POINT cursor{};
            GetCursorPos(&cursor);
            CMenu menu;
            menu.LoadMenu(135);
            menu.GetSubMenu(0)->TrackPopupMenu(0, cursor.x, cursor.y, this);
            return 0;
        }
        // Button-down notices are consumed, so only the double click and the right release act.
        case WM_LBUTTONDOWN:
        case WM_RBUTTONDOWN:
            return 0;
        default:
            break;
        }
    } else if (taskbarCreatedMessage != 0 && message == taskbarCreatedMessage) {
        addTrayIcon();
    }
    return CDialog::WindowProc(message, wParam, lParam);
}

void CZorvaneForTcpDlg::OnTrayOpen()
{
    visibleFlag = 1;
    ShowWindow(SW_SHOW);
    ShowWindow(SW_SHOWNORMAL);
    SetWindowPos(nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
}

void CZorvaneForTcpDlg::OnTrayExit()
{
    // The question is open already: it alone decides.
    if (exitQuestionOpen != 0)
        return;
    // The user is asked only while a stream is open; a No answer, or IsEnding being true once the
    // box closes, returns without closing.
    if (hub.a2aModel && hub.a2aModel->hasStream()) {
        PostMessageA(GetSafeHwnd(), WM_LBUTTONUP, 0, 0);
        exitQuestionOpen = 1;
        int answer = AfxMessageBox("接続中ですが終了しますか？", MB_YESNO);
        exitQuestionOpen = 0;
        if (answer != IDYES || IsEnding())
            return;
    }
    // The about box and the settings dialogs still open close as cancelled.
    AfxCancelModalLoops(this);
    CDialog::OnCancel();
}

// Every show request passes here, so while visibleFlag is not 1 the window stays hidden, whichever
// call tries to show it.
void CZorvaneForTcpDlg::OnWindowPosChanging(WINDOWPOS* position)
{
    CDialog::OnWindowPosChanging(position);
    if (visibleFlag == 1)
        position->flags |= SWP_SHOWWINDOW;
    else
        position->flags &= ~static_cast<UINT>(SWP_SHOWWINDOW);
}

void CZorvaneForTcpDlg::PostNcDestroy()
{
    NOTIFYICONDATAA removal;
    std::memset(&removal, 0, sizeof removal);
    removal.cbSize = 504;
    removal.hWnd = windowHandleCopy;
    removal.uID = 0;
    // NIM_DELETE identifies the icon by hWnd and uID alone, so no flags are set.
    removal.uFlags = 0;
    Shell_NotifyIconA(NIM_DELETE, &removal);
    if (theSoundSwitch) {
        delete theSoundSwitch;
        theSoundSwitch = nullptr;
    }
    CDialog::PostNcDestroy();
}
