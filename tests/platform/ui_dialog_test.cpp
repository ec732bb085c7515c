// The dialog framework on the offscreen platform: templates, controls read
// back, data exchange, the modal loop, keys, the system menu, colours.
#include "ui_support.h"

#include <gtest/gtest.h>

#include <csignal>

#include <functional>
#include <string>
#include <vector>

using namespace uitesting;

namespace {

constexpr UINT kPosted = WM_APP + 7;

// A dialog over the kDialog template, or another template id, that records what the framework
// delivers to it: button clicks, OK and Cancel, system commands, timers, notifications, watched
// messages and session ends. Flags set before DoModal or Create steer what OnInitDialog and
// OnWindowPosChanging do. The bound members feed DoDataExchange, and the two brushes feed
// OnCtlColor. Tests read the records during or after the run.
class TestDialog : public CDialog {
public:
    explicit TestDialog(UINT id = kDialog) : CDialog(id) {}

    // These initial values reach the controls through the transfer that OnInitDialog makes, so a
    // test can read them back before touching anything.
    std::string text = "初期値";
    int number = 42;
    // 1 shows as BST_CHECKED in kCheck; UpdateData(TRUE) stores 0 here once the box is cleared.
    int check = 1;
    // The index of the checked button in the group that starts at kRadioA: 1 checks kRadioB, 0
    // checks kRadioA, and -1 comes back when none is checked.
    int radio = 1;
    std::string combo = "bob";
    // Attached to the kList window by DDX_Control, so calls through this member and calls through
    // GetDlgItem(kList) act on one list.
    CListBox list;
    // Attached to kSpin; the tests expect its buddy to be the kPortEdit control.
    CSpinButtonCtrl spin;

    // Control ids of every BN_CLICKED that reached OnCommand, in arrival order.
    std::vector<int> clicks;
    int oks = 0;
    int cancels = 0;
    // Raw ids passed to OnSysCommand, recorded before the low four bits are masked.
    std::vector<UINT> sysCommands;
    std::vector<UINT_PTR> timers;
    std::vector<std::pair<UINT, WPARAM>> messages; // posted and registered messages seen
    std::vector<UINT> notifications;
    std::vector<std::pair<WPARAM, LPARAM>> endSessions;
    bool keepHidden = false;      // OnWindowPosChanging drops every show
    // When set, OnInitDialog hides the window right after the base class has run.
    bool hideInInit = false;
    // When set, OnInitDialog appends a separator and entry 0x10 to the window's system menu.
    bool appendSystemEntry = false;
    // Both brushes belong to the dialog and are handed out by OnCtlColor, so they must live as
    // long as the window that paints with them.
    CBrush light{RGB(255, 255, 180)};
    CBrush pale{RGB(240, 240, 220)};
    // Zero means no message is watched; WindowProc tests it before comparing, so message number 0
    // is never recorded.
    UINT watchMessage = 0;

protected:
    // The controls are attached first, then the values move in the direction that UpdateData
    // gives. A DDX_Text into an int that fails to parse stops the exchange: UpdateData returns
    // FALSE, a message box comes up, the focus lands on that control, and the member keeps its old
    // value.
    void DoDataExchange(CDataExchange* dx) override
    {
        DDX_Control(dx, kList, list);
        DDX_Control(dx, kSpin, spin);
        DDX_Text(dx, kEdit, text);
        DDX_Text(dx, kNumber, number);
        DDX_Check(dx, kCheck, check);
        DDX_Radio(dx, kRadioA, radio);
        DDX_CBString(dx, kCombo, combo);
    }
    // The base call comes first, so the initial data transfer has filled the controls before any
    // extra menu entries or hiding. Returning TRUE lets the framework set the first focus.
    BOOL OnInitDialog() override
    {
        CDialog::OnInitDialog();
        if (appendSystemEntry) {
            // GetSystemMenu(FALSE) returns the window's own menu, so the separator and the 0x10
            // entry end up as its last two items, which the system menu test checks.
            CMenu* menu = GetSystemMenu(FALSE);
            menu->AppendMenu(MF_SEPARATOR);
            menu->AppendMenu(MF_STRING, 0x10, "バージョン情報(&A)...");
        }
        if (hideInInit)
            ShowWindow(SW_HIDE);
        return TRUE;
    }
    // The id is recorded before the base call, so the base class can still route IDOK and IDCANCEL
    // to OnOK and OnCancel.
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override
    {
        if (HIWORD(wParam) == BN_CLICKED)
            clicks.push_back(LOWORD(wParam));
        return CDialog::OnCommand(wParam, lParam);
    }
    // Every WM_NOTIFY is recorded and answered here with *result 0 and TRUE, so none reaches the
    // base class. The expectations require that only kLink sends notifications.
    BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) override
    {
        auto* nm = reinterpret_cast<NMHDR*>(lParam);
        notifications.push_back(nm->code);
        EXPECT_EQ(static_cast<int>(wParam), kLink);
        EXPECT_EQ(nm->idFrom, static_cast<UINT_PTR>(kLink));
        *result = 0;
        return TRUE;
    }
    // Counts the call, then lets the base class end the dialog with IDOK.
    void OnOK() override
    {
        ++oks;
        CDialog::OnOK();
    }
    // Counts the call; the base class ends the dialog with IDCANCEL. The cancel tests expect
    // exactly one call per close.
    void OnCancel() override
    {
        ++cancels;
        CDialog::OnCancel();
    }
    void OnSysCommand(UINT id, LPARAM lParam) override
    {
        sysCommands.push_back(id);
        // The low four bits are masked off, as for system command ids. Entry 0x10 is swallowed
        // here, so choosing it never closes the dialog, while SC_CLOSE and the other entries go on
        // to the base class.
        if ((id & 0xFFF0) != 0x10)
            CDialog::OnSysCommand(id, lParam);
    }
    void OnTimer(UINT_PTR id) override
    {
        timers.push_back(id);
        CDialog::OnTimer(id);
    }
    // The base call runs first, then the show flag is stripped. A SetWindowPos with SWP_SHOWWINDOW
    // therefore still resizes or moves the window but leaves it hidden.
    void OnWindowPosChanging(WINDOWPOS* pos) override
    {
        CDialog::OnWindowPosChanging(pos);
        if (keepHidden)
            pos->flags &= ~SWP_SHOWWINDOW;
    }
    // Dialog backgrounds and statics get the pale brush, and statics get a transparent text
    // background. kSunken alone gets navy text on the light brush. Every other kind, such as an
    // editable edit, gets the base class's brush and so keeps the platform's colours.
    HBRUSH OnCtlColor(CDC* dc, CWnd* control, UINT kind) override
    {
        HBRUSH brush = CDialog::OnCtlColor(dc, control, kind);
        if (kind == CTLCOLOR_DLG)
            return pale;
        if (kind == CTLCOLOR_STATIC) {
            dc->SetBkMode(TRANSPARENT);
            if (control && control->GetDlgCtrlID() == kSunken) {
                dc->SetTextColor(RGB(0, 0, 128));
                return light;
            }
            return pale;
        }
        return brush;
    }
    // Messages are recorded before the base class sees them, so one that the base class consumes,
    // such as a posted kPosted, is still counted.
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override
    {
        if (message == kPosted || (watchMessage && message == watchMessage))
            messages.emplace_back(message, wParam);
        if (message == WM_ENDSESSION)
            endSessions.emplace_back(wParam, lParam);
        return CDialog::WindowProc(message, wParam, lParam);
    }
};

// Reads a control's text through the dialog, into a fresh string for each call.
std::string textOf(CWnd& dialog, int id)
{
    std::string s;
    dialog.GetDlgItemText(id, s);
    return s;
}

} // namespace

TEST(UiDialog, ControlsByIdReadBackTheTemplate)
{
    TestDialog d;
    runModal(d, [&](CDialog& dlg) {
        EXPECT_EQ(textOf(dlg, kStatic), "ラベル&A");
        EXPECT_EQ(textOf(dlg, kSunken), "255.255.255.255");
        EXPECT_EQ(textOf(dlg, kButton), "押す");
        std::string caption;
        dlg.GetWindowText(caption);
        EXPECT_EQ(caption, "テスト");
        ASSERT_NE(dlg.GetDlgItem(kLamp), nullptr);
        EXPECT_FALSE(dlg.GetDlgItem(kLamp)->IsWindowEnabled());
        EXPECT_FALSE(dlg.GetDlgItem(kDisabled)->IsWindowEnabled());
        EXPECT_TRUE(dlg.GetDlgItem(kButton)->IsWindowEnabled());
        EXPECT_EQ(dlg.GetDlgItem(kSunken)->GetStyle() & SS_SUNKEN, SS_SUNKEN);
        EXPECT_EQ(dlg.GetDlgItem(9999), nullptr);
        EXPECT_EQ(dlg.GetDlgItem(kEdit)->GetDlgCtrlID(), kEdit);
        EXPECT_EQ(dlg.GetDlgItem(kEdit)->GetParent(), &dlg);
        // Every control is a window of the message layer with the dialog's object behind it.
        EXPECT_TRUE(IsWindow(dlg.GetDlgItem(kEdit)->m_hWnd));
        EXPECT_EQ(CWnd::FromHandle(dlg.m_hWnd), &dlg);
        // Text, visibility and enabled state are what was last set.
        CWnd* button = dlg.GetDlgItem(kButton);
        button->SetWindowText("切断");
        EXPECT_EQ(textOf(dlg, kButton), "切断");
        button->ShowWindow(SW_HIDE);
        EXPECT_FALSE(button->IsWindowVisible());
        EXPECT_FALSE(uitest::isShown(dlg, kButton));
        button->ShowWindow(SW_SHOW);
        EXPECT_TRUE(button->IsWindowVisible());
        // EnableWindow returns whether the window was disabled before the call. The button starts
        // enabled, so disabling it returns FALSE, and enabling it again returns TRUE.
        EXPECT_TRUE(button->EnableWindow(FALSE) == FALSE);
        EXPECT_FALSE(button->IsWindowEnabled());
        EXPECT_TRUE(button->EnableWindow(TRUE) == TRUE);
        // A bounded copy never cuts a UTF-8 character.
        char small[5];
        // Each character of the new caption is 3 UTF-8 bytes. A 5-byte buffer holds 4 bytes plus
        // the terminator, so only the first character fits; the copy stops there and returns 3.
        EXPECT_EQ(dlg.GetDlgItemText(kButton, small, sizeof small), 3);
        EXPECT_STREQ(small, "切");
        // Through messages to the control's handle.
        SendDlgItemMessageA(dlg.m_hWnd, kCheck, BM_SETCHECK, BST_CHECKED, 0);
        EXPECT_EQ(dlg.IsDlgButtonChecked(kCheck), static_cast<UINT>(BST_CHECKED));
    });
}

TEST(UiDialog, DialogUnitsFollowTheFontAndTheTemplate)
{
    TestDialog d;
    runModal(d, [&](CDialog& dlg) {
        RECT client;
        dlg.GetClientRect(&client);
        // 200 x 144 dialog units of a 9-point font at 96 dpi: 12 pixels per 8 units high.
        EXPECT_EQ(client.bottom, 144 * 12 / 8);
        // The horizontal unit is more than one pixel, so a width of 200 units comes out above 200
        // pixels.
        EXPECT_GT(client.right, 200);
        RECT button = uitest::controlRect(dlg, kDefault);
        // 126 units gives 189 pixels from the top, and a height of 14 units gives 21 pixels.
        EXPECT_EQ(button.top, 126 * 12 / 8);
        EXPECT_EQ(button.bottom - button.top, 14 * 12 / 8);
        // Controls lie within the client area.
        for (int id : {int{kGroup}, int{kList}, int{kCombo}, int{kIcon}, IDCANCEL}) {
            RECT r = uitest::controlRect(dlg, id);
            EXPECT_LE(r.right, client.right) << id;
            EXPECT_LE(r.bottom, client.bottom) << id;
        }
    });
}

TEST(UiDialog, UpdateDataBothWays)
{
    TestDialog d;
    runModal(d, [&](CDialog&) {
        // OnInitDialog showed the members.
        EXPECT_EQ(textOf(d, kEdit), "初期値");
        EXPECT_EQ(textOf(d, kNumber), "42");
        EXPECT_EQ(uitest::checkState(d, kCheck), BST_CHECKED);
        EXPECT_EQ(uitest::checkState(d, kRadioA), BST_UNCHECKED);
        EXPECT_EQ(uitest::checkState(d, kRadioB), BST_CHECKED);
        EXPECT_EQ(textOf(d, kCombo), "bob");
        // Controls to members.
        uitest::typeText(d, kEdit, "変更後");
        uitest::typeText(d, kNumber, "-17");
        // A press toggles the check box from checked to clear, which UpdateData then stores as 0.
        uitest::pressButton(d, kCheck);
        uitest::pressButton(d, kRadioA);
        EXPECT_EQ(uitest::checkState(d, kRadioB), BST_UNCHECKED) << "an auto radio clears its group";
        EXPECT_EQ(uitest::checkState(d, kRadioC), BST_UNCHECKED);
        // Reads the controls into the members: the text, -17 parsed from the edit, 0 for the
        // cleared box and 0 for kRadioA, the first of its group.
        ASSERT_TRUE(d.UpdateData(TRUE));
        EXPECT_EQ(d.text, "変更後");
        EXPECT_EQ(d.number, -17);
        EXPECT_EQ(d.check, 0);
        EXPECT_EQ(d.radio, 0);
        // Members to controls; a radio value outside the group clears it.
        d.radio = 5;
        d.text = "";
        ASSERT_TRUE(d.UpdateData(FALSE));
        EXPECT_EQ(textOf(d, kEdit), "");
        EXPECT_EQ(uitest::checkState(d, kRadioA), BST_UNCHECKED);
        EXPECT_EQ(uitest::checkState(d, kRadioB), BST_UNCHECKED);
        ASSERT_TRUE(d.UpdateData(TRUE));
        EXPECT_EQ(d.radio, -1) << "no radio of the group checked";
        // A number that is not one is refused with a box; the member keeps its value.
        uitest::MessageBoxRecorder boxes;
        uitest::typeText(d, kNumber, "12x");
        // The exchange stops at the bad number; -17 is still the value stored by the earlier
        // successful UpdateData.
        EXPECT_FALSE(d.UpdateData(TRUE));
        EXPECT_EQ(d.number, -17);
        ASSERT_EQ(boxes.calls().size(), 1u);
        EXPECT_EQ(uitest::focusedId(d), kNumber);
    });
}

TEST(UiDialog, DataExchangeControlsViewTheSameWindow)
{
    TestDialog d;
    runModal(d, [&](CDialog&) {
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(d.list.AddString(("行" + std::to_string(i)).c_str()), i);
        auto* viaId = static_cast<CListBox*>(d.GetDlgItem(kList));
        EXPECT_EQ(viaId->GetCount(), 5);
        EXPECT_EQ(SendDlgItemMessageA(d.m_hWnd, kList, LB_GETCOUNT, 0, 0), 5);
        // DeleteString returns the count that remains: 5 minus 1 gives 4. An index past the end
        // gives LB_ERR.
        EXPECT_EQ(d.list.DeleteString(0), 4);
        EXPECT_EQ(d.list.DeleteString(7), LB_ERR);
        std::string line;
        // The length is in bytes: "行" is 3 UTF-8 bytes plus the digit, which makes 4.
        EXPECT_EQ(d.list.GetText(0, line), static_cast<int>(std::string("行1").size()));
        EXPECT_EQ(line, "行1");
        EXPECT_EQ(d.list.GetText(9, line), LB_ERR);
        char buffer[32];
        // After row 0 was deleted, row 3 holds "行4", whose 4 bytes the message returns.
        EXPECT_EQ(SendDlgItemMessageA(d.m_hWnd, kList, LB_GETTEXT, 3, reinterpret_cast<LPARAM>(buffer)), 4);
        EXPECT_STREQ(buffer, "行4");
        EXPECT_EQ(d.list.SetCurSel(2), 2);
        EXPECT_EQ(d.list.GetCurSel(), 2);
        for (int i = 0; i < 100; ++i)
            d.list.AddString("more");
        // Asks for the last of 105 rows as the top row; the list clamps this so that a page of
        // rows still shows, leaving the top index above 90.
        d.list.SetTopIndex(d.list.GetCount() - 1);
        EXPECT_GT(d.list.GetTopIndex(), 90) << "the list shows its end";
        d.list.ResetContent();
        EXPECT_EQ(viaId->GetCount(), 0);
    });
}

TEST(UiDialog, ComboSearchUpDownAndLink)
{
    TestDialog d;
    // An empty member, so the first transfer selects nothing and the combo starts with no current
    // line.
    d.combo = "";
    runModal(d, [&](CDialog&) {
        auto* combo = static_cast<CComboBox*>(d.GetDlgItem(kCombo));
        for (const char* name : {"bob", "bob2", "alice"})
            combo->AddString(name);
        EXPECT_EQ(combo->GetCount(), 3);
        EXPECT_EQ(combo->GetCurSel(), CB_ERR) << "adding selects nothing";
        // From the line after startAfter to the end, then from the first; case-insensitive prefix.
        EXPECT_EQ(combo->FindString(0, "BOB"), 1);
        EXPECT_EQ(combo->FindString(1, "bob"), 0);
        // -1 searches the whole list from its first line.
        EXPECT_EQ(combo->FindString(-1, "ali"), 2);
        EXPECT_EQ(combo->FindString(0, "carol"), CB_ERR);
        EXPECT_EQ(combo->SetCurSel(2), 2);
        EXPECT_EQ(textOf(d, kCombo), "alice");
        // Typed text not in the list is the combo's text.
        combo->SetWindowText("dave");
        ASSERT_TRUE(d.UpdateData(TRUE));
        EXPECT_EQ(d.combo, "dave");

        // The 32-bit forms are needed because the range reaches 65535.
        d.spin.SetRange32(0, 65535);
        d.spin.SetPos32(8080);
        EXPECT_EQ(textOf(d, kPortEdit), "8080");
        EXPECT_EQ(d.spin.GetBuddy(), d.GetDlgItem(kPortEdit));
        // Arrow keys in the buddy step it.
        d.GetDlgItem(kPortEdit)->SetFocus();
        d.GotoDlgCtrl(d.GetDlgItem(kPortEdit));
        // With the buddy focused, VK_UP steps the spin by one, and the buddy's text follows: 8080
        // becomes 8081.
        uitest::pressKey(d, VK_UP);
        EXPECT_EQ(textOf(d, kPortEdit), "8081");
        BOOL error = TRUE;
        // GetPos32 gives 0 and sets the error flag for anything out of range, non-numeric, empty,
        // negative or written with a separator. Valid text gives its value with no error.
        for (const auto& [typed, pos, bad] : std::vector<std::tuple<const char*, int, bool>>{
                 {"65535", 65535, false}, {"0", 0, false}, {"65536", 0, true}, {"abc", 0, true}, {"", 0, true},
                 {"-1", 0, true}, {"1,000", 0, true}, {"443", 443, false}}) {
            uitest::typeText(d, kPortEdit, typed);
            EXPECT_EQ(d.spin.GetPos32(&error), pos) << typed;
            EXPECT_EQ(error != FALSE, bad) << typed;
        }
        // The 16-bit GetPos on bad text still carries the last good position, 443, in its low
        // word, with a nonzero error in its high word.
        uitest::typeText(d, kPortEdit, "zz");
        EXPECT_EQ(d.spin.GetPos() & 0xFFFF, 443);
        EXPECT_NE(d.spin.GetPos() >> 16, 0);

        // clickLink reports whether the id is a link. Only kLink sends NM_CLICK, and kStatic
        // produces neither a click nor a notification.
        EXPECT_TRUE(uitest::clickLink(d, kLink));
        ASSERT_EQ(d.notifications.size(), 1u);
        EXPECT_EQ(d.notifications[0], NM_CLICK);
        EXPECT_FALSE(uitest::clickLink(d, kStatic));
    });
}

TEST(UiDialog, ModalLoopKeepsTimersAndPostsRunningAndEndsOnEndDialog)
{
    TestDialog d;
    // Static, because the timer callbacks are captureless lambdas that convert to a TIMERPROC and
    // cannot capture locals.
    static int threadTicks;
    threadTicks = 0;
    UINT_PTR threadTimer = 0;
    uitest::onNextModal([&](CDialog&) {
        ASSERT_TRUE(d.IsModalRunning());
        d.SetTimer(5, 20, nullptr);
        // A timer on no window, with a callback; it fires only if the modal loop keeps dispatching
        // thread timers.
        threadTimer = SetTimer(nullptr, 0, 20, [](HWND, UINT, UINT_PTR, DWORD) { ++threadTicks; });
        PostMessageA(d.m_hWnd, kPosted, 1, 0);
        // End from a posted message's handling: the loop takes posts and timers meanwhile.
        d.PostMessage(kPosted, 2, 0);
        // After 400 ms, this callback kills its own timer and ends the dialog with 77. The 20 ms
        // timers have time to fire well over three times before then.
        d.SetTimer(6, 400, [](HWND w, UINT, UINT_PTR id, DWORD) {
            KillTimer(w, id);
            static_cast<CDialog*>(CWnd::FromHandle(w))->EndDialog(77);
        });
    });
    INT_PTR result = d.DoModal();
    KillTimer(nullptr, threadTimer);
    EXPECT_EQ(result, 77);
    // Timer 5 has no callback, so it reaches the dialog's OnTimer; at least three ticks show that
    // the loop dispatched it repeatedly.
    EXPECT_GE(std::count(d.timers.begin(), d.timers.end(), 5u), 3);
    EXPECT_GE(threadTicks, 3);
    // Both posts arrive, in order, before the dialog ends; the second carries wParam 2.
    ASSERT_EQ(d.messages.size(), 2u);
    EXPECT_EQ(d.messages[1].second, 2u);
    // EndDialog inside the loop leads to the window's destruction before DoModal returns.
    EXPECT_EQ(d.m_hWnd, nullptr) << "the window is gone when DoModal returns";
}

TEST(UiDialog, BroadcastAndRegisteredMessagesReachTheDialogInsideTheLoop)
{
    TestDialog d;
    // The returned number is set in watchMessage before the run, so WindowProc records the message
    // once it is broadcast.
    d.watchMessage = RegisterWindowMessageA("ZORVANEOPEN");
    runModal(d, [&](CDialog&) {
        PostMessageA(HWND_BROADCAST, d.watchMessage, 9, 0);
        // Pumps until WindowProc has seen the broadcast, or until pumpUntil gives up.
        EXPECT_TRUE(pumpUntil([&] { return !d.messages.empty(); }));
    });
    ASSERT_EQ(d.messages.size(), 1u);
    EXPECT_EQ(d.messages[0].second, 9u);
}

TEST(UiDialog, EnterPressesTheDefaultButtonUnlessAPushButtonHasTheFocus)
{
    TestDialog d;
    runModal(d, [&](CDialog&) {
        d.GotoDlgCtrl(d.GetDlgItem(kEdit));
        // With an edit focused, Enter clicks the default button, kDefault.
        uitest::pressKey(d, VK_RETURN);
        ASSERT_EQ(d.clicks.size(), 1u);
        EXPECT_EQ(d.clicks[0], kDefault);
        d.GotoDlgCtrl(d.GetDlgItem(kButton));
        // A focused push button takes Enter itself.
        uitest::pressKey(d, VK_RETURN);
        ASSERT_EQ(d.clicks.size(), 2u);
        EXPECT_EQ(d.clicks[1], kButton);
        // A check box with the focus: still the default button.
        d.GotoDlgCtrl(d.GetDlgItem(kCheck));
        uitest::pressKey(d, VK_RETURN);
        ASSERT_EQ(d.clicks.size(), 3u);
        EXPECT_EQ(d.clicks[2], kDefault);
        // A disabled default button takes no Enter.
        d.GetDlgItem(kDefault)->EnableWindow(FALSE);
        d.GotoDlgCtrl(d.GetDlgItem(kEdit));
        uitest::pressKey(d, VK_RETURN);
        EXPECT_EQ(d.clicks.size(), 3u);
        // pressButton returns false when the button is disabled.
        EXPECT_FALSE(uitest::pressButton(d, kDisabled));
        EXPECT_FALSE(uitest::pressButton(d, kDefault));
    });
    // No key here reached Cancel.
    EXPECT_EQ(d.cancels, 0);
}

TEST(UiDialog, EnterOnOkRunsOnOkAndEndsWithIdok)
{
    // A dialog with no overrides, so the base class's OnOK handles Enter on its default button.
    class Small : public CDialog {
    public:
        Small() : CDialog(kSmallDialog) {}
    } small;
    // The callback presses Enter; runModal returns the code that ends the dialog.
    INT_PTR r = runModal(small, [](CDialog& dlg) { uitest::pressKey(dlg, VK_RETURN); });
    EXPECT_EQ(r, IDOK);
}

TEST(UiDialog, EscCloseBoxAndSystemMenuCloseReachOnCancel)
{
    struct Case {
        const char* name;
        std::function<void(TestDialog&)> act;
    };
    // Each way must reach OnCancel exactly once and end the run with IDCANCEL.
    const std::vector<Case> cases = {
        {"Esc", [](TestDialog& d) { uitest::pressKey(d, VK_ESCAPE); }},
        {"close box", [](TestDialog& d) { uitest::pressCloseBox(d); }},
        {"system menu Close", [](TestDialog& d) {
             // The chooser answers SC_CLOSE for whatever menu it is shown. It is cleared after the
             // press, so it is not left in place for later menus.
             uitest::setMenuChooser([](const std::vector<uitest::MenuEntry>&) { return SC_CLOSE; });
             uitest::pressAltSpace(d);
             uitest::setMenuChooser(nullptr);
         }},
        {"Cancel button", [](TestDialog& d) { uitest::pressButton(d, IDCANCEL); }},
    };
    for (const Case& c : cases) {
        // A fresh dialog for each case, so the counts start at zero.
        TestDialog d;
        INT_PTR r = runModal(d, [&](CDialog&) { c.act(d); });
        EXPECT_EQ(d.cancels, 1) << c.name;
        EXPECT_EQ(r, IDCANCEL) << c.name;
    }
}

TEST(UiDialog, SystemMenuShowsTheAppendedEntriesAndSendsSysCommand)
{
    // The system menu is opened once through Alt+Space and once by a right click on the dialog's
    // background.
    for (bool rightClick : {false, true}) {
        TestDialog d;
        d.appendSystemEntry = true;
        std::vector<uitest::MenuEntry> shown;
        runModal(d, [&](CDialog&) {
            uitest::setMenuChooser([&](const std::vector<uitest::MenuEntry>& entries) {
                shown = entries;
                // Picks the appended entry; OnSysCommand records it and swallows it, so the dialog
                // stays open.
                return 0x10u;
            });
            if (rightClick) {
                RECT group = uitest::controlRect(d, kGroup);
                // Two pixels right of the group box: a point on no control.
                uitest::rightClick(d, POINT{group.right + 2, group.top + 4}); // the background
            } else {
                uitest::pressAltSpace(d);
            }
            uitest::setMenuChooser(nullptr);
        });
        // The shown menu must hold at least Close, the separator and the new entry.
        ASSERT_GE(shown.size(), 3u) << rightClick;
        bool hasClose = false;
        for (const auto& e : shown)
            hasClose |= e.id == SC_CLOSE;
        EXPECT_TRUE(hasClose);
        // The appended separator and entry are the last two items.
        EXPECT_EQ(shown[shown.size() - 2].flags & MF_SEPARATOR, MF_SEPARATOR);
        EXPECT_EQ(shown.back().id, 0x10u);
        EXPECT_EQ(shown.back().text, "バージョン情報(&A)...");
        ASSERT_EQ(d.sysCommands.size(), 1u);
        EXPECT_EQ(d.sysCommands[0], 0x10u);
        EXPECT_EQ(d.cancels, 0);
    }
}

TEST(UiDialog, RightClickOnAnEditIsNotTheBackground)
{
    TestDialog d;
    bool menuShown = false;
    runModal(d, [&](CDialog&) {
        // Records whether any menu is offered at all, and picks nothing.
        uitest::setMenuChooser([&](const std::vector<uitest::MenuEntry>&) {
            menuShown = true;
            return 0u;
        });
        RECT list = uitest::controlRect(d, kList);
        // A point inside the list control rather than on the background.
        uitest::rightClick(d, POINT{list.left + 5, list.top + 5});
        uitest::setMenuChooser(nullptr);
    });
    EXPECT_FALSE(menuShown);
}

TEST(UiDialog, OnCtlColorBecomesThePalette)
{
    TestDialog d;
    runModal(d, [&](CDialog&) {
        // Reads the colours that painting the control would use, and whether they came from
        // OnCtlColor.
        uitest::Colors sunken = uitest::colorsOf(d, kSunken);
        EXPECT_TRUE(sunken.custom);
        EXPECT_EQ(sunken.background, RGB(255, 255, 180));
        EXPECT_EQ(sunken.text, RGB(0, 0, 128));
        uitest::Colors label = uitest::colorsOf(d, kStatic);
        EXPECT_TRUE(label.custom);
        EXPECT_EQ(label.background, RGB(240, 240, 220));
        // Read as the dialog's own colours, which the CTLCOLOR_DLG branch paints with the pale
        // brush.
        uitest::Colors dialog = uitest::colorsOf(d, 0);
        EXPECT_TRUE(dialog.custom);
        EXPECT_EQ(dialog.background, RGB(240, 240, 220));
        // An editable edit gets the default brush: the platform's colours.
        EXPECT_FALSE(uitest::colorsOf(d, kEdit).custom);
    });
}

TEST(UiDialog, AWindowStartedHiddenStaysHiddenThroughTheLoopsStart)
{
    TestDialog d(kHiddenDialog);
    d.hideInInit = true;
    // keepHidden makes OnWindowPosChanging strip every show. Without it, the window would appear
    // once the loop goes idle.
    d.keepHidden = true;
    bool visibleInLoop = true;
    RECT before{}, after{};
    runModal(d, [&](CDialog&) {
        // The condition is never true, so the loop runs for the whole 100 ms timeout, long enough
        // to go idle.
        pumpUntil([] { return false; }, 100);
        visibleInLoop = d.IsWindowVisible() != FALSE;
        // A fold of 183 pixels and back keeps it hidden too.
        d.GetWindowRect(&before);
        // SWP_SHOWWINDOW asks for a show along with the 183-pixel fold; the size changes, but the
        // show is stripped.
        d.SetWindowPos(nullptr, 0, 0, before.right - before.left, before.bottom - before.top - 183,
                       SWP_NOMOVE | SWP_NOZORDER | SWP_SHOWWINDOW);
        d.GetWindowRect(&after);
        EXPECT_FALSE(d.IsWindowVisible());
        // Once the program wants it seen, a show goes through.
        d.keepHidden = false;
        d.ShowWindow(SW_SHOW);
        EXPECT_TRUE(d.IsWindowVisible());
    });
    EXPECT_FALSE(visibleInLoop);
    EXPECT_EQ((before.bottom - before.top) - (after.bottom - after.top), 183);
    EXPECT_EQ(after.right - after.left, before.right - before.left);
}

TEST(UiDialog, AHiddenWindowWithoutAnOverrideIsShownWhenTheLoopGoesIdle)
{
    TestDialog d(kHiddenDialog);
    d.hideInInit = true;
    bool visible = false;
    // By the time the callback runs, the loop has shown the window that OnInitDialog hid.
    runModal(d, [&](CDialog&) { visible = d.IsWindowVisible() != FALSE; });
    EXPECT_TRUE(visible);
}

TEST(UiDialog, FoldAndUnfoldKeepPositionAndWidth)
{
    TestDialog d;
    runModal(d, [&](CDialog&) {
        // SWP_NOMOVE in both calls keeps the centred corner, so only the height changes, by 183
        // pixels and back.
        d.CenterWindow();
        RECT start;
        d.GetWindowRect(&start);
        int w = start.right - start.left, h = start.bottom - start.top;
        d.SetWindowPos(nullptr, 0, 0, w, h - 183, SWP_NOMOVE | SWP_NOZORDER | SWP_SHOWWINDOW);
        RECT folded;
        d.GetWindowRect(&folded);
        EXPECT_EQ(folded.left, start.left);
        EXPECT_EQ(folded.top, start.top);
        EXPECT_EQ(folded.bottom - folded.top, h - 183);
        d.SetWindowPos(nullptr, 0, 0, w, h, SWP_NOMOVE | SWP_NOZORDER | SWP_SHOWWINDOW);
        RECT back;
        d.GetWindowRect(&back);
        EXPECT_EQ(back.bottom - back.top, h);
        EXPECT_TRUE(d.IsWindowVisible());
    });
}

TEST(UiDialog, NestedModalDialogAndModelessCreate)
{
    TestDialog outer;
    INT_PTR inner = 0;
    runModal(outer, [&](CDialog&) {
        class Small : public CDialog {
        public:
            Small() : CDialog(kSmallDialog) {}
        } small;
        // Runs a second modal loop inside the first; runningModal gives the innermost dialog.
        inner = runModal(small, [&](CDialog& s) {
            EXPECT_EQ(uitest::runningModal(), &s);
            uitest::pressKey(s, VK_ESCAPE);
        });
        // Once the inner loop returns, the outer dialog is again the running modal.
        EXPECT_EQ(uitest::runningModal(), &outer);
    });
    EXPECT_EQ(inner, IDCANCEL);

    TestDialog modeless;
    // Create runs OnInitDialog, so the modeless window is visible and shows the members' initial
    // text.
    ASSERT_TRUE(modeless.Create(kDialog));
    EXPECT_TRUE(modeless.IsWindowVisible());
    EXPECT_EQ(textOf(modeless, kEdit), "初期値");
    modeless.DestroyWindow();
    // DestroyWindow clears m_hWnd, which is what the check relies on.
    EXPECT_EQ(modeless.m_hWnd, nullptr);
    // A template id with no template makes DoModal return -1.
    EXPECT_EQ(TestDialog(9999).DoModal(), -1) << "a missing template";
}

class OwnedDialog : public CDialog {
public:
    // Takes its template from kSmallDialog. With no owner given, the tests treat the running modal
    // as its owner.
    explicit OwnedDialog(CWnd* owner = nullptr) : CDialog(kSmallDialog, owner) {}
};

TEST(UiDialog, AModalDialogTakesTheInputOfItsOwnerOnly)
{
    TestDialog owner;
    ASSERT_TRUE(owner.Create(kDialog));
    // A window outside the owner chain, which stays usable during the modal runs.
    TestDialog other; // a window of no owner's, as the tray icon's
    ASSERT_TRUE(other.Create(kDialog));
    OwnedDialog modal(&owner);
    runModal(modal, [&](CDialog& m) {
        OwnedDialog inner; // owned by the running modal
        runModal(inner, [&](CDialog& i) {
            // During the inner modal, both the owner and the outer modal refuse input; only the
            // innermost dialog and the unrelated window take it.
            EXPECT_FALSE(uitest::takesInput(owner));
            EXPECT_FALSE(uitest::takesInput(m));
            EXPECT_TRUE(uitest::takesInput(i));
            EXPECT_TRUE(uitest::takesInput(other)) << "a window outside the modal's chain of owners";
        });
        EXPECT_FALSE(uitest::takesInput(owner));
        EXPECT_TRUE(uitest::takesInput(m));
        EXPECT_TRUE(uitest::takesInput(other));
    });
    // After the run ends, the owner is usable again.
    EXPECT_TRUE(uitest::takesInput(owner)) << "the modal run is over";
    owner.DestroyWindow();
    other.DestroyWindow();
}

// Raising a window while modal dialogs are open over it, even minimised (a
// window manager's minimise button iconifies the owner with them), brings
// them back above it, restored, the innermost one active.
struct RaiseCase {
    // Becomes the test's suffix through the name generator, so it must be a valid identifier.
    const char* name;
    // The way the owner is raised, applied after the owner is restored.
    std::function<void(CWnd&)> raise;
};

// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const RaiseCase& c, std::ostream* os) { *os << c.name; }

class ModalForwardTest : public testing::TestWithParam<RaiseCase> {};

TEST_P(ModalForwardTest, RaisingTheOwnerBringsItsMinimisedModalsBack)
{
    TestDialog owner;
    ASSERT_TRUE(owner.Create(kDialog));
    OwnedDialog modal(&owner);
    runModal(modal, [&](CDialog& m) {
        OwnedDialog inner;
        runModal(inner, [&](CDialog& i) {
            // Minimises the inner modal, then the outer modal, then the owner, and checks all
            // three are iconic before raising the owner.
            i.ShowWindow(SW_MINIMIZE);
            m.ShowWindow(SW_MINIMIZE);
            owner.ShowWindow(SW_MINIMIZE);
            ASSERT_TRUE(i.IsIconic() && m.IsIconic() && owner.IsIconic());
            owner.ShowWindow(SW_SHOWNORMAL);
            GetParam().raise(owner);
            EXPECT_FALSE(m.IsIconic());
            EXPECT_FALSE(i.IsIconic());
            // Activation may arrive through messages, so the test pumps for up to 2000 ms until
            // the inner modal is active.
            EXPECT_TRUE(pumpUntil([&] { return uitest::activeWindow() == i.m_hWnd; }, 2000))
                << "the innermost modal takes the keys";
        });
    });
    owner.DestroyWindow();
}

// Two ways of raising the owner; the fourth argument names each instance after its name field.
INSTANTIATE_TEST_SUITE_P(
    Ways, ModalForwardTest,
    testing::Values(RaiseCase{"to_the_top", [](CWnd& w) { w.SetWindowPos(nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE); }},
                    RaiseCase{"foreground", [](CWnd& w) { w.SetForegroundWindow(); }}),
    [](const testing::TestParamInfo<RaiseCase>& p) { return p.param.name; });

TEST(UiDialog, RaisingAWindowLeavesModalsOverOtherWindowsAlone)
{
    TestDialog owner;
    ASSERT_TRUE(owner.Create(kDialog));
    TestDialog other;
    ASSERT_TRUE(other.Create(kDialog));
    OwnedDialog modal(&owner);
    runModal(modal, [&](CDialog& m) {
        m.ShowWindow(SW_MINIMIZE);
        other.SetWindowPos(nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
        other.SetForegroundWindow();
        // The modal belongs to the owner, not to other, so raising other leaves it minimised.
        EXPECT_TRUE(m.IsIconic()) << "not a modal of the raised window's";
    });
    owner.DestroyWindow();
    other.DestroyWindow();
}

namespace {

// A closed outline: every edge of the mark's box is drawn nearly whole, and
// the box lies inside the control.
void expectWholeMark(const uitest::Picture& picture, const std::string& what)
{
    // Height and width count pixels inclusively. Each edge must be drawn on all but two of its
    // pixels: a height of 13 needs at least 11 pixels on the left and right edges.
    uitest::MarkSeen mark = uitest::markAsSeen(picture);
    ASSERT_TRUE(mark.found) << what;
    int height = mark.bottom - mark.top + 1;
    int width = mark.right - mark.left + 1;
    EXPECT_GE(height, 5) << what;
    EXPECT_GE(mark.onLeft, height - 2) << what;
    EXPECT_GE(mark.onRight, height - 2) << what << ": the right edge is cut";
    EXPECT_GE(mark.onTop, width - 2) << what;
    EXPECT_GE(mark.onBottom, width - 2) << what << ": the bottom edge is cut";
}

} // namespace

// Templates give check boxes less room than the toolkit's mark: the mark
// fits the control, ticked or not.
TEST(UiDialog, MarksOfCheckBoxesAndRadioButtonsFitTheirRectangles)
{
    // Each tight check box is rendered both clear and ticked, and each rendering must show a
    // closed outline.
    TestDialog dialog(kTightDialog);
    runModal(dialog, [&](CDialog&) {
        for (int id : {kTightCheck, kNarrowCheck}) {
            for (int check : {BST_UNCHECKED, BST_CHECKED}) {
                static_cast<CButton*>(dialog.GetDlgItem(id))->SetCheck(check);
                expectWholeMark(uitest::renderControl(dialog, id),
                                "check box " + std::to_string(id) + (check ? " ticked" : " clear"));
            }
        }
        uitest::MarkSeen radio = uitest::markAsSeen(uitest::renderControl(dialog, kTightRadio));
        ASSERT_TRUE(radio.found);
        RECT r = uitest::controlRect(dialog, kTightRadio);
        // The ring must end before the last column and row of the control's own rectangle, or it
        // has been cut.
        EXPECT_LT(radio.right, r.right - r.left - 0) << "the radio's ring is cut at the right";
        EXPECT_LT(radio.bottom, r.bottom - r.top - 0) << "the radio's ring is cut at the bottom";
        EXPECT_GE(radio.onBottom, 1);
    });
}

// A control that loses the focus by being disabled or hidden hands it to
// the next control that takes it, not to a read-only edit (whose text would
// come up selected).
TEST(UiDialog, TheFocusOfADisabledOrHiddenControlGoesToTheNextButNotToAReadOnlyEdit)
{
    // The same focus hand-off is checked once by disabling the button and once by hiding it.
    for (bool hide : {false, true}) {
        SCOPED_TRACE(hide ? "hidden" : "disabled");
        TestDialog dialog(kTightDialog);
        runModal(dialog, [&](CDialog&) {
            // The focused control starts as kTightButton; losing it must skip the read-only edit.
            ASSERT_EQ(uitest::focusedId(dialog), kTightButton);
            CWnd* button = dialog.GetDlgItem(kTightButton);
            if (hide)
                button->ShowWindow(SW_HIDE);
            else
                button->EnableWindow(FALSE);
            EXPECT_EQ(uitest::focusedId(dialog), kTightCheck);
            // No text of the read-only edit comes up selected, since the focus never passed
            // through it.
            EXPECT_EQ(uitest::selectedText(dialog, kReadOnly), "");
            // The last ones go: the focus comes round to the first that takes it.
            dialog.GetDlgItem(kTightCheck)->EnableWindow(FALSE);
            // With kTightCheck disabled too, the focus wraps round to kNarrowCheck.
            EXPECT_EQ(uitest::focusedId(dialog), kNarrowCheck);
        });
    }
}

// The thumb is where the view is: at the first lines at the top of the
// vertical bar, at the last at its bottom; at the lines' start at the left
// of the horizontal bar, at their end at its right. Nothing to scroll: no
// thumb.
TEST(UiDialog, ScrollBarsOfAListShowTheirThumbWhereTheViewIs)
{
    TestDialog dialog(kTightDialog);
    runModal(dialog, [&](CDialog&) {
        auto* list = static_cast<CListBox*>(dialog.GetDlgItem(kLogList));
        for (bool vertical : {true, false}) {
            // Each bar is shown even on the empty list, but it has no thumb.
            uitest::ScrollBarView empty = uitest::scrollBar(dialog, kLogList, vertical);
            EXPECT_TRUE(empty.shown);
            EXPECT_FALSE(uitest::thumbAsSeen(empty.picture, vertical).found) << "a thumb with nothing to scroll";
        }
        // 80 lines of over 150 characters each, so that both the vertical and the horizontal bar
        // have a range.
        for (int i = 0; i < 80; ++i)
            list->AddString(("2026/01/01 00:00:00:EV:line " + std::to_string(i) + " " + std::string(150, 'x')).c_str());
        for (bool vertical : {true, false}) {
            uitest::ScrollBarView bar = uitest::scrollBar(dialog, kLogList, vertical);
            ASSERT_LT(bar.minimum, bar.maximum) << (vertical ? "vertical" : "horizontal");
            for (bool atEnd : {false, true}) {
                SCOPED_TRACE(std::string(vertical ? "vertical" : "horizontal") + (atEnd ? " at the end" : " at the start"));
                // Scrolls to the limit just read and then reads the bar again, so the position
                // checked is the one the list accepted.
                uitest::scrollTo(dialog, kLogList, vertical, atEnd ? bar.maximum : bar.minimum);
                uitest::ScrollBarView now = uitest::scrollBar(dialog, kLogList, vertical);
                EXPECT_EQ(now.value, atEnd ? now.maximum : now.minimum);
                uitest::ThumbSeen thumb = uitest::thumbAsSeen(now.picture, vertical);
                ASSERT_TRUE(thumb.found);
                // One run means the thumb is drawn as a single piece.
                EXPECT_EQ(thumb.runs, 1);
                int middle = (thumb.start + thumb.end) / 2;
                int trackMiddle = (thumb.trackStart + thumb.trackEnd) / 2;
                if (atEnd) {
                    EXPECT_GT(middle, trackMiddle);
                    // At the end, the thumb must reach within 2 pixels of the track's far end; at
                    // the start, it must begin within 2 pixels of the track's near end.
                    EXPECT_GE(thumb.end, thumb.trackEnd - 2);
                } else {
                    EXPECT_LT(middle, trackMiddle);
                    EXPECT_LE(thumb.start, thumb.trackStart + 2);
                }
            }
        }
    });
}

// The horizontal range reaches the end of the widest line, whichever line
// came last; a line that still carries its CR LF takes one row.
TEST(UiDialog, TheHorizontalRangeOfAListFollowsItsWidestLine)
{
    const std::string wide = "2026/01/01 00:00:00:EV:" + std::string(150, 'x');
    const std::string narrow = "2026/01/01 00:00:00:EV:short";
    struct Case {
        const char* name;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"the wide line first", {wide, narrow, narrow}},
        {"the wide line last", {narrow, narrow, wide}},
        {"the wide line with its CR LF in the middle", {narrow, wide + "\r\n", narrow}},
    };
    // Set from the first case that has a range; each later case must land within 2 of it, wherever
    // the wide line sits.
    int wideRange = -1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestDialog dialog(kTightDialog);
        runModal(dialog, [&](CDialog&) {
            auto* list = static_cast<CListBox*>(dialog.GetDlgItem(kLogList));
            for (const std::string& line : c.lines)
                list->AddString(line.c_str());
            uitest::ScrollBarView bar = uitest::scrollBar(dialog, kLogList, false);
            EXPECT_GT(bar.maximum, bar.minimum) << "the wide line cannot be scrolled to its end";
            if (wideRange < 0 && bar.maximum > bar.minimum)
                wideRange = bar.maximum;
            EXPECT_NEAR(bar.maximum, wideRange, 2);
            // Three lines fit the list, so the vertical range stays 0.
            EXPECT_EQ(uitest::scrollBar(dialog, kLogList, true).maximum, 0) << "three lines take more than three rows";
            // The wide line gone, nothing is left to scroll.
            for (int i = 0; i < 3; ++i)
                if (std::string text; list->GetText(i, text) > 0 && text.size() > narrow.size() + 2) {
                    list->DeleteString(static_cast<UINT>(i));
                    break;
                }
            // Once the wide line is deleted, the horizontal range falls back to 0.
            EXPECT_EQ(uitest::scrollBar(dialog, kLogList, false).maximum, 0);
        });
    }
}

// The loops above a kept dialog end as cancelled, innermost first: a message
// box gives its cancel answer, a dialog IDCANCEL without its OnCancel; the
// kept dialog runs on.
TEST(UiDialog, CancelModalLoopsEndsWhatRunsAboveTheKeptDialog)
{
    TestDialog outer, inner;
    INT_PTR innerResult = 0;
    int answer = 0;
    bool outerRanOn = false;
    // The outer callback starts the inner dialog; the inner callback arms a timer and opens a
    // message box above it, which gives three nested loops.
    uitest::onNextModal([&](CDialog&) {
        uitest::onNextModal([&](CDialog&) {
            // Static, because the captureless timer callback must reach the dialog that is to be
            // kept.
            static TestDialog* kept;
            kept = &outer;
            SetTimer(nullptr, 0, 50, [](HWND, UINT, UINT_PTR id, DWORD) {
                KillTimer(nullptr, id);
                // Fires inside the message box's loop: the box and the inner dialog end, and the
                // outer dialog keeps running.
                AfxCancelModalLoops(kept);
            });
            // A yes/no box; its cancel answer comes back as IDNO.
            answer = uitest::frameworkMessageBox(inner.m_hWnd, "question", "caption", MB_YESNO);
        });
        innerResult = inner.DoModal();
        // Checked after the inner dialog returns, to show that the outer loop is neither ended nor
        // ending.
        outerRanOn = outer.IsModalRunning() && !outer.IsEnding();
        // Ends the outer dialog with 5, which proves that its loop survived the cancel.
        outer.EndDialog(5);
    });
    EXPECT_EQ(outer.DoModal(), 5);
    EXPECT_EQ(answer, IDNO);
    EXPECT_EQ(innerResult, IDCANCEL);
    EXPECT_EQ(inner.cancels, 0) << "OnCancel is not asked";
    EXPECT_TRUE(outerRanOn);
}

// SIGTERM, SIGHUP and SIGINT: the session's end reaches the windows, then
// every modal loop ends as cancelled.
struct EndSignalCase {
    // The name used for the test suffix, then the signal raised, then the lParam that
    // WM_ENDSESSION must carry.
    const char* name;
    int number;
    LPARAM lParam;
};

class EndSignalTest : public testing::TestWithParam<EndSignalCase> {};

TEST_P(EndSignalTest, EndsTheSessionThenEveryModalLoop)
{
    const EndSignalCase& c = GetParam();
    // Installed before any loop starts, so the signal raised later is handled.
    AfxHandleEndSignals();
    TestDialog outer, inner;
    INT_PTR innerResult = 0;
    uitest::onNextModal([&](CDialog&) {
        // Raised from inside the inner dialog's loop, with the outer loop below it.
        uitest::onNextModal([&](CDialog&) { ::raise(c.number); });
        innerResult = inner.DoModal();
    });
    // Both loops end as cancelled, without any button being pressed.
    EXPECT_EQ(outer.DoModal(), IDCANCEL);
    EXPECT_EQ(innerResult, IDCANCEL);
    ASSERT_EQ(outer.endSessions.size(), 1u);
    // Each window gets exactly one WM_ENDSESSION, with wParam TRUE and the case's lParam.
    EXPECT_EQ(outer.endSessions[0].first, static_cast<WPARAM>(TRUE));
    EXPECT_EQ(outer.endSessions[0].second, c.lParam);
    EXPECT_EQ(inner.endSessions.size(), 1u) << "every top-level window";
}

// One instance per signal; only the hangup case expects a nonzero lParam.
INSTANTIATE_TEST_SUITE_P(Signals, EndSignalTest,
                         testing::Values(EndSignalCase{"term", SIGTERM, 0},
                                         EndSignalCase{"hangup", SIGHUP, static_cast<LPARAM>(0x80000000u)},
                                         EndSignalCase{"interrupt", SIGINT, 0}),
                         [](const testing::TestParamInfo<EndSignalCase>& p) { return p.param.name; });
