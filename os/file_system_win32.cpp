#include <windows.h>

#include <string>

#include "os/windows_text.h"
#include "os/file_system.h"

namespace fs = std::filesystem;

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

}  // namespace

std::FILE* open_for_writing(const fs::path& path) { return _wfopen(file_system_form(path).c_str(), L"wb"); }

// Renaming and removing go straight to Win32: std::filesystem looks at the file
// through msvcrt's stat first, which takes the "?" of a \\?\ path for a
// wildcard and finds no file there.
std::string replace_file(const fs::path& from, const fs::path& to) {
  const std::wstring source = file_system_form(from);
  const std::wstring target = file_system_form(to);
  if (MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
  return system_message(GetLastError());
}

void remove_file(const fs::path& path) noexcept {
  try {
    DeleteFileW(file_system_form(path).c_str());
  } catch (...) {  // no current folder: nothing was written there either
  }
}

unsigned long process_id() { return GetCurrentProcessId(); }
