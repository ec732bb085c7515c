#pragma once
// Private to the framework: the state behind every framework window handle,
// and helpers shared by its files. User-interface thread only.
#include "platform/ui/afxwin.h"
#include "platform/ui/uitest.h"

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPointer>
#include <QWidget>

class QLabel;
class QPushButton;

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace afx {

struct MenuData;

// One framework window: a dialog or one of its controls.
struct Window {
    HWND hwnd = nullptr;
    CWnd* object = nullptr;             // gets the messages (the dialog, or ownedObject)
    std::unique_ptr<CWnd> ownedObject;  // the permanent object of a control
    QPointer<QWidget> widget;
    bool isDialog = false;
    bool blocked = false;               // a dialog's input is taken by a modal window over it
    ControlKind kind = ControlKind::Static;
    int id = 0;
    DWORD style = 0;    // WS_VISIBLE and WS_DISABLED kept up to date
    DWORD exStyle = 0;
    Window* parent = nullptr;           // the dialog of a control
    std::vector<Window*> children;      // controls in template order
    // dialogs
    QFont font;
    int baseX = 6; // dialog base units
    int baseY = 12;
    std::string rawText; // the text as given, for kinds that show it changed
    HICON bigIcon = nullptr;
    HICON smallIcon = nullptr;
    HMENU systemMenu = nullptr;
    // up-down controls
    int spinLower = 0;
    int spinUpper = 100;
    int spinPos = 0;
    Window* buddy = nullptr;
    // colours last applied (OnCtlColor)
    bool customColors = false;
    bool customText = false;
    COLORREF background = 0;
    COLORREF text = 0;
};

// The procedure of the framework's window classes ("ZorvaneDialog",
// "ZorvaneControl"); lpCreateParams of CreateWindowExA is the window's CWnd.
LRESULT windowProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
void registerClasses();

Window* find(HWND hwnd);
Window* findByWidget(const QWidget* widget); // the widget or its nearest framework ancestor
Window* child(Window* dialog, int id);
// The dialog-unit rectangle in pixels.
QRect toPixels(const Window& dialog, int x, int y, int cx, int cy);

// Windows text (UTF-8) to and from Qt.
QString qs(const char* text);
QString qs(const std::string& text);
std::string u8(const QString& text);
// Bounded copy into a caller's buffer (never splits a UTF-8 character);
// returns the bytes copied.
int copyOut(const std::string& text, char* buffer, int size);

// Icons and brushes.
QIcon iconOf(HICON icon);
QColor qcolor(COLORREF c);
bool isSystemBrush(HBRUSH brush);

// A window's rectangle as GetWindowRect gives it (screen coordinates).
QRect windowRect(const QWidget* widget);
// Brings the modal windows open over a top-level window (its dialogs and
// message boxes, and theirs) back above it, restored, the innermost active:
// what raising the window does while they are open.
void bringModalsForward(QWidget& owner);
// Show, hide, move and size a window through WM_WINDOWPOSCHANGING; HWND_TOP
// raises it (and brings its modal windows forward).
BOOL setWindowPos(Window& w, HWND insertAfter, int x, int y, int cx, int cy, UINT flags);
// Asks the dialog's OnCtlColor for the window and applies the answer.
void refreshColors(Window& w);
void refreshAllColors(Window& dialog);

// Controls: create the widget of a template control, and its messages.
void createControl(Window& dialog, const DialogControl& control);
LRESULT controlMessage(Window& w, UINT message, WPARAM wParam, LPARAM lParam, bool& handled);
std::string windowText(const Window& w);
void setWindowText(Window& w, const std::string& text);
int checkOf(const Window& w);
void setCheck(Window& w, int check);
// Before a control with the focus is disabled or hidden: the focus goes to
// the next control in template order that takes it (not a read-only edit,
// whose text would come up selected), else to the dialog.
void passFocusOn(Window& control);
// A control that can take the focus when the framework places it.
bool takesFrameworkFocus(const Window& control);

// The auto radio buttons of a button's group: from the nearest WS_GROUP
// control at or before it to the next WS_GROUP control, in template order.
std::vector<Window*> radioGroup(Window& w);
// The keyboard of a dialog as the dialog manager gives it. Tab and Shift+Tab
// visit the WS_TABSTOP controls that are shown, enabled and within the
// client area, in template order; a radio group is one stop, entered at its
// checked button. The arrow keys move within a WS_GROUP group and check the
// auto radio button they reach. nullptr when there is nowhere to go.
Window* nextTabStop(Window& dialog, Window* from, bool previous);
// Tab (Shift+Tab with previous): from the dialog's focused control to the
// next tab stop.
void tabFrom(Window& dialog, bool previous);
Window* nextGroupItem(Window& from, bool previous);
// Focus to the control as the keyboard gives it: an edit's text selected, an
// auto radio button checked (BN_CLICKED, as a click).
void focusByKey(Window& control, bool checkRadio);
// True when the focused control takes the arrow keys itself (edits, list
// and combo boxes).
bool wantsArrows(const Window& control);

// A user's click on a button: toggles auto check boxes, checks auto radio
// buttons (clearing the rest of the group), sends BN_CLICKED.
void clickButton(Window& w);
// A click on a link control's link, or Enter or Space while it has the
// focus: NM_CLICK to the dialog.
void activateLink(Window& w);
// Alt with a character: the control whose caption marks it ("&x", either
// case) after the focused one in template order, round to the start, that
// is shown and enabled. A button gets the focus and is clicked; a label or
// group box hands the focus to the next control that takes one. With no such
// control only a beep. Nothing is typed into the focused control.
void mnemonic(Window& dialog, QChar key);

// The widgets that show the focus as Windows does: a push button's dotted
// rectangle inside it and its default frame (QPushButton::isDefault); a
// link's dotted rectangle around its text.
QPushButton* newPushButton(const QString& text, QWidget* parent);
QLabel* newLinkLabel(QWidget* parent);
// The dialog manager's rule for BS_DEFPUSHBUTTON: the push button with the
// focus looks as the default one; while the focus is elsewhere, the dialog's
// default button (GetDefID) does. Called on every focus change.
void updateDefaultLook(Window& dialog);

// Menus: the entries of a popup, and showing one (the seam may choose).
struct MenuItem {
    UINT id = 0;
    std::string text;
    UINT flags = 0;
    MenuData* popup = nullptr;
};
struct MenuData {
    std::vector<MenuItem> items;
    std::vector<std::unique_ptr<MenuData>> popups; // owned sub-menus
    std::unique_ptr<CMenu> object;                 // FromHandle's object
};
MenuData* menuData(HMENU menu);
HMENU menuHandle(MenuData* data);
// Shows the popup at the screen point; returns the chosen id, 0 for none.
UINT runPopup(MenuData& menu, QPoint screen, QWidget* owner);
// The system menu of the dialog at the screen point; sends WM_SYSCOMMAND.
void showSystemMenu(Window& dialog, QPoint screen);

// The framework's message box (QMessageBox); the default MessageBoxA handler.
int guiMessageBox(HWND owner, const char* text, const char* caption, UINT type);

// The innermost running modal dialog.
CDialog* innermostModal();
// A message box's loop runs from opened to closed; AfxCancelModalLoops
// cancels the ones above the dialog it keeps.
void messageBoxOpened(QWidget* box);
void messageBoxClosed(QWidget* box);
// The program ends as the session does: WM_ENDSESSION (wParam TRUE, lParam
// how) to every top-level window, then every modal loop ends as cancelled.
void endProgram(const char* why, LPARAM how);
// Moves a window of an owner's over it (in the middle of the screen while the
// owner is hidden), inside the screen.
void placeOver(QWidget& window, const QWidget& owner);
void notifyModalStarted(CDialog& dialog);

// The tray and the platform notices.
void startNotices();
void startTrayWatch();
bool trayAvailable();
// The process's top-level windows get the message (sent or posted).
void toTopLevelWindows(UINT message, WPARAM wParam, LPARAM lParam, bool post);

// Seams (uitest.h) installed by tests.
struct Seams {
    std::function<UINT(const std::vector<uitest::MenuEntry>&)> menuChooser;
    std::vector<uitest::MenuEntry> lastMenu;
    std::vector<uitest::SoundCall>* sounds = nullptr;
    std::vector<uitest::ShellCall>* shell = nullptr;
    std::function<void(CDialog&)> nextModal;
};
Seams& seams();

} // namespace afx
