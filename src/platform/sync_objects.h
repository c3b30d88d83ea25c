// Mutex and event objects behind their handles, and what the waits need of
// every object they wait on (private to the stand-in).
#pragma once

#include "named_object.h"
#include "platform/handle_table.h"

#include <atomic>
#include <memory>

namespace vel::platform::detail {

// An object that a multiple wait can take without blocking.
class Waitable {
public:
  enum class Take {
    Taken,
    Abandoned,  // taken, and its previous owner died holding it
    Busy,
    Failed,
  };
  virtual ~Waitable() = default;
  virtual Take tryTake() = 0;
  // Gives back a successful tryTake (a wait for all that could not complete).
  virtual void untake() = 0;
  // A word that changes whenever tryTake may newly succeed.
  virtual std::atomic<uint32_t>* changeWord() = 0;
  // False when the object can become free without its word changing (a
  // mutex whose owner dies): the wait then looks again every few ms.
  virtual bool changeWordCoversAll() const = 0;
};

class MutexObject final : public KernelObject, public Waitable {
public:
  explicit MutexObject(std::shared_ptr<ObjectFile> file);
  ~MutexObject() override;

  DWORD wait(DWORD timeoutMs) override;
  // FALSE with ERROR_NOT_OWNER when the calling thread does not own it.
  bool release();

  Take tryTake() override;
  void untake() override { release(); }
  std::atomic<uint32_t>* changeWord() override;
  bool changeWordCoversAll() const override { return false; }

  // Builds the shared state of a fresh mutex.
  static void initialise(void* state);

private:
  Take afterLock(int rc);

  std::shared_ptr<ObjectFile> m_file;
};

class EventObject final : public KernelObject, public Waitable {
public:
  explicit EventObject(std::shared_ptr<ObjectFile> file);

  DWORD wait(DWORD timeoutMs) override;
  void set();
  void reset();

  Take tryTake() override;
  void untake() override;
  std::atomic<uint32_t>* changeWord() override;
  bool changeWordCoversAll() const override { return true; }

  static void initialise(void* state, bool manualReset, bool initialState);

private:
  std::shared_ptr<ObjectFile> m_file;
};

} // namespace vel::platform::detail
