#pragma once

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace os {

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
file_kind file_kind_of(const std::filesystem::path& path);

// What the system refused, as far as the caller acts on it.
enum class refusal_kind {
  name_taken,      // something, a link included, already has that name
  folder_refuses,  // the folder takes no new file: not from this user, or no room for one
  other,
};

// A file operation the system refused: what() is the system's reason as
// UTF-8 text. Every call below that acts on a file either does it or throws
// this; the caller adds which file it was.
struct file_refused : std::runtime_error {
  refusal_kind kind;
  file_refused(refusal_kind why, const std::string& reason)
      : std::runtime_error(reason), kind(why) {}
};

// A temporary file opened for writing bytes, and the run's claim on it.
struct opened_file {
  std::FILE* file = nullptr;  // the caller closes it
  // Given up with release_claim once the file is renamed or removed; -1 for none.
  int claim = -1;
};

// Creates `path` as a new, empty file and opens it: never a file that was
// there already, never through a link. The caller closes it.
std::FILE* create_new_file(const std::filesystem::path& path);

// Creates a temporary file as create_new_file does, claimed as this run's:
// while the claim is held, remove_unclaimed_file in another run leaves the
// file alone, whether it is still open or already closed and about to be
// renamed. On POSIX the claim is a second descriptor holding an flock on the
// file; the system drops it when the process ends, however it ends. Where the
// file system keeps no locks (ENOLCK, EOPNOTSUPP...) the file comes without a
// claim (-1), and a sweep, which cannot lock it either, leaves it alone. On
// Windows the claim is the file being open for writing, which lasts until it
// is closed: remove_unclaimed_file opens a file sharing no writes.
opened_file create_temporary_file(const std::filesystem::path& path);

// Gives up a claim of create_temporary_file. Never throws.
void release_claim(int claim) noexcept;

// Removes the plain file at `path` unless a running program claims it (a
// temporary file whose run was killed has no claim left). A file it cannot
// lock, where the file system keeps no locks, is left. Never throws.
void remove_unclaimed_file(const std::filesystem::path& path) noexcept;

// True when the folder takes new files but lets none be renamed or removed
// (an append-only folder: chattr +a). False where the system has no such
// folders, or the folder cannot be looked at.
bool folder_is_append_only(const std::filesystem::path& folder);

// Writes all of `bytes` to the file. The reason of a refusal is the
// system's (on Windows the system's error, not the C runtime's).
void write_file_bytes(std::FILE* file, std::string_view bytes);

// Closes the file; it is closed even when that is refused.
void close_file(std::FILE* file);

// Throws std::runtime_error, naming the limit, when fewer than `count` more
// files could be open at once (a low `ulimit -n`): the run would fail later
// with a reason that hides the cause (a certificate store that cannot be
// read looks like an untrusted server). Nothing on Windows.
void check_open_file_room(int count);

// Opens the existing plain file at `path` for writing and leaves its bytes as
// they are; a link there is not followed, and anything but a plain file is
// refused, as is, on Windows, a name that is only another file's short (8.3)
// name. Opening it is the test of whether this user may change it, and the
// file opened is the one a new file is to replace. The caller closes it.
std::FILE* open_file_to_replace(const std::filesystem::path& path);

// Gives the new file `to` the owner, group and permission bits of the open
// file `from`, so that it can take that file's place: on POSIX with fchown and
// fchmod, never a set-user-ID or set-group-ID bit; nothing on Windows, where a
// new file takes its folder's access list. Throws file_refused where the
// system refuses (only root gives a file to another user).
void carry_owner_and_mode(std::FILE* from, std::FILE* to);

// Empties the open file, to be written again from its start.
void empty_file(std::FILE* file);

// Whether a file this process holds open may be replaced by a rename. True on
// POSIX; false on Windows, which renames no file over one that is open.
extern const bool open_file_can_be_replaced;

// Creates the folder `path` (on Windows through its \\?\ form, so that no
// limit on a folder's path length applies). Throws file_refused, name_taken
// when something already has that name.
void create_folder(const std::filesystem::path& path);

// Renames the file `from` to `to`, replacing a file of that name in one step.
// On Windows a name that is only another file's short (8.3) name is refused,
// and that file left alone.
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes the file if there is one. Never throws.
void remove_file(const std::filesystem::path& path) noexcept;

// `count` bytes from the system's random source, for names nobody can guess.
// Throws std::runtime_error if the source fails.
std::string random_bytes(std::size_t count);

}  // namespace os
