// The plug-in cache: fresh private folders, page order, and the images that
// read their page once and delete it when they go.

#include "plugin/kvnscannedimagewithfilebuffer.h"
#include "plugin/plugincache.h"
#include "platform/atomicfile.h"
#include "tests/platform/lockholder.h"
#include "tests/support/testenv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <set>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wx/filename.h>

namespace
{

int ModeOf(const wxString& path)
{
    struct stat info = {};
    if (lstat(path.fn_str(), &info) != 0)
        return -1;
    return static_cast<int>(info.st_mode & 0777);
}

std::string Folder(const wxString& file)
{
    return wxFileName(file).GetPath().utf8_string();
}

} // namespace

TEST(PluginCacheTest, EveryDownloadGetsAFreshPrivateFolder)
{
    std::set<wxString> folders;
    for (int i = 0; i < 3; ++i)
    {
        const kvn::CacheFilePath cache = kvn::MakeCacheFilePath();
        ASSERT_FALSE(cache.filePath.empty());
        EXPECT_EQ(wxFileName(cache.filePath).GetFullName(), "image.cache");
        EXPECT_EQ(cache.folderName.length(), 36u);
        EXPECT_TRUE(cache.folderName.find_first_not_of("0123456789abcdef-") == wxString::npos);
        EXPECT_EQ(cache.folderName[14], '4'); // version 4
        const wxString folder = wxFileName(cache.filePath).GetPath();
        EXPECT_EQ(wxFileName(folder).GetFullName(), cache.folderName);
        EXPECT_EQ(wxFileName(folder).GetPath(), kvn::CacheRoot());
        EXPECT_EQ(ModeOf(folder), 0700);
        folders.insert(folder);
    }
    EXPECT_EQ(folders.size(), 3u);
    EXPECT_TRUE(kvn::CacheRoot().EndsWith("KVNPluginCache"));
}

// Another process holding the cache root's lock: a clearing that stopped
// (exclusive) makes a download give up at its deadline or its cancel, told
// and logged with the holder; a maker that stopped between making and locking
// its folder (shared) holds up only the clearing, which is left for a later
// download and says so once. Either way the call ends.
TEST(PluginCacheTest, AHeldCacheIsToldAndBoundedAndItsClearingLeftForLater)
{
    const struct
    {
        const char* holder;
        int operation;
        bool cancel;
        bool made;
    } cases[] = {
        {"clearing, deadline", LOCK_EX, false, false},
        {"clearing, cancelled", LOCK_EX, true, false},
        {"making", LOCK_SH, false, true},
    };
    const std::string root = kvn::CacheRoot().utf8_string();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.holder);
        ASSERT_TRUE(wxFileName::Mkdir(kvn::CacheRoot(), 0700, wxPATH_MKDIR_FULL));
        // What an ended process left.
        const std::string left = root + "/left";
        ASSERT_TRUE(wxFileName::Mkdir(wxString::FromUTF8(left), 0700));

        std::vector<std::pair<std::string, pid_t>> told;
        std::future<kvn::CacheFilePath> made; // ends after the holder lets go
        kvntest::LockHolderProcess holder(
            [&]
            {
                const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                return fd >= 0 && ::flock(fd, c.operation) == 0;
            });
        ASSERT_TRUE(holder.Holding());
        made = std::async(std::launch::async,
                          [&]
                          {
                              kvnplatform::LockWait wait;
                              wait.tellAfter = std::chrono::milliseconds(50);
                              wait.giveUpAfter = c.cancel ? std::chrono::milliseconds(std::chrono::minutes(5))
                                                          : std::chrono::milliseconds(500);
                              wait.waiting = [&](const std::string& what, pid_t pid)
                              { told.emplace_back(what, pid); };
                              wait.cancelled = [&] { return c.cancel && !told.empty(); };
                              return kvn::MakeCacheFilePath(wait);
                          });
        ASSERT_EQ(made.wait_for(std::chrono::seconds(30)), std::future_status::ready)
            << "the download still waits";
        const kvn::CacheFilePath cache = made.get();
        EXPECT_EQ(!cache.filePath.empty(), c.made);
        EXPECT_TRUE(kvntest::FileExists(left)) << "cleared under another's lock";

        const std::string holderText = "it is held by process " + std::to_string(holder.Pid());
        const auto logged = [&](const std::string& text)
        {
            return kvntest::LogLines(kvntest::TestRoot(),
                                     [&](const std::string& line) {
                                         return line.find(text) != std::string::npos &&
                                                line.find(holderText) != std::string::npos;
                                     })
                .size();
        };
        EXPECT_EQ(logged("Left clearing the cache folder " + root + " for later"), 1u);
        if (c.made)
        {
            EXPECT_TRUE(told.empty());
        }
        else
        {
            ASSERT_EQ(told.size(), 1u);
            EXPECT_EQ(told[0], std::make_pair(root, holder.Pid()));
            EXPECT_EQ(logged("Cannot use the cache folder " + root), 1u);
        }

        // Let go, the next download clears what was left.
        holder.Release();
        const kvn::CacheFilePath next = kvn::MakeCacheFilePath();
        EXPECT_FALSE(next.filePath.empty());
        EXPECT_FALSE(kvntest::FileExists(left));
        kvn::RemoveCacheFolder(wxFileName(next.filePath).GetPath());
        if (c.made)
            kvn::RemoveCacheFolder(wxFileName(cache.filePath).GetPath());
    }
}

TEST(PluginCacheTest, PagesComeInPageOrder)
{
    const std::string folder = kvntest::MakeTempDir("pages");
    for (const char* name : {"image10.cache", "image2.cache", "image1.cache", "notes.txt", "image3.CACHE"})
        kvntest::WriteFile(folder + "/" + name, "x");
    wxFileName::Mkdir(wxString::FromUTF8(folder + "/sub.cache"));
    const std::vector<wxString> names = kvn::ListCacheFiles(wxString::FromUTF8(folder));
    EXPECT_EQ(names,
              (std::vector<wxString>{"image1.cache", "image2.cache", "image3.CACHE", "image10.cache"}));
    EXPECT_TRUE(kvn::ListCacheFiles(wxString::FromUTF8(folder + "/missing")).empty());

    const struct
    {
        const char* name;
        long page;
    } pages[] = {{"image.cache", 0}, {"image7.cache", 7}, {"image0012.cache", 12}, {"scan3b.cache", 0}};
    for (const auto& p : pages)
        EXPECT_EQ(kvn::PageNumberOf(p.name), p.page) << p.name;
}

TEST(ScannedImageTest, ReadsOnceSharesTheBytesAndDeletesItsPage)
{
    const kvn::CacheFilePath cache = kvn::MakeCacheFilePath();
    const std::string folder = Folder(cache.filePath);
    std::string big(2 * kvn::KVNScannedImageWithFileBuffer::ReadPieceSize + 17, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7);
    kvntest::WriteFile(folder + "/image1.cache", big);
    kvntest::WriteFile(folder + "/image2.cache", "second");

    std::shared_ptr<std::vector<std::uint8_t>> kept;
    {
        auto first = std::make_shared<kvn::KVNScannedImageWithFileBuffer>(
            2, kvn::KVNScannedImageSourceType::Mailbox, wxString::FromUTF8(folder + "/image1.cache"));
        EXPECT_EQ(first->GetType(), 2);
        EXPECT_EQ(first->GetSourceType(), kvn::KVNScannedImageSourceType::Mailbox);
        kept = first->GetBuffer();
        ASSERT_TRUE(kept);
        EXPECT_EQ(std::string(kept->begin(), kept->end()), big);
        EXPECT_EQ(first->GetBuffer(), kept); // the same vector, not read again
    }
    // The host keeps the bytes; the page file is gone, the folder not yet.
    EXPECT_EQ(kept->size(), big.size());
    EXPECT_FALSE(kvntest::FileExists(folder + "/image1.cache"));
    EXPECT_TRUE(wxFileName::DirExists(wxString::FromUTF8(folder)));
    {
        kvn::KVNScannedImageWithFileBuffer second(2, kvn::KVNScannedImageSourceType::Mailbox,
                                                  wxString::FromUTF8(folder + "/image2.cache"));
    }
    EXPECT_FALSE(wxFileName::DirExists(wxString::FromUTF8(folder)));
}

// Pages come back whole at every size: around one piece, and large pages
// (whose buffer is faulted in ahead of the reader) with a tail that fills
// neither a piece nor a memory page.
TEST(ScannedImageTest, PagesOfEverySizeComeBackWhole)
{
    const size_t piece = kvn::KVNScannedImageWithFileBuffer::ReadPieceSize;
    const size_t sizes[] = {piece - 1, piece, piece + 1, 9 * piece + 4097, 40 * piece + 123};
    const std::string folder = kvntest::MakeTempDir("sizes");
    // Every page is written first: the last image to go takes the folder.
    std::vector<std::string> pages;
    for (size_t size : sizes)
    {
        std::string page(size, '\0');
        for (size_t i = 0; i < size; ++i)
            page[i] = static_cast<char>((i * 131) ^ (i >> 12));
        pages.push_back(page);
        kvntest::WriteFile(folder + "/image" + std::to_string(size) + ".cache", page);
    }
    for (size_t i = 0; i < pages.size(); ++i)
    {
        kvn::KVNScannedImageWithFileBuffer image(
            1, kvn::KVNScannedImageSourceType::Mailbox,
            wxString::FromUTF8(folder + "/image" + std::to_string(sizes[i]) + ".cache"));
        const std::shared_ptr<std::vector<std::uint8_t>> bytes = image.GetBuffer();
        ASSERT_TRUE(bytes) << sizes[i];
        ASSERT_EQ(bytes->size(), sizes[i]);
        EXPECT_TRUE(std::equal(bytes->begin(), bytes->end(), pages[i].begin(),
                               [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }))
            << sizes[i];
    }
}

TEST(ScannedImageTest, MissingOrEmptyPagesGiveNoBytes)
{
    const std::string folder = kvntest::MakeTempDir("empty");
    kvntest::WriteFile(folder + "/image.cache", "");
    kvn::KVNScannedImageWithFileBuffer empty(1, kvn::KVNScannedImageSourceType::Scan,
                                             wxString::FromUTF8(folder + "/image.cache"));
    EXPECT_FALSE(empty.GetBuffer());
    // Not loaded: a later call reads what is there by then.
    kvntest::WriteFile(folder + "/image.cache", "late");
    ASSERT_TRUE(empty.GetBuffer());
    EXPECT_EQ(empty.GetBuffer()->size(), 4u);

    kvn::KVNScannedImageWithFileBuffer missing(1, kvn::KVNScannedImageSourceType::Scan,
                                               wxString::FromUTF8(folder + "/none.cache"));
    EXPECT_FALSE(missing.GetBuffer());
}

// A page that yields fewer bytes than its length said (cut while it is
// read) gives no bytes rather than a shorter image the host would take for
// the whole one. A kernel attribute file stands in for it: its size says a
// page, a read yields a few bytes.
TEST(ScannedImageTest, PageReadShortGivesNoBytes)
{
    const std::string source = "/sys/devices/system/cpu/online";
    struct stat info = {};
    if (stat(source.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<size_t>(info.st_size) <= kvntest::ReadFile(source).size())
        GTEST_SKIP() << source << " does not claim more than it holds here";
    const std::string folder = kvntest::MakeTempDir("short");
    const std::string page = folder + "/image.cache";
    ASSERT_EQ(symlink(source.c_str(), page.c_str()), 0);
    {
        kvn::KVNScannedImageWithFileBuffer image(1, kvn::KVNScannedImageSourceType::Mailbox,
                                                 wxString::FromUTF8(page));
        EXPECT_FALSE(image.GetBuffer());
        EXPECT_FALSE(image.GetBuffer()); // nothing taken as loaded: read again, short again
    }
    // The image removed its page (the link), never the file behind it.
    EXPECT_FALSE(wxFileName::Exists(wxString::FromUTF8(page), wxFILE_EXISTS_SYMLINK));
    EXPECT_TRUE(kvntest::FileExists(source));
}
