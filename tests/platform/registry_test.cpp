// The machine registry file.

#include "platform/registry.h"
#include "tests/support/testenv.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// Drives the registry calls against a file of bracketed keys and name=value lines, whose path the
// fixture puts into KVN_REGISTRY_FILE before each test. Some tests place the file's bytes by hand
// and read them through the calls; others write through the calls and then compare values, bytes
// or folder listings. A refusal is mostly checked from two sides: the call reports failure, and
// what was on disk is still there unchanged. The tests that change owners need root and are
// skipped without it. Most of them work on this key.
const wxString kKey = wxS("SOFTWARE\\Zellcor\\Kavenna");

class RegistryTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // Only the temporary folder exists after this, not etc inside it, so a test that begins
        // with a write also relies on the write making the missing folder.
        m_path = kvntest::MakeTempDir("registry") + "/etc/registry";
        // The variable is looked up again on later calls, which lets a test point the registry
        // elsewhere halfway through.
        setenv("KVN_REGISTRY_FILE", m_path.c_str(), 1);
    }
    // The registry file's folder, made.
    std::string Folder() const
    {
        // Cuts at the last slash, so a path ending in /etc/registry gives the one ending in /etc.
        // The result of mkdir is not looked at, so a folder that is already there does no harm.
        const std::string folder = m_path.substr(0, m_path.rfind('/'));
        ::mkdir(folder.c_str(), 0755);
        return folder;
    }
    std::string m_path;
};

// Messages are checked by a part of their text, since a path or a cause may stand around the words
// that matter.
bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

TEST_F(RegistryTest, FileIsNamedByTheEnvironment)
{
    // The fixture's path must come back first; once the variable is gone, the same call falls back
    // to the fixed path under /etc.
    EXPECT_EQ(wxString::FromUTF8(m_path.c_str()), kvnplatform::MachineRegistryFile());
    unsetenv("KVN_REGISTRY_FILE");
    EXPECT_EQ(wxS("/etc/Kavenna/registry"), kvnplatform::MachineRegistryFile());
}

TEST_F(RegistryTest, MissingFileKeyOrValueIsAbsent)
{
    // Neither the file nor its folder exists here, because the fixture has only named the path.
    wxString value = wxS("untouched");
    EXPECT_FALSE(kvnplatform::ReadMachineRegistryString(kKey, wxS("InstallPath"), value));
}

// One whole registry file and what reading InstallPath of the usual key from it must give.
struct ReadCase
{
    const char* label;
    const char* file;
    bool found;
    // When found is false this is the text the variable held before the call, so the case also
    // shows that a failed read leaves it alone.
    const char* value;
};

// Readable test names.
void PrintTo(const ReadCase& c, std::ostream* os)
{
    *os << c.label;
}

// The fixture already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second testing::Test base.
class RegistryReadTest : public RegistryTest, public testing::WithParamInterface<ReadCase>
{
};

TEST_P(RegistryReadTest, FindsTheValueOfItsKeyOnly)
{
    // The file is placed by hand and not through a registry write, so its folder has to be made
    // first.
    ASSERT_EQ(0, system(("mkdir -p \"$(dirname '" + m_path + "')\"").c_str()));
    kvntest::WriteFile(m_path, GetParam().file);
    // A text that no file holds, to tell "set to empty" from "not set": EmptyValue must turn it
    // into an empty text, NoKey must keep it.
    wxString value = wxS("untouched");
    EXPECT_EQ(GetParam().found, kvnplatform::ReadMachineRegistryString(kKey, wxS("InstallPath"), value));
    EXPECT_EQ(wxString::FromUTF8(GetParam().value), value);
}

// AfterAnotherKey also ends without a line break, and its value must still be found. In
// BrokenKeyLine the closing bracket is missing, so the line opens no key and the value below it
// belongs to none.
INSTANTIATE_TEST_SUITE_P(
    Files, RegistryReadTest,
    testing::Values(
        ReadCase{"Exact", "[SOFTWARE\\Zellcor\\Kavenna]\nInstallPath=/opt/k\n", true, "/opt/k"},
        ReadCase{"AnyLetterCaseAndCrLf", "[software\\zellcor\\kavenna]\r\ninstallpath=/opt/k\r\n", true,
                 "/opt/k"},
        ReadCase{"AfterAnotherKey",
                 "[SOFTWARE\\Other]\nInstallPath=/wrong\n[SOFTWARE\\Zellcor\\Kavenna]\nInstallPath=/opt/k",
                 true, "/opt/k"},
        ReadCase{"CommentSkippedNonAscii",
                 "[SOFTWARE\\Zellcor\\Kavenna]\n; InstallPath=/comment\nInstallPath=/opt/caf\xC3\xA9 x\n",
                 true, "/opt/caf\xC3\xA9 x"},
        ReadCase{"EmptyValue", "[SOFTWARE\\Zellcor\\Kavenna]\nInstallPath=\n", true, ""},
        ReadCase{"NoKey", "InstallPath=/no/key\n", false, "untouched"},
        ReadCase{"ValueUnderAnotherKey",
                 "[SOFTWARE\\Zellcor\\Kavenna]\nOther=1\n[SOFTWARE\\Other]\nInstallPath=/x\n", false,
                 "untouched"},
        ReadCase{"BrokenKeyLine", "[SOFTWARE\\Zellcor\\Kavenna\nInstallPath=/broken\n", false, "untouched"}));

TEST_F(RegistryTest, WrittenValuesReadBackAndKeepTheRest)
{
    ASSERT_TRUE(kvnplatform::WriteMachineRegistryString(kKey, wxS("InstallPath"), wxS("/opt/a")));
    ASSERT_TRUE(kvnplatform::WriteMachineRegistryString(wxS("SOFTWARE\\Other"), wxS("X"), wxS("1")));
    // By now another key follows in the file, so this has to replace the value inside the earlier
    // key; the read below must give /opt/b, not /opt/a.
    ASSERT_TRUE(kvnplatform::WriteMachineRegistryString(kKey, wxS("InstallPath"), wxS("/opt/b")));
    // A new name for a key that is not the last one: put at the end of the file, it would fall
    // under SOFTWARE\Other and not be found.
    ASSERT_TRUE(kvnplatform::WriteMachineRegistryString(kKey, wxS("Second"), wxS("2")));
    wxString value;
    EXPECT_TRUE(kvnplatform::ReadMachineRegistryString(kKey, wxS("InstallPath"), value));
    EXPECT_EQ(wxS("/opt/b"), value);
    EXPECT_TRUE(kvnplatform::ReadMachineRegistryString(kKey, wxS("Second"), value));
    EXPECT_EQ(wxS("2"), value);
    EXPECT_TRUE(kvnplatform::ReadMachineRegistryString(wxS("SOFTWARE\\Other"), wxS("X"), value));
    EXPECT_EQ(wxS("1"), value);
    // The file's syntax inside a value, and spaces around it, are the value's.
    for (const char* text : {"a=b;c [d]", "  padded  ", "caf\xC3\xA9 \xE2\x82\xAC", ""})
    {
        // Each pass replaces the value of the pass before. The first one can only read back whole
        // if the line is split at its first equals sign: Odd, then a=b;c [d].
        ASSERT_TRUE(kvnplatform::WriteMachineRegistryString(kKey, wxS("Odd"), wxString::FromUTF8(text)));
        EXPECT_TRUE(kvnplatform::ReadMachineRegistryString(kKey, wxS("Odd"), value));
        // The variable still holds the text of the previous pass, so for the last, empty text this
        // proves that the read cleared it.
        EXPECT_EQ(wxString::FromUTF8(text), value);
    }
}

// Several values, of several keys, in one write: all of them or none.
TEST_F(RegistryTest, SeveralValuesAreWrittenTogetherOrNotAtAll)
{
    const wxString device = wxS("SYSTEM\\Devices\\D1");
    ASSERT_TRUE(kvnplatform::WriteMachineRegistryString(kKey, wxS("InstallPath"), wxS("/opt/a")));
    // The four values cover a key that does not exist yet, a second value in that new key, a
    // replaced value and an added one.
    ASSERT_TRUE(kvnplatform::WriteMachineRegistryStrings({{device, wxS("Name"), wxS("First")},
                                                          {device, wxS("Library"), wxS("/lib/d1.so")},
                                                          {kKey, wxS("InstallPath"), wxS("/opt/b")},
                                                          {kKey, wxS("Devices"), wxS("D1")}}));
    for (const auto& [key, name, expected] :
         {std::make_tuple(device, "Name", "First"), std::make_tuple(device, "Library", "/lib/d1.so"),
          std::make_tuple(kKey, "InstallPath", "/opt/b"), std::make_tuple(kKey, "Devices", "D1")})
    {
        // Made anew for each value, so that a failed read cannot pass with the text of the one
        // before.
        wxString value;
        EXPECT_TRUE(kvnplatform::ReadMachineRegistryString(key, name, value)) << name;
        EXPECT_EQ(wxString(expected), value);
    }

    // A write that fails on the way (the disk full) leaves the file as it was
    // and nothing beside it; this holds for root too.
    const std::string before = kvntest::ReadFile(m_path);
    {
        // The new contents need 32 bytes more than the old: 1 for Second in place of First, 20 for
        // the new key's line and 11 for its value's line. With room for only 16 the write cannot
        // finish. The limit is confined to this block, so the checks below run without it.
        kvntest::FileSizeLimit full(before.size() + 16);
        EXPECT_FALSE(kvnplatform::WriteMachineRegistryStrings(
            {{device, wxS("Name"), wxS("Second")}, {wxS("SYSTEM\\Devices\\D2"), wxS("Name"), wxS("Third")}}));
    }
    EXPECT_TRUE(before == kvntest::ReadFile(m_path));
    const std::string folder = m_path.substr(0, m_path.rfind('/'));
    // With -A names starting with a dot are listed too, so a temporary file left behind would
    // show. The lock file is expected to stay after a write.
    EXPECT_EQ("registry\nregistry.lock\n", kvntest::RunCommand("ls -A '" + folder + "'").out);
}

// One write that must be refused. An empty text differs from nullptr here: it is itself the bad
// key or name, while nullptr lets the test put in a good one.
struct RefusedCase
{
    const char* label;
    // UTF-8; nullptr: a valid key, name or value.
    const char* key;
    const char* name;
    // An empty value is allowed in the registry, so no case offers one as bad.
    const char* value;
};

// The test library finds this through the type's namespace, so it has to stay beside the struct;
// without it a failing case would be shown as raw bytes.
void PrintTo(const RefusedCase& c, std::ostream* os)
{
    *os << c.label;
}

class RegistryRefusedTest : public RegistryTest, public testing::WithParamInterface<RefusedCase>
{
};

// A key, name or value that would not read back as written, or would add
// lines of its own, is refused before anything is written, alone or among
// others.
TEST_P(RegistryRefusedTest, IsNotWrittenAndTheFileStaysAsItWas)
{
    // Gives the refused writes an existing file and value that they could damage.
    ASSERT_TRUE(kvnplatform::WriteMachineRegistryString(kKey, wxS("InstallPath"), wxS("/opt/a")));
    const std::string before = kvntest::ReadFile(m_path);
    const RefusedCase& c = GetParam();
    // Whatever the case leaves out is filled with a valid part, so a refusal can only come from
    // the parts it does give.
    const kvnplatform::MachineRegistryValue bad{c.key ? wxString::FromUTF8(c.key) : kKey,
                                                c.name ? wxString::FromUTF8(c.name) : wxS("Other"),
                                                c.value ? wxString::FromUTF8(c.value) : wxS("1")};
    EXPECT_FALSE(kvnplatform::WriteMachineRegistryString(bad.key, bad.name, bad.value));
    // The good value stands first: a write that checked and stored one value at a time would
    // already have changed InstallPath to /opt/b.
    EXPECT_FALSE(kvnplatform::WriteMachineRegistryStrings({{kKey, wxS("InstallPath"), wxS("/opt/b")}, bad}));
    EXPECT_TRUE(before == kvntest::ReadFile(m_path)) << kvntest::ReadFile(m_path);
}

// KeyWithLineBreak would come out as two well-formed key lines, and NameOpeningAKey as the line
// [Other=x], which reads as a key. In ValueWithNextLine the literal is split because the letter b
// would otherwise be taken as one more digit of the hex escape.
INSTANTIATE_TEST_SUITE_P(
    Writes, RegistryRefusedTest,
    testing::Values(RefusedCase{"KeyWithLineBreak", "SOFTWARE\\K1]\n[SOFTWARE\\Other", nullptr, nullptr},
                    RefusedCase{"KeyWithCarriageReturn", "SOFTWARE\\K1\r", nullptr, nullptr},
                    RefusedCase{"KeyWithC1Control", "SOFTWARE\\K\xC2\x85", nullptr, nullptr},
                    RefusedCase{"KeyWithBracket", "SOFTWARE\\K[1]", nullptr, nullptr},
                    RefusedCase{"KeyEmpty", "", nullptr, nullptr},
                    RefusedCase{"KeyWithLeadingSpace", " SOFTWARE\\K", nullptr, nullptr},
                    RefusedCase{"NameWithEquals", nullptr, "Install=Path", nullptr},
                    RefusedCase{"NameEmpty", nullptr, "", nullptr},
                    RefusedCase{"NameAComment", nullptr, ";Other", nullptr},
                    RefusedCase{"NameAHashComment", nullptr, "#Other", nullptr},
                    RefusedCase{"NameOpeningAKey", nullptr, "[Other", "x]"},
                    RefusedCase{"NameWithTab", nullptr, "Oth\ter", nullptr},
                    RefusedCase{"NameWithTrailingSpace", nullptr, "Other ", nullptr},
                    RefusedCase{"NameWithLineBreak", nullptr, "Other\n[Evil]\nX", nullptr},
                    RefusedCase{"ValueWithLineBreak", nullptr, nullptr, "/x\n[Evil]"},
                    RefusedCase{"ValueWithCarriageReturn", nullptr, nullptr, "/x\r"},
                    RefusedCase{"ValueWithEscape", nullptr, nullptr, "\x1B[2J"},
                    RefusedCase{"ValueWithDelete", nullptr, nullptr, "a\x7F"},
                    RefusedCase{"ValueWithNextLine", nullptr, nullptr,
                                "a\xC2\x85"
                                "b"},
                    RefusedCase{"ValueWithLastC1", nullptr, nullptr, "a\xC2\x9F"}));

// A file far larger than any registry is not read, and a write does not
// replace it with just the one value it sets.
TEST_F(RegistryTest, OversizedFileIsRefusedAndKept)
{
    // Starts from a valid registry, so that its value could be found if the size were not checked.
    ASSERT_TRUE(kvnplatform::WriteMachineRegistryString(kKey, wxS("InstallPath"), wxS("/opt/a")));
    std::string big = kvntest::ReadFile(m_path);
    // Adds 2097152 bytes, twice the accepted 1048576. They form one long comment line after the
    // valid ones, so the syntax stays good and only the size can be the reason for refusing.
    big.append(std::size_t{2} << 20, '#');
    kvntest::WriteFile(m_path, big);
    wxString value;
    EXPECT_FALSE(kvnplatform::ReadMachineRegistryString(kKey, wxS("InstallPath"), value));
    EXPECT_FALSE(kvnplatform::WriteMachineRegistryString(kKey, wxS("Second"), wxS("2")));
    EXPECT_TRUE(big == kvntest::ReadFile(m_path));
}

// Nor is a file written that would be too large to be read again.
TEST_F(RegistryTest, AWriteThatWouldMakeTheFileTooLargeIsRefused)
{
    ASSERT_TRUE(kvnplatform::WriteMachineRegistryString(kKey, wxS("InstallPath"), wxS("/opt/a")));
    const std::string before = kvntest::ReadFile(m_path);
    // The value alone is 1048576 characters, exactly the limit; its name, the equals sign and the
    // lines already there push the file over it.
    EXPECT_FALSE(kvnplatform::WriteMachineRegistryString(kKey, wxS("Big"), wxString(wxS('x'), 1 << 20)));
    EXPECT_TRUE(before == kvntest::ReadFile(m_path));
}

// A file with a line that is not UTF-8 cannot be read whole: it reads as
// unreadable, not as empty, and is never written over with what was left of
// it. The error names the file and the line.
TEST_F(RegistryTest, AFileThatIsNotUtf8IsNotWrittenOver)
{
    struct Case
    {
        const char* label;
        std::string file;
        // The part of the message after the path; lines are counted from 1.
        const char* says;
    };
    const std::string key = "[SOFTWARE\\Zellcor\\Kavenna]\n";
    // The bad line may be a comment, the value asked for or a line after it: each of them makes
    // the whole file unreadable. The last case shows that a CR LF pair counts as one line end and
    // that a last line without an end is checked too.
    const Case cases[] = {
        {"Latin-1 comment", "; f\xFCr alle\n" + key + "InstallPath=/opt/k\n", "line 1 is not UTF-8"},
        {"Latin-1 value", key + "InstallPath=/opt/k\xE4venna\nOther=1\n", "line 2 is not UTF-8"},
        {"surrogate", key + "InstallPath=/opt/k\nName=S\xED\xA0\x80\n", "line 3 is not UTF-8"},
        {"overlong", key + "InstallPath=/opt\xC0\xAFk\n", "line 2 is not UTF-8"},
        {"last line without its end", key + "InstallPath=/opt/k\r\nX=\xFF", "line 3 is not UTF-8"},
    };
    Folder();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        kvntest::WriteFile(m_path, c.file);
        wxString value = wxS("untouched");
        EXPECT_FALSE(kvnplatform::ReadMachineRegistryString(kKey, wxS("InstallPath"), value));
        // InstallPath may stand intact before the bad line, yet nothing of it may reach the
        // caller.
        EXPECT_EQ(wxS("untouched"), value);
        kvnplatform::MachineRegistryContents contents;
        std::string error;
        EXPECT_FALSE(kvnplatform::ReadMachineRegistry(contents, error));
        // Compared whole, so the message has to carry the path as well as the line.
        EXPECT_EQ("cannot read the machine registry " + m_path + ": " + c.says, error);

        EXPECT_FALSE(kvnplatform::WriteMachineRegistryString(kKey, wxS("Second"), wxS("2")));
        // The text left by the read above contains the same words and would satisfy the check
        // after the write.
        error.clear();
        EXPECT_FALSE(kvnplatform::WriteMachineRegistryStrings({{kKey, wxS("Second"), wxS("2")}}, error));
        EXPECT_TRUE(Has(error, c.says)) << error;
        EXPECT_TRUE(c.file == kvntest::ReadFile(m_path));
    }
}

// Lines the write does not change stay byte for byte as they were, line
// ends and comments included.
TEST_F(RegistryTest, LinesNotChangedAreKeptAsTheyWere)
{
    // Mixes CR LF and plain line ends, an empty line and oddly spaced comments, all of which a
    // parse and rewrite of the file would tend to even out.
    const std::string before =
        "; caf\xC3\xA9\r\n[SOFTWARE\\Zellcor\\Kavenna]\r\nInstallPath=/opt/k\r\n\n#  x \n";
    Folder();
    kvntest::WriteFile(m_path, before);
    ASSERT_TRUE(kvnplatform::WriteMachineRegistryString(wxS("SOFTWARE\\Other"), wxS("X"), wxS("1")));
    // The new key goes after everything else and ends its lines with a plain line feed, even
    // though earlier lines end in CR LF.
    EXPECT_EQ(before + "[SOFTWARE\\Other]\nX=1\n", kvntest::ReadFile(m_path));
    wxString value;
    EXPECT_TRUE(kvnplatform::ReadMachineRegistryString(kKey, wxS("InstallPath"), value));
    EXPECT_EQ(wxS("/opt/k"), value);
}

// Processes that write at the same time each keep what the others wrote:
// every write that reports success is in the file.
TEST_F(RegistryTest, WritersAtTheSameTimeLoseNothing)
{
    // The file exists before the writers start, so its own value is one more thing they could
    // lose.
    ASSERT_TRUE(kvnplatform::WriteMachineRegistryString(kKey, wxS("InstallPath"), wxS("/opt/a")));
    constexpr int kWriters = 12;
    constexpr int kRounds = 5;
    // Serves as a starting gate: nothing is ever written to it, and the writers wait for its end.
    int start[2];
    ASSERT_EQ(0, ::pipe(start));
    std::vector<pid_t> writers;
    for (int i = 0; i < kWriters; ++i)
    {
        // The child leaves through _exit on every path, so it never runs on into the parent's part
        // of the test.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
        {
            ::close(start[1]);
            // The read returns 0 only when no process holds the write end any more. That is why
            // each child closes its own copy first; if it kept one, it would wait for itself
            // forever.
            char go;
            if (::read(start[0], &go, 1) != 0) // all at once, when the pipe closes
                ::_exit(3);
            // Collects all rounds: the write stands to the left of &&, so it runs even after an
            // earlier one has failed.
            bool ok = true;
            for (int round = 0; round < kRounds; ++round)
                ok = kvnplatform::WriteMachineRegistryString(wxString::Format("SYSTEM\\Writer%d", i),
                                                             wxString::Format("Round%d", round), wxS("1")) &&
                     ok;
            ::_exit(ok ? 0 : 1);
        }
        writers.push_back(pid);
    }
    ::close(start[0]);
    ::close(start[1]);
    // The values are read only after every writer has ended; exit status 0 means that all five of
    // its writes reported success.
    for (const pid_t pid : writers)
    {
        int status = -1;
        ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    wxString value;
    EXPECT_TRUE(kvnplatform::ReadMachineRegistryString(kKey, wxS("InstallPath"), value));
    // All 12 times 5, that is 60, values must be there. Each writer has a key of its own, so a
    // rewrite from stale contents would show as a missing round.
    for (int i = 0; i < kWriters; ++i)
        for (int round = 0; round < kRounds; ++round)
            EXPECT_TRUE(kvnplatform::ReadMachineRegistryString(wxString::Format("SYSTEM\\Writer%d", i),
                                                               wxString::Format("Round%d", round), value))
                << "writer " << i << ", round " << round;
}

// A private registry stays private, whatever the writer's umask.
TEST_F(RegistryTest, AWriteKeepsTheFilesMode)
{
    ASSERT_TRUE(kvnplatform::WriteMachineRegistryString(kKey, wxS("InstallPath"), wxS("/opt/a")));
    // Under this mask a newly created file could end up readable by everyone, so 0600 and 0640 can
    // only survive if the write carries over the old file's mode. The call returns the previous
    // mask, which is put back at the end.
    const mode_t previousUmask = ::umask(022);
    for (const mode_t mode : {0600, 0640})
    {
        SCOPED_TRACE(mode);
        // chmod ignores the umask, so the file has exactly this mode before the write.
        ASSERT_EQ(0, ::chmod(m_path.c_str(), mode));
        EXPECT_TRUE(kvnplatform::WriteMachineRegistryString(kKey, wxS("Second"), wxS("2")));
        struct stat info;
        ASSERT_EQ(0, ::stat(m_path.c_str(), &info));
        // The mask drops the file type that st_mode also holds and keeps the permission bits with
        // the three special ones.
        EXPECT_EQ(mode, info.st_mode & 07777);
    }
    ::umask(previousUmask);
}

// A write that is refused says why, and leaves everything as it was.
TEST_F(RegistryTest, ARefusedWriteSaysWhy)
{
    const std::string folder = Folder();
    struct Case
    {
        const char* label;
        std::string path;
        // Puts the obstacle in place, given the case's path; empty when the path itself is the
        // obstacle.
        std::function<void(const std::string&)> prepare;
        // A string of its own and not a pointer, because the lock's message is put together with
        // the folder's path.
        std::string says;
    };
    // Each case has its own name in the folder, so the obstacle of one cannot be the reason for
    // refusing another.
    const Case cases[] = {
        {"a folder's path", folder + "/sub/", nullptr, "the path names a folder, not a file"},
        {"a folder in its place", folder + "/taken", [](const std::string& p) { ::mkdir(p.c_str(), 0755); },
         "it is a folder"},
        {"a FIFO in its place", folder + "/fifo", [](const std::string& p) { ::mkfifo(p.c_str(), 0644); },
         "it is not a regular file"},
        {"a file larger than any registry", folder + "/big",
         [](const std::string& p) { kvntest::WriteFile(p, std::string(std::size_t{2} << 20, '#')); },
         "it is larger than 1048576 bytes"},
        {"a FIFO at its lock's name", folder + "/locked",
         [](const std::string& p) { ::mkfifo((p + ".lock").c_str(), 0600); },
         "its lock " + folder +
             "/locked.lock cannot be taken: a FIFO stands at its name, not a regular file"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        setenv("KVN_REGISTRY_FILE", c.path.c_str(), 1);
        if (c.prepare)
            c.prepare(c.path);
        // Taken after the obstacle is in place and before the write, with sizes, modes and times.
        // A lock or temporary file left by the refused write would make the second listing differ;
        // anything remaining from an earlier case is in both.
        const std::string listing = kvntest::RunCommand("ls -lA '" + folder + "'").out;
        std::string error;
        EXPECT_FALSE(
            kvnplatform::WriteMachineRegistryStrings({{kKey, wxS("InstallPath"), wxS("/opt/b")}}, error));
        EXPECT_TRUE(Has(error, "the machine registry " + c.path + ": " + c.says)) << error;
        EXPECT_EQ(listing, kvntest::RunCommand("ls -lA '" + folder + "'").out);
        ::unlink(c.path.c_str());
        ::unlink((c.path + ".lock").c_str());
    }

    // Back to the fixture's path, so that the refusals below meet an ordinary registry with one
    // value in it.
    setenv("KVN_REGISTRY_FILE", m_path.c_str(), 1);
    ASSERT_TRUE(kvnplatform::WriteMachineRegistryString(kKey, wxS("InstallPath"), wxS("/opt/a")));
    std::string error;
    EXPECT_FALSE(
        kvnplatform::WriteMachineRegistryStrings({{kKey, wxS("Big"), wxString(wxS('x'), 1 << 20)}}, error));
    EXPECT_TRUE(Has(error, "it would grow larger than 1048576 bytes")) << error;
    {
        // A value of 100 characters cannot fit into 64 bytes but is far below the registry's own
        // limit, so this refusal has to come from the system, and the message must pass on its
        // reason.
        kvntest::FileSizeLimit full(64);
        error.clear();
        EXPECT_FALSE(kvnplatform::WriteMachineRegistryStrings(
            {{kKey, wxS("Padding"), wxString(wxS('x'), 100)}}, error));
        EXPECT_TRUE(Has(error, ": File too large")) << error;
    }
    error.clear();
    EXPECT_FALSE(kvnplatform::WriteMachineRegistryStrings({{kKey, wxS("Bad=Name"), wxS("1")}}, error));
    // The backslashes of the key appear as \x5C in the message, four characters each.
    EXPECT_TRUE(Has(error, "the value Bad=Name of [SOFTWARE\\x5CZellcor\\x5CKavenna] cannot be held"))
        << error;
}

// A path that is not UTF-8 is still the file's path; messages show its bytes.
TEST_F(RegistryTest, APathThatIsNotUtf8NamesItsFile)
{
    const std::string path = Folder() + "/k\xE4venna";
    setenv("KVN_REGISTRY_FILE", path.c_str(), 1);
    // Succeeds only if the path's bytes are used as they are; the next check opens the file by
    // those same bytes.
    ASSERT_TRUE(kvnplatform::WriteMachineRegistryString(kKey, wxS("InstallPath"), wxS("/opt/a")));
    EXPECT_TRUE(Has(kvntest::ReadFile(path), "InstallPath=/opt/a\n"));
    wxString value;
    EXPECT_TRUE(kvnplatform::ReadMachineRegistryString(kKey, wxS("InstallPath"), value));
    // The byte that is no valid text comes back spelled out as the four characters \xE4, so the
    // returned text is fit for messages but does not name the file itself.
    EXPECT_EQ(wxString::FromUTF8(m_path.substr(0, m_path.rfind('/')) + "/k\\xE4venna"),
              kvnplatform::MachineRegistryFile());
}

// Root believes nothing another user wrote in a folder of theirs: a link in
// the registry's place there is not read through, so nothing of the file it
// names is copied into a registry that user may read.
TEST_F(RegistryTest, RootReadsNoLinkInAnotherUsersFolder)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const std::string folder = Folder();
    const std::string secret = kvntest::MakeTempDir("registry-secret") + "/secret";
    // Written in the registry's own syntax, so that the value would be found if the link were
    // followed.
    kvntest::WriteFile(secret, "[SOFTWARE\\Secret]\nPassword=hunter2\n");
    ASSERT_EQ(0, ::chmod(secret.c_str(), 0600));
    ASSERT_EQ(0, ::symlink(secret.c_str(), m_path.c_str()));
    // Comes after the link is made: from here on the folder counts as another user's, while the
    // link and the file it names still belong to root.
    ASSERT_EQ(0, ::chown(folder.c_str(), 65534, 65534));

    wxString value;
    EXPECT_FALSE(kvnplatform::ReadMachineRegistryString(wxS("SOFTWARE\\Secret"), wxS("Password"), value));
    std::string error;
    EXPECT_FALSE(
        kvnplatform::WriteMachineRegistryStrings({{kKey, wxS("InstallPath"), wxS("/opt/a")}}, error));
    EXPECT_TRUE(Has(error, m_path + ": it is a link in a folder of another user")) << error;
    // lstat looks at the link itself, which shows that the refused write has not put a file in its
    // place.
    struct stat info;
    ASSERT_EQ(0, ::lstat(m_path.c_str(), &info));
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_EQ("[SOFTWARE\\Secret]\nPassword=hunter2\n", kvntest::ReadFile(secret));

    // In root's own folder, a link is the administrator's and is read.
    ASSERT_EQ(0, ::chown(folder.c_str(), 0, 0));
    // The link and its target are the same as before and only the folder's owner has changed, so
    // it is the owner that decides.
    EXPECT_TRUE(kvnplatform::ReadMachineRegistryString(wxS("SOFTWARE\\Secret"), wxS("Password"), value));
}

// A link of another user's on the way to the registry, as the folder it is
// in, leads root nowhere outside that user's folders: root's registry in the
// folder of root's it names is neither read nor written, and nothing is made
// beside it.
TEST_F(RegistryTest, RootTakesNoLinkOfAnotherUsersToAFolderOfItsOwn)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const std::string roots = Folder();
    kvntest::WriteFile(m_path, "[SOFTWARE\\Zellcor\\Kavenna]\nInstallPath=/opt/roots\n");
    const std::string users = kvntest::MakeTempDir("registry-user");
    ASSERT_EQ(0, ::chown(users.c_str(), 65534, 65534));
    ASSERT_EQ(0, ::symlink(roots.c_str(), (users + "/etc").c_str()));
    // lchown changes the link, where chown would follow it and hand root's folder to the user,
    // leaving nothing of root's to protect.
    ASSERT_EQ(0, ::lchown((users + "/etc").c_str(), 65534, 65534));
    // Leads to the same file as the fixture's path, but by way of the user's link.
    const std::string through = users + "/etc/registry";
    setenv("KVN_REGISTRY_FILE", through.c_str(), 1);

    wxString value;
    EXPECT_FALSE(kvnplatform::ReadMachineRegistryString(kKey, wxS("InstallPath"), value));
    std::string error;
    EXPECT_FALSE(
        kvnplatform::WriteMachineRegistryStrings({{kKey, wxS("InstallPath"), wxS("/opt/users")}}, error));
    // The message names both the link and where it leads, so an administrator can see which step
    // of the path was refused.
    EXPECT_TRUE(Has(error, users + "/etc is a link to " + roots)) << error;
    EXPECT_EQ("[SOFTWARE\\Zellcor\\Kavenna]\nInstallPath=/opt/roots\n", kvntest::ReadFile(m_path));
    // An ordinary write leaves registry.lock beside the file, so its absence shows that root did
    // not even take the lock there.
    EXPECT_EQ("registry\n", kvntest::RunCommand("ls '" + roots + "'").out) << "root made files beside it";
}

// A user swaps the folder of the registry root writes with a link of theirs
// to a folder of root's, over and over: root's writes and their lock land
// in the folder root reached, never in root's, which keeps its registry as
// it was and gets no file of anyone's.
TEST_F(RegistryTest, RootWritesNothingOfItsOwnWhileTheUserSwapsTheFolder)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const std::string roots = Folder();
    kvntest::WriteFile(m_path, "[SOFTWARE\\Zellcor\\Kavenna]\nInstallPath=/opt/roots\n");
    // Owners as numbers, sizes, modes and times are all in this listing, so a replaced or touched
    // file shows as well as an added one.
    const std::string rootsBefore = kvntest::RunCommand("ls -ln '" + roots + "'").out;
    const std::string users = kvntest::MakeTempDir("registry-swapped");
    kvntest::LetAnotherUserRead(users);
    ASSERT_EQ(0, ::chown(users.c_str(), 65534, 65534));
    ASSERT_EQ(0, ::mkdir((users + "/etc").c_str(), 0755));
    ASSERT_EQ(0, ::chown((users + "/etc").c_str(), 65534, 65534));
    // The folder and this link both belong to the user and stand side by side, so exchanging their
    // names turns the registry's folder into a link to root's and back.
    ASSERT_EQ(0, ::symlink(roots.c_str(), (users + "/decoy").c_str()));
    ASSERT_EQ(0, ::lchown((users + "/decoy").c_str(), 65534, 65534));
    setenv("KVN_REGISTRY_FILE", (users + "/etc/registry").c_str(), 1);

    // The swapping goes on beside the writes below until the returned function is called. It
    // refers to the local path of the user's folder, so it must be stopped before the test ends.
    const std::function<void()> stopSwapping =
        kvntest::RepeatAsAnotherUser([&] { kvntest::ExchangeNames(users + "/etc", users + "/decoy"); });
    // The results are not looked at, since a write may succeed or be refused depending on what
    // stands at the name just then. The many rounds give the swap a chance to fall between the
    // steps of a write.
    for (int i = 0; i < 300; ++i)
        kvnplatform::WriteMachineRegistryString(kKey, wxS("InstallPath"), wxS("/opt/users"));
    // Stopped before the checks, so that they look at a state that no longer changes.
    stopSwapping();
    EXPECT_EQ("[SOFTWARE\\Zellcor\\Kavenna]\nInstallPath=/opt/roots\n", kvntest::ReadFile(m_path));
    EXPECT_EQ(kvntest::RunCommand("ls -ln '" + roots + "'").out, rootsBefore)
        << "files were made in root's folder";
}

} // namespace
