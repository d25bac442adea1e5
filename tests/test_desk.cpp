// Tests of the operator's desk without a window: the keys that a paste
// types from clipboard text of any kind, and the folder a picture goes to.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "desk.h"

namespace {

// ---------------------------------------------------------------------------
// What the keyboard would type

struct PasteCase {
    const char* name;
    std::string text;
    // The most keys the paste may give, with a line break counted as one key.
    size_t limit;
    std::string keys;
    // Counts characters, not bytes: a well-formed character of several bytes adds one, while each
    // byte that belongs to no valid character adds one of its own.
    size_t leftOut;
};

}  // namespace

// Each row gives the exact keys and the exact count of what was dropped. With a limit of 5, "abc",
// CR LF, "def" gives a, b, c, Return and d, and leaves e and f, so the count is 2. The overlong
// row drops two bytes before the a and three after it, which makes 5.
TEST(PasteKeys, TextBecomesTheKeysThatTypeItAndTheRestIsCounted)
{
    // A string of one character rather than a char, so that it can be joined to the literals in
    // the table.
    const std::string R(1, PASTE_RETURN);
    // The row with a NUL gives its length, 8, explicitly. Built from the literal alone, the string
    // would end at the NUL and the bytes after it would go untested.
    const PasteCase kCases[] = {
        {"plain text", "Order 12 at $3.50", 100, "Order 12 at $3.50", 0},
        {"the pound sign is the # key", "\xC2\xA3" "5#", 100, "#5#", 0},
        {"LF, CR and CR LF are one line break each", "a\nb\rc\r\nd\n\r", 100, "a" + R + "b" + R + "c" + R + "d" + R + R, 0},
        {"tab, form feed, NUL and DEL have no key", std::string("a\tb\fc\0d\x7F", 8), 100, "abcd", 4},
        {"other characters have no key", "caf\xC3\xA9 \xE2\x82\xAC 1 \xF0\x9F\x98\x80", 100, "caf  1 ", 3},
        {"the pilcrow is the Return key's mark, not a key", "x\xC2\xB6", 100, "x", 1},
        {"a byte that starts no character", "a\xFF" "b\x80" "c", 100, "abc", 2},
        {"a cut-off character, its bytes one by one", "a\xE2\x82", 100, "a", 2},
        {"an overlong form", "\xC0\xAF" "a\xE0\x80\xAF", 100, "a", 5},
        {"a surrogate and a code past U+10FFFF", "\xED\xA0\x80" "a\xF4\x90\x80\x80", 100, "a", 7},
        {"the limit counts line breaks too", "abc\r\ndef", 5, "abc" + R + "d", 2},
        {"past the limit everything is left out", "ab\xFF" "cd", 2, "ab", 3},
        {"nothing", "", 100, "", 0},
    };
    for (const PasteCase& c : kCases) {
        // Keys and count come from one call, so a character that was both typed and counted, or
        // neither, shows up in one of the two comparisons.
        const CPasteKeys keys = PasteKeys(c.text, c.limit);
        EXPECT_EQ(c.keys, keys.strKeys) << c.name;
        EXPECT_EQ(c.leftOut, keys.nLeftOut) << c.name;
    }
}

TEST(PasteKeys, MegabytesOfAnythingGiveAtMostTheLimit)
{
    // A fixed seed, so a failure comes back with the same bytes.
    std::mt19937 random(12);
    std::string noise(4 * 1024 * 1024, '\0');
    for (char& byte : noise)
        byte = static_cast<char>(random() & 0xFF);
    const CPasteKeys keys = PasteKeys(noise, 2000);
    EXPECT_EQ(2000u, keys.strKeys.size());
    // Whatever the input bytes are, a key is either the Return mark or printable ASCII.
    for (const char key : keys.strKeys)
        EXPECT_TRUE(key == PASTE_RETURN || (key >= 0x20 && key <= 0x7E)) << static_cast<int>(key);
    // Four mebibytes against 2,000 keys: nearly all of it is left out. The bound is only half the
    // bytes because a valid character of two to four bytes counts once.
    EXPECT_GT(keys.nLeftOut, noise.size() / 2);
    // The sum can't exceed the number of bytes, since each key and each character left out uses up
    // at least one byte. CR LF and longer characters use more, hence no equality.
    EXPECT_LE(keys.nLeftOut + keys.strKeys.size(), noise.size());
}


// ---------------------------------------------------------------------------
// The pictures folder

namespace {

// Sets an environment variable for one test and puts the old value back.
class CEnvironment {
public:
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may no longer hold the old text afterwards.
    CEnvironment(const char* name, const std::string& value) : m_strName(name)
    {
        const char* old = std::getenv(name);
        m_bHad = old != nullptr;
        m_strOld = old ? old : "";
        setenv(name, value.c_str(), 1);
    }
    // Objects for the same variable can be nested. They are destroyed in reverse order, so each
    // puts back the value it found and the outermost restores the original.
    ~CEnvironment()
    {
        if (m_bHad)
            setenv(m_strName.c_str(), m_strOld.c_str(), 1);
        else
            unsetenv(m_strName.c_str());
    }

private:
    std::string m_strName;
    std::string m_strOld;
    // Tells a variable that was unset from one that was set to an empty string. The first is
    // removed again, the second set again.
    bool m_bHad = false;
};

}  // namespace

TEST(PicturesFolder, TheUserDirsNameItElseTheHomeFolder)
{
    // A writable array, not a pointer to a literal, because mkdtemp replaces the six X characters
    // in place.
    char folder[] = "/tmp/velmar-desk-unit-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string home = folder;
    CEnvironment homeVar("HOME", home);
    // The folder named here does not exist yet, which is what makes the first expectation the
    // unconfigured case.
    CEnvironment config("XDG_CONFIG_HOME", home + "/config");
    EXPECT_EQ(home, PicturesFolder()) << "nothing configured";

    ASSERT_EQ(0, mkdir((home + "/config").c_str(), 0700));
    // The stream is a temporary, destroyed at the end of the statement, so the line is in the file
    // before PicturesFolder looks for it.
    std::ofstream(home + "/config/user-dirs.dirs") << "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n";
    EXPECT_EQ(home + "/Bilder", PicturesFolder());
    EXPECT_EQ("~/Bilder/velmar-1.png", ShortPath(home + "/Bilder/velmar-1.png"));
    // This path begins with the same characters as the home folder but goes on with an x where a
    // slash would be, so comparing the prefix alone is not enough to shorten it.
    EXPECT_EQ(home + "x/velmar-1.png", ShortPath(home + "x/velmar-1.png")) << "a neighbour of the home folder";
    EXPECT_EQ("/var/tmp/a.png", ShortPath("/var/tmp/a.png"));
    {
        // No tool on the path: the file itself names the folder.
        CEnvironment path("PATH", home);
        EXPECT_EQ(home + "/Bilder", PicturesFolder());
        // No file: the home folder.
        CEnvironment nowhere("XDG_CONFIG_HOME", home + "/nowhere");
        EXPECT_EQ(home, PicturesFolder());
    }
    // The inner block has ended and PATH has its old value again, which the shell needs to find
    // rm.
    const std::string command = "rm -rf '" + home + "'";
    EXPECT_EQ(0, std::system(command.c_str()));
}

// Works on the text alone, without files or environment. Only $HOME at the start is replaced: in
// "$HOME/a\$HOME b$USER" the later names stay as text, and a backslash gives way to the character
// after it. An empty result stands for a line that is absent or not acceptable.
TEST(PicturesFolder, TheUserDirsLineIsReadAsTheFormatSaysWithItsBytesAsTheyAre)
{
    const std::string home = "/home/op";
    struct Case {
        std::string text;
        std::string folder;  // empty: not named (the home folder is used)
        const char* what;
    };
    const Case cases[] = {
        {"XDG_PICTURES_DIR=\"$HOME/Bilder\"\n", "/home/op/Bilder", "under the home folder"},
        {"XDG_PICTURES_DIR=\"/srv/pictures\"", "/srv/pictures", "absolute, no final newline"},
        {"XDG_PICTURES_DIR=\"$HOME\"\n", "/home/op", "the home folder itself"},
        {"XDG_PICTURES_DIR=\"$HOME/My  Pictures\"\n", "/home/op/My  Pictures", "spaces kept as they are"},
        {"XDG_PICTURES_DIR=\"$HOME/\\\"mine\\\" 'x'\"\n", "/home/op/\"mine\" 'x'", "escaped quotes"},
        {"XDG_PICTURES_DIR=\"$HOME/a\\$HOME b$USER\"\n", "/home/op/a$HOME b$USER", "$ escaped or not"},
        {"XDG_PICTURES_DIR=\"$HOME/a\\\\b\\`c\"\n", "/home/op/a\\b`c", "escaped backslash and backtick"},
        {"XDG_PICTURES_DIR=\"$HOME/Bild\xE9r\"\n", "/home/op/Bild\xE9r", "not UTF-8"},
        {"", "", "an empty or missing file"},
        {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", "", "no line for pictures"},
        {"# XDG_PICTURES_DIR=\"$HOME/old\"\n", "", "a comment"},
        {"XDG_PICTURES_DIR=\"Pictures\"\n", "", "a relative path, which the format forbids"},
        {"XDG_PICTURES_DIR=\"$HOMEx/Pictures\"\n", "", "not $HOME"},
        {"XDG_PICTURES_DIR=$HOME/Pictures\n", "", "no quotes"},
        {"XDG_PICTURES_DIR=\"$HOME/Pictures\n", "", "no closing quote"},
        {"XDG_PICTURES_DIR=\"$HOME/a\"\nXDG_PICTURES_DIR=\"$HOME/b\"\n", "/home/op/b", "the last line wins"},
        {"  XDG_PICTURES_DIR=\"/p\"\n", "/p", "leading blanks"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(UserDirFromText(c.text, "PICTURES", home), c.folder) << c.what;
}

// Three names are tried in turn: shot.png is a link, shot-2.png is a file, shot-3.png is free. The
// link leads to an existing file, whose text is read again at the end to show that nothing was
// written through it.
TEST(NewFile, WrittenWhole0600AndNeverOverANameTakenOrThroughALink)
{
    char folder[] = "/tmp/velmar-desk-unit-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string dir = folder;
    const std::string victim = dir + "/victim";
    std::ofstream(victim) << "keep";
    // The first name is a link, the second a file: the picture takes the third.
    ASSERT_EQ(0, symlink(victim.c_str(), (dir + "/shot.png").c_str()));
    std::ofstream(dir + "/shot-2.png") << "older";
    std::string reason;
    // Long enough for a write that stops half-way to show in the comparison.
    const std::string bytes(100000, 'p');
    const std::string path = WriteNewFile(dir, "shot", ".png", bytes, &reason);
    EXPECT_EQ(path, dir + "/shot-3.png") << reason;
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator are needed: without them the line would
    // declare a function instead of building a string.
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, bytes);
    struct stat info {};
    ASSERT_EQ(0, stat(path.c_str(), &info));
    // The mask removes the file type from the mode and leaves the permission bits: read and write
    // for the owner, nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::ifstream kept(victim);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>()), "keep");

    // A folder that is not there: nothing written, the reason given.
    EXPECT_EQ(WriteNewFile(dir + "/none", "shot", ".png", bytes, &reason), "");
    EXPECT_EQ(reason, "No such file or directory");
    const std::string command = "rm -rf '" + dir + "'";
    EXPECT_EQ(0, std::system(command.c_str()));
}

// The byte E9 followed by an r is no valid UTF-8, so it alone becomes U+FFFD, the bytes EF BF BD.
// The second name holds a valid accented letter, quotes and a dollar sign, and comes back
// unchanged.
TEST(NewFile, ANameThatIsNotUtf8IsShownWithReplacementCharacters)
{
    EXPECT_EQ(DisplayName("/home/a/Bild\xE9r/x.png"), "/home/a/Bild\xEF\xBF\xBDr/x.png");
    EXPECT_EQ(DisplayName("/home/a/Bilder \"$HOME\"/\xC3\xA9.png"), "/home/a/Bilder \"$HOME\"/\xC3\xA9.png");
}
