// What a file output finds when it opens a file that is already there: a recording is never cut
// short by a reopen or a restart. An MPEG-TS file is carried on (appended to, after its last whole
// transport packet, with stamps that follow its last ones); a format that needs its own header is not
// touched, and the new recording goes to a file named after its start time beside it.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

// The local path of a file output's URL ("file:" taken off); empty for any other URL.
std::string recordingPath(const std::string& url);
// Whether the path names a non-empty file.
bool recordingExists(const std::string& path);
// Cuts a partly written transport packet off the end of an MPEG-TS file (a process killed in the
// middle of a write), so that what is appended starts on a packet boundary. False when it cannot.
bool trimToWholePackets(const std::string& path);
// The last decoding stamp of the first video stream near the end of an MPEG-TS file, in 1/90000 as
// the file holds it (modulo 2^33); INT64_MIN when none is found.
int64_t lastVideoStamp(const std::string& path);
// "dir/name.ext" -> "dir/name-YYYYMMDD-HHMMSS.ext" with the local time `start`, and "-2", "-3", ...
// after it when that name is taken too.
std::string recordingNameFor(const std::string& path, std::time_t start);
// Removes the segments "<playlist's name>-N.ts" beside an HLS playlist whose N lies below the playlist's
// media sequence: segments that left the list of a process that ended before it could delete them.
// Returns how many; 0 without a playlist.
int removeStaleSegments(const std::string& playlist);
