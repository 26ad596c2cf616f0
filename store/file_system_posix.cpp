/*
 * Forwards to fopen and getpid, with paths passed through as given, since POSIX needs no other
 * form.
 */
#include <unistd.h>

#include "store/file_system.h"

std::filesystem::path file_system_form(const std::filesystem::path& path) { return path; }

std::FILE* open_for_writing(const std::filesystem::path& path) { return std::fopen(path.c_str(), "wb"); }

unsigned long process_id() { return static_cast<unsigned long>(getpid()); }
