/*
 * Shows port through spin 1118 over edit 1117, and keeps a typed value only when it is in range.
 */
#include "app/portsettingdlg.h"

#include "app/settingsinput.h"

CPortSettingDlg::CPortSettingDlg() : CDialog(138, nullptr), port(0), channel(1) {}

CPortSettingDlg::~CPortSettingDlg() = default;

void CPortSettingDlg::DoDataExchange(CDataExchange* dx)
{
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, 1118, spin);
}

BOOL CPortSettingDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    spin.SetRange32(0, 65535);
    spin.SetPos32(port);
    UpdateData(FALSE);
    return TRUE;
}

void CPortSettingDlg::OnOK()
{
    UpdateData(TRUE);
    // The edit is read as the forward settings read their ports.
    int typed = portEditNumber(*this, 1117);
    if (!isPortInRange(typed)) {
        refuseInput(*this, portRangeMessage(channel), 1117);
        return;
    }
    // A refused value leaves port as it was when the dialog opened.
    port = typed;
    CDialog::OnOK();
}
