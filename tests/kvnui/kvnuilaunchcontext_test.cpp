/*
 * Checks the launch context that carries a file format, held as a flag paired with a KVNTypes
 * value. The pair must survive both copy construction and assignment, and later changes to the
 * source must not reach the copy.
 */
#include "kvnui/kvnuilaunchcontext.h"

#include <gtest/gtest.h>

#include <memory>

namespace
{

using Format = TorvoKVNUILaunchContext::Format;

TEST(KVNUILaunchContextTest, DefaultAsksForNoFormat)
{
    EXPECT_EQ(TorvoKVNUILaunchContext().GetFormat(), Format(false, KVNTypes::TIFF));
}

TEST(KVNUILaunchContextTest, CopiesCarryTheFormatSetBefore)
{
    TorvoKVNUILaunchContext context;
    context.SetFormat({true, KVNTypes::JPEG});
    TorvoKVNUILaunchContext copy(context);
    TorvoKVNUILaunchContext assigned;
    assigned = context;
    EXPECT_EQ(copy.GetFormat(), Format(true, KVNTypes::JPEG));
    EXPECT_EQ(assigned.GetFormat(), Format(true, KVNTypes::JPEG));

    // The copy is independent of the original.
    context.SetFormat({false, KVNTypes::PDF});
    EXPECT_EQ(copy.GetFormat(), Format(true, KVNTypes::JPEG));
}

TEST(KVNUILaunchContextTest, ReadersFindTheKindThroughTheBasePointer)
{
    std::shared_ptr<KVNUILaunchContext> plain = std::make_shared<KVNUILaunchContext>();
    std::shared_ptr<KVNUILaunchContext> torvo = std::make_shared<TorvoKVNUILaunchContext>();
    // A plain base object casts to null, so a reader must test the result before asking it for the
    // format.
    EXPECT_EQ(std::dynamic_pointer_cast<TorvoKVNUILaunchContext>(plain), nullptr);
    ASSERT_NE(std::dynamic_pointer_cast<TorvoKVNUILaunchContext>(torvo), nullptr);
}

} // namespace
