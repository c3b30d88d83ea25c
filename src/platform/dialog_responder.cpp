// The scripted responder: scripts that answer dialogs and message boxes,
// the default dismissal of unscripted modal dialogs, and the records of what
// was shown.
#include "dialog_internal.h"

#include "platform/message_box.h"

#include <algorithm>
#include <deque>
#include <mutex>

namespace vel::platform {

namespace {

// Pairs scripts with the dialogs and boxes that appear and plays them one step at a time. A shown
// dialog gets a session holding its own copy of the matching script; the modal loop or the idle
// hook then takes steps from it until they run out or the dialog ends. Message boxes are answered
// first and shown second: the chosen answer becomes the last step of the box's session. Scripts,
// sessions and history sit behind one lock, which is released before a step runs, because a step
// can open further dialogs that come back here.
struct Session {
  DialogScript script;
  bool hasScript = false;
  bool messageBox = false; // recorded by the box itself
  size_t next = 0;
  DWORD thread = 0;
  bool modal = false;
  size_t record = 0; // index into the history
};

constexpr size_t kHistory = 256;
// Unlike the history, which drops its oldest records, the beep list stops growing when it is full.
constexpr size_t kBeeps = 256;

// The lock covers the other members. It is not recursive, so it must be free whenever a step, a
// handler or another responder is called.
struct Responder {
  std::mutex lock;
  std::vector<DialogScript> scripts;
  std::deque<DialogRecord> history;
  size_t dropped = 0; // records that fell off the front
  std::vector<UINT> beeps;
  // An entry lives from noteDialogShown to noteDialogEnded.
  std::unordered_map<HWND, Session> sessions;
};

// Allocated once and not freed, so windows that close late in the process can still use it.
Responder& responder() {
  static auto* r = new Responder;
  return *r;
}

// An empty needle fits everything, so a box script may leave out its caption or its text.
bool contains(const std::u16string& hay, const std::u16string& needle) {
  return needle.empty() || hay.find(needle) != std::u16string::npos;
}

// Takes the first script that matches and counts one use of it.
std::optional<DialogScript> takeScript(Responder& r, DialogScript::Target target,
                                       std::optional<int> templateId, const std::u16string& caption,
                                       const std::u16string& text) {
  for (auto it = r.scripts.begin(); it != r.scripts.end(); ++it) {
    if (it->target != target) {
      continue;
    }
    bool match;
    if (target == DialogScript::Target::Dialog) {
      // A script with a template id ignores the caption. Without an id the whole caption must be
      // equal, while boxes below need just a part of it.
      match = it->templateId ? (templateId && *templateId == *it->templateId) : it->caption == caption;
    } else {
      match = contains(caption, it->caption) && contains(text, it->text);
    }
    if (!match) {
      continue;
    }
    // Copied first, since the erase below destroys the stored script.
    DialogScript s = *it;
    // A count of 2 goes to 1 and the script stays; the next use takes it to 0 and removes it. The
    // -1 set by always() is not counted down.
    if (it->times > 0 && --it->times == 0) {
      r.scripts.erase(it);
    }
    return s;
  }
  return std::nullopt;
}

// The caller holds the lock. Counting what falls off the front keeps the record numbers held by
// sessions meaningful.
void addRecord(Responder& r, DialogRecord rec) {
  r.history.push_back(std::move(rec));
  while (r.history.size() > kHistory) {
    r.history.pop_front();
    ++r.dropped;
  }
}

// The responder that was installed before ours: it answers the boxes no
// script answers, so installing ours takes nothing away.
MessageBoxResponder& previousResponder() {
  static auto* previous = new MessageBoxResponder;
  return *previous;
}

// Carries a box's steps from runMessageBoxDialog to noteDialogShown on the same thread, so boxes
// opened on two threads at once do not mix.
thread_local std::optional<std::vector<DialogAction>> t_pendingBoxSteps;

int answerBox(const MessageBoxRequest& req) {
  Responder& r = responder();
  std::unique_lock g(r.lock);
  auto script = takeScript(r, DialogScript::Target::MessageBox, std::nullopt, req.caption, req.text);
  // The previous responder and the modal dialog below can lead back into this function, which
  // would block on a held lock.
  g.unlock();
  int chosen = 0;
  // An answer of 0 means the script chose none; it may still supply steps, and the answer then
  // comes from the branches below.
  if (script && script->answer) {
    chosen = script->answer;
  } else if (previousResponder()) {
    chosen = previousResponder()(req);
  } else {
    chosen = defaultMessageBoxAnswer(req.type);
  }
  // The box shows as a dialog, takes the script's steps, then its answer is
  // pressed (a button the box lacks still ends it with that answer).
  std::vector<DialogAction> steps = script ? script->actions : std::vector<DialogAction>{};
  DialogAction press{DialogAction::Kind::Run, 0, 0, {}, [chosen](HWND dlg) {
                       HWND button = GetDlgItem(dlg, chosen);
                       if (button != 0) {
                         SendMessageW(button, BM_CLICK, 0, 0);
                       } else {
                         EndDialog(dlg, chosen);
                       }
                     }};
  steps.push_back(std::move(press));
  int answer = dialogs::runMessageBoxDialog(req, std::move(steps));
  // The dialog could not be made, so the caller gets the chosen answer without a box having been
  // shown.
  if (answer < 0) {
    answer = chosen;
  }
  // A box is recorded after it closes, a dialog when it is shown. A box raised from a dialog
  // therefore comes after that dialog in the history.
  g.lock();
  addRecord(r, DialogRecord{true, std::nullopt, req.caption, req.text, answer, script.has_value()});
  return answer;
}

HWND control(HWND dlg, int id) { return GetDlgItem(dlg, id); }

// Compares class names without regard to ASCII case, by folding both to upper case.
bool isClass(HWND h, const char16_t* name) {
  WCHAR cls[32] = {};
  GetClassNameW(h, cls, 32);
  std::u16string a(cls), b(name);
  auto fold = [](std::u16string s) {
    for (auto& c : s) {
      c = (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
    }
    return s;
  };
  return fold(a) == fold(b);
}

// Runs one step without the lock held. A step whose control is missing does nothing but still
// counts as taken. Most input is sent, so its effect is complete on return; keys are posted so
// that they pass through the message loop.
void perform(HWND dlg, const DialogAction& a) {
  HWND c = a.control ? control(dlg, a.control) : 0;
  switch (a.kind) {
  case DialogAction::Kind::Click:
    if (c != 0 && dialogs::enabledChain(c)) {
      SendMessageW(c, BM_CLICK, 0, 0);
    }
    break;
  case DialogAction::Kind::Check:
    // Clicks only when the state differs from the wanted one, so the control changes and notifies
    // as it would for a user, and a box that is already right is not toggled back.
    if (c != 0 && dialogs::enabledChain(c) &&
        (SendMessageW(c, BM_GETCHECK, 0, 0) == BST_CHECKED) != (a.value != 0)) {
      SendMessageW(c, BM_CLICK, 0, 0);
    }
    break;
  case DialogAction::Kind::SetText:
    if (c != 0 && dialogs::enabledChain(c)) {
      SetWindowTextW(c, a.text.c_str());
    }
    break;
  case DialogAction::Kind::Choose:
    // No enabled test is made here; the tests expect a disabled list to ignore the message.
    if (c != 0) {
      SendMessageW(c, VEL_LIST_USER_SELECT, static_cast<WPARAM>(a.value), 0);
    }
    break;
  case DialogAction::Kind::ChooseText:
    if (c != 0) {
      // Whatever is not a list box is searched as a combo box. The start index of -1 covers the
      // list from its first item, and a negative result means no match.
      const UINT find = isClass(c, u"ListBox") ? LB_FINDSTRINGEXACT : CB_FINDSTRINGEXACT;
      const LRESULT i = SendMessageW(c, find, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(a.text.c_str()));
      if (i >= 0) {
        SendMessageW(c, VEL_LIST_USER_SELECT, static_cast<WPARAM>(i), 0);
      }
    }
    break;
  case DialogAction::Kind::Slide:
    if (c != 0) {
      SendMessageW(c, VEL_TRACKBAR_USER_SLIDE, static_cast<WPARAM>(a.value), 0);
    }
    break;
  case DialogAction::Kind::Spin:
    if (c != 0) {
      SendMessageW(c, VEL_UPDOWN_USER_SPIN, static_cast<WPARAM>(static_cast<intptr_t>(a.value)), 0);
    }
    break;
  case DialogAction::Kind::Key: {
    // The key goes to the focused control if that lies within this dialog, otherwise to the dialog
    // itself.
    HWND focus = GetFocus();
    PostMessageW(focus != 0 && (focus == dlg || IsChild(dlg, focus)) ? focus : dlg, WM_KEYDOWN,
                 static_cast<WPARAM>(a.value), 0);
    break;
  }
  case DialogAction::Kind::Ok:
  case DialogAction::Kind::Cancel: {
    const bool ok = a.kind == DialogAction::Kind::Ok;
    HWND button = control(dlg, ok ? IDOK : IDCANCEL);
    if (button != 0) {
      // A disabled button swallows the step. The key below is used only when the dialog has no
      // such button.
      if (dialogs::enabledChain(button)) {
        SendMessageW(button, BM_CLICK, 0, 0);
      }
    } else {
      PostMessageW(dlg, WM_KEYDOWN, ok ? VK_RETURN : VK_ESCAPE, 0);
    }
    break;
  }
  case DialogAction::Kind::Close: SendMessageW(dlg, WM_SYSCOMMAND, SC_CLOSE, 0); break;
  case DialogAction::Kind::Run:
    if (a.run) {
      a.run(dlg);
    }
    break;
  }
}

// One pending step of a session, taken under the lock and run outside it.
std::optional<DialogAction> nextStep(HWND dlg) {
  Responder& r = responder();
  std::lock_guard g(r.lock);
  auto it = r.sessions.find(dlg);
  if (it == r.sessions.end() || it->second.next >= it->second.script.actions.size()) {
    return std::nullopt;
  }
  // Advances before the step runs, so a step that pumps messages itself cannot be taken a second
  // time.
  return it->second.script.actions[it->second.next++];
}

} // namespace

DialogScript DialogScript::forTemplate(int id) {
  DialogScript s;
  s.templateId = id;
  return s;
}

DialogScript DialogScript::forCaption(std::u16string caption) {
  DialogScript s;
  s.caption = std::move(caption);
  return s;
}

// The text comes first and the caption second; both match as parts of the box's strings.
DialogScript DialogScript::forMessageBox(std::u16string text, std::u16string caption) {
  DialogScript s;
  s.target = Target::MessageBox;
  s.text = std::move(text);
  s.caption = std::move(caption);
  return s;
}

// The parameter list is passed in its own parentheses so that its commas do not split the macro's
// arguments. The rest fills a DialogAction in order: kind, control, value, text, function. For
// example, check(7, true) appends Check, 7, 1 and two empty members.
#define VEL_SCRIPT_STEP(name, params, ...)          \
  DialogScript& DialogScript::name params {         \
    actions.push_back(DialogAction{__VA_ARGS__});   \
    return *this;                                   \
  }
using K = DialogAction::Kind;
VEL_SCRIPT_STEP(click, (int c), K::Click, c, 0, {}, {})
VEL_SCRIPT_STEP(check, (int c, bool on), K::Check, c, on ? 1 : 0, {}, {})
VEL_SCRIPT_STEP(setText, (int c, std::u16string t), K::SetText, c, 0, std::move(t), {})
VEL_SCRIPT_STEP(choose, (int c, int i), K::Choose, c, i, {}, {})
VEL_SCRIPT_STEP(chooseText, (int c, std::u16string t), K::ChooseText, c, 0, std::move(t), {})
VEL_SCRIPT_STEP(slide, (int c, int p), K::Slide, c, p, {}, {})
VEL_SCRIPT_STEP(spin, (int c, int n), K::Spin, c, n, {}, {})
VEL_SCRIPT_STEP(key, (int vk), K::Key, 0, vk, {}, {})
VEL_SCRIPT_STEP(ok, (), K::Ok, 0, 0, {}, {})
VEL_SCRIPT_STEP(cancel, (), K::Cancel, 0, 0, {}, {})
VEL_SCRIPT_STEP(close, (), K::Close, 0, 0, {}, {})
VEL_SCRIPT_STEP(run, (std::function<void(HWND)> fn), K::Run, 0, 0, {}, std::move(fn))
#undef VEL_SCRIPT_STEP

DialogScript& DialogScript::reply(int buttonId) {
  answer = buttonId;
  return *this;
}

DialogScript& DialogScript::always() {
  times = -1;
  return *this;
}

void addDialogScript(DialogScript script) {
  dialogs::installResponder();
  Responder& r = responder();
  std::lock_guard g(r.lock);
  r.scripts.push_back(std::move(script));
}

// Dialogs already open keep going, because their sessions hold copies.
void clearDialogScripts() {
  Responder& r = responder();
  std::lock_guard g(r.lock);
  r.scripts.clear();
}

std::vector<DialogRecord> dialogHistory() {
  Responder& r = responder();
  std::lock_guard g(r.lock);
  return std::vector<DialogRecord>(r.history.begin(), r.history.end());
}

void clearDialogHistory() {
  Responder& r = responder();
  std::lock_guard g(r.lock);
  // Moves the base past the cleared records. A session holding record 2 of 3 then finds dropped at
  // 3 and writes no result into a later record.
  r.dropped += r.history.size();
  r.history.clear();
}

std::vector<UINT> beepHistory() {
  Responder& r = responder();
  std::lock_guard g(r.lock);
  return r.beeps;
}

namespace dialogs {

void installResponder() {
  static std::once_flag once;
  // Installing twice would make answerBox its own previous responder, and a box without a scripted
  // answer would recurse without end.
  std::call_once(once, [] {
    previousResponder() = setMessageBoxResponder(answerBox);
    addIdleHook([](DWORD thread) {
      // Modeless dialogs of this thread with steps left take one step.
      std::vector<HWND> ready;
      {
        Responder& r = responder();
        std::lock_guard g(r.lock);
        // Windows are collected under the lock and driven after it is released, since a step may
        // add or remove sessions. Modal dialogs are left to respondToIdleDialog.
        for (const auto& [hwnd, s] : r.sessions) {
          if (!s.modal && s.thread == thread && s.next < s.script.actions.size()) {
            ready.push_back(hwnd);
          }
        }
      }
      for (HWND dlg : ready) {
        // An earlier message may have used up the steps or destroyed the window, so both are
        // checked again. One performed step ends the call.
        if (auto step = nextStep(dlg); step && IsWindow(dlg)) {
          perform(dlg, *step);
          return true;
        }
      }
      return false;
    });
  });
}

void setPendingBoxSteps(std::vector<DialogAction> steps) {
  if (steps.empty()) {
    t_pendingBoxSteps.reset();
  } else {
    t_pendingBoxSteps = std::move(steps);
  }
}

void noteDialogShown(HWND dlg) {
  DialogInfo* d = dialogInfo(dlg);
  if (d == nullptr) {
    return;
  }
  const std::u16string caption = windowText(dlg);
  Responder& r = responder();
  std::lock_guard g(r.lock);
  // Steps waiting on this thread mean the window is a message box: no dialog script is spent on it
  // and no record is added, as answerBox writes that. Clearing them here keeps a dialog opened by
  // one of the steps from taking them.
  if (t_pendingBoxSteps) {
    Session s;
    s.hasScript = true;
    s.messageBox = true;
    s.script.actions = std::move(*t_pendingBoxSteps);
    t_pendingBoxSteps.reset();
    s.thread = GetWindowThreadProcessId(dlg, nullptr);
    s.modal = d->modal;
    d->scripted = true;
    r.sessions[dlg] = std::move(s);
    return;
  }
  auto script = takeScript(r, DialogScript::Target::Dialog, d->templateId, caption, {});
  Session s;
  s.hasScript = script.has_value();
  if (script) {
    s.script = std::move(*script);
  }
  s.thread = GetWindowThreadProcessId(dlg, nullptr);
  s.modal = d->modal;
  d->scripted = s.hasScript;
  addRecord(r, DialogRecord{false, d->templateId, caption, {}, 0, s.hasScript});
  // Numbered from the first record ever added, after addRecord may have dropped one: with 10
  // dropped and 5 kept this is 14, found again at 14 - 10 = 4.
  s.record = r.dropped + r.history.size() - 1;
  r.sessions[dlg] = std::move(s);
}

void noteDialogEnded(HWND dlg, INT_PTR result) {
  Responder& r = responder();
  std::lock_guard g(r.lock);
  auto it = r.sessions.find(dlg);
  if (it == r.sessions.end()) {
    return;
  }
  // The record may have been dropped or cleared while the dialog was open; its result is then not
  // stored.
  if (!it->second.messageBox && it->second.record >= r.dropped &&
      it->second.record - r.dropped < r.history.size()) {
    r.history[it->second.record - r.dropped].result = result;
  }
  r.sessions.erase(it);
}

bool respondToIdleDialog(HWND dlg) {
  if (auto step = nextStep(dlg)) {
    perform(dlg, *step);
    return true;
  }
  DialogInfo* d = dialogInfo(dlg);
  if (d == nullptr || !d->modal || d->ended) {
    return false;
  }
  // Nobody will answer: close the dialog as a user would, and end it with
  // IDCANCEL if it refuses.
  if (d->dismissals++ == 0) {
    SendMessageW(dlg, WM_SYSCOMMAND, SC_CLOSE, 0);
  } else {
    EndDialog(dlg, IDCANCEL);
  }
  return true;
}

} // namespace dialogs

} // namespace vel::platform

BOOL MessageBeep(UINT type) {
  auto& r = vel::platform::responder();
  std::lock_guard g(r.lock);
  // Once the list is full, later beeps still return TRUE but are not kept.
  if (r.beeps.size() < vel::platform::kBeeps) {
    r.beeps.push_back(type);
  }
  return TRUE;
}
