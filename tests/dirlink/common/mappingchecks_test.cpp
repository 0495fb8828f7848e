// What a mapping must name before the dialog or the mapping tool stores it:
// a folder that can take files and a server address.

#include "dirlink/common/mappingchecks.h"

#include "tests/support/testenv.h"

#include <gtest/gtest.h>

#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace
{

TEST(MappingChecks, WritableFolder)
{
    const std::string root = kvntest::MakeTempDir("folders");
    const std::string file = root + "/file";
    kvntest::WriteFile(file, "x");
    const std::string readOnly = root + "/read-only";
    const std::string unsearchable = root + "/unsearchable";
    ASSERT_EQ(::mkdir(readOnly.c_str(), 0500), 0);
    ASSERT_EQ(::mkdir(unsearchable.c_str(), 0600), 0);
    // Permissions do not hold root back.
    const bool asRoot = ::geteuid() == 0;

    struct Case
    {
        std::string folder;
        bool writable;
    } cases[] = {
        {root, true},               // a folder of this user's
        {root + "/", true},         // with a trailing separator
        {root + "/missing", false}, // nothing there
        {file, false},              // a file can be written, but takes no files
        {file + "/", false},        // the same, written as a folder
        {"", false},                // no name at all
        {readOnly, asRoot},         // no write permission
        {unsearchable, asRoot},     // write but no search permission
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsWritableFolder(wxString::FromUTF8(c.folder)), c.writable) << c.folder;
    ::rmdir(readOnly.c_str());
    ::rmdir(unsearchable.c_str());
}

TEST(MappingChecks, ServerAddress)
{
    const std::string label63(63, 'a');
    const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    struct Case
    {
        std::string text;
        bool address;
    } cases[] = {
        {"127.0.0.2", true},
        {"010.0.0.1", true},
        {"localhost", true},
        {"scanner.local", true},
        {"front-desk.example.com", true},
        {"xn--bcher-kva.example", true},
        {"1st-floor", true},
        {label63 + ".example", true},
        {name253, true},
        {"", false},
        {"hello world", false},
        {"tab\there", false},
        {"line\nbreak", false},
        {"127.0.0.300", false},
        {"1.2.3", false},
        {"127.0.0.2:8080", false},
        {"-lead", false},
        {"trail-", false},
        {"a.-b", false},
        {"a..b", false},
        {".a", false},
        {"example.com.", false},
        {"../etc", false},
        {"a/b", false},
        {"b\xc3\xbc"
         "ro.example",
         false},
        {"[::1]", false},
        {std::string(64, 'a') + ".example", false},
        {name253 + "b", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsServerAddress(wxString::FromUTF8(c.text)), c.address) << c.text;
}

} // namespace
