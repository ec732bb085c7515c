// The system settings dialog (129), offscreen, opened over the real main
// dialog (its owner, whose hub holds the contact model).
#include "app/dialogappkindselect.h"
#include "maindialog_fixture.h"
#include "modalrun.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Drives the system settings dialog offscreen over a fresh main dialog, checking what it shows for
// the values put into its members and what it hands back. Every test goes through runSettings.
// That call rebuilds the main dialog and optionally fills its contacts. A prepare callback then
// sets the settings members, and only this dialog's message boxes are recorded. Finally it runs
// the settings modally, with a body callback that clicks, types and presses keys. The members are
// copied into returned when the run ends, so checks on handed-back values come after runSettings
// returns. serverSide and clientSide list the controls the application kind enables.
const int serverSide[] = {1112, 1068, 1110};
// The tests expect each clientSide control to be enabled exactly when the serverSide ones are not;
// 1068 and 1110 are also the accept mode radio group, 1106 the auto-connect box and 1111 the
// contact combo.
const int clientSide[] = {1113, 1106, 1111};

// boxes and returned live in the fixture and are overwritten by each runSettings call, so a test
// looping over cases only sees the latest run.
class SystemSettingsDialogTest : public MainDialogTest {
protected:
    // Runs the main dialog with these contacts ("" for none) and, inside it,
    // the system settings with `prepare` filling its members and `body`
    // driving it. Returns the settings dialog's result.
    INT_PTR runSettings(const std::string& contacts, const std::function<void(CDialogAppKindSelect&)>& prepare,
                        const std::function<void(CDialogAppKindSelect&)>& body)
    {
        // A fresh main dialog for each run (its hub owns the singletons).
        dialog.reset();
        // Resetting both before run means no case inherits state from the previous case's main
        // dialog.
        skype.reset();
        // Stays -1 only if the run never reaches runModal.
        INT_PTR result = -1;
        run([&] {
            attach();
            if (!contacts.empty())
                setContacts(contacts);
            // opened lives inside the run lambda, so its members must be copied into returned
            // before the lambda ends.
            CDialogAppKindSelect opened;
            // The owner is set before the dialog opens because the contact list it shows comes
            // from the main dialog's hub.
            opened.owner = dialog.get();
            prepare(opened);
            // Only the boxes of this dialog.
            boxes.reset();
            // The old recorder is destroyed first, so boxes shown while attaching or filling
            // contacts are not counted here.
            boxes = std::make_unique<uitest::MessageBoxRecorder>();
            // The body runs while the dialog is open; a body that leaves it open makes the result
            // stayedOpen, which the refusal test relies on.
            result = runModal(opened, [&] { body(opened); });
            // After OK this holds what the dialog wrote back; after a cancel the prepared values
            // are unchanged, which the cancel test checks.
            returned = opened;
        });
        return result;
    }

    // -2 marks a member never copied, distinct from the -1 the dialog hands back for no kind
    // checked.
    struct Returned {
        int appKind = -2;
        int autoConnect = -2;
        int acceptMode = -2;
        int startWindow = -2;
        std::string autoConnectUser;
        int soundMode = -2;
        // Copies only these six members; it is used once per run when the modal loop has ended.
        Returned& operator=(const CDialogAppKindSelect& d)
        {
            appKind = d.appKind;
            autoConnect = d.autoConnect;
            acceptMode = d.acceptMode;
            startWindow = d.startWindow;
            autoConnectUser = d.autoConnectUser;
            soundMode = d.soundMode;
            return *this;
        }
    } returned;

    // Reads every entry of the contact combo's list in index order, so a case can compare the
    // whole list at once.
    static std::vector<std::string> lines(CDialogAppKindSelect& d)
    {
        std::vector<std::string> all;
        for (int i = 0; i < d.contactCombo.GetCount(); ++i) {
            std::string line;
            d.contactCombo.GetLBText(i, line);
            all.push_back(line);
        }
        return all;
    }
    // Reads the combo's edit text, which can differ from any list entry: a saved "dave" not among
    // the contacts shows as "dave" with no selection.
    static std::string comboText(CDialogAppKindSelect& d)
    {
        std::string text;
        d.GetDlgItemText(1111, text);
        return text;
    }
    // IsWindowEnabled returns a BOOL, so it is compared with FALSE to get a bool.
    static bool isEnabled(CDialogAppKindSelect& d, int id) { return d.GetDlgItem(id)->IsWindowEnabled() != FALSE; }
};

} // namespace

// Kind 1 is set so the contact combo is on the enabled side; OK then hands back whatever text the
// combo shows.
TEST_F(SystemSettingsDialogTest, SavedContactIsFoundInTheContactList)
{
    struct Case {
        const char* contacts;
        const char* saved;
        std::vector<std::string> lines;
        int selected; // CB_ERR: none
        const char* shown;
    };
    // Traces: "bob, bobby, bo3" with "bo" has no equal name, the search starts at index 1 and
    // "bobby" begins with "bo", so 1 is selected; "alice, bob" with "AL" fails at "bob", wraps to
    // index 0 and matches without regard to case; with no contacts a non-empty saved name becomes
    // the only entry; an empty saved name never selects.
    const Case cases[] = {
        // An equal name wins over the search from the second entry.
        {"bob, bob2", "bob", {"bob", "bob2"}, 0, "bob"},
        {"bob2, bob", "bob", {"bob2", "bob"}, 1, "bob"},
        {"bob, bob2", "BOB", {"bob", "bob2"}, 0, "bob"},
        {"bob2, Bob", "bob", {"bob2", "Bob"}, 1, "Bob"},
        // No equal name: the first beginning with it, from the second entry on, wrapping.
        {"bob, bobby, bo3", "bo", {"bob", "bobby", "bo3"}, 1, "bobby"},
        {"alice, bob", "AL", {"alice", "bob"}, 0, "alice"},
        {"bob", "bo", {"bob"}, 0, "bob"},
        // Not among the contacts: the saved name stays.
        {"bob, bob2", "dave", {"bob", "bob2"}, CB_ERR, "dave"},
        // No contacts: the saved name alone.
        {"", "dave", {"dave"}, 0, "dave"},
        {"", "", {}, CB_ERR, ""},
        {"bob, bob2", "", {"bob", "bob2"}, CB_ERR, ""},
    };
    for (const Case& c : cases) {
        // Labels any failure with its case, since one test loops over all of them.
        SCOPED_TRACE(std::string("contacts \"") + c.contacts + "\", saved \"" + c.saved + "\"");
        INT_PTR result = runSettings(
            c.contacts,
            [&](CDialogAppKindSelect& d) {
                d.appKind = 1;
                d.autoConnectUser = c.saved;
            },
            [&](CDialogAppKindSelect& d) {
                EXPECT_EQ(lines(d), c.lines);
                EXPECT_EQ(d.contactCombo.GetCurSel(), c.selected);
                EXPECT_EQ(comboText(d), c.shown);
                uitest::pressButton(d, IDOK);
            });
        EXPECT_EQ(result, IDOK);
        // The handed-back name is the shown text, so a saved prefix comes back as the full
        // contact: "bo" returns "bobby".
        EXPECT_EQ(returned.autoConnectUser, c.shown);
    }
}

TEST_F(SystemSettingsDialogTest, KindEnablesItsSideOfTheDialog)
{
    struct Case {
        int appKind;
        int checked1001;
        int checked1002;
        bool serverEnabled;
    };
    // Kind 0 checks 1001 and enables the server side, kind 1 checks 1002; -1 and 2 check neither
    // and leave the client side enabled.
    const Case cases[] = {{0, 1, 0, true}, {1, 0, 1, false}, {-1, 0, 0, false}, {2, 0, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("appKind " + std::to_string(c.appKind));
        INT_PTR result = runSettings(
            "", [&](CDialogAppKindSelect& d) { d.appKind = c.appKind; },
            [&](CDialogAppKindSelect& d) {
                EXPECT_EQ(uitest::checkState(d, 1001), c.checked1001);
                EXPECT_EQ(uitest::checkState(d, 1002), c.checked1002);
                for (int id : serverSide)
                    EXPECT_EQ(isEnabled(d, id), c.serverEnabled) << id;
                for (int id : clientSide)
                    EXPECT_EQ(isEnabled(d, id), !c.serverEnabled) << id;
                uitest::pressButton(d, IDOK);
            });
        EXPECT_EQ(result, IDOK);
        // Handed back as shown: a kind outside the group comes back as -1.
        EXPECT_EQ(returned.appKind, c.appKind == 0 || c.appKind == 1 ? c.appKind : -1);
    }
}

// Starting with no kind checked, each click on a kind button re-arranges which side is enabled,
// and checking 1002 unchecks 1001.
TEST_F(SystemSettingsDialogTest, ClickingAKindSwitchesTheEnabledSide)
{
    INT_PTR result = runSettings(
        "", [](CDialogAppKindSelect& d) { d.appKind = -1; },
        [](CDialogAppKindSelect& d) {
            // ASSERT stops the body if the click could not be made, so the enabled checks never
            // run against an unclicked dialog.
            ASSERT_TRUE(uitest::pressButton(d, 1001));
            for (int id : serverSide)
                EXPECT_TRUE(isEnabled(d, id)) << id;
            for (int id : clientSide)
                EXPECT_FALSE(isEnabled(d, id)) << id;
            ASSERT_TRUE(uitest::pressButton(d, 1002));
            EXPECT_EQ(uitest::checkState(d, 1001), BST_UNCHECKED);
            for (int id : serverSide)
                EXPECT_FALSE(isEnabled(d, id)) << id;
            for (int id : clientSide)
                EXPECT_TRUE(isEnabled(d, id)) << id;
            // The combo does not follow the auto-connect box.
            EXPECT_EQ(uitest::checkState(d, 1106), BST_UNCHECKED);
            // The combo stays enabled with auto-connect unchecked: only the kind decides it.
            EXPECT_TRUE(isEnabled(d, 1111));
            uitest::pressButton(d, IDOK);
        });
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(returned.appKind, 1);
}

TEST_F(SystemSettingsDialogTest, EachRadioGroupShowsAndReturnsItsMember)
{
    struct Case {
        int value;
        int firstId;
        int secondId;
        // Member pointers let one loop cover three radio groups: member reads the copy, field
        // writes the dialog.
        int Returned::*member;
        int CDialogAppKindSelect::*field;
    };
    const Case cases[] = {
        {0, 1128, 1127, &Returned::soundMode, &CDialogAppKindSelect::soundMode},
        {1, 1128, 1127, &Returned::soundMode, &CDialogAppKindSelect::soundMode},
        {0, 1104, 1105, &Returned::startWindow, &CDialogAppKindSelect::startWindow},
        {1, 1104, 1105, &Returned::startWindow, &CDialogAppKindSelect::startWindow},
        {0, 1068, 1110, &Returned::acceptMode, &CDialogAppKindSelect::acceptMode},
        {1, 1068, 1110, &Returned::acceptMode, &CDialogAppKindSelect::acceptMode},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("group " + std::to_string(c.firstId) + " value " + std::to_string(c.value));
        INT_PTR result = runSettings(
            "",
            [&](CDialogAppKindSelect& d) {
                // All three groups start at 0 so, after one is flipped, the others can be checked
                // by a sum of zero; kind 0 keeps the accept group enabled.
                d.appKind = 0;
                d.soundMode = 0;
                d.startWindow = 0;
                d.acceptMode = 0;
                // Overrides only the group under test, e.g. soundMode 1 with the others left at 0.
                d.*c.field = c.value;
            },
            [&](CDialogAppKindSelect& d) {
                // Value 0 checks the first id, 1 the second: soundMode 0 checks 1128 and leaves
                // 1127 unchecked.
                EXPECT_EQ(uitest::checkState(d, c.firstId), c.value == 0 ? 1 : 0);
                EXPECT_EQ(uitest::checkState(d, c.secondId), c.value == 1 ? 1 : 0);
                // The other choice, clicked, comes back; the rest stay.
                uitest::pressButton(d, c.value == 0 ? c.secondId : c.firstId);
                uitest::pressButton(d, IDOK);
            });
        EXPECT_EQ(result, IDOK);
        // Clicking the other button flips the value, so 0 comes back as 1 and 1 as 0.
        EXPECT_EQ(returned.*c.member, 1 - c.value);
        // The tested member is zeroed in a copy, so a sum of zero means the two untouched groups
        // still hold their prepared 0.
        Returned others = returned;
        others.*c.member = 0;
        EXPECT_EQ(others.soundMode + others.startWindow + others.acceptMode, 0);
        EXPECT_EQ(returned.appKind, 0);
    }
}

TEST_F(SystemSettingsDialogTest, AutoConnectWithoutAContactIsRefusedAndTheDialogStaysOpen)
{
    struct Case {
        int appKind;
        const char* typed;
        bool refused;
    };
    // The server application's disabled box still counts; a name of blanks
    // is no name.
    const Case cases[] = {{1, "", true}, {0, "", true}, {1, "   ", true}, {1, " \t ", true}, {1, "carol", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("kind ") + std::to_string(c.appKind) + " name \"" + c.typed + "\"");
        INT_PTR result = runSettings(
            "bob, bob2",
            [&](CDialogAppKindSelect& d) {
                d.appKind = c.appKind;
                // The auto-connect box is checked for kind 0 too, where it is disabled; OK must
                // still refuse an empty name.
                d.autoConnect = 1;
            },
            [&](CDialogAppKindSelect& d) {
                EXPECT_EQ(uitest::checkState(d, 1106), BST_CHECKED);
                // Typed straight into the combo's edit; blanks and tabs count as no name.
                d.SetDlgItemText(1111, c.typed);
                uitest::pressKey(d, VK_RETURN);
                if (c.refused) {
                    ASSERT_EQ(boxes->calls().size(), 1u);
                    EXPECT_EQ(boxes->calls()[0].text, "自動接続先のユーザIDが設定されていません。");
                    // The low four bits of a message box type hold its button set.
                    EXPECT_EQ(boxes->calls()[0].type & 0xF, MB_OK);
                    EXPECT_EQ(boxes->calls()[0].caption, "ZorvaneForTcp") << "the application's name";
                    // Not ending shows the refused OK left the dialog open, with the box still
                    // checked.
                    EXPECT_FALSE(d.IsEnding());
                    EXPECT_EQ(uitest::checkState(d, 1106), BST_CHECKED);
                } else {
                    EXPECT_TRUE(boxes->calls().empty());
                }
            });
        // A refused run returns only when the body leaves, with the dialog still open.
        EXPECT_EQ(result, c.refused ? stayedOpen : IDOK);
        if (!c.refused) {
            // A name not among the contacts ("carol" against "bob, bob2") is handed back as typed.
            EXPECT_EQ(returned.autoConnectUser, c.typed);
        }
    }
}

TEST_F(SystemSettingsDialogTest, CancelEscapeAndTheCloseBoxEndWithoutOk)
{
    enum Way { CancelButton, EscapeKey, CloseBox };
    for (Way way : {CancelButton, EscapeKey, CloseBox}) {
        SCOPED_TRACE("way " + std::to_string(way));
        INT_PTR result = runSettings(
            "bob",
            [](CDialogAppKindSelect& d) {
                d.appKind = 0;
                d.soundMode = 1;
                d.autoConnectUser = "bob";
            },
            [&](CDialogAppKindSelect& d) {
                // Clicking 1128 and typing a name would change soundMode and the user if saved;
                // each way out must drop both.
                uitest::pressButton(d, 1128);
                d.SetDlgItemText(1111, "someone");
                if (way == CancelButton)
                    uitest::pressButton(d, IDCANCEL);
                else if (way == EscapeKey)
                    uitest::pressKey(d, VK_ESCAPE);
                else
                    uitest::pressCloseBox(d);
            });
        // The close box and Escape end with IDCANCEL just as the button does.
        EXPECT_EQ(result, IDCANCEL);
        EXPECT_EQ(returned.soundMode, 1);
        EXPECT_EQ(returned.autoConnectUser, "bob");
    }
}

TEST_F(SystemSettingsDialogTest, EnterInTheContactFieldPressesOk)
{
    INT_PTR result = runSettings(
        "bob, bob2", [](CDialogAppKindSelect& d) { d.appKind = 1; },
        [](CDialogAppKindSelect& d) {
            // The focus is put in the combo's edit first, so Enter comes from the contact field.
            d.GotoDlgCtrl(d.GetDlgItem(1111));
            EXPECT_EQ(uitest::focusedId(d), 1111);
            d.SetDlgItemText(1111, "bob2");
            uitest::pressKey(d, VK_RETURN);
        });
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(returned.autoConnectUser, "bob2");
}

namespace {

// The focused control after each Tab (or Shift+Tab), starting with the one
// focused at opening.
std::vector<int> tabWalk(CDialog& d, size_t presses, bool shift = false)
{
    // The first entry is the focus before any key, so the result holds presses + 1 ids.
    std::vector<int> seen{uitest::focusedId(d)};
    for (size_t i = 0; i < presses; ++i) {
        // shift turns each press into Shift+Tab.
        uitest::pressKey(d, VK_TAB, shift);
        seen.push_back(uitest::focusedId(d));
    }
    return seen;
}

struct KindTabCase {
    const char* name;
    int appKind;
    int acceptMode;
    std::vector<int> stops; // from the first round to it again
};

// Tab goes once through each radio group, at its checked button (the kind
// group at サーバアプリケーション when neither is checked), and passes the
// group of the other kind of application, which is disabled.
TEST_F(SystemSettingsDialogTest, TabStopsOnceInEachRadioGroupAtItsCheckedButton)
{
    // Trace for the server application: kind at 1001, sound at its checked 1127 (soundMode 1),
    // start window at 1105, accept at 1110 (acceptMode 1), then 1 and 2, back to 1001; the client
    // cases skip the disabled accept group and stop at 1106 and 1111 instead.
    const std::vector<KindTabCase> cases = {
        {"server application", 0, 1, {1001, 1127, 1105, 1110, 1, 2, 1001}},
        {"client application", 1, 0, {1002, 1127, 1105, 1106, 1111, 1, 2, 1002}},
        {"no kind checked", -1, 0, {1001, 1127, 1105, 1106, 1111, 1, 2, 1001}},
    };
    for (const KindTabCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> forward, backward;
        runSettings(
            "bob",
            [&](CDialogAppKindSelect& d) {
                d.appKind = c.appKind;
                d.acceptMode = c.acceptMode;
                d.soundMode = 1;
                d.startWindow = 1;
                d.autoConnectUser = "bob";
            },
            [&](CDialogAppKindSelect& d) {
                // size - 1 presses return to the first stop; the Shift+Tab walk then starts there
                // and must visit the same stops in reverse.
                forward = tabWalk(d, c.stops.size() - 1);
                backward = tabWalk(d, c.stops.size() - 1, true);
            });
        EXPECT_EQ(forward, c.stops);
        EXPECT_EQ(backward, std::vector<int>(c.stops.rbegin(), c.stops.rend()));
    }
}

// The arrows move the check within a group, as a click does: the kind
// group's click re-arranges which side is enabled; OK hands the new values
// back.
TEST_F(SystemSettingsDialogTest, ArrowsMoveTheCheckWithinAGroupAndOkHandsItBack)
{
    INT_PTR result = runSettings(
        "bob",
        [](CDialogAppKindSelect& d) {
            d.appKind = 0;
            d.acceptMode = 0;
            d.soundMode = 1;
            d.startWindow = 0;
            // Auto-connect with a saved contact, so the Enter at the end passes OK's check.
            d.autoConnect = 1;
            d.autoConnectUser = "bob";
        },
        [](CDialogAppKindSelect& d) {
            // The kind group opens focused on its checked button 1001.
            ASSERT_EQ(uitest::focusedId(d), 1001);
            // Down moves the check to 1002 as a click would, switching to the client side.
            uitest::pressKey(d, VK_DOWN);
            EXPECT_EQ(uitest::focusedId(d), 1002);
            EXPECT_EQ(uitest::checkState(d, 1002), BST_CHECKED);
            EXPECT_EQ(uitest::checkState(d, 1001), BST_UNCHECKED);
            EXPECT_TRUE(d.GetDlgItem(1111)->IsWindowEnabled()) << "the click's handler ran";
            EXPECT_FALSE(d.GetDlgItem(1068)->IsWindowEnabled());
            // Tab enters the sound group at its checked 1127; Left moves the check to 1128, making
            // soundMode 0.
            uitest::pressKey(d, VK_TAB);
            EXPECT_EQ(uitest::focusedId(d), 1127);
            uitest::pressKey(d, VK_LEFT);
            EXPECT_EQ(uitest::focusedId(d), 1128);
            // Tab reaches the start window group at 1104 (startWindow 0); Right checks 1105,
            // making it 1.
            uitest::pressKey(d, VK_TAB);
            uitest::pressKey(d, VK_RIGHT);
            EXPECT_EQ(uitest::focusedId(d), 1105);
            // Enter on a radio button presses OK.
            uitest::pressKey(d, VK_RETURN);
        });
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(returned.appKind, 1);
    EXPECT_EQ(returned.soundMode, 0);
    EXPECT_EQ(returned.startWindow, 1);
    // The accept group was never touched, so its prepared 0 comes back.
    EXPECT_EQ(returned.acceptMode, 0);
}

} // namespace
