// The tray icon's menu, the session-end and power notices.
#include "maindialog_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// Counts the commands that contain " DISCONNECT " with a space on each side, so "A DISCONNECT 1"
// counts but "B DISCONNECTED" and a command that starts with DISCONNECT do not; {"A DISCONNECT 1",
// "B DISCONNECTED"} gives 1.
size_t disconnects(const Strings& commands)
{
    // count_if returns a signed difference, and the cast lets the tests compare it with unsigned
    // literals such as 0u and 2u.
    return static_cast<size_t>(std::count_if(commands.begin(), commands.end(), [](const std::string& c) {
        return c.find(" DISCONNECT ") != std::string::npos;
    }));
}

} // namespace

TEST_F(MainDialogTest, TrayMenuHoldsOpenAndExit)
{
    run([&] {
        std::vector<uitest::MenuEntry> seen;
        // The chooser copies the entries it is offered and returns 0, which per ModalTrayCase's
        // field comment closes the menu without choosing, so the right click only shows the menu.
        uitest::setMenuChooser([&](const std::vector<uitest::MenuEntry>& entries) {
            seen = entries;
            return 0u;
        });
        ASSERT_TRUE(uitest::clickTray(dialog->GetSafeHwnd(), 0, uitest::TrayClick::Right));
        // The assertions below read seen, so messages are pumped until the chooser has run, with
        // 2000 as the limit.
        pumpUntil([&] { return !seen.empty(); }, 2000);
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_EQ(seen[0].id, 32771u);
        EXPECT_EQ(seen[0].text, "メイン画面を起動");
        // The middle entry carries id 0, so it issues no command and only separates the two items.
        EXPECT_EQ(seen[1].id, 0u);
        EXPECT_EQ(seen[2].id, 32772u);
        EXPECT_EQ(seen[2].text, "終了");
    });
}

struct ExitCase {
    const char* name;
    // Whether bob has a stream open before the exit is chosen; only then is the exit question
    // expected.
    bool stream;
    int answer;       // to the question, when one is asked
    // Whether the dialog is expected to end with IDCANCEL rather than run on until the test ends
    // it.
    bool ends;
};

class TrayExitTest : public MainDialogTest, public testing::WithParamInterface<ExitCase> {};

// Without a stream the exit ends the dialog with no question; with one, exactly one Yes/No
// question is asked, and No leaves the stream and the dialog running.
TEST_P(TrayExitTest, QuestionOnlyWithAStream)
{
    const ExitCase& c = GetParam();
    writeSettings({"SYSTEM/ENABLEUSER=1"});
    INT_PTR result = run(
        [&] {
        attach();
        setContacts("bob");
        if (c.stream)
            appNotify(1, "STREAMS bob:1");
        // The answer is queued even when no question is expected; it then goes unused, and the
        // count of questions after run confirms that none was shown.
        boxes->queueAnswer(c.answer);
        // Drains the commands sent so far, so the disconnect count below covers only what the exit
        // sends.
        takeCommands();
        // 32772 is the id the tray menu shows as 終了, so this is the same as choosing that entry.
        dialog->SendMessage(WM_COMMAND, 32772, 0);
        // Even in the cases that end, the icon and the window are still there when SendMessage
        // returns; the check after run shows the icon goes only with the window.
        EXPECT_TRUE(uitest::trayIcon(dialog->GetSafeHwnd(), 0).exists);
        EXPECT_TRUE(dialog->IsWindowVisible());
        if (!c.ends) {
            EXPECT_NE(dialog->hub.a2aModel->hasStream(), 0) << "the stream stays";
            EXPECT_EQ(disconnects(takeCommands()), 0u);
        }
        },
        false);
    std::vector<uitest::MessageBoxCall> questions;
    // Only the exit question is collected; any other message box the dialog shows is left out of
    // the count.
    for (const uitest::MessageBoxCall& call : boxes->calls()) {
        if (call.text == "接続中ですが終了しますか？")
            questions.push_back(call);
    }
    ASSERT_EQ(questions.size(), c.stream ? 1u : 0u);
    if (c.stream) {
        // The low four bits of a message box type hold its button set, so this checks for Yes/No
        // whatever icon flags are also set.
        EXPECT_EQ(questions[0].type & 0xF, static_cast<UINT>(MB_YESNO));
        EXPECT_EQ(questions[0].caption, "ZorvaneForTcp") << "the application's name";
        EXPECT_EQ(questions[0].owner, dialog->windowHandleCopy) << "owned by the main window";
    }
    // endedByTest is the result when the test, not the program, closed the dialog.
    EXPECT_EQ(result, c.ends ? IDCANCEL : endedByTest) << "the dialog ends only by the exit";
    EXPECT_FALSE(uitest::trayIcon(dialog->windowHandleCopy, 0).exists) << "removed with the window";
}

INSTANTIATE_TEST_SUITE_P(Cases, TrayExitTest,
                         testing::Values(ExitCase{"no_stream_ends_at_once", false, IDYES, true},
                                         ExitCase{"stream_answer_no_keeps_everything", true, IDNO, false},
                                         ExitCase{"stream_answer_yes_ends", true, IDYES, true}),
                         [](const testing::TestParamInfo<ExitCase>& p) { return p.param.name; });

TEST_F(MainDialogTest, SuspendTwiceDisconnectsOnce)
{
    writeSettings({"SYSTEM/ENABLEUSER=1"});
    run([&] {
        attach();
        setContacts("bob");
        appNotify(1, "STREAMS bob:1");
        takeCommands();
        // The first suspend with a stream sends one disconnect, writes the status text into
        // control 1012 and sets suspendedFlag.
        dialog->SendMessage(WM_POWERBROADCAST, PBT_APMSUSPEND, 0);
        EXPECT_EQ(disconnects(takeCommands()), 1u);
        EXPECT_EQ(text(1012), "SKYPE STREAM切断操作を行いました");
        EXPECT_EQ(dialog->suspendedFlag, 1);
        // While suspendedFlag is 1, a second suspend sends no disconnect.
        dialog->SendMessage(WM_POWERBROADCAST, PBT_APMSUSPEND, 0);
        EXPECT_EQ(disconnects(takeCommands()), 0u);
        // The resume clears the flag, so a later suspend is handled as a first one again.
        dialog->SendMessage(WM_POWERBROADCAST, PBT_APMRESUMESUSPEND, 0);
        EXPECT_EQ(dialog->suspendedFlag, 0);
        dialog->SendMessage(WM_POWERBROADCAST, PBT_APMRESUMESUSPEND, 0);
        EXPECT_EQ(dialog->suspendedFlag, 0) << "a resume without a suspend changes nothing";
        dialog->SendMessage(WM_POWERBROADCAST, PBT_APMSUSPEND, 0);
        EXPECT_EQ(disconnects(takeCommands()), 1u) << "the next suspend disconnects again";
    });
}

TEST_F(MainDialogTest, AutoConnectWaitsWhileSuspended)
{
    writeSettings({"SYSTEM/APPMODE=1", "CLIENT/AUTOCONNECT=1", "CLIENT/AUTOCONNECTUSER=bob"});
    run([&] {
        attach();
        setContacts("bob");
        setConnectable(1, "bob");
        // The suspend comes before the ticks, so the automatic connection to bob, which
        // setConnectable makes possible, must wait.
        dialog->SendMessage(WM_POWERBROADCAST, PBT_APMSUSPEND, 0);
        takeCommands();
        // These ticks would otherwise start the automatic connection; while suspended they send no
        // command.
        tick(2, 10);
        EXPECT_TRUE(takeCommands().empty());
        dialog->SendMessage(WM_POWERBROADCAST, PBT_APMRESUMESUSPEND, 0);
        // A single tick after the resume is enough for the automatic connection to send its
        // commands.
        tick(2);
        EXPECT_FALSE(takeCommands().empty());
    });
}

class EndSessionTest : public MainDialogTest, public testing::WithParamInterface<WPARAM> {};

// Both values of WPARAM, TRUE for a session that ends and FALSE for one called off, disconnect
// every stream, and the dialog stays in its modal loop.
TEST_P(EndSessionTest, DisconnectsWhateverWParamSays)
{
    writeSettings({"SYSTEM/ENABLEUSER=1"});
    run([&] {
        attach();
        setContacts("bob");
        appNotify(1, "STREAMS bob:1");
        appNotify(2, "STREAMS bob:2");
        takeCommands();
        dialog->SendMessage(WM_ENDSESSION, GetParam(), 0);
        // Two streams were reported, so one disconnect is expected for each.
        EXPECT_EQ(disconnects(takeCommands()), 2u);
        EXPECT_EQ(text(1012), "SKYPE STREAM切断操作を行いました");
        EXPECT_TRUE(dialog->IsModalRunning());
    });
}

INSTANTIATE_TEST_SUITE_P(WParam, EndSessionTest, testing::Values(WPARAM{TRUE}, WPARAM{FALSE}),
                         [](const testing::TestParamInfo<WPARAM>& p) {
                             // Turns the WPARAM into a readable test name, since gtest needs a
                             // name made of letters, digits and underscores.
                             return p.param ? std::string("ending") : std::string("called_off");
                         });

// Enter, Esc, the close box and the system menu's Close hide the window; the
// program, its stream and its tray icon go on.
enum class HideWay { Enter, Escape, CloseBox, SystemMenuClose };

struct HideCase {
    const char* name;
    HideWay way;
};

class HideTest : public MainDialogTest, public testing::WithParamInterface<HideCase> {};

// Each of the four ways hides the window without a question; the stream, the tray icon and the
// modal loop stay, so run returns endedByTest.
TEST_P(HideTest, WindowHidesAndTheProgramGoesOn)
{
    const HideCase& c = GetParam();
    writeSettings({"SYSTEM/ENABLEUSER=1"});
    INT_PTR result = run(
        [&] {
            attach();
            setContacts("bob");
            appNotify(1, "STREAMS bob:1");
            takeCommands();
            ASSERT_TRUE(dialog->IsWindowVisible());
            switch (c.way) {
            case HideWay::Enter:
                uitest::pressKey(*dialog, VK_RETURN);
                break;
            case HideWay::Escape:
                uitest::pressKey(*dialog, VK_ESCAPE);
                break;
            case HideWay::CloseBox:
                uitest::pressCloseBox(*dialog);
                break;
            case HideWay::SystemMenuClose: {
                bool offered = false;
                // The chooser picks SC_CLOSE only if the system menu offers it enabled; otherwise
                // it returns 0, the menu closes, and offered stays false so the check below fails.
                uitest::setMenuChooser([&](const std::vector<uitest::MenuEntry>& entries) {
                    for (const uitest::MenuEntry& e : entries)
                        if (e.id == SC_CLOSE && !(e.flags & MF_GRAYED))
                            offered = true;
                    return offered ? static_cast<UINT>(SC_CLOSE) : 0u;
                });
                uitest::pressAltSpace(*dialog);
                // Clears the chooser so that no later menu in this test picks SC_CLOSE.
                uitest::setMenuChooser({});
                EXPECT_TRUE(offered) << "the system menu holds Close";
                break;
            }
            }
            // The predicate never holds, so this just pumps for the whole limit of 100, giving
            // messages posted by the key or the menu time to be handled.
            pumpUntil([] { return false; }, 100);
            EXPECT_FALSE(dialog->IsWindowVisible());
            // visibleFlag must follow the real visibility, not only the window state.
            EXPECT_EQ(dialog->visibleFlag, 0);
            EXPECT_TRUE(uitest::trayIcon(dialog->GetSafeHwnd(), 0).exists);
            EXPECT_NE(dialog->hub.a2aModel->hasStream(), 0) << "the stream stays";
            EXPECT_EQ(disconnects(takeCommands()), 0u);
            EXPECT_TRUE(boxes->calls().empty()) << "no question";
        },
        true);
    EXPECT_EQ(result, endedByTest) << "the dialog went on until the test ended it";
}

INSTANTIATE_TEST_SUITE_P(Ways, HideTest,
                         testing::Values(HideCase{"enter", HideWay::Enter}, HideCase{"escape", HideWay::Escape},
                                         HideCase{"close_box", HideWay::CloseBox},
                                         HideCase{"system_menu_close", HideWay::SystemMenuClose}),
                         [](const testing::TestParamInfo<HideCase>& p) { return p.param.name; });

// The about box minimised (the window manager iconifies the main window with
// it): a click on the tray icon brings both back, the about box in front and
// active, whichever way the window is asked for.
struct ModalTrayCase {
    const char* name;
    uitest::TrayClick click;
    UINT menuChoice; // the tray menu's entry chosen, 0 to close it
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const ModalTrayCase& c, std::ostream* os) { *os << c.name; }

class TrayDuringModalTest : public MainDialogTest, public testing::WithParamInterface<ModalTrayCase> {};

TEST_P(TrayDuringModalTest, BringsTheMinimisedAboutBoxBack)
{
    const ModalTrayCase& c = GetParam();
    run([&] {
        // Every tray menu shown in this test picks c.menuChoice: 0 closes it, 32771 is the entry
        // the tray menu shows as メイン画面を起動.
        uitest::setMenuChooser([&](const std::vector<uitest::MenuEntry>&) { return c.menuChoice; });
        bool back = false;
        uitest::onNextModal([&](CDialog& about) {
            about.ShowWindow(SW_MINIMIZE);
            dialog->ShowWindow(SW_MINIMIZE);
            ASSERT_TRUE(about.IsIconic());
            ASSERT_TRUE(uitest::clickTray(dialog->GetSafeHwnd(), 0, c.click));
            // back is true only if, within the limit of 2000, the about box is no longer iconic
            // and is the active window.
            back = pumpUntil([&] { return !about.IsIconic() && uitest::activeWindow() == about.m_hWnd; }, 2000);
            EXPECT_FALSE(uitest::takesInput(*dialog)) << "the about box still holds the main window";
            // Ending the about box lets the SendMessage below return, so the checks after it run.
            about.EndDialog(IDOK);
        });
        // The system command the about box cases use; SendMessage returns only after the modal
        // dialog, handled in the callback above, has ended.
        dialog->SendMessage(WM_SYSCOMMAND, 0x10, 0);
        uitest::setMenuChooser({});
        EXPECT_TRUE(back) << "the about box is not back in front";
        // Once the about box has ended, the main window takes input again.
        EXPECT_TRUE(uitest::takesInput(*dialog));
    });
}

INSTANTIATE_TEST_SUITE_P(Clicks, TrayDuringModalTest,
                         testing::Values(ModalTrayCase{"double_click", uitest::TrayClick::Double, 0},
                                         ModalTrayCase{"right_click", uitest::TrayClick::Right, 0},
                                         ModalTrayCase{"menu_open", uitest::TrayClick::Right, 32771}),
                         [](const testing::TestParamInfo<ModalTrayCase>& p) { return p.param.name; });

// "終了" chosen again while the exit question is open asks nothing more: the
// one question decides, and its No never ends the program.
struct TwiceCase {
    const char* name;
    int answer;
    bool ends;
};

class ExitChosenTwiceTest : public MainDialogTest, public testing::WithParamInterface<TwiceCase> {};

TEST_P(ExitChosenTwiceTest, OneQuestionDecides)
{
    const TwiceCase& c = GetParam();
    writeSettings({"SYSTEM/ENABLEUSER=1"});
    INT_PTR result = run(
        [&] {
            attach();
            setContacts("bob");
            appNotify(1, "STREAMS bob:1");
            boxes->queueAnswer(c.answer);
            // The second answer is the opposite of the first, so a second question, if one were
            // asked, would be answered the other way; the count after run catches it either way.
            boxes->queueAnswer(c.answer == IDYES ? IDNO : IDYES); // for a second question, if one came
            bool again = false;
            // The first box shown sends the exit again from inside the question, so the handler is
            // entered while the question is open; the again flag stops this from repeating.
            boxes->onShow([&](const uitest::MessageBoxCall&) {
                if (!again) {
                    again = true;
                    dialog->SendMessage(WM_COMMAND, 32772, 0);
                }
            });
            takeCommands();
            dialog->SendMessage(WM_COMMAND, 32772, 0);
            EXPECT_TRUE(again);
            if (!c.ends) {
                // After No the dialog must not be ending, even though the exit was chosen twice.
                EXPECT_FALSE(dialog->IsEnding());
                EXPECT_NE(dialog->hub.a2aModel->hasStream(), 0) << "the stream stays";
                EXPECT_EQ(disconnects(takeCommands()), 0u);
            }
        },
        false);
    size_t questions = 0;
    for (const uitest::MessageBoxCall& call : boxes->calls())
        questions += call.text == "接続中ですが終了しますか？" ? 1 : 0;
    EXPECT_EQ(questions, 1u) << "one question at a time";
    // Yes ends with IDCANCEL; No leaves the dialog running until the test ends it.
    EXPECT_EQ(result, c.ends ? IDCANCEL : endedByTest);
}

INSTANTIATE_TEST_SUITE_P(Answers, ExitChosenTwiceTest,
                         testing::Values(TwiceCase{"no_keeps_running", IDNO, false},
                                         TwiceCase{"yes_ends", IDYES, true}),
                         [](const testing::TestParamInfo<TwiceCase>& p) { return p.param.name; });

// "終了" while the about box or a settings dialog is open: after Yes the open
// dialog closes as cancelled (a change made in it is not saved) and the
// program ends.
struct OpenDialogCase {
    const char* name;
    UINT message; // how the dialog is opened
    WPARAM command;
    int edit;     // typed into before the exit, 0 for none
    const char* typed;
    int button;   // pressed before the exit, 0 for none
};

void PrintTo(const OpenDialogCase& c, std::ostream* os) { *os << c.name; }

class ExitWithDialogOpenTest : public MainDialogTest, public testing::WithParamInterface<OpenDialogCase> {};

TEST_P(ExitWithDialogOpenTest, DialogClosesAsCancelledAndTheProgramEnds)
{
    const OpenDialogCase& c = GetParam();
    writeSettings({"SYSTEM/ENABLEUSER=1"});
    bool closed = false;
    INT_PTR result = run(
        [&] {
            attach();
            setContacts("bob");
            // With a stream the exit asks first (the about box); the settings
            // buttons are locked while one exists.
            if (c.message == WM_SYSCOMMAND)
                appNotify(1, "STREAMS bob:1");
            // The queued Yes answers the exit question in the about box case; in the settings
            // cases no stream exists, so no question is expected and it goes unused.
            boxes->queueAnswer(IDYES);
            // The callback runs once the chosen dialog is open: it types or presses as the case
            // says, then chooses the exit from inside that dialog.
            uitest::onNextModal([&](CDialog& open) {
                if (c.edit != 0) {
                    EXPECT_TRUE(uitest::typeText(open, c.edit, c.typed));
                }
                if (c.button != 0) {
                    EXPECT_TRUE(uitest::pressButton(open, c.button));
                }
                dialog->SendMessage(WM_COMMAND, 32772, 0);
                // Read right after the exit command, so the open dialog must already be ending
                // when SendMessage returns.
                closed = open.IsEnding();
                if (!closed) // as a user would: close it by hand
                    open.EndDialog(IDOK);
            });
            // Opens the dialog; SendMessage returns only after the modal dialog, and with it the
            // callback, has finished.
            dialog->SendMessage(c.message, c.command, 0);
        },
        false);
    EXPECT_TRUE(closed) << "the open dialog closes at the exit";
    EXPECT_EQ(result, IDCANCEL) << "the program ends";
    // A change typed or pressed in a settings dialog would write APPMODE to the settings file; its
    // absence shows the dialog was cancelled, not saved.
    const std::string ini = readFile(dir / "ZorvaneForTcp.ini");
    EXPECT_EQ(ini.find("APPMODE"), std::string::npos) << "nothing is saved: " << ini;
}

// The forward case types 2121 into control 1084, the system case presses control 1002, and the
// about box and port cases change nothing before the exit.
INSTANTIATE_TEST_SUITE_P(
    Dialogs, ExitWithDialogOpenTest,
    testing::Values(OpenDialogCase{"about_box", WM_SYSCOMMAND, 0x10, 0, "", 0},
                    OpenDialogCase{"forward_settings", WM_COMMAND, 1058, 1084, "2121", 0},
                    OpenDialogCase{"system_settings", WM_COMMAND, 1055, 0, "", 1002},
                    OpenDialogCase{"port_settings", WM_COMMAND, 1115, 0, "", 0}),
    [](const testing::TestParamInfo<OpenDialogCase>& p) { return p.param.name; });
