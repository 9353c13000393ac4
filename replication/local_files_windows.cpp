// clang-format off
#include <windows.h>
// clang-format on

#include <filesystem>

#include "platform/platform.h"
#include "platform/windows_security.h"
#include "replication/local_files.h"

namespace replication {

namespace win = platform::windows;

namespace {

HANDLE handleOf(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

std::string lastError() { return win::errorText(GetLastError()); }

// Why an open file, or folder, is not this user's own: a link (a reparse
// point), not a file or folder, another owner.
std::string notOwn(HANDLE h, bool folder) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return lastError();
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return "é um link simbólico";
  const bool isFolder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (folder != isFolder || (!folder && GetFileType(h) != FILE_TYPE_DISK))
    return folder ? "não é uma pasta" : "não é um arquivo comum";
  if (!win::accessOf(static_cast<void*>(h)).ownedByUser) return "pertence a outro usuário";
  return {};
}

std::string folderState(const std::string& folder, bool make) {
  const std::wstring w = win::wide(folder);
  if (GetFileAttributesW(w.c_str()) == INVALID_FILE_ATTRIBUTES) {
    const DWORD e = GetLastError();
    if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) return named(folder, win::errorText(e));
    if (!make) return {};
    const std::filesystem::path parent = std::filesystem::path(w).parent_path();
    if (!parent.empty() && parent != std::filesystem::path(w) &&
        GetFileAttributesW(parent.c_str()) == INVALID_FILE_ATTRIBUTES)
      if (const std::string why = folderState(win::utf8(parent.wstring()), true); !why.empty()) return why;
    win::PrivateDescriptor descriptor(true);
    if (!CreateDirectoryW(w.c_str(), static_cast<SECURITY_ATTRIBUTES*>(descriptor.attributes())) &&
        GetLastError() != ERROR_ALREADY_EXISTS)
      return named(folder, lastError());
  }
  HANDLE h = CreateFileW(w.c_str(), READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return named(folder, lastError());
  std::string why = notOwn(h, true);
  if (why.empty() && win::accessOf(static_cast<void*>(h)).others)
    if (const unsigned long e = win::makePrivate(h, true); e != 0) why = win::errorText(e);
  CloseHandle(h);
  return why.empty() ? why : named(folder, why);
}

}  // namespace

OwnFile::OwnFile(const std::string& path, Use use) {
  const std::wstring w = win::wide(path);
  win::PrivateDescriptor descriptor(false);
  const DWORD access = (use == Use::Read ? GENERIC_READ : FILE_APPEND_DATA | SYNCHRONIZE | WRITE_DAC) | READ_CONTROL;
  HANDLE h = CreateFileW(w.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         static_cast<SECURITY_ATTRIBUTES*>(descriptor.attributes()),
                         use == Use::Read ? OPEN_EXISTING : OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    missing_ = e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
    if (!missing_ || use == Use::Append) why_ = named(path, win::errorText(e));
    return;
  }
  std::string why = notOwn(h, false);
  if (why.empty() && win::accessOf(static_cast<void*>(h)).others) {
    // What we wrote before stays ours; what others could have written is not read.
    if (use == Use::Read)
      why = "outros usuários podem alterá-lo ou lê-lo";
    else if (const unsigned long e = win::makePrivate(h, false); e != 0)
      why = win::errorText(e);
  }
  if (!why.empty()) {
    CloseHandle(h);
    why_ = named(path, why);
    return;
  }
  handle_ = reinterpret_cast<std::intptr_t>(h);
}

OwnFile::~OwnFile() {
  if (open()) CloseHandle(handleOf(handle_));
}

std::uint64_t OwnFile::size() const {
  LARGE_INTEGER n{};
  return GetFileSizeEx(handleOf(handle_), &n) ? static_cast<std::uint64_t>(n.QuadPart) : 0;
}

bool OwnFile::read(char* to, std::size_t n) const {
  while (n > 0) {
    DWORD got = 0;
    const DWORD ask = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
    if (!ReadFile(handleOf(handle_), to, ask, &got, nullptr) || got == 0) return false;
    to += got;
    n -= got;
  }
  return true;
}

std::string OwnFile::append(std::string_view rest) const {
  while (!rest.empty()) {
    DWORD wrote = 0;
    const DWORD ask = rest.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(rest.size());
    if (!WriteFile(handleOf(handle_), rest.data(), ask, &wrote, nullptr) || wrote == 0) return lastError();
    rest.remove_prefix(wrote);
  }
  return {};
}

std::string ownFolder(const std::string& folder) { return folderState(folder, true); }

std::string checkOwnFolder(const std::string& folder) { return folderState(folder, false); }

std::string replaceOwnFile(const std::string& folder, const std::string& path,
                           const std::vector<std::string_view>& parts) {
  if (const std::string why = ownFolder(folder); !why.empty()) return why;
  const std::string temporary = path + "." + std::to_string(platform::processId()) + ".tmp";
  const std::wstring wt = win::wide(temporary);
  win::PrivateDescriptor descriptor(false);
  HANDLE h = CreateFileW(wt.c_str(), GENERIC_WRITE, 0, static_cast<SECURITY_ATTRIBUTES*>(descriptor.attributes()),
                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return named(temporary, lastError());
  std::string why;
  for (std::string_view part : parts) {
    while (why.empty() && !part.empty()) {
      DWORD wrote = 0;
      const DWORD ask = part.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(part.size());
      if (!WriteFile(h, part.data(), ask, &wrote, nullptr) || wrote == 0)
        why = lastError();
      else
        part.remove_prefix(wrote);
    }
  }
  if (!CloseHandle(h) && why.empty()) why = lastError();
  // Replaces whatever name stands there, a link included, never what it points to.
  if (why.empty() && !MoveFileExW(wt.c_str(), win::wide(path).c_str(), MOVEFILE_REPLACE_EXISTING)) why = lastError();
  if (why.empty()) return {};
  DeleteFileW(wt.c_str());
  return named(path, why);
}

}  // namespace replication
