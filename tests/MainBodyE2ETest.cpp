#include "FreePorts.h"
#include "TestSupport.h"
#include "Utilities.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <sstream>
#include <sys/stat.h>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <sched.h>
#include <set>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using KwimblyTest::CommandResult;
using KwimblyTest::contains;
using KwimblyTest::logExcerpt;
using KwimblyTest::runCommand;
using KwimblyTest::TemporaryDirectory;
using Kwimbly::json;

namespace {

TemporaryDirectory *clips = NULL;

std::string clip(const std::string &name) {
	return clips->file(name);
}

void makeClip(const std::string &name, const std::string &ffmpegArguments) {
	CommandResult made = runCommand("ffmpeg -hide_banner -loglevel error -y " + ffmpegArguments + " '" + clip(name) + "'");
	ASSERT_EQ(made.exitCode, 0) << made.err;
}

struct RunResult {
	int exitCode;
	std::string log;
};

// Runs the binary from the source tree (where the installed configuration is
// found) with its log, at the most detailed filter, in a file; {log} in the
// shell suffix names that file. The time limit only ends a hung run.
RunResult kwimbly(const std::string &options, const std::string &shellPrefix = "", std::string shellSuffix = "") {
	TemporaryDirectory directory;
	std::string logFile = directory.file("run.log");
	for(size_t at = shellSuffix.find("{log}"); at != std::string::npos; at = shellSuffix.find("{log}")) {
		shellSuffix.replace(at, 5, logFile);
	}
	CommandResult result = runCommand("cd '" + KwimblyTest::sourceDir() + "' && " + shellPrefix + "timeout 600 '" + KwimblyTest::kwimblyBinary() + "' -outLogColors=false -v=4 -outLogFile='" + logFile + "' " + options + shellSuffix);
	return RunResult{result.exitCode, KwimblyTest::readFile(logFile) + result.err};
}

// Frame numbers that reached the last status, from the frame store's log lines.
std::set<long> framesGone(const std::string &log) {
	std::set<long> frames;
	std::regex gone(R"(Setting Frame #(\d+) Status to 8 \.\.\.)");
	for(auto match = std::sregex_iterator(log.begin(), log.end(), gone); match != std::sregex_iterator(); ++match) {
		frames.insert(std::stol((*match)[1]));
	}
	return frames;
}

std::set<long> framesOneTo(long last) {
	std::set<long> frames;
	for(long frame = 1; frame <= last; frame++) {
		frames.insert(frame);
	}
	return frames;
}

// Shell lines that wait until a shell condition holds, looking every tenth
// of a second (or as often as asked). The limit of ten minutes only keeps a
// hang from blocking the test run; a wait that reaches it says so in the
// run's log.
std::string waitUntil(const std::string &condition, const std::string &pollSeconds = "0.1") {
	std::string polls = std::to_string((long)(600.0 / std::stod(pollSeconds)));
	return "for i in $(seq " + polls + "); do { " + condition + "; } && break; sleep " + pollSeconds + "; done; [ $i -lt " + polls + " ] || echo 'The test gave up waiting for a condition.' >&2; ";
}

// Shell lines for a suffix: run in the background, wait until the frame of
// the given number has left the store, then run the commands, with $kwimbly
// the process (a child of timeout, which would pass a signal on twice: to the
// process and to its group).
std::string signalOnceFrameIsGone(long frame, const std::string &commands) {
	return " & pid=$!; " + waitUntil("grep -q 'Setting Frame #" + std::to_string(frame) + " Status to 8' '{log}'") + "kwimbly=$(cat /proc/$pid/task/$pid/children); " + commands + " wait $pid";
}

std::string logHas(const std::string &text) {
	return "grep -qF -- '" + text + "' '{log}'";
}

std::string linesAtLeast(const std::string &file, int count) {
	return "[ $(cat '" + file + "' 2>/dev/null | wc -l) -ge " + std::to_string(count) + " ]";
}

// Shell lines for a suffix: run in the background; once the program catches
// SIGINT (its handlers are installed; looked for as often as the shell can)
// and the condition holds, run the commands, with $kwimbly the program's
// process (a child of timeout, which would pass a signal on twice, beside any
// process that the prefix left in the background); then wait for it and run
// what comes after.
std::string whenCatchingSignals(const std::string &condition, const std::string &commands, const std::string &afterwards = "") {
	std::string kwimblyCatchesSigint = "kwimbly=; for child in $(cat /proc/$pid/task/$pid/children 2>/dev/null); do grep -qs '^kwimbly' /proc/$child/comm && kwimbly=$child; done; [ -n \"$kwimbly\" ] && grep -q '^SigCgt:.*[2367abef]$' /proc/$kwimbly/status";
	return " & pid=$!; " + waitUntil(kwimblyCatchesSigint, "0.01") + waitUntil(condition) + commands + " wait $pid; code=$?; " + afterwards + " exit $code";
}

// Shell lines for a suffix of a run that replays a FIFO that nobody writes
// to, which holds every frame read at replay until a stop: once the program
// catches SIGINT and the frame of the given number waits there, a first stop
// signal, after which every frame read is still to be processed (detection,
// tracking, speech); once the program has logged that signal, a second one.
// Only the time that the shell takes to see a log line and send a signal
// must be shorter than the processing of those frames.
std::string twoStopSignalsWhileStopping(long heldFrame, const std::string &afterwards = "") {
	return whenCatchingSignals(logHas("Setting Frame #" + std::to_string(heldFrame) + " Status to 1 ..."), "kill -INT $kwimbly; " + waitUntil(logHas("Caught a stop signal")) + "kill -TERM $kwimbly;", afterwards);
}

long countLines(const std::string &path) {
	std::string text = KwimblyTest::readFile(path);
	return (long)std::count(text.begin(), text.end(), '\n');
}

bool exists(const std::string &path) {
	return runCommand("test -e '" + path + "'").exitCode == 0;
}

struct VideoFile {
	long frames = 0;
	double videoEnd = 0.0;
	double audioEnd = 0.0;
	std::string errors;
};

// The frames of an output video, where its streams end, and what ffprobe
// says against it (a file without its index, say).
VideoFile probeVideo(const std::string &path) {
	VideoFile video;
	CommandResult count = runCommand("ffprobe -v error -select_streams v -count_frames -show_entries stream=nb_read_frames -of csv=p=0 '" + path + "'");
	video.frames = std::atol(count.out.c_str());
	video.errors = count.err;
	KwimblyTest::PacketEnds ends = KwimblyTest::lastPacketEnds(path);
	video.videoEnd = ends.video;
	video.audioEnd = ends.audio;
	video.errors += ends.errors;
	return video;
}

void expectCleanRun(const RunResult &run, const std::string &what) {
	EXPECT_EQ(run.exitCode, 0) << what << "\n" << logExcerpt(run.log);
	EXPECT_TRUE(contains(run.log, "NOTICE: Kwimbly: Starting up...")) << what;
	EXPECT_TRUE(contains(run.log, "INFO: FrameServer: Set to draining!")) << what;
	EXPECT_TRUE(contains(run.log, "NOTICE: Kwimbly: Goodbye!")) << what;
	EXPECT_FALSE(contains(run.log, "EMERGENCY")) << what;
	EXPECT_FALSE(contains(run.log, "Here be dragons!")) << what;
}

// Serves one request on the loopback interface: the body, announced as
// longer than it is, then the connection breaks off.
class TruncatingHttpServer {
public:
	TruncatingHttpServer(const std::string &body, size_t announcedLength) {
		listener = socket(AF_INET, SOCK_STREAM, 0);
		sockaddr_in address = {};
		address.sin_family = AF_INET;
		address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t length = sizeof(address);
		if(listener < 0 || bind(listener, (sockaddr *)&address, length) != 0 || listen(listener, 1) != 0 || getsockname(listener, (sockaddr *)&address, &length) != 0) {
			throw std::runtime_error("cannot listen on the loopback interface");
		}
		port = ntohs(address.sin_port);
		server = std::thread([this, body, announcedLength]() { serveOnce(body, announcedLength); });
	}
	~TruncatingHttpServer() {
		shutdown(listener, SHUT_RDWR);
		server.join();
		close(listener);
	}
	std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/clip.nut"; }

private:
	void serveOnce(const std::string &body, size_t announcedLength) {
		pollfd waiting = {listener, POLLIN, 0};
		if(poll(&waiting, 1, 120000) <= 0) {
			return;
		}
		int connection = accept(listener, NULL, NULL);
		if(connection < 0) {
			return;
		}
		std::string request;
		char buffer[4096];
		ssize_t got;
		while(request.find("\r\n\r\n") == std::string::npos && (got = recv(connection, buffer, sizeof(buffer), 0)) > 0) {
			request.append(buffer, (size_t)got);
		}
		std::string response = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(announcedLength) + "\r\nConnection: close\r\n\r\n" + body;
		for(size_t sent = 0; sent < response.size();) {
			ssize_t wrote = send(connection, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
			if(wrote <= 0) {
				break;
			}
			sent += (size_t)wrote;
		}
		close(connection);
	}

	int listener = -1;
	int port = 0;
	std::thread server;
};

class MainBody : public ::testing::Test {
protected:
	static void SetUpTestSuite() {
		clips = new TemporaryDirectory();
		makeClip("video-only.mkv", "-f lavfi -i testsrc=duration=2:size=160x120:rate=25 -c:v ffv1");
		makeClip("speech.wav", "-f lavfi -i sine=frequency=300:sample_rate=16000:duration=2");
		makeClip("with-audio.mp4", "-f lavfi -i testsrc=duration=2:size=160x120:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100:duration=2 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest");
		makeClip("stream.nut", "-f lavfi -i testsrc=duration=2:size=160x120:rate=25 -f lavfi -i sine=frequency=440:sample_rate=16000:duration=2 -c:v mpeg4 -c:a pcm_s16le");
		makeClip("stream.mkv", "-f lavfi -i testsrc=duration=2:size=160x120:rate=25 -f lavfi -i sine=frequency=440:sample_rate=16000:duration=2 -c:v mpeg4 -c:a pcm_s16le");
	}
	static void TearDownTestSuite() {
		delete clips;
		clips = NULL;
	}
};

} // namespace

TEST_F(MainBody, TalkingFaceRunsEveryFrameThroughAndCopiesTheInput) {
	TemporaryDirectory output;
	std::string outVideo = output.file("copy.mkv");
	RunResult run = kwimbly("-headless -inVideo='" + KwimblyTest::sharedMediaDir() + "/talking_face.mp4' -outVideo='" + outVideo + "'");
	expectCleanRun(run, "talking face");
	EXPECT_EQ(framesGone(run.log), framesOneTo(270));
	EXPECT_TRUE(contains(run.log, "INFO: Kwimbly: FFmpeg Demuxer thread finished."));
	EXPECT_FALSE(contains(run.log, "Creating Preview SDL Window")) << "headless runs open no window";

	CommandResult probe = runCommand("ffprobe -v error -count_frames -show_entries stream=codec_type,nb_read_frames -of csv=p=0 '" + outVideo + "'");
	EXPECT_EQ(probe.exitCode, 0) << probe.err;
	EXPECT_TRUE(contains(probe.out, "video,270")) << probe.out;
	EXPECT_TRUE(contains(probe.out, "audio,")) << probe.out;
	EXPECT_EQ(probe.err, "");
}

// A short probe leaves a stream's parameters (frame size, parameter sets,
// audio format) to the decoders: a live input read with -lowLatency, or a
// file whose video begins long after its audio. The output's header waits
// for them, and the packets read before it are kept.
TEST_F(MainBody, OutputVideoIsWrittenOnceTheStreamParametersAreKnown) {
	makeClip("late-video.ts", "-f lavfi -i sine=frequency=440:duration=33 -itsoffset 30 -f lavfi -i testsrc=duration=3:size=160x120:rate=25 -map 1:v -map 0:a -c:v libx264 -bf 2 -pix_fmt yuv420p -c:a aac");
	// Key frames often enough that the stream can be joined midway.
	makeClip("piped.ts", "-f lavfi -i testsrc=duration=3:size=160x120:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100:duration=3 -c:v libx264 -bf 2 -g 10 -pix_fmt yuv420p -c:a aac");
	struct Case {
		std::string name, options, shellPrefix;
	};
	std::vector<Case> cases = {
		{"video 30 s after the audio", "-headless -inAudio=ignore -inVideo='" + clip("late-video.ts") + "'", ""},
		// What low latency reads while probing is copied too.
		{"live input through a pipe", "-headless -lowLatency -inVideo=-", "ffmpeg -hide_banner -loglevel error -re -i '" + clip("piped.ts") + "' -c copy -f mpegts - | "},
	};
	for(const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TemporaryDirectory output;
		std::string outVideo = output.file("copy.mkv");
		RunResult run = kwimbly(c.options + " -outVideo='" + outVideo + "'", c.shellPrefix);
		expectCleanRun(run, c.name);
		EXPECT_FALSE(contains(run.log, "PACKET LOST"));
		EXPECT_FALSE(contains(run.log, "could not be copied to the output video"));

		CommandResult probe = runCommand("ffprobe -v error -select_streams v -count_frames -count_packets -show_entries stream=width,height,nb_read_frames,nb_read_packets -of csv=p=0 '" + outVideo + "'");
		ASSERT_EQ(probe.exitCode, 0) << probe.err;
		std::vector<long> counts;
		std::stringstream fields(probe.out);
		for(std::string field; std::getline(fields, field, ',');) {
			counts.push_back(std::stol(field));
		}
		ASSERT_EQ(counts.size(), 4u) << probe.out;
		EXPECT_EQ(counts[0], 160);
		EXPECT_EQ(counts[1], 120);
		EXPECT_GT(counts[2], 0) << "frames decoded from the copy";
		CommandResult decoded = runCommand("ffmpeg -v error -i '" + outVideo + "' -f null -");
		EXPECT_EQ(decoded.exitCode, 0) << decoded.err;
		EXPECT_EQ(counts[3], 75);
		EXPECT_EQ(counts[2], 75);
		EXPECT_EQ(decoded.err, "");
	}
}

TEST_F(MainBody, EveryKindOfInputRunsToTheEnd) {
	struct Case {
		std::string name, options, shellPrefix;
		bool hasAudio;
	};
	std::vector<Case> cases = {
		{"video only", "-headless -inVideo='" + clip("video-only.mkv") + "'", "", false},
		{"separate audio input", "-headless -inVideo='" + clip("video-only.mkv") + "' -inAudio='" + clip("speech.wav") + "'", "", true},
		{"audio ignored", "-headless -inVideo='" + clip("with-audio.mp4") + "' -inAudio=ignore", "", false},
		{"standard input", "-headless -inVideo=-", "cat '" + clip("stream.nut") + "' | ", true},
	};
	for(const Case &c : cases) {
		RunResult run = kwimbly(c.options, c.shellPrefix);
		expectCleanRun(run, c.name);
		EXPECT_EQ(framesGone(run.log), framesOneTo(50)) << c.name;
		EXPECT_EQ(contains(run.log, "NO AUDIO STREAM IS PRESENT!"), !c.hasAudio) << c.name;
	}
}

// The scaler converts rows in groups of pixels and writes past a row whose
// width is not a multiple of the group: every tiny frame, and common widths
// such as 600, once corrupted the heap far from the cause.
TEST_F(MainBody, FramesOfEverySizeRunToTheEnd) {
	for(const char *size : {"2x2", "4x4", "8x8", "16x16", "600x400"}) {
		std::string name = std::string("size-") + size + ".avi";
		makeClip(name, std::string("-f lavfi -i testsrc=size=") + size + ":rate=30:duration=1 -c:v mpeg4");
		RunResult run = kwimbly("-headless -inVideo='" + clip(name) + "'");
		expectCleanRun(run, size);
		EXPECT_EQ(framesGone(run.log), framesOneTo(30)) << size;
	}
}

// The most frames that held their images at once: a frame holds them from
// its insertion (status 0) until it leaves the preview checkpoint (status 6).
long mostFramesHoldingImages(const std::string &log) {
	long holding = 0, most = 0;
	std::regex status(R"(Setting Frame #\d+ Status to (\d) \.\.\.)");
	for(auto match = std::sregex_iterator(log.begin(), log.end(), status); match != std::sregex_iterator(); ++match) {
		int newStatus = std::stoi((*match)[1]);
		holding += (newStatus == 0) - (newStatus == 6);
		most = std::max(most, holding);
	}
	return most;
}

// The images of one frame: the frame, its preview copy and its detection image.
long frameImagesKilobytes(const std::string &log) {
	std::smatch sizes;
	std::regex scaled(R"(Scaled current frame <(\d+)x(\d+)> down to <(\d+)x(\d+)> for detection)");
	if(!std::regex_search(log, sizes, scaled)) {
		throw std::runtime_error("the run logged no detection scale");
	}
	long frame = std::stol(sizes[1]) * std::stol(sizes[2]) * 3, detection = std::stol(sizes[3]) * std::stol(sizes[4]) * 3;
	return (2 * frame + detection) / 1024;
}

// Offline, speech recognition runs behind the video; what each frame leaves
// behind while it waits must not add up with the input's length. How far the
// capture reads ahead of tracking depends on the machine (on many cores
// tracking keeps up and a short run never fills the image budget), so each
// run's peak is weighed with the images it held at most. The HOG detector
// alone keeps the run short: the test pattern holds no face.
TEST_F(MainBody, PeakMemoryDoesNotGrowWithTheInputsLength) {
	TemporaryDirectory directory;
	std::string config = KwimblyTest::readFile(KwimblyTest::sourceDir() + "/share/kwimbly/kwimbly-config.json");
	const std::string model = "\"dlibFaceDetector\": \"mmod_human_face_detector.dat\"";
	ASSERT_NE(config.find(model), std::string::npos);
	config.replace(config.find(model), model.size(), "\"dlibFaceDetector\": \"\"");
	KwimblyTest::writeFile(directory.file("hog.json"), config);
	struct Peak {
		long kilobytes, framesHoldingImages, frameImagesKilobytes;
	};
	auto measure = [&](int seconds) {
		std::string name = "testsrc-" + std::to_string(seconds) + "s.mp4";
		std::string duration = std::to_string(seconds);
		makeClip(name, "-f lavfi -i testsrc=size=640x480:rate=30:duration=" + duration + " -f lavfi -i sine=frequency=440:sample_rate=16000:duration=" + duration + " -c:v mpeg4 -q:v 5 -c:a aac -shortest");
		std::string peak = directory.file("peak-" + duration), events = directory.file("events-" + duration + ".jsonl");
		RunResult run = kwimbly("-headless -configFile='" + directory.file("hog.json") + "' -inVideo='" + clip(name) + "' -outEventData='" + events + "'", "/usr/bin/time -f %M -o '" + peak + "' ");
		EXPECT_EQ(run.exitCode, 0) << logExcerpt(run.log);
		EXPECT_EQ(countLines(events), 30L * seconds) << "a line per frame";
		return Peak{std::atol(KwimblyTest::readFile(peak).c_str()), mostFramesHoldingImages(run.log), frameImagesKilobytes(run.log)};
	};
	Peak shortRun = measure(20), longRun = measure(120);
	ASSERT_GT(shortRun.kilobytes, 0);
	// A leak of a few kilobytes a frame adds tens of megabytes over the long
	// run's extra 3000 frames.
	const long slackKilobytes = 48 * 1024;
	long imagesOnlyTheLongRunHeld = std::max(0L, longRun.framesHoldingImages - shortRun.framesHoldingImages) * longRun.frameImagesKilobytes;
	EXPECT_LE(longRun.kilobytes, shortRun.kilobytes + imagesOnlyTheLongRunHeld + slackKilobytes)
		<< "peak of two minutes " << longRun.kilobytes / 1024 << " MiB holding the images of " << longRun.framesHoldingImages << " frames, of twenty seconds "
		<< shortRun.kilobytes / 1024 << " MiB holding " << shortRun.framesHoldingImages;
}

TEST_F(MainBody, PreviewWindowShowsEveryFrame) {
	RunResult run = kwimbly("-inVideo='" + clip("with-audio.mp4") + "' -previewAudio", "SDL_VIDEODRIVER=dummy SDL_RENDER_DRIVER=software SDL_AUDIODRIVER=dummy ");
	expectCleanRun(run, "preview window");
	EXPECT_TRUE(contains(run.log, "INFO: SDLDriver: Creating Preview SDL Window <160x120> \"Kwimbly! Preview Window\""));
	EXPECT_TRUE(contains(run.log, "INFO: SDLDriver: Creating Preview Video SDL Texture <160x120>"));
	EXPECT_EQ(framesGone(run.log), framesOneTo(50)) << "every frame passes the preview checkpoint";
}

TEST_F(MainBody, LiveInputPlaysItsAudioAndQuitsOnRequest) {
	// A live source: the media library paces both streams to the wall clock.
	TemporaryDirectory directory;
	std::string played = directory.file("played.raw");
	std::string liveInput = "-inVideoFormat=lavfi '-inVideo=testsrc=size=160x120:rate=25,realtime[out0];sine=frequency=440:sample_rate=44100,arealtime[out1]'";
	// SDL turns a termination request into a quit request, as closing the window does.
	// The quit comes after at least 3 s of play and 26 frames, however slow the machine.
	RunResult run = kwimbly(liveInput + " -previewAudio",
		"SDL_VIDEODRIVER=dummy SDL_RENDER_DRIVER=software SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE='" + played + "' ",
		signalOnceFrameIsGone(26, "sleep 3; kill -TERM $kwimbly;"));
	expectCleanRun(run, "live input");
	EXPECT_TRUE(contains(run.log, "INFO: Status: Running is set to FALSE..."));
	std::set<long> gone = framesGone(run.log);
	ASSERT_GT(gone.size(), 25u);
	EXPECT_FALSE(contains(run.log, "End of Stream")) << "the run ended on the quit request, not on its own";
	EXPECT_EQ(gone, framesOneTo(*gone.rbegin())) << "no frame is lost on the way out";

	std::string samples = KwimblyTest::readFile(played);
	size_t audible = 0;
	for(size_t at = 0; at + 1 < samples.size(); at += 2) {
		int16_t sample = (int16_t)((uint8_t)samples[at] | ((uint8_t)samples[at + 1] << 8));
		audible += std::abs(sample) > 1000;
	}
	EXPECT_GT(audible, 44100u) << "less than half a second of the tone was played";
}

// Listens on a TCP port of the kernel's choosing (IPv6, which takes IPv4 too),
// as another program that holds it would.
class ListeningSocket {
public:
	ListeningSocket() {
		descriptor = socket(AF_INET6, SOCK_STREAM, 0);
		sockaddr_in6 address = {};
		address.sin6_family = AF_INET6;
		address.sin6_addr = in6addr_any;
		socklen_t length = sizeof(address);
		if(descriptor < 0 || bind(descriptor, (sockaddr *)&address, length) != 0 || listen(descriptor, 1) != 0 || getsockname(descriptor, (sockaddr *)&address, &length) != 0) {
			throw std::runtime_error("cannot listen on a TCP port");
		}
		port = ntohs(address.sin6_port);
	}
	~ListeningSocket() { close(descriptor); }
	int port = 0;

private:
	int descriptor = -1;
};

// The user's mistakes, wherever start-up finds them (options, output files
// that exist, inputs, the configuration, model files, a port that another
// program holds): one ERROR line that names the option or the key, exit code
// 1, no emergency-stop or crash lines, and no output file left behind. The
// input has audio, so that every component, lip sync last, checks its settings.
TEST_F(MainBody, StartUpFailuresEndWithExitCodeOne) {
	TemporaryDirectory directory;
	std::string existingVideo = directory.file("existing.mkv"), existingEvents = directory.file("existing.jsonl");
	KwimblyTest::writeFile(existingVideo, "precious");
	KwimblyTest::writeFile(existingEvents, "precious");
	ListeningSocket heldPort;
	const std::string input = "-inVideo='" + clip("with-audio.mp4") + "'";
	auto vertices = [](json &c) -> json & { return c["Kwimbly"]["FaceTracker"]["solvePnPVertices"]; };
	auto everyVertex = [vertices](json &c, std::function<json(int)> vertex) {
		int i = 0;
		for(auto &entry : vertices(c).items()) {
			entry.value() = vertex(i++);
		}
	};
	// Each pool may have eight workers for each processor the program may use.
	cpu_set_t allowed;
	ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
	const int cpus = CPU_COUNT(&allowed);
	const std::string tooMany = " is more than this machine can run: at most " + std::to_string(8 * cpus) + ", 8 for each of the " + std::to_string(cpus) + " processors this program may use.";
	struct Case {
		std::string name, options;
		std::function<void(json &)> edit;
		std::string message;
	};
	const std::vector<Case> cases = {
		{"missing video input", "-inVideo='" + directory.file("missing.mp4") + "'", NULL, "(-inVideo) input file could not be opened"},
		{"missing audio input", "-inVideo='" + clip("video-only.mkv") + "' -inAudio='" + directory.file("missing.wav") + "'", NULL, "(-inAudio) input file could not be opened"},
		{"existing output video", input + " -outVideo='" + existingVideo + "'", NULL, "Refusing to overwrite outVideo. Specified file already exists!"},
		{"existing event file", input + " -outEventData='" + existingEvents + "'", NULL, "Refusing to overwrite outEventData. Specified file already exists!"},
		{"configuration that never ends", "-configFile=/dev/zero " + input, NULL, "Failed to parse configuration file \"/dev/zero\". Got exception: Specified config file is larger than 16 MiB."},
		{"missing landmark model", input, [](json &c) { c["Kwimbly"]["FaceTracker"]["dlibFaceLandmarks"] = "no-such-model.dat"; }, "(/Kwimbly/FaceTracker/dlibFaceLandmarks) File or directory does not exist: \"no-such-model.dat\""},
		{"missing acoustic model", input, [](json &c) { c["Kwimbly"]["SphinxDriver"]["sphinx"]["hiddenMarkovModel"] = "no-such-model"; }, "(/Kwimbly/SphinxDriver/sphinx/hiddenMarkovModel) File or directory does not exist: \"no-such-model\""},
		{"WebSocket port another program holds", input, [&heldPort](json &c) { c["Kwimbly"]["OutputDriver"] = {{"websocketServerEnabled", true}, {"websocketServerPort", heldPort.port}}; }, "(/Kwimbly/OutputDriver/websocketServerPort) Could not listen on port " + std::to_string(heldPort.port) + ": Address already in use"},
		{"box as a string", input, [](json &c) { c["Kwimbly"]["FrameServer"]["Offline"]["detectionBoundingBox"] = "320"; }, "(/Kwimbly/FrameServer/Offline/detectionBoundingBox) Detection Bounding Box is invalid."},
		{"live box negative", "-lowLatency " + input, [](json &c) { c["Kwimbly"]["FrameServer"]["LowLatency"]["detectionBoundingBox"] = -1; }, "(/Kwimbly/FrameServer/LowLatency/detectionBoundingBox) Detection Bounding Box is invalid."},
		{"box missing", input, [](json &c) { c["Kwimbly"]["FrameServer"]["Offline"].erase("detectionBoundingBox"); }, "[json.exception.type_error.302] (/Kwimbly/FrameServer/Offline/detectionBoundingBox) type must be number, but is null"},
		{"live factor above 1", "-lowLatency " + input, [](json &c) { c["Kwimbly"]["FrameServer"]["LowLatency"]["detectionScaleFactor"] = 1.5; }, "(/Kwimbly/FrameServer/LowLatency/detectionScaleFactor) Detection Scale Factor is invalid."},
		{"density 2.5", input, [](json &c) { c["Kwimbly"]["PreviewHUD"]["initialPreviewDisplayDensity"] = 2.5; }, "(/Kwimbly/PreviewHUD/initialPreviewDisplayDensity) initialPreviewDisplayDensity must be a whole number from -2147483648 to 2147483647; it is clamped to 0 to 5."},
		{"density 1e300", input, [](json &c) { c["Kwimbly"]["PreviewHUD"]["initialPreviewDisplayDensity"] = 1e300; }, "(/Kwimbly/PreviewHUD/initialPreviewDisplayDensity) initialPreviewDisplayDensity must be a whole number from -2147483648 to 2147483647; it is clamped to 0 to 5."},
		{"no detection workers", input, [](json &c) { c["Kwimbly"]["FaceDetector"]["numWorkers"] = 0; c["Kwimbly"]["FaceDetector"]["numWorkersPerCPU"] = 0.0; }, "(/Kwimbly/FaceDetector/numWorkersPerCPU) NumWorkers can't be zero!"},
		{"a thousand million detection workers", input, [](json &c) { c["Kwimbly"]["FaceDetector"]["numWorkers"] = 1000000000; }, "(/Kwimbly/FaceDetector/numWorkers) numWorkers 1000000000" + tooMany},
		{"a hundred thousand landmark workers", input, [](json &c) { c["Kwimbly"]["FaceTracker"]["numWorkers"] = 100000; }, "(/Kwimbly/FaceTracker/numWorkers) numWorkers 100000" + tooMany},
		{"a thousand landmark workers per processor", input, [](json &c) { c["Kwimbly"]["FaceTracker"]["numWorkers"] = 0; c["Kwimbly"]["FaceTracker"]["numWorkersPerCPU"] = 1000; }, "(/Kwimbly/FaceTracker/numWorkersPerCPU) numWorkersPerCPU 1000 is more than this machine can run: at most 8 workers for each processor."},
		{"vertex coordinate 1e300", input, [vertices](json &c) { vertices(c)["vertexNoseTip"] = {0, 1e300, 0}; }, "(/Kwimbly/FaceTracker/solvePnPVertices/vertexNoseTip) Vertex coordinates must be finite numbers of at most 1000000 millimetres either way."},
		{"all vertices zero", input, [everyVertex](json &c) { everyVertex(c, [](int) { return json{0, 0, 0}; }); }, "(/Kwimbly/FaceTracker/solvePnPVertices) The vertices all lie on one line (or in one point); the head pose cannot be solved from them."},
		{"collinear vertices", input, [everyVertex](json &c) { everyVertex(c, [](int i) { return json{10 * i, 5 * i - 20, 30 - 2 * i}; }); }, "(/Kwimbly/FaceTracker/solvePnPVertices) The vertices all lie on one line (or in one point); the head pose cannot be solved from them."},
		{"port out of range", input, [](json &c) { c["Kwimbly"]["OutputDriver"]["websocketServerPort"] = 0; }, "(/Kwimbly/OutputDriver/websocketServerPort) Server port is invalid"},
		{"response threshold of full scale, found last", input, [](json &c) { c["Kwimbly"]["SphinxDriver"]["lipFlapping"]["responseThreshold"] = 1.0; }, "(/Kwimbly/SphinxDriver/lipFlapping/responseThreshold) responseThreshold must be less than 1.0"},
	};
	for(const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TemporaryDirectory output;
		std::string configOption;
		if(c.edit) {
			json config = json::parse(KwimblyTest::readFile(KwimblyTest::sourceDir() + "/share/kwimbly/kwimbly-config.json"));
			c.edit(config);
			KwimblyTest::writeFile(directory.file("bad.json"), config.dump());
			configOption = " -configFile='" + directory.file("bad.json") + "'";
		}
		std::string outputs;
		for(auto option : {std::make_pair("outVideo", "never.mkv"), std::make_pair("outEventData", "never.jsonl")}) {
			if(!contains(c.options, std::string("-") + option.first + "=")) {
				outputs += std::string(" -") + option.first + "='" + output.file(option.second) + "'";
			}
		}
		RunResult run = kwimbly("-headless" + configOption + outputs + " " + c.options);
		EXPECT_EQ(run.exitCode, 1) << logExcerpt(run.log);
		EXPECT_EQ(KwimblyTest::countOf(run.log, "ERROR: Kwimbly: "), 1u) << logExcerpt(run.log);
		EXPECT_EQ(KwimblyTest::countOf(run.log, "ERROR: Kwimbly: " + c.message + "\n"), 1u) << logExcerpt(run.log);
		EXPECT_FALSE(contains(run.log, "EMERGENCY")) << logExcerpt(run.log);
		EXPECT_FALSE(contains(run.log, "CRITICAL")) << logExcerpt(run.log);
		EXPECT_EQ(runCommand("ls -A '" + output.path() + "'").out, "") << "nothing is left behind";
	}
	EXPECT_EQ(KwimblyTest::readFile(existingVideo), "precious");
	EXPECT_EQ(KwimblyTest::readFile(existingEvents), "precious");
}

// A configuration written for one mode needs no frame store section for the
// other, and an initial overlay density outside 0 to 5 is clamped: both run.
TEST_F(MainBody, ConfigurationForOneModeAndAnyWholeDensityRun) {
	TemporaryDirectory directory;
	struct Case {
		std::string name, options;
		std::function<void(json &)> edit;
		int density;
	};
	const std::vector<Case> cases = {
		{"offline with only the Offline section", "", [](json &c) { c["Kwimbly"]["FrameServer"].erase("LowLatency"); }, 2},
		{"low latency with only the LowLatency section", "-lowLatency", [](json &c) { c["Kwimbly"]["FrameServer"].erase("Offline"); }, 2},
		{"density 9", "", [](json &c) { c["Kwimbly"]["PreviewHUD"]["initialPreviewDisplayDensity"] = 9; }, 5},
		{"density -3", "-lowLatency", [](json &c) { c["Kwimbly"]["PreviewHUD"]["initialPreviewDisplayDensity"] = -3; }, 0},
	};
	for(const Case &c : cases) {
		SCOPED_TRACE(c.name);
		json config = json::parse(KwimblyTest::readFile(KwimblyTest::sourceDir() + "/share/kwimbly/kwimbly-config.json"));
		c.edit(config);
		KwimblyTest::writeFile(directory.file("config.json"), config.dump());
		std::string events = directory.file(c.name + ".jsonl");
		RunResult run = kwimbly("-headless " + c.options + " -configFile='" + directory.file("config.json") + "' -inVideo='" + clip("with-audio.mp4") + "' -outEventData='" + events + "'");
		expectCleanRun(run, c.name);
		EXPECT_EQ(KwimblyTest::countOf(run.log, "INFO: Status: Preview Debug Density set to "), 1u) << logExcerpt(run.log);
		EXPECT_EQ(KwimblyTest::countOf(run.log, "INFO: Status: Preview Debug Density set to " + std::to_string(c.density) + "\n"), 1u) << logExcerpt(run.log);
		long lines = countLines(events);
		if(c.options.empty()) {
			EXPECT_EQ(lines, 50) << "every frame offline";
		} else {
			EXPECT_GT(lines, 0);
		}
	}
}

// A model file that exists but is not the model its key names (a copy cut
// short, the configuration file, another of the models) stops start-up as a
// missing one does: one ERROR line that names the key and the file, with the
// library's reason, no line of the library's own, no emergency stop or crash,
// and nothing created. Each model is read before anything runs.
TEST_F(MainBody, UnreadableModelFilesStopStartUpNamingTheirKey) {
	TemporaryDirectory directory;
	const std::string configFile = KwimblyTest::sourceDir() + "/share/kwimbly/kwimbly-config.json";
	const json installed = json::parse(KwimblyTest::readFile(configFile));
	const std::string cnnModel = KwimblyTest::sourceDir() + "/share/kwimbly/" + installed["Kwimbly"]["FaceDetector"]["dlibFaceDetector"].get<std::string>();
	const std::string landmarkModel = installed["Kwimbly"]["FaceTracker"]["dlibFaceLandmarks"].get<std::string>();
	const std::string acousticModel = installed["Kwimbly"]["SphinxDriver"]["sphinx"]["hiddenMarkovModel"].get<std::string>();
	const std::string phoneModel = installed["Kwimbly"]["SphinxDriver"]["sphinx"]["allPhoneLM"].get<std::string>();
	const std::string speechModels = phoneModel.substr(0, phoneModel.rfind('/'));
	auto cutShort = [&](const std::string &model, const std::string &name, long bytes) {
		ASSERT_EQ(runCommand("head -c " + std::to_string(bytes) + " '" + model + "' > '" + directory.file(name) + "'").exitCode, 0);
	};
	cutShort(landmarkModel, "landmarks-cut.dat", 1000000);
	cutShort(cnnModel, "cnn-cut.dat", 100000);
	cutShort(phoneModel, "phones-cut.lm.bin", 300000);
	ASSERT_EQ(runCommand("cp -r '" + acousticModel + "' '" + directory.file("acoustic-cut") + "'").exitCode, 0);
	cutShort(acousticModel + "/means", "acoustic-cut/means", 100000);

	const std::string landmarks = "(/Kwimbly/FaceTracker/dlibFaceLandmarks) ";
	const std::string detector = "(/Kwimbly/FaceDetector/dlibFaceDetector) ";
	const std::string acoustic = "(/Kwimbly/SphinxDriver/sphinx/hiddenMarkovModel) ";
	const std::string phones = "(/Kwimbly/SphinxDriver/sphinx/allPhoneLM) ";
	struct Case {
		std::string name;
		std::function<void(json &)> edit;
		std::string messageStart;
	};
	auto landmarkCase = [&](const std::string &name, const std::string &file) {
		return Case{name, [file](json &c) { c["Kwimbly"]["FaceTracker"]["dlibFaceLandmarks"] = file; }, landmarks + "\"" + file + "\" is not a shape predictor model that dlib can read: "};
	};
	auto detectorCase = [&](const std::string &name, const std::string &file) {
		return Case{name, [file](json &c) { c["Kwimbly"]["FaceDetector"]["dlibFaceDetector"] = file; }, detector + "\"" + file + "\" is not a CNN face detector model that dlib can read: "};
	};
	auto acousticCase = [&](const std::string &name, const std::string &file) {
		return Case{name, [file](json &c) { c["Kwimbly"]["SphinxDriver"]["sphinx"]["hiddenMarkovModel"] = file; }, acoustic + "\"" + file + "\" is not an acoustic model that PocketSphinx can read: "};
	};
	auto phoneCase = [&](const std::string &name, const std::string &file) {
		return Case{name, [file](json &c) { c["Kwimbly"]["SphinxDriver"]["sphinx"]["allPhoneLM"] = file; }, phones + "\"" + file + "\" is not a phonetic language model that PocketSphinx can read: "};
	};
	const std::vector<Case> cases = {
		landmarkCase("landmark model cut short", directory.file("landmarks-cut.dat")),
		landmarkCase("configuration file as landmark model", configFile),
		landmarkCase("CNN model as landmark model", cnnModel),
		detectorCase("CNN model cut short", directory.file("cnn-cut.dat")),
		detectorCase("configuration file as CNN model", configFile),
		detectorCase("landmark model as CNN model", landmarkModel),
		acousticCase("configuration file as acoustic model", configFile),
		acousticCase("folder of the speech models as acoustic model", speechModels),
		acousticCase("acoustic model with its means cut short", directory.file("acoustic-cut")),
		phoneCase("configuration file as phone model", configFile),
		phoneCase("phone model cut short", directory.file("phones-cut.lm.bin")),
		phoneCase("word model as phone model", speechModels + "/en-us.lm.bin"),
	};
	for(const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TemporaryDirectory output;
		json config = installed;
		c.edit(config);
		KwimblyTest::writeFile(directory.file("config.json"), config.dump());
		RunResult run = kwimbly("-headless -configFile='" + directory.file("config.json") + "' -inVideo='" + clip("with-audio.mp4") + "' -outVideo='" + output.file("never.mkv") + "' -outEventData='" + output.file("never.jsonl") + "'");
		EXPECT_EQ(run.exitCode, 1) << logExcerpt(run.log);
		EXPECT_EQ(KwimblyTest::countOf(run.log, "] ERROR: "), 1u) << logExcerpt(run.log);
		EXPECT_EQ(KwimblyTest::countOf(run.log, "] ERROR: Kwimbly: " + c.messageStart), 1u) << logExcerpt(run.log);
		EXPECT_FALSE(contains(run.log, "WARNING: PocketSphinx")) << logExcerpt(run.log);
		EXPECT_FALSE(contains(run.log, "EMERGENCY")) << logExcerpt(run.log);
		EXPECT_FALSE(contains(run.log, "CRITICAL")) << logExcerpt(run.log);
		EXPECT_EQ(runCommand("ls -A '" + output.path() + "'").out, "") << "nothing is created";
	}
}

namespace {

// Plays a log reader that pauses (a pager, a terminal on hold): reads the
// FIFO until the text has come, stops reading for the time given while the
// run goes on, then reads the rest; a slow one rests between its reads. The
// pipe holds as little as the system allows, so that the log fills it at once.
std::string readPausingOnceTextHasCome(const std::string &fifo, const std::string &text, int pauseSeconds, int millisecondsBetweenReads = 0) {
	int descriptor = open(fifo.c_str(), O_RDONLY);
	if(descriptor < 0) {
		return "";
	}
	fcntl(descriptor, F_SETPIPE_SZ, 4096);
	std::string log;
	bool paused = false;
	char buffer[4096];
	ssize_t count;
	while((count = read(descriptor, buffer, sizeof(buffer))) > 0) {
		size_t searchFrom = log.size() > text.size() ? log.size() - text.size() : 0;
		log.append(buffer, (size_t)count);
		if(!paused && log.find(text, searchFrom) != std::string::npos) {
			paused = true;
			std::this_thread::sleep_for(std::chrono::seconds(pauseSeconds));
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(millisecondsBetweenReads));
	}
	close(descriptor);
	return log;
}

// Plays a log reader that stops reading for good, as a pager left on its
// first page does (the Ctrl-C meant for the program does not end it): reads
// the FIFO until the text has come, then nothing more, its end held open,
// until the run has ended (a minute at most, so that a run that waits for
// the reader ends too); then what the pipe holds. Once it has stopped and the
// log has put a line in the pipe, it creates the marker file. The pipe holds
// as little as the system allows, a page: one line leaves the writer no room.
std::string readUntilTextThenStop(const std::string &fifo, const std::string &text, const std::string &marker, const std::atomic<bool> &runEnded) {
	int descriptor = open(fifo.c_str(), O_RDONLY);
	if(descriptor < 0) {
		return "";
	}
	fcntl(descriptor, F_SETPIPE_SZ, 4096);
	std::string log;
	char buffer[4096];
	ssize_t count = 1;
	while(log.find(text) == std::string::npos && (count = read(descriptor, buffer, sizeof(buffer))) > 0) {
		log.append(buffer, (size_t)count);
	}
	auto waitAMinuteAtMostUntil = [](const std::function<bool()> &condition) {
		for(int tenths = 0; tenths < 600 && !condition(); tenths++) {
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
		}
	};
	int unread = 0;
	waitAMinuteAtMostUntil([&]() { return count <= 0 || (ioctl(descriptor, FIONREAD, &unread) == 0 && unread > 0); });
	KwimblyTest::writeFile(marker, "");
	waitAMinuteAtMostUntil([&]() { return runEnded.load(); });
	while((count = read(descriptor, buffer, sizeof(buffer))) > 0) {
		log.append(buffer, (size_t)count);
	}
	close(descriptor);
	return log;
}

long sumOfMatches(const std::string &log, const std::regex &counted) {
	long sum = 0;
	for(auto match = std::sregex_iterator(log.begin(), log.end(), counted); match != std::sregex_iterator(); ++match) {
		sum += std::stol((*match)[1]);
	}
	return sum;
}

} // namespace

// Some damaged files inside the acoustic model folder PocketSphinx cannot
// tell from whole ones: it ends the process while it loads them, with a
// FATAL line of its own and exit code 1, or by a crash, and nothing of the
// program runs after that. Mixture weights that are cut short anywhere fail
// as they are read, and the library's reason before its FATAL line names the
// file. A setting the recogniser refuses only once it scores speech
// (variance normalisation on a mean that adapts as it listens) fails while it
// loads too: it scores a few frames then. The output files are created only
// once every model has loaded, so none is left behind, and a rerun with the
// same names is not refused. The log goes to standard error, a FIFO whose
// reader pauses for a few seconds as the program starts up: the FATAL line
// comes while lines still wait for the reader, and reaches the log each time
// all the same, with the reason before it.
TEST_F(MainBody, AcousticModelThatEndsTheProcessLeavesNoOutputFile) {
	TemporaryDirectory directory;
	std::string fifo = directory.file("log.fifo");
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	const std::string installedConfig = KwimblyTest::sourceDir() + "/share/kwimbly/kwimbly-config.json";
	const json installed = json::parse(KwimblyTest::readFile(installedConfig));
	const std::string acousticModel = installed["Kwimbly"]["SphinxDriver"]["sphinx"]["hiddenMarkovModel"].get<std::string>();
	const std::string fatal = "] CRITICAL: PocketSphinx: FATAL: ";
	const std::string sendumpReason = R"(\] ERROR: PocketSphinx: ERROR: "ptm_mgau\.c", line \d+: Failed to read \d+ bytes from sendump)";
	struct Case {
		std::string name;
		// Run in a copy of the model folder.
		std::string damage;
		// Empty for a crash.
		std::string fatalLineStart;
		// A pattern of the library's line that says what was damaged, where it
		// gives one.
		std::string reason;
	};
	const std::vector<Case> cases = {
		{"empty model definition", "truncate -s 0 mdef", fatal + "\"mdef.c\"", ""},
		{"transition matrices cut short", "truncate -s 1000 transition_matrices", fatal + "\"tmat.c\"", ""},
		{"feature parameters cut short", "truncate -s 100 feat.params", fatal + "\"feat.c\"", ""},
		{"model definition cut short", "truncate -s 2000 mdef", "", ""},
		{"mixture weights cut short", "truncate -s 1000000 sendump", fatal + "\"ms_senone.c\"", sendumpReason},
		{"mixture weights cut to 1.5 MB", "truncate -s 1500000 sendump", fatal + "\"ms_senone.c\"", sendumpReason},
		{"mixture weights without their last 100 bytes", "truncate -s -100 sendump", fatal + "\"ms_senone.c\"", sendumpReason},
		{"variance normalisation", "sed -i 's/^-varnorm no$/-varnorm yes/' feat.params", fatal + "\"cmn_live.c\"", ""},
	};
	for(const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TemporaryDirectory output;
		std::string damagedModel = directory.file(c.name);
		ASSERT_EQ(runCommand("cp -r '" + acousticModel + "' '" + damagedModel + "' && cd '" + damagedModel + "' && " + c.damage).exitCode, 0);
		json config = installed;
		config["Kwimbly"]["SphinxDriver"]["sphinx"]["hiddenMarkovModel"] = damagedModel;
		KwimblyTest::writeFile(directory.file("config.json"), config.dump());
		const std::string outputs = " -inVideo='" + clip("with-audio.mp4") + "' -outVideo='" + output.file("take.mkv") + "' -outEventData='" + output.file("take.jsonl") + "'";

		std::string log;
		std::thread reader([&]() { log = readPausingOnceTextHasCome(fifo, "NOTICE: Kwimbly: Starting up...", 4); });
		// No core file is written beside the sources.
		CommandResult run = runCommand("cd '" + KwimblyTest::sourceDir() + "' && ulimit -c 0; timeout 600 '" + KwimblyTest::kwimblyBinary() + "' -headless -outLogColors=false -v=4 -outLogFile=- -configFile='" + directory.file("config.json") + "'" + outputs + " 2>'" + fifo + "'");
		reader.join();
		if(c.fatalLineStart.empty()) {
			EXPECT_GT(run.exitCode, 128) << "ended by a signal\n" << logExcerpt(log);
		} else {
			EXPECT_EQ(run.exitCode, 1) << logExcerpt(log);
			EXPECT_EQ(KwimblyTest::countOf(log, c.fatalLineStart), 1u) << logExcerpt(log);
		}
		if(!c.reason.empty()) {
			std::smatch reason;
			bool found = std::regex_search(log, reason, std::regex(c.reason));
			EXPECT_TRUE(found) << logExcerpt(log);
			EXPECT_TRUE(!found || (size_t)reason.position(0) < log.find(c.fatalLineStart)) << "the reason comes first\n" << logExcerpt(log);
		}
		EXPECT_FALSE(contains(log, "Goodbye!")) << "the library ended the process\n" << logExcerpt(log);
		EXPECT_EQ(runCommand("ls -A '" + output.path() + "'").out, "") << "nothing is left behind";

		RunResult rerun = kwimbly("-headless -configFile='" + installedConfig + "'" + outputs);
		expectCleanRun(rerun, "rerun with the same names");
		EXPECT_EQ(countLines(output.file("take.jsonl")), 50);
		EXPECT_EQ(probeVideo(output.file("take.mkv")).frames, 50);
	}
}

// SIGHUP is what a terminal that goes away sends.
TEST_F(MainBody, StopSignalFinishesTheOutputs) {
	std::string liveInput = "-headless -inVideoFormat=lavfi -inVideo=testsrc=size=160x120:rate=25,realtime";
	for(std::string signalName : {"INT", "HUP"}) {
		SCOPED_TRACE(signalName);
		TemporaryDirectory output;
		// The generated pictures are raw, which NUT holds as they are.
		std::string outVideo = output.file("interrupted.nut");
		RunResult interrupted = kwimbly(liveInput + " -outVideo='" + outVideo + "'", "", signalOnceFrameIsGone(5, "kill -" + signalName + " $kwimbly;"));
		expectCleanRun(interrupted, "interrupted");
		EXPECT_TRUE(contains(interrupted.log, "NOTICE: Kwimbly: Caught a stop signal. Finishing the run..."));
		size_t framesRead = KwimblyTest::countOf(interrupted.log, "OUTPUT VIDEO PACKET");
		EXPECT_GE(framesRead, 5u);
		CommandResult probe = runCommand("ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 '" + outVideo + "'");
		EXPECT_EQ(probe.exitCode, 0) << probe.err;
		EXPECT_EQ(probe.err, "") << "the file is finished and whole";
		EXPECT_EQ(probe.out, std::to_string(framesRead) + "\n") << "every frame read before the signal is in the file";
	}
}

// A second signal while the frames read before the first one are still on
// their way ends the run at once.
TEST_F(MainBody, SecondStopSignalDuringTheDrainStopsAtOnce) {
	TemporaryDirectory directory;
	std::string replay = directory.file("replay.fifo");
	ASSERT_EQ(mkfifo(replay.c_str(), 0600), 0);
	RunResult run = kwimbly("-headless -inVideo='" + KwimblyTest::sharedMediaDir() + "/talking_face.mp4' -inEventData='" + replay + "'", "", twoStopSignalsWhileStopping(60));
	EXPECT_EQ(run.exitCode, 1);
	EXPECT_TRUE(contains(run.log, "NOTICE: Kwimbly: Caught a stop signal. Finishing the run..."));
	EXPECT_TRUE(contains(run.log, "WARNING: Kwimbly: Caught another stop signal. Stopping at once!")) << logExcerpt(run.log);
	EXPECT_TRUE(contains(run.log, "EMERGENCY: Status: Initiated Emergency Stop"));
}

TEST_F(MainBody, InputsThatCannotBeHandledEndWithExitCodeOne) {
	TemporaryDirectory directory;
	// The media library writes MP4 files with their index at the end: read
	// from a pipe, no frame of such a file can be decoded.
	makeClip("index-at-end.mp4", "-i '" + KwimblyTest::sharedMediaDir() + "/talking_face.mp4' -c copy");
	// Its size is declared, but no frame follows.
	KwimblyTest::writeFile(directory.file("huge.y4m"), "YUV4MPEG2 W16000 H16000 F25:1 Ip A1:1 C420jpeg\n");
	struct Case {
		std::string name, options, shellPrefix, message;
	};
	std::vector<Case> cases = {
		// Found on a demuxer thread: an emergency stop, and so exit code 1.
		{"index-at-end MP4 on a pipe", "-headless -inVideo=-", "cat '" + clip("index-at-end.mp4") + "' | ", "EMERGENCY: FFmpegDriver: Caught Exception: The input video ended before any frame told its frame size and pixel format!"},
		{"frames too big for the memory", "-headless -inVideo='" + directory.file("huge.y4m") + "'", "", "ERROR: Kwimbly: (-inVideo) Video frames of <16000x16000> pixels need about"},
	};
	for(const Case &c : cases) {
		RunResult run = kwimbly(c.options, c.shellPrefix);
		EXPECT_EQ(run.exitCode, 1) << c.name << "\n" << logExcerpt(run.log);
		EXPECT_TRUE(contains(run.log, c.message)) << c.name << "\n" << logExcerpt(run.log);
	}
}

// The output files are created last in start-up, once every component is
// built: a failure before (SDL cannot start; the file to replay, which the
// last component built opens, is missing) creates none. The event file is
// created after the video; when it cannot be, the video that this run created
// is removed again.
TEST_F(MainBody, FailedStartRemovesTheOutputFilesItCreated) {
	TemporaryDirectory output;
	std::string outVideo = output.file("never.mkv");
	RunResult run = kwimbly("-inVideo='" + clip("video-only.mkv") + "' -outVideo='" + outVideo + "'", "SDL_VIDEODRIVER=nonexistent ");
	EXPECT_EQ(run.exitCode, 1);
	EXPECT_TRUE(contains(run.log, "ERROR: Kwimbly: Unable to initialize SDL!")) << logExcerpt(run.log);
	EXPECT_FALSE(contains(run.log, "Removed the output video file")) << "never created\n" << logExcerpt(run.log);
	EXPECT_FALSE(exists(outVideo)) << "the stub would block the next run";

	std::string outEvents = output.file("never.jsonl");
	RunResult lastComponentFails = kwimbly("-headless -inVideo='" + clip("video-only.mkv") + "' -outVideo='" + outVideo + "' -outEventData='" + outEvents + "' -inEventData='" + output.file("missing.jsonl") + "'");
	EXPECT_EQ(lastComponentFails.exitCode, 1);
	EXPECT_TRUE(contains(lastComponentFails.log, "ERROR: Kwimbly: could not open inEvents for reading")) << logExcerpt(lastComponentFails.log);
	EXPECT_TRUE(contains(lastComponentFails.log, "ERROR: EventLogger: Could not open the event file to replay \"" + output.file("missing.jsonl") + "\": No such file or directory")) << logExcerpt(lastComponentFails.log);
	EXPECT_FALSE(contains(lastComponentFails.log, "Removed the")) << "never created\n" << logExcerpt(lastComponentFails.log);
	EXPECT_FALSE(exists(outEvents));
	EXPECT_FALSE(exists(outVideo));

	RunResult eventFileFails = kwimbly("-headless -inVideo='" + clip("video-only.mkv") + "' -outVideo='" + outVideo + "' -outEventData='" + output.file("missing-folder/never.jsonl") + "'");
	EXPECT_EQ(eventFileFails.exitCode, 1);
	EXPECT_EQ(KwimblyTest::countOf(eventFileFails.log, "ERROR: Kwimbly: "), 1u) << logExcerpt(eventFileFails.log);
	EXPECT_TRUE(contains(eventFileFails.log, "ERROR: Kwimbly: could not open outputFile for writing\n")) << logExcerpt(eventFileFails.log);
	EXPECT_TRUE(contains(eventFileFails.log, "NOTICE: FFmpegDriver: Removed the output video file " + outVideo + ": the run failed before anything was written to it.")) << logExcerpt(eventFileFails.log);
	EXPECT_FALSE(exists(outVideo));

	RunResult rerun = kwimbly("-headless -inVideo='" + clip("video-only.mkv") + "' -outVideo='" + outVideo + "' -outEventData='" + outEvents + "'");
	expectCleanRun(rerun, "rerun");
}

TEST_F(MainBody, BrokenNetworkInputIsReportedAndDrained) {
	std::string clipBytes = KwimblyTest::readFile(clip("stream.nut"));
	TruncatingHttpServer server(clipBytes, clipBytes.size() + 100000);
	RunResult run = kwimbly("-headless -inVideo='" + server.url() + "'");
	expectCleanRun(run, "broken network input");
	EXPECT_TRUE(contains(run.log, "ERROR: FFmpegDriver: Demuxer thread failed reading the input! AVERROR: (-5) Input/output error")) << logExcerpt(run.log);
	EXPECT_TRUE(contains(run.log, "INFO: FFmpegDriver: Demuxer thread encountered End of Stream! Going into draining mode..."));
	EXPECT_EQ(framesGone(run.log), framesOneTo(50)) << "every frame that arrived is processed";
}

// Zero padding (or anything else) after the last packet of an MPEG-TS input
// makes its demuxer look for the next sync byte, 64 KiB at a time, and ask
// for the read to be tried again when it finds none: that is not the end,
// and the frame that the parser still holds comes out once the input ends.
TEST_F(MainBody, MpegTsInputFollowedByPaddingRunsEveryFrame) {
	makeClip("padded.ts", "-f lavfi -i testsrc=duration=2:size=160x120:rate=25 -f lavfi -i sine=frequency=440:sample_rate=16000:duration=2 -c:v libx264 -bf 2 -pix_fmt yuv420p -c:a aac");
	ASSERT_EQ(truncate(clip("padded.ts").c_str(), (off_t)KwimblyTest::readFile(clip("padded.ts")).size() + 200000), 0);
	CommandResult decoded = runCommand("ffmpeg -nostdin -v error -i '" + clip("padded.ts") + "' -map 0:v -f framemd5 - | grep -vc '^#'");
	long frames = std::atol(decoded.out.c_str());
	ASSERT_EQ(frames, 50) << decoded.err;
	struct Case {
		std::string name, options, shellPrefix;
	};
	std::vector<Case> cases = {
		{"a file", "-inVideo='" + clip("padded.ts") + "'", ""},
		{"standard input", "-inVideo=-", "cat '" + clip("padded.ts") + "' | "},
	};
	for(const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TemporaryDirectory output;
		std::string events = output.file("events.jsonl");
		RunResult run = kwimbly("-headless " + c.options + " -outEventData='" + events + "'", c.shellPrefix);
		expectCleanRun(run, c.name);
		EXPECT_FALSE(contains(run.log, "Demuxer thread failed reading the input!")) << logExcerpt(run.log);
		EXPECT_EQ(countLines(events), frames);
		EXPECT_EQ(framesGone(run.log), framesOneTo(frames));
	}
}

// Waits that depend on the outside (a network input that nobody sends to,
// FIFOs without a writer as configuration file or input) give way to a stop
// signal during start-up: nothing was processed, so the exit code is 1, and
// no output file is left behind. A second signal changes nothing of that.
// The stop is the user's request, not a failure: one NOTICE line says so,
// and nothing is reported as an error or a crash.
TEST_F(MainBody, StopSignalDuringStartUpEndsItWithExitCodeOne) {
	TemporaryDirectory directory;
	std::string fifo = directory.file("nobody-writes.fifo");
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	std::string udpInput = "udp://127.0.0.1:" + std::to_string(KwimblyTest::freeUdpPort());
	struct Case {
		std::string name, options, waitForLog, signals;
	};
	std::vector<Case> cases = {
		{"network input that nobody sends to", "-inVideo=" + udpInput, "Opening input media " + udpInput, "kill -INT $kwimbly;"},
		{"live network input that nobody sends to", "-lowLatency -inVideo=" + udpInput, "Opening input media " + udpInput, "kill -INT $kwimbly;"},
		{"configuration FIFO without a writer", "-configFile='" + fifo + "' -inVideo='" + clip("video-only.mkv") + "'", "Opening and parsing config file", "kill -TERM $kwimbly;"},
		{"video FIFO without a writer", "-inVideo='" + fifo + "'", "Opening input media " + fifo, "kill -HUP $kwimbly;"},
		{"two signals at once", "-configFile='" + fifo + "' -inVideo='" + clip("video-only.mkv") + "'", "Opening and parsing config file", "kill -INT $kwimbly; kill -INT $kwimbly;"},
	};
	for(const Case &c : cases) {
		SCOPED_TRACE(c.name);
		std::string outVideo = directory.file("never.mkv"), outEvents = directory.file("never.jsonl");
		RunResult run = kwimbly("-headless " + c.options + " -outVideo='" + outVideo + "' -outEventData='" + outEvents + "'", "", whenCatchingSignals(logHas(c.waitForLog), c.signals));
		EXPECT_EQ(run.exitCode, 1) << logExcerpt(run.log);
		EXPECT_EQ(KwimblyTest::countOf(run.log, "] NOTICE: Kwimbly: Stopped by a signal during start-up; nothing was processed.\n"), 1u) << logExcerpt(run.log);
		EXPECT_EQ(KwimblyTest::countOf(run.log, "Stopped by a signal"), 1u) << logExcerpt(run.log);
		EXPECT_FALSE(contains(run.log, "] ERROR: ")) << logExcerpt(run.log);
		EXPECT_FALSE(contains(run.log, "CRITICAL")) << logExcerpt(run.log);
		EXPECT_FALSE(contains(run.log, "EMERGENCY")) << logExcerpt(run.log);
		EXPECT_FALSE(exists(outVideo));
		EXPECT_FALSE(exists(outEvents));
	}
}

// From the first moment the program catches stop signals, one that comes
// during start-up ends it with exit code 1 and nothing created, wherever in
// start-up it finds it: sent at once and at moments over the first second.
// The video input is a FIFO that nobody writes to, so start-up cannot be over
// before the signal comes, however fast the machine is.
TEST_F(MainBody, EarlyStopSignalEndsStartUpWithExitCodeOne) {
	TemporaryDirectory directory;
	std::string fifo = directory.file("nobody-writes.fifo");
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	const std::vector<std::string> delays = {"0", "0.05", "0.1", "0.2", "0.35", "0.5", "0.75", "1"};
	const std::vector<std::string> signalNames = {"INT", "TERM", "HUP"};
	for(size_t i = 0; i < delays.size(); i++) {
		std::string signalName = signalNames[i % signalNames.size()];
		SCOPED_TRACE("SIG" + signalName + " after " + delays[i] + " s");
		TemporaryDirectory output;
		RunResult run = kwimbly("-headless -inVideo='" + fifo + "' -outVideo='" + output.file("never.mkv") + "' -outEventData='" + output.file("never.jsonl") + "'", "", whenCatchingSignals("true", "sleep " + delays[i] + "; kill -" + signalName + " $kwimbly;"));
		EXPECT_EQ(run.exitCode, 1) << logExcerpt(run.log);
		EXPECT_TRUE(contains(run.log, "NOTICE: Kwimbly: Stopped by a signal during start-up; nothing was processed.")) << logExcerpt(run.log);
		EXPECT_FALSE(contains(run.log, "CRITICAL")) << logExcerpt(run.log);
		EXPECT_EQ(runCommand("ls -A '" + output.path() + "'").out, "") << "nothing is created";
	}
}

// A signal at the first moment the program can catch it, wherever start-up
// then is: it is never fatal, and whatever the run left behind is whole.
TEST_F(MainBody, StopSignalRightAtStartLeavesNothingHalfDone) {
	TemporaryDirectory directory;
	std::string outVideo = directory.file("early.mkv"), outEvents = directory.file("early.jsonl");
	RunResult run = kwimbly("-headless -inVideo='" + clip("with-audio.mp4") + "' -outVideo='" + outVideo + "' -outEventData='" + outEvents + "'", "", whenCatchingSignals("true", "kill -INT $kwimbly;"));
	ASSERT_TRUE(run.exitCode == 0 || run.exitCode == 1) << logExcerpt(run.log);
	if(run.exitCode == 1) {
		EXPECT_TRUE(contains(run.log, "Stopped by a signal during start-up; nothing was processed.")) << logExcerpt(run.log);
	} else {
		EXPECT_TRUE(contains(run.log, "NOTICE: Kwimbly: Caught a stop signal. Finishing the run...")) << logExcerpt(run.log);
		EXPECT_TRUE(contains(run.log, "NOTICE: Kwimbly: Goodbye!"));
	}
	ASSERT_EQ(exists(outVideo), exists(outEvents)) << "a run that read nothing leaves neither file";
	if(exists(outVideo)) {
		VideoFile video = probeVideo(outVideo);
		EXPECT_EQ(video.errors, "");
		EXPECT_EQ(video.frames, countLines(outEvents));
	}
}

// The replay file is a FIFO that nobody writes to: frames wait for their
// events until a stop, which finishes the run with what was read.
TEST_F(MainBody, ReplayFifoWithoutWriterGivesWayToAStop) {
	TemporaryDirectory directory;
	std::string fifo = directory.file("replay.fifo");
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	std::string outVideo = directory.file("out.mkv"), outEvents = directory.file("out.jsonl");
	RunResult run = kwimbly("-headless -inVideo='" + clip("video-only.mkv") + "' -inEventData='" + fifo + "' -outVideo='" + outVideo + "' -outEventData='" + outEvents + "'", "",
		whenCatchingSignals(logHas("Setting Frame #1 Status to 1 ..."), "kill -INT $kwimbly;"));
	expectCleanRun(run, "replay FIFO");
	EXPECT_TRUE(contains(run.log, "NOTICE: Kwimbly: Caught a stop signal. Finishing the run..."));
	EXPECT_TRUE(contains(run.log, "NOTICE: EventLogger: The run stopped while \"" + fifo + "\" had nothing more to give; it is not read any further."));
	VideoFile video = probeVideo(outVideo);
	EXPECT_EQ(video.errors, "");
	EXPECT_GT(video.frames, 0);
	EXPECT_EQ(video.frames, countLines(outEvents));
}

// Standard input stops sending but stays open. The first signal finishes the
// outputs with everything read; while the frames read are still on their
// way, a second one stops at once and the output video is still closed with
// its index. (Standard input is a FIFO here, so that the program is the only
// child of timeout.)
TEST_F(MainBody, StalledStandardInputGivesWayToStopSignals) {
	makeClip("talking.mkv", "-i '" + KwimblyTest::sharedMediaDir() + "/talking_face.mp4' -c copy");
	TemporaryDirectory directory;
	std::string standardInput = directory.file("stdin.fifo"), sleeper = directory.file("sleeper.pid");
	ASSERT_EQ(mkfifo(standardInput.c_str(), 0600), 0);
	// The writer stays, sending nothing, until the run has ended.
	auto stalledWriterOf = [&](const std::string &file) { return "{ (cat '" + clip(file) + "'; sleep 600 & echo $! > '" + sleeper + "'; wait) > '" + standardInput + "' & } && "; };
	std::string fromStandardInput = "-headless -inVideo=- < '" + standardInput + "' ";
	std::string endWriter = "kill $(cat '" + sleeper + "');";

	std::string outVideo = directory.file("one.mkv"), outEvents = directory.file("one.jsonl");
	// Every packet of the clip read: the demuxer waits on the silent input.
	RunResult once = kwimbly(fromStandardInput + "-outVideo='" + outVideo + "' -outEventData='" + outEvents + "'", stalledWriterOf("stream.mkv"),
		whenCatchingSignals("[ $(grep -c 'OUTPUT VIDEO PACKET' '{log}') -ge 50 ]", "kill -INT $kwimbly;", endWriter));
	expectCleanRun(once, "one signal");
	VideoFile video = probeVideo(outVideo);
	EXPECT_EQ(video.errors, "") << "the video has its index";
	EXPECT_EQ(video.frames, 50);
	EXPECT_EQ(countLines(outEvents), 50);

	outVideo = directory.file("two.mkv");
	outEvents = directory.file("two.jsonl");
	std::string replay = directory.file("replay.fifo");
	ASSERT_EQ(mkfifo(replay.c_str(), 0600), 0);
	RunResult twice = kwimbly(fromStandardInput + "-inEventData='" + replay + "' -outVideo='" + outVideo + "' -outEventData='" + outEvents + "'", stalledWriterOf("talking.mkv"),
		twoStopSignalsWhileStopping(60, endWriter));
	EXPECT_EQ(twice.exitCode, 1) << logExcerpt(twice.log);
	EXPECT_TRUE(contains(twice.log, "WARNING: Kwimbly: Caught another stop signal. Stopping at once!"));
	EXPECT_TRUE(contains(twice.log, "NOTICE: Kwimbly: Goodbye!"));
	EXPECT_EQ(probeVideo(outVideo).errors, "") << "the video has its index";
	std::string events = KwimblyTest::readFile(outEvents);
	EXPECT_TRUE(events.empty() || events.back() == '\n') << "the event file ends with a whole line";
}

// The log goes to a pipe whose reader quits after the first byte: the run
// goes on without its log and finishes its outputs.
TEST_F(MainBody, LogPipeWhoseReaderQuitsDoesNotEndTheRun) {
	TemporaryDirectory directory;
	std::string outVideo = directory.file("out.mkv"), outEvents = directory.file("out.jsonl"), exitCode = directory.file("exit-code");
	CommandResult run = runCommand("cd '" + KwimblyTest::sourceDir() + "' && (timeout 120 '" + KwimblyTest::kwimblyBinary() + "' -headless -inVideo='" + clip("video-only.mkv") + "' -outVideo='" + outVideo + "' -outEventData='" + outEvents + "'; echo $? > '" + exitCode + "') 2>&1 | head -c 1 > /dev/null");
	EXPECT_EQ(KwimblyTest::readFile(exitCode), "0\n");
	VideoFile video = probeVideo(outVideo);
	EXPECT_EQ(video.errors, "");
	EXPECT_EQ(video.frames, 50);
	EXPECT_EQ(countLines(outEvents), 50);
}

// The log goes to standard error, a FIFO whose reader stops reading for ten
// seconds mid-run, longer than any thread waits for a lock, with the most
// detailed log, which fills the pipe at once. The run finishes as if the
// reader had kept up; the log may lack lines, but then says how many. Busy
// cores leave threads that wait for a lock running while the holder is stuck.
TEST_F(MainBody, LogReaderThatPausesDoesNotEndTheRun) {
	struct Case {
		std::string name, shellPrefix, shellSuffix;
	};
	std::vector<Case> cases = {
		{"all cores", "", ""},
		{"two cores beside a processor hog", "{ taskset -c 0,1 sh -c 'while :; do :; done' & } ; hog=$!; taskset -c 0,1 ", "; code=$?; kill $hog; exit $code"},
	};
	const int frames = 270;
	for(const Case &c : cases) {
		TemporaryDirectory directory;
		std::string fifo = directory.file("log.fifo"), outEvents = directory.file("out.jsonl");
		ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
		std::string log;
		std::thread reader([&]() { log = readPausingOnceTextHasCome(fifo, "Setting Frame #30 Status to 8 ...", 10); });
		CommandResult run = runCommand("cd '" + KwimblyTest::sourceDir() + "' && " + c.shellPrefix + "timeout 600 '" + KwimblyTest::kwimblyBinary() + "' -headless -outLogColors=false -v=4 -outLogFile=- -inVideo='" + KwimblyTest::sharedMediaDir() + "/talking_face.mp4' -outEventData='" + outEvents + "' 2>'" + fifo + "'" + c.shellSuffix);
		reader.join();
		EXPECT_EQ(run.exitCode, 0) << c.name << "\n" << logExcerpt(log);
		EXPECT_FALSE(contains(log, "Lock attempt on mutex")) << c.name;
		EXPECT_FALSE(contains(log, "EMERGENCY")) << c.name;
		EXPECT_TRUE(contains(log, "NOTICE: Kwimbly: Goodbye!")) << c.name;
		EXPECT_EQ(countLines(outEvents), frames) << c.name;

		long reported = sumOfMatches(log, std::regex(R"(WARNING: Logger: The log target did not take lines in time; (\d+) log lines were dropped\.)"));
		long inAll = sumOfMatches(log, std::regex(R"(WARNING: Logger: (\d+) log lines were dropped in all)"));
		EXPECT_GE(inAll, reported) << c.name;
		long framesWithoutTheirLine = frames - (long)framesGone(log).size();
		EXPECT_GE(inAll, framesWithoutTheirLine) << c.name << ": lines are missing, but the log does not say so";
	}
}

// A reader that takes lines slowly and pauses for a while holds no line back
// from the log of a run: every line waits for it, the last ones included.
TEST_F(MainBody, SlowLogReaderThatPausesGetsEveryLine) {
	TemporaryDirectory directory;
	std::string fifo = directory.file("log.fifo");
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	std::string log;
	std::thread reader([&]() { log = readPausingOnceTextHasCome(fifo, "Setting Frame #10 Status to 8 ...", 3, 2); });
	CommandResult run = runCommand("cd '" + KwimblyTest::sourceDir() + "' && timeout 600 '" + KwimblyTest::kwimblyBinary() + "' -headless -outLogColors=false -v=4 -outLogFile=- -inVideo='" + clip("video-only.mkv") + "' 2>'" + fifo + "'");
	reader.join();
	EXPECT_EQ(run.exitCode, 0) << logExcerpt(log);
	EXPECT_EQ(framesGone(log), framesOneTo(50));
	EXPECT_FALSE(contains(log, "dropped")) << logExcerpt(log);
	std::string lastLine = "NOTICE: Kwimbly: Goodbye!\n";
	EXPECT_EQ(log.rfind(lastLine), log.size() - lastLine.size()) << logExcerpt(log);
}

// The log goes to standard error, a pipe whose reader stops reading once the
// run has caught a first stop signal, and stays (a pager left on its first
// page); the most detailed log fills the pipe at once. A second signal stops
// the program at once all the same: the reader does not hold it.
TEST_F(MainBody, SecondStopSignalEndsTheProgramThoughTheLogReaderStoppedReading) {
	TemporaryDirectory directory;
	std::string fifo = directory.file("log.fifo"), pipeFull = directory.file("pipe-full"), outEvents = directory.file("out.jsonl");
	std::string secondSignalSent = directory.file("second-signal-sent"), ended = directory.file("ended");
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	std::atomic<bool> runEnded(false);
	std::string log;
	std::thread reader([&]() { log = readUntilTextThenStop(fifo, "NOTICE: Kwimbly: Caught a stop signal. Finishing the run...", pipeFull, runEnded); });
	std::string signals = "kill -INT $kwimbly; " + waitUntil("[ -e '" + pipeFull + "' ]") + "kill -TERM $kwimbly; date +%s%N > '" + secondSignalSent + "';";
	CommandResult run = runCommand("cd '" + KwimblyTest::sourceDir() + "' && timeout 600 '" + KwimblyTest::kwimblyBinary() + "' -headless -outLogColors=false -v=4 -outLogFile=- -inVideo='" + KwimblyTest::sharedMediaDir() + "/talking_face.mp4' -outEventData='" + outEvents + "' 2>'" + fifo + "'" +
		whenCatchingSignals(linesAtLeast(outEvents, 10), signals, "date +%s%N > '" + ended + "';"));
	runEnded = true;
	reader.join();
	EXPECT_EQ(run.exitCode, 1) << run.err << logExcerpt(log);
	EXPECT_TRUE(contains(log, "NOTICE: Kwimbly: Caught a stop signal. Finishing the run...")) << logExcerpt(log);
	// Not a measure of speed: a program that waits for the reader ends only when the reader gives up, a minute later.
	double secondsToTheEnd = (std::stod(KwimblyTest::readFile(ended)) - std::stod(KwimblyTest::readFile(secondSignalSent))) / 1e9;
	EXPECT_LT(secondsToTheEnd, 15.0);
}

// Offline, a stop mid-run lets the frames already read go through: the output
// video and the event file end together, and the video's audio covers its
// frames. The clip has reordered frames (held back by the decoder) and audio
// that the container interleaves with the video.
TEST_F(MainBody, StopMidRunEndsVideoAndEventFileTogether) {
	makeClip("long.mp4", "-f lavfi -i testsrc=duration=12:size=1280x720:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100:duration=12 -c:v libx264 -preset veryfast -bf 3 -pix_fmt yuv420p -c:a aac -shortest");
	TemporaryDirectory directory;
	std::string outVideo = directory.file("stopped.mkv"), outEvents = directory.file("stopped.jsonl");
	RunResult run = kwimbly("-headless -inVideo='" + clip("long.mp4") + "' -outVideo='" + outVideo + "' -outEventData='" + outEvents + "'", "", whenCatchingSignals(linesAtLeast(outEvents, 3), "kill -INT $kwimbly;"));
	expectCleanRun(run, "stopped mid-run");
	EXPECT_TRUE(contains(run.log, "NOTICE: Kwimbly: Caught a stop signal. Finishing the run..."));
	VideoFile video = probeVideo(outVideo);
	EXPECT_EQ(video.errors, "");
	EXPECT_NEAR((double)video.frames, (double)countLines(outEvents), 2.0);
	EXPECT_GE(video.audioEnd, video.videoEnd - 0.001) << "the audio covers every frame";
}

namespace {

// One stretch of a stream: what ffmpeg reads and how it encodes the video.
struct Segment {
	std::string input;
	std::string videoOptions;
	double startSeconds;
};

// The segments in one MPEG-TS, as a stream that changes its frame size or
// pixel format where one segment ends and the next begins: the timestamps
// run on, and the decoder finds the change in the stream.
void makeSegmentedStream(const std::string &name, const std::vector<Segment> &segments) {
	std::string parts;
	for(size_t at = 0; at < segments.size(); at++) {
		std::string part = name + ".part" + std::to_string(at) + ".ts";
		char offset[32];
		snprintf(offset, sizeof(offset), "%.3f", segments[at].startSeconds);
		makeClip(part, segments[at].input + " " + segments[at].videoOptions + " -c:v libx264 -bf 0 -c:a mp2 -muxdelay 0 -muxpreload 0 -output_ts_offset " + offset);
		parts += " '" + clip(part) + "'";
	}
	CommandResult joined = runCommand("cat" + parts + " > '" + clip(name) + "'");
	ASSERT_EQ(joined.exitCode, 0) << joined.err;
}

Segment testPattern(const std::string &size, const std::string &pixelFormat, double startSeconds) {
	return Segment{"-f lavfi -i testsrc=duration=2:size=" + size + ":rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100:duration=2", "-pix_fmt " + pixelFormat, startSeconds};
}

// The event file's lines, parsed; each must be one whole frame.
std::vector<Kwimbly::json> eventLines(const std::string &path) {
	std::vector<Kwimbly::json> frames;
	std::stringstream text(KwimblyTest::readFile(path));
	for(std::string line; std::getline(text, line);) {
		frames.push_back(Kwimbly::json::accept(line) ? Kwimbly::json::parse(line) : Kwimbly::json());
	}
	return frames;
}

void expectOneLinePerFrame(const std::vector<Kwimbly::json> &frames, long frameCount, const std::string &what) {
	ASSERT_EQ((long)frames.size(), frameCount) << what;
	for(long at = 0; at < frameCount; at++) {
		ASSERT_TRUE(frames[at].is_object()) << what << ": line " << at + 1 << " is not a whole frame";
		EXPECT_EQ(frames[at]["meta"]["frameNumber"].get<long>(), at + 1) << what;
	}
}

const char *FRAME_SHAPE_CHANGE = "WARNING: FFmpegDriver: The width, height or pixel format of the input video has changed:";

} // namespace

// A third signal ends the process at once, wherever its threads are: the
// event file keeps only whole lines, from the first frame on, so that its
// take can be replayed. (Where the stop ends before the third signal comes,
// the file is whole all the same.)
TEST_F(MainBody, ThirdStopSignalLeavesTheEventFileInWholeLines) {
	TemporaryDirectory directory;
	std::string outEvents = directory.file("stopped.jsonl");
	RunResult run = kwimbly("-headless -inVideo='" + KwimblyTest::sharedMediaDir() + "/talking_face.mp4' -outVideo='" + directory.file("stopped.mkv") + "' -outEventData='" + outEvents + "'", "",
		whenCatchingSignals(linesAtLeast(outEvents, 60), "kill -INT $kwimbly; sleep 0.1; kill -TERM $kwimbly; sleep 0.05; kill -TERM $kwimbly;"));
	EXPECT_EQ(run.exitCode, 1) << logExcerpt(run.log);
	std::string events = KwimblyTest::readFile(outEvents);
	ASSERT_FALSE(events.empty());
	EXPECT_EQ(events.back(), '\n') << "the event file ends with a whole line";
	std::vector<Kwimbly::json> frames = eventLines(outEvents);
	EXPECT_GE(frames.size(), 60u);
	expectOneLinePerFrame(frames, (long)frames.size(), "stopped at once");
}

// A camera that renegotiates, or a stream that switches quality, mid-take:
// every frame goes on at the size the run began with and gets its line, and
// the output video and the event file end together.
TEST_F(MainBody, FramesOfAChangedSizeOrPixelFormatGoOn) {
	struct Case {
		std::string name;
		std::vector<Segment> segments;
		std::vector<std::string> changes;
	};
	std::vector<Case> cases = {
		{"smaller and back", {testPattern("320x240", "yuv420p", 0), testPattern("160x120", "yuv420p", 2), testPattern("320x240", "yuv420p", 4)},
			{"old [ width = 320, height = 240, format = yuv420p ], new [ width = 160, height = 120, format = yuv420p ]. Its frames go on at <320x240>, the size the run began with",
				"old [ width = 160, height = 120, format = yuv420p ], new [ width = 320, height = 240, format = yuv420p ]. Its frames go on at <320x240>"}},
		{"other aspect ratio", {testPattern("320x240", "yuv420p", 0), testPattern("320x180", "yuv420p", 2)}, {"new [ width = 320, height = 180, format = yuv420p ]. Its frames go on at <320x240>"}},
		{"other pixel format", {testPattern("320x240", "yuv420p", 0), testPattern("320x240", "yuv444p", 2)}, {"new [ width = 320, height = 240, format = yuv444p ]. Its frames go on at <320x240>"}},
	};
	for(const Case &c : cases) {
		SCOPED_TRACE(c.name);
		std::string stream = "changing-" + std::to_string(&c - &cases[0]) + ".ts";
		makeSegmentedStream(stream, c.segments);
		long frameCount = 50 * (long)c.segments.size();
		TemporaryDirectory output;
		std::string outVideo = output.file("copy.mkv"), outEvents = output.file("events.jsonl");
		RunResult run = kwimbly("-headless -inVideo='" + clip(stream) + "' -outVideo='" + outVideo + "' -outEventData='" + outEvents + "'");
		expectCleanRun(run, c.name);
		EXPECT_EQ(KwimblyTest::countOf(run.log, FRAME_SHAPE_CHANGE), c.changes.size()) << "each change is reported once";
		for(const std::string &change : c.changes) {
			EXPECT_TRUE(contains(run.log, change)) << change << "\n" << logExcerpt(run.log);
		}
		EXPECT_FALSE(contains(run.log, "corrupted packet"));
		EXPECT_EQ(framesGone(run.log), framesOneTo(frameCount));
		expectOneLinePerFrame(eventLines(outEvents), frameCount, c.name);
		VideoFile video = probeVideo(outVideo);
		EXPECT_EQ(video.errors, "");
		EXPECT_EQ(video.frames, frameCount) << "the output video holds every frame of the input, as it came";
	}
}

// The take switches to half the size after four seconds. Scaled back to the
// size the run began with, the face keeps its place and size in the frame:
// the poses and marker points after the switch are those of the same take
// without it, but for the detail the smaller frames lost (and for the
// frame-to-frame jitter of tracking).
TEST_F(MainBody, PosesStaySaneWhenTheTakeSwitchesToASmallerSize) {
	std::string take = "-ss 4 -i '" + KwimblyTest::sharedMediaDir() + "/talking_face.mp4'";
	Segment firstFourSeconds{"-t 4 -i '" + KwimblyTest::sharedMediaDir() + "/talking_face.mp4'", "-pix_fmt yuv420p", 0};
	makeSegmentedStream("switching.ts", {firstFourSeconds, {take, "-vf scale=320:240 -pix_fmt yuv420p", 4}});
	makeSegmentedStream("steady.ts", {firstFourSeconds, {take, "-pix_fmt yuv420p", 4}});
	TemporaryDirectory output;
	std::vector<std::vector<Kwimbly::json>> runs;
	for(const char *name : {"switching", "steady"}) {
		std::string outEvents = output.file(std::string(name) + ".jsonl");
		RunResult run = kwimbly("-headless -inVideo='" + clip(std::string(name) + ".ts") + "' -outEventData='" + outEvents + "'");
		expectCleanRun(run, name);
		EXPECT_EQ(contains(run.log, FRAME_SHAPE_CHANGE), std::string(name) == "switching") << name;
		runs.push_back(eventLines(outEvents));
		expectOneLinePerFrame(runs.back(), 270, name);
	}
	ASSERT_FALSE(HasFailure());
	const std::vector<Kwimbly::json> &switching = runs[0], &steady = runs[1];
	double rotation = 0.0, translation = 0.0, marker = 0.0;
	for(size_t at = 120; at < 270; at++) {
		for(const char *axis : {"x", "y", "z"}) {
			rotation = std::max(rotation, std::fabs(switching[at]["pose"]["rotation"][axis].get<double>() - steady[at]["pose"]["rotation"][axis].get<double>()));
			translation = std::max(translation, std::fabs(switching[at]["pose"]["translation"][axis].get<double>() - steady[at]["pose"]["translation"][axis].get<double>()));
			for(auto &tracker : steady[at]["trackers"].items()) {
				double expected = tracker.value()["position"][axis].get<double>();
				marker = std::max(marker, std::fabs(switching[at]["trackers"][tracker.key()]["position"][axis].get<double>() - expected));
			}
		}
	}
	// Degrees and millimetres; the head is about 450 mm from the camera. A
	// frame of half the size taken as it is would put the face elsewhere, at
	// twice the distance.
	EXPECT_LT(rotation, 5.0);
	EXPECT_LT(translation, 20.0);
	EXPECT_LT(marker, 5.0);
}
