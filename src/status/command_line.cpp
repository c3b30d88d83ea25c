// The status program's command line.
#include "status/command_line.h"

#include "status/instance_table.h"

#include "platform/strings.h"

namespace velpanel {
namespace {

bool isDigit(WCHAR c) {
  return c >= u'0' && c <= u'9';
}

// The decimal number at the start of s (leading blanks skipped, as atoi);
// 0 when there is none; large values saturate.
int32_t leadingNumber(std::u16string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == u' ' || s[i] == u'\t')) {
    ++i;
  }
  int64_t v = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    v = v * 10 + (s[i] - u'0');
    // Clamping after each digit keeps v * 10 + 9 well inside 64 bits however long the number is. A
    // minus sign is no digit, so "-3" reads as 0.
    if (v > INT32_MAX) {
      v = INT32_MAX;
    }
  }
  return static_cast<int32_t>(v);
}

std::u16string portOf(std::u16string_view s) {
  size_t colon = s.find(u':');
  if (colon != std::u16string_view::npos) {
    s = s.substr(0, colon);
  }
  // The limit of 127 leaves room for the terminating NUL in the instance table's 128-character
  // port field.
  if (s.size() > kInstancePortChars - 1) {
    s = s.substr(0, kInstancePortChars - 1);
  }
  return std::u16string(s);
}

bool isActionNumber(std::u16string_view s) {
  if (s.empty() || s.size() > 2) {
    return false;
  }
  for (WCHAR c : s) {
    if (!isDigit(c)) {
      return false;
    }
  }
  int32_t n = leadingNumber(s);
  // A leading zero is refused, so "P01" is not action 1 but falls through to the port form.
  return s[0] != u'0' && (n == kActionTestPage || n == kActionAlignment || n == kActionCleaning ||
                          n == kActionCableTest);
}

} // namespace

// The result is a view into line and lives no longer than its text. A quoted name without a
// closing quote takes up the whole line and leaves an empty tail.
std::u16string_view CommandLineTail(std::u16string_view line) {
  size_t i = 0;
  if (!line.empty() && line[0] == u'"') {
    size_t close = line.find(u'"', 1);
    i = close == std::u16string_view::npos ? line.size() : close + 1;
  } else {
    while (i < line.size() && line[i] != u' ' && line[i] != u'\t') {
      ++i;
    }
  }
  while (i < line.size() && (line[i] == u' ' || line[i] == u'\t')) {
    ++i;
  }
  return line.substr(i);
}

CommandLine ParseCommandLine(std::u16string_view tail, const std::function<int32_t()>& defaultModel) {
  CommandLine result;
  // Compared before the upper-casing below, which would lose the exact spelling.
  if (tail == u"KillAll") {
    result.killAll = true;
    return result;
  }
  std::u16string text(tail);
  if (!(text.size() >= 2 && text[0] == u'\\' && text[1] == u'\\') && !text.empty()) {
    CharUpperBuffW(text.data(), static_cast<DWORD>(text.size()));
  }
  const std::u16string_view t(text);
  size_t blank = t.find(u' ');
  // The 'P' at index 0 puts blank at 1 or later, so blank - 1 cannot wrap. For "P50 14 LPT1:"
  // blank is 3, the action is "50" and rest is "14 LPT1:".
  if (!t.empty() && t[0] == u'P' && blank != std::u16string_view::npos &&
      isActionNumber(t.substr(1, blank - 1))) {
    result.action = leadingNumber(t.substr(1, blank - 1));
    std::u16string_view rest = t.substr(blank + 1);
    size_t next = rest.find(u' ');
    result.model = leadingNumber(rest.substr(0, next));
    if (next != std::u16string_view::npos && next + 1 < rest.size()) {
      // Everything after the second blank belongs to the port, further blanks included.
      result.port = portOf(rest.substr(next + 1));
    }
  } else if (!t.empty() && !isDigit(t[0])) {
    size_t comma = t.find(u',');
    result.port = portOf(t.substr(0, comma));
    // Without a comma the model is 0, which is out of range and so leads to the default below.
    result.model = comma == std::u16string_view::npos ? 0 : leadingNumber(t.substr(comma + 1));
    result.action = kActionHandOff;
  } else {
    result.model = leadingNumber(t);
  }
  if (result.model < kFirstModel || result.model > kLastModel) {
    // The callback may be empty, and its answer is checked as well: 0 or 26 ends as 14.
    int32_t model = defaultModel ? defaultModel() : kFallbackModel;
    result.model = model >= kFirstModel && model <= kLastModel ? model : kFallbackModel;
  }
  return result;
}

} // namespace velpanel
