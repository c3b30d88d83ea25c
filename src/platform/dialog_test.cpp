// Tests of dialogs, controls and the scripted responder, driven from the
// sample template of data/resources/sample_dialog.rc that the test program
// carries; and the snapshot of a dialog as a PNG.
#include "platform/dialogs.h"

#include "platform/message_box.h"
#include "platform/module.h"
#include "sample_dialog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs real dialogs through scripts and checks what their procedures observed. One dialog
// procedure, sampleProc, serves most tests: it fills the controls when the dialog opens, counts
// notifications, and reads everything back into a Seen on OK. Modal tests queue a script before
// opening the dialog, because the call blocks until the script or the default dismissal ends it.
// Modeless tests call the controls directly and destroy the window themselves. The fixture clears
// scripts and history, which are shared by the whole process, so that one test's leftovers cannot
// answer another's dialogs.
extern char** environ;

namespace {

using vel::platform::DialogScript;

// What the sample dialog's procedure saw and read back on OK.
struct Seen {
  std::u16string name;
  int radio = -1; // checked button of the quality group
  // Stays -1 when nothing is selected, and mediaText then stays empty.
  int media = -1;
  std::u16string mediaText;
  UINT collate = 0;
  UINT copies = 0;
  BOOL copiesOk = FALSE;
  int slider = -1;
  int selChanges = 0;
  // Includes the change made while the dialog is being filled, not just the script's.
  int nameChanges = 0;
  int drawItems = 0;
  int ctlColors = 0;
  std::vector<int> groupOrder;
  LPARAM initParam = 0;
  // Message and wParam of each private message received, in order of arrival.
  std::vector<std::pair<UINT, WPARAM>> posted;
};

// The pointer to Seen is null until WM_INITDIALOG has stored it. Messages that can arrive earlier,
// such as the colour requests, must test it before use.
INT_PTR CALLBACK sampleProc(HWND dlg, UINT msg, WPARAM wParam, LPARAM lParam) {
  Seen* seen = reinterpret_cast<Seen*>(GetWindowLongPtrW(dlg, DWLP_USER));
  switch (msg) {
  case WM_INITDIALOG: {
    // Stored before the controls are filled: setting the name below sends EN_CHANGE back into this
    // procedure, which then counts it through the stored pointer.
    SetWindowLongPtrW(dlg, DWLP_USER, lParam);
    seen = reinterpret_cast<Seen*>(lParam);
    seen->initParam = lParam;
    WCHAR text[64];
    for (UINT id : {IDS_MEDIA_PLAIN, IDS_MEDIA_GLOSSY, IDS_MEDIA_TRANSPARENCY}) {
      LoadStringW(nullptr, id, text, 64);
      SendDlgItemMessageW(dlg, IDC_MEDIA, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
    }
    // Selects the first string from the program. This must not count as a user's choice, so
    // selChanges is expected to stay at 0.
    SendDlgItemMessageW(dlg, IDC_MEDIA, CB_SETCURSEL, 0, 0);
    SetDlgItemTextW(dlg, IDC_NAME, u"Untitled");
    CheckRadioButton(dlg, IDC_NORMAL, IDC_DRAFT, IDC_NORMAL);
    // The up-down takes its upper limit in the low word and its lower limit in the high word, so
    // the range is 1 to 50.
    SendDlgItemMessageW(dlg, IDC_COPIES_SPIN, UDM_SETRANGE, 0, MAKELPARAM(50, 1));
    SendDlgItemMessageW(dlg, IDC_COPIES_SPIN, UDM_SETPOS, 0, MAKELPARAM(1, 0));
    // The trackbar takes them the other way round, minimum in the low word, so the range is 0 to
    // 4.
    SendDlgItemMessageW(dlg, IDC_SLIDER, TBM_SETRANGE, TRUE, MAKELPARAM(0, 4));
    SendDlgItemMessageW(dlg, IDC_SLIDER, TBM_SETPOS, TRUE, 2);
    // The item helper test relies on this 40 as the previous position.
    SendDlgItemMessageW(dlg, IDC_PROGRESS, PBM_SETPOS, 40, 0);
    return TRUE;
  }
  case WM_COMMAND:
    if (LOWORD(wParam) == IDC_MEDIA && HIWORD(wParam) == CBN_SELCHANGE) {
      ++seen->selChanges;
    } else if (LOWORD(wParam) == IDC_NAME && HIWORD(wParam) == EN_CHANGE) {
      ++seen->nameChanges;
    } else if (LOWORD(wParam) == IDOK) {
      WCHAR buf[64];
      GetDlgItemTextW(dlg, IDC_NAME, buf, 64);
      seen->name = buf;
      // Goes through the whole group and keeps the last checked button; radio stays -1 if none is
      // checked.
      for (int id : {IDC_PRESENTATION, IDC_NORMAL, IDC_DRAFT}) {
        if (IsDlgButtonChecked(dlg, id) == BST_CHECKED) {
          seen->radio = id;
        }
      }
      seen->media = static_cast<int>(SendDlgItemMessageW(dlg, IDC_MEDIA, CB_GETCURSEL, 0, 0));
      // With no selection the index is negative, and there is no string to fetch.
      if (seen->media >= 0) {
        SendDlgItemMessageW(dlg, IDC_MEDIA, CB_GETLBTEXT, static_cast<WPARAM>(seen->media),
                            reinterpret_cast<LPARAM>(buf));
        seen->mediaText = buf;
      }
      seen->collate = IsDlgButtonChecked(dlg, IDC_COLLATE);
      // Read as unsigned; copiesOk tells a real number from a text that could not be parsed.
      seen->copies = GetDlgItemInt(dlg, IDC_COPIES, &seen->copiesOk, FALSE);
      seen->slider = static_cast<int>(SendDlgItemMessageW(dlg, IDC_SLIDER, TBM_GETPOS, 0, 0));
      EndDialog(dlg, IDOK);
    } else if (LOWORD(wParam) == IDCANCEL) {
      EndDialog(dlg, IDCANCEL);
    }
    return TRUE;
  case WM_DRAWITEM: {
    auto* di = reinterpret_cast<DRAWITEMSTRUCT*>(lParam);
    if (di->CtlID == IDC_DRAWN) {
      ++seen->drawItems;
      // A solid red fill gives the snapshot test one known pixel colour to look for.
      HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
      FillRect(di->hDC, &di->rcItem, red);
      DeleteObject(red);
    }
    return TRUE;
  }
  case WM_CTLCOLORSTATIC:
    if (seen) {
      ++seen->ctlColors;
    }
    // Answers no brush, so the request is counted while the default colours stay in use.
    return FALSE;
  default:
    // The range for messages from the other process. It starts at WM_USER + 100, the message the
    // child posts.
    if (msg >= WM_USER + 100 && msg < WM_USER + 200 && seen) {
      seen->posted.emplace_back(msg, wParam);
      return TRUE;
    }
    return FALSE;
  }
}

class Dialogs : public testing::Test {
protected:
  // A script that an earlier test left unused could match this test's dialog, and old records
  // would shift the history indexes. The beep list is not reset here.
  void SetUp() override {
    vel::platform::clearDialogScripts();
    vel::platform::clearDialogHistory();
  }
  void TearDown() override { vel::platform::clearDialogScripts(); }
};

// Plays one step of nearly every kind against the sample dialog, then compares what the procedure
// read back on OK. The spin of 80 starts from 1 and would reach 81, so the expected 50 shows the
// upper limit at work.
TEST_F(Dialogs, ModalDialogDrivenByItsScript) {
  Seen seen;
  std::vector<int> order;
  vel::platform::addDialogScript(DialogScript::forTemplate(IDD_SAMPLE)
                                     .setText(IDC_NAME, u"Report.doc")
                                     .click(IDC_DRAFT)
                                     .choose(IDC_MEDIA, 2)
                                     .check(IDC_COLLATE)
                                     .spin(IDC_COPIES_SPIN, 80)
                                     .slide(IDC_SLIDER, 3)
                                     .run([&](HWND dlg) {
                                       // The radio group in template order, wrapping.
                                       HWND h = GetDlgItem(dlg, IDC_PRESENTATION);
                                       // Four moves over three radio buttons, so the fourth entry
                                       // shows the wrap to the first.
                                       for (int i = 0; i < 4; ++i) {
                                         order.push_back(GetDlgCtrlID(h));
                                         h = GetNextDlgGroupItem(dlg, h, FALSE);
                                       }
                                     })
                                     .ok());
  const INT_PTR result = DialogBoxParamW(nullptr, MAKEINTRESOURCEW(IDD_SAMPLE), 0, sampleProc,
                                         reinterpret_cast<LPARAM>(&seen));
  EXPECT_EQ(result, IDOK);
  EXPECT_EQ(seen.initParam, reinterpret_cast<LPARAM>(&seen)) << "WM_INITDIALOG carries lParam";
  EXPECT_EQ(seen.name, u"Report.doc");
  EXPECT_EQ(seen.radio, IDC_DRAFT) << "the auto radio button unchecked the others";
  EXPECT_EQ(order, (std::vector<int>{IDC_PRESENTATION, IDC_NORMAL, IDC_DRAFT, IDC_PRESENTATION}));
  EXPECT_EQ(seen.media, 2);
  EXPECT_EQ(seen.mediaText, u"Transparency \"film\"");
  EXPECT_EQ(seen.selChanges, 1) << "CB_SETCURSEL from the program does not notify; the user's choice does";
  // At least two: one from filling in the name at the start, one from the script's text.
  EXPECT_GE(seen.nameChanges, 2);
  EXPECT_EQ(seen.collate, static_cast<UINT>(BST_CHECKED));
  EXPECT_TRUE(seen.copiesOk);
  EXPECT_EQ(seen.copies, 50u) << "the up-down stops at the top of its range";
  EXPECT_EQ(seen.slider, 3);
  // The dialog leaves one record, made when it was shown and given its result when it ended.
  const auto history = vel::platform::dialogHistory();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].templateId, IDD_SAMPLE);
  EXPECT_EQ(history[0].caption, u"Sample settings");
  EXPECT_EQ(history[0].result, IDOK);
  EXPECT_TRUE(history[0].scripted);
}

// Ends with 77 rather than IDOK, so a result of 77 can only have come from this procedure's own OK
// branch. Answering TRUE to WM_CLOSE and to a Cancel command without ending the dialog is what
// makes it refuse.
INT_PTR CALLBACK stubbornProc(HWND dlg, UINT msg, WPARAM wParam, LPARAM) {
  // Refuses every way of closing, like a choice dialog with nothing chosen.
  if (msg == WM_COMMAND && LOWORD(wParam) == IDOK) {
    EndDialog(dlg, 77);
  }
  return msg == WM_COMMAND || msg == WM_CLOSE || msg == WM_INITDIALOG;
}

// Runs the small dialog once per row, changing how it is driven and which procedure it has. The
// refusing dialog goes through both stages of the default dismissal: the close request is ignored,
// then the dialog is ended with IDCANCEL.
TEST_F(Dialogs, KeysAndTheDefaultsOfUnscriptedDialogs) {
  struct Case {
    const char* name;
    // Empty means the dialog is opened with no script at all.
    std::optional<DialogScript> script;
    DLGPROC proc;
    INT_PTR expected;
  };
  const Case cases[] = {
      {"Enter presses the default button", DialogScript::forTemplate(IDD_SMALL).key(VK_RETURN), sampleProc, IDOK},
      {"Escape is Cancel", DialogScript::forTemplate(IDD_SMALL).key(VK_ESCAPE), sampleProc, IDCANCEL},
      {"the close box is Cancel", DialogScript::forTemplate(IDD_SMALL).close(), sampleProc, IDCANCEL},
      {"unscripted: dismissed like a user closing it", std::nullopt, sampleProc, IDCANCEL},
      {"a dialog that refuses to close is ended", std::nullopt, stubbornProc, IDCANCEL},
      {"a script matched by caption", DialogScript::forCaption(u"Printer message").ok(), stubbornProc, 77},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A script left unused by a failing row would otherwise drive the next row's dialog.
    vel::platform::clearDialogScripts();
    if (c.script) {
      vel::platform::addDialogScript(*c.script);
    }
    Seen seen;
    EXPECT_EQ(DialogBoxParamW(nullptr, MAKEINTRESOURCEW(IDD_SMALL), 0, c.proc,
                              reinterpret_cast<LPARAM>(&seen)),
              c.expected);
  }
  EXPECT_EQ(DialogBoxParamW(nullptr, MAKEINTRESOURCEW(999), 0, sampleProc, 0), -1)
      << "a missing template";
}

// First disables two controls from inside the dialog and checks that scripted input leaves them
// alone, then checks that a modal dialog disables its owner for as long as it is open.
TEST_F(Dialogs, DisabledControlsAndParentsIgnoreTheUser) {
  Seen seen;
  vel::platform::addDialogScript(DialogScript::forTemplate(IDD_SAMPLE)
                                     .run([](HWND dlg) {
                                       // These run as the first step, so both controls are already
                                       // disabled when the click and the choice arrive.
                                       EnableWindow(GetDlgItem(dlg, IDC_COLLATE), FALSE);
                                       EnableWindow(GetDlgItem(dlg, IDC_MEDIA), FALSE);
                                     })
                                     .click(IDC_COLLATE)
                                     .choose(IDC_MEDIA, 1)
                                     .ok());
  ASSERT_EQ(DialogBoxParamW(nullptr, MAKEINTRESOURCEW(IDD_SAMPLE), 0, sampleProc,
                            reinterpret_cast<LPARAM>(&seen)),
            IDOK);
  EXPECT_EQ(seen.collate, 0u);
  // Still the first entry, as selected while the dialog was being filled.
  EXPECT_EQ(seen.media, 0);
  EXPECT_EQ(seen.selChanges, 0);

  // A modal dialog disables its owner, which blocks the owner's controls.
  HWND owner = CreateDialogParamW(nullptr, MAKEINTRESOURCEW(IDD_SMALL), 0, sampleProc,
                                  reinterpret_cast<LPARAM>(&seen));
  ASSERT_NE(owner, 0u);
  bool ownerEnabled = true;
  // Bound to the sample template. The owner is modeless, so the default dismissal leaves it open
  // while this one runs.
  vel::platform::addDialogScript(DialogScript::forTemplate(IDD_SAMPLE)
                                     .run([&](HWND) { ownerEnabled = IsWindowEnabled(owner); })
                                     .cancel());
  Seen inner;
  EXPECT_EQ(DialogBoxParamW(nullptr, MAKEINTRESOURCEW(IDD_SAMPLE), owner, sampleProc,
                            reinterpret_cast<LPARAM>(&inner)),
            IDCANCEL);
  // Written by the script while the inner dialog was open; it starts as true, so a script that
  // never ran would fail here.
  EXPECT_FALSE(ownerEnabled);
  EXPECT_TRUE(IsWindowEnabled(owner)) << "enabled again afterwards";
  DestroyWindow(owner);
}

// Drives the item functions and control messages on a modeless dialog. No message loop is needed,
// as the calls act on the controls directly.
TEST_F(Dialogs, ItemHelpersAndControlMessages) {
  Seen seen;
  HWND dlg = CreateDialogParamW(nullptr, MAKEINTRESOURCEW(IDD_SAMPLE), 0, sampleProc,
                                reinterpret_cast<LPARAM>(&seen));
  ASSERT_NE(dlg, 0u);
  // Dialog units: the template's 230 x 160 scaled by the font's base units.
  RECT r{0, 0, 230, 160};
  // Horizontal units are quarters of the base width and vertical ones eighths of the base height.
  // With a base of 6 by 13, 230 by 160 units become 345 by 260 pixels.
  MapDialogRect(dlg, &r);
  RECT client{};
  GetClientRect(dlg, &client);
  EXPECT_EQ(client.right, r.right);
  EXPECT_EQ(client.bottom, r.bottom);

  struct IntCase {
    const char16_t* text;
    BOOL isSigned;
    UINT value;
    BOOL ok;
  };
  // Spaces around a number are accepted, letters after it are not. A minus sign needs the signed
  // form, and 4294967296 is one more than 32 bits can hold. Failed cases expect the value 0 as
  // well as FALSE.
  const IntCase ints[] = {{u"42", FALSE, 42, TRUE},      {u" 7 ", FALSE, 7, TRUE},
                          {u"-5", TRUE, static_cast<UINT>(-5), TRUE}, {u"-5", FALSE, 0, FALSE},
                          {u"12a", FALSE, 0, FALSE},     {u"4294967296", FALSE, 0, FALSE},
                          {u"", FALSE, 0, FALSE}};
  for (const auto& c : ints) {
    SCOPED_TRACE(std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)));
    SetDlgItemTextW(dlg, IDC_COPIES, c.text);
    // Neither TRUE nor FALSE, so the check below also shows that the call wrote the flag.
    BOOL ok = 2;
    EXPECT_EQ(GetDlgItemInt(dlg, IDC_COPIES, &ok, c.isSigned), c.value);
    EXPECT_EQ(ok, c.ok);
  }
  // Written to the edit alone; the next check shows the up-down taking its position from that
  // text. The zero high word means the read succeeded.
  SetDlgItemInt(dlg, IDC_COPIES, 12, FALSE);
  EXPECT_EQ(SendDlgItemMessageW(dlg, IDC_COPIES_SPIN, UDM_GETPOS, 0, 0), MAKELONG(12, 0))
      << "the up-down reads its buddy";

  HWND combo = GetDlgItem(dlg, IDC_MEDIA);
  EXPECT_EQ(SendMessageW(combo, CB_GETCOUNT, 0, 0), 3);
  // Removes the selected first string and answers the number left. The other two move up, so the
  // glossy paper is at index 0 from here on.
  EXPECT_EQ(SendMessageW(combo, CB_DELETESTRING, 0, 0), 2);
  EXPECT_EQ(SendMessageW(combo, CB_GETCURSEL, 0, 0), CB_ERR) << "the selected item went";
  // The whole string must match but its case need not. Starting from -1 searches from the first
  // item.
  EXPECT_EQ(SendMessageW(combo, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                         reinterpret_cast<LPARAM>(u"glossy PAPER")),
            0);
  // Index 5 is beyond the two remaining strings, so the selection is refused.
  EXPECT_EQ(SendMessageW(combo, CB_SETCURSEL, 5, 0), CB_ERR);
  EXPECT_EQ(SendMessageW(combo, CB_SETCURSEL, 1, 0), 1);
  WCHAR text[64];
  // The selected text is Transparency "film": 12 letters, a space and 6 characters with the quotes
  // make 19.
  EXPECT_EQ(GetWindowTextW(combo, text, 64), 19) << "a drop list's text is its selection";

  CheckDlgButton(dlg, IDC_COLLATE, BST_CHECKED);
  EXPECT_EQ(IsDlgButtonChecked(dlg, IDC_COLLATE), static_cast<UINT>(BST_CHECKED));
  // The range covers just these two buttons; checking the second must clear the first.
  CheckRadioButton(dlg, IDC_NORMAL, IDC_DRAFT, IDC_DRAFT);
  EXPECT_EQ(IsDlgButtonChecked(dlg, IDC_NORMAL), 0u);
  EXPECT_EQ(IsDlgButtonChecked(dlg, IDC_DRAFT), static_cast<UINT>(BST_CHECKED));
  EXPECT_EQ(LOWORD(SendMessageW(dlg, DM_GETDEFID, 0, 0)), IDOK);

  HWND progress = GetDlgItem(dlg, IDC_PROGRESS);
  // Setting a position answers the previous one, here the 40 given when the dialog was filled.
  EXPECT_EQ(SendMessageW(progress, PBM_SETPOS, 150, 0), 40);
  EXPECT_EQ(SendMessageW(progress, PBM_GETPOS, 0, 0), 100) << "clamped to the range";
  DestroyWindow(dlg);
  EXPECT_FALSE(IsWindow(dlg));
}

// The child half of the cross-process test: run by the test program itself.
TEST(DialogsChild, PostsToTheDialogNamedByTheParent) {
  // Unset in an ordinary run, where the test skips itself. The parent sets it to the dialog's
  // handle in decimal.
  const char* target = std::getenv("VEL_DIALOG_TEST_TARGET");
  if (target == nullptr) {
    GTEST_SKIP() << "runs only as the child of ModelessDialogGetsMessagesFromAnotherProcess";
  }
  const HWND dlg = static_cast<HWND>(std::strtoul(target, nullptr, 10));
  ASSERT_TRUE(IsWindow(dlg));
  // Counting from 1 lets the parent check both that all three arrived and their order.
  for (WPARAM i = 1; i <= 3; ++i) {
    ASSERT_TRUE(PostMessageW(dlg, WM_USER + 100, i, 0));
  }
}

// Opens a dialog here, starts this same program again as a child that posts three messages to it,
// and pumps messages until they have arrived. It shows that a window handle can be used from a
// second process.
TEST_F(Dialogs, ModelessDialogGetsMessagesFromAnotherProcess) {
  Seen seen;
  HWND dlg = CreateDialogParamW(nullptr, MAKEINTRESOURCEW(IDD_SMALL), 0, sampleProc,
                                reinterpret_cast<LPARAM>(&seen));
  ASSERT_NE(dlg, 0u);
  const std::string target = "VEL_DIALOG_TEST_TARGET=" + std::to_string(dlg);
  std::vector<std::string> env;
  // Copies the parent's environment so that the child gets it along with the additions.
  for (char** e = environ; *e; ++e) {
    env.emplace_back(*e);
  }
  env.push_back(target);
  env.push_back("VEL_TEST_INHERIT_ROOT=1");
  // Pointers into the strings are taken only after the last string is added, since growing the
  // vector can move them. The env vector must stay alive until the spawn.
  std::vector<char*> envp;
  for (auto& e : env) {
    envp.push_back(e.data());
  }
  // posix_spawn finds the end of the list by this null pointer, as it does for argv.
  envp.push_back(nullptr);
  // The path of the running test program, so the child is the same build.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // Limits the child to the one posting test; without it the child would run the whole suite.
  std::string filter = "--gtest_filter=DialogsChild.PostsToTheDialogNamedByTheParent";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);

  // The caller's loop routes the dialog's messages through IsDialogMessage.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  MSG msg{};
  // Ends as soon as three messages are in. The deadline keeps a lost message from hanging the
  // test; the size check after the loop reports it instead.
  while (seen.posted.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    if (PeekMessageW(&msg, 0, 0, 0, PM_REMOVE)) {
      // A message that IsDialogMessageW has handled must not be dispatched as well, or it would be
      // processed twice.
      if (!IsDialogMessageW(dlg, &msg)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  int status = 0;
  // Collects the child and its exit status; a failed assertion in the child shows up as a nonzero
  // code.
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Must hold before the loop below indexes three entries.
  ASSERT_EQ(seen.posted.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen.posted[i].first, static_cast<UINT>(WM_USER + 100));
    EXPECT_EQ(seen.posted[i].second, i + 1) << "in order";
  }
  DestroyWindow(dlg);
}

// Opens the sample dialog from a template found in a loaded library rather than in the program.
// The script still matches by template id although the call receives only a pointer to the
// template.
TEST_F(Dialogs, ALibraryGivesTheTemplateAndTheImages) {
  HMODULE lib = LoadLibraryW(u"velressample.DLL");
  ASSERT_NE(lib, nullptr);
  HBITMAP shown = nullptr;
  vel::platform::addDialogScript(
      DialogScript::forTemplate(IDD_SAMPLE)
          .run([&](HWND dlg) {
            // Read while the dialog is open, since the picture control is gone once the call
            // returns. Afterwards the handle is only compared with null.
            shown = reinterpret_cast<HBITMAP>(SendDlgItemMessageW(dlg, IDC_PICTURE, STM_GETIMAGE, IMAGE_BITMAP, 0));
          })
          .ok());
  // The template reached through LoadResource, as the message monitor does.
  HRSRC r = FindResourceW(lib, MAKEINTRESOURCEW(IDD_SAMPLE), RT_DIALOG);
  // The pointer refers to the library's resource, so the library has to stay loaded until the
  // dialog has closed.
  auto* t = static_cast<LPCDLGTEMPLATEW>(LockResource(LoadResource(lib, r)));
  Seen seen;
  EXPECT_EQ(DialogBoxIndirectParamW(lib, t, 0, sampleProc, reinterpret_cast<LPARAM>(&seen)), IDOK)
      << "the script found the template by its id";
  EXPECT_NE(shown, nullptr) << "the bitmap came from the library";
  FreeLibrary(lib);
}

// Covers boxes answered by a script, by default, from inside another dialog's step, and by a
// script that inspects the box. The captions keep the parts apart: the script for "Confirm" stays
// active to the end of the test but fits neither "Pens" nor "Unscripted".
TEST_F(Dialogs, MessageBoxesGoThroughTheSameScripts) {
  // Matches a part of the text and leaves the caption out, so a box with another caption would
  // match too.
  vel::platform::addDialogScript(DialogScript::forMessageBox(u"out of paper").reply(IDRETRY));
  EXPECT_EQ(MessageBoxW(0, u"The printer is out of paper.", u"Status", MB_RETRYCANCEL), IDRETRY);
  EXPECT_EQ(MessageBoxW(0, u"The printer is out of paper.", u"Status", MB_RETRYCANCEL), IDCANCEL)
      << "used once; then the default answer";
  // A box raised inside a dialog's handler while a script drives it.
  vel::platform::addDialogScript(DialogScript::forMessageBox(u"", u"Confirm").always().reply(IDOK));
  int answer = 0;
  vel::platform::addDialogScript(
      DialogScript::forTemplate(IDD_SMALL)
          .run([&](HWND dlg) { answer = MessageBoxW(dlg, u"Sure?", u"Confirm", MB_OKCANCEL); })
          .cancel());
  Seen seen;
  EXPECT_EQ(DialogBoxParamW(nullptr, MAKEINTRESOURCEW(IDD_SMALL), 0, sampleProc,
                            reinterpret_cast<LPARAM>(&seen)),
            IDCANCEL);
  EXPECT_EQ(answer, IDOK);
  // A box is a dialog: its script's steps run in it, and it can be looked at.
  vel::platform::Image seenBox;
  std::u16string textShown;
  vel::platform::addDialogScript(DialogScript::forMessageBox(u"Replace the cartridge")
                                     .run([&](HWND box) {
                                       // Has to happen in a step, while the box is on screen; once
                                       // MessageBoxW returns there is no window left to capture.
                                       seenBox = vel::platform::captureWindow(box);
                                       // Optional: with the variable set, the picture is also kept
                                       // in that directory for a person to look at.
                                       if (const char* keep = std::getenv("VEL_SNAPSHOT_DIR")) {
                                         vel::platform::writePng(seenBox, std::filesystem::path(keep) / "message_box.png");
                                       }
                                       WCHAR t[128];
                                       // 0xFFFF is the id that boxTemplate gives to the text item.
                                       GetDlgItemTextW(box, 0xFFFF, t, 128);
                                       textShown = t;
                                     })
                                     .reply(IDNO));
  // The reply is pressed after the inspecting step, so the box was open while it was captured.
  EXPECT_EQ(MessageBoxW(0, u"Replace the cartridge now?", u"Pens", MB_YESNO | MB_ICONQUESTION), IDNO);
  EXPECT_EQ(textShown, u"Replace the cartridge now?");
  EXPECT_GT(seenBox.width, 100);
  struct Unscripted {
    UINT type;
    int answer;
  };
  // No script fits these boxes, so they show the default answer for each type. It is not always
  // the first button: Yes/No gives No.
  for (const auto& u : {Unscripted{MB_OK, IDOK}, Unscripted{MB_YESNO, IDNO},
                        Unscripted{MB_ABORTRETRYIGNORE, IDABORT}, Unscripted{MB_YESNOCANCEL, IDCANCEL}}) {
    EXPECT_EQ(MessageBoxW(0, u"Plain", u"Unscripted", u.type), u.answer) << u.type;
  }
  const auto h = vel::platform::dialogHistory();
  ASSERT_GE(h.size(), 3u);
  // The first record is the paper box, as nothing else had been shown since the fixture cleared
  // the history.
  EXPECT_TRUE(h[0].messageBox);
  EXPECT_EQ(h[0].result, IDRETRY);
  EXPECT_TRUE(MessageBeep(MB_ICONEXCLAMATION));
  EXPECT_EQ(vel::platform::beepHistory().back(), static_cast<UINT>(MB_ICONEXCLAMATION));
}

// Counts the pixels that differ from the background. The rectangle is clipped to the image, and
// its right and bottom edges are left out, so one that lies outside counts 0.
int inkIn(const vel::platform::Image& img, RECT r, uint32_t background) {
  int n = 0;
  for (int y = std::max<LONG>(0, r.top); y < std::min<LONG>(img.height, r.bottom); ++y) {
    for (int x = std::max<LONG>(0, r.left); x < std::min<LONG>(img.width, r.right); ++x) {
      n += img.at(x, y) != background;
    }
  }
  return n;
}

// Saves a picture of the sample dialog, reads it back from disk and checks it by counting pixels
// and sampling a few colours. The limits are low, so the exact shapes of the letters do not
// matter.
TEST_F(Dialogs, SnapshotOfTheSampleDialogIsAReadablePng) {
  Seen seen;
  HWND dlg = CreateDialogParamW(nullptr, MAKEINTRESOURCEW(IDD_SAMPLE), 0, sampleProc,
                                reinterpret_cast<LPARAM>(&seen));
  ASSERT_NE(dlg, 0u);
  // VEL_ROOT has to be set in the environment; the picture is written there.
  const auto path = std::filesystem::path(std::getenv("VEL_ROOT")) / "sample_dialog.png";
  ASSERT_TRUE(vel::platform::snapshotWindow(dlg, path));
  if (const char* keep = std::getenv("VEL_SNAPSHOT_DIR")) {
    // Overwriting lets repeated runs keep their picture in the same directory.
    std::filesystem::copy_file(path, std::filesystem::path(keep) / "sample_dialog.png",
                               std::filesystem::copy_options::overwrite_existing);
  }
  const auto img = vel::platform::readPng(path);
  RECT wr{};
  GetWindowRect(dlg, &wr);
  // The picture adds a frame of 3 pixels on each side and a caption bar on top. With a bar of 18,
  // a window of 345 by 260 becomes 351 by 284.
  const int border = 3, bar = GetSystemMetrics(SM_CYCAPTION);
  ASSERT_EQ(img.width, wr.right - wr.left + 2 * border);
  ASSERT_EQ(img.height, wr.bottom - wr.top + 2 * border + bar);

  // Shifts a control's rectangle by the same frame and caption bar that the size checks allow for.
  auto controlRect = [&](int id) {
    RECT r{};
    GetWindowRect(GetDlgItem(dlg, id), &r);
    OffsetRect(&r, border, border + bar);
    return r;
  };
  const uint32_t face = 0xC0C0C0;
  // Texts are drawn: the OK button's label, the caption, the edit's text.
  RECT ok = controlRect(IDOK);
  // Pulls the edges in by 3 pixels to leave out the button's border, so that the count is about
  // the label.
  InflateRect(&ok, -3, -3);
  EXPECT_GT(inkIn(img, ok, face), 15);
  EXPECT_GT(inkIn(img, RECT{border + 4, border, border + 120, border + bar - 1}, 0x000080), 30)
      << "the caption's title";
  RECT edit = controlRect(IDC_NAME);
  // Inset for the same reason; what differs from white inside is the text.
  InflateRect(&edit, -3, -3);
  EXPECT_GT(inkIn(img, edit, 0xFFFFFF), 15) << "\"Untitled\"";
  // The owner-drawn control was painted by its parent, the bitmap by its static.
  const RECT drawn = controlRect(IDC_DRAWN);
  // The middle pixel carries the red that sampleProc fills in for WM_DRAWITEM.
  EXPECT_EQ(img.at((drawn.left + drawn.right) / 2, (drawn.top + drawn.bottom) / 2), 0xFF0000u);
  EXPECT_GE(seen.drawItems, 1);
  const RECT picture = controlRect(IDC_PICTURE);
  EXPECT_EQ(img.at(picture.left, picture.top), 0xFF0000u) << "the bitmap's red corner";
  EXPECT_GT(seen.ctlColors, 0) << "controls asked their parent for colours";
  DestroyWindow(dlg);
}

} // namespace
