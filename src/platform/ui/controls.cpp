// The controls of a dialog: their widgets, their messages, their objects.
#include "platform/ui/afx_internal.h"

#include "platform/trace.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QProxyStyle>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QStyleOptionButton>
#include <QStyleOptionSlider>
#include <QStyleOptionViewItem>
#include <QToolButton>
#include <QVBoxLayout>

#include <cstring>

namespace {

using afx::Window;

// A flat check box (BS_FLAT): a plain square with a bold mark, which reads
// at a glance even while disabled (the status lamps).
class FlatCheckBox : public QCheckBox {
public:
    using QCheckBox::QCheckBox;

protected:
    // Paints the whole control itself: a square mark box at the left, centred vertically, with the
    // caption to its right. The toolkit's indicator is not drawn, so the box looks the same
    // whether the control is enabled or disabled.
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        // The box is at most 13 px and leaves 2 px of the control free. A control 17 px high gets
        // a 13 px box; one 10 px high gets 8 px; one 4 px high falls to min(height, width), and
        // never below 1.
        int side = std::min({height() - 2, width() - 2, 13});
        if (side < 5)
            side = std::max(1, std::min(height(), width()));
        QRect box(0, (height() - side) / 2, side, side);
        // This override paints everything, so a filled background (when auto-fill is on) has to be
        // drawn here from the palette's Window colour.
        if (autoFillBackground())
            p.fillRect(rect(), palette().color(QPalette::Window));
        bool on = isChecked();
        p.setPen(QColor(64, 64, 64));
        p.setBrush(on ? QColor(0, 176, 80) : QColor(255, 255, 255));
        p.drawRect(box.adjusted(0, 0, -1, -1));
        if (on) {
            // The mark's stroke grows with the box but is never thinner than 1.5 px: a 13 px box
            // gives 13 / 6 ≈ 2.17 px.
            QPen pen(Qt::white, std::max(1.5, side / 6.0));
            p.setPen(pen);
            p.setRenderHint(QPainter::Antialiasing);
            // The three points of the tick are fractions of the box side, so the mark scales with
            // any box size.
            QPointF a(box.left() + side * 0.22, box.top() + side * 0.52);
            QPointF b(box.left() + side * 0.42, box.top() + side * 0.72);
            QPointF c(box.left() + side * 0.78, box.top() + side * 0.28);
            p.drawPolyline(QVector<QPointF>{a, b, c});
        }
        // The caption starts 4 px past the box and is centred vertically in the full control
        // height.
        if (!text().isEmpty()) {
            p.setPen(palette().color(QPalette::WindowText));
            p.drawText(rect().adjusted(side + 4, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, text());
        }
    }
};

// The look of some controls as Windows draws them, over the toolkit's style:
// - a check box's or radio button's mark fits the control's rectangle (a
//   template may give a box less room than the toolkit's mark, which would
//   be cut at its right and bottom);
// - a scroll bar is a light track with a darker thumb where the view is
//   (the toolkit's lighter thumb on a darker track reads the other way
//   round), drawn whole at every paint, without hover states; no thumb
//   while there is nothing to scroll.
class ControlStyle : public QProxyStyle {
public:
    ControlStyle() = default;

    // Limits the check and radio indicator to the widget's own rectangle. A 13 px toolkit mark in
    // a box 10 px high becomes 10 px; a box 3 px high still gets 5, the floor.
    int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override
    {
        int value = QProxyStyle::pixelMetric(metric, option, widget);
        switch (metric) {
        case PM_IndicatorWidth:
        case PM_IndicatorHeight:
        case PM_ExclusiveIndicatorWidth:
        case PM_ExclusiveIndicatorHeight:
            // Without a widget, or before it has a size, the toolkit's value is kept as it is.
            if (widget != nullptr && widget->height() > 0 && widget->width() > 0)
                value = std::max(5, std::min({value, widget->height(), widget->width()}));
            break;
        default:
            break;
        }
        return value;
    }

    // Only scroll bars get the custom drawing; every other complex control, and a scroll bar
    // without slider options, goes to the base style unchanged.
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                            const QWidget* widget) const override
    {
        const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(option);
        if (control != CC_ScrollBar || bar == nullptr) {
            QProxyStyle::drawComplexControl(control, option, painter, widget);
            return;
        }
        painter->save();
        painter->fillRect(bar->rect, trackColor);
        // The base style draws only the arrow buttons, with hover cleared. Its own track and thumb
        // never paint over the flat track filled just before.
        QStyleOptionSlider arrows(*bar);
        arrows.subControls = bar->subControls & (SC_ScrollBarAddLine | SC_ScrollBarSubLine);
        arrows.activeSubControls = bar->activeSubControls & arrows.subControls;
        arrows.state &= ~State_MouseOver;
        QProxyStyle::drawComplexControl(control, &arrows, painter, widget);
        bool enabled = (bar->state & State_Enabled) != 0;
        // No thumb is drawn when the bar is disabled or the range is empty (maximum equal to
        // minimum). The thumb takes the darker pressed colour only while it is the sunken, active
        // part.
        if ((bar->subControls & SC_ScrollBarSlider) && enabled && bar->maximum > bar->minimum) {
            QRect thumb = subControlRect(control, bar, SC_ScrollBarSlider, widget);
            bool pressed = (bar->state & State_Sunken) && (bar->activeSubControls & SC_ScrollBarSlider);
            painter->setPen(thumbEdgeColor);
            painter->setBrush(pressed ? thumbPressedColor : thumbColor);
            painter->drawRect(thumb.adjusted(0, 0, -1, -1));
        }
        painter->restore();
    }

    static inline const QColor trackColor{246, 246, 246};
    static inline const QColor thumbColor{196, 196, 196};
    static inline const QColor thumbPressedColor{160, 160, 160};
    static inline const QColor thumbEdgeColor{128, 128, 128};
};

// One style object is shared by every control that uses it. It is parented to the application so
// it is deleted with it, and the QPointer lets a new one be made if it has been deleted.
QStyle* controlStyle()
{
    static QPointer<ControlStyle> style;
    if (!style) {
        style = new ControlStyle;
        style->setParent(QCoreApplication::instance());
    }
    return style;
}

// The baseline of one line of text whose em box starts at top: the CJK
// fonts' tall ascent would push the text of a static sized for a Windows
// font out at the bottom.
int compactBaseline(const QFont& font, int top)
{
    QFontMetrics fm(font);
    int em = font.pixelSize() > 0 ? font.pixelSize() : fm.height();
    // The baseline is the font ascent capped at 88% of the em, rounded. A 16 px font gives (16 ×
    // 88 + 50) / 100 = 14, so an ascent of 17 is cut to 14 and one of 12 stays 12.
    return top + std::min(fm.ascent(), (em * 88 + 50) / 100);
}

// A static text control: the text drawn from the top of the control as
// Windows draws it (centred vertically with SS_CENTERIMAGE), wrapped at
// words when the control has room for more lines.
class StaticText : public QFrame {
public:
    StaticText(QWidget* parent, DWORD style) : QFrame(parent), m_style(style) {}
    // Setting the same text again does not repaint, so frequent identical updates (such as status
    // text) cost nothing.
    void setText(const QString& text)
    {
        if (text == m_text)
            return;   // the same text is not painted again
        m_text = text;
        update();
    }
    const QString& text() const { return m_text; }

protected:
    // Draws the frame first, then the text in the Active or Disabled WindowText colour, in one of
    // two ways chosen by the available height.
    void paintEvent(QPaintEvent* e) override
    {
        QFrame::paintEvent(e);
        QPainter p(this);
        p.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
        // With a sunken frame, the text keeps 2 px clear on the left and 1 px on the right inside
        // the frame.
        QRect r = contentsRect().adjusted(frameWidth() ? 2 : 0, 0, frameWidth() ? -1 : 0, 0);
        // The low two style bits pick the horizontal alignment: SS_CENTER, SS_RIGHT, or left for
        // anything else.
        Qt::Alignment h = (m_style & 0x3) == SS_CENTER  ? Qt::AlignHCenter
                          : (m_style & 0x3) == SS_RIGHT ? Qt::AlignRight
                                                        : Qt::AlignLeft;
        QFontMetrics fm(font());
        int em = font().pixelSize() > 0 ? font().pixelSize() : fm.height();
        // Room for two or more lines switches to word-wrapped text aligned to the top. The compact
        // baseline below is used only for a single line.
        if (r.height() >= 2 * fm.height()) {
            p.drawText(r, static_cast<int>(h | Qt::AlignTop) | Qt::TextWordWrap, m_text);
            return;
        }
        // With SS_CENTERIMAGE the em box is centred. A 20 px tall area with a 12 px em starts the
        // text 4 px down; an area shorter than the em starts at the top.
        int top = (m_style & SS_CENTERIMAGE) ? r.top() + std::max(0, (r.height() - em) / 2) : r.top();
        int width = fm.horizontalAdvance(m_text);
        int x = r.left();
        if (h == Qt::AlignHCenter)
            x = r.left() + (r.width() - width) / 2;
        else if (h == Qt::AlignRight)
            x = r.right() + 1 - width;
        // Clipping to the contents keeps a line wider than the control, or a tall glyph, from
        // drawing over the frame or neighbouring controls.
        p.setClipRect(contentsRect());
        p.drawText(x, compactBaseline(font(), top), m_text);
    }

private:
    DWORD m_style;
    QString m_text;
};

// A group box as Windows draws it: an etched frame whose top line runs
// through the middle of the caption, so that controls placed just below
// the caption (as templates place them) stay clear of the line.
class GroupFrame : public QWidget {
public:
    GroupFrame(const QString& title, QWidget* parent) : QWidget(parent), m_title(title) {}
    void setTitle(const QString& title)
    {
        if (title == m_title)
            return;
        m_title = title;
        update();
    }

protected:
    // Draws an etched rectangle (a Mid line with a Light copy 1 px lower right), then blanks a
    // strip behind the caption so the top line shows only on either side of it.
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        QFontMetrics fm(font());
        int em = font().pixelSize() > 0 ? font().pixelSize() : fm.height();
        // The top line sits half an em down, but never below the middle of a very short box. A 12
        // px font in a 40 px box puts it at 6.
        int half = std::min(em / 2, std::max(0, height() / 2));
        if (autoFillBackground())
            p.fillRect(rect(), palette().color(QPalette::Window));
        // The frame is 2 px narrower and shorter than the widget, which leaves room for the offset
        // light copy.
        QRect frame(0, half, width() - 2, height() - half - 2);
        p.setPen(palette().color(QPalette::Mid));
        p.drawRect(frame);
        p.setPen(palette().color(QPalette::Light));
        p.drawRect(frame.translated(1, 1));
        if (m_title.isEmpty())
            return;
        // The caption starts one 'x' width plus 2 px from the left edge. Its strip is the text
        // width plus 4 px, cut to the widget's width.
        int indent = fm.horizontalAdvance(QLatin1Char('x')) + 2;
        QRect text(indent, 0, std::min(fm.horizontalAdvance(m_title) + 4, width() - indent - 2), em + 1);
        // Filling with the Window colour hides the frame line behind the caption before the text
        // is drawn.
        p.fillRect(text, palette().color(QPalette::Window));
        p.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
        p.setClipRect(text);
        p.drawText(text.left() + 2, compactBaseline(font(), 0), m_title);
    }

private:
    QString m_title;
};

// The up-down control: two arrows beside its buddy.
class UpDownWidget : public QWidget {
public:
    // Two arrow buttons stacked with no margins or spacing, each taking half the height. The
    // buttons never take the focus, so the buddy keeps it.
    explicit UpDownWidget(QWidget* parent) : QWidget(parent)
    {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        up = new QToolButton(this);
        down = new QToolButton(this);
        up->setArrowType(Qt::UpArrow);
        down->setArrowType(Qt::DownArrow);
        for (QToolButton* b : {up, down}) {
            // Auto-repeat emits clicked repeatedly while a button is held, and each of those
            // clicks steps the position once.
            b->setAutoRepeat(true);
            b->setFocusPolicy(Qt::NoFocus);
            b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
            layout->addWidget(b);
        }
    }
    QToolButton* up;
    QToolButton* down;
};

// Tells the dialog about a control event: WM_COMMAND with the id in the low word and the
// notification code in the high word, and the control's handle as lParam. A control without a
// dialog sends nothing.
void sendCommand(Window& control, WORD code)
{
    if (!control.parent)
        return;
    SendMessageA(control.parent->hwnd, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(control.id), code),
                 reinterpret_cast<LPARAM>(control.hwnd));
}

// "&x" shows x (underlined on Windows), "&&" shows "&".
QString withoutMnemonics(const std::string& text)
{
    QString s = afx::qs(text);
    QString out;
    // An "&" before another character is dropped and that character kept. "Sa&ve" shows "Save",
    // "A&&B" shows "A&B", and a trailing "&" stays as it is.
    for (qsizetype i = 0; i < s.size(); ++i) {
        if (s[i] == '&' && i + 1 < s.size()) {
            ++i;
        }
        out += s[i];
    }
    return out;
}

// Only a bare "<a>" tag gets a target. The label then treats it as a link and emits linkActivated;
// an anchor that already has attributes is left unchanged.
QString linkHtml(const std::string& text)
{
    QString s = afx::qs(text);
    s.replace("<a>", "<a href=\"#\">", Qt::CaseInsensitive);
    return s;
}

// Steps the position by delta in the direction of the range. A disabled up-down control ignores
// its arrows.
void stepSpin(Window& w, int delta)
{
    if (!(w.style & WS_DISABLED)) {
        BOOL error = FALSE;
        // Reading the position first takes up a number typed into a UDS_SETBUDDYINT buddy, so the
        // step starts from what the buddy shows.
        static_cast<CSpinButtonCtrl*>(w.object)->GetPos32(&error);
        int lo = std::min(w.spinLower, w.spinUpper);
        int hi = std::max(w.spinLower, w.spinUpper);
        // A range given upside down reverses the arrows. With lower 100 and upper 0, position 50
        // and the up arrow give 49; the result is clamped to the range, and SetPos32 writes it to
        // the buddy.
        int dir = w.spinLower <= w.spinUpper ? 1 : -1;
        int pos = w.spinPos + delta * dir;
        pos = std::clamp(pos, lo, hi);
        static_cast<CSpinButtonCtrl*>(w.object)->SetPos32(pos);
    }
}

// With UDS_ALIGNRIGHT or UDS_ALIGNLEFT, the up-down control takes a slice of its buddy's rectangle
// and the buddy shrinks to make room. Nothing happens without a buddy, widgets or an alignment
// style.
void placeUpDown(Window& w)
{
    Window* buddy = w.buddy;
    if (!buddy || !buddy->widget || !w.widget || !(w.style & (UDS_ALIGNRIGHT | UDS_ALIGNLEFT)))
        return;
    QRect b = buddy->widget->geometry();
    // The slice is the up-down widget's width, at most half the buddy and at least 12 px. A 20 px
    // control beside a 100 px edit leaves the edit 80 px wide and puts the arrows at x + 80.
    int width = std::max(12, std::min(w.widget->width(), b.width() / 2));
    if (w.style & UDS_ALIGNRIGHT) {
        buddy->widget->setGeometry(b.x(), b.y(), b.width() - width, b.height());
        w.widget->setGeometry(b.x() + b.width() - width, b.y(), width, b.height());
    } else {
        buddy->widget->setGeometry(b.x() + width, b.y(), b.width() - width, b.height());
        w.widget->setGeometry(b.x(), b.y(), width, b.height());
    }
}

// The buddy's arrow keys step the up-down control.
class ArrowKeys : public QObject {
public:
    ArrowKeys(QObject* parent, HWND spin) : QObject(parent), m_spin(spin) {}

protected:
    // Eats Up and Down key presses on the buddy and steps the up-down control instead. Looking the
    // control up by handle makes the filter do nothing once the control's window is gone.
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() != QEvent::KeyPress)
            return false;
        auto* k = static_cast<QKeyEvent*>(e);
        if (k->key() != Qt::Key_Up && k->key() != Qt::Key_Down)
            return false;
        if (Window* w = afx::find(m_spin)) {
            stepSpin(*w, k->key() == Qt::Key_Up ? 1 : -1);
            return true;
        }
        return false;
    }

private:
    HWND m_spin;
};

// The permanent object class for each control kind, for example CButton for push buttons, check
// boxes, radio buttons and group boxes.
std::unique_ptr<CWnd> objectFor(ControlKind kind)
{
    switch (kind) {
    case ControlKind::Static:
    case ControlKind::Icon:
        return std::make_unique<CStatic>();
    case ControlKind::PushButton:
    case ControlKind::DefPushButton:
    case ControlKind::AutoCheckBox:
    case ControlKind::AutoRadioButton:
    case ControlKind::GroupBox:
        return std::make_unique<CButton>();
    case ControlKind::Edit:
        return std::make_unique<CEdit>();
    case ControlKind::ListBox:
        return std::make_unique<CListBox>();
    case ControlKind::ComboBox:
        return std::make_unique<CComboBox>();
    case ControlKind::UpDown:
        return std::make_unique<CSpinButtonCtrl>();
    case ControlKind::Link:
        return std::make_unique<CLinkCtrl>();
    }
    // Reached only by a kind with no case above; such a control gets a plain CWnd.
    return std::make_unique<CWnd>();
}

// The kind is checked before the cast, so only a ListBox control yields a list widget.
QListWidget* listOf(Window& w)
{
    return w.kind == ControlKind::ListBox ? qobject_cast<QListWidget*>(w.widget.data()) : nullptr;
}
QComboBox* comboOf(Window& w)
{
    return w.kind == ControlKind::ComboBox ? qobject_cast<QComboBox*>(w.widget.data()) : nullptr;
}
// Maps a control object back to its framework window through its handle; nullptr when the handle
// is not a known window.
Window* self(const CWnd* object) { return afx::find(object->m_hWnd); }

// Case-insensitive prefix search that wraps round the list, starting after startAfter. Returns
// CB_ERR when the list is empty or nothing matches.
int findPrefix(QComboBox* combo, int startAfter, const char* text)
{
    int n = combo->count();
    if (n == 0)
        return CB_ERR;
    QString prefix = afx::qs(text);
    // A negative or out-of-range startAfter searches from the first item. With 5 items and
    // startAfter 2, the order is 3, 4, 0, 1, 2.
    int start = (startAfter < 0 || startAfter >= n) ? 0 : startAfter + 1;
    for (int k = 0; k < n; ++k) {
        int i = (start + k) % n;
        QString item = combo->itemText(i);
        if (item.left(prefix.size()).compare(prefix, Qt::CaseInsensitive) == 0)
            return i;
    }
    return CB_ERR;
}

} // namespace

namespace afx {

// Makes one template control: a framework window tied to its control object, a widget of the
// matching kind, its geometry in pixels, and its focus, enabled and visible states. It is appended
// to the dialog's children in template order.
void createControl(Window& dialog, const DialogControl& c)
{
    auto object = objectFor(c.kind);
    DWORD style = WS_CHILD | c.style | (c.hidden ? 0 : WS_VISIBLE);
    CWnd* raw = object.get();
    // The id goes in the menu parameter and the object in lpCreateParams, so the window procedure
    // binds the object to the new handle. The size starts at zero and the real rectangle is set
    // further down.
    HWND hwnd = CreateWindowExA(0, "ZorvaneControl", c.text ? c.text : "", style, 0, 0, 0, 0, dialog.hwnd,
                                reinterpret_cast<void*>(static_cast<intptr_t>(c.id)), nullptr, raw);
    Window* w = hwnd ? find(hwnd) : nullptr;
    // On failure the control is skipped; the unique_ptr deletes the unused object when the
    // function returns.
    if (!w) {
        trace("dialog: control %d could not be created\n", c.id);
        return;
    }
    // The window owns the object from here on, which keeps the object alive as long as the window
    // exists.
    w->ownedObject = std::move(object);
    w->kind = c.kind;
    w->id = c.id;
    w->style = style;
    w->parent = &dialog;
    w->rawText = c.text ? c.text : "";
    // The order of children is template order, which radioGroup, passFocusOn, tab stops and the
    // auto-buddy step below all depend on.
    dialog.children.push_back(w);

    QWidget* parent = dialog.widget;
    QWidget* widget = nullptr;
    const HWND h = hwnd;
    switch (c.kind) {
    case ControlKind::Static: {
        auto* label = new StaticText(parent, c.style);
        label->setText(withoutMnemonics(w->rawText));
        if (c.style & SS_SUNKEN) {
            label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
            label->setLineWidth(1);
        }
        widget = label;
        break;
    }
    case ControlKind::Icon: {
        auto* label = new QLabel(parent);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        if (c.image) {
            HICON icon = LoadIconA(nullptr, MAKEINTRESOURCEA(c.image));
            label->setPixmap(iconOf(icon).pixmap(32, 32));
        }
        widget = label;
        break;
    }
    case ControlKind::PushButton:
    case ControlKind::DefPushButton: {
        QPushButton* button = newPushButton(qs(w->rawText), parent);
        // Auto-default is off so the toolkit does not move the default frame itself;
        // updateDefaultLook applies the dialog manager's rule instead.
        button->setAutoDefault(false);
        button->setDefault(c.kind == ControlKind::DefPushButton);
        // The handlers capture the handle, not the Window pointer, and look it up at click time. A
        // click after the window is destroyed finds nothing and sends nothing.
        QObject::connect(button, &QPushButton::clicked, [h] {
            if (Window* x = find(h))
                sendCommand(*x, BN_CLICKED);
        });
        widget = button;
        break;
    }
    case ControlKind::AutoCheckBox: {
        QCheckBox* box = (c.style & BS_FLAT) ? new FlatCheckBox(qs(w->rawText), parent)
                                             : new QCheckBox(qs(w->rawText), parent);
        if (!(c.style & BS_FLAT))
            box->setStyle(controlStyle());
        QObject::connect(box, &QCheckBox::clicked, [h] {
            if (Window* x = find(h))
                sendCommand(*x, BN_CLICKED);
        });
        widget = box;
        break;
    }
    case ControlKind::AutoRadioButton: {
        auto* radio = new QRadioButton(qs(w->rawText), parent);
        radio->setStyle(controlStyle());
        // Toolkit exclusivity is off because groups follow the template's WS_GROUP marks; the
        // click handler clears the other buttons through radioGroup.
        radio->setAutoExclusive(false);
        QObject::connect(radio, &QRadioButton::clicked, [h] {
            Window* x = find(h);
            if (!x)
                return;
            // An auto radio button checks itself and clears the rest of its group.
            setCheck(*x, BST_CHECKED);
            for (Window* other : radioGroup(*x))
                if (other != x)
                    setCheck(*other, BST_UNCHECKED);
            sendCommand(*x, BN_CLICKED);
        });
        widget = radio;
        break;
    }
    case ControlKind::GroupBox: {
        auto* box = new GroupFrame(withoutMnemonics(w->rawText), parent);
        box->setAttribute(Qt::WA_TransparentForMouseEvents, false);
        widget = box;
        break;
    }
    case ControlKind::Edit: {
        auto* edit = new QLineEdit(qs(w->rawText), parent);
        edit->setReadOnly((c.style & ES_READONLY) != 0);
        // The edit has a frame only when the template gives WS_BORDER.
        edit->setFrame((c.style & WS_BORDER) != 0);
        Qt::Alignment align = (c.style & 0x3) == ES_CENTER ? Qt::AlignHCenter
                              : (c.style & 0x3) == ES_RIGHT ? Qt::AlignRight
                                                            : Qt::AlignLeft;
        edit->setAlignment(align | Qt::AlignVCenter);
        edit->setTextMargins(1, 0, 1, 0);
        widget = edit;
        break;
    }
    case ControlKind::ListBox: {
        auto* list = new QListWidget(parent);
        list->setSelectionMode(QAbstractItemView::SingleSelection);
        list->setFrameShape((c.style & WS_BORDER) ? QFrame::StyledPanel : QFrame::NoFrame);
        // A scroll bar bit that is absent turns that bar off. With LBS_DISABLENOSCROLL a requested
        // bar always shows; otherwise it shows only when needed.
        auto policy = [&](DWORD bit) {
            if (!(c.style & bit))
                return Qt::ScrollBarAlwaysOff;
            return (c.style & LBS_DISABLENOSCROLL) ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAsNeeded;
        };
        list->setVerticalScrollBarPolicy(policy(WS_VSCROLL));
        list->setHorizontalScrollBarPolicy(policy(WS_HSCROLL));
        list->setSortingEnabled(false);
        list->setTextElideMode(Qt::ElideNone); // long lines scroll, as in a list box
        // Per-pixel horizontal scrolling goes together with the measured row widths from lineSize,
        // so the range reaches the end of the widest line.
        list->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
        list->verticalScrollBar()->setStyle(controlStyle());
        list->horizontalScrollBar()->setStyle(controlStyle());
        widget = list;
        break;
    }
    case ControlKind::ComboBox: {
        auto* combo = new QComboBox(parent);
        // Every combo style except CBS_DROPDOWNLIST in the low two bits gets an editable field,
        // and only that field shows the template text.
        bool editable = (c.style & 0x3) != CBS_DROPDOWNLIST;
        combo->setEditable(editable);
        combo->setInsertPolicy(QComboBox::NoInsert);
        if (editable)
            combo->setEditText(qs(w->rawText));
        widget = combo;
        break;
    }
    case ControlKind::UpDown: {
        auto* updown = new UpDownWidget(parent);
        QObject::connect(updown->up, &QToolButton::clicked, [h] {
            if (Window* x = find(h))
                stepSpin(*x, 1);
        });
        QObject::connect(updown->down, &QToolButton::clicked, [h] {
            if (Window* x = find(h))
                stepSpin(*x, -1);
        });
        widget = updown;
        break;
    }
    case ControlKind::Link: {
        QLabel* label = newLinkLabel(parent);
        label->setTextFormat(Qt::RichText);
        label->setText(linkHtml(w->rawText));
        // The keys reach the link through the dialog (activateLink).
        label->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
        QObject::connect(label, &QLabel::linkActivated, [h] {
            if (Window* x = find(h))
                activateLink(*x);
        });
        widget = label;
        break;
    }
    }
    // The dialog answers Alt and a mnemonic itself (mnemonic()); the
    // toolkit's own shortcut for "&x" would press the button a second way.
    if (auto* button = qobject_cast<QAbstractButton*>(widget))
        button->setShortcut(QKeySequence());
    // From here on the widget is reachable through the window, for example by find and by the
    // message handlers.
    w->widget = widget;
    widget->setFont(dialog.font);
    QRect r = toPixels(dialog, c.x, c.y, c.cx, c.cy);
    if (c.kind == ControlKind::ComboBox) // the template height includes the drop-down list
        r.setHeight(std::min(r.height(), std::max(widget->sizeHint().height(), QFontMetrics(dialog.font).height() + 6)));
    // An icon control is always 32 × 32 px, matching the pixmap size used for it.
    if (c.kind == ControlKind::Icon)
        r.setSize(QSize(32, 32));
    widget->setGeometry(r);
    switch (c.kind) {
    case ControlKind::Static:
    case ControlKind::Icon:
    case ControlKind::GroupBox:
        // Labels, icons and group boxes never take the focus; mnemonic() passes it on to the next
        // control instead.
        widget->setFocusPolicy(Qt::NoFocus);
        break;
    case ControlKind::UpDown:
        widget->setFocusPolicy(Qt::NoFocus);
        break;
    default:
        // A click focuses any control that holds a focus; the Tab key only
        // the template's tab stops (the dialog walks them itself).
        widget->setFocusPolicy((style & WS_TABSTOP) ? Qt::StrongFocus : Qt::ClickFocus);
        break;
    }
    // The widget starts in the state of the style bits, which keep WS_VISIBLE and WS_DISABLED
    // current afterwards.
    widget->setEnabled(!(style & WS_DISABLED));
    widget->setVisible((style & WS_VISIBLE) != 0);
    // The dialog widget filters every control's events, which is how it sees the keys behind
    // tabbing, arrows and mnemonics.
    widget->installEventFilter(dialog.widget);

    // UDS_AUTOBUDDY pairs the up-down control with the control just before it in template order.
    // This control is last in the list, so the buddy is second from the end.
    if (c.kind == ControlKind::UpDown && (c.style & UDS_AUTOBUDDY) && dialog.children.size() >= 2) {
        Window* buddy = dialog.children[dialog.children.size() - 2];
        static_cast<CSpinButtonCtrl*>(w->object)->SetBuddy(buddy->object);
    }
}

// Decided from the style bits and focus policy, not the widget's own state. Hidden, disabled and
// read-only edit controls are refused, as are labels, group boxes and up-down controls (NoFocus).
bool takesFrameworkFocus(const Window& c)
{
    if (!c.widget || c.widget->focusPolicy() == Qt::NoFocus || (c.style & WS_DISABLED) || !(c.style & WS_VISIBLE))
        return false;
    return !(c.kind == ControlKind::Edit && (c.style & ES_READONLY));
}

// Moves the focus to the next control that takes it, wrapping round, or to the dialog when none
// does. Nothing happens unless the focus is on this control or inside it.
void passFocusOn(Window& control)
{
    Window* dialog = control.parent;
    if (!dialog || !dialog->widget || !control.widget)
        return;
    QWidget* focus = dialog->widget->focusWidget();
    if (!focus || (focus != control.widget && !control.widget->isAncestorOf(focus)))
        return;
    auto& all = dialog->children;
    auto at = std::find(all.begin(), all.end(), &control);
    if (at == all.end())
        return;
    size_t start = static_cast<size_t>(at - all.begin());
    // Starting at 1 and stopping one short of the size visits every other child once and never the
    // control itself.
    for (size_t k = 1; k < all.size(); ++k) {
        Window* next = all[(start + k) % all.size()];
        if (takesFrameworkFocus(*next)) {
            next->widget->setFocus(Qt::OtherFocusReason);
            return;
        }
    }
    dialog->widget->setFocus(Qt::OtherFocusReason);
}

// Buttons, edits and combo boxes report the text their widget shows now, so typed text is
// included. Other kinds report rawText with its "&" and "<a>" marks as given.
std::string windowText(const Window& w)
{
    QWidget* widget = w.widget;
    if (w.isDialog)
        return widget ? u8(widget->windowTitle()) : w.rawText;
    if (!widget)
        return w.rawText;
    switch (w.kind) {
    case ControlKind::PushButton:
    case ControlKind::DefPushButton:
    case ControlKind::AutoCheckBox:
    case ControlKind::AutoRadioButton:
        return u8(static_cast<QAbstractButton*>(widget)->text());
    case ControlKind::Edit:
        return u8(static_cast<QLineEdit*>(widget)->text());
    case ControlKind::ComboBox:
        return u8(static_cast<QComboBox*>(widget)->currentText());
    default:
        return w.rawText;
    }
}

// Stores the text and shows it the way each kind needs: mnemonics removed for labels and group
// boxes, links made clickable, plain text for edits and combo boxes.
void setWindowText(Window& w, const std::string& text)
{
    // rawText is updated first, so a window without a widget still reports the new text.
    w.rawText = text;
    QWidget* widget = w.widget;
    if (!widget)
        return;
    if (w.isDialog) {
        widget->setWindowTitle(qs(text));
        return;
    }
    switch (w.kind) {
    case ControlKind::Static:
        static_cast<StaticText*>(widget)->setText(withoutMnemonics(text));
        break;
    case ControlKind::Link:
        static_cast<QLabel*>(widget)->setText(linkHtml(text));
        break;
    case ControlKind::PushButton:
    case ControlKind::DefPushButton:
    case ControlKind::AutoCheckBox:
    case ControlKind::AutoRadioButton:
        static_cast<QAbstractButton*>(widget)->setText(qs(text));
        // Setting a caption with "&x" may give the button a toolkit shortcut again; clearing it
        // keeps mnemonic() as the only way to reach the button by key.
        static_cast<QAbstractButton*>(widget)->setShortcut(QKeySequence());
        break;
    case ControlKind::GroupBox:
        static_cast<GroupFrame*>(widget)->setTitle(withoutMnemonics(text));
        break;
    case ControlKind::Edit: {
        auto* edit = static_cast<QLineEdit*>(widget);
        QString q = qs(text);
        // Setting identical text is skipped, and the cursor then goes to the start so a long value
        // shows from its beginning.
        if (edit->text() != q)
            edit->setText(q);
        edit->setCursorPosition(0);
        break;
    }
    case ControlKind::ComboBox: {
        // A drop-down list with no matching line gets index -1 from findText, which leaves it with
        // no selection.
        auto* combo = static_cast<QComboBox*>(widget);
        if (combo->isEditable())
            combo->setEditText(qs(text));
        else
            combo->setCurrentIndex(combo->findText(qs(text)));
        break;
    }
    default:
        break;
    }
}

// Controls that are not checkable buttons, push buttons included, always read as unchecked.
int checkOf(const Window& w)
{
    auto* button = qobject_cast<QAbstractButton*>(w.widget.data());
    if (!button || !button->isCheckable())
        return BST_UNCHECKED;
    return button->isChecked() ? BST_CHECKED : BST_UNCHECKED;
}

// Any value other than BST_CHECKED unchecks. setChecked does not emit clicked, so no BN_CLICKED is
// sent from here.
void setCheck(Window& w, int check)
{
    auto* button = qobject_cast<QAbstractButton*>(w.widget.data());
    if (button && button->isCheckable())
        button->setChecked(check == BST_CHECKED);
}

// Returns the auto radio buttons of the group in template order, including w itself when it is
// one. A window without a dialog, or not among its children, gets an empty list.
std::vector<Window*> radioGroup(Window& w)
{
    std::vector<Window*> group;
    if (!w.parent)
        return group;
    auto& all = w.parent->children;
    auto it = std::find(all.begin(), all.end(), &w);
    if (it == all.end())
        return group;
    auto first = it;
    // Walks back to the nearest WS_GROUP control, which can be w itself; without one the group
    // starts at the first child.
    while (first != all.begin() && !((*first)->style & WS_GROUP))
        --first;
    // The group's first control can carry WS_GROUP, so only a later WS_GROUP ends the group.
    for (auto i = first; i != all.end(); ++i) {
        if (i != first && ((*i)->style & WS_GROUP))
            break;
        if ((*i)->kind == ControlKind::AutoRadioButton)
            group.push_back(*i);
    }
    return group;
}

// Disabled links, other kinds and windows without a dialog send nothing.
void activateLink(Window& w)
{
    if (w.kind != ControlKind::Link || !w.parent || (w.style & WS_DISABLED))
        return;
    // The header lives on the stack; SendMessageA returns only after the dialog has handled it, so
    // the pointer stays valid throughout.
    NMHDR nm{w.hwnd, static_cast<UINT_PTR>(w.id), NM_CLICK};
    SendMessageA(w.parent->hwnd, WM_NOTIFY, static_cast<WPARAM>(w.id), reinterpret_cast<LPARAM>(&nm));
}

// click() emits clicked like a mouse click, so the handlers connected in createControl toggle,
// check and send BN_CLICKED. The toolkit does nothing for a disabled button.
void clickButton(Window& w)
{
    if (auto* button = qobject_cast<QAbstractButton*>(w.widget.data()))
        button->click();
}

// Handles the text and button messages for every kind first, then list box and combo box messages
// for those kinds only. handled stays true unless no case matched.
LRESULT controlMessage(Window& w, UINT message, WPARAM wParam, LPARAM lParam, bool& handled)
{
    handled = true;
    switch (message) {
    case WM_SETTEXT:
        setWindowText(w, reinterpret_cast<const char*>(lParam) ? reinterpret_cast<const char*>(lParam) : "");
        return TRUE;
    case WM_GETTEXT:
        // wParam is the buffer size and the result is the number of bytes copied, per copyOut.
        return copyOut(windowText(w), reinterpret_cast<char*>(lParam), static_cast<int>(wParam));
    case WM_GETTEXTLENGTH:
        // The length is in UTF-8 bytes, the same unit WM_GETTEXT copies.
        return static_cast<LRESULT>(windowText(w).size());
    case BM_GETCHECK:
        return checkOf(w);
    case BM_SETCHECK:
        setCheck(w, static_cast<int>(wParam));
        return 0;
    case BM_CLICK:
        clickButton(w);
        return 0;
    default:
        break;
    }
    // The message methods of the control objects below do the work, so a message and the matching
    // method call behave alike.
    if (QListWidget* list = listOf(w)) {
        CListBox* box = static_cast<CListBox*>(w.object);
        switch (message) {
        case LB_ADDSTRING:
            return box->AddString(reinterpret_cast<const char*>(lParam));
        case LB_DELETESTRING:
            return box->DeleteString(static_cast<UINT>(wParam));
        case LB_GETCOUNT:
            return list->count();
        case LB_RESETCONTENT:
            box->ResetContent();
            return 0;
        case LB_SETCURSEL:
            return box->SetCurSel(static_cast<int>(wParam));
        case LB_GETCURSEL:
            return box->GetCurSel();
        case LB_SETTOPINDEX:
            return box->SetTopIndex(static_cast<int>(wParam));
        case LB_GETTOPINDEX:
            return box->GetTopIndex();
        case LB_GETTEXTLEN:
            return box->GetTextLen(static_cast<int>(wParam));
        case LB_GETTEXT: {
            // Windows trusts the buffer to hold LB_GETTEXTLEN + 1 bytes.
            std::string text;
            int n = box->GetText(static_cast<int>(wParam), text);
            if (n == LB_ERR || !lParam)
                return LB_ERR;
            std::memcpy(reinterpret_cast<char*>(lParam), text.c_str(), text.size() + 1);
            return n;
        }
        default:
            break;
        }
    }
    if (comboOf(w)) {
        CComboBox* box = static_cast<CComboBox*>(w.object);
        switch (message) {
        case CB_ADDSTRING:
            return box->AddString(reinterpret_cast<const char*>(lParam));
        case CB_GETCOUNT:
            return box->GetCount();
        case CB_GETCURSEL:
            return box->GetCurSel();
        case CB_SETCURSEL:
            return box->SetCurSel(static_cast<int>(wParam));
        case CB_RESETCONTENT:
            box->ResetContent();
            return 0;
        case CB_FINDSTRING:
            return box->FindString(static_cast<int>(wParam), reinterpret_cast<const char*>(lParam));
        default:
            break;
        }
    }
    // Unmatched messages go back to the caller's default handling, with 0 as the result.
    handled = false;
    return 0;
}

} // namespace afx

// --- control objects ---

HICON CStatic::SetIcon(HICON icon)
{
    // Stores the icon as bigIcon and shows it at 32 px; the previous icon is returned, nullptr for
    // an unknown window.
    Window* w = self(this);
    if (!w)
        return nullptr;
    HICON old = w->bigIcon;
    w->bigIcon = icon;
    if (auto* label = qobject_cast<QLabel*>(w->widget.data()))
        label->setPixmap(afx::iconOf(icon).pixmap(32, 32));
    return old;
}

HICON CStatic::GetIcon() const
{
    Window* w = self(this);
    return w ? w->bigIcon : nullptr;
}

int CButton::GetCheck() const
{
    Window* w = self(this);
    return w ? afx::checkOf(*w) : BST_UNCHECKED;
}

void CButton::SetCheck(int check)
{
    if (Window* w = self(this))
        afx::setCheck(*w, check);
}

void CButton::Click()
{
    if (Window* w = self(this))
        afx::clickButton(*w);
}

// The style bit changes along with the widget, so takesFrameworkFocus sees the new state.
void CEdit::SetReadOnly(BOOL readOnly)
{
    Window* w = self(this);
    if (!w)
        return;
    if (readOnly)
        w->style |= ES_READONLY;
    else
        w->style &= ~ES_READONLY;
    if (auto* edit = qobject_cast<QLineEdit*>(w->widget.data()))
        edit->setReadOnly(readOnly != FALSE);
}

// (0, -1) selects everything, a negative start clears the selection, and other pairs select end −
// start characters from start. (2, 5) selects 3; an end before start selects nothing.
void CEdit::SetSel(int start, int end)
{
    Window* w = self(this);
    auto* edit = w ? qobject_cast<QLineEdit*>(w->widget.data()) : nullptr;
    if (!edit)
        return;
    if (start == 0 && end == -1)
        edit->selectAll();
    else if (start < 0)
        edit->deselect();
    else
        edit->setSelection(start, std::max(0, end - start));
}

namespace {

// A line's row, measured once when it is added: one line of the list's font
// high (a line that still carries its CR LF too), as wide as its text. The
// view then lays out 2000 lines without measuring them again, and its
// horizontal range reaches the end of the widest.
QSize lineSize(const QListWidget& list, QString text)
{
    // Trailing CR and LF are dropped before measuring, so a line added with its line break is as
    // high and as wide as its text.
    while (text.endsWith(u'\n') || text.endsWith(u'\r'))
        text.chop(1);
    QStyleOptionViewItem option;
    option.initFrom(&list);
    option.font = list.font();
    option.features = QStyleOptionViewItem::HasDisplay;
    option.text = text;
    option.textElideMode = Qt::ElideNone;
    option.displayAlignment = Qt::AlignLeft | Qt::AlignVCenter;
    // The style's own item size is used, so a row measured here matches the size the view would
    // have computed itself.
    return list.style()->sizeFromContents(QStyle::CT_ItemViewItem, &option, QSize(), &list);
}

} // namespace

// Appends to the end without sorting, so the returned index is always the last row.
int CListBox::AddString(const char* text)
{
    Window* w = self(this);
    QListWidget* list = w ? listOf(*w) : nullptr;
    if (!list)
        return LB_ERR;
    auto* item = new QListWidgetItem(afx::qs(text));
    // Storing the size hint spares the view from measuring every row again on each layout.
    item->setData(Qt::SizeHintRole, lineSize(*list, item->text()));
    list->addItem(item);
    return list->count() - 1;
}

// The index is unsigned, so a negative value converts to a large number and gets LB_ERR. On
// success the count of remaining lines is returned.
int CListBox::DeleteString(UINT index)
{
    Window* w = self(this);
    QListWidget* list = w ? listOf(*w) : nullptr;
    if (!list || index >= static_cast<UINT>(list->count()))
        return LB_ERR;
    // takeItem only detaches the item from the list; deleting it here frees it.
    delete list->takeItem(static_cast<int>(index));
    return list->count();
}

int CListBox::GetCount() const
{
    Window* w = self(this);
    QListWidget* list = w ? listOf(*w) : nullptr;
    return list ? list->count() : LB_ERR;
}

// The length returned is in UTF-8 bytes and does not count a terminator; a bad index clears the
// text and returns LB_ERR.
int CListBox::GetText(int index, std::string& text) const
{
    Window* w = self(this);
    QListWidget* list = w ? listOf(*w) : nullptr;
    if (!list || index < 0 || index >= list->count()) {
        text.clear();
        return LB_ERR;
    }
    text = afx::u8(list->item(index)->text());
    return static_cast<int>(text.size());
}

// Measures by converting the line, so it agrees byte for byte with GetText.
int CListBox::GetTextLen(int index) const
{
    std::string text;
    return GetText(index, text);
}

void CListBox::ResetContent()
{
    Window* w = self(this);
    if (QListWidget* list = w ? listOf(*w) : nullptr)
        list->clear();
}

// A negative index clears the selection and returns LB_ERR; an index past the end leaves the
// selection unchanged.
int CListBox::SetCurSel(int index)
{
    Window* w = self(this);
    QListWidget* list = w ? listOf(*w) : nullptr;
    if (!list)
        return LB_ERR;
    if (index < 0) {
        list->setCurrentRow(-1);
        list->clearSelection();
        return LB_ERR;
    }
    if (index >= list->count())
        return LB_ERR;
    list->setCurrentRow(index);
    return index;
}

// The current row counts only while it is also selected, so a row left current after
// clearSelection reads as no selection.
int CListBox::GetCurSel() const
{
    Window* w = self(this);
    QListWidget* list = w ? listOf(*w) : nullptr;
    if (!list)
        return LB_ERR;
    int row = list->currentRow();
    return (row >= 0 && list->item(row)->isSelected()) ? row : LB_ERR;
}

// Scrolls the line to the top of the view and returns 0; a bad index gives LB_ERR.
int CListBox::SetTopIndex(int index)
{
    Window* w = self(this);
    QListWidget* list = w ? listOf(*w) : nullptr;
    if (!list || index < 0 || index >= list->count())
        return LB_ERR;
    list->scrollToItem(list->item(index), QAbstractItemView::PositionAtTop);
    return 0;
}

int CListBox::GetTopIndex() const
{
    Window* w = self(this);
    QListWidget* list = w ? listOf(*w) : nullptr;
    if (!list || list->count() == 0)
        return 0;
    // The item under a point 1 px inside the viewport's top-left corner is the first visible line;
    // 0 when there is none.
    QListWidgetItem* item = list->itemAt(1, 1);
    return item ? list->row(item) : 0;
}

// Appends a line and returns its index, keeping the current selection and the edit field text as
// they were.
int CComboBox::AddString(const char* text)
{
    Window* w = self(this);
    QComboBox* combo = w ? comboOf(*w) : nullptr;
    if (!combo)
        return CB_ERR;
    // The toolkit selects the first line added to an empty combo box. Restoring the saved index,
    // -1 in that case, and the saved edit text undoes that.
    QString edit = combo->currentText();
    int index = combo->currentIndex();
    combo->addItem(afx::qs(text));
    // Adding a line neither selects it nor changes the edit field.
    combo->setCurrentIndex(index);
    if (combo->isEditable())
        combo->setEditText(edit);
    return combo->count() - 1;
}

int CComboBox::GetCount() const
{
    Window* w = self(this);
    QComboBox* combo = w ? comboOf(*w) : nullptr;
    return combo ? combo->count() : CB_ERR;
}

int CComboBox::GetLBText(int index, std::string& text) const
{
    Window* w = self(this);
    QComboBox* combo = w ? comboOf(*w) : nullptr;
    if (!combo || index < 0 || index >= combo->count()) {
        text.clear();
        return CB_ERR;
    }
    text = afx::u8(combo->itemText(index));
    return static_cast<int>(text.size());
}

// Also empties an editable field, so no stale text stays after the list is cleared.
void CComboBox::ResetContent()
{
    Window* w = self(this);
    if (QComboBox* combo = w ? comboOf(*w) : nullptr) {
        combo->clear();
        if (combo->isEditable())
            combo->setEditText(QString());
    }
}

// An out-of-range index, -1 included, clears the selection and an editable field, and returns
// CB_ERR.
int CComboBox::SetCurSel(int index)
{
    Window* w = self(this);
    QComboBox* combo = w ? comboOf(*w) : nullptr;
    if (!combo)
        return CB_ERR;
    if (index < 0 || index >= combo->count()) {
        combo->setCurrentIndex(-1);
        if (combo->isEditable())
            combo->setEditText(QString());
        return CB_ERR;
    }
    combo->setCurrentIndex(index);
    return index;
}

int CComboBox::GetCurSel() const
{
    Window* w = self(this);
    QComboBox* combo = w ? comboOf(*w) : nullptr;
    if (!combo)
        return CB_ERR;
    int index = combo->currentIndex();
    if (index < 0)
        return CB_ERR;
    // An edit field changed by hand no longer shows the selected line.
    if (combo->isEditable() && combo->currentText() != combo->itemText(index))
        return CB_ERR;
    return index;
}

// Finds the first line that starts with text, ignoring case, searching after startAfter and
// wrapping round.
int CComboBox::FindString(int startAfter, const char* text) const
{
    Window* w = self(this);
    QComboBox* combo = w ? comboOf(*w) : nullptr;
    return combo ? findPrefix(combo, startAfter, text) : CB_ERR;
}

// Selects the line FindString returns and returns its index, or CB_ERR with the selection
// unchanged.
int CComboBox::SelectString(int startAfter, const char* text)
{
    int i = FindString(startAfter, text);
    if (i != CB_ERR)
        SetCurSel(i);
    return i;
}

// The short bounds widen to int with their signs.
void CSpinButtonCtrl::SetRange(short lower, short upper) { SetRange32(lower, upper); }

// Stores the bounds as given, reversed ones too; the current position is not clamped until it is
// next set or stepped.
void CSpinButtonCtrl::SetRange32(int lower, int upper)
{
    if (Window* w = self(this)) {
        w->spinLower = lower;
        w->spinUpper = upper;
    }
}

void CSpinButtonCtrl::GetRange32(int& lower, int& upper) const
{
    Window* w = self(this);
    lower = w ? w->spinLower : 0;
    upper = w ? w->spinUpper : 0;
}

int CSpinButtonCtrl::SetPos(int pos) { return SetPos32(pos); }

// Clamps to the range, whichever order its bounds were given in, and returns the previous
// position. With range 0..10, SetPos32(15) sets 10.
int CSpinButtonCtrl::SetPos32(int pos)
{
    Window* w = self(this);
    if (!w)
        return 0;
    int old = w->spinPos;
    int lo = std::min(w->spinLower, w->spinUpper);
    int hi = std::max(w->spinLower, w->spinUpper);
    w->spinPos = std::clamp(pos, lo, hi);
    // With UDS_SETBUDDYINT the buddy shows the new position as decimal text.
    if (w->buddy && (w->style & UDS_SETBUDDYINT))
        afx::setWindowText(*w->buddy, std::to_string(w->spinPos));
    return old;
}

// Without a number-showing buddy, returns the stored position with no error. With one, it parses
// the buddy's text, and a valid in-range number becomes the stored position.
int CSpinButtonCtrl::GetPos32(BOOL* error) const
{
    Window* w = self(this);
    if (error)
        *error = TRUE;
    if (!w)
        return 0;
    if (w->buddy && (w->style & UDS_SETBUDDYINT)) {
        std::string text = afx::windowText(*w->buddy);
        int lo = std::min(w->spinLower, w->spinUpper);
        int hi = std::max(w->spinLower, w->spinUpper);
        // Accepts an optional leading "-" followed by decimal digits only. Empty text, a lone "-",
        // spaces or other characters fail.
        bool negative = !text.empty() && text[0] == '-';
        size_t i = negative ? 1 : 0;
        long long v = 0;
        bool ok = i < text.size();
        for (; ok && i < text.size(); ++i) {
            // Stops before v can grow past the int range and far beyond long long, so a very long
            // number fails instead of overflowing.
            if (text[i] < '0' || text[i] > '9' || v > 0x7FFFFFFFLL) {
                ok = false;
                break;
            }
            v = v * 10 + (text[i] - '0');
        }
        if (negative)
            v = -v;
        // Text out of range or unreadable leaves error TRUE and returns the last stored position.
        // With range 0..100, "42" gives 42 and "abc" gives the old value.
        if (ok && v >= lo && v <= hi) {
            w->spinPos = static_cast<int>(v);
            if (error)
                *error = FALSE;
        }
        return w->spinPos;
    }
    if (error)
        *error = FALSE;
    return w->spinPos;
}

// Packs the position's low 16 bits with the error flag in bit 16: 5 gives 0x5, -1 gives 0xFFFF,
// and an error adds 0x10000.
int CSpinButtonCtrl::GetPos() const
{
    BOOL error = FALSE;
    int pos = GetPos32(&error);
    return (pos & 0xFFFF) | (error ? 0x10000 : 0);
}

// Stores the new buddy, looked up by handle, and returns the old buddy's object. Passing nullptr
// removes the buddy.
CWnd* CSpinButtonCtrl::SetBuddy(CWnd* buddy)
{
    Window* w = self(this);
    if (!w)
        return nullptr;
    CWnd* old = w->buddy ? w->buddy->object : nullptr;
    w->buddy = buddy ? afx::find(buddy->m_hWnd) : nullptr;
    // The key filter is parented to the up-down widget, so it goes away with that widget. It is
    // added only with UDS_ARROWKEYS.
    if (w->buddy && w->buddy->widget && (w->style & UDS_ARROWKEYS))
        w->buddy->widget->installEventFilter(new ArrowKeys(w->widget, w->hwnd));
    // The buddy is resized for the arrows each time one is set, when an alignment style asks for
    // it.
    placeUpDown(*w);
    return old;
}

CWnd* CSpinButtonCtrl::GetBuddy() const
{
    Window* w = self(this);
    return w && w->buddy ? w->buddy->object : nullptr;
}
