// Costs of the window system's message paths: a post and its retrieval on
// one thread, a SendMessage to another thread, IsWindow on a local window.
#include "platform/window.h"

#include <benchmark/benchmark.h>

#include <future>
#include <thread>
#include <unistd.h>

namespace {

// Answers WM_USER with wParam + 1, so the benchmarks have a result that depends on the message;
// the rest takes the default path.
LRESULT CALLBACK benchProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_USER) {
    return static_cast<LRESULT>(wParam + 1);
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

HWND makeWindow() {
  // The static initialiser registers the class once per process, even when several threads call
  // this function.
  static bool registered = [] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = benchProc;
    wc.lpszClassName = u"BenchClass";
    return RegisterClassW(&wc) != 0;
  }();
  (void)registered;
  return CreateWindowExW(0, u"BenchClass", u"", 0, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr);
}

void BM_PostAndPeek(benchmark::State& state) {
  HWND w = makeWindow();
  MSG m;
  for (auto _ : state) {
    PostMessageW(w, WM_USER, 1, 0);
    // Takes back the message just posted, so the queue does not grow over the iterations.
    PeekMessageW(&m, 0, 0, 0, PM_REMOVE);
    benchmark::DoNotOptimize(DispatchMessageW(&m));
  }
  state.SetItemsProcessed(state.iterations());
  DestroyWindow(w);
}
BENCHMARK(BM_PostAndPeek);

void BM_SendToAnotherThread(benchmark::State& state) {
  std::promise<std::pair<HWND, DWORD>> ready;
  std::thread loop([&ready] {
    HWND w = makeWindow();
    MSG m;
    // Peeking without removal makes sure the thread has a message queue before its id is handed
    // out.
    PeekMessageW(&m, 0, 0, 0, PM_NOREMOVE);
    ready.set_value({w, static_cast<DWORD>(::gettid())});
    while (GetMessageW(&m, 0, 0, 0) > 0) {
      DispatchMessageW(&m);
    }
    DestroyWindow(w);
  });
  auto [w, tid] = ready.get_future().get();
  for (auto _ : state) {
    benchmark::DoNotOptimize(SendMessageW(w, WM_USER, 1, 0));
  }
  state.SetItemsProcessed(state.iterations());
  // WM_QUIT makes GetMessageW return 0, so the loop ends and the window is destroyed on the thread
  // that created it. The join must come after this post, or it would wait forever.
  PostThreadMessageW(tid, WM_QUIT, 0, 0);
  loop.join();
}
BENCHMARK(BM_SendToAnotherThread);

void BM_IsWindowLocal(benchmark::State& state) {
  HWND w = makeWindow();
  for (auto _ : state) {
    benchmark::DoNotOptimize(IsWindow(w));
  }
  state.SetItemsProcessed(state.iterations());
  DestroyWindow(w);
}
BENCHMARK(BM_IsWindowLocal);

} // namespace
