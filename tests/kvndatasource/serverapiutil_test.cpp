// Attribute lists and text copies handed to the server-access API.

#include "kvndatasource/serverapiutil.h"
#include "kvndatasource/torvoservermailbox.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{

TEST(ScanAttributesTest, ListKeepsPairsInOrderAsUtf8)
{
    // The last value holds a two-byte UTF-8 character, so a conversion to another encoding would
    // show up in the byte comparison below.
    ScanAttributes* list =
        VelkoraUtil::MakeScanAttributes({{wxS("N_DEST"), wxS("1")},
                                         {wxS("DEST_ERR:1"), wxString()},
                                         {wxS("USERNAME"), wxString::FromUTF8("J\xC3\xB6rg")}});
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, 3);
    EXPECT_STREQ(list->names[0], "N_DEST");
    EXPECT_STREQ(list->values[0], "1");
    // An empty value arrives as an empty string, not as a null pointer, so a reader of the list
    // can use each entry directly.
    EXPECT_STREQ(list->values[1], "");
    EXPECT_STREQ(list->values[2], "J\xC3\xB6rg");
    // Freeing also sets the caller's pointer to null, which is what makes the repeated call
    // harmless.
    VelkoraUtil::FreeScanAttributes(list);
    EXPECT_EQ(list, nullptr);
    VelkoraUtil::FreeScanAttributes(list); // an empty pointer is left alone
}

TEST(ScanAttributesTest, EmptyListHasNoArrays)
{
    ScanAttributes* list = VelkoraUtil::MakeScanAttributes({});
    // No pairs still gives a list object that has to be freed; just its two arrays are null.
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->count, 0);
    EXPECT_EQ(list->names, nullptr);
    EXPECT_EQ(list->values, nullptr);
    VelkoraUtil::FreeScanAttributes(list);
}

TEST(ScanAttributesTest, DestinationOfADownload)
{
    // The suffix :1 ties each entry to the single destination announced by N_DEST. The arguments
    // TIFF and 2 end up in DEST_FORMAT:1 and DEST_PAGE:1, the page number as text.
    const VelkoraUtil::KeyValueList expected{{wxS("N_DEST"), wxS("1")},
                                             {wxS("DEST:1"), wxS("CALLER")},
                                             {wxS("DEST_FORMAT:1"), wxS("TIFF")},
                                             {wxS("DEST_PAGE:1"), wxS("2")},
                                             {wxS("DEST_ERR:1"), wxString()}};
    EXPECT_EQ(VelkoraUtil::MakeDestinationAttributes(wxS("TIFF"), 2), expected);
}

TEST(DuplicateStringTest, CopiesExactlyTheGivenBytes)
{
    // Without a terminator in the source, the length alone bounds the read: 3 of the 4 bytes are
    // copied and the copy gets its own terminator.
    const char unterminated[4] = {'a', 'b', 'c', 'd'};
    char* copy = VelkoraUtil::DuplicateString(unterminated, 3);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "abc");
    // The copy belongs to the caller and is an array, hence delete[].
    delete[] copy;

    // A negative length gives null even for a valid text, whereas leaving the length out copies up
    // to the terminator.
    EXPECT_EQ(VelkoraUtil::DuplicateString(unterminated, -1), nullptr);
    EXPECT_EQ(VelkoraUtil::DuplicateString(nullptr, 3), nullptr);
    EXPECT_EQ(VelkoraUtil::DuplicateString(nullptr), nullptr);
    copy = VelkoraUtil::DuplicateString("zero");
    EXPECT_STREQ(copy, "zero");
    delete[] copy;
}

TEST(PlainFileNameTest, OnlyPlainNamesMayBecomePartOfAPath)
{
    struct Case
    {
        wxString name;
        bool plain;
    };
    // A leading dot is allowed, but the directory names "." and ".." are not. Both kinds of slash
    // and control characters are refused too. The second name's literal is split because the
    // letter e after \x9F would otherwise be read as another hex digit.
    const Case cases[] = {
        {wxS("Invoice.pdf"), true},
        {wxString::FromUTF8("Gr\xC3\xBC\xC3\x9F"
                            "e 1.tif"),
         true},
        {wxS(".hidden"), true},
        {wxString(), false},
        {wxS("."), false},
        {wxS(".."), false},
        {wxS("../evil.pdf"), false},
        {wxS("dir/name.pdf"), false},
        {wxS("dir\\name.pdf"), false},
        {wxS("bell\x07.pdf"), false},
        {wxS("line\nbreak"), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TorvoServerMailBox::IsPlainFileName(c.name), c.plain) << c.name;
}

} // namespace
