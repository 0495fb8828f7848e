/*
 * These tests build a scanner capability from a plain map of attribute names to texts and check
 * what its getters derive from it: value lists, sorted resolutions, file formats and yes/no rules.
 * List attributes follow one pattern, where N_KEY holds the count, KEY a bare value and KEY:1,
 * KEY:2 and so on the numbered values. Cases go in through Make, and most lists come back through
 * Values to be compared with Texts, order included. The rules differ on letter case, so the
 * capitals in the test data are deliberate and must not be tidied.
 */
#include "kvndatasource/torvoscannercapability.h"

#include "kvndatasource/scanattributekeys.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace
{

using Attributes = std::map<wxString, wxString>;

// The null first argument and empty last one are the same for every case, so the attribute map
// alone decides each result.
TorvoScannerCapability Make(const Attributes& attributes)
{
    return TorvoScannerCapability(nullptr, attributes, {});
}

// Keeps order and repeats, so a wrong sort or a duplicate that slipped through still shows in the
// comparison.
std::vector<wxString> Values(const std::vector<ScannerAttribute>& list)
{
    std::vector<wxString> values;
    for (const auto& attribute : list)
        values.push_back(attribute.value);
    return values;
}

std::vector<wxString> Texts(std::initializer_list<const char*> texts)
{
    return std::vector<wxString>(texts.begin(), texts.end());
}

// The count gates the whole list: if it is missing, zero, negative or not a number, even a bare
// value is ignored. Otherwise the bare value comes first, then the numbered ones up to the count,
// each distinct text once.
TEST(TorvoScannerCapabilityTest, CollectsDistinctValuesUpToTheListedCount)
{
    struct Case
    {
        const char* what;
        Attributes attributes;
        std::vector<wxString> expected;
    };
    // With N_PAGESIZE 2, LETTER, LETTER and A4 are read and the repeat is dropped, leaving two.
    // Map order would put PAGESIZE:10 before PAGESIZE:2 and give A, J, B, hence the numeric order
    // row. In the huge count row, PAGESIZE:7 is still found although 2 to 6 are absent, so a gap
    // must not end the list, and stepping through every index up to the count would take about two
    // billion lookups. 01 and +2 would parse as 1 and 2, so the index text itself has to be
    // checked.
    const Case cases[] = {
        {"key, then key:1..N, duplicates once",
         {{"N_PAGESIZE", "2"}, {"PAGESIZE", "LETTER"}, {"PAGESIZE:1", "LETTER"}, {"PAGESIZE:2", "A4"}},
         Texts({"LETTER", "A4"})},
        {"index order is numeric, not textual",
         {{"N_PAGESIZE", "10"}, {"PAGESIZE:10", "J"}, {"PAGESIZE:2", "B"}, {"PAGESIZE:1", "A"}},
         Texts({"A", "B", "J"})},
        {"entries past the count are not read",
         {{"N_PAGESIZE", "1"}, {"PAGESIZE:1", "A"}, {"PAGESIZE:2", "B"}},
         Texts({"A"})},
        {"duplicates compare with case",
         {{"N_PAGESIZE", "2"}, {"PAGESIZE:1", "a4"}, {"PAGESIZE:2", "A4"}},
         Texts({"a4", "A4"})},
        {"no count", {{"PAGESIZE", "A4"}}, {}},
        {"zero count", {{"N_PAGESIZE", "0"}, {"PAGESIZE", "A4"}}, {}},
        {"negative count", {{"N_PAGESIZE", "-3"}, {"PAGESIZE:1", "A4"}}, {}},
        {"count not a number", {{"N_PAGESIZE", "two"}, {"PAGESIZE:1", "A4"}}, {}},
        {"absurd count reads only what was sent",
         {{"N_PAGESIZE", "2147483647"}, {"PAGESIZE:1", "A4"}, {"PAGESIZE:7", "A3"}},
         Texts({"A4", "A3"})},
        {"names that only look like indexes are not indexes",
         {{"N_PAGESIZE", "5"},
          {"PAGESIZE:01", "X"},
          {"PAGESIZE:+2", "Y"},
          {"PAGESIZE:3", "A5"},
          {"PAGESIZEX:1", "Z"}},
         Texts({"A5"})},
    };
    for (const Case& c : cases)
    {
        // All rows share one expectation, so the trace is what tells which row failed.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Make(c.attributes).CollectAttributeValues("PAGESIZE"), c.expected);
    }
}

TEST(TorvoScannerCapabilityTest, ColourModesNeedAPositiveCount)
{
    EXPECT_TRUE(Make({{"COLOR_MODE", "COLOR"}}).GetColorModes().empty());
    EXPECT_TRUE(Make({{"N_COLOR_MODE", "0"}, {"COLOR_MODE", "COLOR"}}).GetColorModes().empty());
    auto capability =
        Make({{"N_COLOR_MODE", "2"}, {"COLOR_MODE:1", "COLOR"}, {"COLOR_MODE:2", "BLACK_WHITE"}});
    const auto& modes = capability.GetColorModes();
    // Stops the test here on a wrong size, because modes[1] below would otherwise read past the
    // end.
    ASSERT_EQ(modes.size(), 2u);
    EXPECT_EQ(modes[1].type, ScannerAttribute::ColorMode);
    // The key is the bare name, without the :2 index the value was sent under.
    EXPECT_EQ(modes[1].key, "COLOR_MODE");
    EXPECT_EQ(modes[1].displayText, "BLACK_WHITE") << "untranslated without a locale session";
}

TEST(TorvoScannerCapabilityTest, ResolutionsSortLargestFirstWithTheServersDefault)
{
    // The bare 300 is read first and RESOLUTION:2 repeats it, so 300, 200, 600 are collected and
    // then sorted to 600, 300, 200.
    auto capability = Make({{"N_RESOLUTION", "3"},
                            {"RESOLUTION", "300"},
                            {"RESOLUTION:1", "200"},
                            {"RESOLUTION:2", "300"},
                            {"RESOLUTION:3", "600"}});
    EXPECT_EQ(Values(capability.GetResolutions()), Texts({"600", "300", "200"}));
    EXPECT_EQ(capability.GetResolutions()[0].displayText, "600 dpi");
    // Sorting must not change the default: it stays the server's 300 and does not become the
    // largest value.
    EXPECT_EQ(capability.GetDefaultResolution().value, "300");
    EXPECT_EQ(capability.GetDefaultResolution().type, ScannerAttribute::Resolution);
    EXPECT_EQ(capability.GetMaxResolution(), std::make_pair(600, 600));

    // Values that are not numbers keep the server's order after the numbers.
    auto mixed = Make({{"N_RESOLUTION", "5"},
                       {"RESOLUTION:1", "AUTO"},
                       {"RESOLUTION:2", "150"},
                       {"RESOLUTION:3", "FINE"},
                       {"RESOLUTION:4", "1200"},
                       {"RESOLUTION:5", "75"}});
    EXPECT_EQ(Values(mixed.GetResolutions()), Texts({"1200", "150", "75", "AUTO", "FINE"}));
    // With no bare RESOLUTION the default comes from RESOLUTION:1, even though AUTO sorts behind
    // the three numbers.
    EXPECT_EQ(mixed.GetDefaultResolution().value, "AUTO");
    EXPECT_EQ(mixed.GetMaxResolution(), std::make_pair(1200, 1200));

    // With no attributes the default is a blank attribute and the maximum a pair of zeros, so
    // callers get a value rather than a failure.
    auto none = Make({});
    EXPECT_TRUE(none.GetResolutions().empty());
    EXPECT_EQ(none.GetMaxResolution(), std::make_pair(0, 0));
    EXPECT_TRUE(none.GetDefaultResolution().value.empty());
    EXPECT_TRUE(none.GetDefaultResolution().displayText.empty());
}

TEST(TorvoScannerCapabilityTest, ManyResolutionsSortWithoutFault)
{
    // Enough values that the sort runs its general path on mixed input.
    Attributes attributes{{"N_RESOLUTION", "64"}};
    // Every third entry is a text such as X3; the others are scattered numbers, 37, 74, then 47
    // for i = 4. As 101 is prime, these numbers do not repeat within 64 steps, so none is lost as
    // a duplicate.
    for (int i = 1; i <= 64; ++i)
        attributes[wxString::Format("RESOLUTION:%d", i)] =
            (i % 3 == 0) ? wxString::Format("X%d", i) : wxString::Format("%d", i * 37 % 101);
    auto capability = Make(attributes);
    const auto values = Values(capability.GetResolutions());
    long previous = LONG_MAX;
    // Never reset once set, so a single number anywhere behind a text fails the test.
    bool inText = false;
    for (const auto& value : values)
    {
        long number = 0;
        if (value.ToLong(&number))
        {
            EXPECT_FALSE(inText) << "a number after a text";
            EXPECT_LE(number, previous);
            previous = number;
        }
        else
        {
            inText = true;
        }
    }
}

TEST(TorvoScannerCapabilityTest, SidesAndOrientations)
{
    // Single-sided is offered even when no attributes were sent; SUPPORT_DUPLEX only adds the
    // second entry.
    EXPECT_EQ(Values(Make({}).GetSidesToScan()), Texts({"SCAN_SINGLE_SIDE"}));
    auto duplex = Make({{"SUPPORT_DUPLEX", "yes"}});
    EXPECT_EQ(Values(duplex.GetSidesToScan()), Texts({"SCAN_SINGLE_SIDE", "SCAN_DOUBLE_SIDE"}));
    EXPECT_EQ(duplex.GetSidesToScan()[1].displayText, "Double-Sided");

    const Attributes orientations{
        {"N_ORIENTATION", "2"}, {"ORIENTATION:1", "PORTRAIT"}, {"ORIENTATION:2", "LANDSCAPE"}};
    // Count and values are already present here, so the empty result can only come from the
    // missing E_ORIENTATION. Both flags are needed, and their YES is matched in any case.
    Attributes onlyStart = orientations;
    onlyStart["S_ORIENTATION"] = "YES";
    EXPECT_TRUE(Make(onlyStart).GetOrientations().empty());
    Attributes both = onlyStart;
    both["E_ORIENTATION"] = "Yes";
    EXPECT_EQ(Values(Make(both).GetOrientations()), Texts({"PORTRAIT", "LANDSCAPE"}));
}

TEST(TorvoScannerCapabilityTest, FileFormats)
{
    // Indexed by attribute type, so an enumerator used as an index here must stay below 6. Entries
    // left at their default restrict nothing.
    ScannerAttribute settings[6];
    auto capability = Make({{"N_FILE_FORMAT", "3"},
                            {"FILE_FORMAT:1", "pdf"},
                            {"FILE_FORMAT:2", "JPEG"},
                            {"FILE_FORMAT:3", "TIFF"}});
    const std::vector<KVNTypes::FileFormat> all{KVNTypes::PDF, KVNTypes::JPEG, KVNTypes::TIFF};
    EXPECT_EQ(capability.GetAllFileFormats(), all);
    EXPECT_EQ(capability.GetSupportedFileFormats(settings), all);

    // A black and white colour mode removes JPEG from the formats offered, while PDF and TIFF
    // stay.
    settings[ScannerAttribute::ColorMode] =
        ScannerAttribute(ScannerAttribute::ColorMode, g_keyColorMode, "BLACK_WHITE");
    EXPECT_EQ(capability.GetSupportedFileFormats(settings),
              (std::vector<KVNTypes::FileFormat>{KVNTypes::PDF, KVNTypes::TIFF}));
    // This value is compared with case, unlike the format name pdf above, so the lowercase text no
    // longer removes JPEG.
    settings[ScannerAttribute::ColorMode].value = "black_white";
    EXPECT_EQ(capability.GetSupportedFileFormats(settings), all);

    // Only formats this suite cannot take: the PDF and TIFF fallback.
    auto unknown = Make({{"N_FILE_FORMAT", "2"}, {"FILE_FORMAT:1", "XPS"}, {"FILE_FORMAT:2", "RAW"}});
    EXPECT_EQ(unknown.GetAllFileFormats(),
              (std::vector<KVNTypes::FileFormat>{KVNTypes::PDF, KVNTypes::TIFF}));
}

TEST(TorvoScannerCapabilityTest, RemoteInitiation)
{
    struct Case
    {
        Attributes attributes;
        bool allowed;
    };
    // Initiation needs SCAN_ENABLED set to yes, plus either a lock of NONE or REMOTE or one of the
    // two remote init flags set to yes. A flag outweighs a PANEL lock, as the third row shows, and
    // KVN_DISABLE_INITIATE set to yes overrules everything. Values match in any case, names do
    // not.
    const Case cases[] = {
        {{{"SCAN_INIT_LOCKBY", "NONE"}, {"SCAN_ENABLED", "YES"}}, true},
        {{{"SCAN_INIT_LOCKBY", "remote"}, {"SCAN_ENABLED", "yes"}}, true},
        {{{"SCAN_INIT_LOCKBY", "PANEL"}, {"SCAN_REMOTE_INIT", "YES"}, {"SCAN_ENABLED", "YES"}}, true},
        {{{"REMOTE_SCAN_INIT", "Yes"}, {"SCAN_ENABLED", "YES"}}, true},
        {{{"SCAN_INIT_LOCKBY", "PANEL"}, {"SCAN_ENABLED", "YES"}}, false},
        {{{"SCAN_INIT_LOCKBY", "none"}}, false},
        {{{"SCAN_INIT_LOCKBY", "NONE"}, {"SCAN_ENABLED", "NO"}}, false},
        {{{"SCAN_INIT_LOCKBY", "NONE"}, {"SCAN_ENABLED", "YES"}, {"KVN_DISABLE_INITIATE", "yEs"}}, false},
        {{{"SCAN_REMOTE_INIT", "YES"}, {"SCAN_ENABLED", "YES"}, {"KVN_DISABLE_INITIATE", "NO"}}, true},
        {{{"scan_enabled", "YES"}, {"SCAN_INIT_LOCKBY", "NONE"}}, false}, // names compare with case
    };
    for (size_t i = 0; i < std::size(cases); ++i)
    {
        // These rows have no label, so the trace gives the zero-based index: 4 is the PANEL lock
        // without a remote init flag.
        SCOPED_TRACE(i);
        EXPECT_EQ(Make(cases[i].attributes).IsRemoteScanInitiationAllowed(), cases[i].allowed);
    }
}

TEST(TorvoScannerCapabilityTest, MailboxAndEngineBoxRules)
{
    // With nothing sent every feature is off, including account tracking, which therefore needs
    // its attribute to be present.
    auto none = Make({});
    EXPECT_FALSE(none.IsMailBoxPasswordRequired());
    EXPECT_FALSE(none.IsEngineBoxEnabled());
    EXPECT_FALSE(none.IsEngineBoxUserAuthEnabled());
    EXPECT_TRUE(none.GetEngineBoxUserAuthMode().empty());
    EXPECT_FALSE(none.IsEngineBoxAccountTrackingEnabled());

    auto all = Make({{"E_MBOX_PASSWORD", "yes"},
                     {"ENGINEBOX_ENABLED", "YES"},
                     {"ENGINEBOX_USERAUTH", "EXTERNAL"},
                     {"ENGINEBOX_ACCOUNTTRACK", "off"}});
    EXPECT_TRUE(all.IsMailBoxPasswordRequired());
    EXPECT_TRUE(all.IsEngineBoxEnabled());
    EXPECT_TRUE(all.IsEngineBoxUserAuthEnabled());
    EXPECT_TRUE(all.IsEngineBoxAccountTrackingEnabled()) << "only OFF in capitals turns tracking off";

    // The mode text is returned as sent, but lowercase internal does not count as user
    // authentication being enabled, whereas EXTERNAL above does.
    auto lower = Make({{"ENGINEBOX_USERAUTH", "internal"}, {"ENGINEBOX_ACCOUNTTRACK", "OFF"}});
    EXPECT_EQ(lower.GetEngineBoxUserAuthMode(), "internal");
    EXPECT_FALSE(lower.IsEngineBoxUserAuthEnabled());
    EXPECT_FALSE(lower.IsEngineBoxAccountTrackingEnabled());
    EXPECT_FALSE(Make({{"ENGINEBOX_ACCOUNTTRACK", ""}}).IsEngineBoxAccountTrackingEnabled());
}

} // namespace
