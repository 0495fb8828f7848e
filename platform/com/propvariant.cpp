/*
 * Empties, copies, compares and prints tagged property values. The type tag decides which union
 * member is live and whether it points at storage the value owns, so each operation begins with a
 * switch on it. Vectors are handled through one member of the union, because the counted arrays
 * share a layout of count and pointer; only string vectors need work for each element. A type
 * added here has to be known to the clearing, copying and comparing code alike, or its storage is
 * lost or its copy refused.
 */
#include "platform/com/propvariant.h"

#include "platform/com/taskmemory.h"

#include <cstring>
#include <cwchar>
#include <sstream>

void PropVariantInit(PROPVARIANT* value)
{
    // All zero bits mean VT_EMPTY with null pointers.
    if (value)
        std::memset(value, 0, sizeof(PROPVARIANT));
}

HRESULT PropVariantClear(PROPVARIANT* value)
{
    if (!value)
        return S_OK;
    switch (value->vt)
    {
    case VT_BSTR:
        SysFreeString(value->bstrVal);
        break;
    case VT_LPWSTR:
    // Both types hold a single task memory block, and the union's pointers share their place, so
    // puuid reaches either one.
    case VT_CLSID:
        CoTaskMemFree(value->puuid);
        break;
    case VT_VECTOR | VT_BSTR:
        // The strings go first, since their pointers live in the array that is freed after them.
        for (ULONG i = 0; i < value->cabstr.cElems; ++i)
            SysFreeString(value->cabstr.pElems[i]);
        CoTaskMemFree(value->cabstr.pElems);
        break;
    default:
        // Elements of other vectors are taken as plain data, so freeing the array is enough; caub
        // stands for whichever array type is live.
        if (value->vt & VT_VECTOR)
            CoTaskMemFree(value->caub.pElems);
        break;
    }
    // With the tag and pointers zeroed, a second clear frees nothing.
    PropVariantInit(value);
    return S_OK;
}

namespace
{

// Bytes in one element, with the vector flag ignored. 0 marks a type that cannot be copied as a
// vector or compared as plain data.
std::size_t ElementSize(VARTYPE vt)
{
    switch (vt & ~VT_VECTOR)
    {
    case VT_I1:
    case VT_UI1:
        return 1;
    case VT_I2:
    case VT_UI2:
        return 2;
    case VT_I4:
    case VT_UI4:
    case VT_R4:
        return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
        return 8;
    case VT_CLSID:
        return sizeof(CLSID);
    case VT_BSTR:
        return sizeof(BSTR);
    default:
        return 0;
    }
}

} // namespace

// Builds the result in a local and assigns dest only at the end. What dest held before is
// overwritten, not freed, so a dest that owns storage has to be cleared first.
HRESULT PropVariantCopy(PROPVARIANT* dest, const PROPVARIANT* source)
{
    if (!dest || !source)
        return E_INVALIDARG;
    // Copies plain values whole; for the other types the pointer still belongs to source until a
    // case below replaces it.
    PROPVARIANT copy = *source;
    switch (source->vt)
    {
    case VT_EMPTY:
    case VT_I1:
    case VT_UI1:
    case VT_I2:
    case VT_UI2:
    case VT_I4:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
    case VT_R4:
    case VT_R8:
        break;
    case VT_BSTR:
        if (source->bstrVal)
        {
            // Passing the stored length keeps null characters inside the string.
            copy.bstrVal = SysAllocStringLen(source->bstrVal, SysStringLen(source->bstrVal));
            // The comma expression empties dest, then yields the error code.
            if (!copy.bstrVal)
                return PropVariantInit(dest), E_OUTOFMEMORY;
        }
        break;
    case VT_LPWSTR:
        if (source->pwszVal)
        {
            const std::size_t bytes = (std::wcslen(source->pwszVal) + 1) * sizeof(wchar_t);
            copy.pwszVal = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
            if (!copy.pwszVal)
                return PropVariantInit(dest), E_OUTOFMEMORY;
            std::memcpy(copy.pwszVal, source->pwszVal, bytes);
        }
        break;
    case VT_CLSID:
        if (source->puuid)
        {
            copy.puuid = static_cast<CLSID*>(CoTaskMemAlloc(sizeof(CLSID)));
            if (!copy.puuid)
                return PropVariantInit(dest), E_OUTOFMEMORY;
            *copy.puuid = *source->puuid;
        }
        break;
    default:
    {
        const std::size_t size = ElementSize(source->vt);
        // Refuses unknown plain types, and vectors whose element size is unknown, such as one of
        // VT_LPWSTR.
        if (!(source->vt & VT_VECTOR) || size == 0)
            return PropVariantInit(dest), E_INVALIDARG;
        const ULONG count = source->caub.cElems;
        // An empty vector gets a null array, even where the source has a pointer, so the two never
        // share storage.
        copy.caub.pElems = nullptr;
        if (count > 0)
        {
            if (!source->caub.pElems)
                return PropVariantInit(dest), E_INVALIDARG;
            // Three VT_I4 elements, for example, take 4 * 3 = 12 bytes.
            auto* elems = static_cast<BYTE*>(CoTaskMemAlloc(size * count));
            if (!elems)
                return PropVariantInit(dest), E_OUTOFMEMORY;
            if ((source->vt & ~VT_VECTOR) == VT_BSTR)
            {
                auto* out = reinterpret_cast<BSTR*>(elems);
                for (ULONG i = 0; i < count; ++i)
                {
                    out[i] = source->cabstr.pElems[i]
                                 ? SysAllocStringLen(source->cabstr.pElems[i],
                                                     SysStringLen(source->cabstr.pElems[i]))
                                 : nullptr;
                    if (source->cabstr.pElems[i] && !out[i])
                    {
                        // Undoes the copy: only the strings before i were made, and the array goes
                        // after them.
                        for (ULONG j = 0; j < i; ++j)
                            SysFreeString(out[j]);
                        CoTaskMemFree(elems);
                        return PropVariantInit(dest), E_OUTOFMEMORY;
                    }
                }
            }
            else
            {
                std::memcpy(elems, source->caub.pElems, size * count);
            }
            copy.caub.pElems = elems;
        }
        break;
    }
    }
    *dest = copy;
    return S_OK;
}

bool PropVariantEqual(const PROPVARIANT& a, const PROPVARIANT& b)
{
    if (a.vt != b.vt)
        return false;
    switch (a.vt)
    {
    case VT_EMPTY:
        return true;
    case VT_BSTR:
        // Equal lengths are checked first, so the comparison stays inside both strings. A null
        // string equals an empty one.
        return SysStringLen(a.bstrVal) == SysStringLen(b.bstrVal) &&
               std::wmemcmp(a.bstrVal ? a.bstrVal : L"", b.bstrVal ? b.bstrVal : L"",
                            SysStringLen(a.bstrVal)) == 0;
    case VT_LPWSTR:
        return std::wcscmp(a.pwszVal ? a.pwszVal : L"", b.pwszVal ? b.pwszVal : L"") == 0;
    case VT_CLSID:
        // Unlike strings, a null pointer here equals only another null.
        return (!a.puuid && !b.puuid) || (a.puuid && b.puuid && *a.puuid == *b.puuid);
    default:
        break;
    }
    const std::size_t size = ElementSize(a.vt);
    if (a.vt & VT_VECTOR)
    {
        if (a.caub.cElems != b.caub.cElems)
            return false;
        if ((a.vt & ~VT_VECTOR) == VT_BSTR)
        {
            for (ULONG i = 0; i < a.cabstr.cElems; ++i)
            {
                if (BstrToUtf8(a.cabstr.pElems[i]) != BstrToUtf8(b.cabstr.pElems[i]))
                    return false;
            }
            return true;
        }
        return a.caub.cElems == 0 || std::memcmp(a.caub.pElems, b.caub.pElems, size * a.caub.cElems) == 0;
    }
    // Compares only the bytes the type uses, all of which start at the union's beginning. Floating
    // values are compared by bits, so 0.0 and -0.0 differ; a type of size 0 is not equal even to
    // itself.
    return size > 0 && std::memcmp(&a.hVal, &b.hVal, size) == 0;
}

std::string PropVariantToText(const PROPVARIANT& v)
{
    std::ostringstream out;
    switch (v.vt)
    {
    case VT_EMPTY:
        out << "VT_EMPTY";
        break;
    case VT_I4:
        out << "VT_I4 " << v.lVal;
        break;
    case VT_UI4:
        out << "VT_UI4 " << v.ulVal;
        break;
    case VT_I2:
        out << "VT_I2 " << v.iVal;
        break;
    case VT_UI1:
        // Without the conversion the byte would print as a character.
        out << "VT_UI1 " << unsigned(v.bVal);
        break;
    case VT_BSTR:
        out << "VT_BSTR \"" << BstrToUtf8(v.bstrVal) << '"';
        break;
    case VT_LPWSTR:
        out << "VT_LPWSTR \"" << BstrToUtf8(v.pwszVal) << '"';
        break;
    case VT_CLSID:
        out << "VT_CLSID " << (v.puuid ? GuidToString(*v.puuid) : std::string("null"));
        break;
    case VT_VECTOR | VT_I4:
        out << "VT_VECTOR|VT_I4 [";
        for (ULONG i = 0; i < v.cal.cElems; ++i)
            out << (i ? " " : "") << v.cal.pElems[i];
        out << ']';
        break;
    case VT_VECTOR | VT_UI1:
        out << "VT_VECTOR|VT_UI1 [" << v.caub.cElems << " bytes]";
        break;
    case VT_VECTOR | VT_BSTR:
        out << "VT_VECTOR|VT_BSTR [";
        for (ULONG i = 0; i < v.cabstr.cElems; ++i)
            out << (i ? " " : "") << '"' << BstrToUtf8(v.cabstr.pElems[i]) << '"';
        out << ']';
        break;
    default:
        // Other types show only their tag in decimal: VT_I8 gives "VT 20".
        out << "VT " << v.vt;
        break;
    }
    return out.str();
}
