#pragma once
// The checks the settings dialogs make of what was typed: a port edit's text
// is a port when it reads as a signed decimal number in 1..65535
// (GetDlgItemInt); a forward host fits the 255 bytes the settings keep of it.
// Each channel has its own message for a text that is refused.
#include "platform/ui/afxwin.h"

#include <string>

// The edit's number, 0 when its text reads as no number; leading zeros
// count for nothing ("008090" is 8090).
int portEditNumber(const CWnd& dialog, int id);

bool isPortInRange(int port);

// "FTP Portの設定範囲は不正です。(1～65535)" and the like, channels 0-4.
const char* portRangeMessage(int channel);

constexpr size_t maxForwardHostBytes = 255;

bool isHostLengthAllowed(const std::string& host);

// "FTP HOST名が長すぎます。(255バイト以内)" and the like, channels 0-4.
const char* hostLengthMessage(int channel);

// Says message in a box captioned 確認 and puts the focus on the edit id.
void refuseInput(CWnd& dialog, const char* message, int id);
