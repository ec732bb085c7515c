// The main dialog's settings commands: the system settings, the forward
// settings and the four local-port dialogs. Each acts only on IDOK and then
// saves the whole settings file.
#include "app/zorvanefortcpdlg.h"

#include "app/boundedformat.h"
#include "app/dialogappkindselect.h"
#include "app/fowerddlg.h"
#include "app/portsettingdlg.h"
#include "foundation/eventlog.h"

#include <string>

namespace {

// Shared by the four local-port buttons. The getter fills the dialog, and the setter stores
// dialog.port only after IDOK. Nothing changes if streams exist once the dialog closes.
void editLocalPort(CZorvaneForTcpDlg& owner, int channel, int (CZorvaneForTcpDlg::*get)(),
                   void (CZorvaneForTcpDlg::*set)(int))
{
    CPortSettingDlg dialog;
    dialog.port = (owner.*get)();
    dialog.channel = channel;
    // Streams are checked after DoModal returns because they can come up while the dialog is open.
    if (dialog.DoModal() != IDOK || owner.refusedWhileStreams())
        return;
    (owner.*set)(dialog.port);
    owner.saveSettings();
}

} // namespace

void CZorvaneForTcpDlg::saveSettings()
{
    // save returns true on success. On failure saveError holds the system's reason.
    if (save())
        return;
    char message[200];
    // The message line names iniFileName and is cut to 200 bytes. The event log line names the
    // full iniPath and is not cut.
    formatBounded(message, sizeof message, "設定ファイル%sに書き込めません: %s", iniFileName, saveError.c_str());
    showMessage(message);
    std::string line = "設定ファイル" + iniPath + "に書き込めません: " + saveError;
    QK_EVENTLOG::getInstance()->writeLog(LOG_ER, line.c_str());
}

bool CZorvaneForTcpDlg::refusedWhileStreams()
{
    // With no a2aModel there are no streams, and the change is allowed.
    if (hub.a2aModel == nullptr || hub.a2aModel->hasStream() == 0)
        return false;
    showMessage("接続中は設定を変更できません。切断してから設定してください");
    return true;
}

void CZorvaneForTcpDlg::OnBnClickedSystemSettings()
{
    CDialogAppKindSelect dialog;
    dialog.appKind = getAppMode();
    dialog.startWindow = getStartHidden();
    dialog.soundMode = getSoundMode();
    dialog.autoConnect = getAutoConnect();
    dialog.acceptMode = getAcceptMode();
    dialog.autoConnectUser = getAutoConnectUser();
    dialog.owner = this;
    if (dialog.DoModal() != IDOK || refusedWhileStreams())
        return;
    // Any nonzero kind means client mode (1).
    int mode = dialog.appKind != 0 ? 1 : 0;
    // The layout is redone only when the mode actually changes.
    if (mode != getAppMode()) {
        setAppMode(mode);
        applyAppModeLayout();
    }
    setStartHidden(dialog.startWindow);
    setSoundMode(dialog.soundMode);
    setAutoConnect(dialog.autoConnect);
    setAcceptMode(dialog.acceptMode);
    setAutoConnectUser(dialog.autoConnectUser.c_str());
    // The accept text depends on the mode, autoConnect and acceptMode, so it is rebuilt only after
    // all three are set.
    updateAcceptConditionText();
    // This pushes the new accept-condition text and other members out to their controls.
    UpdateData(FALSE);
    saveSettings();
}

void CZorvaneForTcpDlg::OnBnClickedForwardSettings()
{
    CFowerdDlg dialog;
    // The forward values travel as the text bound to controls 1086..1096. What CFowerdDlg returns
    // is stored exactly as given.
    dialog.hostFtp = forwardHostText[0];
    dialog.portFtp = forwardPortText[0];
    dialog.hostHttp = forwardHostText[1];
    dialog.portHttp = forwardPortText[1];
    dialog.hostCvs = forwardHostText[2];
    dialog.portCvs = forwardPortText[2];
    dialog.hostGen1 = forwardHostText[3];
    dialog.portGen1 = forwardPortText[3];
    dialog.hostGen2 = forwardHostText[4];
    dialog.portGen2 = forwardPortText[4];
    if (dialog.DoModal() != IDOK || refusedWhileStreams())
        return;
    forwardHostText[0] = dialog.hostFtp;
    forwardPortText[0] = dialog.portFtp;
    forwardHostText[1] = dialog.hostHttp;
    forwardPortText[1] = dialog.portHttp;
    forwardHostText[2] = dialog.hostCvs;
    forwardPortText[2] = dialog.portCvs;
    forwardHostText[3] = dialog.hostGen1;
    forwardPortText[3] = dialog.portGen1;
    forwardHostText[4] = dialog.hostGen2;
    forwardPortText[4] = dialog.portGen2;
    UpdateData(FALSE);
    saveSettings();
}

void CZorvaneForTcpDlg::OnBnClickedEditHttpPort()
{
    // The four port buttons pass channels 1..4: HTTP, CVS, user setting 1 and user setting 2.
    editLocalPort(*this, 1, &CZorvaneForTcpDlg::getHttpPort, &CZorvaneForTcpDlg::setHttpPort);
}

void CZorvaneForTcpDlg::OnBnClickedEditCvsPort()
{
    editLocalPort(*this, 2, &CZorvaneForTcpDlg::getCvsPort, &CZorvaneForTcpDlg::setCvsPort);
}

void CZorvaneForTcpDlg::OnBnClickedEditGenPort1()
{
    editLocalPort(*this, 3, &CZorvaneForTcpDlg::getGenPort1, &CZorvaneForTcpDlg::setGenPort1);
}

void CZorvaneForTcpDlg::OnBnClickedEditGenPort2()
{
    editLocalPort(*this, 4, &CZorvaneForTcpDlg::getGenPort2, &CZorvaneForTcpDlg::setGenPort2);
}
