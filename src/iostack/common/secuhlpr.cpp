// Security helpers of the I/O stack.
#include "iostack/secuhlpr.h"

#include "platform/win_error.h"

#include <atomic>
#include <cstdio>

namespace vel::iostack {
namespace {

// Atomic because one thread may replace the sink while another reports an error. While it is null,
// error texts are dropped.
std::atomic<ErrorSink> g_sink{nullptr};

} // namespace

void setErrorSink(ErrorSink sink) { g_sink = sink; }

// Returns the same static object on every call, so descriptors can keep pointing at it after the
// call that filled them. The list holds one entry, for the owner.
const UserOnlyAcl* userOnlyAcl() {
  static const UserOnlyAcl acl{ACL_REVISION, 1, sizeof(UserOnlyAcl), kOwnerPrincipal};
  return &acl;
}

// The texts are string literals, so the caller neither frees nor copies them. A number without a
// case gets the default text, never null.
const char* systemErrorText(DWORD error) {
  switch (error) {
  case ERROR_SUCCESS: return "The operation completed successfully.";
  case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
  case ERROR_PATH_NOT_FOUND: return "The system cannot find the path specified.";
  case ERROR_ACCESS_DENIED: return "Access is denied.";
  case ERROR_INVALID_HANDLE: return "The handle is invalid.";
  case ERROR_NOT_ENOUGH_MEMORY: return "Not enough storage is available to process this command.";
  case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
  case ERROR_ALREADY_EXISTS: return "Cannot create a file when that file already exists.";
  case ERROR_INVALID_NAME: return "The filename, directory name, or volume label syntax is incorrect.";
  case ERROR_NOT_OWNER: return "Attempt to release mutex not owned by caller.";
  default: return "Unknown error.";
  }
}

} // namespace vel::iostack

// The attributes are filled only after both descriptor calls have succeeded, so a failure leaves
// them as they were. They then point at the caller's storage, which must outlive their use.
BOOL SetSecurityAttributes(SECURITY_ATTRIBUTES* attributes, SECURITY_DESCRIPTOR* storage) {
  if (attributes == nullptr || storage == nullptr) {
    // No system call has failed at this point, so the error is set by hand; otherwise
    // ShowLastError would report whatever an earlier call left behind.
    SetLastError(ERROR_INVALID_PARAMETER);
    ShowLastError("InitializeSecurityDescriptor() failure");
    return 0;
  }
  if (!InitializeSecurityDescriptor(storage, SECURITY_DESCRIPTOR_REVISION)) {
    ShowLastError("InitializeSecurityDescriptor() failure");
    return 0;
  }
  // The access list lives in static storage, so the caller's room for a
  // descriptor is all it needs to give.
  if (!SetSecurityDescriptorDacl(storage, TRUE, const_cast<vel::iostack::UserOnlyAcl*>(vel::iostack::userOnlyAcl()),
                                 FALSE)) {
    ShowLastError("SetSecurityDescriptorDacl() failure");
    return 0;
  }
  attributes->nLength = sizeof(SECURITY_ATTRIBUTES);
  attributes->lpSecurityDescriptor = storage;
  attributes->bInheritHandle = TRUE;
  return 1;
}

// Reads the error before anything else can change it and puts it back at the end, so callers can
// still query it after the sink has run.
void ShowLastError(LPCSTR caption) {
  DWORD error = GetLastError();
  char text[100];
  // snprintf cuts the text to 99 characters plus the NUL. Error 5 gives " error==5 ", a line break
  // and " message==Access is denied."
  std::snprintf(text, sizeof text, " error==%d \n message==%s", static_cast<int>(error),
                vel::iostack::systemErrorText(error));
  // The pointer is loaded once, so the null test and the call use the same sink even if another
  // thread swaps it in between.
  if (auto sink = vel::iostack::g_sink.load(); sink != nullptr) {
    sink(caption == nullptr ? "" : caption, text);
  }
  SetLastError(error);
}

HANDLE GetProcessToken() {
  HANDLE token = nullptr;
  // The handle value -1 is the pseudo-handle of the current process and needs no closing, unlike
  // the token returned here.
  if (!OpenProcessToken(reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)), TOKEN_ALL_ACCESS, &token)) {
    return nullptr;
  }
  return token;
}

BOOL TurnPrivilegeOn(LPCSTR privilege, TOKEN_PRIVILEGES* previous) {
  HANDLE token = GetProcessToken();
  if (token == nullptr || privilege == nullptr || previous == nullptr) {
    // The token is opened before the arguments are checked, so this path has to close it.
    if (token != nullptr) {
      CloseHandle(token);
    }
    return 0;
  }
  TOKEN_PRIVILEGES wanted{};
  wanted.PrivilegeCount = 1;
  if (!LookupPrivilegeValueA(nullptr, privilege, &wanted.Privileges[0].Luid)) {
    ShowLastError("LookupPrivilegeValue() failure");
    CloseHandle(token);
    return 0;
  }
  wanted.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  DWORD length = 0;
  // AdjustTokenPrivileges can return success without having assigned the privilege and tells so
  // only through the last error. Clearing it first keeps an old error from being taken for a
  // failure.
  SetLastError(ERROR_SUCCESS);
  AdjustTokenPrivileges(token, FALSE, &wanted, sizeof *previous, previous, &length);
  // The result is read before CloseHandle, which may change the last error.
  BOOL ok = GetLastError() == ERROR_SUCCESS ? 1 : 0;
  CloseHandle(token);
  return ok;
}

// Expects the record filled by a successful TurnPrivilegeOn and applies it to the process token
// again.
BOOL RestorePrivileges(TOKEN_PRIVILEGES* previous) {
  HANDLE token = GetProcessToken();
  if (token == nullptr || previous == nullptr) {
    if (token != nullptr) {
      CloseHandle(token);
    }
    return 0;
  }
  SetLastError(ERROR_SUCCESS);
  // The state being replaced isn't wanted here, hence the zero length and the null pointers.
  AdjustTokenPrivileges(token, FALSE, previous, 0, nullptr, nullptr);
  BOOL ok = GetLastError() == ERROR_SUCCESS ? 1 : 0;
  if (!ok) {
    // Reported while the last error still belongs to the adjustment, before the token is closed.
    ShowLastError("AdjustTokenPrivileges() failure");
  }
  CloseHandle(token);
  return ok;
}
