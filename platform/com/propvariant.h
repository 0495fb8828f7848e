#pragma once

// Property values: a type tag and a value, and the way a property is named
// (by number or by name).
//
// Ownership: a PROPVARIANT owns what it points to when it was filled by
// PropVariantCopy or by a component that hands it out (BSTR and GUID values,
// vector storage); PropVariantClear frees that and empties the value. Code
// that points a PROPVARIANT at memory it does not own must not clear it.

#include "platform/com/bstr.h"
#include "platform/com/guid.h"
#include "platform/com/hresult.h"

#include <string>

constexpr VARTYPE VT_EMPTY = 0;
constexpr VARTYPE VT_I2 = 2;
constexpr VARTYPE VT_I4 = 3;
constexpr VARTYPE VT_R4 = 4;
constexpr VARTYPE VT_R8 = 5;
constexpr VARTYPE VT_BSTR = 8;
constexpr VARTYPE VT_I1 = 16;
constexpr VARTYPE VT_UI1 = 17;
constexpr VARTYPE VT_UI2 = 18;
constexpr VARTYPE VT_UI4 = 19;
constexpr VARTYPE VT_I8 = 20;
constexpr VARTYPE VT_UI8 = 21;
constexpr VARTYPE VT_LPWSTR = 31;
constexpr VARTYPE VT_CLSID = 72;
constexpr VARTYPE VT_VECTOR = 0x1000;

template <class T>
struct CountedArray
{
    ULONG cElems;
    T* pElems;
};
using CAUB = CountedArray<BYTE>;
using CAL = CountedArray<LONG>;
using CAUL = CountedArray<ULONG>;
using CABSTR = CountedArray<BSTR>;
using CACLSID = CountedArray<CLSID>;

struct PROPVARIANT
{
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union
    {
        char cVal;
        BYTE bVal;
        short iVal;
        WORD uiVal;
        LONG lVal;
        ULONG ulVal;
        LONGLONG hVal;
        ULONGLONG uhVal;
        float fltVal;
        double dblVal;
        BSTR bstrVal;
        LPWSTR pwszVal;
        CLSID* puuid;
        CAUB caub;
        CAL cal;
        CAUL caul;
        CABSTR cabstr;
        CACLSID cauuid;
    };
};

void PropVariantInit(PROPVARIANT* value);
// Frees what the value owns (see above) and leaves it VT_EMPTY.
HRESULT PropVariantClear(PROPVARIANT* value);
// A deep copy: strings, GUIDs and vectors get storage of their own.
// E_OUTOFMEMORY leaves dest empty; an unknown type is E_INVALIDARG.
HRESULT PropVariantCopy(PROPVARIANT* dest, const PROPVARIANT* source);
// Same type and same contents (deep).
bool PropVariantEqual(const PROPVARIANT& a, const PROPVARIANT& b);
// Readable form for tools and logs: "VT_I4 42", "VT_BSTR \"x\"", "VT_CLSID {..}".
std::string PropVariantToText(const PROPVARIANT& value);

constexpr ULONG PRSPEC_LPWSTR = 0;
constexpr ULONG PRSPEC_PROPID = 1;

struct PROPSPEC
{
    ULONG ulKind;
    union
    {
        PROPID propid;
        LPOLESTR lpwstr;
    };
};

// Holds one PROPVARIANT and clears it when it goes.
class PropVariantHolder
{
public:
    PropVariantHolder() { PropVariantInit(&m_value); }
    ~PropVariantHolder() { PropVariantClear(&m_value); }
    PropVariantHolder(const PropVariantHolder&) = delete;
    PropVariantHolder& operator=(const PropVariantHolder&) = delete;
    PROPVARIANT* operator&() { return &m_value; }
    PROPVARIANT& Get() { return m_value; }
    const PROPVARIANT& Get() const { return m_value; }

private:
    PROPVARIANT m_value;
};
