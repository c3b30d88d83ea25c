// velsynth2, the synthesis bridge of the other operating system: a session
// opened with InitResSyn binds the engine velsynth1 and its "DoResSyn"; the
// bridge's own "DoResSyn" passes each image to it; ExitResSyn closes the
// session. A session is named by its first value; the second value is the
// bridge's version.
#include "ressyn/res_syn_image.h"

#include "platform/module.h"

#include <mutex>

namespace {

constexpr DWORD kBridgeVersion = 0x00020001;
constexpr int32_t kNoEngine = 2;
constexpr int32_t kNoSession = 3;

std::mutex g_lock;
HMODULE g_engine = nullptr;
ResSynDoFunction g_doResSyn = nullptr;
int g_sessions = 0;
DWORD g_nextSession = 1;
DWORD g_openSessions[16] = {};

} // namespace

// *firstValue = the session, *secondValue = the bridge's version. 0; 1 for
// null pointers or too many sessions; 2 when the engine cannot be bound.
VEL_EXPORT int32_t InitResSyn(DWORD* firstValue, DWORD* secondValue) {
  if (firstValue == nullptr || secondValue == nullptr) {
    return 1;
  }
  std::lock_guard<std::mutex> hold(g_lock);
  DWORD* slot = nullptr;
  for (DWORD& s : g_openSessions) {
    if (s == 0) {
      slot = &s;
      break;
    }
  }
  if (slot == nullptr) {
    return 1;
  }
  if (g_engine == nullptr) {
    HMODULE engine = LoadLibraryW(u"velsynth1.DLL");
    FARPROC entry = engine != nullptr ? GetProcAddress(engine, "DoResSyn") : nullptr;
    if (entry == nullptr) {
      if (engine != nullptr) FreeLibrary(engine);
      return kNoEngine;
    }
    g_engine = engine;
    g_doResSyn = reinterpret_cast<ResSynDoFunction>(entry);
  }
  ++g_sessions;
  *slot = g_nextSession++;
  *firstValue = *slot;
  *secondValue = kBridgeVersion;
  return 0;
}

// 0; 3 when firstValue names no open session.
VEL_EXPORT int32_t ExitResSyn(DWORD firstValue) {
  std::lock_guard<std::mutex> hold(g_lock);
  for (DWORD& s : g_openSessions) {
    if (firstValue != 0 && s == firstValue) {
      s = 0;
      if (--g_sessions == 0) {
        FreeLibrary(g_engine);
        g_engine = nullptr;
        g_doResSyn = nullptr;
      }
      return 0;
    }
  }
  return kNoSession;
}

// The engine's answer for the image; 2 without an open session.
VEL_EXPORT int32_t DoResSyn(const ResSynImage* in, ResSynImage* out, const char* path) {
  ResSynDoFunction engine;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    engine = g_doResSyn;
  }
  return engine != nullptr ? engine(in, out, path) : kNoEngine;
}
