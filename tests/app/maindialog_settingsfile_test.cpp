// The settings file as the main window meets it: one that cannot be written,
// one that is no settings file.
#include "maindialog_fixture.h"

#include "platform/ini.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include <sys/stat.h>

namespace {

std::vector<std::string> logLines(CZorvaneForTcpDlg& dialog)
{
    std::vector<std::string> lines;
    for (int i = 0; i < dialog.logList.GetCount(); ++i) {
        std::string line;
        dialog.logList.GetText(i, line);
        lines.push_back(line);
    }
    return lines;
}

size_t linesWith(CZorvaneForTcpDlg& dialog, const std::string& text)
{
    size_t n = 0;
    for (const std::string& line : logLines(dialog))
        n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
}

// A change through each of the main window's settings commands.
struct ChangeCase {
    const char* name;
    std::function<void(CZorvaneForTcpDlg&)> change;
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

void confirmNext(CZorvaneForTcpDlg& dialog, WPARAM button)
{
    uitest::onNextModal([](CDialog& open) { open.EndDialog(IDOK); });
    dialog.SendMessage(WM_COMMAND, button, 0);
}

class UnsavedSettingTest : public MainDialogTest, public testing::WithParamInterface<ChangeCase> {};

} // namespace

// The file cannot be written: each change says so, in the message line and
// the event log, with the system's reason; the file keeps what it held.
TEST_P(UnsavedSettingTest, EachChangeSaysWhy)
{
    writeSettings({"SYSTEM/ENABLEUSER=1"});
    const std::filesystem::path ini = dir / "ZorvaneForTcp.ini";
    ASSERT_EQ(chmod(ini.c_str(), 0444), 0); // read-only, for root too
    const std::string before = readFile(ini);
    const std::string reason = std::strerror(EACCES);
    run([&] {
        for (int round = 1; round <= 2; ++round) {
            SCOPED_TRACE(round);
            dialog->SendMessage(WM_TIMER, 1, 0);
            GetParam().change(*dialog);
            EXPECT_EQ(text(1012), "設定ファイルZorvaneForTcp.iniに書き込めません: " + reason);
            EXPECT_EQ(linesWith(*dialog, ":ER:設定ファイル" + ini.string() + "に書き込めません: " + reason),
                      static_cast<size_t>(round))
                << "said at every change";
        }
    });
    EXPECT_EQ(readFile(ini), before);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, UnsavedSettingTest,
    testing::Values(ChangeCase{"channel_box", [](CZorvaneForTcpDlg& d) { uitest::pressButton(d, 1007); }},
                    ChangeCase{"port_dialog", [](CZorvaneForTcpDlg& d) { confirmNext(d, 1116); }},
                    ChangeCase{"forward_settings", [](CZorvaneForTcpDlg& d) { confirmNext(d, 1058); }},
                    ChangeCase{"system_settings", [](CZorvaneForTcpDlg& d) { confirmNext(d, 1055); }}),
    [](const testing::TestParamInfo<ChangeCase>& p) { return p.param.name; });

TEST_F(MainDialogTest, SavedSettingSaysNothing)
{
    run([&] {
        uitest::pressButton(*dialog, 1007);
        EXPECT_EQ(text(1012), "");
        EXPECT_EQ(linesWith(*dialog, "書き込めません"), 0u);
    });
}

// A file that is no settings file (junk, or sections of no use) is said as a
// missing one, gives the defaults and stays as it is, through the run and
// its end, until a setting is saved.
struct DamagedCase {
    const char* name;
    std::string content;
};

void PrintTo(const DamagedCase& c, std::ostream* os) { *os << c.name; }

std::string junk(size_t size)
{
    std::mt19937 random(25);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random() & 0xff);
    for (size_t i = 0; i < bytes.size(); ++i)
        if (bytes[i] == '[')
            bytes[i] = ']'; // no section header by chance
    return bytes;
}

class DamagedSettingsTest : public MainDialogTest, public testing::WithParamInterface<DamagedCase> {};

TEST_P(DamagedSettingsTest, SaidAsMissingAndKeptUntilASettingIsSaved)
{
    const std::filesystem::path ini = dir / "ZorvaneForTcp.ini";
    std::ofstream(ini, std::ios::binary) << GetParam().content;
    run([&] {
        EXPECT_EQ(linesWith(*dialog, "設定ファイル" + ini.string() + "がありません。既定値で動作します"), 1u);
        EXPECT_EQ(dialog->getAppMode(), 0);
        EXPECT_EQ(dialog->getHttpPort(), 80);
    });
    dialog.reset(); // the end: the event log's closing line
    skype.reset();
    EXPECT_EQ(readFile(ini), GetParam().content) << "the file stays as it was";
    run([&] {
        EXPECT_EQ(linesWith(*dialog, "既定値で動作します"), 2u) << "the first run's line read back, and said again";
        uitest::pressButton(*dialog, 1007);
    });
    char value[16];
    GetPrivateProfileStringA("SYSTEM", "ENABLEPORT3", "", value, sizeof value, ini.c_str());
    EXPECT_STREQ(value, "0") << "a setting saved";
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedSettingsTest,
                         testing::Values(DamagedCase{"binary_junk", junk(4096)},
                                         DamagedCase{"unknown_sections_only", "[OTHER]\nAPPMODE=1\n"}),
                         [](const testing::TestParamInfo<DamagedCase>& p) { return p.param.name; });
