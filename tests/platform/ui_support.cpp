/*
 * Holds the in-memory resources the UI tests run against (dialog templates built from control
 * tables, one string, a tray menu, an 8×8 icon and two waves) and hands them all to
 * AfxSetResourceModule in installResources. runModal registers a callback for the next modal
 * dialog and then starts this dialog's modal loop; the callback drives the dialog while it is up,
 * and if it left the dialog open, the dialog is ended with IDABORT so DoModal returns. pumpUntil
 * processes messages until a condition holds or the time is up.
 */
#include "ui_support.h"

namespace uitesting {
namespace {

// Shared by kDialog, kHiddenDialog, kTightDialog and kKeysDialog; kSmallDialog spells out its own
// style with DS_MODALFRAME and without WS_MINIMIZEBOX.
constexpr DWORD dialogStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_VISIBLE;

// Used by both kDialog and kHiddenDialog. The order of entries is the template order that Tab
// follows. Each WS_GROUP starts a group that runs to the next one, so kRadioA and kRadioB form one
// radio group and kRadioC stands alone.
const DialogControl controls[] = {
    {kGroup, ControlKind::GroupBox, "グループ", 4, 2, 190, 120},
    {kStatic, ControlKind::Static, "ラベル&A", 8, 12, 60, 10, WS_GROUP},
    {kSunken, ControlKind::Static, "255.255.255.255", 72, 12, 70, 10, SS_SUNKEN | WS_GROUP},
    {kEdit, ControlKind::Edit, "", 8, 24, 80, 12, WS_BORDER | ES_AUTOHSCROLL | WS_TABSTOP},
    {kNumber, ControlKind::Edit, "0", 92, 24, 40, 12, WS_BORDER | WS_TABSTOP},
    {kCheck, ControlKind::AutoCheckBox, "確認", 8, 38, 60, 10, WS_TABSTOP},
    {kLamp, ControlKind::AutoCheckBox, "", 72, 38, 10, 10, BS_FLAT | WS_DISABLED | WS_TABSTOP},
    {kRadioA, ControlKind::AutoRadioButton, "A", 8, 50, 30, 10, WS_GROUP | WS_TABSTOP},
    {kRadioB, ControlKind::AutoRadioButton, "B", 40, 50, 30, 10},
    {kRadioC, ControlKind::AutoRadioButton, "C", 72, 50, 30, 10, WS_GROUP | WS_TABSTOP},
    {kList, ControlKind::ListBox, "", 8, 62, 120, 40, WS_BORDER | WS_VSCROLL | WS_HSCROLL | LBS_DISABLENOSCROLL | LBS_NOINTEGRALHEIGHT | WS_TABSTOP},
    {kCombo, ControlKind::ComboBox, "", 132, 62, 60, 60, CBS_DROPDOWN | WS_VSCROLL | WS_TABSTOP},
    {kPortEdit, ControlKind::Edit, "", 132, 80, 40, 12, WS_BORDER | ES_RIGHT | WS_TABSTOP},
    {kSpin, ControlKind::UpDown, "", 172, 80, 10, 12, UDS_AUTOBUDDY | UDS_SETBUDDYINT | UDS_ALIGNRIGHT | UDS_ARROWKEYS | UDS_NOTHOUSANDS},
    {kLink, ControlKind::Link, "<a>ホームページ</a>", 8, 106, 80, 10, WS_TABSTOP},
    {kIcon, ControlKind::Icon, "", 160, 100, 20, 20, 0, kIconId},
    {kButton, ControlKind::PushButton, "押す", 4, 126, 50, 14, WS_TABSTOP},
    {kDisabled, ControlKind::PushButton, "無効", 58, 126, 50, 14, WS_DISABLED | WS_TABSTOP},
    {kDefault, ControlKind::DefPushButton, "既定", 112, 126, 40, 14, WS_TABSTOP},
    {IDCANCEL, ControlKind::PushButton, "ｷｬﾝｾﾙ", 156, 126, 40, 14, WS_TABSTOP},
};

const DialogControl smallControls[] = {
    {IDOK, ControlKind::DefPushButton, "OK", 4, 4, 40, 14, WS_TABSTOP},
    {IDCANCEL, ControlKind::PushButton, "ｷｬﾝｾﾙ", 48, 4, 40, 14, WS_TABSTOP},
};

const DialogControl tightControls[] = {
    {kTightButton, ControlKind::PushButton, "押す", 4, 4, 40, 14, WS_TABSTOP},
    {kReadOnly, ControlKind::Edit, "読むだけの行", 48, 5, 100, 12, ES_READONLY | WS_BORDER | WS_TABSTOP},
    {kTightCheck, ControlKind::AutoCheckBox, "", 4, 22, 10, 8, WS_TABSTOP},
    {kNarrowCheck, ControlKind::AutoCheckBox, "", 18, 22, 8, 9, WS_TABSTOP},
    {kTightRadio, ControlKind::AutoRadioButton, "", 30, 22, 10, 8, WS_GROUP | WS_TABSTOP},
    {kLogList, ControlKind::ListBox, "", 4, 34, 180, 60,
     WS_BORDER | WS_VSCROLL | WS_HSCROLL | LBS_DISABLENOSCROLL | LBS_NOINTEGRALHEIGHT | WS_TABSTOP},
    {IDOK, ControlKind::DefPushButton, "OK", 100, 98, 40, 14, WS_TABSTOP},
    {IDCANCEL, ControlKind::PushButton, "ｷｬﾝｾﾙ", 144, 98, 40, 14, WS_TABSTOP},
};

// The keyboard tests depend on this order. kKeyPlain has no WS_TABSTOP, so Tab passes it and only
// its mnemonic reaches it. kKeyRadio1–3 are one group whose stop is on the first button.
// kKeyUntabbedA/B are a group with no stop at all. kKeyBelow spans y 100–140, below the dialog's
// height of 76, so it is not reached until the window is grown.
const DialogControl keysControls[] = {
    {kKeyLabel, ControlKind::Static, "名前", 4, 4, 30, 10, WS_GROUP},
    {kKeyEdit, ControlKind::Edit, "abc", 36, 4, 60, 12, WS_BORDER | WS_TABSTOP},
    {kKeyPlain, ControlKind::PushButton, "印なし(&P)", 100, 4, 40, 14},
    {IDC_STATIC, ControlKind::GroupBox, "組", 4, 20, 140, 20},
    {kKeyRadio1, ControlKind::AutoRadioButton, "一", 8, 28, 30, 10, WS_GROUP | WS_TABSTOP},
    {kKeyRadio2, ControlKind::AutoRadioButton, "二", 40, 28, 30, 10},
    {kKeyRadio3, ControlKind::AutoRadioButton, "三", 72, 28, 30, 10},
    {kKeyCheck, ControlKind::AutoCheckBox, "確認(&K)", 4, 44, 60, 10, WS_GROUP | WS_TABSTOP},
    {kKeyUntabbedA, ControlKind::AutoRadioButton, "甲", 68, 44, 30, 10, WS_GROUP},
    {kKeyUntabbedB, ControlKind::AutoRadioButton, "乙", 100, 44, 30, 10},
    {kKeyButton, ControlKind::PushButton, "押す", 4, 58, 40, 14, WS_GROUP | WS_TABSTOP},
    {kKeyBelow, ControlKind::ListBox, "", 4, 100, 140, 40, WS_BORDER | WS_VSCROLL | WS_TABSTOP},
    {IDOK, ControlKind::DefPushButton, "OK", 48, 58, 40, 14, WS_TABSTOP},
    {IDCANCEL, ControlKind::PushButton, "ｷｬﾝｾﾙ", 92, 58, 40, 14, WS_TABSTOP},
};

// Each entry gives id, caption, width and height, font and point size, style, 0, and the control
// table; two ids share the same controls.
const DialogTemplate dialogs[] = {
    {kDialog, "テスト", 200, 144, "ＭＳ ゴシック", 9, dialogStyle, 0, controls},
    {kHiddenDialog, "隠れ", 200, 144, "ＭＳ ゴシック", 9, dialogStyle, 0, controls},
    {kSmallDialog, "小", 92, 22, "ＭＳ Ｐゴシック", 9, WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | WS_VISIBLE, 0,
     smallControls},
    {kTightDialog, "狭い", 190, 116, "ＭＳ ゴシック", 9, dialogStyle, 0, tightControls},
    {kKeysDialog, "キー", 150, 76, "ＭＳ ゴシック", 9, dialogStyle, 0, keysControls},
};

const StringResource strings[] = {
    {kString, "バージョン情報(&A)..."},
};

const MenuItemResource trayItems[] = {
    {32771, "メイン画面を起動"},
    {0, nullptr, MF_SEPARATOR},
    {32772, "終了"},
};
const MenuPopupResource trayPopups[] = {{"TRAY", trayItems}};
const MenuResource menus[] = {{kMenu, trayPopups}};

const IconColor iconColors[] = {{'#', RGB(0, 64, 160)}, {'o', RGB(255, 200, 0)}};
// Eight rows of eight characters, matching the 8×8 size in icons; each character is looked up in
// iconColors.
const char* const iconRows[] = {
    "..####..",
    ".#oooo#.",
    "#oo##oo#",
    "#o#..#o#",
    "#o#..#o#",
    "#oo##oo#",
    ".#oooo#.",
    "..####..",
};
const IconResource icons[] = {{kIconId, 8, 8, iconColors, iconRows}};

// Two waves with different paths, registered under the ids 139 and 140.
const WaveResource waves[] = {
    {139, ":/waves/139.wav"},
    {140, ":/waves/missing.wav"},
};

} // namespace

void installResources() { AfxSetResourceModule({dialogs, strings, menus, icons, waves}); }

INT_PTR runModal(CDialog& dialog, const std::function<void(CDialog&)>& fn)
{
    // Registered before DoModal, so it runs for the modal loop DoModal starts below.
    uitest::onNextModal([fn](CDialog& d) {
        fn(d);
        // Ends the dialog only if it is still running and not already ending, so a callback that
        // pressed OK keeps IDOK as the result, while one that left the dialog open gets IDABORT.
        if (d.IsModalRunning() && !d.IsEnding())
            d.EndDialog(IDABORT);
    });
    return dialog.DoModal();
}

// Returns what PumpMessages returns for the predicate and the time limit.
bool pumpUntil(const std::function<bool()>& done, int ms) { return PumpMessages(ms, done); }

} // namespace uitesting
