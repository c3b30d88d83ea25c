// A job through DCCreate, DocCreate and the recording encapsulator's stream
// path into a FILE: printer of the stand-in spooler.
#include "core/document.h"

#include "platform/folders.h"
#include "platform/spooler.h"
#include "vp_test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

using vptest::CoreFixture;

namespace {

// A page whose rendering starts and ends a page and sends raw bytes.
class RoadPage : public Page {
public:
  // The page data is kept by pointer and must outlive the page, while the raw text is the page's
  // own.
  RoadPage(PUBLICPAGEDATA* data, std::string raw) : m_data(data), m_raw(std::move(raw)) {}
  int32_t InitPage(DeviceContext*, WORD, void*) override { return 0; }
  int32_t Render(DeviceContext* dc, WORD number, int32_t) override {
    // A negative result ends the rendering at once, so raw bytes are sent only inside a page that
    // was started, and the page is ended only after they were accepted.
    int32_t rc = VPStartPage(dc->Printer, dc, m_data, number, 0, 0, 300, 300);
    if (rc < 0) {
      return rc;
    }
    rc = VPReceiveRaw(dc->Printer, dc, reinterpret_cast<BYTE*>(m_raw.data()), DWORD(m_raw.size()));
    if (rc < 0) {
      return rc;
    }
    int32_t saved = 0;
    DWORD value = 0;
    return VPEndPage(dc->Printer, dc, &saved, &value);
  }
  int32_t DestroyPage(DeviceContext*, int32_t) override { return 0; }

private:
  PUBLICPAGEDATA* m_data;
  std::string m_raw;
};

// Opens a printer and a spooler job that writes into a file, then builds a device context on top.
// The pages of the tests share the one page data member.
class PrintRoadTest : public CoreFixture {
protected:
  void SetUp() override {
    CoreFixture::SetUp();
    vel::core::setDataPathSpooler(nullptr);  // the stand-in's spooler
    WCHAR name[] = u"RV";
    WCHAR port[] = u"FILE:";
    WCHAR driver[] = u"vel";
    PRINTER_INFO_2W info{};
    info.pPrinterName = name;
    info.pPortName = port;
    info.pDriverName = driver;
    // Added once a process (every test process starts with a fresh state).
    if (HANDLE added = AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&info))) {
      ClosePrinter(added);
    }
    ASSERT_TRUE(OpenPrinterW(u"RV", &printer, nullptr));
    // Kept in a member because the job description points into it and outputText opens the same
    // path afterwards.
    output = (vel::platform::stateFolder() / "road.prn").u16string();
    WCHAR docName[] = u"road";
    WCHAR raw[] = u"RAW";
    DOC_INFO_1W doc{docName, output.data(), raw};
    // The job must be open before the device context is used. StartDocPrinterW answers 0 on
    // failure, and the id is kept for the test that cancels the job.
    jobId = StartDocPrinterW(printer, 1, reinterpret_cast<LPBYTE>(&doc));
    ASSERT_NE(jobId, 0u);
    state.printer = printer;

    DCCreateInfo create = vptest::letterCreateInfo();
    ASSERT_EQ(DCCreate(0x09, 1, &dc, u"RV", u"FILE:", nullptr, &create, &page, 1, 0), 0);
    ASSERT_EQ(DCGetVP(&dc), 0);
    // Links the context to the printer handle stored in the state above; only the pointer is kept,
    // so the state has to outlive the context.
    dc.JobState = &state;
  }
  // Undoes SetUp in reverse: the context goes first, while the printer handle is still open, and
  // the base fixture last.
  void TearDown() override {
    EXPECT_EQ(DCDestroy(&dc, 1), 0);
    ClosePrinter(printer);
    CoreFixture::TearDown();
  }

  std::string outputText() {
    // Binary mode keeps the bytes as written, without line-end translation.
    std::ifstream in(std::filesystem::path(output), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  HANDLE printer = nullptr;
  DWORD jobId = 0;
  std::u16string output;
  DeviceContext dc{};
  PUBLICPAGEDATA page{};
};

} // namespace

TEST_F(PrintRoadTest, AJobReachesTheFilePortInOrder) {
  Document* doc = nullptr;
  ASSERT_EQ(DocCreate(&doc, &dc, 0, 0), 0);
  std::string big(20000, 'x');  // larger than the path's buffer
  ASSERT_EQ(DocRegisterPage(doc, &dc, new RoadPage(&page, "first;")), 0);
  ASSERT_EQ(DocRegisterPage(doc, &dc, new RoadPage(&page, big)), 0);
  ASSERT_EQ(DocDocumentComplete(doc, &dc), 0);
  EXPECT_EQ(DocDestroy(doc), 0);
  ASSERT_TRUE(EndDocPrinter(printer));
  // The whole text is compared, so page order, page numbers and all 20000 bytes of the second page
  // count. The long text has no semicolon of its own, hence the E directly behind it.
  EXPECT_EQ(outputText(), "JOB;P1;first;E;P2;" + big + "E;END;");
}

TEST_F(PrintRoadTest, ACancelledJobReachesTheDocumentAsCancelled) {
  Document* doc = nullptr;
  ASSERT_EQ(DocCreate(&doc, &dc, 0, 0), 0);
  ASSERT_EQ(DocRegisterPage(doc, &dc, new RoadPage(&page, "first;")), 0);
  // The job is cancelled from the spooler's side between the two pages; the document is not told
  // directly.
  ASSERT_TRUE(SetJobW(printer, jobId, 0, nullptr, JOB_CONTROL_CANCEL));
  std::string big(20000, 'y');  // goes to the port at once and meets the cancel
  // The cancel shows as -6 when the page is registered, not later at completion. The document must
  // still be aborted and destroyed after that.
  EXPECT_EQ(DocRegisterPage(doc, &dc, new RoadPage(&page, big)), -6);
  EXPECT_EQ(DocAbortDocument(doc, &dc, 2, 1), 0);
  EXPECT_EQ(DocDestroy(doc), 0);
  // The printer's job ended; a new one opens.
  ASSERT_EQ(DocCreate(&doc, &dc, 0, 0), 0);
  EXPECT_EQ(DocAbortDocument(doc, &dc, 2, 1), 0);
  EXPECT_EQ(DocDestroy(doc), 0);
  // The job was cancelled, so it is closed by an abort and not by EndDocPrinter.
  AbortPrinter(printer);
}

// The context is created with just a printer name and a port. Finding its virtual printer under
// the model RV320 therefore shows that the model was taken from the printer's stored data.
TEST_F(PrintRoadTest, AnInstalledPrinterNamesItsModelAndCapabilityFile) {
  vel::core::setCapabilitiesFactory(nullptr);  // the per-printer accessor's
  WCHAR name[] = u"Office RV";
  WCHAR port[] = u"FILE:";
  WCHAR driver[] = u"vel";
  PRINTER_INFO_2W info{};
  info.pPrinterName = name;
  info.pPortName = port;
  info.pDriverName = driver;
  HANDLE added = AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&info));
  ASSERT_NE(added, nullptr);
  auto setString = [&](const WCHAR* value, const std::u16string& text) {
    // The size is in bytes and includes the terminating null: RV320 takes (5 + 1) * 2 = 12.
    ASSERT_EQ(SetPrinterDataW(added, value, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                              DWORD((text.size() + 1) * sizeof(WCHAR))),
              0u);
  };
  setString(u"QMCFileName", u"velrv320.qmc");
  setString(u"Printer Model Name", u"RV320");
  // The values are written and the handle closed before DCCreate, which has to find them there.
  ClosePrinter(added);

  DeviceContext office{};
  DCCreateInfo create = vptest::letterCreateInfo();
  PUBLICPAGEDATA first{};
  ASSERT_EQ(DCCreate(1, 1, &office, u"Office RV", u"FILE:", nullptr, &create, &first, 1, 0), 0);
  VirtualPrinter* vp = nullptr;
  ASSERT_EQ(VPFindPointer(u"FILE:", u"RV320", &vp), 0);
  // The same object and not a second one: the registry keys by port and model, here FILE|RV320,
  // and leaves the printer name out.
  EXPECT_EQ(vp, office.Printer);
  EXPECT_EQ(VPDestroy(vp), 0);  // the finder's reference
  DWORD index = 0;
  ASSERT_EQ(office.Capabilities->GetPrinterIndex(&index), 0);
  EXPECT_EQ(index, 22u);  // the RV320's
  EXPECT_EQ(DCDestroy(&office, 1), 0);
}
