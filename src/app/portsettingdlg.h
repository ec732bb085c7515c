#pragma once
// The port setting (dialog 138): one local listening port of the client
// application, in an edit with its up-down control. A text that is not a
// port in 1..65535 is refused with the channel's message and the dialog
// stays open.
#include "platform/ui/afxwin.h"

class CPortSettingDlg : public CDialog {
public:
    CPortSettingDlg();
    ~CPortSettingDlg() override;

    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnInitDialog() override;
    void OnOK() override;

    int port;
    CSpinButtonCtrl spin;
    int channel; // 1-4, set by the caller: which channel's message a refusal shows
};
