/*
 * Checks the document calls and the creation, sharing and resetting of device contexts against a
 * fake printer module. Tests that print register pages which write a line to the module's log for
 * each call they get; the log also holds the printer's own calls, so one filtered string shows
 * pages, blank sides and the end of the job in order. Such a test creates its document, registers
 * pages, completes or aborts, and only then destroys it. The later tests follow reference counts
 * and memory pools through the context and printer functions.
 */
#include "core/document.h"

#include "vp_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

using vptest::CoreFixture;

namespace {

// Set by DocumentTest::SetUp before a page exists; it writes to the fake module's own log, so
// pages and printer share one sequence.
FakeNoteFunction g_note = nullptr;

// A spooler-side page that notes each slot the document calls.
class NotingPage : public Page {
public:
  // A negative renderResult makes the page fail, which is how a test drives the error path.
  explicit NotingPage(int id, int32_t renderResult = 0) : m_id(id), m_result(renderResult) {}
  int32_t InitPage(DeviceContext*, WORD number, void*) override {
    note("init p" + std::to_string(m_id) + " #" + std::to_string(number));
    return 0;
  }
  ~NotingPage() override { note("delete p" + std::to_string(m_id)); }
  int32_t Render(DeviceContext* dc, WORD number, int32_t) override {
    // RenderLoop has to make the page current before it calls Render.
    EXPECT_EQ(dc->CurrentPage, this);
    note("render p" + std::to_string(m_id) + " #" + std::to_string(number));
    return m_result;
  }
  int32_t DestroyPage(DeviceContext*, int32_t deleting) override {
    note("destroy" + std::to_string(deleting) + " p" + std::to_string(m_id));
    return 0;
  }

private:
  static void note(const std::string& s) { g_note(s.c_str()); }
  int m_id;
  int32_t m_result;
};

// Only the lines a filter keeps, joined by blanks.
std::string lines(const std::string& log, std::initializer_list<const char*> keep) {
  std::string out;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    std::string line = log.substr(start, end - start);
    for (const char* k : keep) {
      // rfind at position 0 is a prefix test: "destroy" keeps both destroy0 and destroy1. The
      // break keeps a line from being added twice when two prefixes fit.
      if (line.rfind(k, 0) == 0) {
        out += (out.empty() ? "" : ", ") + line;
        break;
      }
    }
    // Counts on a newline after the last line as well, which puts start at the end of the log and
    // stops the loop.
    start = end + 1;
  }
  return out;
}

class DocumentTest : public CoreFixture {
protected:
  void SetUp() override {
    CoreFixture::SetUp();
    // The base fixture must have run first, since its module is searched here.
    g_note = reinterpret_cast<FakeNoteFunction>(GetProcAddress(encap.module, "FakeNote"));
    ASSERT_NE(g_note, nullptr);
    createContext(&dc);
  }
  void TearDown() override {
    EXPECT_EQ(DCDestroy(&dc, 1), 0);
    CoreFixture::TearDown();
  }
  DeviceContext dc{};
};

} // namespace

// Each row lists the results for k = 1, 2 and so on. A value above n, as the 6 for 0x0A with 5
// pages, stands for a blank side.
TEST(DocumentPageIndex, SidesByOutputOptions) {
  struct Row {
    WORD options;
    int32_t n;
    std::vector<int32_t> indexes;
  };
  const Row rows[] = {
      {0x00, 3, {1, 2, 3}},        {0x04 | 0x10, 3, {1, 2, 3}}, {0x01, 2, {1, 2}},
      {0x20, 4, {4, 3, 2, 1}},     {0x08, 5, {1, 3, 5}},       {0x09, 4, {1, 3}},
      {0x29, 4, {1, 3}},           {0x0A, 5, {6, 4, 2}},       {0x0A, 4, {4, 2}},
      {0x0B, 4, {4, 2}},           {0x2B, 5, {5, 3, 1}},       {0x28, 5, {5, 3, 1}},
      {0x28, 4, {3, 1}},           {0x2A, 4, {2, 4}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.options);
    for (size_t k = 0; k < row.indexes.size(); ++k) {
      EXPECT_EQ(DocPageIndex(row.options, int32_t(k + 1), row.n), row.indexes[k]);
    }
  }
  EXPECT_EQ(DocPageIndex(0x21, 1, 1), 1);  // 0x01 without 0x08 is dropped from the key
}

TEST_F(DocumentTest, RenderingOrder) {
  struct Row {
    const char* name;
    WORD presentation;
    WORD options;
    WORD copies;
    int pages;
    bool renderRegistered;
    const char* expected;
  };
  // p is the order of registration and # the number given to Render, which differ under reversed
  // presentation: the third page comes out first, as p3 #1. destroy1 follows each page at once
  // only in immediate mode; in the other rows it comes when all sides are done.
  const Row rows[] = {
      {"immediate", 0, 0, 1, 3, false,
       "render p1 #1, destroy0 p1, destroy1 p1, render p2 #2, destroy0 p2, destroy1 p2, "
       "render p3 #3, destroy0 p3, destroy1 p3"},
      {"last page first", 0, 0x20, 1, 4, false,
       "render p4 #4, destroy0 p4, render p3 #3, destroy0 p3, render p2 #2, destroy0 p2, "
       "render p1 #1, destroy0 p1, destroy1 p1, destroy1 p2, destroy1 p3, destroy1 p4"},
      {"reversed presentation", 1, 0, 1, 3, false,
       "render p3 #1, destroy0 p3, render p2 #2, destroy0 p2, render p1 #3, destroy0 p1, "
       "destroy1 p3, destroy1 p2, destroy1 p1"},
      {"manual duplex blank side", 0, 0x0A, 1, 5, true,
       "PickAndKick, render p4 #4, destroy0 p4, render p2 #2, destroy0 p2, destroy1 p1, "
       "destroy1 p2, destroy1 p3, destroy1 p4, destroy1 p5"},
      {"uncollated copies of a blank side", 0, 0x0A, 3, 5, true,
       "PickAndKick, PickAndKick, PickAndKick, render p4 #4, destroy0 p4, render p2 #2, "
       "destroy0 p2, destroy1 p1, destroy1 p2, destroy1 p3, destroy1 p4, destroy1 p5"},
      {"collated copies", 0, 0x10, 2, 2, false,
       "render p1 #1, destroy0 p1, render p2 #2, destroy0 p2, init p1 #1, render p1 #1, "
       "destroy0 p1, init p2 #2, render p2 #2, destroy0 p2, destroy1 p1, destroy1 p2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Document* doc = nullptr;
    ASSERT_EQ(DocCreate(&doc, &dc, row.presentation, row.options), 0);
    ASSERT_EQ(DocSetCopyCount(doc, row.copies), 0);
    encap.reset();
    for (int i = 1; i <= row.pages; ++i) {
      ASSERT_EQ(DocRegisterPage(doc, &dc, new NotingPage(i)), 0);
    }
    // Manual duplex rows need this call, because DocDocumentComplete does not render their pages.
    if (row.renderRegistered) {
      EXPECT_EQ(DocRenderRegisteredPages(doc, &dc), 0);
    }
    EXPECT_EQ(DocDocumentComplete(doc, &dc), 0);
    EXPECT_EQ(lines(encap.text(), {"render", "destroy", "init", "PickAndKick"}), row.expected);
    // 0 marks a normal end of the job; an aborted one logs CloseJob(1).
    EXPECT_NE(encap.text().find("CloseJob(0)"), std::string::npos);
    EXPECT_EQ(DocDestroy(doc), 0);
  }
}

TEST_F(DocumentTest, ACompletionFailureEndsThePrintersJob) {
  Document* doc = nullptr;
  // 0x20 holds the page back until completion; with options 0 the -77 would already come from
  // DocRegisterPage.
  ASSERT_EQ(DocCreate(&doc, &dc, 0, 0x20), 0);
  ASSERT_EQ(DocRegisterPage(doc, &dc, new NotingPage(1, -77)), 0);
  EXPECT_EQ(DocDocumentComplete(doc, &dc), -77);
  EXPECT_NE(encap.text().find("CloseJob(1)"), std::string::npos);
  EXPECT_EQ(DocDestroy(doc), 0);
  // The next job opens.
  ASSERT_EQ(DocCreate(&doc, &dc, 0, 0), 0);
  EXPECT_EQ(DocDocumentComplete(doc, &dc), 0);
  EXPECT_EQ(DocDestroy(doc), 0);
}

TEST_F(DocumentTest, ManualDuplexWithThePromptEndsAsCancelled) {
  Document* doc = nullptr;
  ASSERT_EQ(DocCreate(&doc, &dc, 0, 0x08), 0);
  ASSERT_EQ(DocRegisterPage(doc, &dc, new NotingPage(1)), 0);
  EXPECT_EQ(DocDocumentComplete(doc, &dc), -6);  // the model prompts for manual duplex
  // The page is destroyed without a render line, and the job still closes with 0 rather than as
  // aborted.
  EXPECT_EQ(lines(encap.text(), {"render", "destroy", "CloseJob"}), "destroy1 p1, CloseJob(0)");
  EXPECT_EQ(DocDestroy(doc), 0);
}

TEST_F(DocumentTest, AbortDestroysPagesAndEndsTheJob) {
  Document* doc = nullptr;
  ASSERT_EQ(DocCreate(&doc, &dc, 0, 0x20), 0);
  ASSERT_EQ(DocRegisterPage(doc, &dc, new NotingPage(1)), 0);
  // The page is destroyed, then deleted, before the job ends; DocDestroy finds no page left to
  // free.
  EXPECT_EQ(DocAbortDocument(doc, &dc, 1, 1), 0);
  EXPECT_EQ(lines(encap.text(), {"render", "destroy", "CloseJob", "delete"}),
            "destroy1 p1, delete p1, CloseJob(1)");
  EXPECT_EQ(DocAbortDocument(nullptr, &dc, 1, 1), 0);
  EXPECT_EQ(DocDestroy(doc), 0);
}

TEST_F(DocumentTest, ArgumentAndOptionCodes) {
  Document* doc = nullptr;
  DeviceContext bad = dc;
  // Picks a size that differs from kDeviceContextSize whatever that is, so that isValidContext
  // refuses the copy.
  bad.Size = 1906 == kDeviceContextSize ? 1905 : 1906;
  EXPECT_EQ(DocCreate(&doc, &bad, 0, 0), -4);
  EXPECT_EQ(doc, nullptr);
  EXPECT_EQ(DocCreate(&doc, &dc, 2, 0), -302);
  EXPECT_EQ(DocCreate(&doc, &dc, 0, 0x40), -303);
  ASSERT_EQ(DocCreate(&doc, &dc, 0, 0x02), 0);  // warning 301, 0x02 dropped
  EXPECT_EQ(DocGetOutputOptions(doc), 0);
  // Lives on the stack, so a document that took it would later delete memory it must not.
  NotingPage refused(9);  // not taken by the document
  EXPECT_EQ(DocRegisterPage(doc, &bad, &refused), -4);
  EXPECT_EQ(DocRegisterPage(doc, &dc, nullptr), -4);
  EXPECT_EQ(DocSetCopyCount(doc, 0), -14);
  EXPECT_EQ(doc->copies, 1);
  EXPECT_EQ(DocSetOutputOptions(doc, 0x42), -303);
  // DocSetOutputOptions returns the warning that DocCreate turned into 0 above, but both store the
  // value without 0x02.
  EXPECT_EQ(DocSetOutputOptions(doc, 0x02), 301);
  EXPECT_EQ(DocGetOutputOptions(doc), 0);
  EXPECT_EQ(DocSetOutputOptions(doc, 0x0A), 0);
  EXPECT_EQ(DocSetPresentationOptions(doc, 2), -302);
  EXPECT_EQ(DocSetPresentationOptions(doc, 1), 0);
  EXPECT_EQ(DocGetPresentationOptions(doc), 1);
  // DocDestroy does not end the job, so the one opened by DocCreate is aborted first.
  EXPECT_EQ(DocAbortDocument(doc, &dc, 1, 1), 0);
  EXPECT_EQ(DocDestroy(doc), 0);
}

TEST_F(CoreFixture, DeviceContextCreationCodes) {
  DeviceContext dc{};
  dc.Creator = 1;
  DCCreateInfo info{};
  EXPECT_EQ(DCCreate(4, 1, &dc, u"RV", u"LPT1:", nullptr, &info, nullptr, 1, 0), kDeviceContextSize);
  EXPECT_EQ(dc.Size, 0);  // a size query changes nothing
  EXPECT_EQ(DCCreate(0x08, 1, &dc, u"RV", u"LPT1:", nullptr, &info, nullptr, 1, 0), -400);
  EXPECT_EQ(DCCreate(0x11, 0, &dc, u"RV", u"LPT1:", nullptr, &info, nullptr, 1, 0), -401);
  EXPECT_EQ(DCDestroy(&dc, 0), -402);
  EXPECT_EQ(DCDestroy(&dc, 2), -5);

  // Capabilities only (flags bit 3), with the first page's data.
  PUBLICPAGEDATA page{};
  info = vptest::letterCreateInfo(2);
  ASSERT_EQ(DCCreate(0x09, 1, &dc, u"RV", u"LPT1:", nullptr, &info, &page, 1, 0), 0);
  EXPECT_EQ(dc.Size, kDeviceContextSize);
  // No printer is bound on this route; the context holds the capabilities itself until DCGetVP
  // finds the printer.
  EXPECT_EQ(dc.Printer, nullptr);
  ASSERT_NE(dc.Capabilities, nullptr);
  EXPECT_EQ(std::u16string(dc.OutputName), u"LPT1:");
  EXPECT_EQ(dc.Copies, 2);
  EXPECT_EQ(dc.PrinterClass, 9u);  // printer index 16
  EXPECT_EQ(page.Resolution3[0], 300);
  EXPECT_GT(page.Format3.width, 0);
  EXPECT_EQ(page.SimplePage, 1u);
  // Binding to the printer when the job starts releases the capabilities.
  ASSERT_EQ(DCGetVP(&dc), 0);
  ASSERT_NE(dc.Printer, nullptr);
  EXPECT_EQ(dc.Printer->References(), 1);
  ASSERT_EQ(DCGetVP(&dc), 0);  // same port and model: nothing changes
  EXPECT_EQ(dc.Printer->References(), 1);
  EXPECT_EQ(DCDestroy(&dc, 1), 0);
}

TEST_F(CoreFixture, APrinterSharedByTwoContextsLivesUntilTheLastIsDestroyed) {
  DeviceContext a{}, b{};
  createContext(&a);
  createContext(&b);
  ASSERT_EQ(a.Printer, b.Printer);
  EXPECT_EQ(a.Printer->References(), 2);
  EXPECT_EQ(DCDestroy(&a, 1), 0);
  VirtualPrinter* vp = nullptr;
  // Finding a printer adds a reference, which has to be given back apart from the one the context
  // holds.
  ASSERT_EQ(VPFindPointer(u"LPT1:", u"RV", &vp), 0);
  EXPECT_EQ(vp, b.Printer);
  EXPECT_EQ(VPDestroy(vp), 0);  // the finder's reference
  // The remaining context can still print.
  Document* doc = nullptr;
  ASSERT_EQ(DocCreate(&doc, &b, 0, 0), 0);
  EXPECT_EQ(DocDocumentComplete(doc, &b), 0);
  EXPECT_EQ(DocDestroy(doc), 0);
  EXPECT_EQ(DCDestroy(&b, 1), 0);
  EXPECT_EQ(VPFindPointer(u"LPT1:", u"RV", &vp), kVPErrNotRegistered);
}

TEST_F(CoreFixture, VPGetPointerHandsOutAReferenceThatVPDestroyGivesBack) {
  VirtualPrinter* vp = nullptr;
  int32_t tag = 0;
  // No printer is registered for the port yet, so the single reference below is the caller's, and
  // giving it back removes the printer.
  ASSERT_EQ(VPGetPointer(u"LPT1:", u"LPT1:", u"RV", nullptr, &vp, &tag), 0);
  EXPECT_EQ(vp->References(), 1);  // taken under the registry lock
  EXPECT_EQ(VPDestroy(vp), 0);
  EXPECT_EQ(VPFindPointer(u"LPT1:", u"RV", &vp), kVPErrNotRegistered);
}

TEST_F(CoreFixture, TwoThreadsCreatingAndDestroyingContextsOnOnePortShareThePrinterSafely) {
  // Guards a use after free: the reference was taken after the registry
  // lock was released, so the other thread's DCDestroy could delete the
  // printer this thread had just been given.
  std::atomic<int> failures{0};
  // Runs on both threads, so failures are counted in an atomic and checked after the joins. A
  // round that succeeds gives back each reference it took.
  auto work = [&failures] {
    for (int i = 0; i < 150; ++i) {
      DeviceContext dc{};
      DCCreateInfo info{};
      info.copies = 1;
      info.orientation = 1;
      if (DCCreate(1, 1, &dc, u"RV", u"LPT1:", nullptr, &info, nullptr, 1, 0) != 0 ||
          dc.Printer == nullptr) {
        ++failures;
        continue;
      }
      VirtualPrinter* found = nullptr;
      // At least 2, not exactly 2: one reference is the context's and one the finder's, while the
      // other thread may hold more at that moment.
      if (VPFindPointer(u"LPT1:", u"RV", &found) != 0 || found != dc.Printer ||
          dc.Printer->References() < 2) {
        ++failures;
      }
      if (found != nullptr && VPDestroy(found) != 0) {
        ++failures;
      }
      if (DCDestroy(&dc, 1) != 0) {
        ++failures;
      }
    }
  };
  std::thread a(work);
  std::thread b(work);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  VirtualPrinter* vp = nullptr;
  // With all rounds balanced no reference is left, and the printer must be gone.
  EXPECT_EQ(VPFindPointer(u"LPT1:", u"RV", &vp), kVPErrNotRegistered);
}

TEST_F(CoreFixture, ResetKeepsTheContextsPoolsAndEveryRendererPoolStillInUse) {
  DeviceContext dc{};
  createContext(&dc);
  dc.Copies = 3;
  // Pools 1 to 3 must survive a reset, whereas Pool4 is replaced by that of the context passed in.
  CSMemCollection* const own[3] = {dc.Pool1, dc.Pool2, dc.Pool3};
  CSMemCollection* const firstPool4 = dc.Pool4;
  void* a = nullptr;
  // The live block is what makes the reset put this pool aside instead of deleting it.
  ASSERT_EQ(firstPool4->NewBlockPtrA(64, 0, &a, __FILE__, __LINE__), 0);

  DeviceContext first{};
  createContext(&first);
  CSMemCollection* const secondPool4 = first.Pool4;
  ASSERT_EQ(DCReset(&dc, &first), 0);
  EXPECT_EQ(first.ResetDone, 1u);
  EXPECT_EQ(dc.Copies, 3);
  EXPECT_EQ(dc.Pool1, own[0]);
  EXPECT_EQ(dc.Pool2, own[1]);
  EXPECT_EQ(dc.Pool3, own[2]);
  EXPECT_EQ(dc.Pool4, secondPool4);
  EXPECT_EQ(dc.KeptPool, firstPool4);  // a block still lives in it
  EXPECT_EQ(DCDestroy(&first, 1), 0);  // leaves the binding and Pool4 to dc
  ASSERT_NE(dc.Printer, nullptr);
  EXPECT_EQ(dc.Printer->References(), 1);

  void* b = nullptr;
  // Puts the second pool in the same position, so that the next reset has two kept pools to look
  // after.
  ASSERT_EQ(secondPool4->NewBlockPtrA(64, 0, &b, __FILE__, __LINE__), 0);
  DeviceContext second{};
  createContext(&second);
  // Guards a use after free: the second reset deleted the first kept pool
  // with its live block.
  ASSERT_EQ(DCReset(&dc, &second), 0);
  // KeptPool names the latest one; the first must still be alive too, which the writes below rely
  // on.
  EXPECT_EQ(dc.KeptPool, secondPool4);
  EXPECT_EQ(DCDestroy(&second, 1), 0);
  std::memset(a, 1, 64);
  std::memset(b, 2, 64);
  EXPECT_GT(firstPool4->GetAmountAllocated(), 0u);
  // Frees the last block of each kept pool, so the third reset can delete both.
  EXPECT_EQ(firstPool4->DeleteBlockPtr(a), 0);
  EXPECT_EQ(secondPool4->DeleteBlockPtr(b), 0);

  // A reset with an empty renderer pool keeps nothing more aside and
  // deletes the kept pools that emptied meanwhile.
  DeviceContext third{};
  createContext(&third);
  ASSERT_EQ(DCReset(&dc, &third), 0);
  EXPECT_EQ(dc.KeptPool, nullptr);
  EXPECT_EQ(DCDestroy(&third, 1), 0);
  EXPECT_EQ(DCDestroy(&dc, 1), 0);
  VirtualPrinter* vp = nullptr;
  EXPECT_EQ(VPFindPointer(u"LPT1:", u"RV", &vp), kVPErrNotRegistered);
}
