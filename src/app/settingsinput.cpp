/*
 * Checks and refuses what is typed into the settings dialogs. The per-channel messages sit in two
 * five-row tables indexed through row. portEditNumber reads the edit as a signed integer. After a
 * check fails, refuseInput shows the message and moves the focus to the offending edit.
 */
#include "app/settingsinput.h"

namespace {
const char* const rangeMessages[5] = {
    "FTP Portの設定範囲は不正です。(1～65535)",
    "HTTP Portの設定範囲は不正です。(1～65535)",
    "CVS Portの設定範囲は不正です。(1～65535)",
    "ユーザ設定１ Portの設定範囲は不正です。(1～65535)",
    "ユーザ設定２ Portの設定範囲は不正です。(1～65535)",
};

const char* const hostMessages[5] = {
    "FTP HOST名が長すぎます。(255バイト以内)",
    "HTTP HOST名が長すぎます。(255バイト以内)",
    "CVS HOST名が長すぎます。(255バイト以内)",
    "ユーザ設定１ HOST名が長すぎます。(255バイト以内)",
    "ユーザ設定２ HOST名が長すぎます。(255バイト以内)",
};

// A channel outside 0..4 falls back to row 0, so channel 7 gets the FTP message.
int row(int channel) { return channel >= 0 && channel < 5 ? channel : 0; }
} // namespace

int portEditNumber(const CWnd& dialog, int id)
{
    // With no success flag passed, text that is not a number reads the same as a typed 0.
    return static_cast<int>(dialog.GetDlgItemInt(id, nullptr, TRUE));
}

bool isPortInRange(int port) { return port >= 1 && port <= 65535; }

const char* portRangeMessage(int channel) { return rangeMessages[row(channel)]; }

bool isHostLengthAllowed(const std::string& host) { return host.size() <= maxForwardHostBytes; }

const char* hostLengthMessage(int channel) { return hostMessages[row(channel)]; }

void refuseInput(CWnd& dialog, const char* message, int id)
{
    MessageBoxA(dialog.GetSafeHwnd(), message, "確認", MB_OK);
    // With lParam TRUE, wParam is taken as the control handle. The focus goes to the edit after
    // the box closes. A missing control leaves the focus where it was.
    if (CWnd* edit = dialog.GetDlgItem(id))
        dialog.SendMessage(WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(edit->GetSafeHwnd()), TRUE);
}
