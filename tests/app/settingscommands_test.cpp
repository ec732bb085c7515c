// The main dialog's settings commands through the real main dialog: each
// confirmed dialog is in the ini file at once, survives a restart and shows
// again; a cancelled one changes and writes nothing.
#include "app/dialogappkindselect.h"
#include "app/fowerddlg.h"
#include "app/portsettingdlg.h"
#include "maindialog_fixture.h"

#include "platform/ini.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The fixture builds on MainDialogTest's main dialog, its ini directory and its message-box
// recorder. It adds ways to reach the nested settings dialogs, to start again from the same file,
// and to read that file.
class SettingsCommandsTest : public MainDialogTest {
protected:
    // Presses the main dialog's button; body runs inside the dialog it opens,
    // which is cancelled if the body leaves it open.
    void openWith(int button, const std::function<void(CDialog&)>& body)
    {
        // The hook sets opened only if the button really led to a modal dialog; a button that
        // opened nothing is reported instead of passing silently.
        bool opened = false;
        // The hook has to be registered before the press, because the press does not return until
        // the nested modal loop ends.
        uitest::onNextModal([&](CDialog& nested) {
            opened = true;
            body(nested);
            // A body that already ended the dialog, with OK or with one of the ways out, keeps its
            // own end code; EndDialog here only closes what is still open.
            if (!nested.IsEnding())
                nested.EndDialog(IDCANCEL);
        });
        EXPECT_TRUE(uitest::pressButton(*dialog, button)) << "button " << button;
        // A hook that never fired is cleared, so it cannot catch a dialog opened later by another
        // step.
        if (!opened)
            uitest::onNextModal({});
        EXPECT_TRUE(opened) << "button " << button;
    }

    // The program's next start: a new main dialog reading the same file.
    void restart(const std::function<void()>& body)
    {
        // Both objects are dropped so that the next run builds the main dialog from the ini file
        // in dir alone, not from state still held in memory.
        dialog.reset();
        skype.reset();
        run(body);
    }

    // "(missing)" is the default, so a key absent from the file is told apart from an empty value.
    // The 300-byte buffer holds the 255-byte host used below whole.
    std::string ini(const char* section, const char* key)
    {
        char value[300];
        GetPrivateProfileStringA(section, key, "(missing)", value, sizeof value,
                                 (dir / "ZorvaneForTcp.ini").string().c_str());
        return value;
    }
    // The whole file as text, for before/after comparisons that must show that nothing at all was
    // written.
    std::string iniFile() { return readFile(dir / "ZorvaneForTcp.ini"); }

    // textOf reads a nested dialog's control; the fixture's text() reads the main dialog's.
    static std::string textOf(CWnd& window, int id)
    {
        std::string value;
        window.GetDlgItemText(id, value);
        return value;
    }
};

enum Way { CancelButton, EscapeKey, CloseBox };

// Each of the three ways closes the nested dialog without confirming, so every caller must get the
// same outcome.
void leave(CDialog& nested, Way way)
{
    if (way == CancelButton)
        uitest::pressButton(nested, IDCANCEL);
    else if (way == EscapeKey)
        uitest::pressKey(nested, VK_ESCAPE);
    else
        uitest::pressCloseBox(nested);
}

} // namespace

TEST_F(SettingsCommandsTest, SystemSettingsAreSavedAtOnceAndShowAgainAfterARestart)
{
    // Every written value is the opposite of what the test then clicks, so each saved key below
    // proves that its click was taken.
    writeSettings({"SYSTEM/APPMODE=0", "SYSTEM/SOUNDMODE=1", "SYSTEM/OPENWINDOW=0", "SYSTEM/ENABLEUSER=0",
                   "CLIENT/AUTOCONNECT=0"});
    run([&] {
        // In the APPMODE=0 layout, 1058 (the forward settings button) is shown and 1115 (the port
        // dialog button) is hidden.
        EXPECT_TRUE(shown(1058));
        EXPECT_FALSE(shown(1115));
        openWith(1055, [&](CDialog& nested) {
            // The four checked boxes are what the written settings produce when the dialog opens.
            EXPECT_EQ(uitest::checkState(nested, 1001), BST_CHECKED);
            EXPECT_EQ(uitest::checkState(nested, 1127), BST_CHECKED);
            EXPECT_EQ(uitest::checkState(nested, 1104), BST_CHECKED);
            EXPECT_EQ(uitest::checkState(nested, 1068), BST_CHECKED);
            // Each press picks the other choice for one setting; 1111 gets the user name that is
            // saved as AUTOCONNECTUSER.
            uitest::pressButton(nested, 1110);
            uitest::pressButton(nested, 1002);
            uitest::pressButton(nested, 1128);
            uitest::pressButton(nested, 1105);
            uitest::pressButton(nested, 1106);
            nested.SetDlgItemText(1111, "carol");
            uitest::pressButton(nested, IDOK);
        });
        // In the file at once.
        EXPECT_EQ(ini("SYSTEM", "APPMODE"), "1");
        // These keys are read from the file while the program still runs, so OK writes them at
        // once, not on exit.
        EXPECT_EQ(ini("SYSTEM", "ENABLEUSER"), "1");
        EXPECT_EQ(ini("SYSTEM", "OPENWINDOW"), "1");
        EXPECT_EQ(ini("SYSTEM", "SOUNDMODE"), "0");
        EXPECT_EQ(ini("CLIENT", "AUTOCONNECT"), "1");
        EXPECT_EQ(ini("CLIENT", "AUTOCONNECTUSER"), "carol");
        // The window is laid out for the client application.
        EXPECT_FALSE(shown(1058));
        EXPECT_FALSE(shown(1086));
        EXPECT_TRUE(shown(1115));
        EXPECT_TRUE(shown(1101));
        EXPECT_TRUE(shown(1032));
        EXPECT_EQ(text(1063), "Client Application 動作選択");
        EXPECT_EQ(text(1026), "自動接続モード:1分毎に接続操作を行います");
    });
    restart([&] {
        // The window now starts hidden; the command is reached directly.
        EXPECT_FALSE(dialog->IsWindowVisible());
        EXPECT_TRUE(shown(1115));
        EXPECT_EQ(text(1063), "Client Application 動作選択");
        // Each box and the user name read back exactly as saved, proving that the restart loaded
        // all of them from the file.
        uitest::onNextModal([&](CDialog& nested) {
            EXPECT_EQ(uitest::checkState(nested, 1002), BST_CHECKED);
            EXPECT_EQ(uitest::checkState(nested, 1128), BST_CHECKED);
            EXPECT_EQ(uitest::checkState(nested, 1105), BST_CHECKED);
            EXPECT_EQ(uitest::checkState(nested, 1110), BST_CHECKED);
            EXPECT_EQ(uitest::checkState(nested, 1106), BST_CHECKED);
            EXPECT_EQ(textOf(nested, 1111), "carol");
            nested.EndDialog(IDCANCEL);
        });
        dialog->OnBnClickedSystemSettings();
    });
}

TEST_F(SettingsCommandsTest, SwitchingBackToTheServerApplicationLaysOutTheWindowAgain)
{
    writeSettings({"SYSTEM/APPMODE=1"});
    run([&] {
        EXPECT_TRUE(shown(1115));
        openWith(1055, [&](CDialog& nested) {
            // 1001 is the other app-kind choice; after OK the window lays out for APPMODE 0, with
            // the server-side statics and captions.
            uitest::pressButton(nested, 1001);
            uitest::pressButton(nested, IDOK);
        });
        EXPECT_EQ(ini("SYSTEM", "APPMODE"), "0");
        EXPECT_TRUE(shown(1058));
        EXPECT_TRUE(shown(1086));
        EXPECT_TRUE(shown(1096));
        EXPECT_FALSE(shown(1115));
        EXPECT_FALSE(shown(1101));
        EXPECT_FALSE(shown(1103));
        EXPECT_EQ(text(1063), "Sever Application 動作選択");
        EXPECT_EQ(text(1026), "選択表示中ユーザの接続受付可");
    });
}

TEST_F(SettingsCommandsTest, ConfirmingWithoutAChangeKeepsTheLayoutAndWritesTheFile)
{
    writeSettings({"SYSTEM/APPMODE=0"});
    // The key is absent before the run, so its appearance afterwards shows that OK writes the full
    // set of settings, not only the changed ones.
    ASSERT_EQ(ini("SERVER", "FOWERDHOST1"), "(missing)");
    run([&] {
        openWith(1055, [&](CDialog& nested) { uitest::pressButton(nested, IDOK); });
        EXPECT_EQ(ini("SYSTEM", "APPMODE"), "0");
        EXPECT_EQ(ini("SERVER", "FOWERDHOST1"), "127.0.0.1");
        EXPECT_TRUE(shown(1058));
        EXPECT_EQ(text(1063), "Sever Application 動作選択");
    });
}

TEST_F(SettingsCommandsTest, AnAppModeOfTwoIsStoredAsOneAfterOkWithoutAChoice)
{
    // 2 matches neither app-kind radio button, so the dialog opens with both unchecked and with
    // 1111 enabled.
    writeSettings({"SYSTEM/APPMODE=2"});
    run([&] {
        EXPECT_TRUE(shown(1058));
        openWith(1055, [&](CDialog& nested) {
            EXPECT_EQ(uitest::checkState(nested, 1001), BST_UNCHECKED);
            EXPECT_EQ(uitest::checkState(nested, 1002), BST_UNCHECKED);
            EXPECT_TRUE(nested.GetDlgItem(1111)->IsWindowEnabled());
            uitest::pressButton(nested, IDOK);
        });
        // OK with no choice saves 1, and the running window switches to the client layout as well.
        EXPECT_EQ(ini("SYSTEM", "APPMODE"), "1");
        EXPECT_EQ(dialog->getAppMode(), 1);
        EXPECT_TRUE(shown(1115));
        EXPECT_FALSE(shown(1058));
    });
}

TEST_F(SettingsCommandsTest, ForwardSettingsAreSavedAtOnceAndShowAgainAfterARestart)
{
    writeSettings({"SYSTEM/APPMODE=0"});
    run([&] {
        openWith(1058, [&](CDialog& nested) {
            EXPECT_EQ(textOf(nested, 1089), "127.0.0.1");
            EXPECT_EQ(uitest::checkState(nested, 1088), BST_CHECKED);
            EXPECT_EQ(textOf(nested, 1090), "2401");
            EXPECT_EQ(textOf(nested, 1084), "21");
            // Unchecking 1088 lets the host field 1089 take a typed host; after the restart, 1089
            // is found enabled.
            uitest::pressButton(nested, 1088);
            uitest::typeText(nested, 1089, "cvs.example");
            uitest::typeText(nested, 1090, "2402");
            uitest::typeText(nested, 1084, "2121");
            // This dialog confirms through 1098, not IDOK.
            uitest::pressButton(nested, 1098);
        });
        // Keys numbered from 1 (FOWERDHOST3) match getForwardHost and getForwardPort indexes from
        // 0 (2), so the third channel is index 2.
        EXPECT_EQ(ini("SERVER", "FOWERDHOST3"), "cvs.example");
        EXPECT_EQ(ini("SERVER", "FOWERDPORT3"), "2402");
        EXPECT_EQ(ini("SERVER", "FOWERDPORT1"), "2121");
        EXPECT_EQ(ini("SERVER", "FOWERDHOST1"), "127.0.0.1");
        // The main window's statics show the new host and ports at once, without a restart.
        EXPECT_EQ(text(1088), "cvs.example");
        EXPECT_EQ(text(1093), "2402");
        EXPECT_EQ(text(1096), "2121");
        EXPECT_EQ(dialog->getForwardPort(2), 2402);
        EXPECT_EQ(std::string(dialog->getForwardHost(2)), "cvs.example");
    });
    restart([&] {
        EXPECT_EQ(text(1088), "cvs.example");
        EXPECT_EQ(text(1093), "2402");
        EXPECT_EQ(text(1096), "2121");
        // The body only checks the fields; openWith then cancels, so this visit writes nothing.
        openWith(1058, [&](CDialog& nested) {
            EXPECT_EQ(textOf(nested, 1089), "cvs.example");
            EXPECT_EQ(uitest::checkState(nested, 1088), BST_UNCHECKED);
            EXPECT_TRUE(nested.GetDlgItem(1089)->IsWindowEnabled());
            EXPECT_EQ(textOf(nested, 1090), "2402");
            EXPECT_EQ(textOf(nested, 1084), "2121");
        });
    });
}

// One rule for port texts: leading zeros are taken in both dialogs, and the
// main window shows the number saved, not the text typed.
TEST_F(SettingsCommandsTest, PortTypedWithLeadingZerosShowsAsTheNumberSaved)
{
    struct Case {
        const char* what;
        int appMode;
        int button;
        int edit;
        const char* section;
        const char* key;
        int shownId;
    };
    // Both routes for a port text take the same "008090": through the forward settings edit, and
    // through the port dialog's edit.
    const Case cases[] = {
        {"forward settings", 0, 1058, 1090, "SERVER", "FOWERDPORT3", 1093},
        {"port dialog", 1, 1115, 1117, "CLIENT", "HTTPPORT", 1101},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeSettings({"SYSTEM/APPMODE=" + std::to_string(c.appMode)});
        run([&] {
            bool confirmed = false;
            openWith(c.button, [&](CDialog& nested) {
                // "008090" must be saved and shown as 8090; the leading zeros are dropped, not
                // kept as text.
                uitest::typeText(nested, c.edit, "008090");
                uitest::pressKey(nested, VK_RETURN);
                // IsEnding right after Enter tells an accepted text from a refused one, since a
                // refused dialog stays open.
                confirmed = nested.IsEnding() != FALSE;
            });
            EXPECT_TRUE(confirmed) << "the dialog refused 008090";
            EXPECT_EQ(ini(c.section, c.key), "8090");
            EXPECT_EQ(text(c.shownId), "8090");
        });
        // The main dialog is dropped between cases so the next writeSettings and run start over.
        dialog.reset();
        skype.reset();
    }
}

// Alt and a letter or digit in a field types nothing (none of the templates
// has a mnemonic): Enter then saves the field as it was.
TEST_F(SettingsCommandsTest, AltAndALetterInAFieldChangesNothingThatOkSaves)
{
    struct Case {
        const char* what;
        std::vector<std::string> settings;
        int button;
        int field;
        const char* keys; // each with Alt
        const char* section;
        const char* key;
        const char* saved;
    };
    // Each row pairs a field with its saved value and a string of keys; every key is pressed with
    // Alt and must leave the field as the file set it.
    const Case cases[] = {
        {"the auto-connect contact",
         {"SYSTEM/APPMODE=1", "CLIENT/AUTOCONNECT=1", "CLIENT/AUTOCONNECTUSER=bob"}, 1055, 1111, "ocas", "CLIENT",
         "AUTOCONNECTUSER", "bob"},
        {"a forward host", {"SYSTEM/APPMODE=0", "SERVER/FOWERDHOST2=web.example"}, 1058, 1086, "ox", "SERVER",
         "FOWERDHOST2", "web.example"},
        {"a forward port", {"SYSTEM/APPMODE=0", "SERVER/FOWERDPORT2=5"}, 1058, 1087, "xo1", "SERVER", "FOWERDPORT2",
         "5"},
        {"a local port", {"SYSTEM/APPMODE=1", "CLIENT/HTTPPORT=1808"}, 1115, 1117, "0ox", "CLIENT", "HTTPPORT",
         "1808"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeSettings(c.settings);
        run([&] {
            bool confirmed = false;
            openWith(c.button, [&](CDialog& nested) {
                // Focus is moved into the field first, so each Alt press is delivered while the
                // field has focus.
                nested.GotoDlgCtrl(nested.GetDlgItem(c.field));
                for (const char* k = c.keys; *k; ++k)
                    uitest::pressAltKey(nested, *k);
                // Neither the text nor the focus changes: the Alt presses neither typed into the
                // field nor jumped to another control.
                EXPECT_EQ(textOf(nested, c.field), c.saved);
                EXPECT_EQ(uitest::focusedId(nested), c.field);
                uitest::pressKey(nested, VK_RETURN);
                // Enter must still confirm; the file then holds the unchanged value.
                confirmed = nested.IsEnding() != FALSE;
            });
            EXPECT_TRUE(confirmed);
            EXPECT_EQ(ini(c.section, c.key), c.saved);
        });
        dialog.reset();
        skype.reset();
    }
}

// A host longer than the settings keep is refused in the dialog: the window
// and the file keep the old host instead of a cut one; 255 bytes pass whole.
TEST_F(SettingsCommandsTest, AForwardHostLongerThanTheSettingsKeepIsNotCutAndSaved)
{
    writeSettings({"SYSTEM/APPMODE=0", "SERVER/FOWERDHOST3=cvs.example"});
    run([&] {
        const std::string before = iniFile();
        const size_t boxesBefore = boxes->calls().size();
        openWith(1058, [&](CDialog& nested) {
            // 313 bytes is over the 255-byte limit that the message states. The dialog refuses it
            // and stays open, and openWith then cancels it.
            uitest::typeText(nested, 1089, std::string(313, 'h').c_str());
            uitest::pressButton(nested, 1098);
            EXPECT_FALSE(nested.IsEnding());
        });
        // Exactly one box, the CVS host message, comes from this attempt.
        ASSERT_EQ(boxes->calls().size(), boxesBefore + 1);
        EXPECT_EQ(boxes->calls().back().text, "CVS HOST名が長すぎます。(255バイト以内)");
        // The file is byte-identical and the host in memory is still the old one, so no cut
        // 255-byte prefix was kept anywhere.
        EXPECT_EQ(iniFile(), before);
        EXPECT_EQ(text(1088), "cvs.example");
        EXPECT_EQ(std::string(dialog->getForwardHost(2)), "cvs.example");

        // A host of exactly 255 bytes is accepted and saved whole, and is read back whole through
        // the 300-byte buffer.
        const std::string longest(255, 'h');
        openWith(1058, [&](CDialog& nested) {
            uitest::typeText(nested, 1089, longest.c_str());
            uitest::pressButton(nested, 1098);
        });
        EXPECT_EQ(ini("SERVER", "FOWERDHOST3"), longest);
        EXPECT_EQ(std::string(dialog->getForwardHost(2)), longest);
    });
}

TEST_F(SettingsCommandsTest, EachLocalPortIsSavedAtOnceAndShowsAgainAfterARestart)
{
    struct Case {
        int button;
        const char* key;
        int staticId;
        int port;
    };
    // Four buttons open the same port dialog, whose edit is 1117 in each; each saves to its own
    // CLIENT key and shows on its own static.
    const Case cases[] = {
        {1115, "HTTPPORT", 1101, 18080},
        {1116, "CVSPORT", 1102, 12401},
        {1042, "GENPORT1", 1119, 15900},
        {1044, "GENPORT2", 1120, 19023},
    };
    // All four ports start at 0, so any write to the wrong key shows up as a value other than "0".
    writeSettings({"SYSTEM/APPMODE=1", "CLIENT/HTTPPORT=0", "CLIENT/CVSPORT=0", "CLIENT/GENPORT1=0",
                   "CLIENT/GENPORT2=0"});
    run([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.key);
            openWith(c.button, [&](CDialog& nested) {
                // The dialog opens on 0 even though 0 would be refused on confirm.
                EXPECT_EQ(textOf(nested, 1117), "0");
                uitest::typeText(nested, 1117, std::to_string(c.port).c_str());
                uitest::pressButton(nested, IDOK);
            });
            EXPECT_EQ(ini("CLIENT", c.key), std::to_string(c.port));
            EXPECT_EQ(text(c.staticId), std::to_string(c.port));
            // The array is in order, so &other > &c picks the cases not yet visited; they must
            // still read "0", showing that each OK writes only its own key.
            for (const Case& other : cases) {
                if (&other > &c) {
                    EXPECT_EQ(ini("CLIENT", other.key), "0") << other.key;
                }
            }
        }
    });
    restart([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.key);
            // After the restart each static and each dialog's edit reads back its own port.
            EXPECT_EQ(text(c.staticId), std::to_string(c.port));
            openWith(c.button, [&](CDialog& nested) {
                EXPECT_EQ(textOf(nested, 1117), std::to_string(c.port));
            });
        }
    });
}

// A port the dialog refuses changes neither the window nor the file: the
// channel's message, and after Cancel the old port is shown and saved still.
TEST_F(SettingsCommandsTest, ARefusedLocalPortLeavesTheWindowAndTheFileAsTheyWere)
{
    struct Case {
        int button;
        const char* key;
        int staticId;
        const char* message;
    };
    const Case cases[] = {
        {1115, "HTTPPORT", 1101, "HTTP Portの設定範囲は不正です。(1～65535)"},
        {1116, "CVSPORT", 1102, "CVS Portの設定範囲は不正です。(1～65535)"},
        {1042, "GENPORT1", 1119, "ユーザ設定１ Portの設定範囲は不正です。(1～65535)"},
        {1044, "GENPORT2", 1120, "ユーザ設定２ Portの設定範囲は不正です。(1～65535)"},
    };
    // Distinct nonzero ports let each channel's static and key be checked on its own.
    writeSettings({"SYSTEM/APPMODE=1", "CLIENT/HTTPPORT=18080", "CLIENT/CVSPORT=12401", "CLIENT/GENPORT1=15900",
                   "CLIENT/GENPORT2=19023"});
    run([&] {
        // The file is read once, so all sixteen refusals together must leave it byte-identical.
        const std::string before = iniFile();
        for (const Case& c : cases) {
            // Out of range at both ends, not a number, and empty: each must be refused with that
            // channel's own message.
            for (const char* typed : {"0", "65536", "abc", ""}) {
                SCOPED_TRACE(std::string(c.key) + " typed \"" + typed + "\"");
                const std::string shownBefore = text(c.staticId);
                size_t boxesBefore = boxes->calls().size();
                openWith(c.button, [&](CDialog& nested) {
                    uitest::typeText(nested, 1117, typed);
                    uitest::pressButton(nested, IDOK);
                    // The dialog is still open after OK; openWith then cancels it, and that must
                    // change nothing either.
                    EXPECT_FALSE(nested.IsEnding());
                });
                ASSERT_EQ(boxes->calls().size(), boxesBefore + 1);
                EXPECT_EQ(boxes->calls().back().text, c.message);
                EXPECT_EQ(text(c.staticId), shownBefore);
                EXPECT_EQ(iniFile(), before);
            }
        }
    });
}

TEST_F(SettingsCommandsTest, CancelEscapeAndTheCloseBoxChangeAndWriteNothing)
{
    struct Case {
        int appMode;
        int button;
        std::function<void(CDialog&)> change;
        int shownId; // a static of the main dialog that a confirmed change would alter
    };
    // Each change would alter the file and shownId if it were confirmed; here every one is dropped
    // by one of the three ways out.
    const Case cases[] = {
        {0, 1055,
         [](CDialog& d) {
             uitest::pressButton(d, 1002);
             uitest::pressButton(d, 1128);
         },
         1063},
        {0, 1058,
         [](CDialog& d) {
             uitest::pressButton(d, 1082);
             uitest::typeText(d, 1083, "changed.example");
             uitest::typeText(d, 1084, "2121");
         },
         1086},
        {1, 1115, [](CDialog& d) { uitest::typeText(d, 1117, "18080"); }, 1101},
        {1, 1116, [](CDialog& d) { uitest::typeText(d, 1117, "18080"); }, 1102},
        {1, 1042, [](CDialog& d) { uitest::typeText(d, 1117, "18080"); }, 1119},
        {1, 1044, [](CDialog& d) { uitest::typeText(d, 1117, "18080"); }, 1120},
    };
    for (const Case& c : cases) {
        for (Way way : {CancelButton, EscapeKey, CloseBox}) {
            SCOPED_TRACE("button " + std::to_string(c.button) + " way " + std::to_string(way));
            // Each pass starts from a fresh main dialog and a freshly written file, so one pass
            // cannot leave changes for the next.
            dialog.reset();
            skype.reset();
            writeSettings({"SYSTEM/APPMODE=" + std::to_string(c.appMode)});
            run([&] {
                // The event log has written its own section by now.
                const std::string before = iniFile();
                const std::string shownBefore = text(c.shownId);
                // The 1096 static is checked in every case, including the ones whose change does
                // not touch forward ports.
                const std::string forwardPortBefore = text(1096);
                openWith(c.button, [&](CDialog& nested) {
                    c.change(nested);
                    leave(nested, way);
                    EXPECT_TRUE(nested.IsEnding());
                });
                EXPECT_EQ(iniFile(), before);
                EXPECT_EQ(text(c.shownId), shownBefore);
                EXPECT_EQ(text(1096), forwardPortBefore);
                // Only APPMODE is written, and getSoundMode reads 1 with these settings; after
                // leaving, the in-memory modes must still match what was loaded.
                EXPECT_EQ(dialog->getAppMode(), c.appMode);
                EXPECT_EQ(dialog->getSoundMode(), 1);
            });
        }
    }
}

// A settings dialog opened before the streams came up and confirmed after:
// the window and the file keep what the running channels use, and the
// message line says why.
struct StreamsCameUpCase {
    const char* name;
    int appMode;
    int button;
    // The lambda confirms the dialog itself, so the test only checks that the dialog ended and
    // what it left behind.
    std::function<void(CDialog&)> change; // ends with the dialog's OK
};

// gtest prints each parameter through this, so failures show the case name.
void PrintTo(const StreamsCameUpCase& c, std::ostream* os) { *os << c.name; }

class StreamsCameUpTest : public SettingsCommandsTest, public testing::WithParamInterface<StreamsCameUpCase> {};

TEST_P(StreamsCameUpTest, ConfirmingChangesNothing)
{
    const StreamsCameUpCase& c = GetParam();
    writeSettings({"SYSTEM/APPMODE=" + std::to_string(c.appMode), "SYSTEM/ENABLEUSER=1", "SYSTEM/SOUNDMODE=1",
                   "CLIENT/HTTPPORT=8081", "SERVER/FOWERDPORT2=8080"});
    // The settings, without the event log's own section.
    auto settingsFile = [&] {
        std::string file = iniFile();
        return file.substr(0, file.find("[LOG]"));
    };
    run([&] {
        // The main dialog is attached and knows bob before streams can be reported for him.
        attach();
        setContacts("bob");
        std::string before = settingsFile();
        Strings shownBefore = {text(1101), text(1092), text(1063), text(1026)};
        openWith(c.button, [&](CDialog& nested) {
            // The streams come up while the nested dialog is already open, so the dialog was
            // entered before the lock and is confirmed after it.
            appNotify(1, "STREAMS bob:1");
            // Without the lock, the rest of this case would not test a confirm made after the
            // streams came up.
            ASSERT_FALSE(enabled(c.button)) << "the streams lock the button";
            c.change(nested);
            EXPECT_TRUE(nested.IsEnding());
        });
        EXPECT_EQ(settingsFile(), before);
        EXPECT_EQ((Strings{text(1101), text(1092), text(1063), text(1026)}), shownBefore);
        EXPECT_EQ(text(1012), "接続中は設定を変更できません。切断してから設定してください");
        EXPECT_EQ(dialog->getLocalPort(1), 8081);
        EXPECT_EQ(dialog->getForwardPort(1), 8080);
        EXPECT_EQ(dialog->getAppMode(), c.appMode);

        // Once the streams are gone the same change goes through.
        appNotify(1, "STREAMS");
        openWith(c.button, [&](CDialog& nested) { c.change(nested); });
        EXPECT_NE(settingsFile(), before);
    });
}

// The name generator returns p.param.name, so each name must be a valid test name; this is why
// they use underscores.
INSTANTIATE_TEST_SUITE_P(
    Dialogs, StreamsCameUpTest,
    testing::Values(
        StreamsCameUpCase{"local_port", 1, 1115,
                          [](CDialog& d) {
                              uitest::typeText(d, 1117, "8082");
                              uitest::pressButton(d, IDOK);
                          }},
        StreamsCameUpCase{"forward_settings", 0, 1058,
                          [](CDialog& d) {
                              uitest::typeText(d, 1087, "8090");
                              uitest::pressButton(d, 1098);
                          }},
        StreamsCameUpCase{"system_settings", 0, 1055,
                          [](CDialog& d) {
                              uitest::pressButton(d, 1002); // the client application
                              uitest::pressButton(d, IDOK);
                          }}),
    [](const testing::TestParamInfo<StreamsCameUpCase>& p) { return p.param.name; });

// Each settings dialog is owned by the main window, lies over it and has only
// a close box; the main window keeps its minimise box.
TEST_F(SettingsCommandsTest, SettingsDialogsAreOwnedByTheMainWindowAndLieOverIt)
{
    for (int mode : {0, 1}) {
        SCOPED_TRACE("APPMODE " + std::to_string(mode));
        writeSettings({"SYSTEM/APPMODE=" + std::to_string(mode)});
        // A main dialog left from the previous mode is dropped, so run builds one from the newly
        // written APPMODE.
        if (dialog)
            dialog.reset();
        run([&] {
            uitest::WindowFrame main = uitest::frameOf(*dialog);
            EXPECT_EQ(main.owner, nullptr);
            EXPECT_TRUE(main.minimizeBox);
            // 1055 is shown in both layouts, 1058 only in mode 0 and 1115 only in mode 1.
            std::vector<int> buttons = mode == 0 ? std::vector<int>{1055, 1058} : std::vector<int>{1055, 1115};
            for (int button : buttons) {
                SCOPED_TRACE("button " + std::to_string(button));
                openWith(button, [&](CDialog& nested) {
                    uitest::WindowFrame f = uitest::frameOf(nested);
                    EXPECT_EQ(f.owner, dialog->GetSafeHwnd());
                    EXPECT_FALSE(f.minimizeBox);
                    EXPECT_FALSE(f.maximizeBox);
                    EXPECT_TRUE(f.closeBox);
                    // Its middle is the middle of the main window (both lie on the screen).
                    int cx = (f.geometry.left + f.geometry.right) / 2;
                    int cy = (f.geometry.top + f.geometry.bottom) / 2;
                    EXPECT_GT(cx, main.geometry.left);
                    EXPECT_LT(cx, main.geometry.right);
                    EXPECT_GT(cy, main.geometry.top);
                    EXPECT_LT(cy, main.geometry.bottom);
                    // The horizontal centres may differ by at most 2 pixels; for example, a main
                    // window from 100 to 500 (centre 300) and a nested centre of 301 differ by 1.
                    // The vertical centre is only checked to lie inside the main window.
                    EXPECT_LE(std::abs(cx - (main.geometry.left + main.geometry.right) / 2), 2);
                });
            }
        });
    }
}

// Each channel's enable box: a click is in the ini file at once and is what
// the models read through isPortEnabled; a second click takes it back.
TEST_F(SettingsCommandsTest, EachChannelBoxIsSavedAtOnceAndReadByTheModels)
{
    struct Case {
        int box;
        int channel;
        const char* key;
    };
    // The key number is the channel plus one: box 1003 is channel 0 and ENABLEPORT1, and box 1010
    // is channel 4 and ENABLEPORT5.
    const Case cases[] = {
        {1003, 0, "ENABLEPORT1"}, {1005, 1, "ENABLEPORT2"}, {1007, 2, "ENABLEPORT3"},
        {1009, 3, "ENABLEPORT4"}, {1010, 4, "ENABLEPORT5"},
    };
    writeSettings({"SYSTEM/APPMODE=1"});
    run([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.key);
            // With only APPMODE written, every channel starts enabled, both on screen and through
            // isPortEnabled.
            EXPECT_EQ(checked(c.box), BST_CHECKED);
            EXPECT_EQ(dialog->isPortEnabled(c.channel), 1);
            ASSERT_TRUE(uitest::pressButton(*dialog, c.box));
            EXPECT_EQ(checked(c.box), BST_UNCHECKED);
            EXPECT_EQ(ini("SYSTEM", c.key), "0");
            EXPECT_EQ(dialog->isPortEnabled(c.channel), 0);
            // Later boxes are still enabled, so each click changes only its own channel.
            for (const Case& other : cases)
                if (&other > &c) {
                    EXPECT_EQ(dialog->isPortEnabled(other.channel), 1) << other.key;
                }
        }
    });
    restart([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.key);
            // After the restart the cleared boxes read back unchecked; a second click enables the
            // channel again and writes "1" at once.
            EXPECT_EQ(checked(c.box), BST_UNCHECKED);
            EXPECT_EQ(dialog->isPortEnabled(c.channel), 0);
            ASSERT_TRUE(uitest::pressButton(*dialog, c.box));
            EXPECT_EQ(ini("SYSTEM", c.key), "1");
            EXPECT_EQ(dialog->isPortEnabled(c.channel), 1);
        }
    });
}
