/*
 * Gives wx a new OverridenRenderer, which the caller then owns.
 */
#include "wiauiextension/kvntraits.h"

#include "wiauiextension/overridenrenderer.h"

wxRendererNative* KVNTraits::CreateRenderer()
{
    return new OverridenRenderer();
}
