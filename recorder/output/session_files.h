#pragma once
// Where a session's side files live, and the file operations they share: the per-source
// tracks, their manifest and the activity result all sit in an "activity" directory beside
// the main recording and are named after it.

#include <string>
#include <string_view>

namespace corvena::recorder {

// The directory of `audioPath` followed by "activity".
std::string activityDirectoryFor(const std::string& audioPath);

// Creates the activity directory of `audioPath` with any missing parents; false when it
// cannot be made or its name is taken by something else.
bool createActivityDirectory(const std::string& audioPath);

// The last path component of `audioPath` without its extension.
std::string recordingName(const std::string& audioPath);

// Replaces the file at `path` with `bytes` so that a reader sees either the old file or the
// complete new one: a temporary file in the same directory, forced to storage, then renamed.
// False when any step failed; the temporary file is then gone.
bool writeFileAtomically(const std::string& path, std::string_view bytes);

// Removes a file; a file that does not exist or cannot be removed is left as it is.
void removeFileQuietly(const std::string& path);

}  // namespace corvena::recorder
