#include "app/fowerddlg.h"

#include "app/settingsinput.h"

#include <string>

namespace {
const char* const localhostAddress = "127.0.0.1";
} // namespace

// The ids run check, host, port for each channel; channel 0-4 picks the row's text in
// hostLengthMessage and portRangeMessage.
const CFowerdDlg::Row CFowerdDlg::rows[5] = {
    {1082, 1083, 1084, &CFowerdDlg::localhostFtp, &CFowerdDlg::hostFtp, 0},
    {1085, 1086, 1087, &CFowerdDlg::localhostHttp, &CFowerdDlg::hostHttp, 1},
    {1088, 1089, 1090, &CFowerdDlg::localhostCvs, &CFowerdDlg::hostCvs, 2},
    {1091, 1092, 1093, &CFowerdDlg::localhostGen1, &CFowerdDlg::hostGen1, 3},
    {1094, 1095, 1096, &CFowerdDlg::localhostGen2, &CFowerdDlg::hostGen2, 4},
};

CFowerdDlg::CFowerdDlg()
    : CDialog(134, nullptr),
      localhostCvs(0),
      localhostFtp(0),
      localhostGen1(0),
      localhostGen2(0),
      localhostHttp(0)
{
}

CFowerdDlg::~CFowerdDlg() = default;

void CFowerdDlg::DoDataExchange(CDataExchange* dx)
{
    CDialog::DoDataExchange(dx);
    DDX_Check(dx, 1088, localhostCvs);
    DDX_Check(dx, 1082, localhostFtp);
    DDX_Check(dx, 1091, localhostGen1);
    DDX_Check(dx, 1094, localhostGen2);
    DDX_Check(dx, 1085, localhostHttp);
    DDX_Text(dx, 1089, hostCvs);
    DDX_Text(dx, 1090, portCvs);
    DDX_Text(dx, 1083, hostFtp);
    DDX_Text(dx, 1084, portFtp);
    DDX_Text(dx, 1092, hostGen1);
    DDX_Text(dx, 1093, portGen1);
    DDX_Text(dx, 1095, hostGen2);
    DDX_Text(dx, 1096, portGen2);
    DDX_Text(dx, 1086, hostHttp);
    DDX_Text(dx, 1087, portHttp);
}

BOOL CFowerdDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    for (const Row& row : rows) {
        if (this->*row.host == localhostAddress) {
            // The flags start at 0, so only this sets a check; UpdateData(FALSE) below then shows
            // it together with the caller's texts.
            this->*row.flag = 1;
            if (CWnd* host = GetDlgItem(row.hostId))
                host->EnableWindow(FALSE);
        }
    }
    UpdateData(FALSE);
    return TRUE;
}

BOOL CFowerdDlg::OnCommand(WPARAM wParam, LPARAM lParam)
{
    if (HIWORD(wParam) == BN_CLICKED) {
        switch (LOWORD(wParam)) {
        case 1082: OnLocalhostFtpClicked(); return TRUE;
        case 1085: OnLocalhostHttpClicked(); return TRUE;
        case 1088: OnLocalhostCvsClicked(); return TRUE;
        case 1091: OnLocalhostGen1Clicked(); return TRUE;
        case 1094: OnLocalhostGen2Clicked(); return TRUE;
        // A click on 1098 runs the checks; clicks on any other button go to CDialog.
        case 1098: OnOkClicked(); return TRUE;
        default: break;
        }
    }
    return CDialog::OnCommand(wParam, lParam);
}

void CFowerdDlg::OnLocalhostFtpClicked() { localhostClicked(rows[0]); }
void CFowerdDlg::OnLocalhostHttpClicked() { localhostClicked(rows[1]); }
void CFowerdDlg::OnLocalhostCvsClicked() { localhostClicked(rows[2]); }
void CFowerdDlg::OnLocalhostGen1Clicked() { localhostClicked(rows[3]); }
void CFowerdDlg::OnLocalhostGen2Clicked() { localhostClicked(rows[4]); }

void CFowerdDlg::localhostClicked(const Row& row)
{
    UpdateData(TRUE);
    CWnd* host = GetDlgItem(row.hostId);
    if (host == nullptr)
        return;
    // Unchecking only unlocks the edit; the address stays in it until the user edits it.
    if (this->*row.flag == 1) {
        host->SetWindowText(localhostAddress);
        host->EnableWindow(FALSE);
    } else {
        host->EnableWindow(TRUE);
    }
}

void CFowerdDlg::OnOkClicked()
{
    bool allValid = true;
    auto refuse = [&](const char* message, int id) {
        allValid = false;
        refuseInput(*this, message, id);
    };
    // Every row is checked even after a refusal, so each bad field is reported; allValid records
    // whether any was refused.
    for (const Row& row : rows) {
        // A longer host would be cut where the settings keep it.
        std::string host;
        GetDlgItemText(row.hostId, host);
        if (!isHostLengthAllowed(host))
            refuse(hostLengthMessage(row.channel), row.hostId);
        // A text that reads as no number gives 0 and is refused; "008090" gives 8090 and passes.
        if (!isPortInRange(portEditNumber(*this, row.portId)))
            refuse(portRangeMessage(row.channel), row.portId);
    }
    if (!allValid)
        return;
    // The numbers go back, not the texts typed: the main window shows
    // and saves the port itself.
    for (const Row& row : rows)
        SetDlgItemInt(row.portId, static_cast<UINT>(portEditNumber(*this, row.portId)), FALSE);
    CDialog::OnOK();
}
