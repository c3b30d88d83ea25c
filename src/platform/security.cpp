// Security descriptors and token privileges. Every object of the session
// belongs to one user and its backing file is mode 0600, so a descriptor
// changes nothing; these calls check their arguments and succeed.
#include "platform/kernel_objects.h"
#include "platform/strings.h"
#include "platform/win_error.h"

#include <cstring>
#include <string>

namespace {

// Answers the calls a Win32 program makes to prepare a security descriptor or ask for privileges.
// Descriptors are filled in the caller's memory, and InitializeSecurityDescriptor has to run first
// because SetSecurityDescriptorDacl accepts only a descriptor with the right revision.
// OpenProcessToken hands out a handle to a TokenObject, which has no state of its own: its type is
// what lets AdjustTokenPrivileges tell a token from other handles.
class TokenObject final : public vel::platform::KernelObject {
public:
  TokenObject() : KernelObject(vel::platform::HandleKind::Other) {}
};

// Privilege names and the locally unique ids they are known by.
constexpr const char* kPrivileges[] = {
    "SeDebugPrivilege", "SeShutdownPrivilege", "SeLoadDriverPrivilege",
    "SeTcbPrivilege",   "SeBackupPrivilege",   "SeRestorePrivilege",
};

} // namespace

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision) {
  if (descriptor == nullptr || revision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto* sd = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
  // Clears whatever the caller's memory held, so Dacl starts as null. The revision has to be set
  // after this.
  std::memset(sd, 0, sizeof *sd);
  sd->Revision = static_cast<BYTE>(revision);
  return TRUE;
}

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL daclPresent, PVOID dacl,
                               BOOL) {
  auto* sd = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
  if (sd == nullptr || sd->Revision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Only the pointer is stored, so the list must live as long as the descriptor is used.
  sd->Dacl = daclPresent ? dacl : nullptr;
  return TRUE;
}

BOOL OpenProcessToken(HANDLE, DWORD, PHANDLE token) {
  if (token == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *token = vel::platform::addHandle(std::make_shared<TokenObject>());
  return *token != nullptr ? TRUE : FALSE;
}

BOOL LookupPrivilegeValueA(LPCSTR, LPCSTR name, PLUID luid) {
  if (name == nullptr || luid == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  for (size_t i = 0; i < std::size(kPrivileges); ++i) {
    if (lstrcmpiA(name, kPrivileges[i]) == 0) {
      // The id is the table index plus 2: SeDebugPrivilege gets 2, SeRestorePrivilege gets 7.
      // Reordering kPrivileges would change the ids.
      luid->LowPart = static_cast<DWORD>(i + 2);
      luid->HighPart = 0;
      return TRUE;
    }
  }
  SetLastError(ERROR_NO_SUCH_PRIVILEGE);
  return FALSE;
}

BOOL LookupPrivilegeValueW(LPCWSTR systemName, LPCWSTR name, PLUID luid) {
  // Only the name is checked here, since it is converted next; a null luid is caught by the narrow
  // version.
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string narrow = vel::platform::narrowLatin1(name);
  (void)systemName;
  return LookupPrivilegeValueA(nullptr, narrow.c_str(), luid);
}

BOOL AdjustTokenPrivileges(HANDLE token, BOOL, PTOKEN_PRIVILEGES newState, DWORD bufferLength,
                           PTOKEN_PRIVILEGES previousState, PDWORD returnLength) {
  // A cast of a null pointer gives null, so this one test covers both finding no object and
  // finding one of another kind.
  if (dynamic_cast<TokenObject*>(vel::platform::findHandle(token).get()) == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (newState != nullptr && previousState != nullptr) {
    const DWORD count = newState->PrivilegeCount;
    // TOKEN_PRIVILEGES already contains one entry, so three privileges need the structure plus two
    // more. The test on count keeps 0 from wrapping around in the subtraction.
    const DWORD needed = static_cast<DWORD>(sizeof(TOKEN_PRIVILEGES) +
                                            (count > 1 ? count - 1 : 0) * sizeof(LUID_AND_ATTRIBUTES));
    if (returnLength != nullptr) {
      *returnLength = needed;
    }
    if (bufferLength < needed) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    // The requested state is handed back as the previous one; memmove allows both pointers to name
    // the same buffer.
    std::memmove(previousState, newState, needed);
  }
  SetLastError(ERROR_SUCCESS);  // callers look at the last error to see if all were granted
  return TRUE;
}
