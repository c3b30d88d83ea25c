// Atoms and registered window messages. The global atom table (and with it
// RegisterWindowMessage) lives in the session's shared window table, so two
// processes registering one name agree on its number; the local table belongs
// to the process.
#include "platform/window.h"

#include "platform/win_error.h"
#include "window_state.h"

#include <algorithm>
#include <cstring>
#include <mutex>

using namespace vel::platform::detail;

namespace {

// String atoms begin right above the integer range and there are 0x4000 of them, so the last local
// slot maps to 0xC000 + 0x3FFF = 0xFFFF, the largest value an ATOM holds. A larger table would
// make slot numbers wrap when cast.
constexpr ATOM kMaxIntegerAtom = 0xBFFF;
constexpr ATOM kFirstStringAtom = 0xC000;
constexpr size_t kLocalAtoms = 0x4000;

// What a name argument stands for: an integer atom, a string, or nothing valid.
struct AtomName {
  // In a valid result, nonzero means an integer atom and 0 means the name is in text. Integer
  // atoms start at 1, so the two can't be confused.
  ATOM integer = 0;
  std::u16string text;
  bool valid = false;
};

// Accepts three spellings: a small integer passed as a pointer, "#" followed by decimal digits,
// and plain text. "#123" gives integer 123, while "#12a" and a lone "#" are kept as strings.
AtomName parseName(LPCWSTR name) {
  AtomName r;
  if (name == nullptr) {
    return r;
  }
  // Must come before the string is read, since such a value is a number and not an address.
  if (IS_INTRESOURCE(name)) {
    auto v = static_cast<ATOM>(reinterpret_cast<ULONG_PTR>(name));
    r.integer = v;
    r.valid = v >= 1 && v <= kMaxIntegerAtom;
    return r;
  }
  std::u16string_view s(name);
  if (!s.empty() && s[0] == u'#' && s.size() > 1) {
    uint32_t v = 0;
    bool digits = true;
    for (char16_t c : s.substr(1)) {
      // The size test runs before the multiplication, so v stays below 655360 and can't overflow
      // 32 bits however many digits follow.
      if (c < u'0' || c > u'9' || v > 0xFFFF) {
        digits = false;
        break;
      }
      v = v * 10 + (c - u'0');
    }
    if (digits) {
      r.integer = static_cast<ATOM>(v);
      // The range test uses v and not the narrowed integer: "#65537" narrows to 1 but is still
      // rejected. "#0" and "#49152" are invalid too, and don't fall back to being strings.
      r.valid = v >= 1 && v <= kMaxIntegerAtom;
      return r;
    }
  }
  r.text = s;
  r.valid = !s.empty() && s.size() <= MAXIMUM_ATOM_LENGTH;
  return r;
}

// The answer for a name that needs no table: an integer atom is itself, an
// invalid name is 0 with ERROR_INVALID_PARAMETER.
ATOM answerWithoutTable(const AtomName& n) {
  if (!n.valid) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return n.integer;
}

struct LocalAtom {
  std::u16string name;
  // 0 marks a free slot; its old name may still be there, so name counts only while refs is
  // nonzero.
  uint32_t refs = 0;
};

struct LocalAtoms {
  // Guards atoms; held for a whole lookup or change, so that searching and claiming a slot are one
  // step.
  std::mutex m;
  std::vector<LocalAtom> atoms = std::vector<LocalAtom>(kLocalAtoms);
};

// The table is created on first use and never deleted, so it remains usable by code that runs
// during static destruction.
LocalAtoms& localAtoms() {
  static LocalAtoms* t = new LocalAtoms;
  return *t;
}

// Truncates to fit and always terminates: "Button" with size 4 stores "But" and returns 3. The
// size test also protects the subtraction below from wrapping.
UINT copyName(const std::u16string& name, LPWSTR buffer, int size) {
  if (buffer == nullptr || size <= 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  size_t n = std::min<size_t>(name.size(), static_cast<size_t>(size) - 1);
  std::copy_n(name.data(), n, buffer);
  buffer[n] = 0;
  return static_cast<UINT>(n);
}

// Fetches the name through the given wide function, then narrows it. If that function returns 0,
// the caller's buffer receives an empty string.
UINT copyNameA(ATOM atom, LPSTR buffer, int size, UINT (*wide)(ATOM, LPWSTR, int)) {
  if (buffer == nullptr || size <= 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::u16string w(static_cast<size_t>(size), u'\0');
  UINT n = wide(atom, w.data(), size);
  std::string s = narrow(std::u16string_view(w).substr(0, n));
  std::memcpy(buffer, s.c_str(), s.size() + 1);
  return n;
}

std::u16string integerName(ATOM atom) {
  return u"#" + widen(std::to_string(atom));
}

// Runs a wide atom function on an ANSI name (string or integer atom).
template <typename Fn>
ATOM withWide(LPCSTR name, Fn fn) {
  // Null and integer atoms aren't readable strings, so they pass through unconverted and parseName
  // decides on them.
  if (name == nullptr || IS_INTRESOURCE(name)) {
    return fn(reinterpret_cast<LPCWSTR>(name));
  }
  // The converted name lives only until fn returns.
  std::u16string w = widen(name);
  return fn(w.c_str());
}

} // namespace

ATOM GlobalAddAtomW(LPCWSTR name) {
  AtomName n = parseName(name);
  if (!n.valid || n.integer != 0) {
    return answerWithoutTable(n);
  }
  ATOM a = window_table::addAtom(n.text, false);
  if (a == 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  }
  return a;
}

ATOM GlobalFindAtomW(LPCWSTR name) {
  AtomName n = parseName(name);
  if (!n.valid || n.integer != 0) {
    return answerWithoutTable(n);
  }
  ATOM a = window_table::findAtom(n.text);
  if (a == 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
  }
  return a;
}

ATOM GlobalDeleteAtom(ATOM atom) {
  if (atom >= 1 && atom <= kMaxIntegerAtom) {
    return 0;
  }
  ATOM r = window_table::deleteAtom(atom);
  // Here a nonzero result means failure; 0 is success, as with integer atoms, which are never
  // looked up.
  if (r != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
  }
  return r;
}

UINT GlobalGetAtomNameW(ATOM atom, LPWSTR buffer, int size) {
  if (atom >= 1 && atom <= kMaxIntegerAtom) {
    return copyName(integerName(atom), buffer, size);
  }
  auto name = window_table::atomName(atom);
  if (!name) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return copyName(*name, buffer, size);
}

ATOM GlobalAddAtomA(LPCSTR name) {
  return withWide(name, GlobalAddAtomW);
}
ATOM GlobalFindAtomA(LPCSTR name) {
  return withWide(name, GlobalFindAtomW);
}
UINT GlobalGetAtomNameA(ATOM atom, LPSTR buffer, int size) {
  return copyNameA(atom, buffer, size, GlobalGetAtomNameW);
}

ATOM AddAtomW(LPCWSTR name) {
  AtomName n = parseName(name);
  if (!n.valid || n.integer != 0) {
    return answerWithoutTable(n);
  }
  LocalAtoms& t = localAtoms();
  std::lock_guard lock(t.m);
  LocalAtom* free = nullptr;
  // The scan goes on past the first free slot because the name may sit in a later one. With slot 0
  // free and the name in slot 3, the result is 0xC003 with one more reference, not a duplicate in
  // slot 0.
  for (LocalAtom& a : t.atoms) {
    if (a.refs == 0) {
      free = free == nullptr ? &a : free;
    } else if (equalNoCase(a.name, n.text)) {
      ++a.refs;
      return static_cast<ATOM>(kFirstStringAtom + (&a - t.atoms.data()));
    }
  }
  if (free == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  free->name = n.text;
  free->refs = 1;
  return static_cast<ATOM>(kFirstStringAtom + (free - t.atoms.data()));
}

ATOM FindAtomW(LPCWSTR name) {
  AtomName n = parseName(name);
  if (!n.valid || n.integer != 0) {
    return answerWithoutTable(n);
  }
  LocalAtoms& t = localAtoms();
  std::lock_guard lock(t.m);
  for (LocalAtom& a : t.atoms) {
    if (a.refs != 0 && equalNoCase(a.name, n.text)) {
      return static_cast<ATOM>(kFirstStringAtom + (&a - t.atoms.data()));
    }
  }
  SetLastError(ERROR_FILE_NOT_FOUND);
  return 0;
}

ATOM DeleteAtom(ATOM atom) {
  if (atom >= 1 && atom <= kMaxIntegerAtom) {
    return 0;
  }
  LocalAtoms& t = localAtoms();
  std::lock_guard lock(t.m);
  // Catches atom 0, which the integer test above lets through, before the subtraction is used as
  // an index. From 0xC000 up, the index always lies within the table.
  if (atom < kFirstStringAtom || t.atoms[atom - kFirstStringAtom].refs == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return atom;
  }
  // The atom stays findable until its count reaches 0; after that AddAtomW may give the slot, and
  // so the same number, to another name.
  --t.atoms[atom - kFirstStringAtom].refs;
  return 0;
}

UINT GetAtomNameW(ATOM atom, LPWSTR buffer, int size) {
  if (atom >= 1 && atom <= kMaxIntegerAtom) {
    return copyName(integerName(atom), buffer, size);
  }
  // A private copy, taken under the lock, so the caller's buffer is filled after the lock is
  // released.
  std::u16string name;
  {
    LocalAtoms& t = localAtoms();
    std::lock_guard lock(t.m);
    if (atom < kFirstStringAtom || t.atoms[atom - kFirstStringAtom].refs == 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return 0;
    }
    name = t.atoms[atom - kFirstStringAtom].name;
  }
  return copyName(name, buffer, size);
}

ATOM AddAtomA(LPCSTR name) {
  return withWide(name, AddAtomW);
}
ATOM FindAtomA(LPCSTR name) {
  return withWide(name, FindAtomW);
}
UINT GetAtomNameA(ATOM atom, LPSTR buffer, int size) {
  return copyNameA(atom, buffer, size, GetAtomNameW);
}

UINT RegisterWindowMessageW(LPCWSTR name) {
  // The order matters: name[0] is read only once null and integer atoms are ruled out. parseName
  // isn't used, so "#12" is registered as text and not taken as integer atom 12.
  if (name == nullptr || IS_INTRESOURCE(name) || name[0] == 0 ||
      std::u16string_view(name).size() > MAXIMUM_ATOM_LENGTH) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  ATOM a = window_table::addAtom(name, true);
  if (a == 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  }
  return a;
}

UINT RegisterWindowMessageA(LPCSTR name) {
  // Tested here as well as in the wide version, because widen needs a real string.
  if (name == nullptr || IS_INTRESOURCE(name)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string w = widen(name);
  return RegisterWindowMessageW(w.c_str());
}
