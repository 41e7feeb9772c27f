#pragma once

#include "Logger.h"

#include <string>

namespace KwimblyTest {

struct CommandResult {
	int exitCode;
	std::string out;
	std::string err;
};

// Runs a shell command with its standard output and error captured.
CommandResult runCommand(const std::string &shellCommand);

// The kwimbly binary under test, and the source tree (for share/kwimbly).
std::string kwimblyBinary();
std::string sourceDir();
// The sample clips and their .json sidecars that set-up builds into media/.
std::string sharedMediaDir();

std::string readFile(const std::string &path);
// Fills the pipe whose write end is given, so that the next write to it waits
// for a reader.
void fillPipe(int writeEnd);
// Overwrites the default duration of a Matroska file's video track with a
// void element of the same size, as recordings made before it was written
// lack it: their reader gives the packets it reads while it probes the stream
// no duration.
void eraseMatroskaDefaultDuration(const std::string &path);
bool contains(const std::string &text, const std::string &needle);
size_t countOf(const std::string &text, const std::string &needle);
void writeFile(const std::string &path, const std::string &content);

// Where the last video and audio packets of a media file end, in seconds, as
// ffprobe reads them, and what it says against the file.
struct PacketEnds {
	double video = 0.0;
	double audio = 0.0;
	std::string errors;
};
PacketEnds lastPacketEnds(const std::string &path);

// What a failing test shows of a run's log, which at the most detailed filter
// runs to megabytes: every line from NOTICE up (the cause of a failed run is
// among them, wherever it is in the log), then the log's last lines.
std::string logExcerpt(const std::string &log);

class TemporaryDirectory {
public:
	TemporaryDirectory();
	~TemporaryDirectory();
	const std::string &path() const { return directory; }
	std::string file(const std::string &name) const { return directory + "/" + name; }

private:
	std::string directory;
};

// Writes into the directory the installed configuration with the light face
// detector, and every frame waiting for its own detection, so that two runs
// of one input give the same faces; returns its path. For runs compared
// frame by frame.
std::string configWithTheLightFaceDetector(const TemporaryDirectory &directory);

// Sends every log line to a file for the life of the object.
class LogCapture {
public:
	explicit LogCapture(Kwimbly::LogSeverity filter = Kwimbly::LOG_SEVERITY_DEBUG4);
	~LogCapture();
	std::string contents() const;

private:
	TemporaryDirectory directory;
	std::string path;
};

} // namespace KwimblyTest
