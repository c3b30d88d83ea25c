// Page-pool blocks.
#include "page_pool.h"

#include "base/mem_block.h"
#include "driver_block.h"

#include <cstring>

namespace vel::spool {

// Takes zero-filled blocks from the context's page pool, or makes standalone ones when there is no
// pool. Freeing needs no context: the block object is found from the data pointer, and its
// collection, if it has one, decides how the block goes back.
void* NewPageBlock(DeviceContext* dc, DWORD bytes) {
  if (bytes == 0) {
    return nullptr;
  }
  void* data = nullptr;
  if (CSMemCollection* pool = pagePool(dc)) {
    if (pool->NewBlockPtrA(bytes, 0, &data, __FILE__, __LINE__) != 0) {
      data = nullptr;
    }
  } else {
    auto* block = new CSMemBlock(bytes, 0);
    if (block && block->GetSize() >= bytes) {
      data = block->Lock();
    }
    if (!data) {
      delete block;
    }
  }
  if (data) {
    std::memset(data, 0, bytes);
  }
  return data;
}

LONG FreePageBlock(void* data) {
  if (!data) {
    return 0;
  }
  CSMemBlock* block = CSMemBlock::GetMemBlockObjPtr(data);
  if (!block) {
    // A pointer for which no block object is found gives -105, and nothing is freed.
    return -105;
  }
  if (CSMemCollection* pool = block->GetCollectionPtr()) {
    return pool->DeleteBlockPtr(data);
  }
  delete block;
  return 0;
}

} // namespace vel::spool
