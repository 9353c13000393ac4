// The window on Windows: plain Win32, laid out in pixels at 96 dpi and
// scaled for the monitor it is on. The run talks to it through RunWindow, as
// to the Qt window on Linux.

// clang-format off
#include <windows.h>
#include <commctrl.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/form_layout.h"
#include "app/history.h"
#include "app/progress_rate.h"
#include "app/window.h"
#include "db/branches.h"
#include "db/endpoints.h"
#include "db/settings.h"
#include "platform/windows_security.h"
#include "replication/run.h"
#include "replication/run_window.h"

namespace {

using platform::windows::wide;

constexpr int kWidth = 589, kHeight = 202;  // client area at 96 dpi
constexpr COLORREF kNavy = RGB(0, 0, 128);
constexpr DWORD kStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;  // fixed border
constexpr wchar_t kClass[] = L"TForm1";
enum : int { kButton = 100, kJuazeiro, kStatus, kSummary, kGauge, kFirstBranch = 200 };

// A message box whose buttons say Sim and Não whatever the language of
// Windows: the operators read Portuguese. The box is renamed as it opens.
HHOOK boxHook = nullptr;
LRESULT CALLBACK renameButtons(int code, WPARAM w, LPARAM l) {
  if (code == HCBT_ACTIVATE) {
    const HWND box = reinterpret_cast<HWND>(w);
    SetDlgItemTextW(box, IDYES, L"&Sim");
    SetDlgItemTextW(box, IDNO, L"&N\u00e3o");
    SetDlgItemTextW(box, IDOK, L"OK");
    UnhookWindowsHookEx(boxHook);
    boxHook = nullptr;
  }
  return CallNextHookEx(nullptr, code, w, l);
}
int messageBox(HWND owner, const std::string& text, const std::string& caption, UINT flags) {
  boxHook = SetWindowsHookExW(WH_CBT, renameButtons, nullptr, GetCurrentThreadId());
  const int answer = MessageBoxW(owner, wide(text).c_str(), wide(caption).c_str(), flags);
  if (boxHook) UnhookWindowsHookEx(boxHook);
  boxHook = nullptr;
  return answer;
}

// A control's place in the 96-dpi layout.
struct Place {
  HWND hwnd;
  int x, y, w, h;
};

class TForm1 : public replication::RunWindow {
 public:
  explicit TForm1(const std::string& settingsFile) : endpoints(settingsFile), settingsFile_(settingsFile) {}

  bool create();
  LRESULT handle(HWND hwnd, UINT message, WPARAM w, LPARAM l);

  // replication::RunWindow
  bool ask(const std::string& text, const std::string& caption) override {
    return messageBox(hwnd_, text, caption, MB_YESNO | MB_ICONQUESTION) == IDYES;
  }
  void warn(const std::string& text, const std::string& caption) override {
    messageBox(hwnd_, text, caption, MB_OK | MB_ICONWARNING);
  }
  // The fixed warning keeps its text; why goes to the log.
  void connectionFailed(const std::string& reason) override { std::cerr << reason << std::endl; }
  void setStatus(const std::string& text) override {
    SetWindowTextW(lblStatus, wide(text).c_str());
    UpdateWindow(lblStatus);
  }
  void setGaugeMax(int value) override {
    rate_.restart(value, ProgressRate::Clock::now());
    max_ = value;
    min_ = std::min(min_, max_);
    progress_ = std::clamp(progress_, min_, max_);
    repaintGauge();
  }
  void setGaugeMin(int value) override {
    min_ = value;
    max_ = std::max(min_, max_);
    progress_ = std::clamp(progress_, min_, max_);
    repaintGauge();
  }
  void setGaugeProgress(int value) override {
    compare_.end();
    progress_ = std::clamp(value, min_, max_);
    repaintGauge();
    if (!running_) return;
    // The free area tells the rate and the time left while products move.
    if (!rate_.at(value, ProgressRate::Clock::now())) return;
    if (std::string rate = rate_.text(); !rate.empty() && rate != rateText_) {
      rateText_ = std::move(rate);
      repaintSummary();
    }
  }
  void runBegins() override {
    runId_ = newRunId();  // the click's time, as the headless run's id
    lines_.clear();
    rateText_.clear();
    repaintSummary();
    setStatus(std::string(replication::kConectando));
    progress_ = min_;
    repaintGauge();
    rate_.restart(max_, ProgressRate::Clock::now());
  }
  void runRefused() override { showAgain(); }
  void failedBeforeBranches(std::chrono::system_clock::time_point start, const std::string& why) override {
    if (const std::string no = appendRunFailure(historyPath(), start, why, runId_); !no.empty())
      std::cerr << no << std::endl;
  }
  void comparing(std::optional<double> lastSeconds, int products) override {
    compare_.begin(lastSeconds, products, ProgressRate::Clock::now());
  }
  void setControlsEnabled(bool enabled) override {
    EnableWindow(btnAtualizar, enabled);
    EnableWindow(cbJuazeiro, enabled);
    for (HWND box : cbFiliais) EnableWindow(box, enabled);
  }
  bool branchTicked() override { return SendMessageW(cbJuazeiro, BM_GETCHECK, 0, 0) == BST_CHECKED; }
  std::vector<db::Endpoints*> otherBranches() override {
    std::vector<db::Endpoints*> ticked;
    for (std::size_t i = 0; i < cbFiliais.size(); ++i)
      if (SendMessageW(cbFiliais[i], BM_GETCHECK, 0, 0) == BST_CHECKED) ticked.push_back(filiais[i].get());
    return ticked;
  }
  void processEvents() override {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        closeRequested_ = true;
        PostQuitMessage(static_cast<int>(msg.wParam));
        return;
      }
      if (!IsDialogMessageW(hwnd_, &msg)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    }
    // While the comparison goes, nothing moves: the free area tells about
    // how long it has left.
    if (compare_.going())
      if (std::string text = compare_.text(ProgressRate::Clock::now()); !text.empty() && text != rateText_) {
        rateText_ = std::move(text);
        repaintSummary();
      }
  }
  bool closing() override { return closeRequested_; }
  void summary(const std::vector<replication::BranchSummary>& branches) override {
    compare_.end();
    lines_.clear();
    rateText_.clear();
    for (const auto& b : branches) lines_.push_back({b.result, wide(replication::summaryLine(b))});
    repaintSummary();
    if (const std::string why = appendHistory(historyPath(), branches, runId_); !why.empty())
      std::cerr << why << std::endl;
  }

  HWND hwnd_ = nullptr;
  std::string runId_;  // of the run under way, taken at its start
  HWND btnAtualizar = nullptr, cbJuazeiro = nullptr, lblStatus = nullptr, lblResumo = nullptr, Gauge1 = nullptr;
  std::vector<HWND> cbFiliais;
  db::Endpoints endpoints;
  std::vector<std::unique_ptr<db::Endpoints>> filiais;

 private:
  void btnAtualizarClick();
  void layout(UINT dpi);
  void drawGauge(const DRAWITEMSTRUCT& item);
  void drawSummary(const DRAWITEMSTRUCT& item);
  void repaintSummary() {
    InvalidateRect(lblResumo, nullptr, TRUE);
    UpdateWindow(lblResumo);
  }
  void elideBoxes();
  // What the window showed before the click, shown again when the click ends
  // as refused (No, a connection that did not open).
  struct Shown {
    std::wstring status;
    std::vector<std::pair<replication::BranchSummary::Result, std::wstring>> lines;
    int min = 0, max = 100, progress = 0;
  };
  void remember() {
    wchar_t text[512] = L"";
    GetWindowTextW(lblStatus, text, 512);
    before_ = {text, lines_, min_, max_, progress_};
  }
  void showAgain() {
    SetWindowTextW(lblStatus, before_.status.c_str());
    lines_ = before_.lines;
    rateText_.clear();
    min_ = before_.min;
    max_ = before_.max;
    progress_ = before_.progress;
    repaintGauge();
    repaintSummary();
    setControlsEnabled(true);
  }
  void repaintGauge() {
    InvalidateRect(Gauge1, nullptr, FALSE);
    UpdateWindow(Gauge1);
  }
  HWND control(const wchar_t* kind, const std::wstring& text, DWORD style, int id, int x, int y, int w, int h) {
    HWND c = CreateWindowExW(0, kind, text.c_str(), WS_CHILD | WS_VISIBLE | style, x, y, w, h, hwnd_,
                             reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr), nullptr);
    places_.push_back({c, x, y, w, h});
    return c;
  }

  std::string settingsFile_;
  std::vector<Place> places_;
  std::vector<std::wstring> names_;  // the further branches' boxes, whole
  HWND tips_ = nullptr;
  // The last run's summary, a line per branch with its result's mark; or
  // the rate while a run goes.
  std::vector<std::pair<replication::BranchSummary::Result, std::wstring>> lines_;
  std::string rateText_;
  ProgressRate rate_;
  ComparisonEstimate compare_;
  Shown before_;
  int height_ = kHeight;  // grows with the further branches
  int min_ = 0, max_ = 100, progress_ = 0;
  bool running_ = false, closeRequested_ = false;
  HFONT font_ = nullptr, bold_ = nullptr;
};

LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_NCCREATE)
    SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                      reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(l)->lpCreateParams));
  auto* form = reinterpret_cast<TForm1*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  return form ? form->handle(hwnd, message, w, l) : DefWindowProcW(hwnd, message, w, l);
}

bool TForm1::create() {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = windowProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hIcon = LoadIconW(wc.hInstance, L"IDI_ICON1");
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = kClass;
  RegisterClassExW(&wc);
  hwnd_ = CreateWindowExW(WS_EX_CONTROLPARENT, kClass, L"REPLICADOR MARIVEL", kStyle, CW_USEDEFAULT, CW_USEDEFAULT,
                          kWidth, kHeight, nullptr, nullptr, wc.hInstance, this);
  if (!hwnd_) return false;

  btnAtualizar = control(L"BUTTON", L"Atualizar", WS_TABSTOP | BS_PUSHBUTTON, kButton, 11, 8, 75, 25);
  cbJuazeiro = control(L"BUTTON", L"JUAZEIRO", WS_TABSTOP | BS_AUTOCHECKBOX, kJuazeiro, 351, 12, 97, 17);
  SendMessageW(cbJuazeiro, BM_SETCHECK, BST_CHECKED, 0);
  std::vector<db::Branch> further;
  for (const db::Branch& b : db::branchesIn(settingsFile_))
    if (b.group != "juazeiro") further.push_back(b);
  const FormLayout place = formLayout(further.size());
  for (std::size_t i = 0; i < further.size(); ++i) {
    const FormRect& r = place.boxes[i];
    names_.push_back(wide(db::upper(further[i].name)));
    HWND box = control(L"BUTTON", names_.back(), WS_TABSTOP | BS_AUTOCHECKBOX, kFirstBranch + static_cast<int>(i), r.x,
                       r.y, r.w, r.h);
    SendMessageW(box, BM_SETCHECK, BST_CHECKED, 0);
    cbFiliais.push_back(box);
    filiais.push_back(std::make_unique<db::Endpoints>(settingsFile_, further[i]));
  }
  height_ = place.height;
  tips_ = CreateWindowExW(0, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX, CW_USEDEFAULT,
                          CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, hwnd_, nullptr, wc.hInstance, nullptr);
  lblResumo = control(L"STATIC", L"", SS_OWNERDRAW, kSummary, place.summary.x, place.summary.y, place.summary.w,
                      place.summary.h);
  // The status line docked above the gauge, which fills the bottom.
  lblStatus = control(L"STATIC", L"", SS_LEFT | SS_NOPREFIX, kStatus, 0, place.statusTop, kWidth, 13);
  Gauge1 = control(L"STATIC", L"", SS_OWNERDRAW, kGauge, 0, height_ - 21, kWidth, 21);

  layout(GetDpiForWindow(hwnd_));
  // Centred on the work area of the monitor it opens on.
  RECT frame;
  GetWindowRect(hwnd_, &frame);
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  GetMonitorInfoW(MonitorFromWindow(hwnd_, MONITOR_DEFAULTTOPRIMARY), &monitor);
  const RECT& work = monitor.rcWork;
  const int w = frame.right - frame.left, h = frame.bottom - frame.top;
  SetWindowPos(hwnd_, nullptr, work.left + (work.right - work.left - w) / 2,
               work.top + (work.bottom - work.top - h) / 2, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  return true;
}

// Sizes the window and places every control for `dpi`; Tahoma 8 pt.
void TForm1::layout(UINT dpi) {
  const auto px = [dpi](int v) { return MulDiv(v, static_cast<int>(dpi), 96); };
  RECT r{0, 0, px(kWidth), px(height_)};
  AdjustWindowRectExForDpi(&r, kStyle, FALSE, WS_EX_CONTROLPARENT, dpi);
  SetWindowPos(hwnd_, nullptr, 0, 0, r.right - r.left, r.bottom - r.top, SWP_NOMOVE | SWP_NOZORDER);
  if (font_) DeleteObject(font_);
  if (bold_) DeleteObject(bold_);
  const int em = -MulDiv(8, static_cast<int>(dpi), 72);
  font_ = CreateFontW(em, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                      CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH, L"Tahoma");
  bold_ = CreateFontW(em, 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                      CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH, L"Tahoma");
  for (const Place& p : places_) {
    SetWindowPos(p.hwnd, nullptr, px(p.x), px(p.y), px(p.w), px(p.h), SWP_NOZORDER | SWP_NOACTIVATE);
    SendMessageW(p.hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(p.hwnd == lblStatus ? bold_ : font_), TRUE);
  }
  elideBoxes();
}

// A branch's box shows its name whole, or cut with "…" and the whole name as
// its tool tip: the boxes are narrow, the names may not be.
void TForm1::elideBoxes() {
  const UINT dpi = GetDpiForWindow(hwnd_);
  const int room = MulDiv(97, static_cast<int>(dpi), 96) - GetSystemMetricsForDpi(SM_CXMENUCHECK, dpi) -
                   MulDiv(6, static_cast<int>(dpi), 96);
  HDC dc = GetDC(hwnd_);
  HGDIOBJ old = SelectObject(dc, font_);
  for (std::size_t i = 0; i < cbFiliais.size(); ++i) {
    const std::wstring& name = names_[i];
    const auto width = [&](const std::wstring& t) {
      SIZE size{};
      GetTextExtentPoint32W(dc, t.c_str(), static_cast<int>(t.size()), &size);
      return static_cast<int>(size.cx);
    };
    std::wstring shown = name;
    if (width(name) > room) {
      // Cut until the cut name and "…" fit, never after a space or a dash.
      do {
        shown.pop_back();
        while (!shown.empty() && (shown.back() == L'-' || shown.back() == L' ')) shown.pop_back();
      } while (shown.size() > 1 && width(shown + L"\u2026") > room);
      shown += L"\u2026";
    }
    SetWindowTextW(cbFiliais[i], shown.c_str());
    TTTOOLINFOW tool{};
    tool.cbSize = sizeof tool;
    tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    tool.hwnd = hwnd_;
    tool.uId = reinterpret_cast<UINT_PTR>(cbFiliais[i]);
    SendMessageW(tips_, TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
    if (shown != name) {
      tool.lpszText = const_cast<wchar_t*>(name.c_str());
      SendMessageW(tips_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
    }
  }
  SelectObject(dc, old);
  ReleaseDC(hwnd_, dc);
}

// Each branch's line after a coloured mark (green done, red failed or not
// connected, orange interrupted), or the rate while a run goes.
void TForm1::drawSummary(const DRAWITEMSTRUCT& item) {
  const UINT dpi = GetDpiForWindow(hwnd_);
  const auto px = [dpi](int v) { return MulDiv(v, static_cast<int>(dpi), 96); };
  HDC dc = item.hDC;
  RECT r = item.rcItem;
  FillRect(dc, &r, GetSysColorBrush(COLOR_BTNFACE));
  SelectObject(dc, font_);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
  if (lines_.empty()) {
    const std::wstring rate = wide(rateText_);
    DrawTextW(dc, rate.c_str(), -1, &r, DT_LEFT | DT_TOP | DT_WORDBREAK | DT_NOPREFIX);
    return;
  }
  using R = replication::BranchSummary::Result;
  int top = r.top;
  for (const auto& [result, text] : lines_) {
    const COLORREF colour = result == R::Done          ? RGB(26, 127, 55)
                            : result == R::Interrupted ? RGB(179, 89, 0)
                                                       : RGB(192, 0, 0);
    HBRUSH brush = CreateSolidBrush(colour);
    HGDIOBJ oldBrush = SelectObject(dc, brush);
    HGDIOBJ oldPen = SelectObject(dc, GetStockObject(NULL_PEN));
    Ellipse(dc, r.left, top + px(3), r.left + px(9), top + px(12));
    SelectObject(dc, oldPen);
    SelectObject(dc, oldBrush);
    DeleteObject(brush);
    RECT line{r.left + px(13), top, r.right, r.bottom};
    const int height = DrawTextW(dc, text.c_str(), -1, &line, DT_LEFT | DT_TOP | DT_WORDBREAK | DT_NOPREFIX);
    top += height;
    if (top >= r.bottom) break;
  }
}

// Navy up to the progress, the percentage centred, white over navy.
void TForm1::drawGauge(const DRAWITEMSTRUCT& item) {
  const RECT& r = item.rcItem;
  const int span = std::max(1, max_ - min_);
  const int done = MulDiv(r.right - r.left, progress_ - min_, span);
  const int percent = MulDiv(100, progress_ - min_, span);
  RECT filled{r.left, r.top, r.left + done, r.bottom}, empty{r.left + done, r.top, r.right, r.bottom};
  HBRUSH navy = CreateSolidBrush(kNavy);
  FillRect(item.hDC, &filled, navy);
  FillRect(item.hDC, &empty, GetSysColorBrush(COLOR_BTNFACE));
  DeleteObject(navy);
  const std::wstring text = std::to_wstring(percent) + L"%";
  SelectObject(item.hDC, font_);
  SetBkMode(item.hDC, TRANSPARENT);
  RECT whole = r;
  HRGN clip = CreateRectRgnIndirect(&empty);
  SelectClipRgn(item.hDC, clip);
  SetTextColor(item.hDC, kNavy);
  DrawTextW(item.hDC, text.c_str(), -1, &whole, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  DeleteObject(clip);
  clip = CreateRectRgnIndirect(&filled);
  SelectClipRgn(item.hDC, clip);
  SetTextColor(item.hDC, RGB(255, 255, 255));
  DrawTextW(item.hDC, text.c_str(), -1, &whole, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  SelectClipRgn(item.hDC, nullptr);
  DeleteObject(clip);
}

void TForm1::btnAtualizarClick() {
  if (running_) return;
  remember();
  // From the click on: what is ticked now is what the run writes.
  setControlsEnabled(false);
  try {
    checkTickedSettings(settingsFile_, *this);
  } catch (const std::exception& e) {
    messageBox(hwnd_, e.what(), kAppName, MB_OK | MB_ICONERROR);
    showAgain();
    return;
  }
  running_ = true;
  try {
    // No, or refused before anything: as before the click.
    if (replication::btnAtualizarClick(endpoints, *this) == replication::Outcome::Aborted) showAgain();
  } catch (const std::exception& e) {
    setControlsEnabled(false);
    messageBox(hwnd_, e.what(), kAppName, MB_OK | MB_ICONERROR);
  } catch (...) {
    setControlsEnabled(false);
    messageBox(hwnd_, "Falha desconhecida", kAppName, MB_OK | MB_ICONERROR);
  }
  running_ = false;
  if (closeRequested_) DestroyWindow(hwnd_);
}

LRESULT TForm1::handle(HWND hwnd, UINT message, WPARAM w, LPARAM l) {
  switch (message) {
    case WM_COMMAND:
      if (LOWORD(w) == kButton && HIWORD(w) == BN_CLICKED) btnAtualizarClick();
      return 0;
    case WM_CTLCOLORSTATIC:
      if (reinterpret_cast<HWND>(l) == lblStatus) {
        SetTextColor(reinterpret_cast<HDC>(w), kNavy);
        SetBkColor(reinterpret_cast<HDC>(w), GetSysColor(COLOR_BTNFACE));
        return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
      }
      break;
    case WM_DRAWITEM:
      if (w == kGauge) {
        drawGauge(*reinterpret_cast<DRAWITEMSTRUCT*>(l));
        return TRUE;
      }
      if (w == kSummary) {
        drawSummary(*reinterpret_cast<DRAWITEMSTRUCT*>(l));
        return TRUE;
      }
      break;
    case WM_DPICHANGED: {
      layout(HIWORD(w));
      const RECT* suggested = reinterpret_cast<RECT*>(l);
      SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
      return 0;
    }
    case WM_CLOSE:
      // Closing under a working run would destroy the endpoints it is using:
      // the run stops between products, and the window closes once it has.
      if (running_) {
        closeRequested_ = true;
        return 0;
      }
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY: PostQuitMessage(0); return 0;
    default: break;
  }
  return DefWindowProcW(hwnd, message, w, l);
}

}  // namespace

bool haveDisplay(const Options&) { return true; }

int runWindow(const Options& options, char*) {
  if (!options.rest.empty()) {
    std::cerr << "ReplicadorMarivel: argumento desconhecido: " << options.rest.front()
              << "\nVeja ReplicadorMarivel --help" << std::endl;
    return 2;
  }
  INITCOMMONCONTROLSEX controls{};
  controls.dwSize = sizeof controls;
  controls.dwICC = ICC_STANDARD_CLASSES | ICC_BAR_CLASSES;
  InitCommonControlsEx(&controls);
  TForm1 Form1(db::settingsPath(options.config));
  if (!Form1.create()) return 1;
  ShowWindow(Form1.hwnd_, SW_SHOW);
  UpdateWindow(Form1.hwnd_);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (!IsDialogMessageW(Form1.hwnd_, &msg)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  return static_cast<int>(msg.wParam);
}
