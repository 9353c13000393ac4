// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <aclapi.h>
#include <bcrypt.h>
#include <sddl.h>
// clang-format on

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/platform.h"
#include "platform/windows_security.h"

namespace platform {

namespace windows {

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::string errorText(unsigned long code) {
  wchar_t* text = nullptr;
  const DWORD n =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring w = n && text ? std::wstring(text, n) : L"erro " + std::to_wstring(code);
  if (text) LocalFree(text);
  while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ' || w.back() == L'.')) w.pop_back();
  return utf8(w);
}

namespace {

// The SID of the user this process runs as, as text (S-1-5-21-...).
const std::wstring& userSid() {
  static const std::wstring sid = [] {
    HANDLE token = nullptr;
    std::wstring out;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return out;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    wchar_t* text = nullptr;
    if (size && GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
      out = text;
      LocalFree(text);
    }
    CloseHandle(token);
    return out;
  }();
  return sid;
}

bool sameSid(PSID sid, const std::wstring& text) {
  wchar_t* s = nullptr;
  if (!sid || !ConvertSidToStringSidW(sid, &s)) return false;
  const bool same = text == s;
  LocalFree(s);
  return same;
}

bool trusted(PSID sid, PSID owner) {
  return EqualSid(sid, owner) || IsWellKnownSid(sid, WinLocalSystemSid) ||
         IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

constexpr DWORD kTouches = FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_READ | GENERIC_WRITE |
                           GENERIC_ALL | WRITE_DAC | WRITE_OWNER;

Access judge(DWORD got, PSID owner, PACL dacl, PSECURITY_DESCRIPTOR sd) {
  Access a;
  if (got != ERROR_SUCCESS) return a;
  a.read = true;
  a.ownedByUser = sameSid(owner, userSid());
  if (!dacl) {
    a.others = true;  // no list at all: everyone may
  } else {
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      ACE_HEADER* ace = nullptr;
      if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace)) || ace->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
      auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
      if ((allowed->Mask & kTouches) && !trusted(reinterpret_cast<PSID>(&allowed->SidStart), owner)) a.others = true;
    }
  }
  LocalFree(sd);
  return a;
}

}  // namespace

Access accessOf(const std::string& path) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const std::wstring w = wide(path);
  const DWORD got =
      GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                            nullptr, &dacl, nullptr, &sd);
  return judge(got, owner, dacl, sd);
}

Access accessOf(void* handle) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD got = GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                    &owner, nullptr, &dacl, nullptr, &sd);
  return judge(got, owner, dacl, sd);
}

namespace {

std::wstring privateSddl(bool folder) {
  const std::wstring inherit = folder ? L"OICI" : L"";
  std::wstring s = L"D:P";
  for (const std::wstring& who : {userSid(), std::wstring(L"SY"), std::wstring(L"BA")})
    if (!who.empty()) s += L"(A;" + inherit + L";FA;;;" + who + L")";
  return s;
}

}  // namespace

struct PrivateDescriptor::Data {
  PSECURITY_DESCRIPTOR sd = nullptr;
  SECURITY_ATTRIBUTES attributes{};
};

PrivateDescriptor::PrivateDescriptor(bool folder) : d_(std::make_unique<Data>()) {
  ConvertStringSecurityDescriptorToSecurityDescriptorW(privateSddl(folder).c_str(), SDDL_REVISION_1, &d_->sd, nullptr);
  d_->attributes = {sizeof(SECURITY_ATTRIBUTES), d_->sd, FALSE};
}

PrivateDescriptor::~PrivateDescriptor() {
  if (d_->sd) LocalFree(d_->sd);
}

void* PrivateDescriptor::attributes() { return d_->sd ? &d_->attributes : nullptr; }

unsigned long makePrivate(void* handle, bool folder) {
  PrivateDescriptor descriptor(folder);
  if (!descriptor.attributes()) return GetLastError();
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  auto* sa = static_cast<SECURITY_ATTRIBUTES*>(descriptor.attributes());
  if (!GetSecurityDescriptorDacl(sa->lpSecurityDescriptor, &present, &dacl, &defaulted)) return GetLastError();
  return SetSecurityInfo(handle, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                         nullptr, nullptr, dacl, nullptr);
}

}  // namespace windows

using windows::utf8;
using windows::wide;

const bool kNonBlockingTls = false;

int waitSocket(Socket s, int events, int ms) {
  WSAPOLLFD p{static_cast<SOCKET>(s), 0, 0};
  // WSAPoll takes no urgent data: it comes as readable.
  if (events & (kReadable | kUrgent)) p.events |= POLLRDNORM;
  if (events & kWritable) p.events |= POLLWRNORM;
  const int ready = WSAPoll(&p, 1, ms);
  if (ready < 0) return -1;
  int seen = 0;
  if (p.revents & (POLLRDNORM | POLLHUP | POLLERR)) seen |= kReadable;
  if (p.revents & (POLLWRNORM | POLLHUP | POLLERR)) seen |= kWritable;
  return seen;
}

int takeSocketError(Socket s) {
  int error = 0;
  int length = sizeof error;
  if (getsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0)
    error = WSAGetLastError();
  if (error != 0) {
    WSASetLastError(error);
    errno = error;
  }
  return error;
}

void noteSocketTimeout() {
  WSASetLastError(WSAETIMEDOUT);
  errno = ETIMEDOUT;
}

// A SOCKET cannot be duplicated within a process simply; Windows does not
// hand a closed socket's value to the next one at once.
Socket holdSocket(Socket s) { return s; }

void shutdownSocket(Socket held) { ::shutdown(static_cast<SOCKET>(held), SD_BOTH); }

void releaseSocket(Socket) {}

// Windows keeps per-connection counts only for administrators who turned
// them on: the server's own count serves instead.
std::int64_t socketWireBytes(Socket) { return -1; }

bool loopbackAddress(const std::string& h) {
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) != 1) return false;
  static const in6_addr kLoopback = IN6ADDR_LOOPBACK_INIT;
  if (std::memcmp(&v6, &kLoopback, sizeof v6) == 0) return true;
  const unsigned char* b = v6.s6_addr;
  for (int i = 0; i < 10; ++i)
    if (b[i] != 0) return false;
  return b[10] == 0xff && b[11] == 0xff && b[12] == 127;
}

// The C library keeps a narrow and a wide copy of the environment, which
// _putenv_s alone does not always keep alike: both, and the process's own.
void setEnvironment(const char* name, const std::string& value) {
  _putenv_s(name, value.c_str());
  _wputenv_s(wide(name).c_str(), wide(value).c_str());
}

void unsetEnvironment(const char* name) {
  _putenv_s(name, "");
  _wputenv_s(wide(name).c_str(), L"");
}

namespace {

std::string folderFromEnvironment(const wchar_t* variable) {
  const wchar_t* v = _wgetenv(variable);
  return v && *v ? utf8(v) : std::string(".");
}

}  // namespace

std::string configHome() { return folderFromEnvironment(L"APPDATA"); }

std::string dataHome() { return folderFromEnvironment(L"LOCALAPPDATA"); }

bool othersMayAccess(const std::string& path) {
  const windows::Access a = windows::accessOf(path);
  return a.read && a.others;
}

namespace {

// A private copy of `path` put in its place, keeping its attributes.
bool replaceByPrivateCopy(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  const std::wstring copy = path + L".privado";
  windows::PrivateDescriptor descriptor(false);
  HANDLE to = CreateFileW(copy.c_str(), GENERIC_WRITE, 0, static_cast<SECURITY_ATTRIBUTES*>(descriptor.attributes()),
                          CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (to == INVALID_HANDLE_VALUE) return false;
  HANDLE from = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  bool ok = from != INVALID_HANDLE_VALUE;
  char buffer[8192];
  DWORD got = 0, put = 0;
  while (ok && ReadFile(from, buffer, sizeof buffer, &got, nullptr) && got > 0)
    ok = WriteFile(to, buffer, got, &put, nullptr) && put == got;
  if (from != INVALID_HANDLE_VALUE) CloseHandle(from);
  CloseHandle(to);
  ok = ok && SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL) &&
       MoveFileExW(copy.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
  if (!ok) DeleteFileW(copy.c_str());
  SetFileAttributesW(path.c_str(), attributes);
  return ok;
}

}  // namespace

bool restrictToOwner(const std::string& path) {
  HANDLE h = CreateFileW(wide(path).c_str(), READ_CONTROL | WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool done = windows::makePrivate(h, false) == 0;
  CloseHandle(h);
  if (!done) return false;
  // Under Wine a file's access list follows its Unix mode, which a new list
  // does not narrow; a file made private from the start is private.
  return !othersMayAccess(path) || (replaceByPrivateCopy(wide(path)) && !othersMayAccess(path));
}

std::string restrictCommand(const std::string& path) {
  return "icacls \"" + path + "\" /inheritance:r /grant:r \"%USERNAME%\":F";
}

FileContent readRegularFile(const std::string& path, std::size_t limit) {
  FileContent out;
  // A pipe's client end is refused at once when no instance waits, never waited for.
  HANDLE h = CreateFileW(windows::wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    out.result = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? FileContent::Result::Missing
                                                                               : FileContent::Result::Failed;
    out.reason = windows::errorText(code);
    return out;
  }
  LARGE_INTEGER size{};
  if (GetFileType(h) != FILE_TYPE_DISK) {
    out.result = FileContent::Result::NotRegular;
  } else if (!GetFileSizeEx(h, &size)) {
    out.reason = windows::errorText(GetLastError());
  } else if (static_cast<std::uint64_t>(size.QuadPart) > limit) {
    out.result = FileContent::Result::TooBig;
  } else {
    char buffer[8192];
    for (;;) {
      DWORD got = 0;
      if (!ReadFile(h, buffer, sizeof buffer, &got, nullptr)) {
        out.reason = windows::errorText(GetLastError());
        break;
      }
      if (got == 0) {
        out.result = FileContent::Result::Read;
        break;
      }
      out.bytes.append(buffer, got);
      if (out.bytes.size() > limit) {
        out.result = FileContent::Result::TooBig;
        break;
      }
    }
  }
  CloseHandle(h);
  if (out.result != FileContent::Result::Read) out.bytes.clear();
  return out;
}

std::string_view exampleSettingsPlace() { return "C:\\Program Files\\ReplicadorMarivel\\ quando instalado pelo MSI"; }

// Windows has no file in memory that another library can open by name: a
// file of this user's alone, removed once the library has read it.
PrivateTextFile::PrivateTextFile(const std::string& text) {
  static std::atomic<unsigned> serial{0};
  const std::filesystem::path folder = std::filesystem::path(wide(dataHome())) / L"ReplicadorMarivel";
  windows::PrivateDescriptor folderDescriptor(true);
  CreateDirectoryW(folder.c_str(), static_cast<SECURITY_ATTRIBUTES*>(folderDescriptor.attributes()));
  const std::filesystem::path file =
      folder / (L"conexao-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(serial++) + L".cnf");
  windows::PrivateDescriptor descriptor(false);
  HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, static_cast<SECURITY_ATTRIBUTES*>(descriptor.attributes()),
                         CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error(windows::errorText(GetLastError()));
  DWORD written = 0;
  const bool ok =
      WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) && written == text.size();
  const DWORD error = GetLastError();
  CloseHandle(h);
  if (!ok) {
    DeleteFileW(file.c_str());
    throw std::runtime_error(windows::errorText(error));
  }
  path_ = utf8(file.wstring());
}

PrivateTextFile::~PrivateTextFile() {
  if (!path_.empty()) DeleteFileW(wide(path_).c_str());
}

void* allocateBlock(std::size_t alignment, std::size_t size) { return _aligned_malloc(size, alignment); }

void freeBlock(void* block) noexcept { _aligned_free(block); }

void lowerThreadPriority() { SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST); }

std::uint32_t processId() { return GetCurrentProcessId(); }

void localTime(std::time_t t, std::tm& out) { localtime_s(&out, &t); }

namespace {

std::atomic<bool> stopAsked{false};

BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      // The second one goes on to the default handler, which ends the process.
      return !stopAsked.exchange(true);
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: stopAsked = true; return FALSE;
    default: return FALSE;
  }
}

}  // namespace

void installStopHandlers() { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

bool stopRequested() { return stopAsked; }

std::uint64_t md5Prefix(std::string_view bytes) {
  static BCRYPT_ALG_HANDLE md5 = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    return BCryptOpenAlgorithmProvider(&h, BCRYPT_MD5_ALGORITHM, nullptr, 0) == 0 ? h : nullptr;
  }();
  BCRYPT_HASH_HANDLE hash = nullptr;
  unsigned char md[16];
  const bool ok = md5 && BCryptCreateHash(md5, &hash, nullptr, 0, nullptr, 0, 0) == 0 &&
                  BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                                 static_cast<ULONG>(bytes.size()), 0) == 0 &&
                  BCryptFinishHash(hash, md, sizeof md, 0) == 0;
  if (hash) BCryptDestroyHash(hash);
  if (!ok) throw std::runtime_error("MD5 indisponível");
  std::uint64_t h = 0;
  for (int i = 0; i < 8; ++i) h = h << 8 | md[i];
  return h;
}

namespace windows {

// ReportEvent refuses a string over 31,839 characters: room to spare.
constexpr std::size_t kEventChars = 31000;

// The Event Viewer breaks lines at CR LF only. Too long, the start (what
// failed first) and the end (the summary) stay.
std::wstring eventText(const std::string& text) {
  const std::wstring in = wide(text);
  std::wstring w;
  w.reserve(in.size() + in.size() / 16);
  for (const wchar_t c : in) {
    if (c == L'\n' && (w.empty() || w.back() != L'\r')) w += L'\r';
    w += c;
  }
  while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r')) w.pop_back();
  if (w.size() <= kEventChars) return w;
  const std::wstring gap = L"\r\n\u2026\r\n";
  std::size_t head = kEventChars / 4;
  std::size_t from = w.size() - (kEventChars - head - gap.size());
  // Never half of a surrogate pair on either side of the gap.
  if (IS_HIGH_SURROGATE(w[head - 1])) --head;
  if (IS_LOW_SURROGATE(w[from])) ++from;
  return w.substr(0, head) + gap + w.substr(from);
}

}  // namespace windows

bool reportToSystemLog(bool error, const std::string& text) {
  const std::wstring w = windows::eventText(text);
  HANDLE source = RegisterEventSourceW(nullptr, L"ReplicadorMarivel");
  if (!source) return false;
  const wchar_t* strings[] = {w.c_str()};
  // One string, events 1 and 2: the message file the installer names shows
  // those as the string itself.
  const BOOL ok = ReportEventW(source, error ? EVENTLOG_ERROR_TYPE : EVENTLOG_WARNING_TYPE, 0, error ? 1 : 2, nullptr,
                               1, 0, strings, nullptr);
  DeregisterEventSource(source);
  return ok != FALSE;
}

}  // namespace platform
