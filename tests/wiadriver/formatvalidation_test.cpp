// Writes of the data type, intent and depth, as the service carries them out:
// checked by the access rules, written, validated by the driver, and rolled
// back when the driver refuses them.

#include "driverfixture.h"

#include "kvndatasource/kvnconfig.h"
#include "tests/support/torvofixture.h"

#include <map>

namespace
{

// The five properties that a format write keeps in step. The expected values below list them in
// this order: {2, 8, 0, 1, 8} is data type 2 (grey), depth 8, no intent, one channel of 8 bits.
struct Values
{
    LONG dataType, depth, intent, channels, bitsPerChannel;
    bool operator==(const Values& o) const
    {
        return dataType == o.dataType && depth == o.depth && intent == o.intent && channels == o.channels &&
               bitsPerChannel == o.bitsPerChannel;
    }
};

// Lets a failed comparison print the values. The intent is a set of flags and so appears in hex;
// std::dec must follow, because the stream would otherwise stay in hex for the later numbers.
std::ostream& operator<<(std::ostream& os, const Values& v)
{
    return os << "{type " << v.dataType << ", depth " << v.depth << ", intent 0x" << std::hex << v.intent
              << std::dec << ", channels " << v.channels << ", bits " << v.bitsPerChannel << "}";
}

class FormatValidationTest : public wiatest::DriverFixture
{
protected:
    // Brings up the simulated scanner, makes it the current server, then starts the driver and
    // fills the feeder's properties. The order matters, as the properties are built from what the
    // server reports. The argument is a run of JSON attribute pairs without a leading or trailing
    // comma, since the text around it supplies both.
    void Prepare(const std::string& colourModes)
    {
        ASSERT_TRUE(m_sim.Start(
            "{\"servers\":[{\"scannerAttributes\":[[\"SCAN_ENABLED\",\"YES\"],"
            "[\"N_SCAN_SOURCE\",\"2\"],[\"SCAN_SOURCE:1\",\"PLATEN\"],[\"SCAN_SOURCE:2\",\"ADF\"]," +
            colourModes + "]}]}"));
        KVNConfig config(wxS("kvn_config"));
        KVNConfig::KVNConfigServerEntry entry;
        entry.ip = wxS("127.0.0.2");
        config.SetCurrentServer(entry);
        ASSERT_EQ(S_OK, Initialize());
        ASSERT_EQ(S_OK, Connect());
        m_item = Item(L"Feeder");
        ASSERT_NE(nullptr, m_item);
        LONG deviceError = 0;
        ASSERT_EQ(S_OK, m_mini->drvInitItemProperties(m_item->Context(), 0, &deviceError));
    }

    // An application's write of longs through the service.
    HRESULT Write(const std::map<PROPID, LONG>& values)
    {
        // Two parallel arrays, where entry i of one belongs to entry i of the other. The map
        // yields them by ascending property id, so the order in which a case lists its values has
        // no effect.
        std::vector<PROPSPEC> specs;
        std::vector<PROPVARIANT> variants;
        for (const auto& value : values)
        {
            PROPSPEC propSpec;
            propSpec.ulKind = PRSPEC_PROPID;
            propSpec.propid = value.first;
            specs.push_back(propSpec);
            PROPVARIANT v;
            PropVariantInit(&v);
            v.vt = VT_I4;
            v.lVal = value.second;
            variants.push_back(v);
        }
        // Taken before the write, because the new values are already in the item when the driver
        // validates them.
        const auto before = m_item->Properties().Snapshot();
        HRESULT hr = m_item->Properties().ApplicationWrite(static_cast<ULONG>(specs.size()), specs.data(),
                                                           variants.data());
        // Refused by the access rules, such as a data type outside the list. The driver isn't
        // asked, and the cases expect the old values to stand.
        if (FAILED(hr))
            return hr;
        LONG deviceError = 0;
        hr = m_mini->drvValidateItemProperties(m_item->Context(), 0, static_cast<ULONG>(specs.size()),
                                               specs.data(), &deviceError);
        // Puts back the whole set, derived values included. Grey with depth 24 written over black
        // and white therefore ends at {0, 1, 0, 1, 1} again.
        if (FAILED(hr))
            m_item->Properties().Restore(before);
        return hr;
    }

    LONG Long(PROPID id)
    {
        PropVariantHolder v;
        EXPECT_EQ(S_OK, m_item->Properties().Read(id, &v));
        return v.Get().lVal;
    }

    Values Current()
    {
        return {Long(WIA_IPA_DATATYPE), Long(WIA_IPA_DEPTH), Long(WIA_IPS_CUR_INTENT),
                Long(WIA_IPA_CHANNELS_PER_PIXEL), Long(WIA_IPA_BITS_PER_CHANNEL)};
    }

    kvntest::TorvoSim m_sim;
    WiaServiceItem* m_item = nullptr;
};

// The count in N_COLOR_MODE has to match the numbered entries that follow it.
const std::string kAllModes =
    "[\"N_COLOR_MODE\",\"3\"],[\"COLOR_MODE:1\",\"COLOR\"],[\"COLOR_MODE:2\",\"GRAYSCALE\"],"
    "[\"COLOR_MODE:3\",\"BLACK_WHITE\"]";
const std::string kNoColour =
    "[\"N_COLOR_MODE\",\"2\"],[\"COLOR_MODE:1\",\"GRAYSCALE\"],[\"COLOR_MODE:2\",\"BLACK_WHITE\"]";

// One row of the table. The earlier writes run in order and must succeed; the values after a
// refused write are those that the earlier writes left.
struct WriteCase
{
    const char* label;
    std::vector<std::map<PROPID, LONG>> earlier; // accepted writes before
    std::map<PROPID, LONG> write;
    HRESULT hr;
    Values after;
};

TEST_F(FormatValidationTest, WritesAndResults)
{
    Prepare(kAllModes);
    const Values start = Current();
    EXPECT_EQ((Values{3, 24, 0, 3, 8}), start);
    // A data type brings its depth: 2 gives 8. A depth written alone brings its data type: 1 gives
    // 0. When both are written, colour with 8 and grey with 24 are refused, but black and white
    // keeps 24 and gets three channels of 8 bits. An intent selects the data type by its low bits,
    // and colour wins over grey, so 3 is stored as 1. The high bits stay: 0x20001 followed by data
    // type grey becomes 0x20002, and 0x10000 alone changes no type.
    const WriteCase cases[] = {
        {"data type grey", {}, {{WIA_IPA_DATATYPE, 2}}, S_OK, {2, 8, 0, 1, 8}},
        {"data type grey keeps the intent's other bits",
         {{{WIA_IPS_CUR_INTENT, 0x20001}}},
         {{WIA_IPA_DATATYPE, 2}},
         S_OK,
         {2, 8, 0x20002, 1, 8}},
        {"data type black and white", {}, {{WIA_IPA_DATATYPE, 0}}, S_OK, {0, 1, 0, 1, 1}},
        {"depth 1", {}, {{WIA_IPA_DEPTH, 1}}, S_OK, {0, 1, 0, 1, 1}},
        {"depth 8", {}, {{WIA_IPA_DEPTH, 8}}, S_OK, {2, 8, 0, 1, 8}},
        {"colour with depth 8 refused",
         {},
         {{WIA_IPA_DATATYPE, 3}, {WIA_IPA_DEPTH, 8}},
         E_INVALIDARG,
         {3, 24, 0, 3, 8}},
        {"grey with depth 24 refused",
         {{{WIA_IPA_DATATYPE, 0}}},
         {{WIA_IPA_DATATYPE, 2}, {WIA_IPA_DEPTH, 24}},
         E_INVALIDARG,
         {0, 1, 0, 1, 1}},
        {"black and white with depth 24 kept",
         {},
         {{WIA_IPA_DATATYPE, 0}, {WIA_IPA_DEPTH, 24}},
         S_OK,
         {0, 24, 0, 3, 8}},
        {"intent text", {}, {{WIA_IPS_CUR_INTENT, 4}}, S_OK, {0, 1, 4, 1, 1}},
        {"intent colour and grey", {}, {{WIA_IPS_CUR_INTENT, 3}}, S_OK, {3, 24, 1, 3, 8}},
        {"intent grey with quality", {}, {{WIA_IPS_CUR_INTENT, 0x20002}}, S_OK, {2, 8, 0x20002, 1, 8}},
        {"intent size only",
         {{{WIA_IPA_DATATYPE, 2}}},
         {{WIA_IPS_CUR_INTENT, 0x10000}},
         S_OK,
         {2, 8, 0x10000, 1, 8}},
        {"data type outside the list", {}, {{WIA_IPA_DATATYPE, 1}}, E_INVALIDARG, {3, 24, 0, 3, 8}},
        {"depth outside the list", {}, {{WIA_IPA_DEPTH, 16}}, E_INVALIDARG, {3, 24, 0, 3, 8}},
        {"other property", {}, {{WIA_IPS_XRES, 300}}, S_OK, {3, 24, 0, 3, 8}},
    };
    for (const WriteCase& c : cases)
    {
        SCOPED_TRACE(c.label);
        // Back to the start: colour, 24 bits, no intent.
        ASSERT_EQ(S_OK, Write({{WIA_IPS_CUR_INTENT, 0}}));
        // The cases share one item, so the state of the last one must be undone. The intent is
        // cleared first, since a data type write adapts an intent that is set but leaves 0 alone.
        // The data type then brings back depth 24 and three channels.
        ASSERT_EQ(S_OK, Write({{WIA_IPA_DATATYPE, 3}}));
        ASSERT_EQ(start, Current());
        for (const auto& earlier : c.earlier)
            ASSERT_EQ(S_OK, Write(earlier));
        EXPECT_EQ(c.hr, Write(c.write));
        EXPECT_EQ(c.after, Current());
    }
}

TEST_F(FormatValidationTest, DerivedDataTypeMustBeOffered)
{
    Prepare(kNoColour);
    // Before any write, grey stands beside depth 24 and three channels. The accepted write of
    // depth 8 below brings them in line as {2, 8, 0, 1, 8}.
    EXPECT_EQ((Values{2, 24, 0, 3, 8}), Current());
    // A written colour data type is refused by the list...
    EXPECT_EQ(E_INVALIDARG, Write({{WIA_IPA_DATATYPE, 3}}));
    // ...and so is one that would follow from the depth.
    ASSERT_EQ(S_OK, Write({{WIA_IPA_DEPTH, 8}}));
    // Depth 24 leads to data type 3, which this scanner doesn't offer, so the write is refused and
    // the depth returns to 8.
    EXPECT_EQ(E_INVALIDARG, Write({{WIA_IPA_DEPTH, 24}}));
    EXPECT_EQ((Values{2, 8, 0, 1, 8}), Current());
    // A colour intent is no valid bit here.
    EXPECT_EQ(E_INVALIDARG, Write({{WIA_IPS_CUR_INTENT, 1}}));
    // The text intent leads to black and white, which is offered, so this one passes and sets
    // depth 1.
    EXPECT_EQ(S_OK, Write({{WIA_IPS_CUR_INTENT, 4}}));
    EXPECT_EQ((Values{0, 1, 4, 1, 1}), Current());
}

TEST_F(FormatValidationTest, RootAndMissingArguments)
{
    Prepare(kAllModes);
    PROPSPEC propSpec;
    propSpec.ulKind = PRSPEC_PROPID;
    propSpec.propid = WIA_IPA_DATATYPE;
    LONG deviceError = 0;
    WiaServiceItem* root = Item(L"Root");
    ASSERT_NE(nullptr, root);
    // The root is no scan source, and validation accepts the write without looking for a format.
    EXPECT_EQ(S_OK, m_mini->drvValidateItemProperties(root->Context(), 0, 1, &propSpec, &deviceError));
    EXPECT_EQ(E_INVALIDARG, m_driver->ValidateFormatProperties(nullptr, nullptr, FEEDER));
    WIA_PROPERTY_CONTEXT context{};
    EXPECT_EQ(S_OK, m_driver->ValidateFormatProperties(m_item->Context(), &context, 5));
}

} // namespace
