#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

// What differs between Windows and POSIX in saving a file.

// Files are named by Unicode paths on both systems. Windows is handed the
// absolute \\?\ form, which reaches only files, never a device such as the
// one the Win32 path layer finds in "CON.x-a.jpg".

// Creates or empties the file and opens it for writing bytes; nullptr (with
// errno set) on failure.
std::FILE* open_for_writing(const std::filesystem::path& path);

// Renames the file `from` to `to`, replacing a file of that name in one step.
// Returns "" on success, else the system's reason as UTF-8 text.
std::string replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes the file if there is one. Never throws.
void remove_file(const std::filesystem::path& path) noexcept;

// This process's id, to name temporary files.
unsigned long process_id();
