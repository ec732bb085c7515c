/*
 * Value types, handle types and constants shaped like the Windows API, for the dialog framework,
 * resource tables and program code alike. Colours pack red into the low byte, green into the next
 * and blue into the third, and the Get*Value helpers take them apart again. The word helpers split
 * and join the 16-bit halves that message parameters carry. CPoint and CRect add constructors and
 * size helpers to the plain POINT and RECT aggregates. The constant groups name messages,
 * notifications, show and position commands, menu flags, colour kinds, keys and style bits, which
 * the framework and its test seam compare against.
 */
#pragma once
// Windows-shaped types and constants of the dialog framework: rectangles,
// colours, handles, messages, styles. No Qt here: resource data and the
// program's code include this.
#include "platform/winuser.h"

#include <cstdint>

using INT_PTR = intptr_t;
using COLORREF = DWORD;
using HMODULE = HINSTANCE;

// Opaque handles owned by the framework.
struct HICON__;
using HICON = HICON__*;
// As with HICON, each handle kind points to its own incomplete struct, so passing an HBRUSH where
// an HMENU is expected fails to compile instead of mixing them silently.
struct HBRUSH__;
using HBRUSH = HBRUSH__*;
struct HMENU__;
using HMENU = HMENU__*;
struct HDC__;
using HDC = HDC__*;
using HGDIOBJ = void*;

// Each component is masked to 8 bits, so an out-of-range value wraps instead of spilling into its
// neighbour: RGB(0x12, 0x34, 0x56) is 0x563412, and RGB(256, 0, 0) is 0.
constexpr COLORREF RGB(int r, int g, int b)
{
    return static_cast<COLORREF>((r & 0xff) | ((g & 0xff) << 8) | ((b & 0xff) << 16));
}
// The inverse of RGB: for 0x563412, GetRValue gives 0x12, GetGValue 0x34 and GetBValue 0x56.
constexpr int GetRValue(COLORREF c) { return static_cast<int>(c & 0xff); }
constexpr int GetGValue(COLORREF c) { return static_cast<int>((c >> 8) & 0xff); }
constexpr int GetBValue(COLORREF c) { return static_cast<int>((c >> 16) & 0xff); }

// Splits a message parameter into its halves: for 0x00020005, LOWORD is 5 and HIWORD is 2. Bits
// above 31 are dropped.
constexpr WORD LOWORD(uintptr_t v) { return static_cast<WORD>(v & 0xffff); }
constexpr WORD HIWORD(uintptr_t v) { return static_cast<WORD>((v >> 16) & 0xffff); }
// The low word goes into bits 0 to 15 and the high word into bits 16 to 31: MAKEWPARAM(5,
// BN_CLICKED) is 5, because BN_CLICKED is 0.
constexpr WPARAM MAKEWPARAM(WORD lo, WORD hi) { return static_cast<WPARAM>(lo) | (static_cast<WPARAM>(hi) << 16); }
// The halves are joined as a DWORD first, so a set top bit stays positive wherever LPARAM is 64
// bits wide: MAKELPARAM(0, 0x8000) is then 0x80000000 and not a negative number.
constexpr LPARAM MAKELPARAM(WORD lo, WORD hi) { return static_cast<LPARAM>(static_cast<DWORD>(lo) | (static_cast<DWORD>(hi) << 16)); }

// A resource named by number (MAKEINTRESOURCEA) rather than by text.
inline const char* MAKEINTRESOURCEA(UINT id) { return reinterpret_cast<const char*>(static_cast<uintptr_t>(id & 0xffff)); }
// A name whose pointer value fits in 16 bits is an id made by MAKEINTRESOURCEA, not text.
// MAKEINTRESOURCEA keeps only the low 16 bits of the id, so 0x10005 and 5 name the same resource.
inline bool IS_INTRESOURCE(const char* name) { return (reinterpret_cast<uintptr_t>(name) >> 16) == 0; }

// Kept a plain aggregate so that it can be brace-initialised as {x, y} and extended by CPoint.
struct POINT {
    LONG x;
    LONG y;
};
// The test seam fills right and bottom as left + width and top + height, so they lie one past the
// last pixel, and Width() and Height() are plain differences.
struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};
using LPRECT = RECT*;
using LPCRECT = const RECT*;

class CPoint : public POINT {
public:
    CPoint() : POINT{0, 0} {}
    CPoint(LONG px, LONG py) : POINT{px, py} {}
};

// Width and Height do not normalise: CRect(10, 20, 110, 70) is 100 by 50, and a rectangle with
// right < left has a negative width.
class CRect : public RECT {
public:
    CRect() : RECT{0, 0, 0, 0} {}
    CRect(LONG l, LONG t, LONG r, LONG b) : RECT{l, t, r, b} {}
    CRect(const RECT& r) : RECT(r) {}
    LONG Width() const { return right - left; }
    LONG Height() const { return bottom - top; }
    // These conversions let a CRect be passed where an LPRECT or LPCRECT is expected. A function
    // that writes through the pointer changes this object.
    operator LPRECT() { return this; }
    operator LPCRECT() const { return this; }
};

// Position record of WM_WINDOWPOSCHANGING / WM_WINDOWPOSCHANGED.
struct WINDOWPOS {
    HWND hwnd;
    HWND hwndInsertAfter;
    int x;
    int y;
    int cx;
    int cy;
    UINT flags;
};

// lParam of WM_NOTIFY.
struct NMHDR {
    // hwndFrom and idFrom name the control that sends the notice, and code says what happened,
    // such as NM_CLICK for a link control.
    HWND hwndFrom;
    UINT_PTR idFrom;
    UINT code;
};

// --- messages (those of winuser.h plus the framework's) ---
constexpr UINT WM_SETFOCUS = 0x0007;
constexpr UINT WM_KILLFOCUS = 0x0008;
constexpr UINT WM_ENABLE = 0x000A;
constexpr UINT WM_SETTEXT = 0x000C;
constexpr UINT WM_GETTEXT = 0x000D;
constexpr UINT WM_GETTEXTLENGTH = 0x000E;
constexpr UINT WM_PAINT = 0x000F;
constexpr UINT WM_SHOWWINDOW = 0x0018;
constexpr UINT WM_ICONERASEBKGND = 0x0027;
constexpr UINT WM_NEXTDLGCTL = 0x0028;
constexpr UINT WM_QUERYDRAGICON = 0x0037;
constexpr UINT WM_WINDOWPOSCHANGING = 0x0046;
constexpr UINT WM_WINDOWPOSCHANGED = 0x0047;
constexpr UINT WM_NOTIFY = 0x004E;
constexpr UINT WM_CONTEXTMENU = 0x007B;
constexpr UINT WM_SETICON = 0x0080;
constexpr UINT WM_KEYDOWN = 0x0100;
constexpr UINT WM_INITDIALOG = 0x0110;
constexpr UINT WM_COMMAND = 0x0111;
// The WM_CTLCOLOR* messages run from 0x0132 to 0x0138 in the same order as the CTLCOLOR_* kinds 0
// to 6. Subtracting WM_CTLCOLORMSGBOX therefore gives the kind: WM_CTLCOLORSTATIC is 0x138 - 0x132
// = 6, which is CTLCOLOR_STATIC.
constexpr UINT WM_CTLCOLORMSGBOX = 0x0132;
constexpr UINT WM_CTLCOLOREDIT = 0x0133;
constexpr UINT WM_CTLCOLORLISTBOX = 0x0134;
constexpr UINT WM_CTLCOLORBTN = 0x0135;
constexpr UINT WM_CTLCOLORDLG = 0x0136;
constexpr UINT WM_CTLCOLORSCROLLBAR = 0x0137;
constexpr UINT WM_CTLCOLORSTATIC = 0x0138;
constexpr UINT WM_MOUSEMOVE = 0x0200;
constexpr UINT WM_RBUTTONDBLCLK = 0x0206;
constexpr UINT WM_MBUTTONDOWN = 0x0207;
constexpr UINT WM_MBUTTONUP = 0x0208;
constexpr UINT WM_MBUTTONDBLCLK = 0x0209;

// Button notifications and messages.
constexpr WORD BN_CLICKED = 0;
constexpr UINT BM_GETCHECK = 0x00F0;
constexpr UINT BM_SETCHECK = 0x00F1;
constexpr UINT BM_CLICK = 0x00F5;
// BM_GETCHECK answers with these values. The test seam's checkState adds -1 for a control that is
// missing.
constexpr int BST_UNCHECKED = 0;
constexpr int BST_CHECKED = 1;

// List box and combo box messages (also reachable as CListBox/CComboBox calls).
constexpr UINT LB_ADDSTRING = 0x0180;
constexpr UINT LB_DELETESTRING = 0x0182;
constexpr UINT LB_RESETCONTENT = 0x0184;
constexpr UINT LB_SETCURSEL = 0x0186;
constexpr UINT LB_GETCURSEL = 0x0188;
constexpr UINT LB_GETTEXT = 0x0189;
constexpr UINT LB_GETTEXTLEN = 0x018A;
constexpr UINT LB_GETCOUNT = 0x018B;
constexpr UINT LB_GETTOPINDEX = 0x018E;
constexpr UINT LB_SETTOPINDEX = 0x0197;
// Returned in place of an index, for instance when no item is selected.
constexpr int LB_ERR = -1;
constexpr UINT CB_ADDSTRING = 0x0143;
constexpr UINT CB_GETCOUNT = 0x0146;
constexpr UINT CB_GETCURSEL = 0x0147;
constexpr UINT CB_GETLBTEXT = 0x0148;
constexpr UINT CB_RESETCONTENT = 0x014B;
constexpr UINT CB_FINDSTRING = 0x014C;
constexpr UINT CB_SETCURSEL = 0x014E;
constexpr int CB_ERR = -1;

// Notification code of a link control's click (WM_NOTIFY).
constexpr UINT NM_CLICK = static_cast<UINT>(-2);

// --- ShowWindow, SetWindowPos ---
constexpr int SW_HIDE = 0;
// SW_SHOWNORMAL and SW_NORMAL are the same command (1).
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_NORMAL = 1;
constexpr int SW_SHOWMINIMIZED = 2;
constexpr int SW_SHOWMAXIMIZED = 3;
constexpr int SW_SHOWNOACTIVATE = 4;
constexpr int SW_SHOW = 5;
constexpr int SW_MINIMIZE = 6;
constexpr int SW_SHOWMINNOACTIVE = 7;
constexpr int SW_SHOWNA = 8;
constexpr int SW_RESTORE = 9;

// These are bits that are combined with |: SWP_NOSIZE | SWP_NOMOVE is 3 and leaves both size and
// position as they are.
constexpr UINT SWP_NOSIZE = 0x0001;
constexpr UINT SWP_NOMOVE = 0x0002;
constexpr UINT SWP_NOZORDER = 0x0004;
constexpr UINT SWP_NOACTIVATE = 0x0010;
constexpr UINT SWP_SHOWWINDOW = 0x0040;
constexpr UINT SWP_HIDEWINDOW = 0x0080;

// Pseudo-handles made from the integers 0, 1, -1 and -2 and passed as the insert-after window.
// Because HWND_TOP is nullptr, a null insert-after means the top.
inline HWND const HWND_TOP = nullptr;
inline HWND const HWND_BOTTOM = reinterpret_cast<HWND>(static_cast<uintptr_t>(1));
inline HWND const HWND_TOPMOST = reinterpret_cast<HWND>(static_cast<intptr_t>(-1));
inline HWND const HWND_NOTOPMOST = reinterpret_cast<HWND>(static_cast<intptr_t>(-2));

// System commands (WM_SYSCOMMAND wParam; the low four bits are the system's).
constexpr UINT SC_SIZE = 0xF000;
// Since the low four bits belong to the system, any value from 0xF010 to 0xF01F means SC_MOVE once
// it is masked with 0xFFF0.
constexpr UINT SC_MOVE = 0xF010;
constexpr UINT SC_MINIMIZE = 0xF020;
constexpr UINT SC_MAXIMIZE = 0xF030;
constexpr UINT SC_CLOSE = 0xF060;
constexpr UINT SC_RESTORE = 0xF120;

// Menus.
constexpr UINT MF_STRING = 0x0000;
// MF_STRING, MF_BYCOMMAND and MF_ENABLED are 0, so they are the defaults and cannot be detected
// with &. MenuItemResource uses MF_STRING as its default flags.
constexpr UINT MF_BYCOMMAND = 0x0000;
constexpr UINT MF_ENABLED = 0x0000;
constexpr UINT MF_GRAYED = 0x0001;
constexpr UINT MF_DISABLED = 0x0002;
constexpr UINT MF_CHECKED = 0x0008;
constexpr UINT MF_POPUP = 0x0010;
constexpr UINT MF_BYPOSITION = 0x0400;
constexpr UINT MF_SEPARATOR = 0x0800;
constexpr UINT TPM_LEFTALIGN = 0x0000;
constexpr UINT TPM_LEFTBUTTON = 0x0000;
// TPM_RETURNCMD makes TrackPopupMenu return the chosen id instead of sending it as a command.
constexpr UINT TPM_RIGHTBUTTON = 0x0002;
constexpr UINT TPM_NONOTIFY = 0x0080;
constexpr UINT TPM_RETURNCMD = 0x0100;

// OnCtlColor kinds.
constexpr UINT CTLCOLOR_MSGBOX = 0;
constexpr UINT CTLCOLOR_EDIT = 1;
constexpr UINT CTLCOLOR_LISTBOX = 2;
constexpr UINT CTLCOLOR_BTN = 3;
constexpr UINT CTLCOLOR_DLG = 4;
constexpr UINT CTLCOLOR_SCROLLBAR = 5;
constexpr UINT CTLCOLOR_STATIC = 6;

// CDC::SetBkMode.
constexpr int TRANSPARENT = 1;
constexpr int OPAQUE = 2;

// WM_SETICON.
constexpr WPARAM ICON_SMALL = 0;
constexpr WPARAM ICON_BIG = 1;

// GetSystemMetrics.
constexpr int SM_CXSCREEN = 0;
constexpr int SM_CYSCREEN = 1;
constexpr int SM_CXICON = 11;
constexpr int SM_CYICON = 12;

// Virtual keys the framework and its test seam use.
constexpr UINT VK_TAB = 0x09;
// uitest::pressKey turns each of these eight keys into a Qt key and ignores any other value.
constexpr UINT VK_RETURN = 0x0D;
constexpr UINT VK_ESCAPE = 0x1B;
constexpr UINT VK_SPACE = 0x20;
constexpr UINT VK_LEFT = 0x25;
constexpr UINT VK_UP = 0x26;
constexpr UINT VK_RIGHT = 0x27;
constexpr UINT VK_DOWN = 0x28;

// --- styles ---
// Window (WS_CHILD, WS_VISIBLE, WS_SYSMENU, WS_MINIMIZEBOX are in winuser.h).
constexpr DWORD WS_OVERLAPPED = 0x00000000;
// DWORD is unsigned, so the top bit used by WS_POPUP keeps its value when styles are combined with
// |.
constexpr DWORD WS_POPUP = 0x80000000;
constexpr DWORD WS_DISABLED = 0x08000000;
constexpr DWORD WS_CAPTION = 0x00C00000;
constexpr DWORD WS_BORDER = 0x00800000;
constexpr DWORD WS_VSCROLL = 0x00200000;
constexpr DWORD WS_HSCROLL = 0x00100000;
constexpr DWORD WS_GROUP = 0x00020000; // on controls: first of a group
constexpr DWORD WS_TABSTOP = 0x00010000;
constexpr DWORD WS_EX_CLIENTEDGE = 0x00000200;
// Extended styles live in a word of their own (DialogTemplate::exStyle), so WS_EX_STATICEDGE
// having the same value as WS_GROUP, 0x00020000, causes no clash.
constexpr DWORD WS_EX_STATICEDGE = 0x00020000;
constexpr DWORD WS_EX_APPWINDOW = 0x00040000;
// Dialog.
constexpr DWORD DS_SETFONT = 0x0040;
constexpr DWORD DS_MODALFRAME = 0x0080;
constexpr DWORD DS_CENTER = 0x0800;
// Buttons (the kind comes from ControlKind; these refine it).
constexpr DWORD BS_PUSHLIKE = 0x1000;
constexpr DWORD BS_FLAT = 0x8000;
// Statics.
constexpr DWORD SS_LEFT = 0x0000;
// SS_LEFT, SS_CENTER and SS_RIGHT are values in the low two bits rather than separate flags, so
// test them as (style & 3) == SS_RIGHT. The ES_ alignments below work the same way.
constexpr DWORD SS_CENTER = 0x0001;
constexpr DWORD SS_RIGHT = 0x0002;
constexpr DWORD SS_NOTIFY = 0x0100;
constexpr DWORD SS_CENTERIMAGE = 0x0200;
constexpr DWORD SS_SUNKEN = 0x1000;
// Edits.
constexpr DWORD ES_LEFT = 0x0000;
constexpr DWORD ES_CENTER = 0x0001;
constexpr DWORD ES_RIGHT = 0x0002;
constexpr DWORD ES_AUTOHSCROLL = 0x0080;
constexpr DWORD ES_READONLY = 0x0800;
constexpr DWORD ES_NUMBER = 0x2000;
// List boxes.
constexpr DWORD LBS_NOTIFY = 0x0001;
constexpr DWORD LBS_SORT = 0x0002;
constexpr DWORD LBS_NOINTEGRALHEIGHT = 0x0100;
constexpr DWORD LBS_DISABLENOSCROLL = 0x1000; // scroll bars stay visible
// Combo boxes.
constexpr DWORD CBS_DROPDOWN = 0x0002;     // list with an edit field
// CBS_DROPDOWNLIST (3) contains CBS_DROPDOWN's bit (2), so style & CBS_DROPDOWN is true for both
// kinds. Tell them apart with (style & 3) == CBS_DROPDOWNLIST.
constexpr DWORD CBS_DROPDOWNLIST = 0x0003; // list only
constexpr DWORD CBS_AUTOHSCROLL = 0x0040;
constexpr DWORD CBS_SORT = 0x0100;
// Up-down controls.
constexpr DWORD UDS_SETBUDDYINT = 0x0002;
// The UDS_ values are independent bits and may be combined, for example UDS_ALIGNRIGHT |
// UDS_SETBUDDYINT is 6.
constexpr DWORD UDS_ALIGNRIGHT = 0x0004;
constexpr DWORD UDS_ALIGNLEFT = 0x0008;
constexpr DWORD UDS_AUTOBUDDY = 0x0010; // the buddy is the control before it
constexpr DWORD UDS_ARROWKEYS = 0x0020;
constexpr DWORD UDS_NOTHOUSANDS = 0x0080;

// The id of controls that have none.
constexpr int IDC_STATIC = -1;
