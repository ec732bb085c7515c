// The port setting dialog (138), offscreen: the position shown at opening,
// typed texts, the arrows, and the ways out.
#include "app/portsettingdlg.h"
#include "modalrun.h"

#include "platform/ui/uitest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Reads a control's text into a std::string, so expectations can compare it directly with
// std::to_string results and literals.
std::string text(CWnd& dialog, int id)
{
    std::string value;
    dialog.GetDlgItemText(id, value);
    return value;
}

} // namespace

TEST(PortDialog, OpensWithThePortAsAPlainNumberInTheEdit)
{
    // 1 and 65535 are the two ends that the refusal test's messages name as the range, and 80 is a
    // typical port; each must show as bare decimal digits, with no separators and no padding.
    for (int port : {1, 80, 65535}) {
        SCOPED_TRACE(port);
        CPortSettingDlg dialog;
        dialog.port = port;
        // The body runs while the dialog's modal loop is live; the OK press ends the loop, and
        // runModal hands back the code the dialog ended with, which is checked below.
        INT_PTR result = runModal(dialog, [&] {
            EXPECT_EQ(text(dialog, 1117), std::to_string(port));
            // Focus starts in the edit, so a user can type over the port at once.
            EXPECT_EQ(uitest::focusedId(dialog), 1117);
            uitest::pressButton(dialog, IDOK);
        });
        EXPECT_EQ(result, IDOK);
        // Confirming an untouched edit must give back the same number the dialog opened with, at
        // both ends of the range too.
        EXPECT_EQ(dialog.port, port);
    }
}

TEST(PortDialog, HandsBackTheTypedPortOrTheOneReachedWithTheArrows)
{
    struct Case {
        int opened;
        // Each count is pressed one key at a time; for example, -3 means three VK_DOWN presses and
        // no VK_UP press.
        int arrowsUp; // negative: down
        const char* typed; // nullptr: nothing typed
        int expected;
    };
    // The long zero-padded text shows that digit count alone is not a reason to refuse: it parses
    // to 18081. 65535 with one up press stays at 65535. 0 with one up press gives 1, and 8080 with
    // -3 gives 8077.
    const Case cases[] = {
        {8080, 0, "1", 1},
        {8080, 0, "65535", 65535},
        {8080, 0, "1234", 1234},
        {8080, 0, "0000000000000000000000000000000000000000000000000000000000000000000018081", 18081},
        {8080, 2, nullptr, 8082},
        {8080, -3, nullptr, 8077},
        {65535, 1, nullptr, 65535},
        {0, 1, nullptr, 1},
    };
    for (const Case& c : cases) {
        // The trace names the case's opened port, arrows and typed text, so a failure inside the
        // loop points at one row.
        SCOPED_TRACE("opened " + std::to_string(c.opened) + ", arrows " + std::to_string(c.arrowsUp) +
                     ", typed " + (c.typed ? std::string("\"") + c.typed + "\"" : std::string("nothing")));
        // The recorder collects every message box shown while it lives; an accepted port must show
        // none.
        uitest::MessageBoxRecorder boxes;
        CPortSettingDlg dialog;
        dialog.port = c.opened;
        INT_PTR result = runModal(dialog, [&] {
            for (int i = 0; i < c.arrowsUp; ++i)
                uitest::pressKey(dialog, VK_UP);
            for (int i = 0; i < -c.arrowsUp; ++i)
                uitest::pressKey(dialog, VK_DOWN);
            // The edit is checked only after arrows alone, because in the other rows the typed
            // text replaces what the arrows put there.
            if (c.arrowsUp != 0 && c.typed == nullptr) {
                EXPECT_EQ(text(dialog, 1117), std::to_string(c.expected));
            }
            if (c.typed != nullptr)
                uitest::typeText(dialog, 1117, c.typed);
            // Enter confirms through the default button, just as pressing OK does.
            uitest::pressKey(dialog, VK_RETURN);
        });
        EXPECT_EQ(result, IDOK);
        EXPECT_TRUE(boxes.calls().empty());
        // The dialog's port now holds the parsed number, not the text; the padded row gives 18081.
        EXPECT_EQ(dialog.port, c.expected);
    }
}

// What the forward settings refuse is refused here too, with the channel's
// own message, and the dialog stays open on the edit; the port stays.
TEST(PortDialog, TextsThatAreNoPortAreRefusedAndTheDialogStaysOpen)
{
    struct Case {
        int opened;
        int arrowsUp;
        const char* typed; // nullptr: nothing typed
    };
    // Each row must be refused: trailing letters ("80x") are not cut off, "-1" is not taken as a
    // large unsigned value, and an empty text is not read as 0. The last two rows show that the
    // arrows, or the opening value alone, can reach 0, and that 0 is refused on confirm too.
    const Case cases[] = {
        {8080, 0, "0"},
        {8080, 0, "65536"},
        {8080, 0, "99999"},
        {8080, 0, "abc"},
        {8080, 0, "-5"},
        {8080, 0, "-1"},
        {8080, 0, ""},
        {8080, 0, "123456789012345678901234567890"},
        {8080, 0, "4294967297"}, // would wrap to 1 in 32 bits
        {8080, 0, "80x"},
        {8080, 2, "abc"},
        {1, -1, nullptr}, // the arrows reach 0
        {0, 0, nullptr},  // a port of 0 from the ini file, confirmed as it is
    };
    // messages[channel] is the text expected for channel; the loop below runs channels 1 to 4, so
    // messages[0] and messages[4] are not compared here.
    const char* const messages[5] = {
        "FTP Portの設定範囲は不正です。(1～65535)",
        "HTTP Portの設定範囲は不正です。(1～65535)",
        "CVS Portの設定範囲は不正です。(1～65535)",
        "ユーザ設定１ Portの設定範囲は不正です。(1～65535)",
        "ユーザ設定２ Portの設定範囲は不正です。(1～65535)",
    };
    for (const Case& c : cases) {
        for (int channel = 1; channel <= 4; ++channel) {
            SCOPED_TRACE("channel " + std::to_string(channel) + ", opened " + std::to_string(c.opened) +
                         ", arrows " + std::to_string(c.arrowsUp) + ", typed " +
                         (c.typed ? std::string("\"") + c.typed + "\"" : std::string("nothing")));
            uitest::MessageBoxRecorder boxes;
            CPortSettingDlg dialog;
            dialog.port = c.opened;
            dialog.channel = channel;
            std::string shown;
            // The HWND exists only while the modal loop runs, so it is read inside the body; every
            // recorded box must be owned by it.
            HWND window = nullptr;
            INT_PTR result = runModal(dialog, [&] {
                window = dialog.GetSafeHwnd();
                for (int i = 0; i < c.arrowsUp; ++i)
                    uitest::pressKey(dialog, VK_UP);
                for (int i = 0; i < -c.arrowsUp; ++i)
                    uitest::pressKey(dialog, VK_DOWN);
                if (c.typed != nullptr)
                    uitest::typeText(dialog, 1117, c.typed);
                // The text is recorded before Enter so the edit can be checked afterwards: a
                // refused text is kept as typed, not cleared or put back to the port.
                shown = text(dialog, 1117);
                uitest::pressKey(dialog, VK_RETURN);
                // After the refusal, focus is back on the edit, ready for a new try.
                EXPECT_EQ(uitest::focusedId(dialog), 1117);
                EXPECT_EQ(text(dialog, 1117), shown);
                // Still open: OK asks again, Cancel ends it.
                uitest::pressButton(dialog, IDOK);
                // Cancel is what ends the loop, so the result must be IDCANCEL.
                uitest::pressButton(dialog, IDCANCEL);
            });
            EXPECT_EQ(result, IDCANCEL);
            // The port still holds the value the dialog opened with, even for rows whose arrows
            // moved the edit.
            EXPECT_EQ(dialog.port, c.opened);
            // ASSERT stops this case before the loop below can read calls that were never made.
            ASSERT_EQ(boxes.calls().size(), 2u);
            for (const uitest::MessageBoxCall& call : boxes.calls()) {
                EXPECT_EQ(call.text, messages[channel]);
                EXPECT_EQ(call.caption, "確認");
                // Only the low four bits, the button set, are compared, and MB_OK is 0 there; icon
                // or modality flags in the other bits do not matter.
                EXPECT_EQ(call.type & 0xF, static_cast<UINT>(MB_OK));
                EXPECT_EQ(call.owner, window);
            }
        }
    }
}

TEST(PortDialog, CancelEscapeAndTheCloseBoxKeepThePort)
{
    enum Way { CancelButton, EscapeKey, CloseBox };
    for (Way way : {CancelButton, EscapeKey, CloseBox}) {
        SCOPED_TRACE("way " + std::to_string(way));
        CPortSettingDlg dialog;
        dialog.port = 2401;
        INT_PTR result = runModal(dialog, [&] {
            // A typed change and then an arrow change are both pending when the dialog is left;
            // every way out must drop both.
            uitest::typeText(dialog, 1117, "2402");
            uitest::pressKey(dialog, VK_UP);
            if (way == CancelButton)
                uitest::pressButton(dialog, IDCANCEL);
            else if (way == EscapeKey)
                uitest::pressKey(dialog, VK_ESCAPE);
            else
                uitest::pressCloseBox(dialog);
        });
        EXPECT_EQ(result, IDCANCEL);
        // Neither 2402 nor the value the arrow reached, 2403, gets into port.
        EXPECT_EQ(dialog.port, 2401);
    }
}

// Tab goes from the port edit to OK and Cancel and round; the up-down
// control is no stop, and the edit comes back with its number selected.
TEST(PortDialog, TabGoesFromThePortToOkAndCancel)
{
    CPortSettingDlg dialog;
    dialog.port = 8080;
    std::vector<int> seen;
    std::string selected;
    runModal(dialog, [&] {
        seen.push_back(uitest::focusedId(dialog));
        // Three Tab presses from the edit must visit 1 (IDOK), then 2 (IDCANCEL), then come back
        // to 1117, with no stop between them.
        for (int i = 0; i < 3; ++i) {
            uitest::pressKey(dialog, VK_TAB);
            seen.push_back(uitest::focusedId(dialog));
        }
        // The selection is read after the round, so it shows what Tab leaves selected on coming
        // back to the edit.
        selected = uitest::selectedText(dialog, 1117);
    });
    EXPECT_EQ(seen, (std::vector<int>{1117, 1, 2, 1117}));
    EXPECT_EQ(selected, "8080");
}
