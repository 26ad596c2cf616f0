#pragma once

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

// What differs between Windows and POSIX in saving a file.

// Files are named by Unicode paths on both systems. Windows is handed the
// absolute \\?\ form, which reaches only files, never a device such as the
// one the Win32 path layer finds in "CON.x-a.jpg".

// The characters a path reads as more than part of a file name: slash and
// backslash everywhere, and on Windows the colon too (it names a drive or a stream).
extern const std::string_view file_name_separators;

// What a path names, looked at without following a link there.
enum class file_kind { missing, regular, folder, link, other };

// The kind of the file at `path`; `other` also when it cannot be looked at.
file_kind kind_of(const std::filesystem::path& path);

// Why a file could not be opened, as far as the caller acts on it.
enum class open_failure {
  none,
  name_taken,      // something, a link included, already has that name
  folder_refuses,  // the folder takes no new file from this user
  other,
};

// A file opened for writing bytes, or why it is not.
struct opened_file {
  std::FILE* file = nullptr;  // the caller closes it
  open_failure failure = open_failure::none;
  std::string reason;  // the system's text, as UTF-8, when `file` is null
};

// Creates `path` as a new, empty file and opens it: never a file that was
// there already, never through a link.
opened_file create_new_file(const std::filesystem::path& path);

// Opens the existing plain file at `path` and empties it; a link there is not
// followed, and anything but a plain file is refused.
opened_file open_existing_file(const std::filesystem::path& path);

// "" when this user could open the existing file at `path` for writing, else
// the system's reason. The file itself is left as it was.
std::string write_refusal(const std::filesystem::path& path);

// Renames the file `from` to `to`, replacing a file of that name in one step.
// Returns "" on success, else the system's reason as UTF-8 text.
std::string replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes the file if there is one. Never throws.
void remove_file(const std::filesystem::path& path) noexcept;

// `count` bytes from the system's random source, for names nobody can guess.
// Throws std::runtime_error if the source fails.
std::string random_bytes(std::size_t count);
