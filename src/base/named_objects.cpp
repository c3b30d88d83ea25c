// The named mutex and the named shared block.
#include "base/named_objects.h"

#include "base/cs_strings.h"
#include "platform/kernel_objects.h"
#include "platform/win_error.h"

#include <cstring>
#include <new>

namespace {

// prefix + at most maxName characters of name, into out (outChars with the
// terminator).
void MakeKernelName(WCHAR* out, int outChars, const WCHAR* prefix, const WCHAR* name, int maxName) {
  CSiStrcpyS(out, outChars, prefix);
  int used = CSiStrlen(out);
  int room = outChars - 1 - used;
  int take = maxName < room ? maxName : room;
  CSiStrcpyS(out + used, take + 1, name == nullptr ? u"" : name);
}

} // namespace

// --- CSMutex -------------------------------------------------------------------

CSMutex::CSMutex(const WCHAR* name) {
  WCHAR kernelName[kNameChars];
  MakeKernelName(kernelName, kNameChars, u"SHRMUT_", name, kCallerNameChars);
  m_handle = CreateMutexW(nullptr, FALSE, kernelName);
}

CSMutex::~CSMutex() {
  // An object that goes while it holds the mutex must not leave it held for
  // ever: what it still holds is released first.
  while (m_count > 0 && m_handle != nullptr) {
    if (!ReleaseMutex(m_handle)) {
      break;
    }
    --m_count;
  }
  if (m_handle != nullptr) {
    CloseHandle(m_handle);
    m_handle = nullptr;
  }
  m_count = 0;
}

int32_t CSMutex::Aquire() {
  if (m_handle == nullptr) {
    return CSMutexErrFailed;
  }
  DWORD wait = WaitForSingleObject(m_handle, INFINITE);
  if (wait == WAIT_OBJECT_0) {
    ++m_count;
    return CSMutexOk;
  }
  if (wait == WAIT_ABANDONED) {
    // The wait made this thread the owner; counting that as a failure
    // without giving it back would keep the mutex held for ever.
    ReleaseMutex(m_handle);
  }
  return CSMutexErrFailed;
}

int32_t CSMutex::Release() {
  if (m_handle == nullptr || m_count <= 0 || !ReleaseMutex(m_handle)) {
    return CSMutexErrFailed;
  }
  --m_count;
  return m_count == 0 ? CSMutexOk : CSMutexStillHeld;
}

// --- CSSharedMemBlock ------------------------------------------------------------

int CSSharedMemBlock::fIsFirstSharedMemoryOperation = TRUE;

int32_t CSSharedMemBlock::NameRegistry_Reset() {
  return 0;
}
int32_t CSSharedMemBlock::NameRegistry_Lookup(const WCHAR* /*name*/) {
  return 0;
}
int32_t CSSharedMemBlock::NameRegistry_Update(const WCHAR* /*name*/) {
  return 0;
}
int32_t CSSharedMemBlock::NameRegistry_Delete(const WCHAR* /*name*/) {
  return 0;
}

CSSharedMemBlock::CSSharedMemBlock() : CSMemBlock(NoMemoryObject{}) {}

CSSharedMemBlock::CSSharedMemBlock(const WCHAR* name, DWORD size, CSSharedMemInit init,
                                   DWORD /*reserved*/, DWORD* created)
    : CSMemBlock(NoMemoryObject{}) {
  if (created != nullptr) {
    *created = 0;
  }
  if (fIsFirstSharedMemoryOperation) {
    fIsFirstSharedMemoryOperation = FALSE;
    if (NameRegistry_Reset() != 0) {
      return;
    }
  }
  m_result = GetASharedBlock(name, size, init, created);
}

CSSharedMemBlock::~CSSharedMemBlock() {
  if (m_size > 0 || m_mapping != nullptr || m_mutex != nullptr) {
    CSSharedMemBlock::Free();
  }
}

int32_t CSSharedMemBlock::GetASharedBlock(const WCHAR* name, DWORD size, CSSharedMemInit init,
                                          DWORD* created) {
  if (created != nullptr) {
    *created = 0;
  }
  if (m_mapping != nullptr || size == 0xFFFFFFFFu) {
    return CSBlockErrAlloc;
  }
  WCHAR callerName[kCallerNameChars + 1];
  CSiStrcpyS(callerName, kCallerNameChars + 1, name == nullptr ? u"" : name);
  MakeKernelName(m_name, kNameChars, u"SHRMEM_", callerName, kCallerNameChars);

  // The mutex comes first and is held while the mapping is made and, by its
  // creator, initialised: a second process that opens the mapping meanwhile
  // waits here, and never sees the content before it is initialised.
  m_mutex = new (std::nothrow) CSMutex(callerName);
  if (m_mutex == nullptr || m_mutex->Handle() == nullptr) {
    ReleaseMapping();
    return CSBlockErrAlloc;
  }
  int32_t acquired = m_mutex->Aquire();
  if (acquired != CSMutexOk) {
    acquired = m_mutex->Aquire(); // an abandoned mutex was handed back: take it now
  }
  if (acquired != CSMutexOk) {
    ReleaseMapping();
    return CSBlockErrAlloc;
  }

  m_mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size + 1, m_name);
  bool createdNow = m_mapping != nullptr && GetLastError() != ERROR_ALREADY_EXISTS;
  if (m_mapping != nullptr) {
    // Exactly the bytes this block will use: a mapping another process made
    // smaller than that cannot be mapped, so Lock and Set never reach past
    // the view.
    m_view = static_cast<CSSharedMemBlockDesc*>(
        MapViewOfFile(m_mapping, FILE_MAP_ALL_ACCESS, 0, 0, SIZE_T{size} + 1));
  }
  if (m_view == nullptr) {
    m_mutex->Release();
    ReleaseMapping();
    return CSBlockErrShared;
  }
  m_size = size;
  m_data = reinterpret_cast<BYTE*>(m_view) + 1;

  int32_t result = CSBlockOk;
  if (createdNow) {
    result = init != nullptr ? init(this, m_data) : CSSharedErrNoInit;
  }
  m_mutex->Release();
  if (created != nullptr) {
    *created = createdNow ? 1 : 0;
  }
  return result;
}

void CSSharedMemBlock::ReleaseMapping() {
  delete m_mutex;
  m_mutex = nullptr;
  if (m_view != nullptr) {
    UnmapViewOfFile(m_view);
    m_view = nullptr;
  }
  if (m_mapping != nullptr) {
    CloseHandle(m_mapping);
    m_mapping = nullptr;
  }
  m_data = nullptr;
  m_size = 0;
}

int32_t CSSharedMemBlock::Allocate(const WCHAR* name, DWORD size, CSSharedMemInit init, DWORD /*reserved*/,
                                   DWORD* created) {
  int32_t result = GetASharedBlock(name, size, init, created);
  m_result = result == CSBlockErrShared ? CSBlockErrAlloc : result;
  return m_result;
}

int32_t CSSharedMemBlock::Allocate(DWORD /*size*/, CSMemNewBlkOpt /*options*/, const char* /*file*/,
                                   UINT /*line*/) {
  return 0;
}

BYTE* CSSharedMemBlock::Lock(int32_t /*unused*/) {
  return nullptr;
}

int32_t CSSharedMemBlock::ReAllocate(DWORD /*size*/, CSMemNewBlkOpt /*options*/) {
  return 0;
}

int32_t CSSharedMemBlock::Free() {
  int32_t result = CSBlockOk;
  delete m_mutex;
  m_mutex = nullptr;
  if (m_view != nullptr && !UnmapViewOfFile(m_view)) {
    result = CSBlockErrShared;
  }
  m_view = nullptr;
  if (m_mapping != nullptr && !CloseHandle(m_mapping)) {
    result = CSBlockErrShared;
  }
  m_mapping = nullptr;
  m_data = nullptr;
  m_size = 0;
  m_result = 0;
  m_name[0] = 0;
  return result;
}

CSMemCollection* CSSharedMemBlock::GetCollectionPtr() {
  return nullptr;
}

DWORD CSSharedMemBlock::GetSize() {
  return m_size;
}

BYTE* CSSharedMemBlock::Lock() {
  if (m_mutex == nullptr || m_data == nullptr || m_mutex->Aquire() != CSMutexOk) {
    return nullptr;
  }
  return m_data;
}

void CSSharedMemBlock::LockInChunks(BYTE** base, unsigned short /*length0*/, BYTE** chunk0, ...) {
  // Not supported on shared blocks; the caller gets no pointers.
  if (base != nullptr) {
    *base = nullptr;
  }
  if (chunk0 != nullptr) {
    *chunk0 = nullptr;
  }
}

void CSSharedMemBlock::Set(BYTE value) {
  if (m_size == 0) {
    return;
  }
  if (BYTE* data = Lock(); data != nullptr) {
    std::memset(data, value, m_size);
    Unlock();
  }
}

int32_t CSSharedMemBlock::Unlock() {
  if (m_mutex == nullptr) {
    return 0;
  }
  return m_mutex->Release() == CSMutexOk ? 1 : 0;
}

int32_t CSSharedMemBlock::Valid() {
  if (m_result != 0 || (m_view == nullptr && m_mutex == nullptr) || m_data == nullptr) {
    return 0;
  }
  return CSIsValidWritePtr(m_data, m_size) ? 1 : 0;
}

CSMemBlock* CSSharedMemBlock::GetMemBlockObjPtr(const void* /*data*/) {
  return nullptr;
}
