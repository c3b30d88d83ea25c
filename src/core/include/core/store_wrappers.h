// C wrappers over the cross-instance settings store for per-printer values:
// one shared store per process on section "Common" (velpanel.INI, no key
// prefix), reference-counted, and calls that select the printer's section
// from a port and a printer name and build the key from an object digit
// string and a key name ("2" and "DSMEnable" give 2DSMEnable).
//
// Every wrapper takes (store, name 1, name 2, digits, key, ...), answers -4
// when the store, name 1 or the digits are null and -3 when the section or
// key cannot be built, and translates the store's results: 0 -> 0, -705 ->
// -3, -704 -> -702, -702 -> -700, -701 -> -4, any other -> -701.
//
// Thread-safe: the shared pointer, its count and each wrapper call are
// serialised, so jobs on several threads cannot select sections under one
// another.
#pragma once

#include "base/settings_store.h"
#include "platform/win_types.h"

#include <cstdint>

VEL_EXPORT int32_t CISGetPtr(CrossInstanceStore** out);
VEL_EXPORT int32_t CISFreePtr(CrossInstanceStore* store);

VEL_EXPORT int32_t CISStoreString(CrossInstanceStore* store, const WCHAR* name1, const WCHAR* name2,
                                  const WCHAR* digits, const WCHAR* key, const WCHAR* value);
VEL_EXPORT int32_t CISRetrieveString(CrossInstanceStore* store, const WCHAR* name1,
                                     const WCHAR* name2, const WCHAR* digits, const WCHAR* key,
                                     WCHAR* out, WORD count);
VEL_EXPORT int32_t CISRetrieveOrStoreString(CrossInstanceStore* store, const WCHAR* name1,
                                            const WCHAR* name2, const WCHAR* digits,
                                            const WCHAR* key, const WCHAR* defaultValue,
                                            WCHAR* out, WORD count);
VEL_EXPORT int32_t CISRetrieveSizeString(CrossInstanceStore* store, const WCHAR* name1,
                                         const WCHAR* name2, const WCHAR* digits, const WCHAR* key,
                                         WORD* size);
VEL_EXPORT int32_t CISDeleteString(CrossInstanceStore* store, const WCHAR* name1,
                                   const WCHAR* name2, const WCHAR* digits, const WCHAR* key);
VEL_EXPORT int32_t CISDeleteBytes(CrossInstanceStore* store, const WCHAR* name1,
                                  const WCHAR* name2, const WCHAR* digits, const WCHAR* key);
VEL_EXPORT int32_t CISFindStringEnum(CrossInstanceStore* store, const WCHAR* name1,
                                     const WCHAR* name2, const WCHAR* digits, const WCHAR* key,
                                     WORD index, WCHAR* out, WORD count);
VEL_EXPORT int32_t CISStoreBytes(CrossInstanceStore* store, const WCHAR* name1, const WCHAR* name2,
                                 const WCHAR* digits, const WCHAR* key, const void* data,
                                 WORD size);
// size: in the buffer's size, out the bytes read.
VEL_EXPORT int32_t CISRetrieveBytes(CrossInstanceStore* store, const WCHAR* name1,
                                    const WCHAR* name2, const WCHAR* digits, const WCHAR* key,
                                    void* buffer, WORD* size);
VEL_EXPORT int32_t CISRetrieveOrStoreBytes(CrossInstanceStore* store, const WCHAR* name1,
                                           const WCHAR* name2, const WCHAR* digits,
                                           const WCHAR* key, const void* defaultValue,
                                           WORD defaultSize, void* buffer, WORD* size);
VEL_EXPORT int32_t CISRetrieveSizeBytes(CrossInstanceStore* store, const WCHAR* name1,
                                        const WCHAR* name2, const WCHAR* digits, const WCHAR* key,
                                        WORD* size);
VEL_EXPORT int32_t CISDeletePort(CrossInstanceStore* store, const WCHAR* port,
                                 const WCHAR* printer);
VEL_EXPORT int32_t CISSwitchPorts(CrossInstanceStore* store, const WCHAR* port,
                                  const WCHAR* newPort, const WCHAR* printer);
