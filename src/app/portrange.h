#pragma once
// The port check the settings dialogs share: a port edit's text is a port
// when it reads as a signed decimal number in 1..65535 (GetDlgItemInt);
// each channel has its own message for a text that is not.
#include "platform/ui/afxwin.h"

// The edit's number, 0 when its text reads as no number; leading zeros
// count for nothing ("008090" is 8090).
int portEditNumber(const CWnd& dialog, int id);

bool isPortInRange(int port);

// "FTP Portの設定範囲は不正です。(1～65535)" and the like, channels 0-4.
const char* portRangeMessage(int channel);
