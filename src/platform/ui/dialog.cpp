// CDialog: the window from its template, the modal loop, keys, colours and
// data exchange.
#include "platform/ui/afx_internal.h"

#include "platform/trace.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QDialog>
#include <QEventLoop>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QScreen>
#include <QTimer>

#include <algorithm>
#include <map>

namespace {

using afx::Window;

// Dialogs whose DoModal is running, outermost first. The dialog is pushed during creation and
// erases itself once its loop has returned. innermostModal reads the back, and AfxCancelModalLoops
// ends everything after a kept entry.
std::vector<CDialog*> modalStack;

// A message box whose loop runs, with the number of modal dialogs that ran
// when it opened.
struct OpenBox {
    // Becomes null once the box widget is deleted, so AfxCancelModalLoops passes over a box that
    // is already gone.
    QPointer<QWidget> box;
    // Example: a box opened while two dialogs ran has depth 2. Cancelling with one or two dialogs
    // kept rejects it; a third dialog opened later and kept would leave it, since 2 < 3.
    size_t depth;
};
// Filled by messageBoxOpened and pruned by messageBoxClosed; its order is the order the boxes
// opened in.
std::vector<OpenBox> openBoxes;

// Thrown by CDataExchange::Fail and caught only in UpdateData, which turns it into FALSE.
// Unwinding skips every DDX call after the failing one.
struct ExchangeFailed {};

// The dialog's top-level widget: keys, close box, background clicks, and the
// colour requests at paint time.
class DialogWidget : public QWidget {
public:
    // An owned dialog is a window of its owner's (transient for it).
    DialogWidget(HWND hwnd, QWidget* owner) : QWidget(owner, owner ? Qt::Dialog : Qt::Window), m_hwnd(hwnd) {}

protected:
    // The blocked flag set here is what the WindowActivate branch reads. The deferred call lets
    // the activation finish before the modal is brought forward, and it is dropped if this widget
    // is deleted first, since the widget is the timer's context.
    bool event(QEvent* e) override
    {
        // A modal window open over this one takes its input meanwhile.
        if (e->type() == QEvent::WindowBlocked || e->type() == QEvent::WindowUnblocked)
            if (Window* w = afx::find(m_hwnd))
                w->blocked = e->type() == QEvent::WindowBlocked;
        // Activated meanwhile (a window manager focuses a window it maps):
        // the keys go to the modal window, which comes in front again.
        if (e->type() == QEvent::WindowActivate)
            if (Window* w = afx::find(m_hwnd); w && w->blocked)
                QTimer::singleShot(0, this, [this] { afx::bringModalsForward(*this); });
        // Focus entering the dialog recomputes which button looks like the default.
        if (e->type() == QEvent::FocusIn)
            if (Window* w = afx::find(m_hwnd))
                afx::updateDefaultLook(*w);
        return QWidget::event(e);
    }
    // Sees the events of the widgets this object filters before they do, so dialog keys work while
    // a control has the focus.
    bool eventFilter(QObject* watched, QEvent* e) override
    {
        if (e->type() == QEvent::KeyPress) {
            // Returning true swallows the key, so the control never sees Escape, Tab or a mnemonic
            // that the dialog has handled.
            if (handleKey(static_cast<QKeyEvent*>(e)))
                return true;
        } else if (e->type() == QEvent::FocusIn) {
            if (Window* w = afx::find(m_hwnd))
                afx::updateDefaultLook(*w);
        } else if (e->type() == QEvent::Paint) {
            // Only the widget that is a Window's own widget asks for colours, so inner parts of a
            // compound control do not send the message again. Asking before the paint lets a
            // changed palette apply to this paint.
            if (Window* w = afx::findByWidget(static_cast<QWidget*>(watched)))
                if (w->widget == watched)
                    afx::refreshColors(*w);
        }
        return QWidget::eventFilter(watched, e);
    }
    // Keys that reach the dialog widget itself go through the same handling as filtered ones.
    void keyPressEvent(QKeyEvent* e) override
    {
        if (!handleKey(e))
            QWidget::keyPressEvent(e);
    }
    // The toolkit's own moves through the focus chain (Tab on the dialog
    // itself, the arrows of a button) follow the tab stops.
    bool focusNextPrevChild(bool next) override
    {
        // Returning true tells the toolkit focus has moved, so its own focus chain is never
        // followed.
        if (Window* w = afx::find(m_hwnd))
            afx::tabFrom(*w, !next);
        return true;
    }
    void closeEvent(QCloseEvent* e) override
    {
        // The window manager's close box: the program decides.
        e->ignore();
        // The window stays open unless the program's handling of this command ends or destroys the
        // dialog.
        SendMessageA(m_hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);
    }
    void contextMenuEvent(QContextMenuEvent* e) override
    {
        // The child under the pointer decides: the background and static, group-box and icon
        // controls give the system menu.
        QWidget* at = childAt(e->pos());
        Window* w = afx::find(m_hwnd);
        Window* c = at ? afx::findByWidget(at) : nullptr;
        bool background = !c || c == w || c->kind == ControlKind::Static || c->kind == ControlKind::GroupBox ||
                          c->kind == ControlKind::Icon;
        if (w && background)
            afx::showSystemMenu(*w, e->globalPos());
        // Accepted in every case, so a right-click on an ordinary control shows nothing here and
        // goes no further.
        e->accept();
    }
    // Colours are asked just before each paint, so a handler's answer applies without another
    // trigger.
    void paintEvent(QPaintEvent* e) override
    {
        if (Window* w = afx::find(m_hwnd))
            afx::refreshColors(*w);
        QWidget::paintEvent(e);
    }

private:
    // The order matters. Escape is tested before the modifiers, so Shift+Escape also cancels. A
    // focused link takes Enter before the default-button step does. Tab and the arrows come before
    // that step as well. Keys that are not handled return false and reach the control or the
    // toolkit.
    bool handleKey(QKeyEvent* k)
    {
        Window* w = afx::find(m_hwnd);
        if (!w)
            return false;
        if (k->key() == Qt::Key_Space && (k->modifiers() & Qt::AltModifier)) {
            afx::showSystemMenu(*w, mapToGlobal(QPoint(0, 0)));
            return true;
        }
        if (k->key() == Qt::Key_Escape) {
            // The cancel command is sent even without an IDCANCEL control, with a null lParam;
            // OnCommand then runs OnCancel.
            Window* cancel = afx::child(w, IDCANCEL);
            SendMessageA(m_hwnd, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                         reinterpret_cast<LPARAM>(cancel ? cancel->hwnd : nullptr));
            return true;
        }
        // Ignoring the keypad flag lets the keypad's Enter count as an Enter with no modifiers.
        const Qt::KeyboardModifiers mods = k->modifiers() & ~Qt::KeypadModifier;
        // Alt and a character is a mnemonic (WM_SYSCHAR), never typed.
        if ((mods & Qt::AltModifier) && !(mods & (Qt::ControlModifier | Qt::MetaModifier))) {
            // With Ctrl or Meta also held it is no mnemonic, and the key falls through to the
            // steps below.
            QChar c = mnemonicKey(*k);
            if (!c.isNull()) {
                afx::mnemonic(*w, c);
                return true;
            }
        }
        if ((k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter || k->key() == Qt::Key_Space) &&
            mods == Qt::NoModifier) {
            // A link with the focus opens on Enter and Space, as on a click.
            Window* focus = afx::findByWidget(focusWidget());
            if (focus && focus->parent == w && focus->kind == ControlKind::Link) {
                afx::activateLink(*focus);
                return true;
            }
        }
        // The toolkit reports Shift+Tab as Backtab, so either form means backwards. Ctrl+Tab is
        // not handled here and returns false at the end.
        if ((k->key() == Qt::Key_Tab || k->key() == Qt::Key_Backtab) && (mods & ~Qt::ShiftModifier) == 0) {
            afx::tabFrom(*w, k->key() == Qt::Key_Backtab || (mods & Qt::ShiftModifier));
            return true;
        }
        if ((k->key() == Qt::Key_Up || k->key() == Qt::Key_Down || k->key() == Qt::Key_Left ||
             k->key() == Qt::Key_Right) &&
            mods == Qt::NoModifier) {
            // The arrows move within the focused control's group, unless the
            // control takes them itself.
            Window* focus = afx::findByWidget(focusWidget());
            // Returning false lets the control take the arrow, for a control that wantsArrows
            // accepts or a focus outside the dialog's direct children.
            if (!focus || focus == w || focus->parent != w || afx::wantsArrows(*focus))
                return false;
            // Up and Left go backwards. When nextGroupItem finds nothing the key is still
            // consumed, so focus stays put.
            if (Window* next = afx::nextGroupItem(*focus, k->key() == Qt::Key_Up || k->key() == Qt::Key_Left))
                afx::focusByKey(*next, true);
            return true;
        }
        // A focused push button takes Enter itself; otherwise the default id from GetDefID is
        // used.
        if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
            Window* focus = afx::findByWidget(focusWidget());
            if (focus && focus != w &&
                (focus->kind == ControlKind::PushButton || focus->kind == ControlKind::DefPushButton)) {
                afx::clickButton(*focus);
                return true;
            }
            auto* dialog = static_cast<CDialog*>(w->object);
            // LOWORD drops the fixed high word that GetDefID adds.
            int id = static_cast<int>(LOWORD(dialog->GetDefID()));
            Window* def = afx::child(w, id);
            if (def) {
                // A disabled or hidden default button swallows Enter and nothing is sent.
                if ((def->style & WS_DISABLED) || !(def->style & WS_VISIBLE))
                    return true;
                afx::clickButton(*def);
            } else {
                // With no control of that id the command is still sent, with a null lParam.
                // Example: no default set and no OK button gives IDOK, and OnOK runs.
                SendMessageA(m_hwnd, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED), 0);
            }
            return true;
        }
        return false;
    }

    // The character of a key pressed with Alt: its text when printable, else
    // the letter or digit of its key; null for other keys.
    static QChar mnemonicKey(const QKeyEvent& k)
    {
        // With Alt held the text is often empty or a control character, so the key code serves as
        // the fallback.
        const QString text = k.text();
        if (text.size() == 1 && text[0].isPrint() && !text[0].isSpace())
            return text[0];
        // Qt's letter and digit key codes equal their upper-case character codes. Example: Alt+S
        // with empty text gives 's'.
        if ((k.key() >= Qt::Key_A && k.key() <= Qt::Key_Z) || (k.key() >= Qt::Key_0 && k.key() <= Qt::Key_9))
            return QChar(k.key()).toLower();
        return QChar();
    }

    // A handle rather than a pointer: every use looks the Window up again, so a destroyed dialog
    // yields null.
    HWND m_hwnd;
};

// Resolved families are cached per template font name for the whole program, so each name is
// checked and traced once. A null name becomes the empty name and takes the fallback path.
QFont templateFont(const DialogTemplate& t)
{
    static std::map<std::string, QString> resolved;
    std::string name = t.fontName ? t.fontName : "";
    auto it = resolved.find(name);
    if (it == resolved.end()) {
        QString family = afx::qs(name);
        QStringList families = QFontDatabase::families();
        if (family.isEmpty() || !families.contains(family)) {
            // The Windows Japanese fonts are not on Linux: the CJK fonts take
            // their place (Mono for the fixed-pitch "ＭＳ ゴシック").
            bool proportional = name.find("Ｐ") != std::string::npos || name.find("UI") != std::string::npos;
            // The name only chooses which CJK family is tried first; the other is the second
            // choice.
            QStringList candidates = proportional
                                         ? QStringList{"Noto Sans CJK JP", "Noto Sans Mono CJK JP"}
                                         : QStringList{"Noto Sans Mono CJK JP", "Noto Sans CJK JP"};
            QString chosen;
            for (const QString& c : candidates)
                if (families.contains(c)) {
                    chosen = c;
                    break;
                }
            // With neither CJK family installed, the platform's general font is used.
            if (chosen.isEmpty())
                chosen = QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
            trace("dialog: font \"%s\" is missing, using \"%s\"\n", name.c_str(), afx::u8(chosen).c_str());
            family = chosen;
        }
        it = resolved.emplace(name, family).first;
    }
    QFont font(it->second);
    // Templates without a size get 9 points.
    int points = t.fontPoints > 0 ? t.fontPoints : 9;
    // The pixel size rounds to the nearest pixel and does not follow the screen's real resolution.
    // Example: 11 points gives (1056 + 36) / 72 = 15 pixels, and 9 points gives 12.
    font.setPixelSize((points * 96 + 36) / 72); // as at 96 dots per inch
    font.setStyleStrategy(QFont::PreferAntialias);
    return font;
}

// Dialog base units: the average width of the letters and the font's em
// height (its line gap would stretch every CJK dialog by half).
void baseUnits(Window& d)
{
    // The sample has 52 letters, so width / 26 is twice the average.
    QFontMetrics m(d.font);
    int width = m.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // (x + 1) / 2 halves with rounding. Example: a width of 364 gives 14, then 7. The floor of 1
    // keeps the unit conversion from collapsing on an empty measurement.
    d.baseX = std::max(1, (width / 26 + 1) / 2);
    // templateFont sets a pixel size; a font without one reports -1 here and gets the floor of 1.
    d.baseY = std::max(1, d.font.pixelSize());
}

// Picks the colour request the dialog's handler sees for a window. Read-only or disabled edits ask
// as statics, combo boxes ask as edits, and any unlisted kind asks as a static.
UINT ctlColorMessage(const Window& w)
{
    if (w.isDialog)
        return WM_CTLCOLORDLG;
    switch (w.kind) {
    case ControlKind::Edit:
        return (w.style & (ES_READONLY | WS_DISABLED)) ? WM_CTLCOLORSTATIC : WM_CTLCOLOREDIT;
    case ControlKind::ComboBox:
        return WM_CTLCOLOREDIT;
    case ControlKind::ListBox:
        return WM_CTLCOLORLISTBOX;
    case ControlKind::PushButton:
    case ControlKind::DefPushButton:
    case ControlKind::UpDown:
        return WM_CTLCOLORBTN;
    default:
        return WM_CTLCOLORSTATIC;
    }
}

} // namespace

namespace afx {

// DoModal uses this as the owner when the dialog has no parent.
CDialog* innermostModal() { return modalStack.empty() ? nullptr : modalStack.back(); }

// Records how many modal dialogs were running when the box opened, for AfxCancelModalLoops.
void messageBoxOpened(QWidget* box) { openBoxes.push_back(OpenBox{box, modalStack.size()}); }

void messageBoxClosed(QWidget* box)
{
    openBoxes.erase(std::remove_if(openBoxes.begin(), openBoxes.end(), [box](const OpenBox& b) { return b.box == box; }),
                    openBoxes.end());
}

// Works on the widget's own size, without the frame.
void placeOver(QWidget& window, const QWidget& owner)
{
    QScreen* screen = owner.screen() ? owner.screen() : QGuiApplication::primaryScreen();
    QRect area = screen ? screen->availableGeometry() : QRect();
    // Over the owner's frame while it shows, else in the middle of the screen.
    QPoint centre = owner.isVisible() ? owner.frameGeometry().center() : area.center();
    QRect r(QPoint(0, 0), window.size());
    r.moveCenter(centre);
    // Right and bottom are clamped before left and top, so a window larger than the area keeps its
    // top-left corner visible. Example: a 400-wide window centred at x 1900 on an area ending at
    // 1919 moves to left 1520.
    if (area.isValid()) {
        r.moveRight(std::min(r.right(), area.right()));
        r.moveBottom(std::min(r.bottom(), area.bottom()));
        r.moveLeft(std::max(r.left(), area.left()));
        r.moveTop(std::max(r.top(), area.top()));
    }
    window.move(r.topLeft());
}

// Asks the dialog's colour handler for a brush and text colour through a fresh CDC. The palette
// changes only when the answer differs from the last one cached on the Window, so a paint does not
// reset the palette each time.
void refreshColors(Window& w)
{
    Window* dialog = w.isDialog ? &w : w.parent;
    if (!dialog || !w.widget)
        return;
    UINT message = ctlColorMessage(w);
    if (message == WM_CTLCOLORBTN)
        return; // push buttons keep the platform's look
    CDC dc;
    auto brush = reinterpret_cast<HBRUSH>(
        SendMessageA(dialog->hwnd, message, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), reinterpret_cast<LPARAM>(w.hwnd)));
    // The handler may have destroyed the window, so it is looked up again before its fields are
    // touched.
    if (!find(w.hwnd) || !w.widget)
        return;
    // A system brush means no custom background, and the default palette is kept for it.
    bool custom = !isSystemBrush(brush);
    COLORREF background = custom ? AfxGetBrushColor(brush) : 0;
    bool customText = dc.m_textColorSet;
    COLORREF text = dc.GetTextColor();
    if (custom == w.customColors && customText == w.customText && (!custom || background == w.background) &&
        (!customText || text == w.text))
        return;
    w.customColors = custom;
    w.customText = customText;
    w.background = background;
    w.text = text;
    // Starting from the application palette lets a handler that stops answering bring back the
    // default colours.
    QPalette pal = QApplication::palette(w.widget);
    if (custom) {
        QColor c = qcolor(background);
        pal.setColor(QPalette::Window, c);
        pal.setColor(QPalette::Base, c);
        pal.setColor(QPalette::AlternateBase, c);
    }
    if (customText) {
        QColor c = qcolor(text);
        pal.setColor(QPalette::WindowText, c);
        pal.setColor(QPalette::Text, c);
        pal.setColor(QPalette::ButtonText, c);
    }
    w.widget->setPalette(pal);
    // Edits, list boxes and combo boxes paint their own base colour, so they get no filled
    // background.
    bool fill = custom && w.kind != ControlKind::Edit && w.kind != ControlKind::ListBox &&
                w.kind != ControlKind::ComboBox;
    w.widget->setAutoFillBackground(fill || (w.isDialog && custom));
}

// Handles are copied first because the colour messages may change the child list. Each child is
// then looked up again, and one destroyed meanwhile is skipped.
void refreshAllColors(Window& dialog)
{
    refreshColors(dialog);
    std::vector<HWND> children;
    for (Window* c : dialog.children)
        children.push_back(c->hwnd);
    for (HWND h : children)
        if (Window* c = find(h))
            refreshColors(*c);
}

void showSystemMenu(Window& dialog, QPoint screen)
{
    // No system menu, or no data for it, shows nothing.
    CMenu* menu = dialog.object->GetSystemMenu(FALSE);
    MenuData* data = menu ? menuData(menu->m_hMenu) : nullptr;
    if (!data)
        return;
    HWND hwnd = dialog.hwnd;
    // Restore only while minimised.
    for (MenuItem& i : data->items)
        if (i.id == SC_RESTORE && !(i.flags & MF_SEPARATOR))
            i.flags = (i.flags & ~MF_GRAYED) | (dialog.widget && dialog.widget->isMinimized() ? 0 : MF_GRAYED);
    // runPopup returns 0 when nothing was chosen. The handle was saved because the dialog may be
    // gone by the time it returns.
    UINT chosen = runPopup(*data, screen, dialog.widget);
    if (chosen && find(hwnd))
        SendMessageA(hwnd, WM_SYSCOMMAND, chosen, MAKELPARAM(static_cast<WORD>(screen.x()), static_cast<WORD>(screen.y())));
}

} // namespace afx

// Holds the creation that Create and DoModal share.
struct AfxDialogAccess {
    static HWND create(CDialog& d, CWnd* owner, bool modal);
};

// --- CDataExchange ---

CDataExchange::CDataExchange(CDialog* dialog, BOOL saveAndValidate)
    : m_bSaveAndValidate(saveAndValidate), m_pDlgWnd(dialog)
{
}

// A missing control fails through Fail, which throws, so m_hWndLastControl changes only on
// success. Fail therefore moves focus to the last control that was found.
HWND CDataExchange::PrepareCtrl(int id)
{
    HWND h = ::GetDlgItem(m_pDlgWnd->m_hWnd, id);
    if (!h) {
        trace("DDX: dialog %u has no control %d\n", m_pDlgWnd->GetTemplateId(), id);
        Fail();
    }
    m_hWndLastControl = h;
    return h;
}

HWND CDataExchange::PrepareEditCtrl(int id) { return PrepareCtrl(id); }

// Only a save moves focus to the offending control; a failed load only throws.
void CDataExchange::Fail()
{
    if (m_bSaveAndValidate && m_hWndLastControl)
        if (CWnd* c = CWnd::FromHandle(m_hWndLastControl))
            m_pDlgWnd->GotoDlgCtrl(c);
    throw ExchangeFailed{};
}

// --- CDialog ---

CDialog::CDialog(UINT templateId, CWnd* parent) : m_pParentWnd(parent), m_templateId(templateId) {}

CDialog::~CDialog()
{
    if (m_hWnd)
        ::DestroyWindow(m_hWnd);
}

// Creates the window and its controls and runs the initialisation; the
// window is shown when the template has WS_VISIBLE. nullptr on failure.
HWND AfxDialogAccess::create(CDialog& d, CWnd* owner, bool modal)
{
    // The result starts as IDCANCEL, so a dialog destroyed without EndDialog reports cancel.
    const DialogTemplate* t = AfxFindDialogTemplate(d.m_templateId);
    if (!t) {
        trace("dialog: no dialog template %u\n", d.m_templateId);
        return nullptr;
    }
    afx::registerClasses();
    d.m_result = IDCANCEL;
    d.m_ending = false;
    d.m_defId = 0;
    HWND ownerHwnd = owner ? owner->m_hWnd : nullptr;
    // The widget is made at WM_NCCREATE (DefWindowProc), before WM_CREATE.
    DWORD style = t->style & ~WS_VISIBLE & ~WS_CHILD;
    HWND hwnd = CreateWindowExA(t->exStyle, "ZorvaneDialog", t->caption ? t->caption : "", style, 0, 0, 0, 0,
                                ownerHwnd, nullptr, nullptr, &d);
    // Both must be set; a creation refused at WM_NCCREATE leaves no Window.
    afx::Window* w = hwnd ? afx::find(hwnd) : nullptr;
    if (!w || !d.m_hWnd) {
        trace("dialog: dialog %u could not be created\n", d.m_templateId);
        return nullptr;
    }
    for (const DialogControl& c : t->controls) {
        afx::createControl(*w, c);
        // The first DefPushButton in template order becomes the default; later ones are ignored.
        if (c.kind == ControlKind::DefPushButton && !d.m_defId)
            d.m_defId = static_cast<UINT>(c.id);
    }
    // Group boxes lie beneath the controls they frame or touch (a later one
    // would paint its background over them), in template order among
    // themselves; the tab order is the template's still.
    for (auto it = w->children.rbegin(); it != w->children.rend(); ++it)
        if ((*it)->kind == ControlKind::GroupBox && (*it)->widget)
            (*it)->widget->lower();
    // The dialog is pushed before WM_INITDIALOG, so innermostModal returns it during
    // initialisation. m_running lets DoModal tell a dialog that initialisation ended or destroyed
    // apart from one that was never created.
    if (modal) {
        modalStack.push_back(&d);
        d.m_running = true;
        // Modal to its owner's windows only, set before any showing (the
        // toolkit ignores a change on a visible window): the tray icon and
        // the program's other windows still take the user's clicks.
        if (ownerHwnd && w->widget && w->widget->parentWidget())
            w->widget->setWindowModality(Qt::WindowModal);
    }
    // A nonzero result from OnInitDialog asks for the first tab stop to get the focus; FALSE
    // leaves focus where the handler put it.
    BOOL setFocus = static_cast<BOOL>(SendMessageA(hwnd, WM_INITDIALOG, 0, 0));
    // Initialisation may have destroyed the window, so it is looked up again.
    w = afx::find(hwnd);
    if (w && setFocus && !d.m_ending) {
        // The first tab stop.
        if (afx::Window* first = afx::nextTabStop(*w, nullptr, false))
            afx::focusByKey(*first, false);
    }
    if (w) {
        afx::updateDefaultLook(*w);
        afx::refreshAllColors(*w);
    }
    // The dialog manager shows a visible template once its initialisation is done.
    if (w && (t->style & WS_VISIBLE) && !d.m_ending)
        d.ShowWindow(SW_SHOWNORMAL);
    // Null when the window did not survive initialisation.
    return afx::find(hwnd) ? hwnd : nullptr;
}

// A dialog that already has a window is refused. A null parent keeps the one given to the
// constructor.
BOOL CDialog::Create(UINT templateId, CWnd* parent)
{
    if (m_hWnd)
        return FALSE;
    m_templateId = templateId;
    if (parent)
        m_pParentWnd = parent;
    return AfxDialogAccess::create(*this, m_pParentWnd, false) ? TRUE : FALSE;
}

// Returns -1 when a window already exists or creation failed before the dialog was pushed. A
// dialog ended or destroyed during initialisation skips the loop and returns m_result.
INT_PTR CDialog::DoModal()
{
    if (m_hWnd)
        return -1;
    CWnd* owner = m_pParentWnd;
    if (!owner)
        owner = afx::innermostModal();
    // A QPointer notices an owner widget deleted while the loop runs.
    QPointer<QWidget> ownerWidget = owner ? owner->GetWidget() : nullptr;
    HWND hwnd = AfxDialogAccess::create(*this, owner, true);
    if (!hwnd && !m_running)
        return -1;
    afx::Window* w = hwnd ? afx::find(hwnd) : nullptr;

    if (!m_ending && w) {
        QEventLoop loop;
        m_loop = &loop;
        // First idle: a window still hidden is shown once more (the program's
        // OnWindowPosChanging may keep it hidden), then the seam's callback.
        QTimer::singleShot(0, &loop, [this, hwnd] {
            if (!afx::find(hwnd) || m_ending)
                return;
            if (!IsWindowVisible())
                ShowWindow(SW_SHOWNORMAL);
            if (auto cb = std::move(afx::seams().nextModal)) {
                afx::seams().nextModal = nullptr;
                cb(*this);
            }
        });
        if (!m_ending)
            loop.exec();
        m_loop = nullptr;
    }
    m_running = false;
    // Removed by value wherever it stands in the stack, not by popping.
    modalStack.erase(std::remove(modalStack.begin(), modalStack.end(), this), modalStack.end());

    // Hide, then destroy: OnDestroy, the controls, PostNcDestroy.
    if (afx::Window* x = hwnd ? afx::find(hwnd) : nullptr) {
        if (x->style & WS_VISIBLE)
            afx::setWindowPos(*x, nullptr, 0, 0, 0, 0,
                              SWP_HIDEWINDOW | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        ::DestroyWindow(hwnd);
    }
    // Gives the activation back to the owner, if it still exists.
    if (ownerWidget)
        ownerWidget->activateWindow();
    return m_result;
}

// Called during initialisation, m_ending keeps the loop from starting; called while the loop runs,
// it makes exec return.
void CDialog::EndDialog(int result)
{
    m_result = result;
    m_ending = true;
    if (m_loop)
        static_cast<QEventLoop*>(m_loop)->exit(0);
}

// FALSE with no window or when any exchange fails. Values written by the DDX calls before the
// failure stay written.
BOOL CDialog::UpdateData(BOOL saveAndValidate)
{
    if (!m_hWnd)
        return FALSE;
    CDataExchange dx(this, saveAndValidate);
    try {
        DoDataExchange(&dx);
    } catch (const ExchangeFailed&) {
        return FALSE;
    }
    return TRUE;
}

// A line edit gets its text selected, so typing replaces it.
void CDialog::GotoDlgCtrl(CWnd* control)
{
    if (!control)
        return;
    afx::Window* c = afx::find(control->m_hWnd);
    if (!c || !c->widget)
        return;
    c->widget->setFocus(Qt::OtherFocusReason);
    if (c->parent)
        afx::updateDefaultLook(*c->parent); // also while the window is not active
    if (auto* edit = qobject_cast<QLineEdit*>(c->widget.data()))
        edit->selectAll();
}

void CDialog::NextDlgCtrl() const
{
    if (afx::Window* w = afx::find(m_hWnd))
        afx::tabFrom(*w, false);
}

void CDialog::PrevDlgCtrl() const
{
    if (afx::Window* w = afx::find(m_hWnd))
        afx::tabFrom(*w, true);
}

void CDialog::SetDefID(UINT id)
{
    m_defId = id;
    if (afx::Window* w = afx::find(m_hWnd))
        afx::updateDefaultLook(*w);
}

// The high word is a fixed constant and the low word is the id. With no default set the id is
// IDOK, so Enter sends IDOK.
DWORD CDialog::GetDefID() const { return m_defId ? (0x534B0000u | m_defId) : 0x534B0000u | IDOK; }

LRESULT CDialog::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    // OnInitDialog's BOOL becomes the message result, which create reads to decide the first
    // focus.
    if (message == WM_INITDIALOG)
        return OnInitDialog();
    return CWnd::WindowProc(message, wParam, lParam);
}

LRESULT CDialog::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    afx::Window* w = afx::find(m_hWnd);
    switch (message) {
    // Returning FALSE refuses the creation. The owner's top-level window is used, so a dialog
    // owned by a child control sits over that child's window.
    case WM_NCCREATE: {
        // The widget is made here, so that WM_CREATE finds it.
        if (!w)
            return FALSE;
        auto* cs = reinterpret_cast<CREATESTRUCTA*>(lParam);
        const DialogTemplate* t = AfxFindDialogTemplate(m_templateId);
        w->isDialog = true;
        w->style = static_cast<DWORD>(cs->style);
        w->exStyle = cs->dwExStyle;
        w->rawText = cs->lpszName ? cs->lpszName : "";
        afx::Window* ownerWindow = afx::find(cs->hwndParent);
        QWidget* owner = ownerWindow && ownerWindow->widget ? ownerWindow->widget->window() : nullptr;
        auto* widget = new DialogWidget(m_hWnd, owner);
        w->widget = widget;
        if (t) {
            w->font = templateFont(*t);
            // Base units must exist before toPixels below sizes the window in dialog units.
            baseUnits(*w);
        }
        widget->setFont(w->font);
        widget->setWindowTitle(afx::qs(w->rawText));
        // An owned window has neither a minimise nor a maximise button.
        Qt::WindowFlags flags = (owner ? Qt::Dialog : Qt::Window) | Qt::WindowTitleHint | Qt::CustomizeWindowHint;
        if (w->style & WS_SYSMENU)
            flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
        if ((w->style & WS_MINIMIZEBOX) && !owner)
            flags |= Qt::WindowMinimizeButtonHint;
        widget->setWindowFlags(flags);
        if (t) {
            QRect r = afx::toPixels(*w, 0, 0, t->cx, t->cy);
            widget->setFixedSize(r.size());
        }
        if (owner)
            afx::placeOver(*widget, *owner);
        // A close never deletes the widget behind the Window.
        widget->setAttribute(Qt::WA_DeleteOnClose, false);
        return TRUE;
    }
    case WM_CLOSE:
        // A dialog's close is its Cancel.
        ::SendMessageA(m_hWnd, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        return 0;
    // A nonzero lParam means wParam is a control handle; otherwise a nonzero wParam goes back and
    // zero goes forward.
    case WM_NEXTDLGCTL:
        if (lParam) {
            GotoDlgCtrl(CWnd::FromHandle(reinterpret_cast<HWND>(wParam)));
        } else if (wParam) {
            PrevDlgCtrl();
        } else {
            NextDlgCtrl();
        }
        return 0;
    default:
        return CWnd::DefWindowProc(message, wParam, lParam);
    }
}

BOOL CDialog::OnInitDialog()
{
    // Loads the members into the controls. TRUE asks create to focus the first tab stop.
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::OnOK()
{
    // A failed validation leaves the dialog open, with focus on the failing field.
    if (!UpdateData(TRUE))
        return;
    EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

void CDialog::DoDataExchange(CDataExchange*) {}

// Only button clicks on IDOK or IDCANCEL are handled; anything else returns FALSE.
BOOL CDialog::OnCommand(WPARAM wParam, LPARAM)
{
    WORD code = HIWORD(wParam);
    if (code != BN_CLICKED)
        return FALSE;
    switch (LOWORD(wParam)) {
    case IDOK:
        OnOK();
        return TRUE;
    case IDCANCEL:
        OnCancel();
        return TRUE;
    default:
        return FALSE;
    }
}

HBRUSH CDialog::OnCtlColor(CDC* dc, CWnd* control, UINT ctlColor) { return CWnd::OnCtlColor(dc, control, ctlColor); }

// --- data exchange ---

void DDX_Control(CDataExchange* dx, int id, CWnd& control)
{
    // Attaches the handle on every exchange, whether loading or saving.
    HWND h = dx->PrepareCtrl(id);
    control.m_hWnd = h;
}

void DDX_Check(CDataExchange* dx, int id, int& value)
{
    // Loading treats any value other than BST_CHECKED as unchecked, so an indeterminate value
    // clears the box.
    afx::Window* c = afx::find(dx->PrepareCtrl(id));
    if (dx->m_bSaveAndValidate)
        value = afx::checkOf(*c);
    else
        afx::setCheck(*c, value == BST_CHECKED ? BST_CHECKED : BST_UNCHECKED);
}

void DDX_Radio(CDataExchange* dx, int firstId, int& value)
{
    afx::Window* first = afx::find(dx->PrepareCtrl(firstId));
    std::vector<afx::Window*> group;
    // The group runs from the first id through the following auto radio buttons and stops at the
    // next WS_GROUP or at any other kind of control.
    if (first && first->parent) {
        auto& all = first->parent->children;
        auto it = std::find(all.begin(), all.end(), first);
        for (auto i = it; i != all.end(); ++i) {
            if (i != it && ((*i)->style & WS_GROUP))
                break;
            if ((*i)->kind != ControlKind::AutoRadioButton)
                break;
            group.push_back(*i);
        }
    }
    // Saving gives the index of the checked button, or -1 when none is. Example: three buttons
    // with the second checked give 1.
    if (dx->m_bSaveAndValidate) {
        value = -1;
        for (size_t i = 0; i < group.size(); ++i)
            if (afx::checkOf(*group[i]) == BST_CHECKED) {
                value = static_cast<int>(i);
                break;
            }
    } else {
        // Loading -1 or an index past the group unchecks every button.
        for (size_t i = 0; i < group.size(); ++i)
            afx::setCheck(*group[i], static_cast<int>(i) == value ? BST_CHECKED : BST_UNCHECKED);
    }
}

void DDX_Text(CDataExchange* dx, int id, std::string& value)
{
    afx::Window* c = afx::find(dx->PrepareEditCtrl(id));
    if (dx->m_bSaveAndValidate)
        value = afx::windowText(*c);
    else
        afx::setWindowText(*c, value);
}

// The value is read signed through GetDlgItemInt.
void DDX_Text(CDataExchange* dx, int id, int& value)
{
    HWND h = dx->PrepareEditCtrl(id);
    afx::Window* c = afx::find(h);
    if (dx->m_bSaveAndValidate) {
        BOOL ok = FALSE;
        int v = static_cast<int>(dx->m_pDlgWnd->GetDlgItemInt(id, &ok, TRUE));
        // Non-numeric text shows a warning box and fails, which puts focus back on the field. The
        // member keeps its old value.
        if (!ok) {
            AfxMessageBox("整数を入力してください。", MB_OK | MB_ICONWARNING);
            dx->Fail();
        }
        value = v;
    } else {
        afx::setWindowText(*c, std::to_string(value));
    }
}

// A combo box's text is exchanged like an edit's.
void DDX_CBString(CDataExchange* dx, int id, std::string& value) { DDX_Text(dx, id, value); }

// A null base ends every modal loop; a base that is not on the stack ends none. Example: for a
// stack of A, B and C with base A, keep is 1, so B and C end, C first.
void AfxCancelModalLoops(CDialog* base)
{
    size_t keep = 0;
    if (base) {
        auto at = std::find(modalStack.begin(), modalStack.end(), base);
        if (at == modalStack.end())
            return;
        keep = static_cast<size_t>(at - modalStack.begin()) + 1;
    }
    // Innermost first: message boxes opened above the kept dialog, then the
    // dialogs. Each loop returns once the loops inside it have.
    for (size_t i = openBoxes.size(); i-- > 0;) {
        if (openBoxes[i].depth < keep || !openBoxes[i].box)
            continue;
        if (auto* box = qobject_cast<QDialog*>(openBoxes[i].box.data()))
            box->reject();
    }
    // A snapshot of the dialogs to end, taken before any of them is told to end.
    std::vector<CDialog*> ending(modalStack.begin() + static_cast<std::ptrdiff_t>(keep), modalStack.end());
    // A dialog already ending keeps the result it was given.
    for (auto it = ending.rbegin(); it != ending.rend(); ++it)
        if (!(*it)->IsEnding())
            (*it)->EndDialog(IDCANCEL);
}
