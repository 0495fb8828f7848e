// The property sets the driver gives its items, compared row by row with the
// tables they are written as, for servers whose scanners offer different
// choices.

#include "driverfixture.h"

#include "wiadriver/wiaitemproperties.h"

#include "kvndatasource/kvnconfig.h"
#include "tests/support/torvofixture.h"

#include <iomanip>
#include <sstream>

namespace
{

std::string Guid(const GUID& guid)
{
    return GuidToString(guid);
}

// One property as a line: id, name, access, value, valid values.
std::string Describe(const WiaStoredProperty& p)
{
    // The access flags decide how the valid values are shown: 0x10 marks a range, 0x20 a list and
    // 0x40 a flag set. Brightness, with access 0x10013, ends in "range -1000..1000 step 1 nom 0".
    // The expected tables hold these same texts, so a change of spacing or wording here has to be
    // made there too.
    std::ostringstream out;
    const WIA_PROPERTY_INFO& info = p.Info();
    // Hexadecimal is switched off again after the access flags, because the limits, nominals and
    // list entries that follow are decimal. A property without info shows access 0x0.
    out << p.Id() << " \"" << WideToUtf8(p.Name()) << "\" 0x" << std::hex << std::uppercase
        << (p.HasInfo() ? info.lAccessFlags : 0) << std::dec << " " << PropVariantToText(p.Value());
    if (!p.HasInfo())
        return out.str();
    // ValidVal is a union, so the branch taken decides which member is read. GUID lists and number
    // lists share the list bit and differ in value type, so the GUID test has to come first. The
    // last branch also takes a property without the flag bit if its valid bits are not zero:
    // Document Handling Status has access 0x9 and still ends in "flag nom 7 bits 0xE3F".
    const ULONG flags = info.lAccessFlags;
    if (flags & WIA_PROP_RANGE)
        out << " range " << info.ValidVal.Range.Min << ".." << info.ValidVal.Range.Max << " step "
            << info.ValidVal.Range.Inc << " nom " << info.ValidVal.Range.Nom;
    else if ((flags & WIA_PROP_LIST) && info.vt == VT_CLSID)
    {
        out << " list nom " << Guid(info.ValidVal.ListGuid.Nom) << " [";
        for (LONG i = 0; i < info.ValidVal.ListGuid.cNumList; ++i)
            out << (i ? " " : "") << Guid(info.ValidVal.ListGuid.pList[i]);
        out << "]";
    }
    else if (flags & WIA_PROP_LIST)
    {
        // A list that is not of GUIDs is read as LONG entries here, so the properties described
        // must have no other kind of list.
        const LONG* values = reinterpret_cast<const LONG*>(info.ValidVal.List.pList);
        out << " list nom " << info.ValidVal.List.Nom << " [";
        for (LONG i = 0; i < info.ValidVal.List.cNumList; ++i)
            out << (i ? " " : "") << values[i];
        out << "]";
    }
    else if ((flags & WIA_PROP_FLAG) || info.ValidVal.Flag.ValidBits != 0)
        out << " flag nom " << info.ValidVal.Flag.Nom << " bits 0x" << std::hex << std::uppercase
            << info.ValidVal.Flag.ValidBits;
    return out.str();
}

std::vector<std::string> DriverRows(WiaServiceItem* item)
{
    // Rows keep the order of the snapshot. The tests compare by position, so the order in which
    // the driver adds its properties is checked along with their content.
    std::vector<std::string> rows;
    for (const WiaStoredProperty& p : item->Properties().Snapshot())
    {
        // The service's own properties of every item.
        if (p.Id() == WIA_IPA_ITEM_NAME || p.Id() == WIA_IPA_FULL_ITEM_NAME || p.Id() == WIA_IPA_ITEM_FLAGS ||
            p.Id() == WIA_DIP_DEV_ID)
            continue;
        rows.push_back(Describe(p));
    }
    return rows;
}

std::string List(const std::vector<LONG>& values)
{
    // Has to give the same brackets and blanks as the lists in Describe: {2, 3} becomes [2 3], and
    // an empty vector becomes [].
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i)
        text += (i ? " " : "") + std::to_string(values[i]);
    return text + "]";
}

// The kind changes just the category row, and ip just the server address row. A kind other than
// FLATBED gets the feeder category.
std::vector<std::string> CommonRows(LONG kind, const std::string& ip)
{
    const std::string tiff = Guid(WiaImgFmt_TIFF);
    return {
        "4125 \"Item Category\" 0x9 VT_CLSID " +
            Guid(kind == FLATBED ? WIA_CATEGORY_FLATBED : WIA_CATEGORY_FEEDER),
        "4102 \"Access Rights\" 0x41 VT_I4 1 flag nom 1 bits 0x1",
        "4106 \"Format\" 0x23 VT_CLSID " + tiff + " list nom " + tiff + " [" + tiff + " " +
            Guid(WiaImgFmt_EXIF) + "]",
        "4108 \"Media Type\" 0x23 VT_I4 2 list nom 2 [2]",
        "4105 \"Preferred Format\" 0x9 VT_CLSID " + tiff,
        "4123 \"Filename extension\" 0x9 VT_BSTR \"TIFF\"",
        "4107 \"Compression\" 0x23 VT_I4 0 list nom 0 [0 5 100]",
        "38914 \"KVN UI\" 0xB VT_I4 0",
        "38915 \"Server IP Address\" 0xB VT_BSTR \"" + ip + "\"",
        "38916 \"Mailbox Name\" 0xB VT_BSTR \"\"",
        "38917 \"Mailbox Password\" 0xB VT_BSTR \"\"",
        "38918 \"Job ID\" 0xB VT_BSTR \"0\"",
    };
}

// The part of the expected rows that depends on the scanner. The first entry of each vector serves
// as the current and the nominal value, so the vectors must not be empty when ImageRows is called.
struct ScannerChoices
{
    // In the order of the server's colour modes, with BLACK_WHITE as 0, GRAYSCALE as 2 and COLOR
    // as 3: GRAYSCALE, COLOR gives {2, 3}, and 2 is the nominal.
    std::vector<LONG> dataTypes;
    // Hexadecimal digits without the 0x. The last one follows the modes: grey with colour gives 3,
    // black and white alone 4, all of them together 7.
    std::string intentBits;
    // Used for both directions. A text that is no number counts as 0, so "200", "abc" gives {200,
    // 0}; a scanner that lists no resolutions gets {300}.
    std::vector<LONG> resolutions;
    // PORTRAIT is 0, LANDSCAPE 1, PORTRAIT_ROT180 2 and LANDSCAPE_ROT180 3. An unknown word such
    // as SIDEWAYS becomes 0 and keeps its place, so 0 can occur twice.
    std::vector<LONG> rotations;
    // Decimal, unlike the bits: 32 here is 0x20 there. The cases below have 32 for a scanner with
    // duplex support and 0 otherwise.
    LONG documentNominal;
    // Hexadecimal digits: "24" is 0x20 plus 0x4, for a feeder with duplex. A feeder without duplex
    // gives "20", and a scanner with just a platen gives "0" even when it reports duplex.
    std::string documentBits;
};

std::vector<std::string> ImageRows(const ScannerChoices& c)
{
    const std::string first = std::to_string(c.dataTypes.front());
    const std::string res = std::to_string(c.resolutions.front());
    const std::string rot = std::to_string(c.rotations.front());
    // Positions and extents are pixels at the optical resolution of 300 and do not move with the
    // scanner's own list. A width of 8500 thousandths of an inch gives 8500 * 300 / 1000 = 2550, a
    // height of 11000 gives 3300 and the minimum of 1000 gives 300. Start positions therefore end
    // at 2550 - 300 = 2250 and 3300 - 300 = 3000, which leaves room for the smallest extent.
    return {
        "4116 \"Item Size\" 0x9 VT_I4 0",
        "4111 \"Planar\" 0x9 VT_I4 0",
        "4103 \"Data Type\" 0x23 VT_I4 " + first + " list nom " + first + " " + List(c.dataTypes),
        "4104 \"Bits Per Pixel\" 0x10023 VT_I4 24 list nom 24 [24 8 1]",
        "4109 \"Channels Per Pixel\" 0x9 VT_I4 3",
        "4110 \"Bits Per Channel\" 0x9 VT_I4 8",
        "6146 \"Current Intent\" 0x43 VT_I4 0 flag nom 0 bits 0x" + c.intentBits,
        "3090 \"Horizontal Optical Resolution\" 0x9 VT_I4 300",
        "3091 \"Vertical Optical Resolution\" 0x9 VT_I4 300",
        "6147 \"Horizontal Resolution\" 0x10023 VT_I4 " + res + " list nom " + res + " " +
            List(c.resolutions),
        "6148 \"Vertical Resolution\" 0x10023 VT_I4 " + res + " list nom " + res + " " + List(c.resolutions),
        "3109 \"Horizontal Scaling\" 0x10013 VT_I4 100 range 100..100 step 0 nom 100",
        "3110 \"Vertical Scaling\" 0x10013 VT_I4 100 range 100..100 step 0 nom 100",
        "6165 \"Maximum Horizontal Scan Size\" 0x9 VT_I4 8500",
        "6166 \"Maximum Vertical Scan Size\" 0x9 VT_I4 11000",
        "6167 \"Minimum Horizontal Scan Size\" 0x9 VT_I4 1000",
        "6168 \"Minimum Vertical Scan Size\" 0x9 VT_I4 1000",
        "6149 \"Horizontal Start Position\" 0x10013 VT_I4 0 range 0..2250 step 1 nom 0",
        "6150 \"Vertical Start Position\" 0x10013 VT_I4 0 range 0..3000 step 1 nom 0",
        "6151 \"Horizontal Extent\" 0x10013 VT_I4 2550 range 300..2550 step 1 nom 2550",
        "6152 \"Vertical Extent\" 0x10013 VT_I4 3300 range 300..3300 step 1 nom 3300",
        "6154 \"Brightness\" 0x10013 VT_I4 0 range -1000..1000 step 1 nom 0",
        "6155 \"Contrast\" 0x10013 VT_I4 0 range -1000..1000 step 1 nom 0",
        "6157 \"Rotation\" 0x10023 VT_I4 " + rot + " list nom " + rot + " " + List(c.rotations),
        "6159 \"Threshold\" 0x10013 VT_I4 128 range 128..128 step 0 nom 128",
        "3100 \"Preview\" 0x23 VT_I4 0 list nom 0 [0 1]",
        "3103 \"Show preview control\" 0x9 VT_I4 0",
        "3108 \"Supports Child Item Creation\" 0x9 VT_I4 0",
        "6153 \"Photometric Interpretation\" 0x23 VT_I4 0 list nom 0 [0]",
        "4112 \"Pixels Per Line\" 0x9 VT_I4 2550",
        "4114 \"Number of Lines\" 0x9 VT_I4 3300",
        "4113 \"Bytes Per Line\" 0x9 VT_I4 2552",
        "4118 \"Buffer Size\" 0x9 VT_I4 65536",
        "4170 \"Auto-Crop\" 0x23 VT_I4 0 list nom 0 [0 1]",
        "4171 \"Overscan\" 0x23 VT_I4 0 list nom 0 [0 1 2 3]",
        "4172 \"Overscan Left\" 0x10013 VT_UI4 0 range 0..1000 step 1 nom 0",
        "4173 \"Overscan Right\" 0x10013 VT_UI4 0 range 0..1000 step 1 nom 0",
        "4174 \"Overscan Top\" 0x10013 VT_UI4 0 range 0..1000 step 1 nom 0",
        "4175 \"Overscan Bottom\" 0x10013 VT_UI4 0 range 0..1000 step 1 nom 0",
        "4176 \"Color Drop\" 0x23 VT_I4 0 list nom 0 [0 1 2 3 4]",
        "4191 \"Color Drop Multiple\" 0x9 VT_I4 3",
        "4177 \"Color Drop Red\" 0xB VT_VECTOR|VT_I4 [0 0 0]",
        "4178 \"Color Drop Green\" 0xB VT_VECTOR|VT_I4 [0 0 0]",
        "4179 \"Color Drop Blue\" 0xB VT_VECTOR|VT_I4 [0 0 0]",
    };
}

std::vector<std::string> FeederRows(const ScannerChoices& c)
{
    // Serves as the current value too. Besides the bits, it is all that differs between scanners
    // in these rows.
    const std::string nominal = std::to_string(c.documentNominal);
    return {
        "3088 \"Document Handling Select\" 0x43 VT_I4 " + nominal + " flag nom " + nominal + " bits 0x" +
            c.documentBits,
        "3078 \"Sheet Feeder Registration\" 0x9 VT_I4 0",
        "3096 \"Pages\" 0x13 VT_I4 1 range 0..2147483647 step 1 nom 1",
        "3097 \"Page Size\" 0x23 VT_I4 2 list nom 2 [2 100 1 5 6 11 12 13 14 15 16 22 23 24 25 26 27 33 34 "
        "35 36 37 38 "
        "44 45 46 47 48 49]",
        "6156 \"Orientation\" 0x23 VT_I4 0 list nom 0 [0]",
        "3098 \"Page Width\" 0x9 VT_I4 8500",
        "3099 \"Page Height\" 0x9 VT_I4 11000",
        "4165 \"Job Separators\" 0x23 VT_I4 0 list nom 0 [0 1 2 3 4]",
        "4166 \"Long Document\" 0x23 VT_I4 0 list nom 0 [0 1 2]",
        "4167 \"Blank Pages\" 0x23 VT_I4 0 list nom 0 [0 1 2]",
        "4192 \"Blank Pages Sensitivity\" 0x13 VT_I4 5 range 1..10 step 1 nom 5",
        "4168 \"Multi-Feed\" 0x23 VT_I4 0 list nom 0 [0 1 2 3]",
        "4169 \"Multi-Feed Sensitivity\" 0x13 VT_I4 5 range 1..10 step 1 nom 5",
        "4185 \"Alarm\" 0x23 VT_I4 0 list nom 0 [0 1]",
        "4180 \"Scan Ahead\" 0x23 VT_I4 0 list nom 0 [0 1]",
        "4181 \"Scan Ahead Capacity\" 0x9 VT_UI4 0",
        "4182 \"Feeder Control\" 0x23 VT_I4 0 list nom 0 [0 1]",
    };
}

// Scanner attributes in the server's form: each key's count and values.
std::string Attributes(const std::vector<std::pair<std::string, std::vector<std::string>>>& lists,
                       const std::string& extra = "")
{
    // The fixed pairs come first, so whatever is appended can start with a comma. Keys and values
    // go in unescaped and must not contain quotation marks or backslashes.
    std::string text = "[[\"SCAN_ENABLED\",\"YES\"],[\"S_ORIENTATION\",\"YES\"],[\"E_ORIENTATION\",\"YES\"]";
    for (const auto& list : lists)
    {
        // RESOLUTION with 600 and 300 becomes N_RESOLUTION 2, RESOLUTION 600, RESOLUTION:1 600 and
        // RESOLUTION:2 300.
        text += ",[\"N_" + list.first + "\",\"" + std::to_string(list.second.size()) + "\"]";
        // The bare key carries the first value. An empty list leaves a count of 0 and no values,
        // and front() must not be called on it.
        if (!list.second.empty())
            text += ",[\"" + list.first + "\",\"" + list.second.front() + "\"]";
        for (std::size_t i = 0; i < list.second.size(); ++i)
            text += ",[\"" + list.first + ":" + std::to_string(i + 1) + "\",\"" + list.second[i] + "\"]";
    }
    // extra lands just before the closing bracket, so it has to bring its own leading comma.
    return text + extra + "]";
}

struct PropertySetCase
{
    // Becomes part of the test's name, so it must be unique and made of letters, digits and
    // underscores.
    const char* label;
    std::string attributes;
    ScannerChoices choices;
    // False when no colour mode is recognised; choices is not looked at then.
    bool imageSetBuilt;
};

// googletest finds this overload through the namespace of its argument. Without it a failing case
// would be printed as raw bytes.
void PrintTo(const PropertySetCase& c, std::ostream* os)
{
    *os << c.label;
}

// The TEST_F at the end shares this fixture and must not call GetParam, since it has no parameter.
class ItemPropertiesTest : public wiatest::DriverFixture, public testing::WithParamInterface<PropertySetCase>
{
protected:
    // Called before Initialize and Connect, so that the server is running and set as the current
    // one by the time the driver is started. It returns void because ASSERT_TRUE leaves a function
    // with a plain return.
    void StartServer(const std::string& attributes)
    {
        ASSERT_TRUE(m_sim.Start("{\"servers\":[{\"scannerAttributes\":" + attributes + "}]}"));
        KVNConfig config(wxS("kvn_config"));
        KVNConfig::KVNConfigServerEntry entry;
        // The same address is passed to CommonRows, since the driver reports it as a property.
        entry.ip = wxS("127.0.0.2");
        entry.name = wxS("Torvo Server");
        config.SetCurrentServer(entry);
    }

    // A member, so that the simulator outlives StartServer and serves the whole test body.
    kvntest::TorvoSim m_sim;
};

TEST_P(ItemPropertiesTest, SetsFollowTheTables)
{
    const PropertySetCase& c = GetParam();
    StartServer(c.attributes);
    ASSERT_EQ(S_OK, Initialize());
    ASSERT_EQ(S_OK, Connect());
    LONG deviceError = 0;
    // Both items are checked for each scanner, even one that names a single source: the source
    // list changes the bits of Document Handling Select, not which items exist.
    for (const wchar_t* name : {L"Flatbed", L"Feeder"})
    {
        SCOPED_TRACE(WideToUtf8(name));
        WiaServiceItem* item = Item(name);
        ASSERT_NE(nullptr, item);
        const LONG kind = std::wstring(name) == L"Flatbed" ? FLATBED : FEEDER;
        const HRESULT hr = m_mini->drvInitItemProperties(item->Context(), 0, &deviceError);
        // The expected rows are put together in the order of the store: common, image, then
        // feeder.
        std::vector<std::string> expected = CommonRows(kind, "127.0.0.2");
        if (c.imageSetBuilt)
        {
            EXPECT_EQ(S_OK, hr);
            for (const std::string& row : ImageRows(c.choices))
                expected.push_back(row);
            if (kind == FEEDER)
                for (const std::string& row : FeederRows(c.choices))
                    expected.push_back(row);
        }
        else
        {
            // No data type the driver knows: the image set is refused as a
            // whole, and the item keeps the common set only.
            EXPECT_EQ(E_INVALIDARG, hr);
            // The text holds the item's number, so the flatbed's message cannot pass for the
            // feeder's in the second round. 0x80070057 is E_INVALIDARG.
            EXPECT_TRUE(wiatest::CountLogged("Failed to initialize WIA_IPA_DATATYPE for item " +
                                             std::to_string(kind) + ", hr = 0x80070057") > 0);
        }
        const std::vector<std::string> actual = DriverRows(item);
        // Runs to the end of the longer list, so a missing or surplus row shows up as (none) with
        // its number.
        for (std::size_t i = 0; i < std::max(expected.size(), actual.size()); ++i)
            EXPECT_EQ(i < expected.size() ? expected[i] : "(none)", i < actual.size() ? actual[i] : "(none)")
                << "row " << i;
    }
}

// Among the cases are an unknown orientation word, absent resolution and orientation lists, and a
// resolution that is no number. Mode words have to match exactly: "color" in small letters and
// "GRAY" are both unknown, which leaves no data type and makes imageSetBuilt false. The expected
// lists keep the server's order, so COLOR, BLACK_WHITE, GRAYSCALE gives {3, 0, 2}.
INSTANTIATE_TEST_SUITE_P(
    Scanners, ItemPropertiesTest,
    testing::Values(PropertySetCase{"grey_and_colour_both_sources_duplex",
                                    Attributes({{"SCAN_SOURCE", {"ADF", "PLATEN"}},
                                                {"RESOLUTION", {"600", "300"}},
                                                {"COLOR_MODE", {"GRAYSCALE", "COLOR"}},
                                                {"ORIENTATION", {"PORTRAIT", "LANDSCAPE", "SIDEWAYS"}}},
                                               ",[\"SUPPORT_DUPLEX\",\"YES\"]"),
                                    {{2, 3}, "30003", {600, 300}, {0, 1, 0}, 32, "24"},
                                    true},
                    PropertySetCase{"black_and_white_feeder_only_no_lists",
                                    Attributes({{"SCAN_SOURCE", {"ADF"}}, {"COLOR_MODE", {"BLACK_WHITE"}}}),
                                    {{0}, "30004", {300}, {0}, 0, "20"},
                                    true},
                    PropertySetCase{"every_mode_platen_only",
                                    Attributes({{"SCAN_SOURCE", {"PLATEN"}},
                                                {"RESOLUTION", {"200", "abc"}},
                                                {"COLOR_MODE", {"COLOR", "BLACK_WHITE", "GRAYSCALE"}},
                                                {"ORIENTATION", {"LANDSCAPE_ROT180", "PORTRAIT_ROT180"}}},
                                               ",[\"SUPPORT_DUPLEX\",\"YES\"]"),
                                    {{3, 0, 2}, "30007", {200, 0}, {3, 2}, 32, "0"},
                                    true},
                    PropertySetCase{
                        "no_colour_mode_in_the_drivers_words",
                        Attributes({{"SCAN_SOURCE", {"PLATEN", "ADF"}}, {"COLOR_MODE", {"color", "GRAY"}}}),
                        {{0}, "0", {300}, {0}, 0, "0"},
                        false}),
    [](const testing::TestParamInfo<PropertySetCase>& info) { return std::string(info.param.label); });

TEST_F(ItemPropertiesTest, RootSetAndScanAvailableItem)
{
    StartServer(Attributes({{"COLOR_MODE", {"COLOR"}}}));
    ASSERT_EQ(S_OK, Initialize());
    ASSERT_EQ(S_OK, Connect());
    WiaServiceItem* root = Item(L"Root");
    ASSERT_NE(nullptr, root);
    LONG deviceError = 0;
    ASSERT_EQ(S_OK, m_mini->drvInitItemProperties(root->Context(), 0, &deviceError));
    // The scan available item has to stay last, because the check after the read compares the last
    // rows alone.
    const std::vector<std::string> expected = {
        "4125 \"Item Category\" 0x9 VT_CLSID " + Guid(WIA_CATEGORY_ROOT),
        "4102 \"Access Rights\" 0x41 VT_I4 1 flag nom 1 bits 0x1",
        "3086 \"Document Handling Capabilities\" 0x9 VT_I4 7",
        "3087 \"Document Handling Status\" 0x9 VT_I4 7 flag nom 7 bits 0xE3F",
        "1027 \"Connect Status\" 0x9 VT_I4 1",
        "3116 \"Scan Available Item\" 0x9 VT_BSTR \"\"",
    };
    EXPECT_EQ(expected, DriverRows(root));
    // Reading the root writes the name out again: still empty.
    PROPSPEC propSpec;
    // ulKind tells which member of the PROPSPEC union counts, so it has to be set along with
    // propid.
    propSpec.ulKind = PRSPEC_PROPID;
    propSpec.propid = WIA_DPS_SCAN_AVAILABLE_ITEM;
    EXPECT_EQ(S_OK, m_mini->drvReadItemProperties(root->Context(), 0, 1, &propSpec, &deviceError));
    EXPECT_EQ(expected.back(), DriverRows(root).back());
}

} // namespace
