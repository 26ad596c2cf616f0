#include <windows.h>

#include <string>

#include "store/file_system.h"

namespace fs = std::filesystem;

// The folder comes from the current directory, never from resolving the name
// itself, which could map it to a device.
fs::path file_system_form(const fs::path& path) {
  const fs::path full = path.is_absolute() ? path : fs::current_path() / path;
  const std::wstring text = full.lexically_normal().make_preferred().wstring();
  if (text.rfind(L"\\\\?\\", 0) == 0) return text;
  if (text.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + text.substr(2);
  return L"\\\\?\\" + text;
}

std::FILE* open_for_writing(const fs::path& path) { return _wfopen(file_system_form(path).c_str(), L"wb"); }

unsigned long process_id() { return GetCurrentProcessId(); }
