// The framework's test seam.
#include "platform/ui/afx_internal.h"

#include <QApplication>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QAbstractScrollArea>
#include <QImage>
#include <QScrollBar>

#include <algorithm>
#include <map>

namespace afx {

// A function-local static, built on the first call and shared by every recorder, chooser and modal
// hook in the process. The recorders store pointers to their own vectors here and clear them in
// their destructors, so only one recorder of each kind takes effect at a time.
Seams& seams()
{
    static Seams s;
    return s;
}

} // namespace afx

namespace {

// Id 0 names the dialog itself, and any other id is looked up among the dialog's children with
// afx::child.
afx::Window* control(CWnd& dialog, int id)
{
    afx::Window* d = afx::find(dialog.m_hWnd);
    return id == 0 ? d : afx::child(d, id);
}


} // namespace

namespace uitest {

// A missing widget, a control that is not visible, or WS_DISABLED in the framework's recorded
// style each refuse the click. The style bit is read, not Qt's enabled state.
bool pressButton(CWnd& dialog, int id)
{
    afx::Window* c = control(dialog, id);
    if (!c || !c->widget || !c->object->IsWindowVisible() || (c->style & WS_DISABLED))
        return false;
    afx::clickButton(*c);
    return true;
}

// The key event goes to the dialog's focus widget, or to the dialog when nothing inside it has
// focus. The arrow keys carry empty text, as Qt gives them.
void pressKey(CWnd& dialog, UINT vk, bool shift)
{
    afx::Window* d = afx::find(dialog.m_hWnd);
    if (!d || !d->widget)
        return;
    int key = 0;
    QString text;
    switch (vk) {
    case VK_RETURN:
        key = Qt::Key_Return;
        text = "\r";
        break;
    case VK_ESCAPE:
        key = Qt::Key_Escape;
        // Escape's text is the ESC character, code 27.
        text = QString(QChar(27));
        break;
    case VK_SPACE:
        key = Qt::Key_Space;
        text = " ";
        break;
    case VK_TAB:
        key = shift ? Qt::Key_Backtab : Qt::Key_Tab;
        text = "\t";
        break;
    case VK_LEFT:
        key = Qt::Key_Left;
        break;
    case VK_RIGHT:
        key = Qt::Key_Right;
        break;
    case VK_UP:
        key = Qt::Key_Up;
        break;
    case VK_DOWN:
        key = Qt::Key_Down;
        break;
    default:
        return;
    }
    // Held in a QPointer because the press can delete the widget, for example when Enter presses a
    // default button that ends the dialog. The release is then skipped.
    QPointer<QWidget> target = d->widget->focusWidget() ? d->widget->focusWidget() : d->widget.data();
    const Qt::KeyboardModifiers modifiers = shift ? Qt::ShiftModifier : Qt::NoModifier;
    QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
    QApplication::sendEvent(target, &press);
    if (target) {
        QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
        QApplication::sendEvent(target, &release);
    }
}

void pressAltSpace(CWnd& dialog)
{
    afx::Window* d = afx::find(dialog.m_hWnd);
    if (!d || !d->widget)
        return;
    QWidget* target = d->widget->focusWidget() ? d->widget->focusWidget() : d->widget.data();
    // Only a press is sent here; unlike pressKey and pressAltKey, no release follows.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Space, Qt::AltModifier, " ");
    QApplication::sendEvent(target, &press);
}

void pressAltKey(CWnd& dialog, char key)
{
    afx::Window* d = afx::find(dialog.m_hWnd);
    if (!d || !d->widget)
        return;
    // 'x' sends Alt and the code of 'X' with the text "x", while 'X' adds Shift and sends the text
    // "X". Qt's letter key codes are the upper-case character codes. A digit is neither upper case
    // nor changed by toUpper, so '1' goes with Alt alone.
    QChar c = QChar::fromLatin1(key);
    Qt::KeyboardModifiers modifiers = Qt::AltModifier;
    if (c.isUpper())
        modifiers |= Qt::ShiftModifier;
    const int code = c.toUpper().unicode();
    QPointer<QWidget> target = d->widget->focusWidget() ? d->widget->focusWidget() : d->widget.data();
    QKeyEvent press(QEvent::KeyPress, code, modifiers, QString(c));
    QApplication::sendEvent(target, &press);
    if (target) {
        QKeyEvent release(QEvent::KeyRelease, code, modifiers, QString(c));
        QApplication::sendEvent(target, &release);
    }
}

void pressCloseBox(CWnd& dialog)
{
    afx::Window* d = afx::find(dialog.m_hWnd);
    if (!d || !d->widget)
        return;
    // The close event goes straight to the dialog's widget, so its own close handling decides what
    // happens, as it would for the window manager's close box.
    QCloseEvent e;
    QApplication::sendEvent(d->widget, &e);
}

void rightClick(CWnd& dialog, POINT client)
{
    afx::Window* d = afx::find(dialog.m_hWnd);
    if (!d || !d->widget)
        return;
    QPoint pos(client.x, client.y);
    // childAt returns the deepest child at the point, and an empty spot falls back to the dialog.
    QWidget* target = d->widget->childAt(pos);
    if (!target)
        target = d->widget;
    QPoint local = target->mapFrom(d->widget, pos);
    QContextMenuEvent e(QContextMenuEvent::Mouse, local, target->mapToGlobal(local));
    // As Qt delivers it: to the widget under the mouse, then up to its parents.
    for (QWidget* w = target; w; w = w->parentWidget()) {
        e.ignore();
        QContextMenuEvent here(QContextMenuEvent::Mouse, w->mapFromGlobal(e.globalPos()), e.globalPos());
        QApplication::sendEvent(w, &here);
        if (here.isAccepted())
            break;
        if (w == d->widget)
            break;
    }
}

bool clickLink(CWnd& dialog, int id)
{
    afx::Window* c = control(dialog, id);
    auto* label = c ? qobject_cast<QLabel*>(c->widget.data()) : nullptr;
    if (!label || c->kind != ControlKind::Link || (c->style & WS_DISABLED))
        return false;
    // The link's own target is not passed on: every click emits "#". Visibility is not checked,
    // only the kind and WS_DISABLED.
    emit label->linkActivated("#");
    return true;
}

bool typeText(CWnd& dialog, int id, const char* text)
{
    afx::Window* c = control(dialog, id);
    auto* edit = c ? qobject_cast<QLineEdit*>(c->widget.data()) : nullptr;
    if (!edit || edit->isReadOnly() || (c->style & WS_DISABLED))
        return false;
    // Focus comes first, and then selecting everything makes the insert replace the whole text in
    // one edit, as typing over a selection would.
    edit->setFocus();
    edit->selectAll();
    edit->insert(afx::qs(text));
    return true;
}

void setMenuChooser(MenuChooser chooser) { afx::seams().menuChooser = std::move(chooser); }

// Returns a copy, so later popups do not change a list the test already holds.
std::vector<MenuEntry> lastMenu() { return afx::seams().lastMenu; }

MessageBoxRecorder::MessageBoxRecorder()
{
    // The handler captures this, which is why copying is deleted. Queued answers are used first
    // in, first out. Without one, the low four bits of type choose the default, so MB_YESNO gets
    // IDYES and anything else gets IDOK. Example: after queueAnswer(IDNO), two MB_YESNO boxes
    // answer IDNO and then IDYES.
    setMessageBoxHandler([this](HWND owner, const char* text, const char* caption, UINT type) {
        m_calls.push_back({owner, text ? text : "", caption ? caption : "", type});
        // onShow runs before an answer is taken from the queue, so the callback may queue the
        // answer for this same box.
        if (m_onShow)
            m_onShow(m_calls.back());
        if (!m_answers.empty()) {
            int answer = m_answers.front();
            m_answers.erase(m_answers.begin());
            return answer;
        }
        return (type & 0x0F) == MB_YESNO ? IDYES : IDOK;
    });
}

MessageBoxRecorder::~MessageBoxRecorder()
{
    // The GUI box is put back only when a QApplication (not just a core application) exists and
    // the platform is not offscreen; otherwise an empty handler is installed. No earlier handler
    // is restored.
    bool gui = qobject_cast<QApplication*>(QCoreApplication::instance()) &&
               QGuiApplication::platformName() != QStringLiteral("offscreen");
    setMessageBoxHandler(gui ? afx::guiMessageBox : MessageBoxHandler());
}

void MessageBoxRecorder::queueAnswer(int answer) { m_answers.push_back(answer); }

void MessageBoxRecorder::onShow(std::function<void(const MessageBoxCall&)> callback) { m_onShow = std::move(callback); }

int frameworkMessageBox(HWND owner, const char* text, const char* caption, UINT type)
{
    // Calls the GUI box directly and bypasses any installed handler, so it shows the real box even
    // while a recorder lives.
    return afx::guiMessageBox(owner, text, caption, type);
}

SoundRecorder::SoundRecorder() { afx::seams().sounds = &m_calls; }
SoundRecorder::~SoundRecorder() { afx::seams().sounds = nullptr; }

ShellRecorder::ShellRecorder() { afx::seams().shell = &m_calls; }
ShellRecorder::~ShellRecorder() { afx::seams().shell = nullptr; }

bool isShown(CWnd& dialog, int id)
{
    // Reads the framework's recorded style, so a control keeps answering true while its parent is
    // hidden.
    afx::Window* c = control(dialog, id);
    return c && (c->style & WS_VISIBLE);
}

Colors colorsOf(CWnd& dialog, int id)
{
    afx::Window* c = control(dialog, id);
    if (!c || !c->widget)
        return {false, 0, 0};
    // The colours are refreshed first so that the palette reflects what OnCtlColor answers now.
    // Edits, list boxes and combo boxes read the Base and Text roles, while other controls and the
    // dialog itself read Window and WindowText.
    afx::refreshColors(*c);
    QPalette pal = c->widget->palette();
    bool field = c->kind == ControlKind::Edit || c->kind == ControlKind::ListBox || c->kind == ControlKind::ComboBox;
    QColor bg = pal.color(field && !c->isDialog ? QPalette::Base : QPalette::Window);
    QColor fg = pal.color(field && !c->isDialog ? QPalette::Text : QPalette::WindowText);
    return {c->customColors, RGB(bg.red(), bg.green(), bg.blue()), RGB(fg.red(), fg.green(), fg.blue())};
}

RECT controlRect(CWnd& dialog, int id)
{
    afx::Window* c = control(dialog, id);
    if (!c || !c->widget)
        return {0, 0, 0, 0};
    // The geometry is relative to the parent widget. For example, QRect(10, 20, 80, 24) becomes
    // {10, 20, 90, 44}.
    QRect r = c->widget->geometry();
    return {r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
}

std::vector<StackedControl> stackingOrder(CWnd& dialog)
{
    std::vector<StackedControl> order;
    afx::Window* d = afx::find(dialog.m_hWnd);
    if (!d || !d->widget)
        return order;
    // Qt keeps children in stacking order, bottom first, and paints later siblings over earlier
    // ones. Non-widgets, widgets without a framework window, the dialog itself, secondary widgets
    // of a window and windows whose parent is not this dialog are skipped.
    for (QObject* o : d->widget->children()) {
        auto* widget = qobject_cast<QWidget*>(o);
        afx::Window* c = widget ? afx::findByWidget(widget) : nullptr;
        if (!c || c == d || c->widget != widget || c->parent != d)
            continue;
        QRect r = widget->geometry();
        order.push_back({c->id, c->kind == ControlKind::GroupBox,
                         {r.left(), r.top(), r.left() + r.width(), r.top() + r.height()}});
    }
    return order;
}

WindowFrame frameOf(CWnd& window)
{
    WindowFrame frame{nullptr, false, false, false, {0, 0, 0, 0}};
    afx::Window* w = afx::find(window.m_hWnd);
    if (!w || !w->widget)
        return frame;
    QWidget* top = w->widget->window();
    // The owner is the framework window of the top-level widget's parent, and stays nullptr when
    // that parent has none.
    if (QWidget* owner = top->parentWidget())
        if (afx::Window* o = afx::findByWidget(owner->window()))
            frame.owner = o->hwnd;
    Qt::WindowFlags flags = top->windowFlags();
    frame.minimizeBox = (flags & Qt::WindowMinimizeButtonHint) != 0;
    frame.maximizeBox = (flags & Qt::WindowMaximizeButtonHint) != 0;
    frame.closeBox = (flags & Qt::WindowCloseButtonHint) != 0;
    // QWidget::geometry leaves out the window manager's frame.
    QRect r = top->geometry();
    frame.geometry = {r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
    return frame;
}

bool takesInput(CWnd& dialog)
{
    afx::Window* d = afx::find(dialog.m_hWnd);
    return d && d->widget && !d->blocked;
}

HWND activeWindow()
{
    QWidget* active = QApplication::activeWindow();
    afx::Window* w = active ? afx::findByWidget(active) : nullptr;
    return w ? w->hwnd : nullptr;
}

int focusedId(CWnd& dialog)
{
    afx::Window* d = afx::find(dialog.m_hWnd);
    if (!d || !d->widget || !d->widget->focusWidget())
        return 0;
    afx::Window* f = afx::findByWidget(d->widget->focusWidget());
    // 0 also when the focus is on the dialog itself or on a widget without a framework window.
    return f && !f->isDialog ? f->id : 0;
}

int checkState(CWnd& dialog, int id)
{
    afx::Window* c = control(dialog, id);
    return c ? afx::checkOf(*c) : -1;
}

std::string selectedText(CWnd& dialog, int id)
{
    afx::Window* c = control(dialog, id);
    auto* edit = c ? qobject_cast<QLineEdit*>(c->widget.data()) : nullptr;
    // Only an edit whose widget is a QLineEdit qualifies; anything else gives an empty string.
    return edit ? afx::u8(edit->selectedText()) : std::string();
}

namespace {

Picture pictureOf(QWidget* widget)
{
    Picture picture;
    if (!widget)
        return picture;
    // The widget is rendered into a pixmap, and the conversion to RGB32 makes pixel() return
    // opaque RGB. Pixels are stored row by row to match Picture::at.
    QImage image = widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
    picture.width = image.width();
    picture.height = image.height();
    picture.pixels.reserve(static_cast<size_t>(picture.width) * picture.height);
    for (int y = 0; y < picture.height; ++y)
        for (int x = 0; x < picture.width; ++x) {
            QRgb p = image.pixel(x, y);
            picture.pixels.push_back(RGB(qRed(p), qGreen(p), qBlue(p)));
        }
    return picture;
}

QScrollBar* barOf(CWnd& dialog, int id, bool vertical)
{
    afx::Window* c = control(dialog, id);
    // Any control whose widget is a scroll area qualifies, list boxes among them.
    auto* list = c ? qobject_cast<QAbstractScrollArea*>(c->widget.data()) : nullptr;
    if (!list)
        return nullptr;
    return vertical ? list->verticalScrollBar() : list->horizontalScrollBar();
}

// Weights of 299, 587 and 114 per thousand give 0 to 255: white is 255, and pure red is 299 * 255
// / 1000 = 76.
int luminance(COLORREF c) { return (GetRValue(c) * 299 + GetGValue(c) * 587 + GetBValue(c) * 114) / 1000; }

} // namespace

Picture renderControl(CWnd& dialog, int id)
{
    afx::Window* c = control(dialog, id);
    // With id 0 the whole dialog is rendered.
    return pictureOf(c ? c->widget.data() : nullptr);
}

ScrollBarView scrollBar(CWnd& dialog, int id, bool vertical)
{
    ScrollBarView view;
    // The view lays its lines out and sets its bars when the loop runs.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    afx::Window* d = afx::find(dialog.m_hWnd);
    QScrollBar* bar = barOf(dialog, id, vertical);
    if (!d || !d->widget || !bar)
        return view;
    // Visibility is relative to the dialog, so a bar can count as shown while the dialog itself is
    // hidden.
    view.shown = bar->isVisibleTo(d->widget);
    view.minimum = bar->minimum();
    view.maximum = bar->maximum();
    view.value = bar->value();
    QPoint at = bar->mapTo(d->widget, QPoint(0, 0));
    view.rect = {at.x(), at.y(), at.x() + bar->width(), at.y() + bar->height()};
    view.picture = pictureOf(bar);
    return view;
}

bool scrollTo(CWnd& dialog, int id, bool vertical, int value)
{
    QScrollBar* bar = barOf(dialog, id, vertical);
    if (!bar)
        return false;
    // Qt clamps a value outside the bar's range to the nearest end.
    bar->setSliderPosition(value);
    return true;
}

ThumbSeen thumbAsSeen(const Picture& bar, bool vertical)
{
    ThumbSeen seen;
    int length = vertical ? bar.height : bar.width;
    int thickness = vertical ? bar.width : bar.height;
    // The track lies between two arrow buttons, each as long as the bar is thick. For a vertical
    // bar 16 wide and 200 long, the track runs from 16 to 184, sampled at x = 8. A bar no longer
    // than twice its thickness has no track.
    if (length <= 2 * thickness || thickness <= 0)
        return seen;
    seen.trackStart = thickness;
    seen.trackEnd = length - thickness;
    std::vector<int> line;
    for (int i = seen.trackStart; i < seen.trackEnd; ++i)
        line.push_back(luminance(vertical ? bar.at(thickness / 2, i) : bar.at(i, thickness / 2)));
    std::map<int, int> counts;
    for (int l : line)
        ++counts[l];
    std::vector<std::pair<int, int>> shades; // count, luminance
    for (auto [l, n] : counts)
        shades.emplace_back(n, l);
    // Reverse iterators sort the pairs in descending order, most frequent first, with a tie going
    // to the higher luminance. The second shade must cover at least 2 pixels.
    std::sort(shades.rbegin(), shades.rend());
    if (shades.size() < 2 || shades[1].first < 2)
        return seen;
    int darker = std::min(shades[0].second, shades[1].second);
    bool inRun = false;
    // A run starts where a pixel of the darker shade follows one that is not. Only the first run's
    // start and end are recorded, and a first run that reaches the end of the track ends at
    // trackEnd.
    for (size_t i = 0; i < line.size(); ++i) {
        bool dark = line[i] == darker;
        if (dark && !inRun) {
            if (++seen.runs == 1)
                seen.start = seen.trackStart + static_cast<int>(i);
        }
        if (!dark && inRun && seen.runs == 1)
            seen.end = seen.trackStart + static_cast<int>(i);
        inRun = dark;
    }
    if (inRun && seen.runs == 1)
        seen.end = seen.trackEnd;
    seen.found = true;
    return seen;
}

MarkSeen markAsSeen(const Picture& control)
{
    MarkSeen seen;
    // A pixel counts as dark below luminance 200. The bounding box starts at the first dark pixel
    // and grows, and then each edge counts its dark pixels: a full 10 by 10 frame gives 10 on
    // every edge.
    auto dark = [&](int x, int y) { return luminance(control.at(x, y)) < 200; };
    for (int y = 0; y < control.height; ++y)
        for (int x = 0; x < control.width; ++x)
            if (dark(x, y)) {
                if (!seen.found) {
                    seen = {true, x, y, x, y};
                } else {
                    seen.left = std::min(seen.left, x);
                    seen.right = std::max(seen.right, x);
                    seen.top = std::min(seen.top, y);
                    seen.bottom = std::max(seen.bottom, y);
                }
            }
    if (!seen.found)
        return seen;
    for (int y = seen.top; y <= seen.bottom; ++y) {
        seen.onLeft += dark(seen.left, y) ? 1 : 0;
        seen.onRight += dark(seen.right, y) ? 1 : 0;
    }
    for (int x = seen.left; x <= seen.right; ++x) {
        seen.onTop += dark(x, seen.top) ? 1 : 0;
        seen.onBottom += dark(x, seen.bottom) ? 1 : 0;
    }
    return seen;
}

FocusSeen focusAsSeen(const Picture& control)
{
    FocusSeen seen;
    const int w = control.width;
    const int h = control.height;
    if (w < 2 || h < 2)
        return seen;
    bool frame = true;
    for (int x = 0; x < w && frame; ++x)
        frame = luminance(control.at(x, 0)) < 100 && luminance(control.at(x, h - 1)) < 100;
    for (int y = 0; y < h && frame; ++y)
        frame = luminance(control.at(0, y)) < 100 && luminance(control.at(w - 1, y)) < 100;
    seen.frame = frame;
    // Dark, light, dark ... for at least 12 pixels along a line.
    auto dottedAlong = [&](int length, auto at) {
        int run = 0;
        int last = -1; // 0 dark, 1 light
        for (int i = 0; i < length; ++i) {
            int l = luminance(at(i));
            int kind = l < 100 ? 0 : l > 150 ? 1 : -1;
            // A pixel of the other kind extends the run, a repeat of the same kind starts again at
            // 1, and a middle grey between 100 and 150 resets it to 0. Twelve alternating pixels
            // in a row are enough.
            run = (kind >= 0 && last >= 0 && kind != last) ? run + 1 : (kind >= 0 ? 1 : 0);
            last = kind;
            if (run >= 12)
                return true;
        }
        return false;
    };
    // Rows are searched before columns, and the search stops at the first dotted line.
    for (int y = 0; y < h && !seen.dotted; ++y)
        seen.dotted = dottedAlong(w, [&](int x) { return control.at(x, y); });
    for (int x = 0; x < w && !seen.dotted; ++x)
        seen.dotted = dottedAlong(h, [&](int y) { return control.at(x, y); });
    return seen;
}

// A second call before a modal loop starts replaces the earlier callback.
void onNextModal(std::function<void(CDialog&)> callback) { afx::seams().nextModal = std::move(callback); }

CDialog* runningModal() { return afx::innermostModal(); }

} // namespace uitest

