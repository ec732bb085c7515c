// The main dialog's layout by mode, accept-condition texts, colours, the log
// fold, the hidden start, and what it says about its files.
#include "maindialog_fixture.h"

#include "foundation/eventlog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

struct AcceptCase {
    const char* name;
    int appMode;
    int acceptMode;
    int autoConnect;
    const char* text;
};

class AcceptConditionTest : public MainDialogTest, public testing::WithParamInterface<AcceptCase> {};

TEST_P(AcceptConditionTest, TextFollowsTheSettings)
{
    const AcceptCase& c = GetParam();
    writeSettings({"SYSTEM/APPMODE=" + std::to_string(c.appMode),
                   "SYSTEM/ENABLEUSER=" + std::to_string(c.acceptMode),
                   "CLIENT/AUTOCONNECT=" + std::to_string(c.autoConnect)});
    run([&] { EXPECT_EQ(text(1026), c.text); });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AcceptConditionTest,
    testing::Values(AcceptCase{"server_selected", 0, 0, 1, "選択表示中ユーザの接続受付可"},
                    AcceptCase{"server_any_contact", 0, 1, 0, "コンタクトリストのユーザからの接続受付可"},
                    AcceptCase{"server_accept_mode_2", 0, 2, 0, "コンタクトリストのユーザからの接続受付可"},
                    AcceptCase{"client_auto", 1, 0, 1, "自動接続モード:1分毎に接続操作を行います"},
                    AcceptCase{"client_manual", 1, 1, 0, "手動接続モード:接続ボタンで接続してください"},
                    AcceptCase{"client_auto_2_is_manual", 1, 0, 2, "手動接続モード:接続ボタンで接続してください"},
                    AcceptCase{"mode_2_counts_as_client", 2, 0, 1, "自動接続モード:1分毎に接続操作を行います"}),
    [](const testing::TestParamInfo<AcceptCase>& p) { return p.param.name; });

struct ModeCase {
    const char* name;
    int appMode;
    const char* modeText;
    bool client;
};

class ModeLayoutTest : public MainDialogTest, public testing::WithParamInterface<ModeCase> {};

TEST_P(ModeLayoutTest, ControlsOfTheMode)
{
    const ModeCase& c = GetParam();
    writeSettings({"SYSTEM/APPMODE=" + std::to_string(c.appMode)});
    run([&] {
        EXPECT_EQ(text(1063), c.modeText);
        for (int id : {1058, 1086, 1087, 1088, 1089, 1090, 1092, 1093, 1094, 1095, 1096})
            EXPECT_EQ(shown(id), !c.client) << "forward control " << id;
        for (int id : {1100, 1101, 1102, 1119, 1120, 1115, 1116, 1042, 1044, 1103, 1032, 1043, 1034,
                       1036, 1038, 1040})
            EXPECT_EQ(shown(id), c.client) << "client control " << id;
        for (int id : {1045, 1033, 1047, 1048, 1035, 1049, 1037, 1050, 1039, 1051, 1041, 1052})
            EXPECT_TRUE(shown(id)) << "C and P lamps " << id;
        for (int id = 1122; id <= 1126; ++id)
            EXPECT_FALSE(shown(id)) << "traffic " << id << " without a stream";
    });
}

INSTANTIATE_TEST_SUITE_P(Modes, ModeLayoutTest,
                         testing::Values(ModeCase{"server", 0, "Sever Application 動作選択", false},
                                         ModeCase{"client", 1, "Client Application 動作選択", true}),
                         [](const testing::TestParamInfo<ModeCase>& p) { return p.param.name; });

struct FoldCase {
    const char* name;
    int appMode;
    bool startsFolded;
};

class LogFoldTest : public MainDialogTest, public testing::WithParamInterface<FoldCase> {};

TEST_P(LogFoldTest, FoldsBy183PixelsAndBack)
{
    const FoldCase& c = GetParam();
    writeSettings({"SYSTEM/APPMODE=" + std::to_string(c.appMode)});
    run([&] {
        const int full = dialog->savedWindowRect.bottom - dialog->savedWindowRect.top;
        const int folded = full - 183;
        EXPECT_EQ(windowHeight(), c.startsFolded ? folded : full);
        EXPECT_EQ(text(1114), c.startsFolded ? "↓LOG表示" : "↑LOG表示");
        ASSERT_TRUE(uitest::pressButton(*dialog, 1114));
        EXPECT_EQ(windowHeight(), c.startsFolded ? full : folded);
        EXPECT_EQ(text(1114), c.startsFolded ? "↑LOG表示" : "↓LOG表示");
        ASSERT_TRUE(uitest::pressButton(*dialog, 1114));
        EXPECT_EQ(windowHeight(), c.startsFolded ? folded : full);
        EXPECT_EQ(text(1114), c.startsFolded ? "↓LOG表示" : "↑LOG表示");
    });
}

INSTANTIATE_TEST_SUITE_P(Modes, LogFoldTest,
                         testing::Values(FoldCase{"server_starts_unfolded", 0, false},
                                         FoldCase{"client_starts_folded", 1, true}),
                         [](const testing::TestParamInfo<FoldCase>& p) { return p.param.name; });

TEST_F(MainDialogTest, HiddenStartStaysHiddenThroughTheLoopAndAFold)
{
    writeSettings({"SYSTEM/OPENWINDOW=1"});
    run([&] {
        EXPECT_FALSE(dialog->IsWindowVisible()) << "after the modal loop's first showing";
        ASSERT_TRUE(dialog->GetDlgItem(1114) != nullptr);
        dialog->OnBnClickedLogToggle();
        EXPECT_FALSE(dialog->IsWindowVisible()) << "after a fold";
        dialog->OnBnClickedLogToggle();
        EXPECT_FALSE(dialog->IsWindowVisible()) << "after an unfold";
        ASSERT_TRUE(uitest::clickTray(dialog->GetSafeHwnd(), 0, uitest::TrayClick::Double));
        pumpUntil([&] { return dialog->IsWindowVisible() != 0; }, 2000);
        EXPECT_TRUE(dialog->IsWindowVisible()) << "a double click on the icon shows it";
        dialog->OnCancel();
        EXPECT_FALSE(dialog->IsWindowVisible());
        EXPECT_TRUE(dialog->IsModalRunning()) << "cancel only hides";
    });
}

TEST_F(MainDialogTest, InformationFieldsAreLightYellowOnThePaleDialog)
{
    run([&] {
        const COLORREF light = RGB(255, 255, 180);
        const COLORREF pale = RGB(240, 240, 220);
        EXPECT_EQ(uitest::colorsOf(*dialog, 0).background, pale);
        for (int id : {1006, 1012, 1025, 1026, 1063, 1064, 1065, 1066, 1086, 1090, 1092, 1096, 1100,
                       1102, 1119, 1120})
            EXPECT_EQ(uitest::colorsOf(*dialog, id).background, light) << id;
        for (int id : {1122, 1003, 1103})
            EXPECT_EQ(uitest::colorsOf(*dialog, id).background, pale) << id;
    });
}

TEST_F(MainDialogTest, MissingSettingsFileGivesOneLogLine)
{
    std::filesystem::remove(dir / "ZorvaneForTcp.ini");
    run([&] {
        int lines = 0;
        for (int i = 0; i < dialog->logList.GetCount(); ++i) {
            std::string line;
            dialog->logList.GetText(i, line);
            if (line.find("既定値で動作します") != std::string::npos)
                ++lines;
        }
        EXPECT_EQ(lines, 1);
        EXPECT_EQ(dialog->getAppMode(), 0);
        EXPECT_EQ(dialog->getHttpPort(), 80);
    });
}

TEST_F(MainDialogTest, SettingsFilePresentGivesNoDefaultsLine)
{
    run([&] {
        for (int i = 0; i < dialog->logList.GetCount(); ++i) {
            std::string line;
            dialog->logList.GetText(i, line);
            EXPECT_EQ(line.find("既定値"), std::string::npos) << line;
        }
    });
}

TEST_F(MainDialogTest, UnwritableLogFileGivesAMessageLine)
{
    std::filesystem::create_directory(dir / "LOG0.log"); // cannot be opened as a file
    run([&] { EXPECT_EQ(text(1012), std::string("ログファイルLOG0.logに書き込めません: ") + std::strerror(EISDIR)); });
}

// Group boxes lie beneath every control they overlap, in every template: the
// main window, the system, forward and port settings and the about box.
TEST(DialogTemplates, GroupBoxesLieBeneathTheControlsTheyOverlap)
{
    for (UINT templateId : {102u, 129u, 134u, 138u, 100u}) {
        SCOPED_TRACE("dialog " + std::to_string(templateId));
        CDialog plain(templateId, nullptr);
        ASSERT_TRUE(plain.Create(templateId, nullptr));
        std::vector<uitest::StackedControl> order = uitest::stackingOrder(plain);
        size_t groupBoxes = 0;
        size_t overlaps = 0;
        for (size_t g = 0; g < order.size(); ++g) {
            if (!order[g].groupBox)
                continue;
            ++groupBoxes;
            for (size_t c = 0; c < order.size(); ++c) {
                const RECT& a = order[g].rect;
                const RECT& b = order[c].rect;
                bool overlap = !order[c].groupBox && a.left < b.right && b.left < a.right && a.top < b.bottom &&
                               b.top < a.bottom;
                if (!overlap)
                    continue;
                ++overlaps;
                EXPECT_GT(c, g) << "control " << order[c].id << " lies beneath a group box";
            }
        }
        if (templateId != 100u) {
            EXPECT_GT(groupBoxes, 0u);
            EXPECT_GT(overlaps, 0u);
        }
        plain.DestroyWindow();
    }
}

// The enable boxes are given less room than the toolkit's mark (設定２ 10 x 8,
// 設定４ 8 x 9 units): each mark is whole, ticked or not.
TEST_F(MainDialogTest, EnableBoxesShowTheirWholeMark)
{
    writeSettings({"SYSTEM/APPMODE=1"});
    run([&] {
        for (int id : {1003, 1005, 1007, 1009, 1010}) {
            for (int check : {BST_UNCHECKED, BST_CHECKED}) {
                static_cast<CButton*>(dialog->GetDlgItem(id))->SetCheck(check);
                std::string what = "box " + std::to_string(id) + (check ? " ticked" : " clear");
                uitest::MarkSeen mark = uitest::markAsSeen(uitest::renderControl(*dialog, id));
                ASSERT_TRUE(mark.found) << what;
                int height = mark.bottom - mark.top + 1;
                int width = mark.right - mark.left + 1;
                EXPECT_GE(height, 5) << what;
                EXPECT_GE(mark.onRight, height - 2) << what << ": the right edge is cut";
                EXPECT_GE(mark.onBottom, width - 2) << what << ": the bottom edge is cut";
                EXPECT_GE(mark.onLeft, height - 2) << what;
                EXPECT_GE(mark.onTop, width - 2) << what;
            }
        }
    });
}

// The streams coming up disable the buttons and boxes, the one with the
// focus among them: the focus goes on to a control a user works, never to
// the read-only message line with its text selected.
TEST_F(MainDialogTest, TheFocusDoesNotFallToTheMessageLineWhenTheStreamsComeUp)
{
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode == 1 ? "client application" : "server application");
        writeSettings({"SYSTEM/APPMODE=" + std::to_string(mode), "SYSTEM/ENABLEUSER=1"});
        run([&] {
            attach();
            setContacts("bob");
            EXPECT_EQ(uitest::focusedId(*dialog), mode == 1 ? 1003 : 1058);
            dialog->SetDlgItemText(1012, "bobへのSKYPE STREAM接続操作を行いました");
            appNotify(1, "STREAMS bob:1");
            ASSERT_FALSE(enabled(1003));
            int focus = uitest::focusedId(*dialog);
            EXPECT_NE(focus, 1012);
            EXPECT_NE(focus, 1006);
            EXPECT_TRUE(focus == 0 || enabled(focus)) << "focus on " << focus;
            EXPECT_EQ(uitest::selectedText(*dialog, 1012), "");
        });
        dialog.reset();
        skype.reset();
    }
}

// The event-log list in both applications: the thumbs are where the view is.
TEST_F(MainDialogTest, LogListBarsShowTheirThumbWhereTheViewIs)
{
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode == 1 ? "client application" : "server application");
        writeSettings({"SYSTEM/APPMODE=" + std::to_string(mode)});
        run([&] {
            if (mode == 1)
                uitest::pressButton(*dialog, 1114); // unfold the log area
            for (int i = 0; i < 60; ++i)
                dialog->notifyLogLine(("2026/01/01 00:00:00:EV:line " + std::to_string(i) + " " + std::string(120, 'x')).c_str());
            for (bool vertical : {true, false}) {
                uitest::ScrollBarView bar = uitest::scrollBar(*dialog, 1057, vertical);
                ASSERT_LT(bar.minimum, bar.maximum);
                for (bool atEnd : {false, true}) {
                    SCOPED_TRACE(std::string(vertical ? "vertical" : "horizontal") + (atEnd ? " at the end" : " at the start"));
                    uitest::scrollTo(*dialog, 1057, vertical, atEnd ? bar.maximum : bar.minimum);
                    uitest::ThumbSeen thumb = uitest::thumbAsSeen(uitest::scrollBar(*dialog, 1057, vertical).picture, vertical);
                    ASSERT_TRUE(thumb.found);
                    EXPECT_EQ(thumb.runs, 1);
                    if (atEnd)
                        EXPECT_GE(thumb.end, thumb.trackEnd - 2);
                    else
                        EXPECT_LE(thumb.start, thumb.trackStart + 2);
                    int middle = (thumb.start + thumb.end) / 2;
                    EXPECT_EQ(middle > (thumb.trackStart + thumb.trackEnd) / 2, atEnd);
                }
            }
        });
        dialog.reset();
    }
}

namespace {

struct MainTabCase {
    const char* name;
    int mode;
    std::vector<int> stops;         // at the start, round to the first again
    std::vector<int> stopsToggled;  // after 1114 was pressed with the keyboard
};

class MainTabTest : public MainDialogTest, public testing::WithParamInterface<MainTabCase> {};

// Tab goes through the buttons, boxes, fields and the log list of the
// window in template order, those of the other application (hidden) and
// the log list while the window is folded (below its lower edge) passed;
// Shift+Tab goes the same way back.
TEST_P(MainTabTest, TabFollowsTheTemplateAndPassesWhatCannotBeSeen)
{
    const MainTabCase& c = GetParam();
    writeSettings({"SYSTEM/APPMODE=" + std::to_string(c.mode)});
    auto walk = [&](size_t presses, bool shift) {
        std::vector<int> seen{uitest::focusedId(*dialog)};
        for (size_t i = 0; i < presses; ++i) {
            uitest::pressKey(*dialog, VK_TAB, shift);
            seen.push_back(uitest::focusedId(*dialog));
        }
        return seen;
    };
    run([&] {
        attach();
        setContacts("bob");
        EXPECT_EQ(walk(c.stops.size() - 1, false), c.stops);
        EXPECT_EQ(walk(c.stops.size() - 1, true), std::vector<int>(c.stops.rbegin(), c.stops.rend()));
        while (uitest::focusedId(*dialog) != 1114 && uitest::focusedId(*dialog) != 0)
            uitest::pressKey(*dialog, VK_TAB);
        int height = windowHeight();
        uitest::pressKey(*dialog, VK_SPACE);
        EXPECT_NE(windowHeight(), height) << "the log area was toggled";
        EXPECT_EQ(uitest::focusedId(*dialog), 1114);
        std::vector<int> from1114 = walk(c.stopsToggled.size() - 1, false);
        std::vector<int> expected(c.stopsToggled);
        // The walk after the toggle starts at 1114: the expected round, rotated.
        auto at = std::find(expected.begin(), expected.end() - 1, 1114);
        std::vector<int> rotated(at, expected.end() - 1);
        rotated.insert(rotated.end(), expected.begin(), at + 1);
        EXPECT_EQ(from1114, rotated);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Modes, MainTabTest,
    testing::Values(
        MainTabCase{"server_unfolded_then_folded", 0,
                    {1058, 1003, 1005, 1007, 1009, 1010, 1012, 1055, 1000, 1023, 1006, 1024, 1114, 1057, 1058},
                    {1058, 1003, 1005, 1007, 1009, 1010, 1012, 1055, 1000, 1023, 1006, 1024, 1114, 1058}},
        MainTabCase{"client_folded_then_unfolded", 1,
                    {1003, 1005, 1115, 1007, 1116, 1009, 1042, 1010, 1044, 1012, 1055, 1000, 1023, 1006, 1024, 1114,
                     1003},
                    {1003, 1005, 1115, 1007, 1116, 1009, 1042, 1010, 1044, 1012, 1055, 1000, 1023, 1006, 1024, 1114,
                     1057, 1003}}),
    [](const testing::TestParamInfo<MainTabCase>& p) { return std::string(p.param.name); });

} // namespace
