// Object names as the A and W functions take them (private to the stand-in).
#pragma once

#include "platform/strings.h"
#include "platform/win_types.h"

#include <optional>
#include <string>

namespace vel::platform::detail {

// The name of a kernel object as UTF-16 units; the 8-bit forms widen each
// byte (the system's code page maps 0-255 one to one). NULL stays absent.
class ObjectName {
public:
  explicit ObjectName(LPCWSTR name) {
    if (name != nullptr) {
      m_name.emplace(name, wideLength(name));
    }
  }
  explicit ObjectName(LPCSTR name) {
    if (name != nullptr) {
      m_name = widenLatin1(name);
    }
  }
  // Null for a NULL name.
  const std::u16string* get() const { return m_name ? &*m_name : nullptr; }

private:
  std::optional<std::u16string> m_name;
};

} // namespace vel::platform::detail
