#include "platform/ini.h"

#include "platform/trace.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Serialises read-modify-write cycles of this process.
std::mutex writeMutex;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s)
{
    while (!s.empty() && isBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && (isBlank(s.back()) || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i]))
            return false;
    return true;
}

// One line of the file; text holds its line end, if any.
struct Line {
    std::string text;

    std::string_view content() const
    {
        std::string_view s = text;
        if (!s.empty() && s.back() == '\n')
            s.remove_suffix(1);
        if (!s.empty() && s.back() == '\r')
            s.remove_suffix(1);
        return s;
    }
    bool hasEnd() const { return !text.empty() && text.back() == '\n'; }
    // Section header: "[name]".
    bool header(std::string_view* name) const
    {
        std::string_view s = trim(content());
        if (s.empty() || s.front() != '[')
            return false;
        size_t close = s.find(']');
        if (close == std::string_view::npos)
            return false;
        *name = trim(s.substr(1, close - 1));
        return true;
    }
    // "key=value" (comments excluded).
    bool entry(std::string_view* key, std::string_view* value) const
    {
        std::string_view s = trim(content());
        if (s.empty() || s.front() == ';' || s.front() == '#' || s.front() == '[')
            return false;
        size_t eq = s.find('=');
        if (eq == std::string_view::npos)
            return false;
        *key = trim(s.substr(0, eq));
        *value = trim(s.substr(eq + 1));
        return true;
    }
};

enum class ReadResult { Ok, Missing, Failed };

// The file a name stands for: symbolic links followed one by one, relative
// ones from their own directory, to what they name, whether or not it
// exists. Empty after too many links or an unreadable one.
std::string resolveLinks(const char* fileName)
{
    std::string path = fileName;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return path;
        std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 2);
        ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n <= 0 || static_cast<size_t>(n) >= target.size())
            return {};
        std::string next(target.data(), static_cast<size_t>(n));
        if (next.front() != '/') {
            size_t slash = path.rfind('/');
            next = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + next;
        }
        path = next;
    }
    errno = ELOOP;
    return {};
}

// Beside a file that is rewritten in place: the whole new text, complete
// before the rewrite starts and removed once it is done.
std::string pendingName(const std::string& target) { return target + ".pending"; }

bool isPlainFile(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

ReadResult readLines(const char* fileName, std::vector<Line>* lines)
{
    // After a rewrite in place was cut short, its pending copy is the file.
    std::string target = resolveLinks(fileName);
    std::string pending = pendingName(target);
    if (!target.empty() && isPlainFile(pending))
        fileName = pending.c_str();
    FILE* f = std::fopen(fileName, "rb");
    if (!f)
        return errno == ENOENT ? ReadResult::Missing : ReadResult::Failed;
    std::string all;
    char buffer[8192];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        all.append(buffer, n);
    bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed)
        return ReadResult::Failed;
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\n', start);
        end = end == std::string::npos ? all.size() : end + 1;
        lines->push_back(Line{all.substr(start, end - start)});
        start = end;
    }
    return ReadResult::Ok;
}

// Finds the value of section/key; false when absent.
bool findValue(const char* section, const char* key, const char* fileName, std::string* value)
{
    if (!section || !key || !fileName)
        return false;
    // Names are taken without the blanks at their edges, as the writer does.
    const std::string_view sectionName = trim(section), keyName = trim(key);
    std::vector<Line> lines;
    if (readLines(fileName, &lines) != ReadResult::Ok)
        return false;
    bool inSection = false;
    for (const Line& line : lines) {
        std::string_view name, k, v;
        if (line.header(&name)) {
            if (inSection)
                return false; // the first section of that name counts
            inSection = sameName(name, sectionName);
        } else if (inSection && line.entry(&k, &v) && sameName(k, keyName)) {
            value->assign(v);
            return true;
        }
    }
    return false;
}

bool parseDecimal(std::string_view s, int* out)
{
    bool negative = false;
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty())
        return false;
    long long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
        if (v > static_cast<long long>(INT_MAX) + 1)
            return false;
    }
    if (negative)
        v = -v;
    if (v > INT_MAX || v < INT_MIN)
        return false;
    *out = static_cast<int>(v);
    return true;
}

bool hasLineEnd(const char* s) { return std::strpbrk(s, "\r\n") != nullptr; }

bool writeAll(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool syncDirectoryOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// Why the last write of this thread failed, in the system's words.
thread_local std::string writeError;

void noteError(int error)
{
    if (writeError.empty())
        writeError = std::strerror(error);
}

const char tempLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// A temporary file beside path is named path, tempInfix and six letters or
// digits: a name no user file is likely to have.
const char tempInfix[] = ".writing-";

bool isTemporaryOf(const std::string& base, const char* name)
{
    const std::string prefix = base + tempInfix;
    size_t n = std::strlen(name);
    if (n != prefix.size() + 6 || std::strncmp(name, prefix.c_str(), prefix.size()) != 0)
        return false;
    for (size_t i = prefix.size(); i < n; ++i)
        if (std::strchr(tempLetters, name[i]) == nullptr)
            return false;
    return true;
}

// An unnamed file in the directory of path (O_TMPFILE): a process killed
// while writing it leaves nothing behind. -1 where the file system has no
// unnamed files.
int openUnnamed(const std::string& path)
{
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    return ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
}

// Gives the unnamed file fd a temporary name beside path; false when
// it cannot be named.
bool nameUnnamed(int fd, const std::string& path, std::string* temp)
{
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    unsigned seed = static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(reinterpret_cast<uintptr_t>(temp));
    for (int attempt = 0; attempt < 100; ++attempt) {
        *temp = path + tempInfix;
        for (int i = 0; i < 6; ++i) {
            seed = seed * 1103515245u + 12345u + static_cast<unsigned>(attempt);
            *temp += tempLetters[(seed >> 16) % (sizeof tempLetters - 1)];
        }
        if (::linkat(AT_FDCWD, self, AT_FDCWD, temp->c_str(), AT_SYMLINK_FOLLOW) == 0)
            return true;
        if (errno != EEXIST)
            return false;
    }
    return false;
}

// A complete file named path with data: a temporary file beside it, written,
// given owner and mode, flushed to disk and renamed over path. The file stays
// unnamed while it is written, where the file system allows, and is locked
// (flock) while it has a name, so that a start-up clean-up never takes a
// file that is being written. False (and nothing left behind) on failure;
// ownerRefused tells that the owner could not be given.
bool renameInto(const std::string& path, const std::string& data, const struct stat* like,
                bool* ownerRefused = nullptr)
{
    std::string temp;
    int fd = openUnnamed(path);
    const bool unnamed = fd >= 0;
    if (!unnamed) {
        temp = path + tempInfix + "XXXXXX";
        fd = ::mkstemp(temp.data());
    }
    if (fd < 0) {
        noteError(errno);
        trace("ini: cannot create a temporary file for %s (errno %d)\n", path.c_str(), errno);
        return false;
    }
    ::flock(fd, LOCK_EX | LOCK_NB);
    bool ok = true;
    if (like && (like->st_uid != ::geteuid() || like->st_gid != ::getegid())) {
        ok = ::fchown(fd, like->st_uid, like->st_gid) == 0;
        if (!ok && ownerRefused)
            *ownerRefused = true;
    }
    // After the owner: a change of owner clears the set-id bits.
    ok = ok && ::fchmod(fd, like ? (like->st_mode & 07777) : 0644) == 0;
    ok = ok && writeAll(fd, data) && ::fsync(fd) == 0;
    if (ok && unnamed)
        ok = nameUnnamed(fd, path, &temp);
    ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        noteError(errno);
        if (!temp.empty())
            ::unlink(temp.c_str());
    }
    ::close(fd); // the data is on disk already (fsync)
    return ok;
}

// Rewrites the file itself, so that its inode, its other names, owner and
// mode stay. Crash safety comes from the pending copy: the whole new text is
// renamed into "<file>.pending" and synced before the file is touched, and
// removed once the file holds it; until then readers and the next write
// take the pending copy.
bool rewriteInPlace(const std::string& target, const std::string& data, const struct stat& st)
{
    const std::string pending = pendingName(target);
    if (!renameInto(pending, data, &st) && !renameInto(pending, data, nullptr))
        return false;
    if (!syncDirectoryOf(pending)) {
        noteError(errno);
        ::unlink(pending.c_str());
        return false;
    }
    int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    bool ok = fd >= 0;
    if (ok) {
        ok = writeAll(fd, data) && ::ftruncate(fd, static_cast<off_t>(data.size())) == 0 &&
             ::fsync(fd) == 0;
        ok = (::close(fd) == 0) && ok;
    }
    if (!ok) {
        noteError(errno);
        // The file may be cut: the pending copy stays as its content.
        trace("ini: rewriting %s failed (errno %d); its text waits in %s\n", target.c_str(), errno,
              pending.c_str());
        return false;
    }
    ::unlink(pending.c_str());
    return true;
}

// Replaces the file fileName names (through its links) with data, keeping
// owner and mode. A file that has other names, or whose owner this process
// cannot give a new file, is rewritten in place; any other is replaced
// atomically (temporary file, flush, rename). A file without any write
// permission bit is read-only and not written, nor one this process may not
// write.
bool replaceFile(const char* fileName, const std::string& data)
{
    const std::string target = resolveLinks(fileName);
    if (target.empty()) {
        noteError(errno);
        trace("ini: cannot follow the links of %s (errno %d)\n", fileName, errno);
        return false;
    }
    struct stat st {};
    bool existed = ::stat(target.c_str(), &st) == 0;
    if (existed && !S_ISREG(st.st_mode)) {
        noteError(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
        trace("ini: %s is not a regular file\n", fileName);
        return false;
    }
    if (existed && ((st.st_mode & 0222) == 0 || ::access(target.c_str(), W_OK) != 0)) {
        noteError((st.st_mode & 0222) == 0 ? EACCES : errno);
        trace("ini: %s is read-only\n", fileName);
        return false;
    }
    const std::string pending = pendingName(target);
    bool ok;
    if (existed && st.st_nlink > 1) {
        ok = rewriteInPlace(target, data, st);
    } else {
        bool ownerRefused = false;
        ok = renameInto(target, data, existed ? &st : nullptr, &ownerRefused);
        if (!ok && ownerRefused)
            ok = rewriteInPlace(target, data, st);
        if (ok)
            ::unlink(pending.c_str()); // left by an earlier rewrite, now out of date
    }
    if (!ok)
        trace("ini: cannot write %s (errno %d)\n", fileName, errno);
    return ok;
}

} // namespace

UINT GetPrivateProfileIntA(const char* section, const char* key, int defaultValue,
                           const char* fileName)
{
    std::string text;
    int value = defaultValue;
    if (findValue(section, key, fileName, &text) && !parseDecimal(text, &value))
        value = defaultValue;
    return static_cast<UINT>(value);
}

DWORD GetPrivateProfileStringA(const char* section, const char* key, const char* defaultValue,
                               char* returned, DWORD size, const char* fileName)
{
    if (!returned || size == 0)
        return 0;
    std::string text;
    if (!findValue(section, key, fileName, &text))
        text = defaultValue ? defaultValue : "";
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(returned, text.data(), n);
    returned[n] = '\0';
    return static_cast<DWORD>(n);
}

BOOL WritePrivateProfileStringA(const char* section, const char* key, const char* value,
                                const char* fileName)
{
    writeError.clear();
    if (!section || !key || !value || !fileName || !*fileName) {
        noteError(EINVAL);
        return FALSE;
    }
    std::string_view sectionName = trim(section), keyName = trim(key);
    if (hasLineEnd(section) || hasLineEnd(key) || hasLineEnd(value) || std::strchr(section, ']') ||
        std::strchr(key, '=') || keyName.empty() || keyName.front() == '[' ||
        keyName.front() == ';' || keyName.front() == '#') {
        trace("ini: refused to write [%s] %s\n", section, key);
        noteError(EINVAL);
        return FALSE;
    }

    std::lock_guard<std::mutex> lock(writeMutex);
    std::vector<Line> lines;
    if (readLines(fileName, &lines) == ReadResult::Failed) {
        noteError(errno);
        trace("ini: cannot read %s (errno %d)\n", fileName, errno);
        return FALSE;
    }
    const char* eol = "\n";
    if (!lines.empty() && lines.front().text.size() >= 2 &&
        lines.front().text.compare(lines.front().text.size() - 2, 2, "\r\n") == 0)
        eol = "\r\n";
    std::string entry = std::string(keyName) + "=" + std::string(trim(value));

    // Locate the section and, inside it, the key or the place for a new key.
    size_t sectionAt = lines.size(), keyAt = lines.size(), lastFilled = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string_view name, k, v;
        if (lines[i].header(&name)) {
            if (sectionAt != lines.size())
                break;
            if (sameName(name, sectionName))
                sectionAt = lastFilled = i;
        } else if (sectionAt != lines.size()) {
            if (lines[i].entry(&k, &v) && sameName(k, keyName)) {
                keyAt = i;
                break;
            }
            if (!trim(lines[i].content()).empty())
                lastFilled = i;
        }
    }

    if (keyAt != lines.size()) {
        std::string_view old = lines[keyAt].text;
        std::string end(old.substr(lines[keyAt].content().size()));
        lines[keyAt].text = entry + end;
    } else {
        size_t at = sectionAt != lines.size() ? lastFilled + 1 : lines.size();
        if (at > 0 && !lines[at - 1].hasEnd())
            lines[at - 1].text += eol;
        std::vector<Line> added;
        if (sectionAt == lines.size())
            added.push_back(Line{"[" + std::string(sectionName) + "]" + eol});
        added.push_back(Line{entry + eol});
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), added.begin(), added.end());
    }

    std::string data;
    for (const Line& line : lines)
        data += line.text;
    return replaceFile(fileName, data) ? TRUE : FALSE;
}

std::string GetPrivateProfileWriteError() { return writeError; }

DWORD GetPrivateProfileSectionNamesA(char* returned, DWORD size, const char* fileName)
{
    if (!returned || size < 2)
        return 0;
    std::vector<Line> lines;
    std::string names;
    if (fileName && readLines(fileName, &lines) == ReadResult::Ok) {
        for (const Line& line : lines) {
            std::string_view name;
            if (line.header(&name)) {
                names.append(name);
                names.push_back('\0');
            }
        }
    }
    // Cut to whole names where it does not fit, ending in two zero bytes.
    size_t n = names.size();
    if (n > size - 2) {
        n = size - 2;
        while (n > 0 && names[n - 1] != '\0')
            --n;
    }
    std::memcpy(returned, names.data(), n);
    returned[n] = '\0';
    returned[n + 1] = '\0';
    return static_cast<DWORD>(n);
}

void RemovePrivateProfileLeftovers(const char* fileName)
{
    if (!fileName || !*fileName)
        return;
    const std::string target = resolveLinks(fileName);
    if (target.empty())
        return;
    size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    const std::string pendingBase = base + ".pending";
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return;
    while (const struct dirent* entry = ::readdir(d)) {
        if (!isTemporaryOf(base, entry->d_name) && !isTemporaryOf(pendingBase, entry->d_name))
            continue;
        const std::string path = dir + "/" + entry->d_name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
            continue;
        // A writer holds its temporary file locked while it has a name.
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            if (::unlink(path.c_str()) == 0)
                trace("ini: removed %s, left by a write that did not finish\n", path.c_str());
        }
        ::close(fd);
    }
    ::closedir(d);
}
