// Internal-error reporting: the record in the settings store and the
// translation of result codes into message-monitor dialogs.
#include "printer_settings/internal_error.h"

#include "base/cs_strings.h"
#include "base/settings_store.h"
#include "monitor/velwatch.h"

namespace {

// A single code has low equal to high. Negative ranges put the more negative end in low, as in
// {-7, -6}; turned round, the range would match nothing.
struct CodeRange {
  long low;
  long high;
  uint32_t monitorCode; // 0: shows nothing
};

// Inclusive ranges of result codes and the dialog each shows.
constexpr CodeRange kCodeTable[] = {
    {0, 0, 0},
    {-9, -9, 0},
    {-7, -6, 0},
    {-501, -500, 0},
    {-1102, -1100, 0},
    {-1114, -1104, 0},
    {-1804, -1804, 0},
    {-2100, -2100, 0},
    {-2104, -2102, 0},
    {2300, 2300, 0},

    {-1, -1, 0x11010040},
    {-5, -4, 0x11010040},
    {-14, -14, 0x11010040},
    {-16, -16, 0x11010040},
    {-102, -101, 0x11010040},
    {-105, -104, 0x11010040},
    {-122, -120, 0x11010040},
    {-204, -200, 0x11010040},
    {-305, -301, 0x11010040},
    {-402, -400, 0x11010040},
    {-601, -600, 0x11010040},
    {-700, -700, 0x11010040},
    {-803, -800, 0x11010040},
    {-904, -901, 0x11010040},
    {-1001, -1001, 0x11010040},
    {-1103, -1103, 0x11010040},
    {-1210, -1200, 0x11010040},
    {-1302, -1300, 0x11010040},
    {-1400, -1400, 0x11010040},
    {-1500, -1500, 0x11010040},
    {-1605, -1600, 0x11010040},
    {-1701, -1701, 0x11010040},
    {-1803, -1800, 0x11010040},
    {-1806, -1805, 0x11010040},
    {-1900, -1900, 0x11010040},
    {-2002, -2000, 0x11010040},
    {-2101, -2101, 0x11010040},
    {-2107, -2107, 0x11010040},
    {-2201, -2200, 0x11010040},
    {-2303, -2303, 0x11010040},
    {-2306, -2306, 0x11010040},
    {-2400, -2400, 0x11010040},
    {1000, 1000, 0x11010040},
    {1300, 1301, 0x11010040},

    {-8, -8, 0x11010041},
    {-206, -205, 0x11010041},
    {-805, -804, 0x11010041},
    {-2106, -2106, 0x11010041},
    {-2301, -2300, 0x11010041},
    {-2307, -2307, 0x11010041},
    {-2105, -2105, 0x11000043},
    {-15, -15, 0x11060042},
    {-300, -300, 0x11060042},
    {-900, -900, 0x11060042},
    {-702, -701, 0x11000010},
    {-3, -3, 0x14002400},
    {-13, -13, 0x14002400},
    {-100, -100, 0x14002400},
    {-103, -103, 0x14002400},
    {-526, -504, 0x15001C48},
    {-12, -10, 0x16002247},
    {-502, -502, 0x16002247},
    {-2700, -2700, 0x16041C21},
    {-503, -503, 0x18002401},
    {-1700, -1700, 0x18002401},
    {-2302, -2302, 0x18002401},
    {-2305, -2304, 0x18002401},
};

// Many table rows carry this same value, so the flag alone tells a listed code from an unlisted
// one.
constexpr uint32_t kGeneralError = 0x11010040;

} // namespace

// The flag has three states: 1 for a listed code with a dialog, 0 for a quiet one and -1 for a
// code in no range. For example -2 lies between the rows for -1 and -3, so it gives the general
// error with flag -1.
bool TvnMonitorCodeFor(long code, uint32_t* monitorCode, int* flag) {
  for (const CodeRange& r : kCodeTable) {
    if (code >= r.low && code <= r.high) {
      *monitorCode = r.monitorCode;
      *flag = r.monitorCode ? 1 : 0;
      return r.monitorCode != 0;
    }
  }
  *monitorCode = kGeneralError;
  *flag = -1;
  return true;
}

// There is one record, overwritten by the next call. TvnHandleError reads it back, so log first
// and handle second.
long TvnLogInternalError(long code, const WCHAR* path, int line) {
  const WCHAR* name = u"";
  if (path && !IsBadStringPtrW(path, 4096)) {
    name = path;
    // name moves past each separator and ends behind the last one: "d:page2.c" gives "page2.c".
    for (const WCHAR* p = path; *p; ++p) {
      if (*p == u'\\' || *p == u':' || *p == u'/') {
        name = p + 1;
      }
    }
  }
  CISErr err = 0;
  CrossInstanceStore store(&err, u"Common", 0, CISTypePanel, u"");
  WCHAR text[32];
  CSwSprintfS(text, 32, u"%ld", static_cast<int32_t>(code));
  store.StoreStr(u"ErrorGlobalReturn", text);
  CSwSprintfS(text, 32, u"%d", line);
  store.StoreStr(u"ErrorLineNumber", text);
  WORD word = static_cast<WORD>(line);
  store.StoreWord(u"ErrorLineNumberHex", word);
  store.StoreStr(u"ErrorSourceFile", name);
  return 0;
}

// The place shown is that of the last logged error, whatever code is passed. The result is 0
// whether or not a dialog came up.
long TvnHandleError(long code, const WCHAR* port, short model) {
  uint32_t monitorCode = 0;
  int flag = 0;
  if (!TvnMonitorCodeFor(code, &monitorCode, &flag)) {
    return 0;
  }
  CISErr err = 0;
  CrossInstanceStore store(&err, u"Common", 0, CISTypePanel, u"");
  const WORD line = store.RetrieveWord(u"ErrorLineNumberHex");
  // Room for 12 characters and the terminator; a longer file name is shown cut.
  WCHAR file[13] = {};
  store.RetrieveStr(u"ErrorSourceFile", file, 13);

  WCHAR client[128];
  CSwStrcpyS(client, 128, u"TVNERROR-");
  // The prefix has 9 characters, so 9 + 118 + the terminator fill client's 128 exactly. A longer
  // prefix needs a smaller cut.
  if (port && !IsBadStringPtrW(port, 118)) {
    WCHAR cut[119] = {};
    CSwStrcpyS(cut, 119, port); // port names longer than 118 characters are cut
    CSwStrcatS(client, 128, cut);
  }
  if (MonitorRecord* mon = MonUseMonitor(client)) {
    MonDoError(mon, monitorCode, line, model, 0, file, flag);
    MonFreeMonitor(mon);
  }
  return 0;
}
