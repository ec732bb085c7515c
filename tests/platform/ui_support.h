#pragma once
// The framework tests' resources and helpers.
#include "platform/ui/afxwin.h"
#include "platform/ui/uitest.h"

#include <functional>
#include <string>
#include <vector>

namespace uitesting {

// Dialog 500 ("テスト"): a small dialog of every control kind; 501 the same
// started hidden; 502 a second dialog with OK and Cancel only; string 601,
// menu 700 (popup "TRAY": 32771, separator, 32772), icon 800, waves 139, 140;
// 503 controls in rectangles as tight as templates give them: a button, a
// read-only edit with a text, check boxes of 10 x 8 and 8 x 9 units, a radio
// button of 10 x 8, a list box with both bars, OK and Cancel.
// 504 the keyboard's dialog: a label, an edit, a button without WS_TABSTOP
// (mnemonic P), a radio group of three (the first with WS_GROUP |
// WS_TABSTOP), a check box (mnemonic K), a radio group without WS_TABSTOP,
// then one group of a button, a list box below the client area, OK and
// Cancel. Dialog 500's first label has the mnemonic A.
enum : int {
    kDialog = 500,
    kKeysDialog = 504,
    kKeyLabel = 1201,
    kKeyEdit = 1202,
    kKeyPlain = 1203,
    kKeyRadio1 = 1204,
    kKeyRadio2 = 1205,
    kKeyRadio3 = 1206,
    kKeyCheck = 1207,
    kKeyUntabbedA = 1208,
    kKeyUntabbedB = 1209,
    kKeyButton = 1210,
    kKeyBelow = 1211,
    kHiddenDialog = 501,
    kSmallDialog = 502,
    kTightDialog = 503,
    kTightButton = 1101,
    kReadOnly = 1102,
    kTightCheck = 1103,
    kNarrowCheck = 1104,
    kTightRadio = 1105,
    kLogList = 1106,
    kStatic = 1001,
    kSunken = 1002,
    kEdit = 1003,
    kNumber = 1004,
    kCheck = 1005,
    kLamp = 1006,
    kRadioA = 1007,
    kRadioB = 1008,
    kRadioC = 1009,
    kList = 1010,
    kCombo = 1011,
    kPortEdit = 1012,
    kSpin = 1013,
    kLink = 1014,
    kButton = 1015,
    kDefault = 1016,
    kGroup = 1017,
    kDisabled = 1018,
    kIcon = 1019,
    kString = 601,
    kMenu = 700,
    kIconId = 800,
};

void installResources();

// Runs fn from inside the dialog's modal loop (after its start), then ends
// the dialog with IDABORT unless fn ended it; returns DoModal's result.
constexpr int IDABORT = 3;
INT_PTR runModal(CDialog& dialog, const std::function<void(CDialog&)>& fn);

// Pumps the loop until done() or about ms milliseconds.
bool pumpUntil(const std::function<bool()>& done, int ms = 3000);

} // namespace uitesting
