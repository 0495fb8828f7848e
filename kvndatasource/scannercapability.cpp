/*
 * Supplies the out-of-line constructors, assignment and destructor that classes implementing the
 * abstract scanner interface rely on.
 */
#include "kvndatasource/scannercapability.h"

ScannerCapability::ScannerCapability() = default;
ScannerCapability::ScannerCapability(const ScannerCapability&) = default;
ScannerCapability& ScannerCapability::operator=(const ScannerCapability&) = default;
ScannerCapability::~ScannerCapability() = default;
