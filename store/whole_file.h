#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace store {

// Writes `bytes` as the whole content of the file at `target`, replacing any
// file of that name, a link included (the link is replaced, never followed).
// The bytes go to a new temporary file beside the target, which is renamed
// over it only once complete and closed; on any failure the temporary file is
// removed and an earlier file at `target` stays as it was. An earlier file this
// user may not write is a failure and is kept. The new file takes the earlier
// plain file's owner and mode. An earlier plain file is emptied and written in
// place instead (a failure then leaves what was written) where the folder
// takes no new file (this user may not add one, or it has no free inode or
// quota left for one), where the owner cannot be given to a new file, and
// where the file may not be renamed over (another user's in a sticky folder, a
// mount that renames onto no existing name). So it is in a folder that lets no
// file be renamed or removed (append-only), where a missing file is created
// under its own name.
// Throws std::runtime_error naming the image, its temporary file or the folder,
// whichever failed; interrupted_error when the user interrupts the write.
void write_whole_file(const std::filesystem::path& target, std::string_view bytes);

// The same, with the temporary file's names taken from `next_name` (a name
// within the target's folder) in place of temporary_file_name().
void write_whole_file(const std::filesystem::path& target, std::string_view bytes,
                      const std::function<std::string()>& next_name);

// Removes the temporary files (temporary_file_name()) in `folder` that no
// running program claims: those of a run that was killed, crashed or lost its
// power while writing. A run still writing one keeps it. On a file system
// that keeps no locks none is removed: a live run's file could not be told
// from a dead one's. Never throws.
void remove_stale_temporary_files(const std::filesystem::path& folder) noexcept;

// A new name nobody can guess for a temporary file: ".download-", 16 random
// letters and digits, ".part". No image has such a name: images end in ".jpg".
// Throws std::runtime_error if the system's random source fails.
std::string temporary_file_name();

}  // namespace store
