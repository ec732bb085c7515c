// The version text of this executable's own version resource ("1, 2; 3, 4")
// in the footer, the start line of the event log and the about box.
#include "app/aboutdlg.h"
#include "app/versiontext.h"
#include "maindialog_fixture.h"

#include <gtest/gtest.h>

TEST(VersionText, ReadFromTheProgramsOwnFile)
{
    // Comparing with the literal checks the prefix and all four numbers from the program's version
    // resource.
    EXPECT_STREQ(getVersionText(), "Ver.:1, 2; 3, 4");
    // With two const char* arguments, EXPECT_EQ compares addresses, so this holds only if each
    // call returns the same buffer.
    EXPECT_EQ(getVersionText(), getVersionText()) << "the same storage every time";
}

TEST_F(MainDialogTest, VersionInFooterStartLineAndAboutBox)
{
    // The shown form differs from getVersionText(): each ", " appears as "- " and "; " as ". ".
    const std::string shown = "Ver.:1- 2. 3- 4";
    run([&] {
        EXPECT_EQ(text(1066), shown + "  Powered by Tessivarnel");
        std::string last;
        // The newest line in the log list must be the start line, so nothing may be logged between
        // start-up and this check.
        dialog->logList.GetText(dialog->logList.GetCount() - 1, last);
        EXPECT_TRUE(last.ends_with(":EV:ZorvaneForTCP " + shown)) << last;

        CMenu* systemMenu = dialog->GetSystemMenu(FALSE);
        ASSERT_NE(systemMenu, nullptr);
        int count = static_cast<int>(systemMenu->GetMenuItemCount());
        ASSERT_GE(count, 2);
        // ID 0 is how the menu reports the separator. The last item carries command 0x10, which
        // the loop below sends to open the about box.
        EXPECT_EQ(systemMenu->GetMenuItemID(count - 2), 0u) << "a separator";
        EXPECT_EQ(systemMenu->GetMenuItemID(count - 1), 0x10u);
        std::string entry;
        systemMenu->GetMenuString(count - 1, entry, MF_BYPOSITION);
        EXPECT_EQ(entry, "zorvaneForTcp のﾊﾞｰｼﾞｮﾝ情報(&A)...");

        // Two rounds show that the about box opens again after closing and shows the same text and
        // link each time.
        for (int round = 0; round < 2; ++round) {
            std::string aboutText;
            uitest::ShellRecorder shell;
            // The callback runs inside the about box's modal loop, so by the time SendMessage
            // returns the text has been read and the link clicked.
            uitest::onNextModal([&](CDialog& about) {
                about.GetDlgItemText(1099, aboutText);
                EXPECT_TRUE(uitest::clickLink(about, 1129));
                about.EndDialog(IDOK);
            });
            dialog->SendMessage(WM_SYSCOMMAND, 0x10, 0);
            EXPECT_EQ(aboutText, "ZorvaneForTCP " + shown) << "round " << round;
            // A fresh recorder each round means the link's call is the only one counted.
            ASSERT_EQ(shell.calls().size(), 1u);
            EXPECT_EQ(shell.calls()[0].operation, "open");
            EXPECT_EQ(shell.calls()[0].file, homePageAddress);
        }
    });
}

// The keyboard alone: Tab from OK to the link, then Enter or Space opens the
// home page as a click does, and the about box stays open.
TEST_F(MainDialogTest, TheAboutBoxsLinkOpensOnEnterAndSpace)
{
    run([&] {
        for (UINT key : {VK_RETURN, VK_SPACE}) {
            SCOPED_TRACE(key == VK_RETURN ? "Enter" : "Space");
            uitest::ShellRecorder shell;
            bool stayed = false;
            uitest::onNextModal([&](CDialog& about) {
                EXPECT_EQ(uitest::focusedId(about), IDOK);
                uitest::pressKey(about, VK_TAB);
                EXPECT_EQ(uitest::focusedId(about), 1129);
                uitest::pressKey(about, key);
                // Read before EndDialog below, which would make IsEnding true whatever the key
                // did.
                stayed = !about.IsEnding();
                about.EndDialog(IDCANCEL);
            });
            dialog->SendMessage(WM_SYSCOMMAND, 0x10, 0);
            EXPECT_TRUE(stayed);
            ASSERT_EQ(shell.calls().size(), 1u);
            EXPECT_EQ(shell.calls()[0].operation, "open");
            EXPECT_EQ(shell.calls()[0].file, homePageAddress);
        }
    });
}
