/*
 * Keeps one process-wide log: each line gets a local-time stamp, is appended to a numbered file
 * and is passed to the registered listeners. writeLog does this under a recursive mutex, then
 * re-enters itself for a pending file-error line and for lines that writeLogWhenEnabled kept while
 * enabled was 0; the recursive mutex lets those nested calls lock again. appendToFile counts
 * stored lines and, after linesPerFile, switches to the other file and deletes it, then mirrors
 * INDEX and COUNT into the settings file, which the constructor reads back so counting goes on
 * across runs. Nothing is written until something sets enabled.
 */
#include "foundation/eventlog.h"

#include "foundation/propaty.h"
#include "platform/ini.h"
#include "platform/localtime.h"
#include "platform/trace.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

QK_EVENTLOG* QK_EVENTLOG::instance = nullptr;

QK_EVENTLOG* QK_EVENTLOG::getInstance()
{
    if (!instance)
        instance = new QK_EVENTLOG();
    return instance;
}

// Level 3 lets kinds 0 to 3 through. INDEX is read twice with different defaults, and the reads
// agree only when the key holds a value, so a missing INDEX (0 against INT_MIN) is written with
// the first stored line.
QK_EVENTLOG::QK_EVENTLOG()
    : tag("QK_EVENTLOG"), level(3), lineCount(0), fileIndex(0), linesPerFile(2000), enabled(0)
{
    if (thePropaty) {
        const char* ini = thePropaty->iniPath.c_str();
        lineCount = static_cast<int>(GetPrivateProfileIntA("LOG", "COUNT", 0, ini));
        fileIndex = static_cast<int>(GetPrivateProfileIntA("LOG", "INDEX", 0, ini));
        indexMirrored = static_cast<int>(GetPrivateProfileIntA("LOG", "INDEX", INT_MIN, ini)) == fileIndex;
        mirroredIndex = fileIndex;
    } else {
        trace("QK_EVENTLOG::QK_EVENTLOG() no settings object: counters start at 0\n");
    }
}

QK_EVENTLOG::~QK_EVENTLOG()
{
    // Listeners are dropped first, so the closing line reaches only the file, and only if the log
    // is still enabled.
    listeners.clear();
    writeLog(LOG_EV, "END ZorvaneForTcp -log close-");
}

void QK_EVENTLOG::addListener(QK_EVENTLOGLISTENER* listener) { listeners.push_back(listener); }

std::string QK_EVENTLOG::logFileName(int index)
{
    char name[32];
    std::snprintf(name, sizeof name, "LOG%d.log", index);
    return name;
}

std::string QK_EVENTLOG::logPath(int index)
{
    std::string dir = thePropaty ? thePropaty->directory : std::string(".");
    return dir + "/" + logFileName(index);
}

void QK_EVENTLOG::writeLog(int kind, const char* text)
{
    if (enabled == 0 || kind > level)
        return;
    std::lock_guard<std::recursive_mutex> lock(mutex);
    SYSTEMTIME now;
    GetLocalTime(&now);
    // Kinds 1 and 3 pass the level check and print an empty kind text.
    const char* kindText = kind == LOG_ER ? "ER" : kind == LOG_EV ? "EV" : "";
    if (!text)
        text = "";
    const char* format = "%4d/%02d/%02d %02d:%02d:%02d:%s:%s";
    // Measured first, then formatted into a buffer one byte longer for the terminator, which
    // resize drops: kind "ER" and text "abc" give 19 stamp characters, two colons, 2 and 3, so
    // size 26 and a 27-byte buffer.
    int size = std::snprintf(nullptr, 0, format, now.wYear, now.wMonth, now.wDay, now.wHour,
                             now.wMinute, now.wSecond, kindText, text);
    if (size < 0)
        return;
    std::string line(static_cast<size_t>(size) + 1, '\0');
    std::snprintf(line.data(), line.size(), format, now.wYear, now.wMonth, now.wDay, now.wHour,
                  now.wMinute, now.wSecond, kindText, text);
    line.resize(static_cast<size_t>(size));
    appendToFile(line.c_str());
    for (size_t i = 0; i < listeners.size(); ++i)
        listeners[i]->notifyLogLine(line.c_str());
    // The error line is swapped out before the nested call, so that call sees none; if its own
    // write fails too, sayFileError stays silent because fileErrorSaid is still set.
    if (!fileErrorLine.empty()) {
        std::string said;
        said.swap(fileErrorLine);
        writeLog(LOG_ER, said.c_str());
    }
    // Runs after every line, so kept lines follow the first line written once the log is enabled.
    writeKept();
}

void QK_EVENTLOG::writeLogWhenEnabled(int kind, const char* text)
{
    if (enabled != 0) {
        writeLog(kind, text);
        return;
    }
    if (!text)
        text = "";
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (kept.size() >= keptLimit) {
        trace("QK_EVENTLOG: line not kept: %s\n", text);
        return;
    }
    kept.push_back(KeptLine{kind, text});
}

void QK_EVENTLOG::writeKept()
{
    if (kept.empty())
        return;
    std::vector<KeptLine> lines;
    // Emptied before writing, so the writeKept inside each nested writeLog finds nothing and each
    // kept line goes out once, in order.
    lines.swap(kept);
    for (const KeptLine& k : lines)
        writeLog(k.kind, k.text.c_str());
}

void QK_EVENTLOG::appendToFile(const char* line)
{
    std::string path = logPath(fileIndex);
    FILE* f = std::fopen(path.c_str(), "ab");
    if (!f) {
        const int error = errno;
        trace("LOG FILE OPEN ERROR! file=%s\n", path.c_str());
        sayFileError(path, error);
        return;
    }
    size_t length = std::strlen(line);
    // CR LF is written only when the whole text was; errno is taken right after for the report.
    bool written = std::fwrite(line, 1, length, f) == length && std::fwrite("\r\n", 1, 2, f) == 2;
    int error = errno;
    if (std::fclose(f) != 0) {
        error = errno;
        written = false;
    }
    if (!written) {
        trace("LOG FILE WRITE ERROR! file=%s\n", path.c_str());
        sayFileError(path, error);
        return;
    }
    fileErrorSaid = false;
    // Clamped so that a COUNT above linesPerFile, read at start, switches file at once: with 2000,
    // a stored 5000 becomes 2000.
    lineCount = lineCount >= linesPerFile ? linesPerFile : lineCount + 1;
    if (lineCount >= linesPerFile) {
        // From file 1 the next number, 2, becomes 0: file 0 fills, LOG1.log is deleted and filled,
        // then LOG0.log is deleted again.
        fileIndex = fileIndex == INT_MAX ? 0 : fileIndex + 1;
        lineCount = 0;
        if (fileIndex == 2)
            fileIndex = 0;
        std::remove(logPath(fileIndex).c_str());
    }
    // A settings file that could not be read as one stays as it is until a
    // setting is saved.
    if (!thePropaty || thePropaty->keepIniAsItIs)
        return;
    char number[16];
    const char* ini = thePropaty->iniPath.c_str();
    // Each write rewrites the whole settings file: INDEX only when it changed.
    if (!indexMirrored || mirroredIndex != fileIndex) {
        std::snprintf(number, sizeof number, "%d", fileIndex);
        // Records whether the write took, so a failed write is tried again with the next line.
        indexMirrored = WritePrivateProfileStringA("LOG", "INDEX", number, ini) != FALSE;
        mirroredIndex = fileIndex;
    }
    std::snprintf(number, sizeof number, "%d", lineCount);
    WritePrivateProfileStringA("LOG", "COUNT", number, ini);
}

void QK_EVENTLOG::sayFileError(const std::string& path, int error)
{
    if (fileErrorSaid)
        return;
    fileErrorSaid = true;
    fileErrorLine = "ログファイル" + path + "に書き込めません: " + std::strerror(error);
}

void QK_EVENTLOG::restore(int index)
{
    std::string path = logPath(index);
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        trace("LOG FILE RESTORE OPEN ERROR! name=%s", path.c_str());
        return;
    }
    char piece[1024];
    // fgets keeps the line end in each piece, unlike the lines writeLog hands out; a line longer
    // than 1023 bytes arrives as several pieces.
    while (std::fgets(piece, sizeof piece, f)) {
        for (size_t i = 0; i < listeners.size(); ++i)
            listeners[i]->notifyLogLine(piece);
    }
    std::fclose(f);
}
