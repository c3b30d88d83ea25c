// Security helpers of the I/O stack: the attributes every named mapping,
// mutex and event of the stack is created with, the error text of a failed
// system call, and switching one token privilege on and back.
//
// The objects are meant for the processes of the one user who runs the
// spooler side, the status program and the companion program: the
// descriptor's access list grants that user alone (the stand-in creates
// every object mode 0600). Error texts go to the library's debug log, never
// to a message box: these libraries run inside the spooler's process.
#pragma once

#include "platform/kernel_objects.h"
#include "platform/win_types.h"

// Fills `attributes` (length, inheritable handles, descriptor = `storage`
// with the user-only access list). 1 on success; 0 after reporting the error
// through ShowLastError, and the caller then creates no object.
BOOL SetSecurityAttributes(SECURITY_ATTRIBUTES* attributes, SECURITY_DESCRIPTOR* storage);

// Reports the last system error as " error==%d \n message==%s" (at most 99
// characters) under `caption` to the error sink.
void ShowLastError(LPCSTR caption);

// The current process's token (all access), or null. Closed with CloseHandle.
HANDLE GetProcessToken();
// Enables the named privilege in the process token and saves the previous
// state; 1 when the system reports no error.
BOOL TurnPrivilegeOn(LPCSTR privilege, TOKEN_PRIVILEGES* previous);
BOOL RestorePrivileges(TOKEN_PRIVILEGES* previous);

namespace vel::iostack {

// Where ShowLastError's texts go (the library's debug log). Thread-safe.
using ErrorSink = void (*)(const char* caption, const char* text);
void setErrorSink(ErrorSink sink);

// The access list of the descriptors: the current user only.
struct UserOnlyAcl {
  BYTE revision;
  BYTE entries;
  WORD size;
  DWORD principal;  // kOwnerPrincipal: the object's owner, the current user; full access
};
inline constexpr DWORD kOwnerPrincipal = 1;
const UserOnlyAcl* userOnlyAcl();

// Text of a system error number (the stand-in's last-error codes).
const char* systemErrorText(DWORD error);

} // namespace vel::iostack
