// Replacing a file so that it survives a crash or a power cut: the new bytes are on
// the disk before the new name points at them, and the rename itself is on the disk
// before the call returns.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace velk::fs {

// Writes path + ".tmp" (mode), flushes its data to the disk (fdatasync), renames it
// over path and flushes the folder (fsync), so that afterwards, whatever happens to
// the machine, path holds the old or the new bytes whole, never a short or empty
// file. A failure before the rename removes the temporary file and leaves the old
// one; a failure to flush the folder is returned although the new file is in place.
// Callers serialise writers of the same path (they share the ".tmp" name).
Status WriteFileDurable(const std::string& path, std::string_view data, mode_t mode);

// Makes the entries of a folder (a new file or folder in it, a rename) durable. Some
// file systems cannot sync a folder at all (EINVAL); there is nothing more to do there.
Status SyncDir(const std::string& dir);

}  // namespace velk::fs
