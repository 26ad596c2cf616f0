#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "os/file_system.h"
#include "os/windows_text.h"

namespace os {

namespace fs = std::filesystem;

const std::string_view file_name_separators = "/\\:";

const bool open_file_can_be_replaced = false;

namespace {

// The absolute \\?\ form of a path. The folder comes from the current
// directory, never from resolving the name itself, which could map it to a device.
std::wstring file_system_form(const fs::path& path) {
  const fs::path full = path.is_absolute() ? path : fs::current_path() / path;
  const std::wstring text = full.lexically_normal().make_preferred().wstring();
  if (text.rfind(L"\\\\?\\", 0) == 0) return text;
  if (text.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + text.substr(2);
  return L"\\\\?\\" + text;
}

[[noreturn]] void refuse(DWORD code, refusal_kind why = refusal_kind::other) {
  throw file_refused(why, system_message(code));
}

// The handle as a stdio stream in binary mode; the handle is closed if that fails.
std::FILE* as_stream(HANDLE handle) {
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    throw file_refused(refusal_kind::other, "cannot use the file's handle");
  }
  std::FILE* file = _fdopen(fd, "wb");
  if (file) return file;
  _close(fd);
  throw file_refused(refusal_kind::other, "cannot use the file's handle");
}

// Refuses when the name of `path` reaches a file whose own (long) name is
// another: a name such as "AY-LON~1.JPG" is also the short (8.3) name Windows
// gave "Ay-Long skin name.jpg", and replacing or emptying the file it reaches
// would lose that other file. Names are compared as Windows compares them,
// without regard to case. A name with wildcards is left to the call that
// follows, which refuses it.
void check_name_is_its_own(const fs::path& path) {
  const std::wstring name = path.filename().wstring();
  if (name.find_first_of(L"*?<>\"") != std::wstring::npos) return;
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW(file_system_form(path).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;  // nothing there yet
  FindClose(search);
  if (CompareStringOrdinal(name.c_str(), static_cast<int>(name.size()), found.cFileName, -1,
                           TRUE) == CSTR_EQUAL)
    return;
  const std::u8string other = (path.parent_path() / found.cFileName).u8string();
  throw file_refused(refusal_kind::other, "the name is also the short name of another file, " +
                                              std::string(other.begin(), other.end()) +
                                              ", which is left as it is");
}

}  // namespace

file_kind file_kind_of(const fs::path& path) {
  const DWORD attributes = GetFileAttributesW(file_system_form(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? file_kind::missing
                                                                        : file_kind::other;
  }
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return file_kind::link;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return file_kind::folder;
  return file_kind::regular;
}

std::FILE* create_new_file(const fs::path& path) {
  // CREATE_NEW fails on any name that exists, a link included, and never
  // opens what a link points at. Removal is shared: the interrupt handler that
  // ends the process at once removes the temporary file while the run, stuck,
  // still has it open (it goes when the process's handles close).
  const HANDLE handle = CreateFileW(file_system_form(path).c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle != INVALID_HANDLE_VALUE) {
    try {
      return as_stream(handle);
    } catch (...) {
      DeleteFileW(file_system_form(path).c_str());
      throw;
    }
  }
  const DWORD code = GetLastError();
  if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS)
    refuse(code, refusal_kind::name_taken);
  if (code == ERROR_ACCESS_DENIED || code == ERROR_WRITE_PROTECT)
    refuse(code, refusal_kind::folder_refuses);
  refuse(code);
}

// The file is open for writing while it is written, which is its claim:
// remove_unclaimed_file opens a file to remove it sharing no writes, which the
// system refuses while the run has it open. Between its closing and its rename
// there is no claim left: a sweep of another run in that moment would make
// this run's rename fail, never lose an image.
opened_file create_temporary_file(const fs::path& path) { return {create_new_file(path)}; }

void release_claim(int) noexcept {}

void remove_unclaimed_file(const fs::path& path) noexcept {
  try {
    // Opened sharing no writes, which fails while a run has the file open for
    // writing; removed as its handle closes. The system refuses a read-only
    // file. The link itself is opened, and only a plain file is removed.
    const HANDLE handle =
        CreateFileW(file_system_form(path).c_str(), DELETE | FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(handle, &info) &&
        !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
      FILE_DISPOSITION_INFO remove{TRUE};
      SetFileInformationByHandle(handle, FileDispositionInfo, &remove, sizeof remove);
    }
    CloseHandle(handle);
  } catch (...) {  // no current folder, or no memory for the name: nothing removed
  }
}

bool folder_is_append_only(const fs::path&) { return false; }

namespace {

// Why the C runtime's last call on a file failed: the system's own error,
// which the runtime keeps in _doserrno (its errno is a coarse mapping of it).
std::string runtime_failure() {
  const unsigned long code = _doserrno;
  if (code != 0) return system_message(code);
  return std::strerror(errno);
}

}  // namespace

// The bytes go to the file's handle with WriteFile, past the C runtime, whose
// stream buffer is never used: the runtime maps a full disk to EINVAL and
// some runtimes (wine's) keep no _doserrno, while GetLastError has the
// system's own reason.
void write_file_bytes(std::FILE* file, std::string_view bytes) {
  const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  if (handle == INVALID_HANDLE_VALUE) refuse(ERROR_INVALID_HANDLE);
  while (!bytes.empty()) {
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 30));
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data(), piece, &written, nullptr)) refuse(GetLastError());
    if (written == 0) refuse(ERROR_WRITE_FAULT);
    bytes.remove_prefix(written);
  }
}

void close_file(std::FILE* file) {
  _doserrno = 0;
  if (std::fclose(file) != 0) throw file_refused(refusal_kind::other, runtime_failure());
}

void check_open_file_room(int) {}

std::FILE* open_file_to_replace(const fs::path& path) {
  check_name_is_its_own(path);
  // Opening is the test: access lists and other programs' sharing modes weigh
  // as in writing. FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, which is
  // then refused.
  const HANDLE handle = CreateFileW(file_system_form(path).c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) refuse(GetLastError());
  BY_HANDLE_FILE_INFORMATION info;
  std::string refusal;
  if (!GetFileInformationByHandle(handle, &info))
    refusal = system_message(GetLastError());
  else if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
    refusal = "not a plain file";
  // Windows refuses to open a read-only file for writing, to administrators
  // too; said here as well, since wine run by root would open it.
  else if (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY)
    refusal = system_message(ERROR_ACCESS_DENIED);
  if (!refusal.empty()) {
    CloseHandle(handle);
    throw file_refused(refusal_kind::other, refusal);
  }
  return as_stream(handle);
}

void empty_file(std::FILE* file) {
  const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  if (handle == INVALID_HANDLE_VALUE) refuse(ERROR_INVALID_HANDLE);
  if (SetFilePointer(handle, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER ||
      !SetEndOfFile(handle))
    refuse(GetLastError());
}

void carry_owner_and_mode(std::FILE*, std::FILE*) {}

void create_folder(const fs::path& path) {
  if (CreateDirectoryW(file_system_form(path).c_str(), nullptr)) return;
  const DWORD code = GetLastError();
  refuse(code, code == ERROR_ALREADY_EXISTS ? refusal_kind::name_taken : refusal_kind::other);
}

// Renaming and removing go straight to Win32: std::filesystem looks at the file
// through msvcrt's stat first, which takes the "?" of a \\?\ path for a
// wildcard and finds no file there.
void replace_file(const fs::path& from, const fs::path& to) {
  const std::wstring source = file_system_form(from);
  const std::wstring target = file_system_form(to);
  check_name_is_its_own(to);
  if (!MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING))
    refuse(GetLastError());
}

void remove_file(const fs::path& path) noexcept {
  try {
    DeleteFileW(file_system_form(path).c_str());
  } catch (...) {  // no current folder: nothing was written there either
  }
}

std::string random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  const NTSTATUS status =
      BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(bytes.data()), static_cast<ULONG>(count),
                      BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status < 0) throw std::runtime_error("system random source: error " + std::to_string(status));
  return bytes;
}

}  // namespace os
