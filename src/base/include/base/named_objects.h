// The named mutex and the named shared block that processes share.
//
// CSMutex: a cross-process mutex "SHRMUT_" + name that counts its own
// acquisitions. Waits have no time-out. One object is used by one thread.
//
// CSSharedMemBlock: a CSMemBlock over a named page-file mapping
// "SHRMEM_" + name of size + 1 bytes (byte 0 reserved, the data at 1..size),
// guarded by a CSMutex of the same name. The first process to map a name
// initialises the content through its callback, under the mutex, before any
// other process can lock the block; later processes get the content as found.
//
// Results: 0, -100, -101, -193 (blocks), -2821, -2822 and +2823 (mutex).
#pragma once

#include "base/mem_block.h"
#include "platform/win_types.h"

enum CSMutexErr : int32_t {
  CSMutexOk = 0,
  CSMutexErrFailed = -2821,     // the wait or the release failed
  CSMutexErrStillHeld = -2822,  // destroyed while held
  CSMutexStillHeld = 2823,      // released once, still held by this object
};

class CSMutex {
public:
  // Characters of the kernel name, with the terminator.
  static constexpr int kNameChars = 128;
  static constexpr int kCallerNameChars = 120;

  // Opens or creates "SHRMUT_" + name (cut to 120 characters), not owned.
  // The handle stays NULL when that fails; every call then answers -2821.
  explicit CSMutex(const WCHAR* name);
  // Releases what this object still holds, then closes the handle.
  virtual ~CSMutex();
  CSMutex(const CSMutex&) = delete;
  CSMutex& operator=(const CSMutex&) = delete;

  // Waits without time-out. 0 and count + 1; -2821 on failure. A mutex whose
  // owner died (abandoned) is not taken: its ownership is handed back at once
  // and the call answers -2821, so that the next Aquire gets it cleanly.
  virtual int32_t Aquire();
  // 0 when the count reached 0, +2823 while this object still holds it,
  // -2821 when the release fails or this object holds nothing.
  virtual int32_t Release();

  int32_t Count() const { return m_count; }
  HANDLE Handle() const { return m_handle; }

private:
  int32_t m_count = 0;
  HANDLE m_handle = nullptr;
};

class CSSharedMemBlock;

// The initialiser of a new shared block: (block, data) -> result (0 = good).
using CSSharedMemInit = int32_t (*)(CSSharedMemBlock* block, BYTE* data);

enum : int32_t {
  CSSharedErrNoInit = -193, // created by this call without an initialiser
};

// The start of a shared mapping: one reserved byte, then the data.
struct CSSharedMemBlockDesc {
  BYTE reserved;
};

class CSSharedMemBlock : public CSMemBlock {
public:
  // Characters of the mapping name, with the terminator, and of the caller's
  // part of it. The mutex is made from the same cut name, so a mapping and
  // its mutex always pair.
  static constexpr int kNameChars = 32;
  static constexpr int kCallerNameChars = 24;

  // An empty block, to be mapped by the named Allocate.
  CSSharedMemBlock();
  // Maps at once; ConstructionResult() holds 0, -100, -101, -193 or the
  // callback's result. reserved is ignored.
  CSSharedMemBlock(const WCHAR* name, DWORD size, CSSharedMemInit init, DWORD reserved, DWORD* created);
  ~CSSharedMemBlock() override;

  using CSMemBlock::Allocate;
  using CSMemBlock::Lock;
  using CSMemBlock::ReAllocate;

  // The slots of CSMemBlock.
  int32_t Free() override;
  CSMemCollection* GetCollectionPtr() override;
  DWORD GetSize() override;
  // Acquires the mutex and answers the data; NULL on failure.
  BYTE* Lock() override;
  void LockInChunks(BYTE** base, unsigned short length0, BYTE** chunk0, ...) override;
  void Set(BYTE value) override;
  // Releases the mutex: 1 when this object no longer holds it, 0 while still
  // held, without a mutex or on failure.
  int32_t Unlock() override;
  int32_t Valid() override;

  // Maps "SHRMEM_" + name: 0; -100 mapping or mutex failure; -193 created
  // without a callback; the callback's result. *created (when given) = 1 for
  // the call that made the mapping, else 0.
  virtual int32_t Allocate(const WCHAR* name, DWORD size, CSSharedMemInit init, DWORD reserved,
                           DWORD* created);
  virtual int32_t Allocate(DWORD size, CSMemNewBlkOpt options, const char* file, UINT line);
  virtual BYTE* Lock(int32_t unused);
  virtual int32_t ReAllocate(DWORD size, CSMemNewBlkOpt options);

  int32_t ConstructionResult() const { return m_result; }
  static CSMemBlock* GetMemBlockObjPtr(const void* data);

  // The name registry of the original keeps nothing: every call answers 0.
  static int32_t NameRegistry_Reset();
  static int32_t NameRegistry_Lookup(const WCHAR* name);
  static int32_t NameRegistry_Update(const WCHAR* name);
  static int32_t NameRegistry_Delete(const WCHAR* name);
  static int fIsFirstSharedMemoryOperation;

private:
  int32_t GetASharedBlock(const WCHAR* name, DWORD size, CSSharedMemInit init, DWORD* created);
  void ReleaseMapping();

  int32_t m_result = 0;
  CSSharedMemBlockDesc* m_view = nullptr;
  WCHAR m_name[kNameChars] = {};
  HANDLE m_mapping = nullptr;
  CSMutex* m_mutex = nullptr;
  BYTE* m_data = nullptr;
};
