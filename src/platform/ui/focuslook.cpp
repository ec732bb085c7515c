// Where the focus is, as Windows shows it: the dotted focus rectangle of a
// push button or a link, and the default button's frame, which goes to the
// push button that has the focus.
#include "platform/ui/afx_internal.h"

#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>

#include <algorithm>

namespace {

// A dotted rectangle, every other pixel, in the text's colour.
void drawFocusRect(QPainter& p, const QRect& r, const QColor& color)
{
    if (r.width() < 2 || r.height() < 2)
        return;
    p.save();
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(color);
    for (int x = r.left(); x <= r.right(); x += 2) {
        p.drawPoint(x, r.top());
        p.drawPoint(x, r.bottom());
    }
    for (int y = r.top(); y <= r.bottom(); y += 2) {
        p.drawPoint(r.left(), y);
        p.drawPoint(r.right(), y);
    }
    p.restore();
}

// A push button: the default look (isDefault) is a dark frame around it, the
// focus a dotted rectangle inside it.
class PushButton : public QPushButton {
public:
    using QPushButton::QPushButton;

protected:
    void paintEvent(QPaintEvent* e) override
    {
        QPushButton::paintEvent(e);
        QPainter p(this);
        const QColor dark = palette().color(QPalette::Active, QPalette::ButtonText);
        if (isDefault() && isEnabled()) {
            p.setPen(dark);
            p.setBrush(Qt::NoBrush);
            p.drawRect(rect().adjusted(0, 0, -1, -1));
        }
        if (hasFocus())
            drawFocusRect(p, rect().adjusted(4, 4, -5, -5), dark);
    }
};

// A link control: the dotted rectangle around its text while it has the focus.
class LinkLabel : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent* e) override
    {
        QLabel::paintEvent(e);
        if (!hasFocus())
            return;
        QPainter p(this);
        QRect r = contentsRect();
        int textWidth = fontMetrics().horizontalAdvance(QLabel::text().remove(QRegularExpression("<[^>]*>")));
        r.setWidth(std::min(r.width(), textWidth + 4));
        drawFocusRect(p, r.adjusted(0, 0, -1, -1), palette().color(QPalette::Active, QPalette::WindowText));
    }
};

bool isPushButton(const afx::Window& w)
{
    return w.kind == ControlKind::PushButton || w.kind == ControlKind::DefPushButton;
}

} // namespace

namespace afx {

QPushButton* newPushButton(const QString& text, QWidget* parent) { return new PushButton(text, parent); }

QLabel* newLinkLabel(QWidget* parent) { return new LinkLabel(parent); }

void updateDefaultLook(Window& dialog)
{
    if (!dialog.widget || !dialog.object)
        return;
    Window* focus = findByWidget(dialog.widget->focusWidget());
    Window* look = nullptr;
    if (focus && focus->parent == &dialog && isPushButton(*focus)) {
        look = focus;
    } else {
        auto* d = static_cast<CDialog*>(dialog.object);
        look = child(&dialog, static_cast<int>(LOWORD(d->GetDefID())));
        if (look && !isPushButton(*look))
            look = nullptr;
    }
    for (Window* c : dialog.children)
        if (isPushButton(*c))
            if (auto* button = qobject_cast<QPushButton*>(c->widget.data()))
                if (button->isDefault() != (c == look))
                    button->setDefault(c == look);
}

} // namespace afx
