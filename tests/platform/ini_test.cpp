/*
 * Tests the Windows private-profile (INI) functions declared in platform/ini.h: reading integers
 * and strings with defaults, writing keys, listing section names, reporting write errors and
 * removing crash leftovers. Every test gets a fresh temporary directory holding one settings file
 * path, so a test can check that no stray files remain beside it. The fixture's read helpers pass
 * fixed defaults (-7 and "dflt"), so a test can tell a found value from a fallback. Write tests
 * compare the whole file text afterwards, which fixes exactly which lines the writer keeps,
 * changes or appends. Later tests cover permissions, ownership, links, interrupted writes and
 * killed writers, some only when run as root.
 */
#include "platform/ini.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class Ini : public testing::Test {
protected:
    void SetUp() override
    {
        // The serial number is joined to the clock ticks so two SetUp calls in one process that
        // read the same clock value still get distinct directories.
        static std::atomic<int> serial{0};
        dir = fs::temp_directory_path() /
              ("zorvane-ini-" +
               std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
               std::to_string(serial++));
        fs::create_directories(dir);
        // Only the path is set here; the file does not exist until a test writes it, which the
        // missing-file cases rely on.
        path = (dir / "test.ini").string();
    }
    // remove_all also takes away links, subdirectories and leftover files the tests created.
    void TearDown() override { fs::remove_all(dir); }

    std::string read() const
    {
        // Binary mode keeps "\r\n" endings byte for byte, so tests can compare exact file text.
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The temporary stream truncates the file, writes the exact bytes with no newline added, and
    // closes at the end of the statement, so the text is on disk before the next call reads it.
    void write(const std::string& text) const { std::ofstream(path, std::ios::binary) << text; }
    // -7 appears in no test file, so a result of -7 means the key was not taken.
    int getInt(const char* section, const char* key, int def = -7) const
    {
        return static_cast<int>(GetPrivateProfileIntA(section, key, def, path.c_str()));
    }
    std::string getString(const char* section, const char* key, const char* def = "dflt",
                          DWORD size = 261) const
    {
        // The buffer is filled with 0x7f rather than zeros, so the check below only passes if the
        // function wrote its own terminator.
        std::string buffer(size, '\x7f');
        DWORD n = GetPrivateProfileStringA(section, key, def, buffer.data(), size, path.c_str());
        // The returned count must equal the length up to the first NUL, so it excludes the
        // terminator: "abcd" in a 5-byte buffer returns 4.
        EXPECT_EQ(n, std::string(buffer.c_str()).size());
        // Building the result from c_str drops the filler bytes after the terminator.
        return buffer.c_str();
    }
    // No temporary file is left beside the settings file.
    void expectOnlyTheFile() const
    {
        // Zero entries also pass; when an entry is present it must be the settings file itself.
        int entries = 0;
        for (const auto& e : fs::directory_iterator(dir)) {
            ++entries;
            EXPECT_EQ(e.path().filename(), "test.ini");
        }
        EXPECT_LE(entries, 1);
    }

    // Unique per test; removed whole in TearDown.
    fs::path dir;
    // Kept as a string because the profile functions take C strings.
    std::string path;
};

TEST_F(Ini, MissingFileSectionOrKeyGivesTheDefault)
{
    EXPECT_EQ(getInt("A", "B", 42), 42);
    EXPECT_EQ(getString("A", "B", "x"), "x");
    // A null default reads back as an empty string.
    EXPECT_EQ(getString("A", "B", nullptr), "");
    write("[A]\nB=1\n");
    EXPECT_EQ(getInt("A", "C", 5), 5);
    EXPECT_EQ(getInt("Z", "B", 5), 5);
    EXPECT_FALSE(fs::exists(dir / "other.ini"));
}

TEST_F(Ini, NamesIgnoreLetterCaseAndBlanks)
{
    // The first line starts with ";" and is a comment; blanks around the name and the "=" and the
    // trailing "\r" are dropped, so " Count = 12 \r" reads as 12.
    write("; comment=1\n[Log]\n  Count = 12 \r\nindex=3\n[SYSTEM]\nAPPMODE=1\n");
    EXPECT_EQ(getInt("LOG", "COUNT"), 12);
    EXPECT_EQ(getInt("log", "Index"), 3);
    EXPECT_EQ(getInt("system", "appmode"), 1);
    EXPECT_EQ(getInt("LOG", "APPMODE"), -7) << "keys belong to their section";
    EXPECT_EQ(getInt("", "comment"), -7) << "comments are no keys";
}

TEST_F(Ini, NamesGivenWithBlanksReadBackWhatWasWritten)
{
    // The writer stores names without the blanks around them; the reader
    // finds them again with the same arguments.
    struct {
        const char* section;
        const char* key;
    } cases[] = {{" SYSTEM", "APPMODE"}, {"SERVER\t", " FOWERDHOST1 "}, {"", " k"}, {" ", "\tk2"}};
    for (const auto& c : cases) {
        ASSERT_TRUE(WritePrivateProfileStringA(c.section, c.key, "5", path.c_str())) << c.key;
        EXPECT_EQ(getInt(c.section, c.key), 5) << "[" << c.section << "] " << c.key;
        EXPECT_EQ(getString(c.section, c.key), "5") << "[" << c.section << "] " << c.key;
    }
    // The file is replaced here; reading with lowercase, blank-edged names still finds the
    // uppercase entry, so stripping and case folding apply together.
    write("[SYSTEM]\nAPPMODE=1\n");
    EXPECT_EQ(getInt(" system ", "\tappmode"), 1);
}

TEST_F(Ini, IntegersAreSignedDecimal)
{
    // Worked cases: "+17" is accepted, "2147483648" (one past the int maximum) does not wrap but
    // gives the default, "12abc" rejects the whole value, "0x10" is not hexadecimal, " 65536 " has
    // its blanks trimmed, and a lone "-" is no number.
    write("[N]\na=-1\nb=+17\nc=2147483647\nd=-2147483648\ne=2147483648\nf=12abc\ng=abc\nh=\n"
          "i=0x10\nj= 65536 \nk=-\n");
    struct {
        const char* key;
        int expected;
    } cases[] = {{"a", -1},          {"b", 17}, {"c", 2147483647}, {"d", -2147483647 - 1},
                 {"e", -7},          {"f", -7}, {"g", -7},         {"h", -7},
                 {"i", -7},          {"j", 65536}, {"k", -7}};
    for (const auto& c : cases)
        EXPECT_EQ(getInt("N", c.key), c.expected) << c.key;
}

TEST_F(Ini, StringsAreCutToTheBufferAndTerminated)
{
    write("[S]\nhost=abcdefghij\nempty=\nname=山田\n");
    EXPECT_EQ(getString("S", "host"), "abcdefghij");
    // A 5-byte buffer holds four characters plus the terminator.
    EXPECT_EQ(getString("S", "host", "", 5), "abcd");
    EXPECT_EQ(getString("S", "empty"), "") << "present but empty is not the default";
    // Multi-byte UTF-8 text passes through as plain bytes.
    EXPECT_EQ(getString("S", "name"), "山田");
    EXPECT_EQ(getString("S", "none", "127.0.0.1", 4), "127");
    char one = 'q';
    // A 1-byte buffer only has room for the terminator, so the call returns 0 and stores '\0'.
    EXPECT_EQ(GetPrivateProfileStringA("S", "host", "", &one, 1, path.c_str()), 0u);
    EXPECT_EQ(one, '\0');
}

TEST_F(Ini, FirstOccurrenceCounts)
{
    // The key is duplicated inside one section, and the section header itself appears twice.
    write("[A]\nk=1\nk=2\n[A]\nk=3\nj=4\n");
    EXPECT_EQ(getInt("A", "k"), 1);
    ASSERT_TRUE(WritePrivateProfileStringA("A", "K", "9", path.c_str()));
    // Only the first matching line is replaced, matched without regard to case, and it takes the
    // caller's spelling "K"; the later duplicates stay untouched.
    EXPECT_EQ(read(), "[A]\nK=9\nk=2\n[A]\nk=3\nj=4\n");
}

TEST_F(Ini, WriteCreatesFileSectionAndKey)
{
    ASSERT_TRUE(WritePrivateProfileStringA("LOG", "INDEX", "1", path.c_str()));
    // A new file gets the header and the key with "\n" line endings.
    EXPECT_EQ(read(), "[LOG]\nINDEX=1\n");
    ASSERT_TRUE(WritePrivateProfileStringA("LOG", "COUNT", "0", path.c_str()));
    ASSERT_TRUE(WritePrivateProfileStringA("SYSTEM", "APPMODE", "-1", path.c_str()));
    ASSERT_TRUE(WritePrivateProfileStringA("log", "index", "0", path.c_str()));
    ASSERT_TRUE(WritePrivateProfileStringA("CLIENT", "AUTOCONNECTUSER", "", path.c_str()));
    // Rewriting "log"/"index" keeps the existing "[LOG]" header but writes the key in the new
    // spelling; new keys go at the end of their section, new sections at the end of the file, and
    // an empty value is written as "KEY=".
    EXPECT_EQ(read(), "[LOG]\nindex=0\nCOUNT=0\n[SYSTEM]\nAPPMODE=-1\n[CLIENT]\nAUTOCONNECTUSER=\n");
    EXPECT_EQ(getInt("SYSTEM", "APPMODE"), -1);
    EXPECT_EQ(getString("CLIENT", "AUTOCONNECTUSER"), "");
    expectOnlyTheFile();
}

TEST_F(Ini, WriteKeepsEveryOtherLine)
{
    const std::string before = "; settings\r\n"
                               "[SYSTEM]\r\n"
                               "APPMODE = 1\r\n"
                               "junk line\r\n"
                               "\r\n"
                               "[LOG]\r\n"
                               "INDEX=1\r\n"
                               "COUNT=5";
    // The file uses "\r\n" endings and its last line has no line ending.
    write(before);
    ASSERT_TRUE(WritePrivateProfileStringA("system", "SOUNDMODE", "0", path.c_str()));
    ASSERT_TRUE(WritePrivateProfileStringA("LOG", "COUNT", "6", path.c_str()));
    ASSERT_TRUE(WritePrivateProfileStringA("LOG", "NEW", "x", path.c_str()));
    // The new key goes after the section's last non-blank line ("junk line") and before the blank
    // line; new lines copy the "\r\n" ending, and the unterminated last line gains one.
    EXPECT_EQ(read(), "; settings\r\n"
                      "[SYSTEM]\r\n"
                      "APPMODE = 1\r\n"
                      "junk line\r\n"
                      "SOUNDMODE=0\r\n"
                      "\r\n"
                      "[LOG]\r\n"
                      "INDEX=1\r\n"
                      "COUNT=6\r\n"
                      "NEW=x\r\n");
    expectOnlyTheFile();
}

TEST_F(Ini, BadInputIsRefusedAndTheFileKept)
{
    write("[A]\nk=1\n");
    const char* p = path.c_str();
    // Line breaks in values, "]" in section names, "=" or a leading "[" in keys, and blank-only
    // keys could not be read back as the same entry, so each of these is refused.
    EXPECT_FALSE(WritePrivateProfileStringA("A", "k", "two\nlines", p));
    EXPECT_FALSE(WritePrivateProfileStringA("A", "k", "cr\r", p));
    EXPECT_FALSE(WritePrivateProfileStringA("A]", "k", "1", p));
    EXPECT_FALSE(WritePrivateProfileStringA("A", "k=x", "1", p));
    EXPECT_FALSE(WritePrivateProfileStringA("A", " ", "1", p));
    EXPECT_FALSE(WritePrivateProfileStringA("A", "[k", "1", p));
    // Every null argument, including the file name, is refused rather than treated as empty.
    EXPECT_FALSE(WritePrivateProfileStringA(nullptr, "k", "1", p));
    EXPECT_FALSE(WritePrivateProfileStringA("A", nullptr, "1", p));
    EXPECT_FALSE(WritePrivateProfileStringA("A", "k", nullptr, p));
    EXPECT_FALSE(WritePrivateProfileStringA("A", "k", "1", nullptr));
    EXPECT_EQ(read(), "[A]\nk=1\n");
}

TEST_F(Ini, FailedReplaceLeavesNoTrace)
{
    // The target is a directory: nothing can replace it.
    fs::create_directory(path);
    EXPECT_FALSE(WritePrivateProfileStringA("A", "k", "1", path.c_str()));
    // The directory at the target path is left as it was.
    EXPECT_TRUE(fs::is_directory(path));
    // A directory that does not exist.
    std::string missing = (dir / "no" / "such.ini").string();
    EXPECT_FALSE(WritePrivateProfileStringA("A", "k", "1", missing.c_str()));
    int entries = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        (void)e;
        ++entries;
    }
    // Only the directory standing at the settings path remains; no temporary file was left for
    // either failure.
    EXPECT_EQ(entries, 1) << "no temporary file left behind";
}

TEST_F(Ini, WriteReplacesTheFileWhole)
{
    write("[A]\nk=1\n");
    // An unusual mode (0640) is set so the check at the end shows the new file took the old file's
    // permissions.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // Holding the old file open: its content stays the old version (a new
    // file took its name), which is what makes the write atomic.
    std::ifstream old(path, std::ios::binary);
    // The stream opened before the write keeps reading the old file, which shows the file was
    // replaced under its name rather than overwritten.
    ASSERT_TRUE(WritePrivateProfileStringA("A", "k", "2", path.c_str()));
    std::ostringstream s;
    s << old.rdbuf();
    EXPECT_EQ(s.str(), "[A]\nk=1\n");
    EXPECT_EQ(read(), "[A]\nk=2\n");
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read)
        << "permissions kept";
    expectOnlyTheFile();
}

TEST_F(Ini, WriteGoesThroughASymbolicLink)
{
    fs::path real = dir / "real.ini";
    std::ofstream(real) << "[A]\nk=1\n";
    fs::create_symlink(real, path);
    ASSERT_TRUE(WritePrivateProfileStringA("A", "k", "2", path.c_str()));
    // The link is not replaced by a regular file.
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_EQ(read(), "[A]\nk=2\n");
}

// Names with blanks at their edges: what the writer stores the reader finds,
// under the blank-edged names and the bare ones.
TEST_F(Ini, ReaderAndWriterAgreeOnBlankEdgedNames)
{
    struct Case {
        const char* section;
        const char* key;
    } cases[] = {{" SYSTEM", "APPMODE"}, {"SYSTEM ", " APPMODE"}, {"\tSYSTEM\t", "APPMODE\t"},
                 {"  SYSTEM  ", "  APPMODE  "}, {"SYSTEM", "APPMODE"}};
    // The value grows with each case, so each read proves the latest write landed.
    int value = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("[") + c.section + "] '" + c.key + "'");
        ++value;
        ASSERT_TRUE(
            WritePrivateProfileStringA(c.section, c.key, std::to_string(value).c_str(), path.c_str()));
        EXPECT_EQ(getInt(c.section, c.key), value);
        EXPECT_EQ(getString(c.section, c.key), std::to_string(value));
        EXPECT_EQ(getInt("SYSTEM", "APPMODE"), value);
        // The file always holds exactly one section with one key: every blank-edged spelling
        // reaches the same entry instead of adding a new one.
        EXPECT_EQ(read(), "[SYSTEM]\nAPPMODE=" + std::to_string(value) + "\n") << "one key";
    }
}

// The file keeps its owner, group and mode (run as root, the owner is
// another user's).
TEST_F(Ini, WriteKeepsOwnerAndMode)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file away";
    struct Case {
        uid_t uid;
        gid_t gid;
        mode_t mode;
    } cases[] = {{12345, 54321, 0640}, {0, 54321, 0660}, {12345, 0, 0600}, {0, 0, 0644}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.uid) + ":" + std::to_string(c.gid) + " mode " +
                     std::to_string(c.mode));
        write("[A]\nk=1\n");
        ASSERT_EQ(chown(path.c_str(), c.uid, c.gid), 0);
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        ASSERT_TRUE(WritePrivateProfileStringA("A", "k", "2", path.c_str()));
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.uid);
        EXPECT_EQ(st.st_gid, c.gid);
        // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
        // file type bits.
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(read(), "[A]\nk=2\n");
        expectOnlyTheFile();
        // Removing the file makes the next case's write() create a new root-owned file instead of
        // reusing the last owner.
        fs::remove(path);
    }
}

// A user who may write the file but cannot give a new one its owner (the
// file is another user's, writable for the group) rewrites it in place: the
// owner stays. Run as root, the writer is a child that became that user.
TEST_F(Ini, AWriterWhoCannotKeepTheOwnerRewritesInPlace)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    write("[A]\nk=1\n");
    // User 12345 in group 54321 may write this 0660 file through the group bits but is not its
    // owner.
    ASSERT_EQ(chown(path.c_str(), 4242, 54321), 0);
    ASSERT_EQ(chmod(path.c_str(), 0660), 0);
    // With the directory writable by anyone, creating a temporary file would be possible; the
    // unchanged inode checked below shows the file was rewritten in place.
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // setgid comes first because once setuid drops root, the process can no longer change its
        // group.
        bool ok = setgid(54321) == 0 && setuid(12345) == 0 &&
                  WritePrivateProfileStringA("A", "k", "2", path.c_str());
        // _exit ends the child without running the test framework's teardown or exit handlers.
        _exit(ok ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the write failed";
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, 4242u);
    EXPECT_EQ(after.st_gid, 54321u);
    EXPECT_EQ(after.st_mode & 07777, 0660u);
    // The same inode means the file was rewritten in place, not replaced.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(read(), "[A]\nk=2\n");
    expectOnlyTheFile();
}

// A file without any write permission bit is read-only, as the Windows
// attribute: the write fails and the file stays as it was (root included).
TEST_F(Ini, ReadOnlyFileIsNotWritten)
{
    // None of these modes has a write bit, including the ones with execute bits.
    const mode_t modes[] = {0444, 0400, 0500, 0555};
    for (mode_t mode : modes) {
        SCOPED_TRACE(std::to_string(mode));
        write("[A]\nk=1\n");
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        EXPECT_FALSE(WritePrivateProfileStringA("A", "k", "2", path.c_str()));
        // Adding a new section is refused just like changing an existing key.
        EXPECT_FALSE(WritePrivateProfileStringA("B", "new", "2", path.c_str()));
        EXPECT_EQ(read(), "[A]\nk=1\n");
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
        expectOnlyTheFile();
        // A write bit is restored before the file is removed for the next mode.
        chmod(path.c_str(), 0600);
        fs::remove(path);
    }
    // One write bit, for anybody, makes it writable.
    write("[A]\nk=1\n");
    // As root only the group write bit is set (0424), showing that any single write bit counts;
    // other users need the owner bit to open the file at all.
    ASSERT_EQ(chmod(path.c_str(), geteuid() == 0 ? 0424 : 0644), 0);
    EXPECT_TRUE(WritePrivateProfileStringA("A", "k", "2", path.c_str()));
    EXPECT_EQ(read(), "[A]\nk=2\n");
}

// Links are written through: a symbolic link stays a link (dangling ones and
// chains included) and the file it names gets the text; a hard-linked file
// keeps its inode, so every name sees the new text.
TEST_F(Ini, WriteGoesThroughLinksToTheirTarget)
{
    // The target lives in a subdirectory, so relative links are resolved from the directory that
    // holds each link.
    fs::create_directory(dir / "sub");
    const fs::path real = dir / "sub" / "real.ini";
    struct Case {
        const char* name;
        std::function<void()> make;
    } cases[] = {
        {"symbolic link", [&] {
             std::ofstream(real) << "[A]\nk=1\n";
             fs::create_symlink(real, path);
         }},
        {"relative symbolic link", [&] {
             std::ofstream(real) << "[A]\nk=1\n";
             // The relative target "sub/real.ini" is resolved from dir, where the link lives.
             fs::create_symlink("sub/real.ini", path);
         }},
        {"chain of links", [&] {
             std::ofstream(real) << "[A]\nk=1\n";
             // The middle link sits in sub, so its relative target "real.ini" names the file
             // beside it.
             fs::create_symlink("real.ini", dir / "sub" / "middle.ini");
             fs::create_symlink(dir / "sub" / "middle.ini", path);
         }},
        {"dangling symbolic link", [&] { fs::create_symlink("sub/real.ini", path); }},
        {"hard link", [&] {
             std::ofstream(real) << "[A]\nk=1\n";
             fs::create_hard_link(real, path);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        struct stat before {};
        bool existed = stat(real.c_str(), &before) == 0;
        ASSERT_TRUE(WritePrivateProfileStringA("A", "k", "2", path.c_str()));
        ASSERT_TRUE(WritePrivateProfileStringA("A", "j", "3", path.c_str()));
        EXPECT_EQ(read(), "[A]\nk=2\nj=3\n");
        std::ifstream in(real, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        EXPECT_EQ(text.str(), "[A]\nk=2\nj=3\n") << "the target holds the text";
        // For the hard link the target keeps its inode and both names stay counted, so st_nlink is
        // 2.
        if (std::string(c.name) == "hard link") {
            struct stat after {};
            ASSERT_EQ(stat(real.c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino) << "the same file";
            EXPECT_EQ(after.st_nlink, 2u);
            EXPECT_FALSE(fs::is_symlink(path));
        } else {
            EXPECT_TRUE(fs::is_symlink(path)) << "the link stays a link";
            (void)existed;
        }
        int entries = 0;
        for (const auto& e : fs::directory_iterator(dir / "sub")) {
            (void)e;
            ++entries;
        }
        // In the chain case the middle link also sits in sub, so two entries are expected there.
        EXPECT_EQ(entries, fs::exists(dir / "sub" / "middle.ini") ? 2 : 1)
            << "nothing left beside the target";
        fs::remove(path);
        // sub is emptied and made again so each case starts without files from the last one.
        fs::remove_all(dir / "sub");
        fs::create_directory(dir / "sub");
    }
}

// A crash in the middle of rewriting a hard-linked file in place leaves the
// whole new text in "<file>.pending" beside it: readers take that, and the
// next write starts from it and removes it.
TEST_F(Ini, AnInterruptedInPlaceWriteIsCompletedFromItsPendingCopy)
{
    // The main file holds a cut-short text, as a crash during an in-place rewrite would leave it.
    write("[A]\nk=2\nj=");           // cut short
    std::ofstream(path + ".pending", std::ios::binary) << "[A]\nk=2\nj=3\n";
    // Readers take the pending copy: "j" reads 3 although the main file has an empty value.
    EXPECT_EQ(getInt("A", "j"), 3);
    EXPECT_EQ(getString("A", "k"), "2");
    ASSERT_TRUE(WritePrivateProfileStringA("A", "i", "4", path.c_str()));
    // The write starts from the pending text, keeping "j=3", and appends the new key.
    EXPECT_EQ(read(), "[A]\nk=2\nj=3\ni=4\n");
    // The pending copy is gone after the write.
    expectOnlyTheFile();
}

} // namespace

// A failed write says why, in the system's words; a good one clears it.
TEST_F(Ini, AFailedWriteGivesTheSystemsReason)
{
    struct Case {
        const char* name;
        // Each case returns the file to write; error is the errno value whose message is expected.
        std::function<std::string()> prepare; // returns the file to write
        int error;
    };
    const Case cases[] = {
        {"read_only_file", [&] { write("[A]\nk=1\n"); chmod(path.c_str(), 0444); return path; }, EACCES},
        {"directory", [&] { fs::create_directory(dir / "sub.ini"); return (dir / "sub.ini").string(); }, EISDIR},
        {"missing_directory", [&] { return (dir / "no" / "such.ini").string(); }, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = c.prepare();
        EXPECT_FALSE(WritePrivateProfileStringA("A", "k", "2", file.c_str()));
        // The reported text is the C library's message for the errno value.
        EXPECT_EQ(GetPrivateProfileWriteError(), std::strerror(c.error));
        std::string good = (dir / "good.ini").string();
        EXPECT_TRUE(WritePrivateProfileStringA("A", "k", "2", good.c_str()));
        // A successful write resets the reported error to an empty string.
        EXPECT_EQ(GetPrivateProfileWriteError(), "");
    }
}

TEST_F(Ini, SectionNamesInFileOrder)
{
    char names[64];
    // Even for a missing file the list's two terminating NULs are written and 0 is returned.
    EXPECT_EQ(GetPrivateProfileSectionNamesA(names, sizeof names, path.c_str()), 0u) << "missing file";
    EXPECT_EQ(names[0], '\0');
    EXPECT_EQ(names[1], '\0');
    // The first line holds junk, including an embedded NUL, before any header; sizeof - 1 drops
    // only the literal's own terminator, so the embedded NUL reaches the file.
    const char junk[] = "\x01\xff junk\0\n[ SYSTEM ]\nk=1\n[log]\n";
    write(std::string(junk, sizeof junk - 1));
    DWORD n = GetPrivateProfileSectionNamesA(names, sizeof names, path.c_str());
    // Names are trimmed, kept in file order and each NUL-terminated, and an extra NUL ends the
    // list; n counts everything but that last NUL ("SYSTEM\0log\0" is 11), so n + 1 bytes are
    // compared.
    EXPECT_EQ(std::string(names, n + 1), std::string("SYSTEM\0log\0\0", 12));
    // Too small for both: the first whole name only.
    EXPECT_EQ(GetPrivateProfileSectionNamesA(names, 9, path.c_str()), 7u);
    EXPECT_EQ(std::string(names, 8), std::string("SYSTEM\0\0", 8));
}

// A writer killed while it writes a large file: the file keeps its old or its
// new text, and no temporary file stays. The file has no name while it is
// written; one killed between naming it and the rename (two system calls)
// leaves one that the start-up clean-up takes.
TEST_F(Ini, AWriterKilledMidWriteLeavesNoTemporaryFile)
{
    // A 4 MiB value makes every rewrite long, so the kill is likely to land in the middle of one.
    std::string big(4 << 20, 'x');
    write("[BIG]\nv=" + big + "\n[A]\nk=0\n");
    for (int round = 0; round < 4; ++round) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child rewrites the key forever until it is killed.
            for (int i = 1;; ++i)
                WritePrivateProfileStringA("A", "k", std::to_string(i).c_str(), path.c_str());
        }
        // The delay changes with each round so the kills land at different points of a write.
        usleep(static_cast<useconds_t>(150000 + round * 70000));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        // The 5 MiB buffer holds the 4 MiB value; full length means the file holds whole text, old
        // or new.
        EXPECT_EQ(getString("BIG", "v", "", 5u << 20).size(), big.size()) << "the file is whole";
        // Clears a temporary file left by a kill between naming it and the rename.
        RemovePrivateProfileLeftovers(path.c_str());
        expectOnlyTheFile();
    }
}

TEST_F(Ini, LeftoversOfACrashAreRemovedAtStart)
{
    write("[A]\nk=1\n");
    // Each leftover is the settings file name, or its pending name, followed by ".writing-" and
    // six letters or digits.
    const char* leftovers[] = {"test.ini.writing-Ab3dE9", "test.ini.pending.writing-xY7pQ2"};
    // Names that differ in the suffix's length or characters, belong to another file, or have no
    // ".writing-" suffix at all must survive.
    const char* kept[] = {"test.ini.backup", "test.ini.writing-Ab3dE9x", "test.ini.writing-ab_de9",
                          "other.ini.writing-Ab3dE9", "test.ini.pending"};
    for (const char* name : leftovers)
        std::ofstream(dir / name) << "[A]\nk=";
    for (const char* name : kept)
        std::ofstream(dir / name) << "mine";
    // One a running write still holds.
    std::string held = (dir / "test.ini.writing-Held01").string();
    std::ofstream(held) << "[A]\n";
    int fd = open(held.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // An exclusive lock marks the file as held by a running writer, so the clean-up must leave it.
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    RemovePrivateProfileLeftovers(path.c_str());
    for (const char* name : leftovers)
        EXPECT_FALSE(fs::exists(dir / name)) << name;
    for (const char* name : kept)
        EXPECT_TRUE(fs::exists(dir / name)) << name;
    EXPECT_TRUE(fs::exists(held)) << "held by a writer";
    // Closing the descriptor releases the lock.
    close(fd);
    // The settings file itself is not touched by the clean-up.
    EXPECT_EQ(read(), "[A]\nk=1\n");
}
