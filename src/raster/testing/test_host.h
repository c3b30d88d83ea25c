// A host for the renderer's tests, fuzz target and benchmarks: the eight host
// callbacks over heap blocks (with a byte budget, failure injection and
// counters) and an in-memory page spool file read through the spool file
// reader. One TestHost is one job; it is not thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "raster/host_callbacks.h"

class TestHost {
  // As a drawing target the host context stands for the page's device: its
  // first 16-bit word is not 0 (a memory bitmap's is).
  [[maybe_unused]] WORD m_deviceWord = 1;

 public:
  TestHost();
  ~TestHost();
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  const RBPACallbackTable* callbacks() const { return &m_table; }
  void* context() { return this; }
  // The spool file handle to give RLOpenPage.
  HFILE spoolFile() const { return m_file; }

  // The page spool file's bytes; records are appended here.
  std::vector<uint8_t>& spool() { return m_spool; }
  // Appends bytes and returns the offset they start at.
  DWORD append(const std::vector<uint8_t>& bytes);

  // Host memory: blocks alive, allocations made, frees made.
  size_t liveBlocks() const { return m_blocks.size(); }
  size_t liveBytes() const;
  int allocations() const { return m_allocations; }
  int yields() const { return m_yields; }
  int compactCalls() const { return m_compactCalls; }
  int spoolReads() const { return m_reads; }
  // The next n allocations succeed, later ones fail (-1: no limit).
  void failAllocationsAfter(int n) { m_allocationsLeft = n; }
  // Blocks never lock.
  void failLocks(bool fail) { m_failLocks = fail; }
  // Reads of the spool file return fewer bytes than asked.
  void shortReads(bool shortRead) { m_shortReads = shortRead; }
  // Allocations with an owner first call this (the compact-all callback).
  using CompactHook = DWORD (*)(void* host, void* owner, DWORD bytes);
  void setCompactHook(CompactHook hook) { m_compactHook = hook; }

 private:
  static RBPAHandle alloc(void* host, void* owner, WORD flags, DWORD bytes);
  static void* lock(void* host, RBPAHandle handle);
  static DWORD free(void* host, RBPAHandle handle, void* owner);
  static RBPAHandle reAlloc(void* host, void* owner, RBPAHandle handle, DWORD bytes, WORD flags);
  static BOOL unlock(void* host, RBPAHandle handle);
  static WORD writeSpool(ULONG_PTR selector, void* host, const BYTE* bytes, WORD count, DWORD* offsetOut);
  static void yield(void* host);
  static DWORD compactAll(void* host, void* owner, DWORD bytes);
  static LONG seek(HFILE file, LONG offset, INT origin);
  static UINT read(HFILE file, void* buffer, UINT count);

  struct Block {
    std::unique_ptr<uint8_t[]> bytes;
    DWORD size;
    int locks;
  };
  RBPACallbackTable m_table{};
  std::map<RBPAHandle, Block> m_blocks;
  RBPAHandle m_nextHandle = 0x1000;
  int m_allocations = 0;
  int m_allocationsLeft = -1;
  bool m_failLocks = false;
  bool m_shortReads = false;
  int m_yields = 0;
  int m_compactCalls = 0;
  int m_reads = 0;
  CompactHook m_compactHook = nullptr;
  std::vector<uint8_t> m_spool;
  HFILE m_file;
  size_t m_position = 0;
};
