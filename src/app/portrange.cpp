/*
 * Reads a port edit's number, checks it against 1..65535 and picks the channel's range message.
 */
#include "app/portrange.h"

namespace {
const char* const rangeMessages[5] = {
    "FTP Portの設定範囲は不正です。(1～65535)",
    "HTTP Portの設定範囲は不正です。(1～65535)",
    "CVS Portの設定範囲は不正です。(1～65535)",
    "ユーザ設定１ Portの設定範囲は不正です。(1～65535)",
    "ユーザ設定２ Portの設定範囲は不正です。(1～65535)",
};
} // namespace

int portEditNumber(const CWnd& dialog, int id)
{
    return static_cast<int>(dialog.GetDlgItemInt(id, nullptr, TRUE));
}

bool isPortInRange(int port) { return port >= 1 && port <= 65535; }

const char* portRangeMessage(int channel)
{
    // A channel outside 0-4, such as 7, falls back to the FTP message.
    return rangeMessages[channel >= 0 && channel < 5 ? channel : 0];
}
