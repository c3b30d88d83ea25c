// The core's pointer list.
#include "core/list.h"

#include <new>

// Keeps untyped pointers in a doubly linked list that owns its nodes but not the elements they
// point to. Removals go through one unlinking step that hands the element back to the caller.
// Access by position is sped up by a cursor that Peek leaves on the node it found; insertions and
// removals reset it, since they can shift positions or delete that node.
List::List() = default;

List::~List() {
  Node* n = m_head;
  while (n != nullptr) {
    Node* next = n->next;
    delete n;
    n = next;
  }
}

int32_t List::AddHead(void* element) {
  Node* n = new (std::nothrow) Node{m_head, nullptr, element};
  if (n == nullptr) {
    return kListErrNoMemory;
  }
  if (m_head != nullptr) {
    m_head->previous = n;
  } else {
    m_tail = n;
  }
  m_head = n;
  ++m_count;
  ResetCursor();
  return 0;
}

int32_t List::AddTail(void* element) {
  Node* n = new (std::nothrow) Node{nullptr, m_tail, element};
  if (n == nullptr) {
    return kListErrNoMemory;
  }
  if (m_tail != nullptr) {
    m_tail->next = n;
  } else {
    m_head = n;
  }
  m_tail = n;
  ++m_count;
  ResetCursor();
  return 0;
}

int32_t List::AddBefore(void* reference, void* element) {
  if (reference == nullptr) {
    return kListErrNullReference;
  }
  Node* at = FindNode(reference);
  if (at == nullptr) {
    return kListErrNotInList;
  }
  // The head has no previous node to relink, so AddHead takes this case; below, at->previous is
  // never null.
  if (at == m_head) {
    return AddHead(element);
  }
  Node* n = new (std::nothrow) Node{at, at->previous, element};
  if (n == nullptr) {
    return kListErrNoMemory;
  }
  // The old neighbour is reached through at->previous, so it must be linked before that pointer is
  // overwritten.
  at->previous->next = n;
  at->previous = n;
  ++m_count;
  ResetCursor();
  return 0;
}

int32_t List::AddAfter(void* reference, void* element) {
  if (reference == nullptr) {
    return kListErrNullReference;
  }
  Node* at = FindNode(reference);
  if (at == nullptr) {
    return kListErrNotInList;
  }
  if (at == m_tail) {
    return AddTail(element);
  }
  Node* n = new (std::nothrow) Node{at->next, at, element};
  if (n == nullptr) {
    return kListErrNoMemory;
  }
  at->next->previous = n;
  at->next = n;
  ++m_count;
  ResetCursor();
  return 0;
}

// The node must belong to this list. A missing neighbour means the node is an end, so head or tail
// moves instead; removing the sole node leaves both null.
void* List::Unlink(Node* node) {
  if (node->previous != nullptr) {
    node->previous->next = node->next;
  } else {
    m_head = node->next;
  }
  if (node->next != nullptr) {
    node->next->previous = node->previous;
  } else {
    m_tail = node->previous;
  }
  void* element = node->element;
  delete node;
  --m_count;
  ResetCursor();
  return element;
}

void* List::GetHead() {
  if (m_head == nullptr) {
    ResetCursor();
    return nullptr;
  }
  return Unlink(m_head);
}

void* List::GetTail() {
  if (m_tail == nullptr) {
    ResetCursor();
    return nullptr;
  }
  return Unlink(m_tail);
}

void* List::GetEntry(void* element) {
  Node* n = FindNode(element);
  if (n == nullptr) {
    ResetCursor();
    return nullptr;
  }
  return Unlink(n);
}

// After Peek(4), position 4 takes no step and 5 takes one, but 3 walks three steps from the head.
// A forward scan therefore costs one step per element.
List::Node* List::NodeAt(WORD position) {
  if (position >= m_count) {
    return nullptr;
  }
  if (m_cursorNode != nullptr) {
    if (position == m_cursorIndex) {
      return m_cursorNode;
    }
    if (position == m_cursorIndex + 1) {
      ++m_walkSteps;
      return m_cursorNode->next;
    }
  }
  Node* n = m_head;
  for (WORD i = 0; i < position && n != nullptr; ++i) {
    ++m_walkSteps;
    n = n->next;
  }
  return n;
}

void* List::Get(WORD position) {
  Node* n = NodeAt(position);
  if (n == nullptr) {
    ResetCursor();
    return nullptr;
  }
  return Unlink(n);
}

// Unlike Get, a position past the end leaves the cursor where it was.
void* List::Peek(WORD position) {
  Node* n = NodeAt(position);
  if (n == nullptr) {
    return nullptr;
  }
  m_cursorIndex = position;
  m_cursorNode = n;
  return n->element;
}

// Null means that the element is absent, is last, or is followed by a stored null.
void* List::PeekNext(void* element) const {
  Node* n = FindNode(element);
  return n != nullptr && n->next != nullptr ? n->next->element : nullptr;
}

// Compares pointers, not contents; of duplicates, the one nearest the head is found.
List::Node* List::FindNode(void* element) const {
  for (Node* n = m_head; n != nullptr; n = n->next) {
    if (n->element == element) {
      return n;
    }
  }
  return nullptr;
}
