// List: the core's doubly linked list of untyped pointers. The list owns
// its nodes, never its elements. A cursor remembers the last element found
// by position so that walking positions 0, 1, 2, ... costs one step each.
//
// Results (int32): 0 ok, -3 out of memory, -2000 null reference element,
// -2001 reference element not in the list.
#pragma once

#include "platform/win_types.h"

#include <cstdint>

inline constexpr int32_t kListErrNoMemory = -3;
inline constexpr int32_t kListErrNullReference = -2000;
inline constexpr int32_t kListErrNotInList = -2001;

class List {
public:
  struct Node {
    Node* next;
    Node* previous;
    void* element;
  };

  List();
  ~List();
  List(const List&) = delete;
  List& operator=(const List&) = delete;

  int32_t AddHead(void* element);
  int32_t AddTail(void* element);
  int32_t AddBefore(void* reference, void* element);
  int32_t AddAfter(void* reference, void* element);

  WORD Count() const { return m_count; }
  BOOL Empty() const { return m_count == 0; }
  BOOL IsHead(void* element) const { return m_head != nullptr && m_head->element == element; }

  // Removing reads; each resets the cursor.
  void* GetHead();
  void* GetTail();
  void* GetEntry(void* element);
  void* Get(WORD position);

  // Non-removing reads.
  void* PeekHead() const { return m_head != nullptr ? m_head->element : nullptr; }
  void* PeekTail() const { return m_tail != nullptr ? m_tail->element : nullptr; }
  void* PeekNext(void* element) const;
  void* Peek(WORD position);  // sets the cursor to that position
  Node* FindNode(void* element) const;

  // Steps counted by positioned lookups (for tests of the cursor).
  uint32_t WalkSteps() const { return m_walkSteps; }

private:
  Node* NodeAt(WORD position);
  void* Unlink(Node* node);
  void ResetCursor() {
    m_cursorIndex = 0;
    m_cursorNode = nullptr;
  }

  Node* m_head = nullptr;
  Node* m_tail = nullptr;
  WORD m_count = 0;
  WORD m_cursorIndex = 0;
  Node* m_cursorNode = nullptr;
  uint32_t m_walkSteps = 0;
};
