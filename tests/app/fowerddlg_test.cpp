// The forward settings dialog (134), offscreen: rows, the localhost boxes,
// the port check with its messages and focus, and the ways out.
#include "app/fowerddlg.h"
#include "modalrun.h"

#include "platform/ui/uitest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Drives the forward settings dialog offscreen through runModal. rows pairs each of the five
// channels' localhost box, host edit and port edit ids with pointers to the dialog's host and port
// members and its port-range message, so one loop covers every row. fill writes the members before
// the dialog opens. The body types into the edits and presses 1098, which ends with IDOK, and the
// members are read back after runModal returns. Between them the tests pin down the localhost
// boxes at opening, the port and host-length checks with their boxes, focus and order, Enter, the
// three ways to cancel and the Tab order.
struct RowIds {
    int check;
    int host;
    int port;
    std::string CFowerdDlg::*hostMember;
    std::string CFowerdDlg::*portMember;
    const char* message;
};

// Row order FTP, HTTP, CVS, Gen1, Gen2.
const RowIds rows[5] = {
    {1082, 1083, 1084, &CFowerdDlg::hostFtp, &CFowerdDlg::portFtp, "FTP Portの設定範囲は不正です。(1～65535)"},
    {1085, 1086, 1087, &CFowerdDlg::hostHttp, &CFowerdDlg::portHttp, "HTTP Portの設定範囲は不正です。(1～65535)"},
    {1088, 1089, 1090, &CFowerdDlg::hostCvs, &CFowerdDlg::portCvs, "CVS Portの設定範囲は不正です。(1～65535)"},
    {1091, 1092, 1093, &CFowerdDlg::hostGen1, &CFowerdDlg::portGen1,
     "ユーザ設定１ Portの設定範囲は不正です。(1～65535)"},
    {1094, 1095, 1096, &CFowerdDlg::hostGen2, &CFowerdDlg::portGen2,
     "ユーザ設定２ Portの設定範囲は不正です。(1～65535)"},
};

// hosts and ports must each have at least five entries, taken in row order.
void fill(CFowerdDlg& dialog, const std::vector<std::string>& hosts, const std::vector<std::string>& ports)
{
    for (int r = 0; r < 5; ++r) {
        dialog.*rows[r].hostMember = hosts[r];
        dialog.*rows[r].portMember = ports[r];
    }
}

std::string text(CWnd& dialog, int id)
{
    std::string value;
    dialog.GetDlgItemText(id, value);
    return value;
}

// IsWindowEnabled returns a BOOL, compared with FALSE to get a bool.
bool enabled(CWnd& dialog, int id) { return dialog.GetDlgItem(id)->IsWindowEnabled() != FALSE; }

// All five are in range, so only the row a case changes can be refused.
const std::vector<std::string> validPorts = {"21", "80", "2401", "5900", "9023"};

} // namespace

TEST(ForwardDialog, ShowsEachChannelInItsRowAndHandsBackWhatWasTyped)
{
    CFowerdDlg dialog;
    // No host here is the loopback address, so every box opens unchecked and every host edit
    // enabled.
    fill(dialog, {"ftp.example", "web.example", "cvs.example", "vnc.example", "gen.example"}, validPorts);
    INT_PTR result = runModal(dialog, [&] {
        for (int r = 0; r < 5; ++r) {
            EXPECT_EQ(text(dialog, rows[r].host), dialog.*rows[r].hostMember) << "row " << r + 1;
            EXPECT_EQ(text(dialog, rows[r].port), validPorts[r]) << "row " << r + 1;
            EXPECT_EQ(uitest::checkState(dialog, rows[r].check), BST_UNCHECKED);
            EXPECT_TRUE(enabled(dialog, rows[r].host));
        }
        for (int r = 0; r < 5; ++r) {
            uitest::typeText(dialog, rows[r].host, ("h" + std::to_string(r)).c_str());
            uitest::typeText(dialog, rows[r].port, std::to_string(1000 + r).c_str());
        }
        // 1098 is the dialog's OK; the typed values replace the ones filled in.
        uitest::pressButton(dialog, 1098);
    });
    EXPECT_EQ(result, IDOK);
    for (int r = 0; r < 5; ++r) {
        EXPECT_EQ(dialog.*rows[r].hostMember, "h" + std::to_string(r));
        EXPECT_EQ(dialog.*rows[r].portMember, std::to_string(1000 + r));
    }
}

TEST(ForwardDialog, OnlyTheExactLoopbackAddressOpensWithItsLocalhostBoxChecked)
{
    const std::vector<std::string> hosts = {"127.0.0.1", "localhost", "127.0.0.01", "127.0.0.1 ", "127.0.0.1"};
    const bool expected[5] = {true, false, false, false, true};
    CFowerdDlg dialog;
    fill(dialog, hosts, validPorts);
    INT_PTR result = runModal(dialog, [&] {
        for (int r = 0; r < 5; ++r) {
            SCOPED_TRACE("row " + std::to_string(r + 1) + " host \"" + hosts[r] + "\"");
            EXPECT_EQ(uitest::checkState(dialog, rows[r].check), expected[r] ? BST_CHECKED : BST_UNCHECKED);
            EXPECT_EQ(enabled(dialog, rows[r].host), !expected[r]);
            EXPECT_EQ(text(dialog, rows[r].host), hosts[r]);
        }
        uitest::pressButton(dialog, 1098);
    });
    EXPECT_EQ(result, IDOK);
    // The localhost flags mirror the boxes at OK: rows 1 and 5 only.
    EXPECT_EQ(dialog.localhostFtp, 1);
    EXPECT_EQ(dialog.localhostHttp, 0);
    EXPECT_EQ(dialog.localhostCvs, 0);
    EXPECT_EQ(dialog.localhostGen1, 0);
    EXPECT_EQ(dialog.localhostGen2, 1);
    for (int r = 0; r < 5; ++r)
        EXPECT_EQ(dialog.*rows[r].hostMember, hosts[r]);
}

TEST(ForwardDialog, LocalhostBoxWritesTheLoopbackAddressAndClearingItLeavesTheText)
{
    for (int r = 0; r < 5; ++r) {
        SCOPED_TRACE("row " + std::to_string(r + 1));
        CFowerdDlg dialog;
        fill(dialog, {"a.example", "b.example", "c.example", "d.example", "e.example"}, validPorts);
        const std::string before = dialog.*rows[r].hostMember;
        INT_PTR result = runModal(dialog, [&] {
            // Ticking the box writes the loopback address into its own row's host and disables
            // that edit alone.
            ASSERT_TRUE(uitest::pressButton(dialog, rows[r].check));
            EXPECT_EQ(text(dialog, rows[r].host), "127.0.0.1");
            EXPECT_FALSE(enabled(dialog, rows[r].host));
            for (int other = 0; other < 5; ++other) {
                if (other != r) {
                    EXPECT_TRUE(enabled(dialog, rows[other].host)) << "row " << other + 1;
                }
            }
            // Unticking re-enables the edit but keeps the loopback text, which OK then hands back.
            ASSERT_TRUE(uitest::pressButton(dialog, rows[r].check));
            EXPECT_TRUE(enabled(dialog, rows[r].host));
            EXPECT_EQ(text(dialog, rows[r].host), "127.0.0.1");
            uitest::pressButton(dialog, 1098);
        });
        EXPECT_EQ(result, IDOK);
        // The filled host was not the loopback, so the handed-back address can only have come from
        // the box.
        EXPECT_NE(before, "127.0.0.1");
        EXPECT_EQ(dialog.*rows[r].hostMember, "127.0.0.1");
    }
}

TEST(ForwardDialog, PortTextsOutsideOneTo65535AreRefusedInEveryRow)
{
    struct Case {
        std::string port;
        bool accepted;
        std::string handedBack; // the number, without leading zeros
    };
    // Leading zeros are accepted as the port dialog accepts them.
    const Case cases[] = {
        {"0", false, ""},
        {"65536", false, ""},
        {"-5", false, ""},
        {"abc", false, ""},
        {"", false, ""},
        {"80x", false, ""},
        {"70000", false, ""},
        {std::string(70, '9'), false, ""},
        {"4294967376", false, ""},
        {"000065536", false, ""},
        {"1", true, "1"},
        {"65535", true, "65535"},
        {"08080", true, "8080"},
        {"008090", true, "8090"},
        {"000008080", true, "8080"},
        {std::string(70, '0') + "8080", true, "8080"},
    };
    for (const Case& c : cases) {
        for (int r = 0; r < 5; ++r) {
            SCOPED_TRACE(std::string("port \"") + c.port + "\" in row " + std::to_string(r + 1));
            // A recorder per case and row, so each run counts only its own boxes.
            uitest::MessageBoxRecorder boxes;
            CFowerdDlg dialog;
            std::vector<std::string> ports = validPorts;
            // Only row r gets the port under test; the others keep valid ports.
            ports[r] = c.port;
            fill(dialog, {"h1", "h2", "h3", "h4", "h5"}, ports);
            INT_PTR result = runModal(dialog, [&] { uitest::pressButton(dialog, 1098); });
            if (c.accepted) {
                EXPECT_EQ(result, IDOK);
                EXPECT_TRUE(boxes.calls().empty());
                // The number comes back without its leading zeros: "08080" becomes "8080".
                EXPECT_EQ(dialog.*rows[r].portMember, c.handedBack);
            } else {
                EXPECT_EQ(result, stayedOpen);
                ASSERT_EQ(boxes.calls().size(), 1u);
                EXPECT_EQ(boxes.calls()[0].text, rows[r].message);
                EXPECT_EQ(boxes.calls()[0].caption, "確認");
                EXPECT_EQ(boxes.calls()[0].type & 0xF, MB_OK);
            }
        }
    }
}

// The settings keep 255 bytes of a host: a longer one is refused in its
// row, with the focus on it, rather than cut without a word.
TEST(ForwardDialog, HostsLongerThanTheSettingsKeepAreRefusedInEveryRow)
{
    const char* const hostMessages[5] = {
        "FTP HOST名が長すぎます。(255バイト以内)",
        "HTTP HOST名が長すぎます。(255バイト以内)",
        "CVS HOST名が長すぎます。(255バイト以内)",
        "ユーザ設定１ HOST名が長すぎます。(255バイト以内)",
        "ユーザ設定２ HOST名が長すぎます。(255バイト以内)",
    };
    // 85 three-byte characters make 255 bytes, the longest host kept.
    std::string japanese85;
    for (int i = 0; i < 85; ++i)
        japanese85 += "あ"; // three bytes each: 255 bytes
    struct Case {
        std::string host;
        bool accepted;
    };
    // The limit counts bytes, not characters: 85 such characters pass, but one more ASCII letter
    // (256 bytes) is refused.
    const Case cases[] = {
        {std::string(255, 'a'), true},
        {japanese85, true},
        {std::string(256, 'a'), false},
        {std::string(313, 'h'), false},
        {japanese85 + "a", false},
        {std::string(1000, 'x'), false},
    };
    for (const Case& c : cases) {
        for (int r = 0; r < 5; ++r) {
            SCOPED_TRACE("host of " + std::to_string(c.host.size()) + " bytes in row " + std::to_string(r + 1));
            uitest::MessageBoxRecorder boxes;
            CFowerdDlg dialog;
            fill(dialog, {"h1", "h2", "h3", "h4", "h5"}, validPorts);
            int focusAfter = 0;
            INT_PTR result = runModal(dialog, [&] {
                uitest::typeText(dialog, rows[r].host, c.host.c_str());
                uitest::pressButton(dialog, 1098);
                // Read after OK so a refusal can be seen moving the focus to the long host's edit.
                focusAfter = uitest::focusedId(dialog);
                // A refused host stays in its edit as typed.
                EXPECT_EQ(text(dialog, rows[r].host), c.host);
            });
            if (c.accepted) {
                EXPECT_EQ(result, IDOK);
                EXPECT_TRUE(boxes.calls().empty());
                EXPECT_EQ(dialog.*rows[r].hostMember, c.host);
            } else {
                EXPECT_EQ(result, stayedOpen);
                ASSERT_EQ(boxes.calls().size(), 1u);
                EXPECT_EQ(boxes.calls()[0].text, hostMessages[r]);
                EXPECT_EQ(boxes.calls()[0].caption, "確認");
                EXPECT_EQ(boxes.calls()[0].type & 0xF, static_cast<UINT>(MB_OK));
                EXPECT_EQ(focusAfter, rows[r].host);
                // A refused OK leaves the member as filled.
                EXPECT_EQ(dialog.*rows[r].hostMember, "h" + std::to_string(r + 1));
            }
        }
    }
}

// A row with a long host and a bad port gets both boxes, host first; the
// rows stay in order.
TEST(ForwardDialog, LongHostsAndBadPortsAreRefusedRowByRow)
{
    uitest::MessageBoxRecorder boxes;
    CFowerdDlg dialog;
    // HTTP has a 300-byte host and port 0, Gen1 a 256-byte host, Gen2 port "x": four boxes, HTTP
    // host then HTTP port, then Gen1 host, then Gen2 port.
    fill(dialog, {"h1", std::string(300, 'b'), "h3", std::string(256, 'd'), "h5"}, {"21", "0", "2401", "5900", "x"});
    INT_PTR result = runModal(dialog, [&] {
        uitest::pressButton(dialog, 1098);
        // The focus ends on the port edit of the last bad row.
        EXPECT_EQ(uitest::focusedId(dialog), rows[4].port);
    });
    EXPECT_EQ(result, stayedOpen);
    ASSERT_EQ(boxes.calls().size(), 4u);
    EXPECT_EQ(boxes.calls()[0].text, "HTTP HOST名が長すぎます。(255バイト以内)");
    EXPECT_EQ(boxes.calls()[1].text, rows[1].message);
    EXPECT_EQ(boxes.calls()[2].text, "ユーザ設定１ HOST名が長すぎます。(255バイト以内)");
    EXPECT_EQ(boxes.calls()[3].text, rows[4].message);
}

TEST(ForwardDialog, ThreeBadRowsGiveThreeBoxesInRowOrderAndTheFocusEndsOnTheLast)
{
    uitest::MessageBoxRecorder boxes;
    CFowerdDlg dialog;
    // Bad ports in FTP, HTTP and Gen1; CVS and Gen2 are valid.
    fill(dialog, {"h1", "h2", "h3", "h4", "h5"}, {"0", "70000", "2401", "x", "9023"});
    std::vector<int> focusAtBox;
    // Records the focus when each box appears, to show in what order boxes and focus moves come.
    boxes.onShow([&](const uitest::MessageBoxCall&) { focusAtBox.push_back(uitest::focusedId(dialog)); });
    INT_PTR result = runModal(dialog, [&] {
        uitest::pressButton(dialog, 1098);
        // 1093 is Gen1's port, the last bad row's.
        EXPECT_EQ(uitest::focusedId(dialog), 1093);
        // Mended, the dialog ends with the typed values.
        uitest::typeText(dialog, 1084, "2121");
        uitest::typeText(dialog, 1087, "8080");
        uitest::typeText(dialog, 1093, "5901");
        uitest::pressButton(dialog, 1098);
    });
    EXPECT_EQ(result, IDOK);
    ASSERT_EQ(boxes.calls().size(), 3u);
    EXPECT_EQ(boxes.calls()[0].text, rows[0].message);
    EXPECT_EQ(boxes.calls()[1].text, rows[1].message);
    EXPECT_EQ(boxes.calls()[2].text, rows[3].message);
    // Each box comes before its row's port edit takes the focus.
    ASSERT_EQ(focusAtBox.size(), 3u);
    // While the second box shows, the focus is on FTP's port, set after the first box; the first
    // entry is not checked.
    EXPECT_EQ(focusAtBox[1], 1084);
    EXPECT_EQ(focusAtBox[2], 1087);
    EXPECT_EQ(dialog.portFtp, "2121");
    EXPECT_EQ(dialog.portHttp, "8080");
    EXPECT_EQ(dialog.portGen1, "5901");
}

TEST(ForwardDialog, EnterRunsThePortCheck)
{
    uitest::MessageBoxRecorder boxes;
    CFowerdDlg dialog;
    // Only Gen2's port is bad, so a single box shows that Enter ran the check.
    fill(dialog, {"h1", "h2", "h3", "h4", "h5"}, {"21", "80", "2401", "5900", "0"});
    INT_PTR result = runModal(dialog, [&] {
        uitest::pressKey(dialog, VK_RETURN);
    });
    EXPECT_EQ(result, stayedOpen);
    ASSERT_EQ(boxes.calls().size(), 1u);
    EXPECT_EQ(boxes.calls()[0].text, rows[4].message);
}

TEST(ForwardDialog, CancelEscapeAndTheCloseBoxHandNothingBack)
{
    enum Way { CancelButton, EscapeKey, CloseBox };
    for (Way way : {CancelButton, EscapeKey, CloseBox}) {
        SCOPED_TRACE("way " + std::to_string(way));
        CFowerdDlg dialog;
        fill(dialog, {"h1", "h2", "h3", "h4", "h5"}, validPorts);
        INT_PTR result = runModal(dialog, [&] {
            uitest::typeText(dialog, 1083, "changed.example");
            uitest::typeText(dialog, 1084, "2121");
            if (way == CancelButton)
                uitest::pressButton(dialog, IDCANCEL);
            else if (way == EscapeKey)
                uitest::pressKey(dialog, VK_ESCAPE);
            else
                uitest::pressCloseBox(dialog);
        });
        // Every way out drops the typed host and port and leaves the filled members.
        EXPECT_EQ(result, IDCANCEL);
        EXPECT_EQ(dialog.hostFtp, "h1");
        EXPECT_EQ(dialog.portFtp, "21");
        EXPECT_EQ(dialog.hostHttp, "h2");
    }
}

TEST(ForwardDialog, TabGoesThroughTheRowsInOrder)
{
    CFowerdDlg dialog;
    fill(dialog, {"h1", "h2", "h3", "h4", "h5"}, validPorts);
    // Each row gives box, host, port in turn, then 1098 and 2, wrapping back to 1082 after 17
    // presses.
    const std::vector<int> expected = {1082, 1083, 1084, 1085, 1086, 1087, 1088, 1089, 1090, 1091,
                                       1092, 1093, 1094, 1095, 1096, 1098, 2,    1082};
    std::vector<int> seen;
    runModal(dialog, [&] {
        seen.push_back(uitest::focusedId(dialog));
        for (size_t i = 1; i < expected.size(); ++i) {
            uitest::pressKey(dialog, VK_TAB);
            seen.push_back(uitest::focusedId(dialog));
        }
    });
    EXPECT_EQ(seen, expected);
}

// A row whose host is 127.0.0.1 opens with its host edit disabled: Tab goes
// from its localhost box to its port; unticking the box makes the host a
// stop again.
TEST(ForwardDialog, TabPassesTheDisabledHostOfALocalhostRow)
{
    CFowerdDlg dialog;
    // The HTTP row holds the loopback address, so its host edit 1086 opens disabled.
    fill(dialog, {"h1", "127.0.0.1", "h3", "h4", "h5"}, validPorts);
    std::vector<int> seen;
    runModal(dialog, [&] {
        dialog.GotoDlgCtrl(dialog.GetDlgItem(1085));
        seen.push_back(uitest::focusedId(dialog));
        // Tab from HTTP's box skips the disabled 1086 and lands on its port 1087; Shift+Tab goes
        // back to the box.
        uitest::pressKey(dialog, VK_TAB);
        seen.push_back(uitest::focusedId(dialog));
        uitest::pressKey(dialog, VK_TAB, true);
        seen.push_back(uitest::focusedId(dialog));
        // Space unticks the focused box, enabling 1086 so the next Tab stops on it.
        uitest::pressKey(dialog, VK_SPACE);
        uitest::pressKey(dialog, VK_TAB);
        seen.push_back(uitest::focusedId(dialog));
    });
    EXPECT_EQ(seen, (std::vector<int>{1085, 1087, 1085, 1086}));
}
