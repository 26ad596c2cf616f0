#pragma once

#include <cstdio>
#include <filesystem>

// What differs between Windows and POSIX in saving a file.

// The path as the file system is to be given it: unchanged on POSIX; on
// Windows the absolute \\?\ form, which reaches only files, never a device
// such as the one the Win32 path layer finds in "CON.x-a.jpg".
std::filesystem::path file_system_form(const std::filesystem::path& path);

// Creates or empties the file and opens it for writing bytes; nullptr (with
// errno set) on failure. File names are Unicode on both systems.
std::FILE* open_for_writing(const std::filesystem::path& path);

// This process's id, to name temporary files.
unsigned long process_id();
