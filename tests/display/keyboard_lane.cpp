// The main dialog on a real display, for the keyboard lane: runs it (its
// settings dialogs opened by the keys the lane script sends through the X
// server) and says, one line each time it changes, which control has the
// focus: "focus <dialog template> <control id> <check>", the check being the
// control's BM_GETCHECK (0 for controls that have none); "text <dialog
// template> <control id> <text>" each time the focused control's text
// changes; "shell <operation> <file>" for each ShellExecute (recorded, no
// browser is started). Runs until a file "end" appears in the program
// directory.
#include "app/resources/resources.h"
#include "app/zorvanefortcpdlg.h"
#include "platform/fileapi.h"
#include "platform/trace.h"
#include "platform/ui/afxwin.h"
#include "platform/ui/uitest.h"

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

CZorvaneForTcpDlg* mainDialog = nullptr;
std::string lastFocus;
std::string lastText;
uitest::ShellRecorder* shell = nullptr;
size_t shellSaid = 0;
int waitedTicks = 0;

void say(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void watchFocus(HWND, UINT, UINT_PTR timer, DWORD)
{
    if (std::filesystem::exists("end")) {
        KillTimer(nullptr, timer);
        mainDialog->EndDialog(IDCANCEL);
        return;
    }
    std::string now = "none";
    std::string text = "none";
    if (CWnd* focus = CWnd::GetFocus()) {
        auto* dialog = dynamic_cast<CDialog*>(focus->GetParent());
        std::string where = std::to_string(dialog ? dialog->GetTemplateId() : 0) + " " +
                            std::to_string(focus->GetDlgCtrlID());
        now = where + " " + std::to_string(focus->SendMessage(BM_GETCHECK));
        std::string value;
        focus->GetWindowText(value);
        text = where + " " + value;
    }
    if (now != lastFocus) {
        lastFocus = now;
        say("focus " + now);
    }
    if (text != lastText) {
        lastText = text;
        say("text " + text);
    }
    for (; shellSaid < shell->calls().size(); ++shellSaid)
        say("shell " + shell->calls()[shellSaid].operation + " " + shell->calls()[shellSaid].file);
}

// Waits up to 5 s for the Skype client's contact list, then watches the focus.
void waitForContacts(HWND, UINT, UINT_PTR timer, DWORD)
{
    QK_SKYPEMODEL* model = mainDialog->hub.skypeModel;
    if ((model == nullptr || model->userList.empty()) && ++waitedTicks < 50)
        return;
    KillTimer(nullptr, timer);
    say("contacts " + std::to_string(model ? model->userList.size() : 0));
    SetTimer(nullptr, 0, 20, watchFocus);
}

} // namespace

int main(int argc, char** argv)
{
    setTraceEnabled(false);
    setModuleFileName(argv[0]);
    AfxSetResourceModule(programResources());
    InitPlatformGui(argc, argv);
    say(std::string("display ") + AfxGetDisplayPlatform());

    uitest::ShellRecorder shellCalls;
    shell = &shellCalls;
    CZorvaneForTcpDlg dialog;
    mainDialog = &dialog;
    uitest::onNextModal([](CDialog&) { SetTimer(nullptr, 0, 100, waitForContacts); });
    dialog.DoModal();
    say("end");
    return 0;
}
