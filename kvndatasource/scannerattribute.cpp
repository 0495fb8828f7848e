#include "kvndatasource/scannerattribute.h"

// The default type is never read before a whole attribute is assigned; the
// source is as good a value as any.
ScannerAttribute::ScannerAttribute() : type(ScanSource)
{
}

ScannerAttribute::ScannerAttribute(ScannerAttributeType type_, const wxString& key_, const wxString& value_)
    : type(type_), key(key_), value(value_), displayText(value_)
{
}

ScannerAttribute::ScannerAttribute(ScannerAttributeType type_, const wxString& key_, const wxString& value_,
                                   const wxString& displayText_)
    : type(type_), key(key_), value(value_), displayText(displayText_)
{
}

ScannerAttribute::ScannerAttribute(const ScannerAttribute& other) = default;
ScannerAttribute& ScannerAttribute::operator=(const ScannerAttribute& other) = default;
ScannerAttribute::~ScannerAttribute() = default;
