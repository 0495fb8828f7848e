// The images compiled into KVNServices and the caches that serve them.

#include "kvnservices/resourceservice.h"

#include <gtest/gtest.h>
#include <wx/gifdecod.h>
#include <wx/image.h>
#include <wx/imagpng.h>
#include <wx/log.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace
{

class ResourceServiceTest : public testing::Test
{
protected:
    // The service registers no handlers itself; the applications do.
    static void SetUpTestSuite() { wxInitAllImageHandlers(); }

    // The service is one object for the whole process, so entries cached by one test are still
    // there for the next. Tests that need an uncached name must use a spelling of their own.
    static ResourceService& Service() { return *ResourceService::Get(); }

    static std::string ReadAll(wxInputStream& stream)
    {
        std::string bytes;
        char buffer[256];
        while (stream.CanRead())
        {
            stream.Read(buffer, sizeof buffer);
            // Only the bytes really read are added, as the last block is usually short: 300 bytes
            // arrive as 256 and then 44.
            bytes.append(buffer, stream.LastRead());
        }
        return bytes;
    }

    // A name without a file gives an empty string, so callers check the length before they look at
    // the content.
    static std::string EmbeddedBytes(const wxString& name)
    {
        wxMemoryInputStream* stream = Service().GetResourceAsStream(name);
        return stream ? ReadAll(*stream) : std::string();
    }
};

bool SamePixels(const wxImage& a, const wxImage& b)
{
    // Both checks must come before the comparisons below: with different sizes memcmp would read
    // past the smaller buffer, and an image without alpha has no alpha buffer to read.
    if (a.GetSize() != b.GetSize() || a.HasAlpha() != b.HasAlpha())
        return false;
    // An image keeps three colour bytes per pixel in one buffer and one alpha byte per pixel in
    // another, hence pixels * 3 here and plain pixels for alpha. The cast makes the product a
    // size_t rather than an int.
    const size_t pixels = size_t(a.GetWidth()) * a.GetHeight();
    if (std::memcmp(a.GetData(), b.GetData(), pixels * 3) != 0)
        return false;
    return !a.HasAlpha() || std::memcmp(a.GetAlpha(), b.GetAlpha(), pixels) == 0;
}

// Looks at colour only, not at alpha. An image without pixels would pass, so callers check the
// size first.
bool AllPixels(const wxImage& image, unsigned char r, unsigned char g, unsigned char b)
{
    for (int y = 0; y < image.GetHeight(); ++y)
        for (int x = 0; x < image.GetWidth(); ++x)
            if (image.GetRed(x, y) != r || image.GetGreen(x, y) != g || image.GetBlue(x, y) != b)
                return false;
    return true;
}

// --- Every embedded file -------------------------------------------------

struct Embedded
{
    const char* name;
    int size; // width and height
    bool gif;
};

const Embedded kEmbedded[] = {
    {"torvo_scan_app.png", 48, false},
    {"discovery_search.png", 16, false},
    {"help.png", 16, false},
    {"i_add.png", 16, false},
    {"i_chevron_down_16.png", 16, false},
    {"i_chevron_down_16_over.png", 16, false},
    {"i_chevron_right_16.png", 16, false},
    {"i_chevron_right_16_over.png", 16, false},
    {"i_remove.png", 16, false},
    {"icon_search.png", 16, false},
    {"loader_16x16.gif", 16, true},
    {"saveas.png", 16, false},
    {"saveas_disabled.png", 16, false},
    {"saveas_over.png", 16, false},
    {"delete.png", 16, false},
    {"delete_disabled.png", 16, false},
    {"delete_over.png", 16, false},
    {"refresh.png", 16, false},
    {"refresh_disabled.png", 16, false},
    {"refresh_over.png", 16, false},
    {"kvn_add_torvo.png", 16, false},
    {"kvn_add_torvo_over.png", 16, false},
    {"kvn_remove_torvo.png", 16, false},
    {"kvn_remove_torvo_over.png", 16, false},
    {"kvn_remove_torvo_disabled.png", 16, false},
};

TEST_F(ResourceServiceTest, EveryFileDecodesAtItsSizeAsImageAndBitmap)
{
    for (const Embedded& e : kEmbedded)
    {
        SCOPED_TRACE(e.name);
        const wxImage& image = Service().GetImageResource(e.name);
        ASSERT_TRUE(image.IsOk());
        // A name without a file also gives a usable image of 16x16, so for the small icons the
        // right size does not prove that a file was decoded. The PNG and animation tests below
        // look at the bytes themselves.
        EXPECT_EQ(image.GetSize(), wxSize(e.size, e.size));

        const wxBitmap& bitmap = Service().GetBitmapResource(e.name);
        ASSERT_TRUE(bitmap.IsOk());
        EXPECT_EQ(bitmap.GetSize(), wxSize(e.size, e.size));
        // The bitmap is the decoded file, not a placeholder of the same size.
        if (!e.gif)
        {
            EXPECT_TRUE(SamePixels(bitmap.ConvertToImage(), image));
        }
    }
}

TEST_F(ResourceServiceTest, EveryPngIsEightBitRgbaWithTransparentAndOpaquePixels)
{
    for (const Embedded& e : kEmbedded)
    {
        if (e.gif)
            continue; // the animation has its own test
        SCOPED_TRACE(e.name);
        const std::string bytes = EmbeddedBytes(e.name);
        // The signature takes 8 bytes and the IHDR chunk 25: length 4, type 4, data 13, checksum
        // 4. With 33 bytes present, the fixed offsets below are all in range.
        ASSERT_GE(bytes.size(), 33u);
        ASSERT_EQ(bytes.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0);
        // The type follows the 8 bytes of the signature and the 4 of the chunk length. Width and
        // height then fill bytes 16 to 23, which puts the bit depth at 24 and the colour type at
        // 25.
        ASSERT_EQ(bytes.compare(12, 4, "IHDR"), 0);
        EXPECT_EQ(bytes[24], 8) << "bits per channel";
        EXPECT_EQ(bytes[25], 6) << "colour type: RGB with alpha";

        // A drawn icon on a transparent ground, not an empty or solid square.
        const wxImage& image = Service().GetImageResource(e.name);
        ASSERT_TRUE(image.HasAlpha());
        const unsigned char* alpha = image.GetAlpha();
        const unsigned char* end = alpha + image.GetWidth() * image.GetHeight();
        // std::find returns end when the value is missing, so this asks for at least one fully
        // transparent pixel and the next line for at least one fully opaque one.
        EXPECT_NE(std::find(alpha, end, 0), end);
        EXPECT_NE(std::find(alpha, end, 255), end);
    }
}

// Eight 16x16 frames, shown at once and then 100 ms each, repeating forever.
TEST_F(ResourceServiceTest, BusyAnimationHasEightFramesAndLoopsForever)
{
    wxMemoryInputStream* stream = Service().GetResourceAsStream("loader_16x16.gif");
    ASSERT_NE(stream, nullptr);
    wxGIFDecoder decoder;
    ASSERT_EQ(decoder.LoadGIF(*stream), wxGIF_OK);
    EXPECT_EQ(decoder.GetAnimationSize(), wxSize(16, 16));
    ASSERT_EQ(decoder.GetFrameCount(), 8u);
    for (unsigned int frame = 0; frame < decoder.GetFrameCount(); ++frame)
    {
        SCOPED_TRACE(frame);
        EXPECT_EQ(decoder.GetFrameSize(frame), wxSize(16, 16));
        EXPECT_EQ(decoder.GetDelay(frame), frame == 0 ? 0 : 100);
    }
    // The frames differ: the animation moves.
    wxImage first, second;
    ASSERT_TRUE(decoder.ConvertToImage(0, &first));
    ASSERT_TRUE(decoder.ConvertToImage(1, &second));
    EXPECT_FALSE(SamePixels(first, second));

    // Loop count 0 (forever) in the application extension.
    const std::string bytes = EmbeddedBytes("loader_16x16.gif");
    // The length is given because the text contains zero bytes: 11 characters and 4 bytes make 15.
    // Without it the string would end before the loop count, and a file with any other count would
    // pass.
    const std::string loop("NETSCAPE2.0\x03\x01\x00\x00", 15);
    EXPECT_NE(bytes.find(loop), std::string::npos);
}

// The states of one button differ in colour only, and a disabled one is grey.
TEST_F(ResourceServiceTest, ButtonStatesShareTheirShape)
{
    const std::vector<std::vector<const char*>> families = {
        {"saveas.png", "saveas_over.png", "saveas_disabled.png"},
        {"delete.png", "delete_over.png", "delete_disabled.png"},
        {"refresh.png", "refresh_over.png", "refresh_disabled.png"},
        {"kvn_add_torvo.png", "kvn_add_torvo_over.png"},
        {"kvn_remove_torvo.png", "kvn_remove_torvo_over.png", "kvn_remove_torvo_disabled.png"},
        {"i_chevron_down_16.png", "i_chevron_down_16_over.png"},
        {"i_chevron_right_16.png", "i_chevron_right_16_over.png"},
    };
    for (const auto& family : families)
    {
        // This reference is held while the other states are requested, which relies on the cache
        // not moving its entries.
        const wxImage& base = Service().GetImageResource(family[0]);
        for (size_t i = 1; i < family.size(); ++i)
        {
            SCOPED_TRACE(family[i]);
            const wxImage& state = Service().GetImageResource(family[i]);
            ASSERT_EQ(state.GetSize(), base.GetSize());
            // Compares 16 * 16 alpha bytes, which fits because kEmbedded expects every file named
            // here to be 16x16 and the line above has checked that the sizes agree.
            EXPECT_EQ(std::memcmp(state.GetAlpha(), base.GetAlpha(), 16 * 16), 0);
            // Alpha is already known to be equal, so a difference found here can only be one of
            // colour.
            EXPECT_FALSE(SamePixels(state, base));
            if (wxString(family[i]).Contains("_disabled"))
            {
                // Grey means equal red, green and blue. Pixels with alpha 0 are passed over, as
                // their colour is never seen.
                for (int y = 0; y < 16; ++y)
                    for (int x = 0; x < 16; ++x)
                        if (state.GetAlpha(x, y) != 0)
                        {
                            ASSERT_EQ(state.GetRed(x, y), state.GetGreen(x, y)) << x << "," << y;
                            ASSERT_EQ(state.GetGreen(x, y), state.GetBlue(x, y)) << x << "," << y;
                        }
            }
        }
    }
    // Different icons must differ too. The loop above compares only within a family, so it would
    // not notice the same drawing stored under two names.
    EXPECT_FALSE(SamePixels(Service().GetImageResource("i_chevron_down_16.png"),
                            Service().GetImageResource("i_chevron_right_16.png")));
    EXPECT_FALSE(
        SamePixels(Service().GetImageResource("i_add.png"), Service().GetImageResource("i_remove.png")));
}

// --- Names and caches ----------------------------------------------------

struct NameCase
{
    const char* requested;
    const char* embedded; // the file it resolves to; null: none
};

// The rows with a file show that folders, with either kind of slash, and letter case are dropped:
// "Images\\Help.PNG" ends at help.png. The rows without one show that the extension counts as part
// of the name, so neither "help" nor "help.gif" finds help.png.
const NameCase kNames[] = {
    {"help.png", "help.png"},
    {"HELP.PNG", "help.png"},
    {"Images\\Help.PNG", "help.png"},
    {"images/help.png", "help.png"},
    {"C:\\Program Files\\Kavenna\\Refresh_Over.png", "refresh_over.png"},
    {"Loader_16x16.GIF", "loader_16x16.gif"},
    {"help", nullptr}, // key "help_"
    {"help.", nullptr},
    {"help.gif", nullptr},
    {"help_png", nullptr},
    {"help.png.bak", nullptr},
    {"", nullptr},
    {"nosuchimage.png", nullptr},
};

// Each name is asked for once, so every case starts with empty cache entries.
TEST_F(ResourceServiceTest, NamesResolveToTheEmbeddedFileOrABlank)
{
    for (const NameCase& c : kNames)
    {
        SCOPED_TRACE(c.requested);
        const wxImage& image = Service().GetImageResource(c.requested);
        const wxBitmap& bitmap = Service().GetBitmapResource(c.requested);
        wxMemoryInputStream* stream = Service().GetResourceAsStream(c.requested);
        ASSERT_TRUE(image.IsOk());
        ASSERT_TRUE(bitmap.IsOk());
        if (c.embedded)
        {
            const std::string bytes = EmbeddedBytes(c.embedded);
            // Stops here if the expected file itself is missing, so that the comparisons below
            // have real content to work with.
            ASSERT_FALSE(bytes.empty());
            // Decoding the bytes afresh gives a picture that did not come through the image cache.
            // The stream reads from bytes without copying them, so bytes must outlive it.
            wxMemoryInputStream original(bytes.data(), bytes.size());
            EXPECT_TRUE(SamePixels(image, wxImage(original, wxBITMAP_TYPE_ANY)));
            EXPECT_EQ(bitmap.GetSize(), image.GetSize());
            ASSERT_NE(stream, nullptr);
            EXPECT_EQ(ReadAll(*stream), bytes);
        }
        else
        {
            // An unknown name still gives a usable image and bitmap, black and 16x16, but a null
            // stream. Only users of streams have to check what they get.
            EXPECT_EQ(image.GetSize(), wxSize(16, 16));
            EXPECT_TRUE(AllPixels(image, 0, 0, 0));
            EXPECT_EQ(bitmap.GetSize(), wxSize(16, 16));
            EXPECT_TRUE(AllPixels(bitmap.ConvertToImage(), 0, 0, 0));
            EXPECT_EQ(stream, nullptr);
        }
    }
}

TEST_F(ResourceServiceTest, SeededInvalidEntryIsWhite32x32)
{
    const wxImage& image = Service().GetImageResource(g_keyInvalidResource);
    // Size and colour both differ from the black 16x16 blank for unknown names, so a test can tell
    // which of the two substitutes it was given.
    EXPECT_EQ(image.GetSize(), wxSize(32, 32));
    EXPECT_TRUE(AllPixels(image, 255, 255, 255));
    const wxBitmap& bitmap = Service().GetBitmapResource(g_keyInvalidResource);
    EXPECT_EQ(bitmap.GetSize(), wxSize(32, 32));
    EXPECT_TRUE(AllPixels(bitmap.ConvertToImage(), 255, 255, 255));
    // Looked up with case like every other name.
    EXPECT_EQ(Service().GetImageResource("invalid").GetSize(), wxSize(16, 16));
}

TEST_F(ResourceServiceTest, CachesByExactNameAndKeepsReferencesValid)
{
    EXPECT_EQ(ResourceService::Get(), ResourceService::Get());

    const wxImage& image = Service().GetImageResource("help.png");
    const wxBitmap& bitmap = Service().GetBitmapResource("help.png");
    // Addresses are compared, not pixels: the second request must return the very same object, and
    // an equal copy would not do.
    EXPECT_EQ(&Service().GetImageResource("help.png"), &image);
    EXPECT_EQ(&Service().GetBitmapResource("help.png"), &bitmap);

    // Names that resolve to the same file are separate entries.
    const wxImage& upper = Service().GetImageResource("HELP.PNG");
    const wxImage& inFolder = Service().GetImageResource("Images\\Help.PNG");
    EXPECT_NE(&upper, &image);
    EXPECT_NE(&inFolder, &image);
    EXPECT_NE(&inFolder, &upper);
    EXPECT_NE(&Service().GetBitmapResource("HELP.PNG"), &bitmap);

    // Many later entries (growing the caches) move nothing already handed out.
    const wxImage copy = image.Copy();
    // None of these names is an embedded file, so each call gives a blank; what matters is the 300
    // new names asked of each cache while image and bitmap are still held.
    for (int i = 0; i < 300; ++i)
    {
        Service().GetImageResource(wxString::Format("grow%d.png", i));
        Service().GetBitmapResource(wxString::Format("grow%d.png", i));
    }
    EXPECT_EQ(&Service().GetImageResource("help.png"), &image);
    EXPECT_EQ(&Service().GetBitmapResource("help.png"), &bitmap);
    // The copy has pixel data of its own. A plain assignment would share the data with image, and
    // a change to it would then go unnoticed here.
    EXPECT_TRUE(SamePixels(image, copy));
    EXPECT_EQ(bitmap.GetSize(), wxSize(16, 16));
}

TEST_F(ResourceServiceTest, EveryStreamRequestGivesANewStreamAtTheStart)
{
    wxMemoryInputStream* first = Service().GetResourceAsStream("loader_16x16.gif");
    ASSERT_NE(first, nullptr);
    const std::string bytes = ReadAll(*first);
    ASSERT_GT(bytes.size(), 6u);
    EXPECT_EQ(bytes.compare(0, 6, "GIF89a"), 0);
    // Reading has used the first stream up, so a position shared between streams would show in the
    // second one.
    EXPECT_FALSE(first->CanRead());

    wxMemoryInputStream* second = Service().GetResourceAsStream("loader_16x16.gif");
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    // Unlike images and bitmaps, streams are not handed out twice: each has its own position, here
    // 0 although the first stands at its end.
    EXPECT_EQ(second->TellI(), 0);
    EXPECT_EQ(ReadAll(*second), bytes);

    // Streams handed out earlier stay usable after later requests.
    for (int i = 0; i < 50; ++i)
        ASSERT_NE(Service().GetResourceAsStream("help.png"), nullptr);
    // ReadAll left this stream at its end, so without going back it would return an empty string.
    first->SeekI(0);
    EXPECT_EQ(ReadAll(*first), bytes);
}

// Counts what is logged while it is the active target (a warning would
// become a message box in an application).
class CountingLog : public wxLog
{
public:
    // SetActiveTarget returns the target it replaces, which is kept so that the destructor can put
    // it back.
    CountingLog() : m_previous(wxLog::SetActiveTarget(this)) {}
    // Must run before the object is gone, or wxLog would go on sending records to a dead object.
    // The counting therefore lasts exactly as long as the scope.
    ~CountingLog() override { wxLog::SetActiveTarget(m_previous); }
    int count = 0;

protected:
    void DoLogRecord(wxLogLevel, const wxString&, const wxLogRecordInfo&) override { ++count; }

private:
    wxLog* m_previous;
};

// An embedded file that cannot be decoded (here: no handler for its type)
// yields the seeded entry, logs nothing, and is not cached as a failure.
TEST_F(ResourceServiceTest, UndecodableFileGivesInvalidEntryQuietlyAndIsRetried)
{
    // The folder is dropped when the file is looked up, so this is help.png under a name no other
    // test uses. Plain "help.png" may already be cached in decoded form, and the failure would
    // then never happen.
    const wxString name = "undecodable/help.png";
    // Handlers are shared by the whole process, and this call deletes the one it removes. That is
    // why a new one is created further down.
    ASSERT_TRUE(wxImage::RemoveHandler("PNG file"));
    int logged = 0;
    const wxImage* pImage = nullptr;
    const wxBitmap* pBitmap = nullptr;
    {
        // Only the two requests run while records are counted. The results are kept as pointers
        // because a reference could not be declared first and set inside this scope.
        CountingLog log;
        pImage = &Service().GetImageResource(name);
        pBitmap = &Service().GetBitmapResource(name);
        logged = log.count;
    }
    // Put back before the first check, so that whatever the checks find, later tests can decode
    // PNG files again. wxImage takes ownership of the handler.
    wxImage::AddHandler(new wxPNGHandler);
    const wxImage& image = *pImage;
    const wxBitmap& bitmap = *pBitmap;
    EXPECT_EQ(logged, 0);

    // The failed requests return the seeded objects themselves, not copies that look the same.
    EXPECT_EQ(&image, &Service().GetImageResource(g_keyInvalidResource));
    EXPECT_EQ(&bitmap, &Service().GetBitmapResource(g_keyInvalidResource));
    EXPECT_EQ(image.GetSize(), wxSize(32, 32));

    // With the handler back, the same name decodes.
    const wxImage& decoded = Service().GetImageResource(name);
    // Had the failure been cached under this name, the seeded entry would come back here even
    // though the handler is present again.
    EXPECT_NE(&decoded, &image);
    EXPECT_TRUE(SamePixels(decoded, Service().GetImageResource("help.png")));
    // The bitmap cache must retry as well: 16x16 is the size of the real icon, 32x32 would be the
    // seeded entry.
    EXPECT_EQ(Service().GetBitmapResource(name).GetSize(), wxSize(16, 16));
}

} // namespace
