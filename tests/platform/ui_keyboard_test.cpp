// The keyboard in a dialog on the offscreen platform: the tab stops of the
// template, radio groups as one stop, the arrow keys within a group.
#include "ui_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace uitesting;

namespace {

class KeysDialog : public CDialog {
public:
    KeysDialog() : CDialog(kKeysDialog) {}

    int radio = -1;
    int untabbed = -1;
    int check = 0;
    std::vector<int> clicks; // BN_CLICKED of the radio buttons and the check box

protected:
    void DoDataExchange(CDataExchange* dx) override
    {
        DDX_Radio(dx, kKeyRadio1, radio);
        DDX_Check(dx, kKeyCheck, check);
        DDX_Radio(dx, kKeyUntabbedA, untabbed);
    }
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override
    {
        int id = LOWORD(wParam);
        if (HIWORD(wParam) == BN_CLICKED && id >= kKeyRadio1 && id <= kKeyUntabbedB)
            clicks.push_back(id);
        return CDialog::OnCommand(wParam, lParam);
    }
};

// The focused control after each press, starting with the one focused now.
std::vector<int> tabWalk(CDialog& d, size_t presses, bool shift)
{
    std::vector<int> seen{uitest::focusedId(d)};
    for (size_t i = 0; i < presses; ++i) {
        uitest::pressKey(d, VK_TAB, shift);
        seen.push_back(uitest::focusedId(d));
    }
    return seen;
}

// Grows the window so that the list box below the client area comes into it.
void unfold(CDialog& d)
{
    RECT r;
    d.GetWindowRect(&r);
    RECT list = uitest::controlRect(d, kKeyBelow);
    d.SetWindowPos(nullptr, 0, 0, r.right - r.left, list.bottom + 40, SWP_NOMOVE | SWP_NOZORDER | SWP_SHOWWINDOW);
}

struct TabCase {
    const char* name;
    int radio;                           // the group's member before the run
    std::function<void(CDialog&)> setup; // inside the loop, before the first press
    std::vector<int> forward;            // from the first tab stop round to it again
};

// Tab visits the WS_TABSTOP controls that can be reached, in template order,
// the radio group once at its checked button; Shift+Tab the same backwards.
TEST(UiKeyboard, TabVisitsTheTemplatesTabStopsAndEachRadioGroupOnce)
{
    const std::vector<TabCase> cases = {
        {"none checked: the group at its first button", -1, nullptr,
         {kKeyEdit, kKeyRadio1, kKeyCheck, kKeyButton, IDOK, IDCANCEL, kKeyEdit}},
        {"the third checked", 2, nullptr, {kKeyEdit, kKeyRadio3, kKeyCheck, kKeyButton, IDOK, IDCANCEL, kKeyEdit}},
        {"a disabled button is passed", 1,
         [](CDialog& d) { d.GetDlgItem(kKeyButton)->EnableWindow(FALSE); },
         {kKeyEdit, kKeyRadio2, kKeyCheck, IDOK, IDCANCEL, kKeyEdit}},
        {"a hidden button is passed", 1, [](CDialog& d) { d.GetDlgItem(kKeyButton)->ShowWindow(SW_HIDE); },
         {kKeyEdit, kKeyRadio2, kKeyCheck, IDOK, IDCANCEL, kKeyEdit}},
        {"the checked button disabled: the group at its first", 1,
         [](CDialog& d) { d.GetDlgItem(kKeyRadio2)->EnableWindow(FALSE); },
         {kKeyEdit, kKeyRadio1, kKeyCheck, kKeyButton, IDOK, IDCANCEL, kKeyEdit}},
        {"the whole group disabled is passed", 0,
         [](CDialog& d) {
             for (int id : {kKeyRadio1, kKeyRadio2, kKeyRadio3})
                 d.GetDlgItem(id)->EnableWindow(FALSE);
         },
         {kKeyEdit, kKeyCheck, kKeyButton, IDOK, IDCANCEL, kKeyEdit}},
        {"the list inside the grown window is a stop", 0, unfold,
         {kKeyEdit, kKeyRadio1, kKeyCheck, kKeyButton, kKeyBelow, IDOK, IDCANCEL, kKeyEdit}},
    };
    for (const TabCase& c : cases) {
        SCOPED_TRACE(c.name);
        KeysDialog d;
        d.radio = c.radio;
        std::vector<int> forward, backward;
        runModal(d, [&](CDialog&) {
            if (c.setup)
                c.setup(d);
            d.GotoDlgCtrl(d.GetDlgItem(kKeyEdit));
            forward = tabWalk(d, c.forward.size() - 1, false);
            backward = tabWalk(d, c.forward.size() - 1, true);
        });
        EXPECT_EQ(forward, c.forward);
        EXPECT_EQ(backward, std::vector<int>(c.forward.rbegin(), c.forward.rend()));
        EXPECT_TRUE(d.clicks.empty()) << "Tab checks nothing";
    }
}

// The first tab stop has the focus when the dialog opens; an edit reached by
// Tab comes with its text selected; NextDlgCtrl and WM_NEXTDLGCTL go the
// way Tab goes.
TEST(UiKeyboard, TheFirstTabStopHasTheFocusAndTheDialogsOwnMovesFollowTheStops)
{
    KeysDialog d;
    d.radio = 2;
    runModal(d, [&](CDialog&) {
        EXPECT_EQ(uitest::focusedId(d), kKeyEdit);
        EXPECT_EQ(uitest::selectedText(d, kKeyEdit), "abc");
        d.NextDlgCtrl();
        EXPECT_EQ(uitest::focusedId(d), kKeyRadio3);
        d.SendMessage(WM_NEXTDLGCTL, 0, 0);
        EXPECT_EQ(uitest::focusedId(d), kKeyCheck);
        d.SendMessage(WM_NEXTDLGCTL, 1, 0);
        EXPECT_EQ(uitest::focusedId(d), kKeyRadio3);
        d.PrevDlgCtrl();
        EXPECT_EQ(uitest::focusedId(d), kKeyEdit);
        EXPECT_EQ(uitest::selectedText(d, kKeyEdit), "abc");
    });
}

struct ArrowCase {
    const char* name;
    int start;       // the control with the focus
    int radio;       // the group's member before
    UINT key;
    std::function<void(CDialog&)> setup;
    int focusAfter;
    int radioAfter;  // the member read after OK
    std::vector<int> clicks;
};

// The arrows move the focus within the WS_GROUP group, round from the last
// to the first; an auto radio button they reach is checked (the others
// cleared) with BN_CLICKED. A control alone in its group keeps the focus; an
// edit keeps its arrows. OK then reads the moved check into the member.
TEST(UiKeyboard, ArrowsMoveWithinTheGroupAndCheckTheRadioButtonTheyReach)
{
    const std::vector<ArrowCase> cases = {
        {"down", kKeyRadio1, 0, VK_DOWN, nullptr, kKeyRadio2, 1, {kKeyRadio2}},
        {"right", kKeyRadio2, 1, VK_RIGHT, nullptr, kKeyRadio3, 2, {kKeyRadio3}},
        {"up from the first comes round to the last", kKeyRadio1, 0, VK_UP, nullptr, kKeyRadio3, 2, {kKeyRadio3}},
        {"left", kKeyRadio3, 2, VK_LEFT, nullptr, kKeyRadio2, 1, {kKeyRadio2}},
        {"down from the last comes round to the first", kKeyRadio3, 2, VK_DOWN, nullptr, kKeyRadio1, 0,
         {kKeyRadio1}},
        {"a disabled button is passed", kKeyRadio1, 0, VK_DOWN,
         [](CDialog& d) { d.GetDlgItem(kKeyRadio2)->EnableWindow(FALSE); }, kKeyRadio3, 2, {kKeyRadio3}},
        {"a check box alone in its group keeps the focus", kKeyCheck, 0, VK_DOWN, nullptr, kKeyCheck, 0, {}},
        {"an edit keeps its arrows", kKeyEdit, 0, VK_DOWN, nullptr, kKeyEdit, 0, {}},
        {"buttons of a group: the focus moves, nothing is pressed", kKeyButton, 0, VK_RIGHT, nullptr, IDOK, 0, {}},
        {"the list below the client area is not reached", IDCANCEL, 0, VK_RIGHT, nullptr, kKeyButton, 0, {}},
    };
    for (const ArrowCase& c : cases) {
        SCOPED_TRACE(c.name);
        KeysDialog d;
        d.radio = c.radio;
        int focus = 0;
        std::vector<int> checkedAfter;
        INT_PTR result = runModal(d, [&](CDialog&) {
            if (c.setup)
                c.setup(d);
            d.GotoDlgCtrl(d.GetDlgItem(c.start));
            uitest::pressKey(d, c.key);
            focus = uitest::focusedId(d);
            for (int id : {kKeyRadio1, kKeyRadio2, kKeyRadio3})
                if (uitest::checkState(d, id) == BST_CHECKED)
                    checkedAfter.push_back(id);
            d.GotoDlgCtrl(d.GetDlgItem(kKeyCheck));
            uitest::pressKey(d, VK_RETURN);
        });
        EXPECT_EQ(result, IDOK);
        EXPECT_EQ(focus, c.focusAfter);
        EXPECT_EQ(d.radio, c.radioAfter);
        EXPECT_EQ(checkedAfter.size(), 1u) << "one button of the group checked";
        EXPECT_EQ(d.clicks, c.clicks);
    }
}

// A radio group without WS_TABSTOP is no Tab stop, but a click reaches it and
// the arrows then move its check; Tab leaves the group to the next stop and
// Shift+Tab comes back to the group's checked button.
TEST(UiKeyboard, AGroupWithoutTabStopsIsWorkedByClickAndArrows)
{
    KeysDialog d;
    d.radio = 0;
    runModal(d, [&](CDialog&) {
        ASSERT_TRUE(uitest::pressButton(d, kKeyUntabbedA));
        d.GotoDlgCtrl(d.GetDlgItem(kKeyUntabbedA));
        uitest::pressKey(d, VK_DOWN);
        EXPECT_EQ(uitest::focusedId(d), kKeyUntabbedB);
        EXPECT_EQ(uitest::checkState(d, kKeyUntabbedB), BST_CHECKED);
        EXPECT_EQ(uitest::checkState(d, kKeyUntabbedA), BST_UNCHECKED);
        uitest::pressKey(d, VK_TAB);
        EXPECT_EQ(uitest::focusedId(d), kKeyButton);
        uitest::pressKey(d, VK_TAB, true);
        EXPECT_EQ(uitest::focusedId(d), kKeyCheck) << "the untabbed group is passed backwards too";
        uitest::pressKey(d, VK_TAB, true);
        EXPECT_EQ(uitest::focusedId(d), kKeyRadio1);
        ASSERT_TRUE(d.UpdateData(TRUE));
        EXPECT_EQ(d.untabbed, 1);
    });
    EXPECT_EQ(d.clicks, (std::vector<int>{kKeyUntabbedA, kKeyUntabbedB}));
}

} // namespace

namespace {

// Dialog 500 or 504, every BN_CLICKED and notification recorded.
class Recorder : public CDialog {
public:
    explicit Recorder(UINT id) : CDialog(id) {}
    std::vector<int> clicks;
    std::vector<UINT> notifications;

protected:
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override
    {
        if (HIWORD(wParam) == BN_CLICKED)
            clicks.push_back(LOWORD(wParam));
        return CDialog::OnCommand(wParam, lParam);
    }
    BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) override
    {
        notifications.push_back(reinterpret_cast<const NMHDR*>(lParam)->code);
        return CDialog::OnNotify(wParam, lParam, result);
    }
};

std::string textOf(CWnd& d, int id)
{
    std::string text;
    d.GetDlgItemText(id, text);
    return text;
}

struct AltCase {
    const char* name;
    UINT dialog;
    int start;             // the control with the focus
    std::string keys;      // each pressed with Alt
    int focusAfter;
    std::vector<int> clicks;
    int checkAfter;        // of 504's check box, -1 not looked at
};

// Alt and a letter or digit types nothing into an edit or a combo box: it is
// a mnemonic. One that no caption marks changes nothing; a label's moves the
// focus to the control after it; a button's focuses and clicks it; a
// disabled control's mnemonic is passed.
TEST(UiKeyboard, AltAndACharacterIsAMnemonicAndIsNeverTyped)
{
    const std::vector<AltCase> cases = {
        {"edit, no such mnemonic", kDialog, kEdit, "ox", kEdit, {}, -1},
        {"combo box, no such mnemonic", kDialog, kCombo, "ox5", kCombo, {}, -1},
        {"right-aligned edit, a digit", kDialog, kPortEdit, "0o", kPortEdit, {}, -1},
        {"the label's mnemonic: the edit after it", kDialog, kCombo, "a", kEdit, {}, -1},
        {"the label's mnemonic with Shift", kDialog, kCheck, "A", kEdit, {}, -1},
        {"a check box's mnemonic toggles it", kKeysDialog, kKeyEdit, "k", kKeyCheck, {kKeyCheck}, BST_CHECKED},
        {"a push button's mnemonic presses it, tab stop or not", kKeysDialog, kKeyEdit, "p", kKeyPlain,
         {kKeyPlain}, BST_UNCHECKED},
    };
    for (const AltCase& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder d(c.dialog);
        std::vector<std::pair<int, std::string>> before, after;
        int focus = 0, check = -1;
        INT_PTR result = runModal(d, [&](CDialog&) {
            for (int id : {int{kEdit}, int{kCombo}, int{kPortEdit}, int{kKeyEdit}})
                if (d.GetDlgItem(id)) {
                    d.SetDlgItemText(id, id == kPortEdit ? "0" : "bob");
                    before.emplace_back(id, textOf(d, id));
                }
            d.GotoDlgCtrl(d.GetDlgItem(c.start));
            for (char key : c.keys)
                uitest::pressAltKey(d, key);
            focus = uitest::focusedId(d);
            if (d.GetDlgItem(kKeyCheck))
                check = uitest::checkState(d, kKeyCheck);
            for (const auto& [id, text] : before)
                after.emplace_back(id, textOf(d, id));
        });
        EXPECT_EQ(result, IDABORT) << "the dialog stays open";
        EXPECT_EQ(after, before) << "no field took a letter";
        EXPECT_EQ(focus, c.focusAfter);
        EXPECT_EQ(d.clicks, c.clicks);
        if (c.checkAfter >= 0) {
            EXPECT_EQ(check, c.checkAfter);
        }
    }
}

TEST(UiKeyboard, TheMnemonicOfADisabledControlIsPassed)
{
    Recorder d(kKeysDialog);
    runModal(d, [&](CDialog&) {
        d.GetDlgItem(kKeyCheck)->EnableWindow(FALSE);
        d.GotoDlgCtrl(d.GetDlgItem(kKeyEdit));
        uitest::pressAltKey(d, 'k');
        EXPECT_EQ(uitest::focusedId(d), kKeyEdit);
        EXPECT_EQ(uitest::checkState(d, kKeyCheck), BST_UNCHECKED);
        EXPECT_EQ(textOf(d, kKeyEdit), "abc");
    });
    EXPECT_TRUE(d.clicks.empty());
}

struct LookCase {
    const char* name;
    int focus;
    UINT defId;              // 0: the template's
    int framed;              // the button drawn as the default one
    int dotted;              // the button drawn with the focus; 0 none
};

// The push button with the focus looks as the default button and shows its
// focus; while the focus is on no push button the dialog's default button
// has that look, without the focus mark. Every other push button is plain.
TEST(UiKeyboard, ThePushButtonWithTheFocusTakesTheDefaultLookAndShowsItsFocus)
{
    const std::vector<LookCase> cases = {
        {"an edit: the default button", kKeyEdit, 0, IDOK, 0},
        {"a check box: the default button", kKeyCheck, 0, IDOK, 0},
        {"the default button itself", IDOK, 0, IDOK, IDOK},
        {"another push button", kKeyButton, 0, kKeyButton, kKeyButton},
        {"Cancel", IDCANCEL, 0, IDCANCEL, IDCANCEL},
        {"a default moved by SetDefID", kKeyEdit, IDCANCEL, IDCANCEL, 0},
    };
    for (const LookCase& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder d(kKeysDialog);
        std::vector<std::pair<int, uitest::FocusSeen>> seen;
        runModal(d, [&](CDialog&) {
            ASSERT_TRUE(pumpUntil([&] { return uitest::activeWindow() == d.m_hWnd; }));
            // Away from the buttons first, so that the look has to move back.
            d.GotoDlgCtrl(d.GetDlgItem(kKeyButton));
            d.GotoDlgCtrl(d.GetDlgItem(kKeyEdit));
            if (c.defId)
                d.SetDefID(c.defId);
            d.GotoDlgCtrl(d.GetDlgItem(c.focus));
            for (int id : {int{kKeyPlain}, int{kKeyButton}, IDOK, IDCANCEL})
                seen.emplace_back(id, uitest::focusAsSeen(uitest::renderControl(d, id)));
        });
        for (const auto& [id, look] : seen) {
            EXPECT_EQ(look.frame, id == c.framed) << "button " << id;
            EXPECT_EQ(look.dotted, id == c.dotted) << "button " << id;
        }
    }
}

// Tab reaches the link, which shows its focus; Enter and Space then open it
// as a click does (NM_CLICK), and the default button is not pressed.
TEST(UiKeyboard, EnterAndSpaceOnTheFocusedLinkOpenIt)
{
    Recorder d(kDialog);
    INT_PTR result = runModal(d, [&](CDialog&) {
        ASSERT_TRUE(pumpUntil([&] { return uitest::activeWindow() == d.m_hWnd; }));
        EXPECT_FALSE(uitest::focusAsSeen(uitest::renderControl(d, kLink)).dotted);
        d.GotoDlgCtrl(d.GetDlgItem(kPortEdit));
        uitest::pressKey(d, VK_TAB);
        ASSERT_EQ(uitest::focusedId(d), kLink);
        EXPECT_TRUE(uitest::focusAsSeen(uitest::renderControl(d, kLink)).dotted);
        uitest::pressKey(d, VK_RETURN);
        uitest::pressKey(d, VK_SPACE);
        EXPECT_EQ(uitest::focusedId(d), kLink);
    });
    EXPECT_EQ(result, IDABORT);
    EXPECT_EQ(d.notifications, (std::vector<UINT>{NM_CLICK, NM_CLICK}));
    EXPECT_TRUE(d.clicks.empty()) << "Enter on the link presses no button";
}

} // namespace
