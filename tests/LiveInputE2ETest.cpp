// Low-latency mode on live streams: the sample clip sent at real time by
// `ffmpeg -re` through a pipe, a loopback TCP connection or loopback UDP, as
// MPEG-TS or Matroska, into the real binary. How many frames get through
// depends on the machine's speed (low-latency mode drops frames it cannot
// take in time); what is checked does not.

#include "FreePorts.h"
#include "LiveFeedTestSupport.h"
#include "MouthFigures.h"
#include "TestSupport.h"
#include "Utilities.h"
#include "WebSocketTestClient.h"

#include <gtest/gtest.h>
#include <chrono>
#include <algorithm>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

using Kwimbly::json;
using KwimblyTest::ChildProcess;
using KwimblyTest::CommandResult;
using KwimblyTest::TemporaryDirectory;

namespace {

const double FEED_SECONDS_ALLOWED = 300.0;
const double RUN_SECONDS_ALLOWED = 900.0;
// A UDP stream has no end: the run ends once nothing has come for this long.
const char *const UDP_SILENCE_MICROSECONDS = "10000000";

struct LiveFeed {
	const char *name;
	const char *container;
	const char *transport;
	// UDP on a starved machine may lose a datagram; the others lose nothing.
	size_t decodeErrorsAllowed;
	// Makes the clip that the feed sends in the directory; none: the sample.
	std::string (*makeClip)(const TemporaryDirectory &directory) = nullptr;
	// The container a recording of the feed is made in, by its extension.
	const char *recording = ".mkv";
};

std::ostream &operator<<(std::ostream &stream, const LiveFeed &feed) {
	return stream << feed.name;
}

struct LiveRun {
	int exitCode = -1;
	int feedExitCode = -1;
	std::string feedErrors;
	std::string log;
	std::vector<json> frames;
};

std::string talkingFace() {
	return KwimblyTest::sharedMediaDir() + "/talking_face.mp4";
}

std::vector<std::string> feedCommand(const LiveFeed &feed, const std::string &clip, const std::string &output) {
	return {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-i", clip, "-c", "copy", "-f", feed.container, output};
}

// Once in a directory.
std::string makeFromTheSample(const TemporaryDirectory &directory, const std::string &name, const std::string &ffmpegArguments) {
	std::string clip = directory.file(name);
	if(Kwimbly::Utilities::fileSystemEntryExists(clip)) {
		return clip;
	}
	CommandResult made = KwimblyTest::runCommand("ffmpeg -hide_banner -loglevel error -nostdin -i '" + talkingFace() + "' " + ffmpegArguments + " '" + clip + "'");
	if(made.exitCode != 0) {
		throw std::runtime_error("could not make " + name + " from the sample: " + made.err);
	}
	return clip;
}

// As camera footage often starts: the first audio packet straddles the
// input's start.
std::string sampleCutInsideItsAudioPriming(const TemporaryDirectory &directory) {
	return makeFromTheSample(directory, "cut.mp4", "-ss 0.03 -c:v libx264 -preset ultrafast -c:a copy");
}

// As browsers record: Opus audio, whose codec delay the demuxer tells by
// starting the audio before the video.
std::string sampleAsBrowsersRecordIt(const TemporaryDirectory &directory) {
	return makeFromTheSample(directory, "browser.webm", "-c:v libvpx -deadline realtime -cpu-used 8 -b:v 1M -c:a libopus");
}

std::string feedClip(const LiveFeed &feed, const TemporaryDirectory &directory) {
	return feed.makeClip != nullptr ? feed.makeClip(directory) : talkingFace();
}

// The light HOG face detector, so that several runs can share a small
// machine; with a port, the WebSocket server on it.
std::string writeConfig(const TemporaryDirectory &directory, int websocketPort = 0) {
	json config = json::parse(KwimblyTest::readFile(KwimblyTest::sourceDir() + "/share/kwimbly/kwimbly-config.json"));
	config["Kwimbly"]["FaceDetector"]["dlibFaceDetector"] = "";
	if(websocketPort > 0) {
		config["Kwimbly"]["OutputDriver"]["websocketServerEnabled"] = true;
		config["Kwimbly"]["OutputDriver"]["websocketServerPort"] = websocketPort;
	}
	std::string path = directory.file("config.json");
	KwimblyTest::writeFile(path, config.dump(1));
	return path;
}

std::vector<json> readFrames(const std::string &eventFile) {
	std::vector<json> frames;
	std::istringstream lines(KwimblyTest::readFile(eventFile));
	for(std::string line; std::getline(lines, line);) {
		frames.push_back(json::parse(line));
	}
	return frames;
}

// The run's event file is events.jsonl in the directory; with a name, it
// also records the output video there.
LiveRun runLive(const LiveFeed &feed, const TemporaryDirectory &directory, const std::string &outVideo = "") {
	std::string logFile = directory.file("run.log"), events = directory.file("events.jsonl");
	std::vector<std::string> kwimbly = {KwimblyTest::kwimblyBinary(), "-headless", "-lowLatency", "-outLogColors=false",
		"-configFile=" + writeConfig(directory), "-outLogFile=" + logFile, "-outEventData=" + events};
	if(!outVideo.empty()) {
		kwimbly.push_back("-outVideo=" + directory.file(outVideo));
	}
	LiveRun run;
	std::string clip = feedClip(feed, directory);
	std::string feedErrorFile = directory.file("feed.err");
	int feedErrors = open(feedErrorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if(feedErrors < 0) {
		throw std::runtime_error("cannot write " + feedErrorFile);
	}
	std::string transport = feed.transport;
	if(transport == "pipe") {
		int ends[2];
		if(pipe(ends) != 0) {
			throw std::runtime_error("pipe() failed");
		}
		kwimbly.push_back("-inVideo=-");
		ChildProcess program(kwimbly, ends[0], -1);
		ChildProcess feeder(feedCommand(feed, clip, "-"), -1, ends[1], feedErrors);
		close(ends[0]);
		close(ends[1]);
		run.feedExitCode = feeder.waitForExit(FEED_SECONDS_ALLOWED);
		run.exitCode = program.waitForExit(RUN_SECONDS_ALLOWED);
	} else {
		bool udp = transport == "udp";
		int port = udp ? KwimblyTest::freeUdpPort() : KwimblyTest::freeTcpPort();
		std::string address = transport + "://127.0.0.1:" + std::to_string(port);
		// The program listens for the feed, which may only start once it does.
		kwimbly.push_back("-inVideo=" + address + (udp ? std::string("?timeout=") + UDP_SILENCE_MICROSECONDS : "?listen=1"));
		ChildProcess program(kwimbly);
		if(!KwimblyTest::waitUntilPortIsTaken(port, udp, FEED_SECONDS_ALLOWED)) {
			throw std::runtime_error("the program never took port " + std::to_string(port));
		}
		ChildProcess feeder(feedCommand(feed, clip, udp ? address + "?pkt_size=1316" : address), -1, -1, feedErrors);
		run.feedExitCode = feeder.waitForExit(FEED_SECONDS_ALLOWED);
		run.exitCode = program.waitForExit(RUN_SECONDS_ALLOWED);
	}
	close(feedErrors);
	run.feedErrors = KwimblyTest::readFile(feedErrorFile);
	run.log = KwimblyTest::readFile(logFile);
	run.frames = readFrames(events);
	return run;
}

// Seconds from the first to the last line of the log.
double loggedSeconds(const std::string &log) {
	auto secondsOf = [](const std::string &line) {
		// "[2026-12-14 20:42:07.308] ..."
		if(line.size() < 25 || line[0] != '[') {
			return -1.0;
		}
		return std::stod(line.substr(12, 2)) * 3600.0 + std::stod(line.substr(15, 2)) * 60.0 + std::stod(line.substr(18, 6));
	};
	std::istringstream lines(log);
	double first = -1.0, last = -1.0;
	for(std::string line; std::getline(lines, line);) {
		double seconds = secondsOf(line);
		if(seconds >= 0.0) {
			first = first < 0.0 ? seconds : first;
			last = seconds;
		}
	}
	return last < first ? last + 24 * 3600.0 - first : last - first;
}

class LiveInput : public ::testing::TestWithParam<LiveFeed> {};

} // namespace

// The stream opens with its audio and is decoded from its first frame on:
// every published frame's number counts the frames from the stream's first
// (which starts at the input's start), the first one published has a pose,
// the mouth moves with the voice and rests in silence, the last frame of the
// stream comes out, and nothing fails to decode. A live stream may send a
// frame's audio well after the frame (MPEG-TS here sends it in packets of
// 0.384 s), and speech recognition runs slower than real time.
TEST_P(LiveInput, PlaysFromTheFirstFrameWithItsAudio) {
	const LiveFeed &feed = GetParam();
	json facts = json::parse(KwimblyTest::readFile(talkingFace() + ".json"));
	double fps = facts["fps"].get<double>();
	TemporaryDirectory directory;
	LiveRun run = runLive(feed, directory);
	ASSERT_EQ(run.exitCode, 0) << KwimblyTest::logExcerpt(run.log);
	ASSERT_EQ(run.feedExitCode, 0) << run.feedErrors;
	EXPECT_EQ(run.log.find("EMERGENCY"), std::string::npos);
	EXPECT_EQ(run.log.find("NO AUDIO STREAM IS PRESENT!"), std::string::npos);
	EXPECT_LE(KwimblyTest::countOf(run.log, "Error decoding video frame"), feed.decodeErrorsAllowed);
	EXPECT_EQ(run.log.find("bad frame durations within the AUDIO stream"), std::string::npos);

	ASSERT_FALSE(run.frames.empty());
	EXPECT_TRUE(run.frames.front().contains("pose")) << run.frames.front().dump();
	// Matroska holds the video a few frames after the audio's start.
	auto firstFrameStart = [fps](const json &frame) {
		return frame["meta"]["startTime"].get<double>() - (frame["meta"]["frameNumber"].get<int64_t>() - 1) / fps;
	};
	double videoStart = firstFrameStart(run.frames.front());
	EXPECT_GE(videoStart, 0.0);
	EXPECT_LE(videoStart, 0.1);
	for(const json &frame : run.frames) {
		ASSERT_NEAR(firstFrameStart(frame), videoStart, 0.002) << frame.dump();
		ASSERT_TRUE(frame.contains("phonemes")) << frame.dump();
	}
	EXPECT_EQ(run.frames.back()["meta"]["frameNumber"].get<int64_t>(), facts["frames"].get<int64_t>());
	KwimblyTest::MouthFigures mouths = KwimblyTest::mouthFigures(run.frames, facts);
	ASSERT_GT(mouths.speech, 100);
	ASSERT_GT(mouths.silence, 50);
	EXPECT_GE(mouths.speaking, 0.8 * mouths.speech) << mouths.speaking << " of " << mouths.speech << " frames in speech show a mouth shape";
	EXPECT_GE(mouths.resting, 0.95 * mouths.silence) << mouths.resting << " of " << mouths.silence << " frames in silence rest; the first that does not:\n" << mouths.restlessInSilence;

	// However much audio recognition has to drop, it says so at most once a
	// second (and once more when it ends).
	size_t dropWarnings = KwimblyTest::countOf(run.log, "Speech recognition is falling behind!");
	EXPECT_LE(dropWarnings, 2 + (size_t)loggedSeconds(run.log)) << dropWarnings << " warnings";
}

INSTANTIATE_TEST_SUITE_P(Feeds, LiveInput,
	::testing::Values(
		LiveFeed{"MpegTsThroughAPipe", "mpegts", "pipe", 0},
		LiveFeed{"MatroskaThroughAPipe", "matroska", "pipe", 0},
		// AVI gives its B-frames no times: nothing waits for the next frame.
		LiveFeed{"AviThroughAPipe", "avi", "pipe", 0},
		LiveFeed{"MpegTsOverTcp", "mpegts", "tcp", 0},
		LiveFeed{"MatroskaOverTcp", "matroska", "tcp", 0},
		LiveFeed{"MpegTsOverUdp", "mpegts", "udp", 3}),
	[](const ::testing::TestParamInfo<LiveFeed> &info) { return std::string(info.param.name); });

namespace {

struct ProbedPacket {
	// NaN where the reader tells no duration.
	double start, duration;
};

// The packets of the file's streams of a kind ("a" or "v"), as ffprobe reads
// them; those without a presentation time (AVI's reordered frames) start at
// their decoding time.
std::vector<ProbedPacket> probePackets(const std::string &video, const std::string &streams) {
	CommandResult probed = KwimblyTest::runCommand("ffprobe -v error -select_streams " + streams + " -show_entries packet=pts_time,dts_time,duration_time -of csv=p=0 '" + video + "'");
	EXPECT_EQ(probed.exitCode, 0) << probed.err;
	std::vector<ProbedPacket> packets;
	std::istringstream lines(probed.out);
	for(std::string line; std::getline(lines, line);) {
		std::istringstream fields(line);
		std::string pts, dts, duration;
		if(std::getline(fields, pts, ',') && std::getline(fields, dts, ',') && std::getline(fields, duration, ',')) {
			std::string start = pts == "N/A" ? dts : pts;
			packets.push_back({std::stod(start), duration == "N/A" ? std::nan("") : std::stod(duration)});
		}
	}
	return packets;
}

std::map<int64_t, json> byFrameNumber(const std::vector<json> &frames) {
	std::map<int64_t, json> numbered;
	for(const json &frame : frames) {
		numbered[frame["meta"]["frameNumber"].get<int64_t>()] = frame;
	}
	return numbered;
}

// Every frame of the take that the other run has too starts where it does
// there; the first that does not is named.
void expectFramesStartingAsIn(const std::vector<json> &take, const std::vector<json> &other, double tolerance) {
	std::map<int64_t, json> others = byFrameNumber(other);
	size_t elsewhere = 0;
	std::string firstElsewhere;
	for(const json &frame : take) {
		int64_t number = frame["meta"]["frameNumber"].get<int64_t>();
		double start = frame["meta"]["startTime"].get<double>();
		if(others.count(number) == 0 || std::fabs(others[number]["meta"]["startTime"].get<double>() - start) > tolerance) {
			elsewhere++;
			if(firstElsewhere.empty()) {
				firstElsewhere = "frame " + std::to_string(number) + " starts at " + std::to_string(start) + " s, " + (others.count(number) == 0 ? std::string("missing") : "at " + std::to_string(others[number]["meta"]["startTime"].get<double>()) + " s") + " in the other run";
			}
		}
	}
	EXPECT_EQ(elsewhere, 0u) << "of " << take.size() << "; the first: " << firstElsewhere;
}

double shareMoving(const KwimblyTest::MouthFigures &mouths) {
	return mouths.speech > 0 ? (double)mouths.speaking / mouths.speech : 0.0;
}

class LiveRecording : public ::testing::TestWithParam<LiveFeed> {};

} // namespace

// A take recorded live keeps the input's timeline. MPEG-TS stamps only the
// first audio frame of each of its PES packets (the sample's hold 0.384 s),
// and a live input's short probe leaves the demuxer without the stream's
// parameters, so the other frames come without time or duration: each
// follows the one before it by its duration, in the recording as in the
// audio that timed the live run's mouths. Replayed with its event file, the
// recorded take gives every frame the live run's start time, to the
// millisecond Matroska keeps, and moves the mouth in speech as the live run
// did (offline, the mouths are found another way: a margin). Audio that
// starts before the input does (the sample cut inside its priming straddles
// the start) is left out of the recording: Matroska would move the whole
// recording later for it. Opus audio, which Matroska's reader moves earlier
// by its codec delay, is stored that much later. A live AVI recorded to AVI
// keeps every packet a plain copy holds: its writer counts AAC in frames
// whose size only the decoder tells a short probe.
TEST_P(LiveRecording, ReplaysWithTheLiveRunsFrameTimesAndMouths) {
	const LiveFeed &feed = GetParam();
	json facts = json::parse(KwimblyTest::readFile(talkingFace() + ".json"));
	TemporaryDirectory directory;
	std::string takeName = std::string("take") + feed.recording, take = directory.file(takeName);
	LiveRun live = runLive(feed, directory, takeName);
	ASSERT_EQ(live.exitCode, 0) << KwimblyTest::logExcerpt(live.log);
	ASSERT_EQ(live.feedExitCode, 0) << live.feedErrors;
	ASSERT_FALSE(live.frames.empty());
	EXPECT_FALSE(KwimblyTest::contains(live.log, "PACKET LOST")) << KwimblyTest::logExcerpt(live.log);

	std::vector<ProbedPacket> packets = probePackets(take, "a");
	ASSERT_GT(packets.size(), 100u);
	if(std::string(feed.recording) == ".avi") {
		std::string plainCopy = directory.file("plain.avi");
		CommandResult copied = KwimblyTest::runCommand("ffmpeg -hide_banner -loglevel error -nostdin -i '" + feedClip(feed, directory) + "' -c copy '" + plainCopy + "'");
		ASSERT_EQ(copied.exitCode, 0) << copied.err;
		EXPECT_EQ(packets.size(), probePackets(plainCopy, "a").size()) << "AVI keeps every audio packet, AAC's priming frame too";
	}
	// Matroska keeps milliseconds; a lost datagram leaves a gap.
	size_t offTheirDuration = 0;
	std::string firstOff;
	// The recording tells the video's frame rate, so a reader's probe of it
	// may end before the second audio packet, and with it before the audio
	// decoder has told the reader how long the first one is; the decoder
	// tells it, and every later one has its duration.
	for(size_t at = 0; at + 1 < packets.size(); at++) {
		double step = packets[at + 1].start - packets[at].start;
		if(at == 0 && std::isnan(packets[at].duration)) {
			continue;
		}
		if(!(std::fabs(step - packets[at].duration) <= 0.0011)) {
			offTheirDuration++;
			if(firstOff.empty()) {
				firstOff = "audio packet " + std::to_string(at) + " at " + std::to_string(packets[at].start) + " s lasts " + std::to_string(packets[at].duration) + " s, the next follows after " + std::to_string(step) + " s";
			}
		}
	}
	EXPECT_LE(offTheirDuration, feed.decodeErrorsAllowed) << "of " << packets.size() << " audio packets; the first: " << firstOff;
	// Read back, every frame lasts what it did live, as the trackers scaled
	// their thresholds by it.
	std::vector<ProbedPacket> videoPackets = probePackets(take, "v");
	EXPECT_EQ(std::count_if(videoPackets.begin(), videoPackets.end(), [](const ProbedPacket &packet) { return std::isnan(packet.duration); }), 0) << "video packets without a duration";

	std::string replayLog = directory.file("replay.log"), replayEvents = directory.file("replay.jsonl");
	ChildProcess replay({KwimblyTest::kwimblyBinary(), "-headless", "-outLogColors=false", "-configFile=" + writeConfig(directory), "-outLogFile=" + replayLog,
		"-inVideo=" + take, "-inEventData=" + directory.file("events.jsonl"), "-outEventData=" + replayEvents});
	int replayExitCode = replay.waitForExit(RUN_SECONDS_ALLOWED);
	std::string log = KwimblyTest::readFile(replayLog);
	ASSERT_EQ(replayExitCode, 0) << KwimblyTest::logExcerpt(log);
	EXPECT_FALSE(KwimblyTest::contains(log, "EVENT REPLAY PACKET VERY LATE!")) << KwimblyTest::logExcerpt(log);
	// Low latency may drop frames; a replay does not.
	std::vector<json> replayed = readFrames(replayEvents);
	expectFramesStartingAsIn(live.frames, replayed, 0.001);

	KwimblyTest::MouthFigures liveMouths = KwimblyTest::mouthFigures(live.frames, facts), replayedMouths = KwimblyTest::mouthFigures(replayed, facts);
	ASSERT_GT(liveMouths.speech, 100);
	ASSERT_GT(replayedMouths.speech, 100);
	EXPECT_GE(shareMoving(replayedMouths), shareMoving(liveMouths) - 0.1) << "live: " << liveMouths.speaking << " of " << liveMouths.speech << " frames in speech show a mouth shape, replayed: " << replayedMouths.speaking << " of " << replayedMouths.speech;
}

INSTANTIATE_TEST_SUITE_P(Feeds, LiveRecording,
	::testing::Values(
		LiveFeed{"MpegTsThroughAPipe", "mpegts", "pipe", 0},
		LiveFeed{"MpegTsOverUdp", "mpegts", "udp", 3},
		LiveFeed{"CutInsideItsAudioPrimingAsMpegTsThroughAPipe", "mpegts", "pipe", 0, sampleCutInsideItsAudioPriming},
		LiveFeed{"OpusWebMAsMatroskaThroughAPipe", "matroska", "pipe", 0, sampleAsBrowsersRecordIt},
		LiveFeed{"AviThroughAPipeToAvi", "avi", "pipe", 0, nullptr, ".avi"}),
	[](const ::testing::TestParamInfo<LiveFeed> &info) { return std::string(info.param.name); });

namespace {

// Four seconds of the sample from 2.0 s on as browsers record it: its first
// Opus packet holds the encoder's pre-skip and sound after it.
std::string sampleFromTwoSecondsOnAsBrowsersRecordIt(const TemporaryDirectory &directory) {
	return makeFromTheSample(directory, "middle.webm", "-ss 2.0 -t 4 -c:v libvpx -deadline realtime -cpu-used 8 -b:v 1M -c:a libopus -ar 48000");
}

// As phones and editors export: Opus in MP4. MPEG-TS tells no pre-skip, so
// its first packet, which holds it, starts 6.5 ms before the video.
std::string sampleWithOpus(const TemporaryDirectory &directory) {
	return makeFromTheSample(directory, "opus.mp4", "-c:v copy -c:a libopus -ar 48000");
}

struct LiveTakeCase {
	LiveFeed feed;
	// The recording counts the video's start to the millisecond where the
	// stream counts it finer: the voice is heard a sample or so apart against
	// the frames, and the closest calls of the recogniser may go the other way.
	bool startRoundedToTheMillisecond;
};

std::ostream &operator<<(std::ostream &stream, const LiveTakeCase &take) {
	return stream << take.feed;
}

class LiveTake : public ::testing::TestWithParam<LiveTakeCase> {};

// An offline run of a file, with the light face detector; its frames.
std::vector<json> runOffline(const TemporaryDirectory &directory, const std::string &input, const std::string &name) {
	std::string logFile = directory.file(name + ".log"), events = directory.file(name + ".jsonl");
	ChildProcess run({KwimblyTest::kwimblyBinary(), "-headless", "-outLogColors=false", "-configFile=" + writeConfig(directory), "-outLogFile=" + logFile, "-inVideo=" + input, "-outEventData=" + events});
	int exitCode = run.waitForExit(RUN_SECONDS_ALLOWED);
	EXPECT_EQ(exitCode, 0) << KwimblyTest::logExcerpt(KwimblyTest::readFile(logFile));
	return readFrames(events);
}

size_t countAudioPackets(const std::string &video) {
	// A packet's side data comes as a line of its own.
	CommandResult probed = KwimblyTest::runCommand("ffprobe -v error -select_streams a -show_entries packet=pts -of csv=p=0 '" + video + "' | grep -c '^-*[0-9]'");
	EXPECT_EQ(probed.exitCode, 0) << probed.err;
	return (size_t)std::atol(probed.out.c_str());
}

} // namespace

// A live input is probed briefly: the probe of Matroska gives the time of
// the first packet it reads, an Opus packet that holds the encoder's
// pre-skip, as every stream's start, and MPEG-TS sends the sound that starts
// before the video after the video's first packet. The live take starts
// where the same bytes read whole from a file do, so that its frames have
// their times; its recording keeps every audio packet the take heard (the
// first Opus packet among them, which now starts at the input's start), and
// replays with the take's frame times and with the mouths of the same bytes
// read whole.
TEST_P(LiveTake, StartsWhereTheSameBytesReadWholeDoAndItsRecordingReplaysSo) {
	const LiveTakeCase &c = GetParam();
	TemporaryDirectory directory;
	std::string recordingName = std::string("take") + c.feed.recording, recording = directory.file(recordingName);
	LiveRun live = runLive(c.feed, directory, recordingName);
	ASSERT_EQ(live.exitCode, 0) << KwimblyTest::logExcerpt(live.log);
	ASSERT_EQ(live.feedExitCode, 0) << live.feedErrors;
	ASSERT_FALSE(live.frames.empty());

	std::string bytes = directory.file(std::string("bytes.") + (std::string(c.feed.container) == "mpegts" ? "ts" : "mkv"));
	CommandResult written = KwimblyTest::runCommand("ffmpeg -hide_banner -loglevel error -nostdin -i '" + feedClip(c.feed, directory) + "' -c copy -f " + c.feed.container + " '" + bytes + "'");
	ASSERT_EQ(written.exitCode, 0) << written.err;
	std::vector<json> whole = runOffline(directory, bytes, "whole");
	ASSERT_FALSE(whole.empty());
	expectFramesStartingAsIn(live.frames, whole, 0.0001);

	EXPECT_EQ(countAudioPackets(recording), countAudioPackets(bytes)) << "audio packets recorded, and sent";
	std::vector<json> replayed = runOffline(directory, recording, "replay");
	expectFramesStartingAsIn(live.frames, replayed, 0.001);
	ASSERT_EQ(replayed.size(), whole.size());
	size_t otherMouths = 0;
	std::string framesWithOtherMouths;
	for(size_t at = 0; at < whole.size(); at++) {
		if(!KwimblyTest::getIsSameMouth(replayed[at]["phonemes"], whole[at]["phonemes"])) {
			otherMouths++;
			framesWithOtherMouths += " " + std::to_string(at + 1);
		}
	}
	EXPECT_LE(otherMouths, c.startRoundedToTheMillisecond ? whole.size() / 10 : 0) << "frames with other mouths:" << framesWithOtherMouths;
}

INSTANTIATE_TEST_SUITE_P(Feeds, LiveTake,
	::testing::Values(
		LiveTakeCase{{"OpusWebMFromTwoSecondsOnAsMatroskaThroughAPipe", "matroska", "pipe", 0, sampleFromTwoSecondsOnAsBrowsersRecordIt, ".mkv"}, false},
		// The video starts 6.5 ms after the first Opus packet.
		LiveTakeCase{{"OpusAsMpegTsThroughAPipeToMatroska", "mpegts", "pipe", 0, sampleWithOpus, ".mkv"}, true},
		LiveTakeCase{{"OpusAsMpegTsThroughAPipeToMP4", "mpegts", "pipe", 0, sampleWithOpus, ".mp4"}, false},
		// The video starts after AAC's priming, 64 ms.
		LiveTakeCase{{"AacAsMpegTsThroughAPipeToMatroska", "mpegts", "pipe", 0, nullptr, ".mkv"}, false}),
	[](const ::testing::TestParamInfo<LiveTakeCase> &info) { return std::string(info.param.feed.name); });

namespace {

// Writes all of the text into a non-blocking pipe, and then waits until the
// reader has taken every byte, while the reader runs. False when the reader
// ended first or the wait ran out.
bool feedUntilTaken(int pipeEnd, const std::string &text, ChildProcess &reader, double secondsAllowed) {
	auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(secondsAllowed);
	size_t written = 0;
	int unread = 1;
	while(written < text.size() || unread > 0) {
		if(reader.hasExited() || std::chrono::steady_clock::now() > deadline) {
			return false;
		}
		if(written < text.size()) {
			ssize_t count = write(pipeEnd, text.data() + written, text.size() - written);
			if(count > 0) {
				written += (size_t)count;
				continue;
			}
			pollfd room = {pipeEnd, POLLOUT, 0};
			poll(&room, 1, 100);
			continue;
		}
		if(ioctl(pipeEnd, FIONREAD, &unread) != 0) {
			return false;
		}
		if(unread > 0) {
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
		}
	}
	return true;
}

} // namespace

// A live stream that stops sending and stays open (a paused encoder; a UDP
// stream, which never ends) leaves its last frames inside the program: an
// MPEG-TS frame's packet ends only where the next one begins, and the
// decoder holds frames back to put them in order. A stop publishes them, so
// that the event file ends with the stream's last frame, as the output
// video does.
TEST(LiveInputStop, PublishesTheLastFramesOfAStreamThatStoppedSending) {
	signal(SIGPIPE, SIG_IGN);
	TemporaryDirectory directory;
	json facts = json::parse(KwimblyTest::readFile(talkingFace() + ".json"));
	std::string stream = directory.file("take.ts"), logFile = directory.file("run.log");
	std::string events = directory.file("events.jsonl"), video = directory.file("take.mkv");
	CommandResult made = KwimblyTest::runCommand("ffmpeg -hide_banner -loglevel error -nostdin -i '" + talkingFace() + "' -c copy -f mpegts '" + stream + "'");
	ASSERT_EQ(made.exitCode, 0) << made.err;

	int ends[2];
	ASSERT_EQ(pipe(ends), 0);
	ASSERT_EQ(fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
	ChildProcess program({KwimblyTest::kwimblyBinary(), "-headless", "-lowLatency", "-outLogColors=false", "-configFile=" + writeConfig(directory),
		"-outLogFile=" + logFile, "-outEventData=" + events, "-outVideo=" + video, "-inVideo=-"}, ends[0]);
	close(ends[0]);
	// Once the pipe is empty, the program has read the whole stream; it is
	// running by then, as the pipe holds more than the open reads.
	bool taken = feedUntilTaken(ends[1], KwimblyTest::readFile(stream), program, FEED_SECONDS_ALLOWED);
	program.sendSignal(SIGINT);
	int exitCode = program.waitForExit(RUN_SECONDS_ALLOWED);
	close(ends[1]);
	std::string log = KwimblyTest::readFile(logFile);
	ASSERT_TRUE(taken) << log;
	ASSERT_EQ(exitCode, 0) << log;

	std::istringstream lines(KwimblyTest::readFile(events));
	json last;
	for(std::string line; std::getline(lines, line);) {
		last = json::parse(line);
	}
	ASSERT_TRUE(last.is_object()) << log;
	EXPECT_EQ(last["meta"]["frameNumber"].get<int64_t>(), facts["frames"].get<int64_t>());
	CommandResult counted = KwimblyTest::runCommand("ffprobe -v error -select_streams v -count_frames -show_entries stream=nb_read_frames -of csv=p=0 '" + video + "'");
	EXPECT_EQ(std::atol(counted.out.c_str()), facts["frames"].get<long>()) << counted.err;
}

// With a preview window, a frame that has been shown goes on to the output at
// once, without waiting until the next frame is shown: a live stream that
// stops sending gets its last frame published while the run goes on. (An
// intra-only codec in Matroska leaves the program no frame to hold back.)
TEST(LiveInputPreview, PublishesAShownFrameWithoutWaitingForTheNext) {
	signal(SIGPIPE, SIG_IGN);
	TemporaryDirectory directory;
	const int64_t frames = 50;
	std::string stream = directory.file("take.mkv"), logFile = directory.file("run.log");
	CommandResult made = KwimblyTest::runCommand("ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i testsrc=size=160x120:rate=25:duration=2 -c:v mjpeg -f matroska '" + stream + "'");
	ASSERT_EQ(made.exitCode, 0) << made.err;

	int port = KwimblyTest::freeTcpPort();
	int ends[2];
	ASSERT_EQ(pipe(ends), 0);
	ASSERT_EQ(fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
	ChildProcess program({KwimblyTest::kwimblyBinary(), "-lowLatency", "-outLogColors=false", "-configFile=" + writeConfig(directory, port),
		"-outLogFile=" + logFile, "-inVideo=-"}, ends[0]);
	close(ends[0]);
	int64_t lastPublished = 0;
	{
		// The server listens once the input has opened; the last frame comes
		// only after the client has connected.
		std::string whole = KwimblyTest::readFile(stream);
		const size_t openingBytes = 16384;
		ASSERT_TRUE(feedUntilTaken(ends[1], whole.substr(0, openingBytes), program, FEED_SECONDS_ALLOWED)) << KwimblyTest::readFile(logFile);
		KwimblyTest::WebSocketTestClient client(port, FEED_SECONDS_ALLOWED);
		ASSERT_TRUE(feedUntilTaken(ends[1], whole.substr(openingBytes), program, FEED_SECONDS_ALLOWED)) << KwimblyTest::readFile(logFile);
		std::string text;
		try {
			while(lastPublished < frames && client.readMessage(text, FEED_SECONDS_ALLOWED)) {
				json frame = json::parse(text);
				if(frame.is_object()) {
					lastPublished = frame["meta"]["frameNumber"].get<int64_t>();
				}
			}
		} catch(std::runtime_error &timedOut) {
			ADD_FAILURE() << "the last frame did not come: " << timedOut.what();
		}
	}
	program.sendSignal(SIGINT);
	int exitCode = program.waitForExit(RUN_SECONDS_ALLOWED);
	close(ends[1]);
	std::string log = KwimblyTest::readFile(logFile);
	EXPECT_EQ(exitCode, 0) << log;
	EXPECT_TRUE(KwimblyTest::contains(log, "Creating Preview SDL Window")) << log;
	EXPECT_EQ(lastPublished, frames) << log;
}

namespace {

// Waits until the file holds the text, or the program has ended.
bool waitForText(const std::string &path, const std::string &text, ChildProcess &program) {
	auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(FEED_SECONDS_ALLOWED);
	while(!KwimblyTest::contains(KwimblyTest::readFile(path), text)) {
		if(program.hasExited() || std::chrono::steady_clock::now() > deadline) {
			return false;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	return true;
}

} // namespace

// A live run that records its stream, stopped twice: the first signal ends
// the run, and the second, while the run stops, stops it at once, whatever
// it is doing then; the program ends, with exit code 1 as after any stop at
// once. A stop that ends by itself well within the deadline that ends a stuck
// one says nothing of that deadline.
TEST(LiveInputStop, SecondSignalStopsARecordingLiveRunAtOnce) {
	signal(SIGPIPE, SIG_IGN);
	struct Case {
		const char *container, *recording;
	};
	const std::vector<Case> cases = {{"avi", ".avi"}, {"mpegts", ".mkv"}, {"matroska", ".mkv"}};
	for(const Case &c : cases) {
		SCOPED_TRACE(std::string(c.container) + " to " + c.recording);
		TemporaryDirectory directory;
		std::string logFile = directory.file("run.log"), events = directory.file("events.jsonl"), errorFile = directory.file("stderr.txt");
		int ends[2];
		ASSERT_EQ(pipe(ends), 0);
		int standardError = open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
		ASSERT_GE(standardError, 0);
		ChildProcess program({KwimblyTest::kwimblyBinary(), "-headless", "-lowLatency", "-outLogColors=false", "-configFile=" + writeConfig(directory),
			"-outLogFile=" + logFile, "-outEventData=" + events, "-outVideo=" + directory.file(std::string("take") + c.recording), "-inVideo=-"}, ends[0], -1, standardError);
		ChildProcess feeder({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-stream_loop", "2", "-i", talkingFace(), "-c", "copy", "-f", c.container, "-"}, -1, ends[1]);
		close(ends[0]);
		close(ends[1]);
		close(standardError);
		// Frames are published: the run has begun.
		ASSERT_TRUE(waitForText(events, "\"frameNumber\"", program)) << KwimblyTest::readFile(logFile);
		program.sendSignal(SIGINT);
		ASSERT_TRUE(waitForText(logFile, "Caught a stop signal. Finishing the run...", program)) << KwimblyTest::readFile(logFile);
		program.sendSignal(SIGINT);
		std::chrono::steady_clock::time_point stopped = std::chrono::steady_clock::now();
		int exitCode = program.waitForExit(RUN_SECONDS_ALLOWED);
		double secondsToEnd = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
		std::string log = KwimblyTest::readFile(logFile), errors = KwimblyTest::readFile(errorFile);
		EXPECT_EQ(exitCode, 1) << log;
		EXPECT_TRUE(KwimblyTest::contains(log, "WARNING: Kwimbly: Caught another stop signal. Stopping at once!")) << log;
		if(secondsToEnd < 4.0) {
			EXPECT_TRUE(KwimblyTest::contains(log, "Goodbye!")) << log;
			EXPECT_FALSE(KwimblyTest::contains(errors, "ending at once")) << "ended " << secondsToEnd << " s after the second signal\n" << errors;
		}
	}
}
