#pragma once

#include <filesystem>
#include <string_view>

// Writes `bytes` as the whole content of the file at `target`, replacing any
// file of that name. The bytes go to a temporary file beside the target, which
// is renamed over it only once complete and closed; on any failure the
// temporary file is removed and an earlier file at `target` stays as it was.
// Throws std::runtime_error naming the file; interrupted_error when the user
// interrupts the write.
void write_whole_file(const std::filesystem::path& target, std::string_view bytes);
