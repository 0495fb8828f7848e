/*
 * Checks how CWIAPropertyManager collects property records and writes them to an item made by
 * wiasCreateDrvItem. The Add calls gather records in the manager, SetItemProperties hands them to
 * the item together, and the tests read them back from a snapshot of the item's store. Count, At
 * and FindProperty look into the manager itself and show what a refused, repeated or failed Add
 * leaves behind. Records have to be added before SetItemProperties is called, and memory failures
 * set for a test have to be switched off again by hand.
 */
#include "driverfixture.h"

#include "wiadriver/cwiapropertymanager.h"

namespace
{

const LONG kLongs[] = {24, 8, 1};
const LONG kVector[] = {0, 0, 0};
const BYTE kBytes[] = {1, 2, 3, 4};
const GUID kFormats[] = {WiaImgFmt_TIFF, WiaImgFmt_EXIF};

// Each test gets a new item, so properties written by one test are not seen by the next.
class PropertyManager : public testing::Test
{
protected:
    void SetUp() override
    {
        BstrHolder name(SysAllocString(L"Flatbed"));
        BstrHolder fullName(SysAllocString(L"KVN0000\\Root\\Flatbed"));
        IWiaDrvItem* item = nullptr;
        // Nothing but an address to pass as the driver. No IWiaMiniDrv lies behind it, so these
        // tests must not do anything that calls the driver. It is static so that the address stays
        // valid after SetUp.
        static int driver;
        ASSERT_EQ(wiasCreateDrvItem(WiaItemTypeImage, name.Get(), fullName.Get(),
                                    reinterpret_cast<IWiaMiniDrv*>(&driver), 8, nullptr, &item),
                  S_OK);
        // Keeps the reference that came with the new item until TearDown gives it back. The cast
        // relies on the item being a WiaServiceItem, which the tests need for Properties and
        // Context.
        m_item = static_cast<WiaServiceItem*>(item);
    }
    void TearDown() override { m_item->Release(); }

    // Takes a new snapshot at each call and returns a pointer into it, or null if the id is not
    // there. The next call replaces the snapshot, so earlier pointers and references must no
    // longer be used.
    const WiaStoredProperty* Stored(PROPID id)
    {
        m_snapshot = m_item->Properties().Snapshot();
        for (const auto& property : m_snapshot)
        {
            if (property.Id() == id)
                return &property;
        }
        return nullptr;
    }

    WiaServiceItem* m_item = nullptr;
    std::vector<WiaStoredProperty> m_snapshot;
};

TEST_F(PropertyManager, AddCallsAsTheServiceStoresThem)
{
    CWIAPropertyManager manager;
    ASSERT_EQ(manager.AddLongProperty(4116, L"Item Size", 0x9, 0), S_OK);
    ASSERT_EQ(manager.AddUnsignedProperty(4181, L"Scan Ahead Capacity", 0x9, 7), S_OK);
    // The access flags are followed by current value, nominal, minimum, maximum and step: -5 is
    // stored as the value and 0 as the nominal.
    ASSERT_EQ(manager.AddRangeProperty(6154, L"Brightness", 0x10013, -5, 0, -1000, 1000, 1), S_OK);
    ASSERT_EQ(manager.AddUnsignedRangeProperty(4172, L"Overscan Left", 0x10013, 1000, 0, 0, 1000, 1), S_OK);
    ASSERT_EQ(manager.AddListProperty(4104, L"Bits Per Pixel", 0x10023, 24, 24, 3, kLongs), S_OK);
    ASSERT_EQ(manager.AddFlagProperty(6146, L"Current Intent", 0x43, 0, 0x30003), S_OK);
    ASSERT_EQ(manager.AddFlagProperty(3087, L"Document Handling Status", 0x9, 7, 0xE3F), S_OK);
    ASSERT_EQ(manager.AddStringProperty(38918, L"Job ID", 0xB, L"0"), S_OK);
    ASSERT_EQ(manager.AddGuidProperty(4125, L"Item Category", 0x9, WIA_CATEGORY_FLATBED), S_OK);
    ASSERT_EQ(manager.AddGuidListProperty(4106, L"Format", 0x23, WiaImgFmt_TIFF, WiaImgFmt_TIFF, 2, kFormats),
              S_OK);
    // The LONG vector takes its count before the pointer, the byte vector below takes it after.
    ASSERT_EQ(manager.AddLongVectorProperty(4177, L"Color Drop Red", 0xB, 3, kVector), S_OK);
    ASSERT_EQ(manager.AddByteVectorProperty(5000, L"Bytes", 0xB, kBytes, 4), S_OK);
    // The Add calls are given no item; this is where the records first reach it.
    ASSERT_EQ(manager.SetItemProperties(m_item->Context()), S_OK);

    struct Case
    {
        PROPID id;
        const char* name;
        ULONG access;
        // PropVariantToText shows a byte vector by its length alone, so the four bytes themselves
        // are not compared.
        const char* value;
    } cases[] = {
        {4116, "Item Size", 0x9, "VT_I4 0"},
        {4181, "Scan Ahead Capacity", 0x9, "VT_UI4 7"},
        {6154, "Brightness", 0x10013, "VT_I4 -5"},
        {4172, "Overscan Left", 0x10013, "VT_UI4 1000"},
        {4104, "Bits Per Pixel", 0x10023, "VT_I4 24"},
        {6146, "Current Intent", 0x43, "VT_I4 0"},
        {3087, "Document Handling Status", 0x9, "VT_I4 7"},
        {38918, "Job ID", 0xB, "VT_BSTR \"0\""},
        {4125, "Item Category", 0x9, "VT_CLSID {FB607B1F-43F3-488B-855B-FB703EC342A6}"},
        {4106, "Format", 0x23, "VT_CLSID {B96B3CB1-0728-11D3-9D7B-0000F81EF32E}"},
        {4177, "Color Drop Red", 0xB, "VT_VECTOR|VT_I4 [0 0 0]"},
        {5000, "Bytes", 0xB, "VT_VECTOR|VT_UI1 [4 bytes]"},
    };
    for (const Case& c : cases)
    {
        const WiaStoredProperty* stored = Stored(c.id);
        ASSERT_NE(stored, nullptr) << c.id;
        EXPECT_EQ(WideToUtf8(stored->Name()), c.name);
        EXPECT_EQ(stored->Info().lAccessFlags, c.access) << c.id;
        EXPECT_EQ(PropVariantToText(stored->Value()), c.value) << c.id;
    }
    // Each of these references is finished with before the next Stored call replaces the snapshot
    // it points into.
    const WIA_PROPERTY_INFO& range = Stored(6154)->Info();
    EXPECT_EQ(range.ValidVal.Range.Min, -1000);
    EXPECT_EQ(range.ValidVal.Range.Nom, 0);
    EXPECT_EQ(range.ValidVal.Range.Max, 1000);
    EXPECT_EQ(range.ValidVal.Range.Inc, 1);
    const WIA_PROPERTY_INFO& list = Stored(4104)->Info();
    ASSERT_EQ(list.ValidVal.List.cNumList, 3);
    EXPECT_EQ(reinterpret_cast<const LONG*>(list.ValidVal.List.pList)[2], 1);
    const WIA_PROPERTY_INFO& guids = Stored(4106)->Info();
    ASSERT_EQ(guids.ValidVal.ListGuid.cNumList, 2);
    EXPECT_EQ(guids.ValidVal.ListGuid.pList[1], WiaImgFmt_EXIF);
    EXPECT_EQ(guids.ValidVal.ListGuid.Nom, WiaImgFmt_TIFF);
    // Flag fields are kept whatever the access says.
    EXPECT_EQ(Stored(3087)->Info().ValidVal.Flag.ValidBits, 0xE3F);
    // AddFlagProperty takes no separate nominal: the 7 passed as the value is stored as the
    // nominal too.
    EXPECT_EQ(Stored(3087)->Info().ValidVal.Flag.Nom, 7);
    EXPECT_EQ(Stored(6146)->Info().ValidVal.Flag.ValidBits, 0x30003);
    // The store keeps copies: the manager's records may go.
    EXPECT_NE(Stored(4177)->Value().cal.pElems, kVector);
}

TEST_F(PropertyManager, InvalidArguments)
{
    // The calls below all run on this one manager while the table is being initialised, so the
    // count after the loop covers them together.
    CWIAPropertyManager manager;
    struct Case
    {
        const char* name;
        HRESULT result;
    } cases[] = {
        {"null name", manager.AddLongProperty(1, nullptr, 0x9, 0)},
        {"range max below min", manager.AddRangeProperty(1, L"r", 0x13, 0, 0, 1, 0, 1)},
        {"range nominal outside", manager.AddRangeProperty(1, L"r", 0x13, 0, 5, 0, 4, 1)},
        {"range current outside", manager.AddRangeProperty(1, L"r", 0x13, -1, 0, 0, 4, 1)},
        {"unsigned range current outside",
         manager.AddUnsignedRangeProperty(1, L"r", 0x13, 1001, 0, 0, 1000, 1)},
        {"list missing", manager.AddListProperty(1, L"l", 0x23, 0, 0, 3, nullptr)},
        {"list empty", manager.AddListProperty(1, L"l", 0x23, 0, 0, 0, kLongs)},
        {"string missing", manager.AddStringProperty(1, L"s", 0xB, nullptr)},
        {"guid list missing", manager.AddGuidListProperty(1, L"g", 0x23, GUID_NULL, GUID_NULL, 2, nullptr)},
        {"guid list empty", manager.AddGuidListProperty(1, L"g", 0x23, GUID_NULL, GUID_NULL, 0, kFormats)},
        {"vector missing", manager.AddLongVectorProperty(1, L"v", 0xB, 3, nullptr)},
        {"vector empty", manager.AddLongVectorProperty(1, L"v", 0xB, 0, kVector)},
        {"string vector empty", manager.AddStringVectorProperty(1, L"v", 0xB, 0, nullptr)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.result, E_INVALIDARG) << c.name;
    EXPECT_EQ(manager.Count(), 0) << "nothing was added";

    // A range may be a single point with step 0, the shape the driver gives Threshold and the
    // scaling properties.
    EXPECT_EQ(manager.AddRangeProperty(2, L"zero", 0x13, 0, 0, 0, 0, 0), S_OK);
    // Both ends belong to the range: 0 and 1000 pass, while 1001 was refused above.
    for (ULONG value : {0u, 500u, 1000u})
        EXPECT_EQ(manager.AddUnsignedRangeProperty(3, L"u", 0x13, value, 0, 0, 1000, 1), S_OK) << value;
    // The manager holds records by now, so it is the null context that is refused.
    EXPECT_EQ(manager.SetItemProperties(nullptr), E_INVALIDARG);
}

TEST_F(PropertyManager, AnIdAddedTwiceKeepsTheLaterRecordAtTheEnd)
{
    CWIAPropertyManager manager;
    ASSERT_EQ(manager.AddLongProperty(10, L"First", 0x9, 1), S_OK);
    ASSERT_EQ(manager.AddLongProperty(20, L"Between", 0x9, 2), S_OK);
    // Replacing goes by id alone; name, access and even type may differ. The old record is taken
    // out and the new one appended, so the order 10, 20 becomes 20, 10.
    ASSERT_EQ(manager.AddStringProperty(10, L"Again", 0xB, L"later"), S_OK);
    ASSERT_EQ(manager.Count(), 2);
    EXPECT_EQ(manager.At(0)->id, 20u);
    EXPECT_EQ(manager.At(1)->id, 10u);
    EXPECT_EQ(std::wstring(manager.At(1)->name), L"Again");
    // A failed add after its checks has removed the earlier record.
    EXPECT_EQ(manager.AddGuidListProperty(20, L"g", 0x23, GUID_NULL, GUID_NULL, 0, kFormats), E_INVALIDARG);
    EXPECT_EQ(manager.FindProperty(20), nullptr);
    // Removing an id that is not held changes nothing, so the record with id 10 is still there.
    manager.RemoveProperty(999);
    EXPECT_EQ(manager.Count(), 1);
}

TEST_F(PropertyManager, EmptyManagerWritesNothing)
{
    CWIAPropertyManager manager;
    // Compared with the earlier size and not with zero, so properties the item already has do not
    // matter.
    const std::size_t before = m_item->Properties().Snapshot().size();
    EXPECT_EQ(manager.SetItemProperties(m_item->Context()), S_OK);
    EXPECT_EQ(m_item->Properties().Snapshot().size(), before);
}

TEST_F(PropertyManager, AllocationFailuresAddNothing)
{
    CWIAPropertyManager manager;
    // The first number is how many allocations still succeed, the second how many fail after them.
    // With 0 and 1 the record itself cannot be had.
    SetTaskMemoryFailures(0, 1);
    EXPECT_EQ(manager.AddRangeProperty(1, L"r", 0x13, 0, 0, 0, 1, 1), E_INVALIDARG)
        << "kept as the range kinds answer";
    SetTaskMemoryFailures(1, 1); // the record, then the list copy
    EXPECT_EQ(manager.AddListProperty(2, L"l", 0x23, 24, 24, 3, kLongs), E_OUTOFMEMORY);
    SetTaskMemoryFailures(1, 1);
    EXPECT_EQ(manager.AddStringProperty(3, L"s", 0xB, L"x"), E_OUTOFMEMORY);
    SetTaskMemoryFailures(0, 0);
    // Two of the failed calls had already allocated their record; neither record stayed in the
    // manager.
    EXPECT_EQ(manager.Count(), 0);
    // The write fails as a whole when its arrays cannot be had.
    ASSERT_EQ(manager.AddLongProperty(4, L"n", 0x9, 1), S_OK);
    // Set after the Add, which would otherwise use up the failure meant for SetItemProperties.
    SetTaskMemoryFailures(0, 1);
    EXPECT_EQ(manager.SetItemProperties(m_item->Context()), E_OUTOFMEMORY);
    SetTaskMemoryFailures(0, 0);
    EXPECT_TRUE(wiatest::Logged(
        "CWIAPropertyManager::SetItemProperties, failed to allocate memory for property arrays", true));
}

} // namespace
