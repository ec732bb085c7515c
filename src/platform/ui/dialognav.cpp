// The keyboard's way through a dialog's controls: tab stops, groups and the
// arrow keys.
#include "platform/ui/afx_internal.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>

#include <algorithm>

namespace {

using afx::Window;

// A control the keyboard can reach now: one that holds a focus, shown,
// enabled, and not wholly outside the dialog's client area (the part of a
// window cut off by its size cannot be seen).
bool reachable(const Window& c)
{
    switch (c.kind) {
    case ControlKind::Static:
    case ControlKind::GroupBox:
    case ControlKind::Icon:
    case ControlKind::UpDown:
        return false;
    default:
        break;
    }
    if (!c.widget || !(c.style & WS_VISIBLE) || (c.style & WS_DISABLED))
        return false;
    const QWidget* top = c.parent && c.parent->widget ? c.parent->widget.data() : nullptr;
    return !top || c.widget->geometry().intersects(top->rect());
}

// Where Tab enters the radio group of button r: its checked button, else
// its first button with WS_TABSTOP, else its first reachable button. A group
// none of whose buttons has WS_TABSTOP is no stop.
Window* groupEntry(Window& r)
{
    std::vector<Window*> group = afx::radioGroup(r);
    bool stop = std::any_of(group.begin(), group.end(), [](Window* b) { return (b->style & WS_TABSTOP) != 0; });
    if (!stop)
        return nullptr;
    for (Window* b : group)
        if (reachable(*b) && afx::checkOf(*b) == BST_CHECKED)
            return b;
    for (Window* b : group)
        if (reachable(*b) && (b->style & WS_TABSTOP))
            return b;
    for (Window* b : group)
        if (reachable(*b))
            return b;
    return nullptr;
}

size_t indexOf(const std::vector<Window*>& all, const Window* c)
{
    return static_cast<size_t>(std::find(all.begin(), all.end(), c) - all.begin());
}

// The character a caption marks with "&" ("&&" is a plain "&"), null when none.
QChar mnemonicOf(const Window& c)
{
    switch (c.kind) {
    case ControlKind::Static:
    case ControlKind::GroupBox:
    case ControlKind::PushButton:
    case ControlKind::DefPushButton:
    case ControlKind::AutoCheckBox:
    case ControlKind::AutoRadioButton:
        break;
    default:
        return QChar();
    }
    QString text = afx::qs(c.rawText);
    for (qsizetype i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '&')
            continue;
        if (text[i + 1] != '&')
            return text[i + 1];
        ++i;
    }
    return QChar();
}

} // namespace

namespace afx {

Window* nextTabStop(Window& dialog, Window* from, bool previous)
{
    const std::vector<Window*>& all = dialog.children;
    const size_t n = all.size();
    if (n == 0)
        return nullptr;
    size_t at = from ? indexOf(all, from) : n;
    std::vector<Window*> fromGroup;
    if (at < n && from->kind == ControlKind::AutoRadioButton)
        fromGroup = radioGroup(*from);
    // Without a control to start from, forward begins at the first control
    // and backward at the last; otherwise the walk ends at the start itself.
    for (size_t k = 1; k <= n; ++k) {
        size_t i;
        if (at < n)
            i = previous ? (at + n - k) % n : (at + k) % n;
        else
            i = previous ? n - k : k - 1;
        Window* c = all[i];
        if (c->kind == ControlKind::AutoRadioButton) {
            bool sameGroup = std::find(fromGroup.begin(), fromGroup.end(), c) != fromGroup.end();
            if (sameGroup && k < n)
                continue;
            if (Window* entry = groupEntry(*c))
                return entry;
            continue;
        }
        if ((c->style & WS_TABSTOP) && reachable(*c))
            return c;
    }
    return nullptr;
}

void tabFrom(Window& dialog, bool previous)
{
    if (!dialog.widget)
        return;
    Window* focus = findByWidget(dialog.widget->focusWidget());
    if (Window* next = nextTabStop(dialog, focus && focus->parent == &dialog ? focus : nullptr, previous))
        focusByKey(*next, false);
}

Window* nextGroupItem(Window& from, bool previous)
{
    if (!from.parent)
        return nullptr;
    const std::vector<Window*>& all = from.parent->children;
    size_t at = indexOf(all, &from);
    if (at >= all.size())
        return nullptr;
    size_t first = at;
    while (first > 0 && !(all[first]->style & WS_GROUP))
        --first;
    size_t end = first + 1;
    while (end < all.size() && !(all[end]->style & WS_GROUP))
        ++end;
    const size_t size = end - first;
    for (size_t k = 1; k < size; ++k) {
        size_t offset = previous ? (at - first + size - k) % size : (at - first + k) % size;
        Window* c = all[first + offset];
        if (reachable(*c))
            return c;
    }
    return nullptr;
}

void focusByKey(Window& control, bool checkRadio)
{
    if (!control.widget)
        return;
    control.widget->setFocus(Qt::TabFocusReason);
    if (control.parent)
        updateDefaultLook(*control.parent); // also while the window is not active
    if (auto* edit = qobject_cast<QLineEdit*>(control.widget.data()))
        edit->selectAll();
    else if (auto* combo = qobject_cast<QComboBox*>(control.widget.data()); combo && combo->lineEdit())
        combo->lineEdit()->selectAll();
    if (checkRadio && control.kind == ControlKind::AutoRadioButton && checkOf(control) != BST_CHECKED)
        clickButton(control);
}

void mnemonic(Window& dialog, QChar key)
{
    const std::vector<Window*>& all = dialog.children;
    const size_t n = all.size();
    Window* focus = dialog.widget ? findByWidget(dialog.widget->focusWidget()) : nullptr;
    size_t at = focus && focus->parent == &dialog ? indexOf(all, focus) : n;
    const QString wanted = QString(key).toCaseFolded();
    for (size_t k = 1; k <= n; ++k) {
        size_t i = at < n ? (at + k) % n : k - 1;
        Window* c = all[i];
        if (!c->widget || !(c->style & WS_VISIBLE) || (c->style & WS_DISABLED))
            continue;
        QChar mark = mnemonicOf(*c);
        if (mark.isNull() || QString(mark).toCaseFolded() != wanted)
            continue;
        if (c->kind == ControlKind::Static || c->kind == ControlKind::GroupBox) {
            for (size_t j = i + 1; j < n; ++j)
                if (reachable(*all[j])) {
                    focusByKey(*all[j], false);
                    break;
                }
            return;
        }
        HWND hwnd = c->hwnd;
        focusByKey(*c, false);
        if (Window* still = find(hwnd))
            clickButton(*still);
        return;
    }
    QApplication::beep();
}

bool wantsArrows(const Window& control)
{
    return control.kind == ControlKind::Edit || control.kind == ControlKind::ListBox ||
           control.kind == ControlKind::ComboBox;
}

} // namespace afx
