/*
 * Holds the helpers shared by the test programs: running shell commands with captured output,
 * reading and writing files, counting text, summarising logs, probing where media packets end,
 * patching a Matroska file, and scratch directories that remove themselves. LogCapture builds on
 * TemporaryDirectory, pointing the Logger at a file inside its own directory until it is
 * destroyed. A static initializer sets SDL driver variables before any test starts SDL.
 */
#include "TestSupport.h"

#include "Utilities.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace KwimblyTest {

namespace {

// SDL reads these when a subsystem starts, so every test program gets drivers
// that need no device even when run outside CTest; a caller's own choice is kept.
const bool sdlEnvironmentSet = [] {
	setenv("SDL_VIDEODRIVER", "dummy", 0);
	setenv("SDL_RENDER_DRIVER", "software", 0);
	setenv("SDL_AUDIODRIVER", "dummy", 0);
	return true;
}();

} // namespace

CommandResult runCommand(const std::string &shellCommand) {
	TemporaryDirectory directory;
	std::string outPath = directory.file("out"), errPath = directory.file("err");
	// The command runs in a subshell, so the output of every part of a compound command goes to
	// the two files.
	std::string wrapped = "( " + shellCommand + " ) >'" + outPath + "' 2>'" + errPath + "'";
	int status = std::system(wrapped.c_str());
	CommandResult result;
	// A command ended by a signal has no exit status and is reported as -1.
	result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	result.out = readFile(outPath);
	result.err = readFile(errPath);
	return result;
}

std::string kwimblyBinary() {
	return KWIMBLY_BINARY;
}

std::string sourceDir() {
	return KWIMBLY_SOURCE_DIR;
}

std::string sharedMediaDir() {
	return sourceDir() + "/media";
}

void fillPipe(int writeEnd) {
	// Non-blocking, so a write to the full pipe fails at once instead of waiting, which is what
	// ends each loop.
	fcntl(writeEnd, F_SETFL, O_NONBLOCK);
	char filler[4096];
	memset(filler, '.', sizeof(filler));
	while(write(writeEnd, filler, sizeof(filler)) > 0) {
	}
	// What a page no longer takes, a byte may still.
	while(write(writeEnd, filler, 1) > 0) {
	}
	// Clears every status flag, so writes wait for a reader again.
	fcntl(writeEnd, F_SETFL, 0);
}

void eraseMatroskaDefaultDuration(const std::string &path) {
	std::string contents = readFile(path);
	const std::string defaultDurationId = "\x23\xE3\x83";
	size_t at = contents.find(defaultDurationId);
	// A one-byte size, as the writer gives it: the marker bit and the length.
	unsigned char size = at == std::string::npos ? 0 : (unsigned char)contents[at + defaultDurationId.size()];
	if(!(size & 0x80)) {
		throw std::runtime_error("no default duration in " + path);
	}
	// With a size byte of 0x88, the element is 3 identifier bytes, 1 size byte and 8 data bytes,
	// 12 in all; the void element that replaces it gives its own size as 0x80 | 10, so the file's
	// length and offsets stay the same.
	size_t length = defaultDurationId.size() + 1 + (size & 0x7F);
	// The void element's one-byte identifier and size, then zeros.
	std::string voidElement(length, '\0');
	voidElement[0] = (char)0xEC;
	voidElement[1] = (char)(0x80 | (length - 2));
	contents.replace(at, length, voidElement);
	writeFile(path, contents);
}

std::string readFile(const std::string &path) {
	std::ifstream stream(path, std::ios::binary);
	std::stringstream contents;
	contents << stream.rdbuf();
	return contents.str();
}

bool contains(const std::string &text, const std::string &needle) {
	return text.find(needle) != std::string::npos;
}

size_t countOf(const std::string &text, const std::string &needle) {
	size_t count = 0;
	// Searching again from one past each match counts overlapping matches: countOf("aaa", "aa") is
	// 2.
	for(size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
		count++;
	}
	return count;
}

void writeFile(const std::string &path, const std::string &content) {
	std::ofstream stream(path, std::ios::binary);
	stream << content;
	if(!stream) {
		throw std::runtime_error("could not write " + path);
	}
}

PacketEnds lastPacketEnds(const std::string &path) {
	CommandResult probe = runCommand("ffprobe -v error -show_entries packet=codec_type,pts_time,duration_time -of csv=p=0 '" + path + "'");
	PacketEnds ends;
	ends.errors = probe.err;
	std::istringstream lines(probe.out);
	std::string line;
	while(std::getline(lines, line)) {
		std::istringstream fields(line);
		std::string type, pts, duration;
		std::getline(fields, type, ',');
		std::getline(fields, pts, ',');
		std::getline(fields, duration, ',');
		// Any type other than video counts as audio, and a field that does not parse, such as an
		// empty one, reads as 0.
		double &end = type == "video" ? ends.video : ends.audio;
		// A packet at 1.96 s lasting 0.04 s ends at 2.0 s; the largest end seen wins.
		end = std::max(end, std::atof(pts.c_str()) + std::atof(duration.c_str()));
	}
	return ends;
}

std::string logExcerpt(const std::string &log) {
	const size_t maxNoticeLines = 200, lastLines = 40;
	std::vector<std::string> lines;
	std::stringstream stream(log);
	for(std::string line; std::getline(stream, line);) {
		lines.push_back(line);
	}
	std::string notices;
	size_t noticeLines = 0, noticesLeftOut = 0;
	for(const std::string &line : lines) {
		bool notice = false;
		for(const char *severity : {"] EMERGENCY: ", "] ALERT: ", "] CRITICAL: ", "] ERROR: ", "] WARNING: ", "] NOTICE: "}) {
			notice = notice || contains(line, severity);
		}
		if(!notice) {
			continue;
		}
		// The first 200 notice lines are kept; with 250 of them, the other 50 are only counted and
		// reported in one closing line.
		if(noticeLines++ < maxNoticeLines) {
			notices += line + "\n";
		} else {
			noticesLeftOut++;
		}
	}
	if(noticesLeftOut > 0) {
		notices += "(" + std::to_string(noticesLeftOut) + " more such lines)\n";
	}
	std::string tail;
	// Starts 40 lines before the end, or at the first line when the log is shorter.
	for(size_t at = lines.size() > lastLines ? lines.size() - lastLines : 0; at < lines.size(); at++) {
		tail += lines[at] + "\n";
	}
	return "Log lines from NOTICE up:\n" + notices + "Last " + std::to_string(lastLines) + " of the log's " + std::to_string(lines.size()) + " lines:\n" + tail;
}

TemporaryDirectory::TemporaryDirectory() {
	char pattern[] = "/tmp/kwimbly-test-XXXXXX";
	if(mkdtemp(pattern) == NULL) {
		throw std::runtime_error("mkdtemp failed");
	}
	// mkdtemp replaces the Xs in place, so the buffer now holds the created path.
	directory = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
	std::string command = "rm -rf '" + directory + "'";
	if(std::system(command.c_str()) != 0) {
		// Nothing to do: a leftover directory in /tmp is harmless.
	}
}

std::string configWithTheLightFaceDetector(const TemporaryDirectory &directory) {
	Kwimbly::json config = Kwimbly::json::parse(readFile(sourceDir() + "/share/kwimbly/kwimbly-config.json"));
	// Empty detector path and zero result lifetime; every other setting comes unchanged from the
	// installed file.
	config["Kwimbly"]["FaceDetector"]["dlibFaceDetector"] = "";
	config["Kwimbly"]["FaceDetector"]["resultGoodForSeconds"] = 0;
	std::string path = directory.file("light-config.json");
	writeFile(path, config.dump(1, '\t'));
	return path;
}

// path is initialised from directory, which works because directory is declared first and so is
// built first.
LogCapture::LogCapture(Kwimbly::LogSeverity filter) : path(directory.file("log")) {
	Kwimbly::Logger::setLoggingTarget(path);
	Kwimbly::Logger::setColorizationMode(Kwimbly::LOG_COLORIZATION_OFF);
	Kwimbly::Logger::setVerbosityFilter(filter);
}

LogCapture::~LogCapture() {
	// Sets fixed defaults, not whatever was in force before the capture.
	Kwimbly::Logger::setLoggingFilehandle(stderr);
	Kwimbly::Logger::setColorizationMode(Kwimbly::LOG_COLORIZATION_AUTO);
	Kwimbly::Logger::setVerbosityFilter(Kwimbly::LOG_SEVERITY_INFO);
}

std::string LogCapture::contents() const {
	return readFile(path);
}

} // namespace KwimblyTest
