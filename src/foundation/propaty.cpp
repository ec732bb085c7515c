/*
 * Reads and writes the program's settings in an ini file in the working directory. The constructor
 * fixes that directory and path and publishes the object through thePropaty. load reads each key
 * with a default and hands the value to the implementation's setter, and save writes each getter's
 * value back under the same keys, keeping the first failure in saveError. Port keys pass through
 * readPort, which checks the range and reports bad values through the event log's
 * writeLogWhenEnabled. iniHoldsSettings tells a settings file from another file by its section
 * names.
 */
#include "foundation/propaty.h"

#include "foundation/eventlog.h"
#include "platform/fileapi.h"
#include "platform/ini.h"
#include "platform/trace.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

CZorvanePropaty* thePropaty = nullptr;

CZorvanePropaty::CZorvanePropaty() : iniFileName("ZorvaneForTcp.ini")
{
    // Linux paths may be longer than MAX_PATH; 4096 covers them.
    std::vector<char> buffer(4097, '\0');
    // GetCurrentDirectoryA returns the length without the terminator, or the size it needs when
    // the buffer is short, so n >= size means the path did not fit: a 5000-byte path returns more
    // than 4097, and "." is used.
    DWORD n = GetCurrentDirectoryA(static_cast<DWORD>(buffer.size()), buffer.data());
    directory = buffer.data();
    if (n == 0 || n >= buffer.size() || directory.empty()) {
        trace("CZorvanePropaty: working directory unreadable, using \".\"\n");
        directory = ".";
    }
    iniPath = directory + "/" + iniFileName;
    // Published last, once the paths are set; the destructor clears thePropaty only if it still
    // points here, so a newer object stays published.
    thePropaty = this;
}

CZorvanePropaty::~CZorvanePropaty()
{
    if (thePropaty == this)
        thePropaty = nullptr;
}

int CZorvanePropaty::getLocalPort(int channel)
{
    switch (channel) {
    case 0: return getFtpPort();
    case 1: return getHttpPort();
    case 2: return getCvsPort();
    case 3: return getGenPort1();
    case 4: return getGenPort2();
    default: return -1;
    }
}

namespace {

// Section names compare without regard to the case of ASCII letters.
bool sameLetters(const char* a, const char* b)
{
    // Only ASCII A-Z are lowered; other bytes, including multibyte text, compare exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (; *a != '\0' && *b != '\0'; ++a, ++b)
        if (lower(*a) != lower(*b))
            return false;
    // Equal only when both strings end together: "SYS" against "SYSTEM" is false.
    return *a == *b;
}

constexpr int textSize = 261;
// Defaults for FOWERDPORT1 to FOWERDPORT5, indexed by channel.
const int defaultForwardPorts[5] = {21, 80, 2401, 5900, 9023};

int readInt(const char* section, const char* key, int defaultValue, const std::string& ini)
{
    return static_cast<int>(GetPrivateProfileIntA(section, key, defaultValue, ini.c_str()));
}

// A port key: a value outside lowest to 65535, or one that is no number,
// loads as the default and leaves an error line in the event log (written
// once the log is on). A missing or empty key gives the default silently.
// Local ports may be 0 (the port dialog takes it: the system picks the port);
// a forward port may not.
int readPort(const char* section, const char* key, int lowest, int defaultValue, const std::string& ini)
{
    // INT_MIN as the default makes a missing key fail the range check, so the text read below
    // tells a missing key from a bad one: "70000" is out of range and logged, while a missing key
    // reads "" and gives the default silently.
    int value = static_cast<int>(GetPrivateProfileIntA(section, key, INT_MIN, ini.c_str()));
    if (value >= lowest && value <= 65535)
        return value;
    char text[64];
    GetPrivateProfileStringA(section, key, "", text, sizeof text, ini.c_str());
    if (text[0] == '\0')
        return defaultValue;
    char line[192];
    std::snprintf(line, sizeof line,
                  "設定ファイル [%s] %s=%s はポート番号(%d-65535)ではありません。%d を使います",
                  section, key, text, lowest, defaultValue);
    trace("%s\n", line);
    // getInstance creates the log if there is none yet; writeLogWhenEnabled keeps the line when
    // load runs before the log is enabled.
    QK_EVENTLOG::getInstance()->writeLogWhenEnabled(LOG_ER, line);
    return defaultValue;
}

// One key; the first failure's reason goes to error.
void writeText(const char* section, const char* key, const char* text, const std::string& ini, std::string* error)
{
    // Only the first failure is recorded, because a set error skips later ones. When the system
    // gives no reason, "?" is stored so that saveError is still non-empty.
    if (!WritePrivateProfileStringA(section, key, text, ini.c_str()) && error->empty()) {
        *error = GetPrivateProfileWriteError();
        if (error->empty())
            *error = "?";
    }
}

void writeInt(const char* section, const char* key, int value, const std::string& ini, std::string* error)
{
    char text[16];
    std::snprintf(text, sizeof text, "%d", value);
    writeText(section, key, text, ini, error);
}

} // namespace

// Keys are numbered from 1 while channels count from 0, so channel 0 reads ENABLEPORT1,
// FOWERDHOST1 and FOWERDPORT1.
void CZorvanePropaty::load()
{
    const std::string& ini = iniPath;
    char text[textSize];
    char key[32];
    setAppMode(readInt("SYSTEM", "APPMODE", 0, ini));
    setAcceptMode(readInt("SYSTEM", "ENABLEUSER", 0, ini));
    for (int ch = 0; ch < 5; ++ch) {
        std::snprintf(key, sizeof key, "ENABLEPORT%d", ch + 1);
        setPortEnabled(ch, readInt("SYSTEM", key, 1, ini));
    }
    setStartHidden(readInt("SYSTEM", "OPENWINDOW", 0, ini));
    setSoundMode(readInt("SYSTEM", "SOUNDMODE", 1, ini));
    for (int ch = 0; ch < 5; ++ch) {
        std::snprintf(key, sizeof key, "FOWERDHOST%d", ch + 1);
        GetPrivateProfileStringA("SERVER", key, "127.0.0.1", text, textSize, ini.c_str());
        setForwardHost(ch, text);
    }
    for (int ch = 0; ch < 5; ++ch) {
        std::snprintf(key, sizeof key, "FOWERDPORT%d", ch + 1);
        setForwardPort(ch, readPort("SERVER", key, 1, defaultForwardPorts[ch], ini));
    }
    setFtpPort(readPort("CLIENT", "FTPPORT", 0, 21, ini));
    setHttpPort(readPort("CLIENT", "HTTPPORT", 0, 80, ini));
    setCvsPort(readPort("CLIENT", "CVSPORT", 0, 2401, ini));
    setGenPort1(readPort("CLIENT", "GENPORT1", 0, 5900, ini));
    setGenPort2(readPort("CLIENT", "GENPORT2", 0, 9023, ini));
    setAutoConnect(readInt("CLIENT", "AUTOCONNECT", 0, ini));
    GetPrivateProfileStringA("CLIENT", "AUTOCONNECTUSER", "", text, textSize, ini.c_str());
    setAutoConnectUser(text);
}

// keepIniAsItIs is cleared first, so the event log writes its counters again. Every key is tried
// even after a failure, and the result is true only when none failed.
bool CZorvanePropaty::save()
{
    const std::string& ini = iniPath;
    keepIniAsItIs = 0;
    saveError.clear();
    std::string* error = &saveError;
    char key[32];
    writeInt("SYSTEM", "APPMODE", getAppMode(), ini, error);
    writeInt("SYSTEM", "ENABLEUSER", getAcceptMode(), ini, error);
    for (int ch = 0; ch < 5; ++ch) {
        std::snprintf(key, sizeof key, "ENABLEPORT%d", ch + 1);
        writeInt("SYSTEM", key, isPortEnabled(ch), ini, error);
    }
    writeInt("SYSTEM", "OPENWINDOW", getStartHidden(), ini, error);
    writeInt("SYSTEM", "SOUNDMODE", getSoundMode(), ini, error);
    for (int ch = 0; ch < 5; ++ch) {
        std::snprintf(key, sizeof key, "FOWERDHOST%d", ch + 1);
        const char* host = getForwardHost(ch);
        // A null host is stored as an empty value.
        writeText("SERVER", key, host ? host : "", ini, error);
    }
    for (int ch = 0; ch < 5; ++ch) {
        std::snprintf(key, sizeof key, "FOWERDPORT%d", ch + 1);
        writeInt("SERVER", key, getForwardPort(ch), ini, error);
    }
    writeInt("CLIENT", "FTPPORT", getFtpPort(), ini, error);
    writeInt("CLIENT", "HTTPPORT", getHttpPort(), ini, error);
    writeInt("CLIENT", "CVSPORT", getCvsPort(), ini, error);
    writeInt("CLIENT", "GENPORT1", getGenPort1(), ini, error);
    writeInt("CLIENT", "GENPORT2", getGenPort2(), ini, error);
    writeInt("CLIENT", "AUTOCONNECT", getAutoConnect(), ini, error);
    // Held in a local so that its c_str stays valid through the write.
    std::string user = getAutoConnectUser();
    writeText("CLIENT", "AUTOCONNECTUSER", user.c_str(), ini, error);
    if (!saveError.empty())
        trace("CZorvanePropaty::save: %s: %s\n", iniPath.c_str(), saveError.c_str());
    return saveError.empty();
}

bool CZorvanePropaty::iniHoldsSettings() const
{
    // The buffer starts zero-filled, so when the call writes no names the loop ends at once and
    // the result is false.
    std::vector<char> names(8192, '\0');
    GetPrivateProfileSectionNamesA(names.data(), static_cast<DWORD>(names.size()), iniPath.c_str());
    for (const char* name = names.data(); *name != '\0'; name += std::strlen(name) + 1) {
        for (const char* known : {"SYSTEM", "SERVER", "CLIENT", "LOG"})
            if (sameLetters(name, known))
                return true;
    }
    return false;
}
