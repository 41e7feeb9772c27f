#include "FrameStoreTestSupport.h"
#include "MouthFigures.h"
#include "TestSupport.h"
#include "Utilities.h"
#include "WebSocketTestClient.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using Kwimbly::json;
using KwimblyTest::CommandResult;
using KwimblyTest::configWithTheLightFaceDetector;
using KwimblyTest::contains;
using KwimblyTest::readFile;
using KwimblyTest::runCommand;
using KwimblyTest::TemporaryDirectory;
using KwimblyTest::Watchdog;

namespace {

const int TALKING_FACE_FRAMES = 270;
const size_t MARKER_COUNT = 17;

void waitForLogLine(const std::string &logFile, const std::string &line) {
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(600);
	while(!contains(readFile(logFile), line) && std::chrono::steady_clock::now() < deadline) {
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	}
}

std::string talkingFace() {
	return KwimblyTest::sharedMediaDir() + "/talking_face.mp4";
}

std::vector<std::string> lines(const std::string &text) {
	std::vector<std::string> result;
	std::stringstream stream(text);
	for(std::string line; std::getline(stream, line);) {
		result.push_back(line);
	}
	return result;
}

struct RunResult {
	int exitCode;
	std::string log;
};

// Runs the binary headless from the source tree, where the installed
// configuration and models are found, with its log in a file; after the
// shell prefix given (a pipe that feeds it, say).
RunResult kwimbly(const std::string &options, const std::string &shellPrefix = "") {
	TemporaryDirectory directory;
	std::string logFile = directory.file("run.log");
	CommandResult result = runCommand("cd '" + KwimblyTest::sourceDir() + "' && " + shellPrefix + "'" + KwimblyTest::kwimblyBinary() + "' -headless -outLogColors=false -v=4 -outLogFile='" + logFile + "' " + options);
	return RunResult{result.exitCode, readFile(logFile) + result.err};
}

// The installed configuration with the WebSocket server enabled on a port.
std::string configWithWebSocketServer(const TemporaryDirectory &directory, int port) {
	json config = json::parse(readFile(KwimblyTest::sourceDir() + "/share/kwimbly/kwimbly-config.json"));
	config["Kwimbly"]["OutputDriver"]["websocketServerPort"] = port;
	config["Kwimbly"]["OutputDriver"]["websocketServerEnabled"] = true;
	std::string path = directory.file("kwimbly-config.json");
	KwimblyTest::writeFile(path, config.dump(1, '\t'));
	return path;
}

// Starts the binary headless in the background from the source tree, with
// its log in a file.
pid_t startKwimbly(const std::string &options, const std::string &logFile) {
	std::string command = "cd '" + KwimblyTest::sourceDir() + "' && exec '" + KwimblyTest::kwimblyBinary() + "' -headless -outLogColors=false -v=4 -outLogFile='" + logFile + "' " + options + " > /dev/null 2>&1";
	pid_t child = fork();
	if(child == 0) {
		execl("/bin/sh", "sh", "-c", command.c_str(), (char *)NULL);
		_exit(127);
	}
	return child;
}

// The exit code of a child that ended, or -1 when a signal ended it.
int waitForExitCode(pid_t child) {
	int status = 0;
	waitpid(child, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void makeClip(const std::string &path, const std::string &ffmpegArguments) {
	CommandResult made = runCommand("ffmpeg -hide_banner -loglevel error -y " + ffmpegArguments + " '" + path + "'");
	ASSERT_EQ(made.exitCode, 0) << made.err;
}

// Each frame's events, and the standalone lines, of an event file.
struct RecordedEvents {
	std::map<int64_t, json> eventsByFrame;
	std::map<int64_t, bool> basisByFrame;
	std::vector<std::string> standaloneLines;
};

RecordedEvents recordedEvents(const std::string &eventFile) {
	RecordedEvents recorded;
	for(const std::string &line : lines(readFile(eventFile))) {
		json frame = json::parse(line);
		int64_t frameNumber = frame["meta"]["frameNumber"].get<int64_t>();
		if(frameNumber < 0) {
			recorded.standaloneLines.push_back(line);
			continue;
		}
		recorded.eventsByFrame[frameNumber] = frame["events"];
		recorded.basisByFrame[frameNumber] = frame["meta"]["basis"].get<bool>();
	}
	return recorded;
}

// A FIFO for the run to replay, held open for reading and writing, so that
// the replay opens at once and reads the end of its file only when the
// returned end is closed; -1 when it cannot be made.
int openHeldReplayPipe(const std::string &path) {
	if(mkfifo(path.c_str(), 0600) != 0) {
		return -1;
	}
	return open(path.c_str(), O_RDWR | O_CLOEXEC);
}

} // namespace

// The run replays an empty event file through a pipe that ends only once a
// WebSocket client listens: no frame passes replay before that, so the
// client sees every frame that the event file gets.
TEST(OutputE2E, TalkingFaceReachesTheEventFileAndAWebSocketClientAlike) {
	Watchdog watchdog(1500);
	TemporaryDirectory directory;
	int port = KwimblyTest::freeTcpPort();
	std::string config = configWithWebSocketServer(directory, port);
	std::string eventFile = directory.file("events.jsonl");
	std::string logFile = directory.file("run.log");
	std::string replayPipe = directory.file("replay.pipe");
	int replayWriter = openHeldReplayPipe(replayPipe);
	ASSERT_GE(replayWriter, 0);

	pid_t child = startKwimbly("-configFile='" + config + "' -inVideo='" + talkingFace() + "' -inEventData='" + replayPipe + "' -outEventData='" + eventFile + "'", logFile);
	ASSERT_GE(child, 0);

	std::vector<std::string> messages;
	try {
		KwimblyTest::WebSocketTestClient client(port, 600.0);
		// Opening a pipe for reading waits for a writer, so this end stays
		// open until the replay has opened its own.
		waitForLogLine(logFile, "EventLogger object constructed and ready to go!");
		close(replayWriter);
		std::string message;
		while(client.readMessage(message, 600.0)) {
			messages.push_back(message);
		}
	} catch(std::exception &e) {
		ADD_FAILURE() << e.what();
		close(replayWriter);
		kill(child, SIGKILL);
	}
	int exitCode = waitForExitCode(child);
	std::string log = readFile(logFile);
	ASSERT_EQ(exitCode, 0) << KwimblyTest::logExcerpt(log);
	EXPECT_FALSE(contains(log, "EMERGENCY"));

	std::string eventText = readFile(eventFile);
	std::vector<std::string> eventLines = lines(eventText);
	ASSERT_EQ(eventLines.size(), (size_t)TALKING_FACE_FRAMES);
	EXPECT_EQ(eventText.back(), '\n');
	ASSERT_FALSE(messages.empty());
	EXPECT_EQ(messages[0], "null") << "connected before any frame carried the basis flag";
	EXPECT_EQ(std::vector<std::string>(messages.begin() + 1, messages.end()), eventLines);

	// Every frame in order; the face is found early and then held in nearly
	// every frame; the first complete frame alone carries the basis flag.
	bool markersRun = contains(log, "FaceMapper");
	int firstPose = 0, framesWithPose = 0, framesWithAllMarkers = 0, basisFrame = 0, basisFrames = 0, firstComplete = 0;
	for(int at = 0; at < TALKING_FACE_FRAMES; at++) {
		json frame = json::parse(eventLines[at]);
		int frameNumber = at + 1;
		EXPECT_EQ(frame["meta"]["frameNumber"], frameNumber);
		EXPECT_NEAR(frame["meta"]["startTime"].get<double>(), at / 30.0, 1e-6);
		EXPECT_EQ(frame["events"], json::object());
		bool hasPose = frame.contains("pose");
		bool allMarkers = frame.contains("trackers") && frame["trackers"].size() == MARKER_COUNT;
		framesWithPose += hasPose;
		framesWithAllMarkers += allMarkers;
		if(hasPose && firstPose == 0) {
			firstPose = frameNumber;
		}
		if(hasPose && (allMarkers || !markersRun) && firstComplete == 0) {
			firstComplete = frameNumber;
		}
		if(frame["meta"]["basis"].get<bool>()) {
			basisFrames++;
			basisFrame = frameNumber;
		}
	}
	EXPECT_GT(firstPose, 0);
	EXPECT_LE(firstPose, 30) << "the face is in view from the start";
	EXPECT_GE(framesWithPose, (TALKING_FACE_FRAMES - firstPose + 1) * 9 / 10);
	if(markersRun) {
		EXPECT_GE(framesWithAllMarkers, framesWithPose * 9 / 10);
	}
	EXPECT_EQ(basisFrames, 1);
	EXPECT_EQ(basisFrame, firstComplete);
	EXPECT_TRUE(contains(log, "INFO: OutputDriver: All properties set. Transmitting initial basis flag automatically."));
}

namespace {

// How the dropping clients leave, once they have read a few KB.
enum class DropBy {
	// A TCP reset, as a client that crashes or loses its network does.
	RESET,
	// Every second client sends a text that is not UTF-8 instead: the server
	// refuses it by closing the connection, which stays in the broadcast list
	// until its closing frame, queued behind the frames waiting for that
	// client, has been written. A broadcast in between fails on it.
	RESET_OR_REFUSED_TEXT,
};

struct ClientsSetup {
	int readingClients;
	// Above 0: a small receive buffer, so that a reader that falls behind
	// has frames waiting on the server's side.
	int readerReceiveBufferBytes;
	int droppingClients;
	DropBy dropBy;
	// Clients that never read and stay connected until the program has ended.
	int silentClients;
};

struct ClientsRun {
	int exitCode;
	std::string log;
	std::vector<std::string> eventLines;
	std::vector<std::vector<std::string>> received;
	std::vector<std::string> readerErrors;
	std::vector<int> readerCloseStatus;
	int drops;
	int refusedTexts;
};

const size_t BYTES_READ_BEFORE_DROPPING = 3000;

// Reads a few KB from the client (a new one when none is given) and drops
// it as told; false when nothing listens (the run has ended), the handshake
// took too long or the server did not refuse the text.
bool dropOnce(std::unique_ptr<KwimblyTest::WebSocketTestClient> client, int port, bool byRefusedText) {
	try {
		if(!client) {
			// A short time-out, so that the loop soon learns that the run has ended.
			client = std::make_unique<KwimblyTest::WebSocketTestClient>(port, 1.0);
		}
		std::string message;
		size_t bytesRead = 0;
		while(bytesRead < BYTES_READ_BEFORE_DROPPING && client->readMessage(message, 600.0)) {
			bytesRead += message.size();
		}
		if(!byRefusedText) {
			client->resetConnection();
			return true;
		}
		client->sendText("\xff\xfe");
		while(client->readMessage(message, 600.0)) {
		}
		return client->closeStatus() == 1007;
	} catch(std::exception &) {
		return false;
	}
}

// Runs the binary offline on the clip with the WebSocket server on, with
// reading clients that read every message until the server closes, silent
// clients, and dropping clients that connect, read a few KB and drop again
// and again while the run goes on. An empty event file replayed through a
// pipe holds every frame at replay until all reading clients listen, so each
// should get every line of the event file. The dropping clients' first
// connections come in between those of the reading clients, and so do the
// later ones, which the server mostly creates where earlier ones were: a
// failed send can meet a reading client after the dropped one in the
// server's client list.
ClientsRun runWithClients(const std::string &clip, const ClientsSetup &setup) {
	TemporaryDirectory directory;
	int port = KwimblyTest::freeTcpPort();
	std::string config = configWithWebSocketServer(directory, port);
	std::string eventFile = directory.file("events.jsonl");
	std::string logFile = directory.file("run.log");
	std::string replayPipe = directory.file("replay.pipe");
	ClientsRun run{-1, "", {}, std::vector<std::vector<std::string>>(setup.readingClients), std::vector<std::string>(setup.readingClients), std::vector<int>(setup.readingClients, 0), 0, 0};
	int replayWriter = openHeldReplayPipe(replayPipe);
	if(replayWriter < 0) {
		ADD_FAILURE() << "could not make the replay pipe";
		return run;
	}
	pid_t child = startKwimbly("-configFile='" + config + "' -inVideo='" + clip + "' -inEventData='" + replayPipe + "' -outEventData='" + eventFile + "'", logFile);

	std::vector<std::thread> readers, droppers;
	std::vector<std::unique_ptr<KwimblyTest::WebSocketTestClient>> silentClients;
	std::atomic<bool> runEnded(false);
	std::atomic<int> drops(0), refusedTexts(0);
	try {
		std::vector<std::unique_ptr<KwimblyTest::WebSocketTestClient>> readingClients, firstDroppingClients;
		for(int at = 0; at < setup.readingClients; at++) {
			readingClients.push_back(std::make_unique<KwimblyTest::WebSocketTestClient>(port, 600.0, setup.readerReceiveBufferBytes));
			if(setup.droppingClients > 0 && at % (setup.readingClients / setup.droppingClients) == 0) {
				firstDroppingClients.push_back(std::make_unique<KwimblyTest::WebSocketTestClient>(port, 600.0));
			}
		}
		for(int at = 0; at < setup.silentClients; at++) {
			silentClients.push_back(std::make_unique<KwimblyTest::WebSocketTestClient>(port, 600.0));
		}
		waitForLogLine(logFile, "EventLogger object constructed and ready to go!");
		for(int at = 0; at < setup.readingClients; at++) {
			readers.emplace_back([&run, at](std::unique_ptr<KwimblyTest::WebSocketTestClient> client) {
				try {
					std::string message;
					while(client->readMessage(message, 600.0)) {
						run.received[at].push_back(message);
					}
					run.readerCloseStatus[at] = client->closeStatus();
				} catch(std::exception &e) {
					run.readerErrors[at] = e.what();
				}
			}, std::move(readingClients[at]));
		}
		for(int at = 0; at < (int)firstDroppingClients.size(); at++) {
			bool byRefusedText = setup.dropBy == DropBy::RESET_OR_REFUSED_TEXT && at % 2 == 1;
			droppers.emplace_back([&runEnded, &drops, &refusedTexts, port, byRefusedText](std::unique_ptr<KwimblyTest::WebSocketTestClient> client) {
				while(!runEnded) {
					if(dropOnce(std::move(client), port, byRefusedText)) {
						drops++;
						refusedTexts += byRefusedText;
					}
				}
			}, std::move(firstDroppingClients[at]));
		}
	} catch(std::exception &e) {
		ADD_FAILURE() << e.what();
		kill(child, SIGKILL);
	}
	close(replayWriter);
	run.exitCode = waitForExitCode(child);
	runEnded = true;
	for(std::thread &thread : readers) {
		thread.join();
	}
	for(std::thread &thread : droppers) {
		thread.join();
	}
	run.log = readFile(logFile);
	run.eventLines = lines(readFile(eventFile));
	run.drops = drops;
	run.refusedTexts = refusedTexts;
	return run;
}

// How many reading clients did not get "null" (no frame had the basis flag
// when they connected), then exactly the event file's lines, the last one
// included, and then a closing frame "going away".
int readersWithoutTheWholeTake(const ClientsRun &run) {
	int missing = 0;
	for(size_t at = 0; at < run.received.size(); at++) {
		EXPECT_EQ(run.readerErrors[at], "") << "reading client " << at;
		const std::vector<std::string> &received = run.received[at];
		bool complete = !received.empty() && received[0] == "null" && std::vector<std::string>(received.begin() + 1, received.end()) == run.eventLines;
		missing += !complete || run.readerCloseStatus[at] != 1001;
	}
	return missing;
}

} // namespace

// Clients that drop in the middle of the stream, again and again while the
// run goes on, cost the clients that read no frame; a send to one may fail
// (a run has dozens of failures, most on clients whose text was refused, but
// how many depends on how the threads meet), and each fails one send at most.
TEST(OutputE2E, ClientsThatDropMidStreamCostTheOthersNoFrame) {
	Watchdog watchdog(1500);
	TemporaryDirectory directory;
	std::string excerpt = directory.file("excerpt.mkv");
	makeClip(excerpt, "-i '" + talkingFace() + "' -t 3 -an -c:v ffv1");
	ClientsRun run = runWithClients(excerpt, {30, 0, 10, DropBy::RESET_OR_REFUSED_TEXT, 0});

	ASSERT_EQ(run.exitCode, 0) << KwimblyTest::logExcerpt(run.log);
	ASSERT_EQ(run.eventLines.size(), 90u);
	EXPECT_GT(run.refusedTexts, 0);
	EXPECT_EQ(readersWithoutTheWholeTake(run), 0) << "of " << run.received.size() << " reading clients, beside " << run.drops << " drops";
	size_t failedSends = KwimblyTest::countOf(run.log, "ERROR: OutputDriver: Got a websocket exception: ");
	EXPECT_LE(failedSends, (size_t)run.drops) << "a dropped client fails one send at most";
}

// Readers that cannot keep up (small receive buffers, a hundred of them on
// the machine beside clients that reset again and again, all competing with
// the server's thread) may have frames queued in the server when the run
// ends: it sends them before it closes, so every reader gets the take to its
// last frame.
TEST(OutputE2E, SlowReadersGetEveryFrameToTheLastBesideClientsThatReset) {
	Watchdog watchdog(1500);
	ClientsRun run = runWithClients(talkingFace(), {100, 4096, 10, DropBy::RESET, 0});

	ASSERT_EQ(run.exitCode, 0) << KwimblyTest::logExcerpt(run.log);
	ASSERT_EQ(run.eventLines.size(), (size_t)TALKING_FACE_FRAMES);
	EXPECT_GT(run.drops, 0);
	EXPECT_EQ(readersWithoutTheWholeTake(run), 0) << "of " << run.received.size() << " reading clients, beside " << run.drops << " drops";
	EXPECT_FALSE(contains(run.log, "Gave up on"));
}

// A client that never reads does not hold the end of the run for longer than
// the server waits; it is given up and counted, and costs the reader beside
// it nothing. How long the wait took is not checked: it is a ceiling.
TEST(OutputE2E, ClientThatNeverReadsIsGivenUpAtTheEnd) {
	Watchdog watchdog(600);
	TemporaryDirectory directory;
	std::string clip = directory.file("short.mkv");
	makeClip(clip, "-f lavfi -i testsrc=duration=1:size=160x120:rate=25 -c:v ffv1");
	ClientsRun run = runWithClients(clip, {1, 0, 0, DropBy::RESET, 1});

	ASSERT_EQ(run.exitCode, 0) << KwimblyTest::logExcerpt(run.log);
	ASSERT_EQ(run.eventLines.size(), 25u);
	EXPECT_EQ(readersWithoutTheWholeTake(run), 0);
	EXPECT_EQ(KwimblyTest::countOf(run.log, "WARNING: OutputDriver: Gave up on 1 WebSocket client(s) that did not take their last frames and close within 10 seconds of the end of the run; their connections are dropped."), 1u) << KwimblyTest::logExcerpt(run.log);
	EXPECT_TRUE(contains(run.log, "DEBUG1: OutputDriver: WebSocket Server Thread Terminating."));
}

// A live input runs until a first stop signal; a client that never reads
// then holds the end of the run, and a second signal while the server waits
// for it is an emergency stop: the wait ends at once, the client is dropped
// and counted, and the program ends long before the server's 10 seconds.
TEST(OutputE2E, SecondStopSignalEndsTheWaitForAClientThatNeverReads) {
	Watchdog watchdog(600);
	TemporaryDirectory directory;
	int port = KwimblyTest::freeTcpPort();
	std::string config = configWithWebSocketServer(directory, port);
	std::string logFile = directory.file("run.log");
	pid_t child = startKwimbly("-configFile='" + config + "' -inVideoFormat=lavfi -inVideo=testsrc=size=160x120:rate=25,realtime", logFile);
	ASSERT_GE(child, 0);

	int exitCode = -1;
	double secondsAfterTheSecondSignal = -1.0;
	bool waitBegan = false;
	try {
		KwimblyTest::WebSocketTestClient silent(port, 600.0, 4096);
		waitForLogLine(logFile, "Setting Frame #10 Status to 8 ...");
		kill(child, SIGINT);
		const std::string closing = "The run has ended: closing 1 WebSocket connection(s)";
		waitForLogLine(logFile, closing);
		waitBegan = contains(readFile(logFile), closing);
		auto secondSignal = std::chrono::steady_clock::now();
		kill(child, SIGTERM);
		exitCode = waitForExitCode(child);
		secondsAfterTheSecondSignal = std::chrono::duration<double>(std::chrono::steady_clock::now() - secondSignal).count();
	} catch(std::exception &e) {
		ADD_FAILURE() << e.what();
		kill(child, SIGKILL);
		waitForExitCode(child);
	}
	std::string log = readFile(logFile);
	ASSERT_TRUE(waitBegan) << KwimblyTest::logExcerpt(log);
	EXPECT_EQ(exitCode, 1) << KwimblyTest::logExcerpt(log);
	EXPECT_GE(secondsAfterTheSecondSignal, 0.0);
	EXPECT_LT(secondsAfterTheSecondSignal, 8.0) << "the second signal did not cut the server's wait short";
	EXPECT_TRUE(contains(log, "NOTICE: Kwimbly: Caught a stop signal. Finishing the run..."));
	EXPECT_TRUE(contains(log, "WARNING: Kwimbly: Caught another stop signal. Stopping at once!")) << KwimblyTest::logExcerpt(log);
	EXPECT_TRUE(contains(log, "EMERGENCY: Status: Initiated Emergency Stop"));
	EXPECT_EQ(KwimblyTest::countOf(log, "WARNING: OutputDriver: Gave up on 1 WebSocket client(s) that did not take their last frames and close before the emergency stop; their connections are dropped."), 1u) << KwimblyTest::logExcerpt(log);
	EXPECT_FALSE(contains(log, "within 10 seconds of the end of the run"));
	EXPECT_TRUE(contains(log, "DEBUG1: OutputDriver: WebSocket Server Thread Terminating."));
	EXPECT_TRUE(contains(log, "NOTICE: Kwimbly: Goodbye!"));
}

TEST(OutputE2E, ExistingEventFileIsRefusedAndKept) {
	Watchdog watchdog(600);
	TemporaryDirectory directory;
	std::string clip = directory.file("short.mkv");
	makeClip(clip, "-f lavfi -i testsrc=duration=0.2:size=160x120:rate=25 -c:v ffv1");
	std::string existing = directory.file("existing.jsonl");
	KwimblyTest::writeFile(existing, "keep me\n");
	std::string dangling = directory.file("dangling.jsonl");
	ASSERT_EQ(symlink(directory.file("nowhere").c_str(), dangling.c_str()), 0);
	for(const std::string &path : {existing, dangling, directory.path()}) {
		SCOPED_TRACE(path);
		RunResult run = kwimbly("-inVideo='" + clip + "' -outEventData='" + path + "'");
		EXPECT_EQ(run.exitCode, 1);
		EXPECT_TRUE(contains(run.log, "ERROR: Kwimbly: Refusing to overwrite outEventData. Specified file already exists!")) << KwimblyTest::logExcerpt(run.log);
	}
	EXPECT_EQ(readFile(existing), "keep me\n");
	EXPECT_FALSE(Kwimbly::Utilities::fileSystemEntryExists(directory.file("nowhere")));
}

// A faulty line stops the run as a quit does: the frames read go through,
// with the events of every line before it, and the event file keeps whole
// lines.
TEST(OutputE2E, FaultyReplayLineStopsTheRunNamingIt) {
	Watchdog watchdog(600);
	TemporaryDirectory directory;
	std::string clip = directory.file("short.mkv");
	makeClip(clip, "-f lavfi -i testsrc=duration=0.4:size=160x120:rate=25 -c:v ffv1");
	struct Case {
		std::string name;
		std::string text;
		int faultyLine;
		std::string reason;
	};
	const std::vector<Case> cases = {
		{"blank line", "{\"events\":{},\"meta\":{\"basis\":false,\"frameNumber\":1,\"startTime\":0.0}}\n\n", 2, "[json.exception.parse_error.101]"},
		{"basis before the start without meta.basis", "{\"events\":{\"basis\":true},\"meta\":{\"frameNumber\":-1,\"startTime\":-1.0}}\n", 1, "a basis event recorded before the start of the input (a negative meta.startTime) goes out as a frame of its own, which needs a boolean meta.basis"},
	};
	for(const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TemporaryDirectory caseDirectory;
		std::string recorded = caseDirectory.file("recorded.jsonl"), eventFile = caseDirectory.file("events.jsonl");
		KwimblyTest::writeFile(recorded, c.text);
		RunResult run = kwimbly("-inVideo='" + clip + "' -inEventData='" + recorded + "' -outEventData='" + eventFile + "'");
		EXPECT_EQ(run.exitCode, 1);
		EXPECT_TRUE(contains(run.log, "ERROR: EventLogger: Event replay stopped at line " + std::to_string(c.faultyLine) + " of \"" + recorded + "\": " + c.reason)) << KwimblyTest::logExcerpt(run.log);
		EXPECT_FALSE(contains(run.log, "EMERGENCY")) << KwimblyTest::logExcerpt(run.log);
		std::string eventText = readFile(eventFile);
		ASSERT_FALSE(eventText.empty());
		EXPECT_EQ(eventText.back(), '\n');
		int64_t expectedFrame = 1;
		for(const std::string &line : lines(eventText)) {
			EXPECT_EQ(json::parse(line)["meta"]["frameNumber"], expectedFrame++);
		}
	}
}

namespace {

// A recorded basis event, as the program writes it, with a controller event
// that names its line by its time.
std::string basisLine(double startTime) {
	return json{{"events", {{"basis", true}, {"controller", {{{"line", startTime}}}}}}, {"meta", {{"basis", true}, {"frameNumber", 1}, {"startTime", startTime}}}}.dump();
}

std::string lateLine(double packetTime, double frameStart) {
	char text[200];
	snprintf(text, sizeof(text), "ERROR: EventLogger: EVENT REPLAY PACKET VERY LATE! Processing anyway... [packetTime: %lf, currentFrameStart: %lf, currentFrameEnd: %lf]\n", packetTime, frameStart, frameStart + 0.02);
	return text;
}

} // namespace

// A take recorded from an input whose timestamps jump back has lines whose
// times run backwards. Such a line is late, not faulty: it lands on the frame
// being replayed when it is reached, after its ERROR line, and the replay goes
// on to the end of the input. A line whose time the input never reaches holds
// back itself and every line after it, which the end of the run names.
TEST(OutputE2E, ReplayFileThatRunsBackwardsPlaysToTheEnd) {
	Watchdog watchdog(900);
	TemporaryDirectory directory;
	std::string clip = directory.file("clip.mkv");
	makeClip(clip, "-f lavfi -i testsrc=duration=1:size=160x120:rate=25 -c:v ffv1");
	// Nine basis events, 0.1 s apart, clear of the frames' middles (frame N
	// runs from (N - 1) * 0.04 s).
	const std::vector<double> inOrder = {0.01, 0.11, 0.21, 0.31, 0.41, 0.51, 0.61, 0.71, 0.81};
	std::vector<double> farFuture = inOrder;
	farFuture[3] = 1e300;
	std::vector<double> shuffled;
	for(int at : {1, 5, 6, 0, 8, 4, 7, 2, 3}) {
		shuffled.push_back(inOrder[at]);
	}
	const std::vector<double> reversed(inOrder.rbegin(), inOrder.rend());
	struct Case {
		std::string name;
		std::vector<double> times;
		// The lines that each frame got, in the order of the file.
		std::map<int64_t, std::vector<double>> landed;
		// The times of the late lines, with the start of the frame they landed on.
		std::vector<std::pair<double, double>> late;
		std::string notReplayed;
	};
	const std::vector<Case> cases = {
		{"shuffled", shuffled, {{4, {0.11}}, {14, {0.51}}, {16, {0.61, 0.01}}, {21, {0.81, 0.41, 0.71, 0.21, 0.31}}}, {{0.01, 0.6}, {0.41, 0.8}, {0.71, 0.8}, {0.21, 0.8}, {0.31, 0.8}}, ""},
		{"reversed", reversed, {{21, reversed}}, {{0.71, 0.8}, {0.61, 0.8}, {0.51, 0.8}, {0.41, 0.8}, {0.31, 0.8}, {0.21, 0.8}, {0.11, 0.8}, {0.01, 0.8}}, ""},
		{"a line far beyond the end of the input", farFuture, {{1, {0.01}}, {4, {0.11}}, {6, {0.21}}}, {}, "line 4 of \"{recorded}\" (meta.startTime 1e+300)"},
	};
	for(const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TemporaryDirectory caseDirectory;
		std::string recorded = caseDirectory.file("recorded.jsonl"), eventFile = caseDirectory.file("events.jsonl");
		std::string text;
		for(double time : c.times) {
			text += basisLine(time) + "\n";
		}
		KwimblyTest::writeFile(recorded, text);
		RunResult run = kwimbly("-inVideo='" + clip + "' -inEventData='" + recorded + "' -outEventData='" + eventFile + "'");
		EXPECT_EQ(run.exitCode, 0) << KwimblyTest::logExcerpt(run.log);
		EXPECT_FALSE(contains(run.log, "Event replay stopped")) << KwimblyTest::logExcerpt(run.log);
		EXPECT_FALSE(contains(run.log, "EMERGENCY")) << KwimblyTest::logExcerpt(run.log);
		EXPECT_EQ(KwimblyTest::countOf(run.log, "VERY LATE"), c.late.size()) << KwimblyTest::logExcerpt(run.log);
		for(const std::pair<double, double> &late : c.late) {
			EXPECT_EQ(KwimblyTest::countOf(run.log, lateLine(late.first, late.second)), 1u) << lateLine(late.first, late.second);
		}
		const std::string waiting = "WARNING: EventLogger: Event replay ended with ";
		if(c.notReplayed.empty()) {
			EXPECT_FALSE(contains(run.log, waiting));
		} else {
			std::string named = std::regex_replace(c.notReplayed, std::regex("\\{recorded\\}"), recorded);
			EXPECT_EQ(KwimblyTest::countOf(run.log, waiting + named + " still waiting for a frame that never came: the lines from there on were not replayed.\n"), 1u) << KwimblyTest::logExcerpt(run.log);
		}

		std::map<int64_t, std::vector<double>> landed;
		int64_t expectedFrame = 1;
		for(const std::string &line : lines(readFile(eventFile))) {
			json frame = json::parse(line);
			int64_t frameNumber = frame["meta"]["frameNumber"].get<int64_t>();
			EXPECT_EQ(frameNumber, expectedFrame++);
			if(frame["events"].contains("basis")) {
				EXPECT_TRUE(frame["meta"]["basis"].get<bool>());
				for(const json &event : frame["events"]["controller"]) {
					landed[frameNumber].push_back(event["line"].get<double>());
				}
			}
		}
		EXPECT_EQ(expectedFrame - 1, 25) << "every frame of the input";
		EXPECT_EQ(landed, c.landed);
	}
}

// A run that replays recorded events writes them again with its own output
// and video; replaying those two files gives every frame the same events.
TEST(OutputE2E, ReplayOfARunReproducesItsEvents) {
	Watchdog watchdog(1500);
	TemporaryDirectory directory;
	std::string excerpt = directory.file("excerpt.mkv");
	makeClip(excerpt, "-i '" + talkingFace() + "' -t 1 -c:v ffv1 -c:a pcm_s16le");
	std::string recorded = directory.file("recorded.jsonl");
	const std::string press = R"({"actionType":"button","buttonIndex":3,"buttonPressed":true,"deviceId":0,"heldSeconds":null,"relativeTimestamp":52310})";
	const std::string release = R"({"actionType":"button","buttonIndex":3,"buttonPressed":false,"deviceId":0,"heldSeconds":0.5,"relativeTimestamp":52810})";
	KwimblyTest::writeFile(recorded,
		R"({"events":{"basis":true},"meta":{"basis":true,"frameNumber":-1,"startTime":-1.0}})"
		"\n"
		R"({"events":{"controller":[)" +
			press + R"(]},"meta":{"basis":false,"frameNumber":5,"startTime":0.155}})" + "\n" + R"({"events":{"basis":true,"controller":[)" + release + R"(]},"meta":{"basis":true,"frameNumber":19,"startTime":0.6}})" + "\n");

	std::string firstOutput = directory.file("first.jsonl"), firstVideo = directory.file("first.mkv");
	RunResult first = kwimbly("-inVideo='" + excerpt + "' -inEventData='" + recorded + "' -outEventData='" + firstOutput + "' -outVideo='" + firstVideo + "'");
	ASSERT_EQ(first.exitCode, 0) << KwimblyTest::logExcerpt(first.log);
	RecordedEvents firstEvents = recordedEvents(firstOutput);
	ASSERT_EQ(firstEvents.eventsByFrame.size(), 30u);
	ASSERT_EQ(firstEvents.standaloneLines, std::vector<std::string>{R"({"events":{"basis":true},"meta":{"basis":true,"frameNumber":-1,"startTime":-1.0}})"});
	// Each line lands on the first frame whose middle passes its time.
	for(auto &frame : firstEvents.eventsByFrame) {
		if(frame.first == 6) {
			EXPECT_EQ(frame.second.dump(), "{\"controller\":[" + press + "]}");
		} else if(frame.first == 19) {
			EXPECT_EQ(frame.second.dump(), "{\"basis\":true,\"controller\":[" + release + "]}");
		} else {
			EXPECT_EQ(frame.second, json::object()) << frame.first;
		}
		EXPECT_EQ(firstEvents.basisByFrame[frame.first], frame.first == 19) << "the standalone basis keeps the automatic one away";
	}

	std::string secondOutput = directory.file("second.jsonl");
	RunResult second = kwimbly("-inVideo='" + firstVideo + "' -inEventData='" + firstOutput + "' -outEventData='" + secondOutput + "'");
	ASSERT_EQ(second.exitCode, 0) << KwimblyTest::logExcerpt(second.log);
	RecordedEvents secondEvents = recordedEvents(secondOutput);
	EXPECT_EQ(secondEvents.eventsByFrame, firstEvents.eventsByFrame);
	EXPECT_EQ(secondEvents.basisByFrame, firstEvents.basisByFrame);
	EXPECT_EQ(secondEvents.standaloneLines, firstEvents.standaloneLines);
	EXPECT_FALSE(contains(second.log, "VERY LATE"));
}

namespace {

// Packets per stream kind, and the video stream's start, as ffprobe reads them.
struct ProbedStreams {
	std::map<std::string, long> packets;
	double videoStart = -1.0;
};

ProbedStreams probeStreams(const std::string &path) {
	ProbedStreams probed;
	CommandResult probe = runCommand("ffprobe -v error -count_packets -show_entries stream=codec_type,nb_read_packets,start_time -of csv=p=0 '" + path + "'");
	EXPECT_EQ(probe.exitCode, 0) << probe.err;
	EXPECT_EQ(probe.err, "") << path;
	for(const std::string &line : lines(probe.out)) {
		std::stringstream fields(line);
		std::string type, start, packets;
		std::getline(fields, type, ',');
		std::getline(fields, start, ',');
		std::getline(fields, packets, ',');
		probed.packets[type] = std::stol(packets);
		if(type == "video") {
			probed.videoStart = std::stod(start);
		}
	}
	return probed;
}

// Read from the audio stream alone: a plain copy of raw pictures from NUT
// into AVI holds pictures that cannot be read.
long countAudioPackets(const std::string &path) {
	CommandResult probe = runCommand("ffprobe -v error -select_streams a -count_packets -show_entries stream=nb_read_packets -of csv=p=0 '" + path + "'");
	EXPECT_EQ(probe.exitCode, 0) << probe.err;
	return std::stol(probe.out);
}

// The first value ffprobe prints for the entries given, or NaN.
double probeFirstValue(const std::string &path, const std::string &arguments) {
	CommandResult probe = runCommand("ffprobe -v error " + arguments + " -of csv=p=0 '" + path + "'");
	EXPECT_EQ(probe.exitCode, 0) << probe.err;
	for(const std::string &line : lines(probe.out)) {
		if(!line.empty() && line != "N/A") {
			return std::stod(line);
		}
	}
	return NAN;
}

// Where an Opus track's first packet starts and where its sound does, after
// the encoder's pre-skip; none for other audio.
struct OpusStart {
	double packet, sound;
};

std::optional<OpusStart> probeOpusStart(const std::string &path) {
	CommandResult codec = runCommand("ffprobe -v error -select_streams a:0 -show_entries stream=codec_name -of csv=p=0 '" + path + "'");
	if(codec.out != "opus\n") {
		return std::nullopt;
	}
	const std::string firstPacket = "-select_streams a:0 -read_intervals '%+#1' ";
	return OpusStart{probeFirstValue(path, firstPacket + "-show_entries packet=pts_time"), probeFirstValue(path, firstPacket + "-show_entries frame=pts_time")};
}

// Where an input starts: the earliest start of its streams, from which the
// run times its frames. An Opus track starts where its sound does: Matroska's
// reader starts it where the pre-skip does, MP4's where its sound does.
double probeInputStart(const std::string &path) {
	double start = probeFirstValue(path, "-show_entries format=start_time");
	std::optional<OpusStart> opus = probeOpusStart(path);
	if(!opus.has_value()) {
		return start;
	}
	double videoStart = probeFirstValue(path, "-select_streams v:0 -show_entries stream=start_time");
	return std::isnan(videoStart) ? opus->sound : std::min(videoStart, opus->sound);
}

// The audio packets of an input that start before the input's start, but
// for Opus's first, which holds the pre-skip: Matroska keeps it as its codec
// delay.
long countAudioPacketsBeforeTheStart(const std::string &path) {
	double inputStart = probeInputStart(path);
	std::optional<OpusStart> opus = probeOpusStart(path);
	double kept = opus.has_value() ? opus->sound - opus->packet : 0.0;
	CommandResult probe = runCommand("ffprobe -v error -select_streams a -show_entries packet=pts_time -of csv=p=0 '" + path + "'");
	EXPECT_EQ(probe.exitCode, 0) << probe.err;
	long count = 0;
	// A packet with side data (the priming's "Skip Samples") adds its fields
	// and an empty line.
	for(const std::string &line : lines(probe.out)) {
		count += !line.empty() && std::stod(line) < inputStart - kept - 1e-9;
	}
	return count;
}

std::string clipWithBFramesAndPrimedAudio(const TemporaryDirectory &directory) {
	std::string clip = directory.file("bframes.mp4");
	makeClip(clip, "-f lavfi -i testsrc=duration=3:size=160x120:rate=30 -f lavfi -i sine=frequency=440:sample_rate=44100:duration=3 -c:v libx264 -bf 2 -pix_fmt yuv420p -c:a aac");
	return clip;
}

// As camera footage often is: the first whole audio packet starts before
// the input, the second (-0.030 s to 0.034 s) straddles its start.
std::string sampleCutInsideItsAudioPriming(const TemporaryDirectory &directory) {
	std::string clip = directory.file("cut.mp4");
	makeClip(clip, "-ss 0.03 -t 4 -i '" + talkingFace() + "' -c:v libx264 -preset ultrafast -c:a copy");
	return clip;
}

// Three takes joined by copying: at each join an audio packet of one sample
// shares its millisecond with the next packet.
std::string joinedTakes(const TemporaryDirectory &directory) {
	std::string take = directory.file("take.mp4"), list = directory.file("takes.txt"), joined = directory.file("joined.mp4");
	makeClip(take, "-f lavfi -i testsrc=duration=1:size=160x120:rate=30 -f lavfi -i sine=frequency=440:sample_rate=16000:duration=0.9600625 -c:v libx264 -pix_fmt yuv420p -c:a aac");
	KwimblyTest::writeFile(list, "file '" + take + "'\nfile '" + take + "'\nfile '" + take + "'\n");
	makeClip(joined, "-f concat -safe 0 -i '" + list + "' -c copy");
	return joined;
}

// A second of the sample trimmed without re-encoding, as a phone gallery or
// `ffmpeg -ss -c copy` trims: the file starts at the key frame before the
// cut, and an edit list hides the 30 frames before it.
std::string sampleTrimmedWithoutReencoding(const TemporaryDirectory &directory) {
	std::string clip = directory.file("trimmed.mp4");
	makeClip(clip, "-ss 1.0 -t 4 -i '" + talkingFace() + "' -c copy");
	return clip;
}

// As browsers record: Opus audio, whose codec delay (312 samples) the
// demuxer tells by starting the audio 7 ms before the video.
std::string opusWebM(const TemporaryDirectory &directory) {
	std::string clip = directory.file("browser.webm");
	makeClip(clip, "-f lavfi -i testsrc=duration=3:size=160x120:rate=30 -f lavfi -i sine=frequency=440:sample_rate=48000:duration=3 -c:v libvpx -deadline realtime -cpu-used 8 -c:a libopus");
	return clip;
}

// Three seconds of the sample as USB webcams send video: MJPEG, which carries
// no frame timing of its own, in Matroska, with raw audio.
std::string sampleAsAWebcamSendsIt(const TemporaryDirectory &directory) {
	std::string clip = directory.file("webcam.mkv");
	makeClip(clip, "-t 3 -i '" + talkingFace() + "' -c:v mjpeg -q:v 5 -c:a pcm_s16le");
	return clip;
}

// Three seconds of the sample as browsers record it: VP8, which carries no
// frame timing of its own, and Opus in WebM.
std::string sampleAsABrowserRecordsIt(const TemporaryDirectory &directory) {
	std::string clip = directory.file("browser-sample.webm");
	makeClip(clip, "-t 3 -i '" + talkingFace() + "' -c:v libvpx -b:v 1M -deadline realtime -cpu-used 8 -c:a libopus");
	return clip;
}

// Three seconds of the sample as uncompressed captures store it: BI_RGB pictures
// (BGR, bottom-up, rows padded to four bytes: 318 pixels take 956 bytes) in
// AVI, whose header tells no codec tag, and PCM.
std::string rawBGRInAVI(const TemporaryDirectory &directory) {
	std::string clip = directory.file("raw.avi");
	makeClip(clip, "-t 3 -i '" + talkingFace() + "' -vf scale=318:240 -c:v rawvideo -pix_fmt bgr24 -c:a pcm_s16le");
	return clip;
}

// As capture devices give raw pictures in NUT: top-down rows, each pixel
// format under its own tag, and no bits per pixel.
std::string rawBGRInNUT(const TemporaryDirectory &directory) {
	std::string clip = directory.file("raw.nut");
	makeClip(clip, "-t 3 -i '" + talkingFace() + "' -vf scale=318:240 -c:v rawvideo -pix_fmt bgr24 -c:a pcm_s16le");
	return clip;
}

std::string sampleAsItIs(const TemporaryDirectory &) {
	return talkingFace();
}

std::string turningSample(const TemporaryDirectory &) {
	return KwimblyTest::sharedMediaDir() + "/yawpitch_astronaut.mp4";
}

// The stream timing of a file's video, as ffprobe tells it.
std::string probeVideoTiming(const std::string &path) {
	CommandResult probe = runCommand("ffprobe -v error -select_streams v:0 -show_entries stream=time_base,r_frame_rate,avg_frame_rate -of csv=p=0 '" + path + "'");
	EXPECT_EQ(probe.exitCode, 0) << probe.err;
	return probe.out;
}

struct RecordedTakeCase {
	const char *name;
	std::string (*makeInput)(const TemporaryDirectory &directory);
	// The recording's container, by its extension.
	const char *container;
	int frames;
	// Frames whose recorded events a controller press and a basis press are
	// replayed onto in the run that records the take.
	int controllerFrame, basisFrame;
};

std::ostream &operator<<(std::ostream &stream, const RecordedTakeCase &take) {
	return stream << take.name;
}

class RecordedTake : public ::testing::TestWithParam<RecordedTakeCase> {};

// Each frame of the take again, with its number, its start time, its events
// and its picture (its pose): frame for frame, as far as the take goes.
void expectTrackedAsTheTakeWas(const std::vector<std::string> &takeLines, const std::vector<std::string> &replayedLines) {
	for(size_t at = 0; at < takeLines.size() && at < replayedLines.size(); at++) {
		json original = json::parse(takeLines[at]), again = json::parse(replayedLines[at]);
		EXPECT_EQ(again["meta"]["frameNumber"], original["meta"]["frameNumber"]);
		// The recorded video keeps times in milliseconds.
		EXPECT_NEAR(again["meta"]["startTime"].get<double>(), original["meta"]["startTime"].get<double>(), 0.001) << "frame " << at + 1;
		EXPECT_EQ(again["events"], original["events"]) << "frame " << at + 1;
		EXPECT_EQ(again["meta"]["basis"], original["meta"]["basis"]) << "frame " << at + 1;
		ASSERT_EQ(again.contains("pose"), original.contains("pose")) << "frame " << at + 1;
		// Times that Matroska rounds to milliseconds move the pose smoothing a
		// little (up to 0.13 degrees here); the sample's head turns by 0.46
		// degrees or more in every second, and a frame tracked with the wrong
		// duration (rejection thresholds scale by it) moves it by up to 2.
		if(original.contains("pose")) {
			for(const char *axis : {"x", "y", "z"}) {
				EXPECT_NEAR(again["pose"]["rotation"][axis].get<double>(), original["pose"]["rotation"][axis].get<double>(), 0.25) << "the replay of frame " << at + 1 << " shows another picture, or was tracked otherwise";
			}
		}
	}
}

} // namespace

// A take recorded, then replayed from its recorded video and event file:
// every frame keeps its start time, its picture (its pose) and its events,
// and copying the recorded video (Matroska stores no decoding times) again
// keeps every packet. Matroska cannot hold times before its start: audio
// that starts before the input (encoder priming, and the packet that
// straddles the start) is left out, or the container would move the whole
// recording later and each event onto an earlier frame. Every other packet
// is kept, those that share a millisecond too. An MP4 keeps them all, and
// hides the frames that a trimmed input hides. Opus audio read back from
// Matroska or WebM starts its codec delay earlier than stored; the recording
// stores it that much later, so that it reads back where the input's did.
// Webcams' MJPEG and browsers' VP8 carry no frame timing of their own: the
// recording tells the frame rate, so that every frame read back lasts what it
// did in the take, whose trackers scale their thresholds by it. Every
// recording's video has the time base and frame rates of a plain copy's: AVI,
// left to choose, counts 1/600 s.
TEST_P(RecordedTake, ReplaysWithItsFramesTimesAndEvents) {
	const RecordedTakeCase &take = GetParam();
	Watchdog watchdog(1500);
	TemporaryDirectory directory;
	std::string clip = take.makeInput(directory), config = "-configFile='" + configWithTheLightFaceDetector(directory) + "' ";
	std::string container = take.container;
	// AVI keeps the priming frame of AAC before the start, and these inputs
	// have nothing else before theirs.
	bool holdsTimesBeforeItsStart = container == ".mp4" || container == ".avi";
	ProbedStreams input = probeStreams(clip);
	const double fps = 30.0;
	double inputVideoStart = input.videoStart - probeInputStart(clip);
	auto frameStart = [&](int frame) { return inputVideoStart + (frame - 1) / fps; };
	// Each event a little before its frame's start: the first frame whose
	// middle passes it is that one.
	std::string injected = directory.file("injected.jsonl");
	const std::string press = R"({"actionType":"button","buttonIndex":3,"buttonPressed":true,"deviceId":0,"heldSeconds":null,"relativeTimestamp":52310})";
	KwimblyTest::writeFile(injected, json{{"events", {{"controller", json::array({json::parse(press)})}}}, {"meta", {{"basis", false}, {"frameNumber", take.controllerFrame}, {"startTime", frameStart(take.controllerFrame) - 0.01}}}}.dump() + "\n" +
										 json{{"events", {{"basis", true}}}, {"meta", {{"basis", true}, {"frameNumber", take.basisFrame}, {"startTime", frameStart(take.basisFrame) - 0.01}}}}.dump() + "\n");

	std::string takeEvents = directory.file("take.jsonl"), takeVideo = directory.file("take" + container);
	RunResult recording = kwimbly(config + "-inVideo='" + clip + "' -inEventData='" + injected + "' -outEventData='" + takeEvents + "' -outVideo='" + takeVideo + "'");
	ASSERT_EQ(recording.exitCode, 0) << KwimblyTest::logExcerpt(recording.log);
	EXPECT_FALSE(contains(recording.log, "PACKET LOST"));
	EXPECT_FALSE(contains(recording.log, "bad frame durations"));
	std::vector<std::string> takeLines = lines(readFile(takeEvents));
	ASSERT_EQ(takeLines.size(), (size_t)take.frames);
	RecordedEvents recorded = recordedEvents(takeEvents);
	EXPECT_EQ(recorded.eventsByFrame[take.basisFrame], json::parse(R"({"basis":true})"));
	EXPECT_EQ(recorded.eventsByFrame[take.controllerFrame].dump(), "{\"controller\":[" + press + "]}");
	EXPECT_NEAR(json::parse(takeLines[take.basisFrame - 1])["meta"]["startTime"].get<double>(), frameStart(take.basisFrame), 1e-6);

	ProbedStreams recordedVideo = probeStreams(takeVideo);
	EXPECT_NEAR(recordedVideo.videoStart, inputVideoStart, 0.0005) << "the recorded video starts where its input's did";
	EXPECT_EQ(recordedVideo.packets["video"], input.packets["video"]);
	std::string plainCopy = directory.file("plain" + container);
	makeClip(plainCopy, "-i '" + clip + "' -c copy");
	EXPECT_EQ(probeVideoTiming(takeVideo), probeVideoTiming(plainCopy)) << "the recording's video has the time base and frame rates of a plain copy's";
	long leftOut = holdsTimesBeforeItsStart ? 0 : countAudioPacketsBeforeTheStart(clip);
	EXPECT_EQ(recordedVideo.packets["audio"], countAudioPackets(plainCopy) - leftOut) << "every audio packet that a plain copy holds, but those before the input's start where the container cannot hold them";

	std::string replayed = directory.file("replayed.jsonl"), copiedVideo = directory.file("copied" + container);
	RunResult replay = kwimbly(config + "-inVideo='" + takeVideo + "' -inEventData='" + takeEvents + "' -outEventData='" + replayed + "' -outVideo='" + copiedVideo + "'");
	ASSERT_EQ(replay.exitCode, 0) << KwimblyTest::logExcerpt(replay.log);
	EXPECT_FALSE(contains(replay.log, "VERY LATE"));
	EXPECT_FALSE(contains(replay.log, "Event replay ended"));
	EXPECT_FALSE(contains(replay.log, "PACKET LOST"));
	EXPECT_FALSE(contains(replay.log, "bad frame durations")) << "a frame of the recording lost its duration";
	std::vector<std::string> replayedLines = lines(readFile(replayed));
	ASSERT_EQ(replayedLines.size(), takeLines.size());
	expectTrackedAsTheTakeWas(takeLines, replayedLines);
	ProbedStreams copied = probeStreams(copiedVideo);
	EXPECT_EQ(copied.packets, recordedVideo.packets);
	EXPECT_NEAR(copied.videoStart, recordedVideo.videoStart, 0.0005);
}

INSTANTIATE_TEST_SUITE_P(Inputs, RecordedTake,
	::testing::Values(
		// The audio's priming ends exactly at the input's start.
		RecordedTakeCase{"BFramesAndPrimedAudio", clipWithBFramesAndPrimedAudio, ".mkv", 90, 20, 46},
		RecordedTakeCase{"CutInsideItsAudioPriming", sampleCutInsideItsAudioPriming, ".mkv", 120, 20, 82},
		RecordedTakeCase{"JoinedTakes", joinedTakes, ".mkv", 90, 20, 46},
		RecordedTakeCase{"TrimmedWithoutReencodingToMp4", sampleTrimmedWithoutReencoding, ".mp4", 122, 20, 82},
		RecordedTakeCase{"OpusWebMToMatroska", opusWebM, ".mkv", 90, 20, 46},
		RecordedTakeCase{"OpusWebMToWebM", opusWebM, ".webm", 90, 20, 46},
		RecordedTakeCase{"WebcamMJPEGToMatroska", sampleAsAWebcamSendsIt, ".mkv", 90, 20, 46},
		RecordedTakeCase{"BrowserVP8ToWebM", sampleAsABrowserRecordsIt, ".webm", 90, 20, 46},
		RecordedTakeCase{"BrowserVP8ToMatroska", sampleAsABrowserRecordsIt, ".mkv", 90, 20, 46},
		// AVI stores decoding times only, in ticks of half a frame here.
		RecordedTakeCase{"SampleToAVI", sampleAsItIs, ".avi", TALKING_FACE_FRAMES, 20, 46},
		RecordedTakeCase{"WebcamMJPEGToAVI", sampleAsAWebcamSendsIt, ".avi", 90, 20, 46},
		// Under the tag of its pixel format, and with its rows as AVI laid
		// them out: NUT's own choice would replay them as RGB 5:5:5.
		RecordedTakeCase{"RawBGRFromAVIToNUT", rawBGRInAVI, ".nut", 90, 20, 46},
		// With its bits per pixel, by which AVI's writer pads the rows.
		RecordedTakeCase{"RawBGRFromNUTToAVI", rawBGRInNUT, ".avi", 90, 20, 46}),
	[](const ::testing::TestParamInfo<RecordedTakeCase> &info) { return std::string(info.param.name); });

namespace {

// As phones store portrait video: landscape pictures, and a display matrix
// that tells players to turn them a quarter turn; in the codecs and the
// container given. The command line writes the rotation only into a copy.
std::string portraitClip(const TemporaryDirectory &directory, const std::string &codecs, const std::string &extension) {
	std::string stored = directory.file("stored" + extension), clip = directory.file("portrait" + extension);
	makeClip(stored, "-f lavfi -i testsrc=duration=1:size=160x120:rate=30 -f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 -vf transpose=2 " + codecs);
	makeClip(clip, "-i '" + stored + "' -c copy -metadata:s:v:0 rotate=270");
	return clip;
}

std::string portraitAsPhonesStoreIt(const TemporaryDirectory &directory) {
	return portraitClip(directory, "-c:v libx264 -pix_fmt yuv420p -c:a aac", ".mp4");
}

// MOV takes VP9 and Opus only as MP4.
std::string portraitInVP9AndOpus(const TemporaryDirectory &directory) {
	return portraitClip(directory, "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -c:a libopus", ".mp4");
}

// MP4 takes no PCM.
std::string portraitInMJPEGAndPCM(const TemporaryDirectory &directory) {
	return portraitClip(directory, "-c:v mjpeg -c:a pcm_s16le", ".mov");
}

// AVI stores no presentation times, which the reordered frames need.
std::string bFramesCopiedIntoAVI(const TemporaryDirectory &directory) {
	std::string clip = directory.file("bframes.avi");
	makeClip(clip, "-i '" + clipWithBFramesAndPrimedAudio(directory) + "' -c copy");
	return clip;
}

} // namespace

// Matroska has no edit list and no display matrix: a recording of a trimmed
// input would show the frames that the input hides, and replay the take with
// every picture 30 frames early; one of a phone's portrait video would replay
// it with the pictures on their side. No container but AVI does without the
// presentation times of an AVI's reordered frames. The run refuses such a
// container, in one ERROR line that names the option and the containers that
// would work and take the input's codecs, before it creates any output.
TEST(RecordedTake, RefusesAContainerThatWouldReplayOtherPictures) {
	Watchdog watchdog(300);
	struct Case {
		const char *name;
		std::string (*makeInput)(const TemporaryDirectory &directory);
		const char *container;
		std::string error, advice;
	};
	const std::string turned = "ERROR: Kwimbly: (-outVideo) The input's display matrix shows its pictures turned 90 degrees clockwise, and ";
	const std::vector<Case> cases = {
		{"trimmed without re-encoding", sampleTrimmedWithoutReencoding, ".mkv", "ERROR: Kwimbly: (-outVideo) The input hides 30 video frames before its start", "Record to .mp4 or .mov instead."},
		{"portrait video", portraitAsPhonesStoreIt, ".mkv", turned + "Matroska files cannot hold the matrix", "Record to .mp4 or .mov instead."},
		{"portrait VP9 and Opus", portraitInVP9AndOpus, ".mkv", turned + "Matroska files cannot hold the matrix", "Record to .mp4 instead."},
		{"portrait MJPEG and PCM", portraitInMJPEGAndPCM, ".avi", turned + "AVI files cannot hold the matrix", "Record to .mov instead."},
		{"an AVI's reordered frames", bFramesCopiedIntoAVI, ".mkv", "ERROR: Kwimbly: (-outVideo) The input is an AVI file whose video frames are reordered for decoding (B-frames), and AVI stores no presentation times for them, which Matroska files need", "Record to .avi instead."},
	};
	for(const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TemporaryDirectory directory;
		std::string clip = c.makeInput(directory);
		std::string events = directory.file("take.jsonl"), video = directory.file(std::string("take") + c.container);
		RunResult run = kwimbly("-inVideo='" + clip + "' -outEventData='" + events + "' -outVideo='" + video + "'");
		EXPECT_EQ(run.exitCode, 1);
		EXPECT_EQ(KwimblyTest::countOf(run.log, "ERROR:"), 1u) << KwimblyTest::logExcerpt(run.log);
		EXPECT_TRUE(contains(run.log, c.error)) << KwimblyTest::logExcerpt(run.log);
		EXPECT_TRUE(contains(run.log, c.advice)) << KwimblyTest::logExcerpt(run.log);
		EXPECT_FALSE(Kwimbly::Utilities::fileSystemEntryExists(video));
		EXPECT_FALSE(Kwimbly::Utilities::fileSystemEntryExists(events));
	}
}

namespace {

// Three seconds of the sample's H.264 (with its B-frames) and AAC copied into
// Matroska, which stores H.264 length-prefixed, with its parameter sets
// apart, as MP4 does.
std::string sampleCopiedIntoMatroska(const TemporaryDirectory &directory) {
	std::string clip = directory.file("sample.mkv");
	makeClip(clip, "-t 3 -i '" + talkingFace() + "' -c copy");
	return clip;
}

std::string hevcInMatroska(const TemporaryDirectory &directory) {
	std::string clip = directory.file("hevc.mkv");
	makeClip(clip, "-f lavfi -i testsrc=duration=1:size=160x120:rate=30 -f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 -c:v libx265 -preset ultrafast -x265-params log-level=error -pix_fmt yuv420p -c:a aac");
	return clip;
}

std::string rawRGBInNUT(const TemporaryDirectory &directory) {
	std::string clip = directory.file("rgb.nut");
	makeClip(clip, "-t 1 -i '" + talkingFace() + "' -vf scale=160:120 -c:v rawvideo -pix_fmt rgb24 -c:a pcm_s16le");
	return clip;
}

// Three seconds of the sample whose AAC starts 9 ms after its video, as
// cameras and phones often write it: the edit list skips the first 880
// samples of its first frame, the rest of which is sound.
std::string audioStartingAfterTheVideo(const TemporaryDirectory &directory) {
	std::string clip = directory.file("late.mp4");
	makeClip(clip, "-t 3 -i '" + talkingFace() + "' -t 3 -itsoffset 0.009 -i '" + talkingFace() + "' -map 0:v -map 1:a -c:v copy -c:a aac");
	return clip;
}

// An MP4 without an edit list plays AAC's priming as sound.
std::string withoutAnEditList(const TemporaryDirectory &directory) {
	std::string clip = directory.file("no-edit-list.mp4");
	makeClip(clip, "-t 3 -i '" + talkingFace() + "' -c:v libx264 -preset veryfast -bf 0 -c:a aac -use_editlist 0");
	return clip;
}

// MPEG-TS plays the priming too, before the video.
std::string copiedIntoMpegTs(const TemporaryDirectory &directory) {
	std::string clip = directory.file("copy.ts");
	makeClip(clip, "-t 3 -i '" + talkingFace() + "' -c copy");
	return clip;
}

// Camera footage whose first AAC packet straddles its start, as a live
// stream sends it: a short probe leaves the audio's rate to the decoder.
std::string cutInsideItsAudioPrimingCopiedIntoMpegTs(const TemporaryDirectory &directory) {
	std::string clip = directory.file("cut.ts");
	makeClip(clip, "-i '" + sampleCutInsideItsAudioPriming(directory) + "' -c copy");
	return clip;
}

} // namespace

// A recording copies the input's streams as they are, into the container
// that its name chooses. The run refuses a container that cannot hold them
// before it creates any output: one ERROR line that names the option, the
// streams the container cannot hold and why (in the media library's words
// where it gives any), and the containers that would take the input. Some
// of them a plain copy writes without a word, unreadable (an AVI's raw
// pictures read back from AVI as RGB 5:5:5 in NUT before those got their
// pixel format's tag; HEVC without a tag AVI knows reads back as raw
// pictures); others fail only at the first packet (H.264 in AVI). A live
// input is refused alike: Matroska tells its parameter sets in its header.
TEST(RecordedTake, RefusesAContainerThatCannotHoldTheInput) {
	Watchdog watchdog(600);
	struct Case {
		const char *name;
		std::string (*makeInput)(const TemporaryDirectory &directory);
		const char *container;
		bool throughAPipe;
		std::string error, advice;
	};
	const std::string refusal = "ERROR: Kwimbly: (-outVideo) ";
	const std::vector<Case> cases = {
		{"H.264 from Matroska", sampleCopiedIntoMatroska, ".avi", false, refusal + "AVI files cannot hold the input's video stream (h264): AVI stores H.264 only with start codes (Annex B), and the input's H.264 is in the form that MP4 and Matroska store", "Record to .mkv or .mp4 or .mov or .nut instead."},
		{"H.264 from Matroska through a pipe", sampleCopiedIntoMatroska, ".avi", true, refusal + "AVI files cannot hold the input's video stream (h264): AVI stores H.264 only with start codes (Annex B)", "Record to .mkv or .mp4 or .mov or .nut instead."},
		{"HEVC from Matroska", hevcInMatroska, ".avi", false, refusal + "AVI files cannot hold the input's video stream (hevc): its writer knows no codec tag for hevc, and the input gives none.", "Record to .mkv or .mp4 or .mov or .nut instead."},
		{"a browser's VP8 and Opus", sampleAsABrowserRecordsIt, ".avi", false, refusal + "AVI files cannot hold the input's audio stream (opus): its writer knows no codec tag for opus", "Record to .mkv or .webm instead."},
		// NUT has no field for Opus's pre-skip, which WebM tells the decoder to
		// leave out: read back, it would be heard.
		{"a browser's Opus to NUT", sampleAsABrowserRecordsIt, ".nut", false, refusal + "The input's Opus audio starts with 2.2 ms of its encoder's pre-skip, which its decoder is told to leave out, and NUT files cannot tell it: the recording would replay with its sound 2.2 ms late.", "Record to .mkv or .webm instead."},
		{"a webcam's MJPEG and PCM", sampleAsAWebcamSendsIt, ".webm", false, refusal + "WebM files cannot hold the input's video stream (mjpeg) and its audio stream (pcm_s16le)", "Record to .mkv or .mov or .nut or .avi instead."},
		// MPEG-TS's writer takes every codec, and stores one it has no stream
		// type for as data: read back, the recording has no such stream.
		{"a browser's VP8 to MPEG-TS", sampleAsABrowserRecordsIt, ".ts", false, refusal + "MPEG-TS files cannot hold the input's video stream (vp8): its writer has no stream type for vp8 and stores it as opaque data, which its reader gives back as data.", "Record to .mkv or .webm instead."},
		{"a webcam's MJPEG and PCM to MPEG-TS", sampleAsAWebcamSendsIt, ".ts", false, refusal + "MPEG-TS files cannot hold the input's video stream (mjpeg) and its audio stream (pcm_s16le): its writer has no stream type for mjpeg or pcm_s16le and stores them as opaque data", "Record to .mkv or .mov or .nut or .avi instead."},
		{"raw BGR from AVI", rawBGRInAVI, ".mkv", false, refusal + "Matroska files cannot hold the input's video stream (rawvideo, bgr24): the media library's writer says \"Raw RGB is not supported Natively in Matroska", "Record to .mov or .nut or .avi instead."},
		{"raw BGR and PCM from AVI", rawBGRInAVI, ".mp4", false, refusal + "MP4 files cannot hold the input's video stream (rawvideo, bgr24) and its audio stream (pcm_s16le)", "Record to .mov or .nut or .avi instead."},
		{"raw RGB from NUT", rawRGBInNUT, ".avi", false, refusal + "AVI files cannot hold the input's video stream (rawvideo, rgb24): the media library's writer says \"rgb24 rawvideo cannot be written to avi, output file will be unreadable\"", "Record to .mov or .nut instead."},
		// AVI cannot tell how much of AAC's first frame is its encoder's
		// priming, nor where the video starts: read back, all of that frame is
		// priming, and the pictures start where it ends, at the start.
		{"AAC that starts after the video", audioStartingAfterTheVideo, ".avi", false, refusal + "The input's first AAC frame ends 9.0 ms after its video starts, and AVI files cannot tell how much of that frame is its encoder's priming", "Record to .mkv or .mp4 or .mov or .nut instead."},
		{"AAC in an MP4 without an edit list", withoutAnEditList, ".avi", false, refusal + "The input's first AAC frame ends 64.0 ms after its video starts", "Record to .mkv or .mp4 or .mov or .nut instead."},
		{"AAC in MPEG-TS", copiedIntoMpegTs, ".avi", false, refusal + "The input's video starts 64.0 ms after its start, where its AAC encoder's priming ends, and AVI files cannot tell where the video starts", "Record to .mkv or .mp4 or .mov or .nut instead."},
		// Live, as the same stream in a file: a short probe does not tell
		// where its first AAC frame ends, which cannot be checked then.
		{"AAC in MPEG-TS through a pipe", cutInsideItsAudioPrimingCopiedIntoMpegTs, ".avi", true, refusal + "The input's AAC audio has not told where its first frame ends yet (a live input is probed only briefly), and AVI files cannot tell how much of that frame is its encoder's priming", "Record to .mkv or .mp4 or .mov or .nut instead."},
	};
	for(const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TemporaryDirectory directory;
		std::string clip = c.makeInput(directory);
		std::string events = directory.file("take.jsonl"), video = directory.file(std::string("take") + c.container);
		std::string input = c.throughAPipe ? "-lowLatency -inVideo=-" : "-inVideo='" + clip + "'";
		RunResult run = kwimbly(input + " -outEventData='" + events + "' -outVideo='" + video + "'", c.throughAPipe ? "cat '" + clip + "' | " : "");
		EXPECT_EQ(run.exitCode, 1);
		EXPECT_EQ(KwimblyTest::countOf(run.log, "ERROR:"), 1u) << KwimblyTest::logExcerpt(run.log);
		EXPECT_TRUE(contains(run.log, c.error)) << KwimblyTest::logExcerpt(run.log);
		EXPECT_TRUE(contains(run.log, c.advice)) << KwimblyTest::logExcerpt(run.log);
		EXPECT_FALSE(Kwimbly::Utilities::fileSystemEntryExists(video));
		EXPECT_FALSE(Kwimbly::Utilities::fileSystemEntryExists(events));
	}
}

namespace {

// Shortens every edit list of an MP4 to the seconds given, as a trim of the
// end without re-encoding does: the media stays, and the demuxer hides the
// frames after the end.
void shortenEditLists(const std::string &path, double seconds) {
	std::string contents = readFile(path);
	auto readNumber = [&contents](size_t at) {
		uint32_t value = 0;
		for(size_t i = 0; i < 4; i++) {
			value = value << 8 | (unsigned char)contents[at + i];
		}
		return value;
	};
	// The movie header's time scale, in which edit lists count.
	size_t movieHeader = contents.find("mvhd");
	ASSERT_NE(movieHeader, std::string::npos);
	bool longTimes = contents[movieHeader + 4] == 1;
	uint32_t timeScale = readNumber(movieHeader + 4 + 4 + (longTimes ? 16 : 8));
	uint32_t shortened = (uint32_t)(seconds * timeScale);
	int shortenedLists = 0;
	for(size_t list = contents.find("elst"); list != std::string::npos; list = contents.find("elst", list + 4)) {
		ASSERT_EQ(contents[list + 4], 0) << "edit list entries of 32 bits";
		for(uint32_t entry = 0; entry < readNumber(list + 8); entry++) {
			size_t duration = list + 12 + entry * 12;
			if(readNumber(duration) > shortened) {
				for(size_t i = 0; i < 4; i++) {
					contents[duration + i] = (char)(shortened >> (24 - 8 * i));
				}
			}
		}
		shortenedLists++;
	}
	ASSERT_GT(shortenedLists, 0);
	KwimblyTest::writeFile(path, contents);
}

} // namespace

// A trim of the end without re-encoding (a phone gallery's, a lossless
// cutter's) keeps the media and hides the frames after the end. Nothing is
// hidden before the start, so every container records it. A recording holds
// the hidden frames, as a plain copy does, after the take's last frame: its
// replay tracks the take's frames as the take did, then those.
TEST(RecordedTake, OfAnInputTrimmedAtItsEndReplaysTheTakeThenTheFramesItHid) {
	Watchdog watchdog(1200);
	TemporaryDirectory directory;
	std::string clip = directory.file("ends-early.mp4");
	makeClip(clip, "-t 3 -i '" + talkingFace() + "' -c:v libx264 -bf 2 -pix_fmt yuv420p -c:a aac");
	shortenEditLists(clip, 1.5);
	std::string config = "-configFile='" + configWithTheLightFaceDetector(directory) + "' ";
	for(const std::string container : {".mkv", ".mp4"}) {
		SCOPED_TRACE(container);
		std::string takeEvents = directory.file("take" + container + ".jsonl"), takeVideo = directory.file("take" + container);
		RunResult recording = kwimbly(config + "-inVideo='" + clip + "' -outEventData='" + takeEvents + "' -outVideo='" + takeVideo + "'");
		ASSERT_EQ(recording.exitCode, 0) << KwimblyTest::logExcerpt(recording.log);
		std::vector<std::string> takeLines = lines(readFile(takeEvents));
		ASSERT_EQ(takeLines.size(), 45u);
		long recorded = probeStreams(takeVideo).packets["video"];
		EXPECT_EQ(recorded, 90) << "the frames hidden after the end are in the recording";

		std::string replayed = directory.file("replay" + container + ".jsonl");
		RunResult replay = kwimbly(config + "-inVideo='" + takeVideo + "' -inEventData='" + takeEvents + "' -outEventData='" + replayed + "'");
		ASSERT_EQ(replay.exitCode, 0) << KwimblyTest::logExcerpt(replay.log);
		EXPECT_FALSE(contains(replay.log, "VERY LATE"));
		std::vector<std::string> replayedLines = lines(readFile(replayed));
		EXPECT_EQ((long)replayedLines.size(), recorded);
		expectTrackedAsTheTakeWas(takeLines, replayedLines);
	}
}

// Recordings made before the recording told its frame rate, and other tools'
// Matroska files, give the frames read while the demuxer probes the stream no
// duration: each lasts the stream's frame interval, as a player shows it, and
// is tracked as with its duration, without a warning.
TEST(RecordedTake, FramesReadWithoutADurationAreTrackedAsWithIt) {
	Watchdog watchdog(600);
	TemporaryDirectory directory;
	std::string clip = sampleAsAWebcamSendsIt(directory), undurated = directory.file("undurated.mkv");
	KwimblyTest::writeFile(undurated, readFile(clip));
	KwimblyTest::eraseMatroskaDefaultDuration(undurated);
	CommandResult durations = runCommand("ffprobe -v error -select_streams v -show_entries packet=duration_time -of csv=p=0 '" + undurated + "'");
	ASSERT_TRUE(contains(durations.out, "N/A")) << "packets without a duration";
	std::string config = "-configFile='" + configWithTheLightFaceDetector(directory) + "' ";
	std::string withDurations = directory.file("with.jsonl"), withoutDurations = directory.file("without.jsonl");
	RunResult with = kwimbly(config + "-inVideo='" + clip + "' -outEventData='" + withDurations + "'");
	ASSERT_EQ(with.exitCode, 0) << KwimblyTest::logExcerpt(with.log);
	RunResult without = kwimbly(config + "-inVideo='" + undurated + "' -outEventData='" + withoutDurations + "'");
	ASSERT_EQ(without.exitCode, 0) << KwimblyTest::logExcerpt(without.log);
	EXPECT_FALSE(contains(without.log, "bad frame durations")) << KwimblyTest::logExcerpt(without.log);
	std::vector<std::string> takeLines = lines(readFile(withDurations)), otherLines = lines(readFile(withoutDurations));
	ASSERT_EQ(otherLines.size(), takeLines.size());
	expectTrackedAsTheTakeWas(takeLines, otherLines);
}

namespace {

// Where the two inputs put the voice at the same place against the video
// to the sample, the mouths are the same.
// Where they do not (one stores the first frame's start to the millisecond,
// the other to the sample), the recogniser's pieces fall a sample or so
// apart in the voice, and its closest calls go the other way. Which calls
// are close depends on the machine's arithmetic: 5 of 270 frames had other
// mouths on one machine, 14 on another. A voice heard on no grid, or a frame
// a tick off its audio, gave other mouths on a quarter of the frames or more.
enum class VoiceAgainstVideo { Same, SamplesApart };

// Frame for frame: the start time, the pose, the marker points and the mouth.
void expectTrackedAsTheSourceWas(const std::vector<std::string> &sourceLines, const std::vector<std::string> &copyLines, VoiceAgainstVideo voice = VoiceAgainstVideo::Same) {
	ASSERT_EQ(copyLines.size(), sourceLines.size());
	size_t otherMouths = 0;
	std::string framesWithOtherMouths;
	for(size_t at = 0; at < sourceLines.size(); at++) {
		SCOPED_TRACE("frame " + std::to_string(at + 1));
		json source = json::parse(sourceLines[at]), copy = json::parse(copyLines[at]);
		// A Matroska source keeps milliseconds.
		EXPECT_NEAR(copy["meta"]["startTime"].get<double>(), source["meta"]["startTime"].get<double>(), 0.001);
		ASSERT_EQ(copy.contains("pose"), source.contains("pose"));
		if(source.contains("pose")) {
			for(const char *axis : {"x", "y", "z"}) {
				EXPECT_NEAR(copy["pose"]["rotation"][axis].get<double>(), source["pose"]["rotation"][axis].get<double>(), 0.25);
			}
		}
		ASSERT_EQ(copy["trackers"].size(), source["trackers"].size());
		for(auto &marker : source["trackers"].items()) {
			for(const char *axis : {"x", "y", "z"}) {
				EXPECT_NEAR(copy["trackers"][marker.key()]["position"][axis].get<double>(), marker.value()["position"][axis].get<double>(), 1.0) << marker.key();
			}
		}
		if(!KwimblyTest::getIsSameMouth(copy["phonemes"], source["phonemes"])) {
			otherMouths++;
			framesWithOtherMouths += " " + std::to_string(at + 1);
		}
	}
	size_t allowed = voice == VoiceAgainstVideo::Same ? 0 : sourceLines.size() / 10;
	EXPECT_LE(otherMouths, allowed) << "frames with other mouths:" << framesWithOtherMouths;
}

} // namespace

// Camera and phone clips are copied into AVI for older editors. AVI stores
// no presentation times: only each frame's decoding time, in ticks of half a
// frame in such a copy, and one tick as every frame's duration. A frame is
// shown at the decoding times in order, and lasts until the next one starts;
// AAC's first frame is its encoder's priming, which MP4 marks and AVI cannot.
// A plain copy into AVI is tracked as its source, with the same mouths: the
// sample (H.264 with B-frames, which decode without a time, and AAC) and a
// webcam's MJPEG with PCM. The turning sample's AAC has frames larger than
// the block size its AVI header tells, which AVI's reader counts as two: its
// audio is timed by its samples.
TEST(AviCopy, IsTrackedAsItsSource) {
	Watchdog watchdog(1200);
	struct Case {
		const char *name;
		std::string (*makeInput)(const TemporaryDirectory &directory);
	};
	const std::vector<Case> cases = {
		{"the sample", sampleAsItIs},
		{"a webcam take", sampleAsAWebcamSendsIt},
		{"the turning sample", turningSample},
	};
	for(const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TemporaryDirectory directory;
		std::string source = c.makeInput(directory), copy = directory.file("copy.avi");
		makeClip(copy, "-i '" + source + "' -c copy");
		std::string config = "-configFile='" + configWithTheLightFaceDetector(directory) + "' ";
		std::string sourceEvents = directory.file("source.jsonl"), copyEvents = directory.file("copy.jsonl");
		RunResult sourceRun = kwimbly(config + "-inVideo='" + source + "' -outEventData='" + sourceEvents + "'");
		ASSERT_EQ(sourceRun.exitCode, 0) << KwimblyTest::logExcerpt(sourceRun.log);
		RunResult copyRun = kwimbly(config + "-inVideo='" + copy + "' -outEventData='" + copyEvents + "'");
		ASSERT_EQ(copyRun.exitCode, 0) << KwimblyTest::logExcerpt(copyRun.log);
		EXPECT_FALSE(contains(copyRun.log, "bad frame durations"));
		expectTrackedAsTheSourceWas(lines(readFile(sourceEvents)), lines(readFile(copyEvents)));
	}
}

// A frame the decoder cannot give (here the first key frame is lost, and the
// frames up to the next one, at 2 s, cannot be decoded) moves no other frame:
// every frame given starts where it does in the sample.
TEST(AviCopy, FramesTheDecoderCannotGiveMoveNoOther) {
	Watchdog watchdog(600);
	TemporaryDirectory directory;
	std::string copy = directory.file("lost-key-frame.avi"), events = directory.file("copy.jsonl");
	makeClip(copy, "-i '" + talkingFace() + "' -c copy -bsf:v 'noise=drop=eq(n\\,0)'");
	RunResult run = kwimbly("-configFile='" + configWithTheLightFaceDetector(directory) + "' -inVideo='" + copy + "' -outEventData='" + events + "'");
	ASSERT_EQ(run.exitCode, 0) << KwimblyTest::logExcerpt(run.log);
	std::vector<std::string> given = lines(readFile(events));
	ASSERT_EQ(given.size(), (size_t)TALKING_FACE_FRAMES - 60);
	const double fps = 30.0;
	for(size_t at = 0; at < given.size(); at++) {
		EXPECT_NEAR(json::parse(given[at])["meta"]["startTime"].get<double>(), (60 + at) / fps, 0.001) << "frame " << at + 1;
	}
}

// Encoders write AVI files themselves too, with B-frames and MP3 audio
// (x264, and MPEG-4 Part 2 as Xvid-era tools write it): AVI's writer moves
// their video later by the MP3's priming rounded up to whole frames, and
// stores the first packet at tick 0 whatever its time. Their frames start
// where the same encode's in Matroska do, to its millisecond, with the same
// mouths but on a few frames: the first starts where MP3's priming ends,
// 1105/16000 s, which Matroska rounds to 69 ms.
TEST(AviEncode, IsTrackedAsTheSameEncodeInMatroska) {
	Watchdog watchdog(1200);
	struct Case {
		const char *name;
		std::string encoding;
	};
	const std::vector<Case> cases = {
		{"x264", "-c:v libx264 -preset veryfast -bf 2 -threads 1"},
		{"MPEG-4 Part 2", "-c:v mpeg4 -bf 2 -vtag XVID -q:v 4"},
	};
	for(const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TemporaryDirectory directory;
		std::string arguments = "-i '" + talkingFace() + "' " + c.encoding + " -c:a libmp3lame -q:a 4";
		std::string matroska = directory.file("encoded.mkv"), avi = directory.file("encoded.avi");
		makeClip(matroska, arguments);
		makeClip(avi, arguments);
		std::string config = "-configFile='" + configWithTheLightFaceDetector(directory) + "' ";
		std::string matroskaEvents = directory.file("mkv.jsonl"), aviEvents = directory.file("avi.jsonl");
		RunResult matroskaRun = kwimbly(config + "-inVideo='" + matroska + "' -outEventData='" + matroskaEvents + "'");
		ASSERT_EQ(matroskaRun.exitCode, 0) << KwimblyTest::logExcerpt(matroskaRun.log);
		RunResult aviRun = kwimbly(config + "-inVideo='" + avi + "' -outEventData='" + aviEvents + "'");
		ASSERT_EQ(aviRun.exitCode, 0) << KwimblyTest::logExcerpt(aviRun.log);
		expectTrackedAsTheSourceWas(lines(readFile(matroskaEvents)), lines(readFile(aviEvents)), VoiceAgainstVideo::SamplesApart);
	}
}

namespace {

// Three seconds of the sample as phones write it (H.264 without B-frames,
// AAC whose first frame, the priming, ends where the video starts).
std::string phoneClip(const TemporaryDirectory &directory) {
	std::string clip = directory.file("phone.mp4");
	makeClip(clip, "-t 3 -i '" + talkingFace() + "' -c:v libx264 -preset veryfast -bf 0 -c:a aac");
	return clip;
}

std::string phoneClipCopiedIntoAVI(const TemporaryDirectory &directory) {
	std::string copy = directory.file("phone.avi");
	makeClip(copy, "-i '" + phoneClip(directory) + "' -c copy");
	return copy;
}

// Its reordered frames start decoding two frames, 2/15 s, before the first
// picture: 2133 1/3 samples of its 16 kHz audio.
std::string clipOf15FramesASecondWithBFrames(const TemporaryDirectory &directory) {
	std::string clip = directory.file("15fps.mp4");
	makeClip(clip, "-t 6 -i '" + talkingFace() + "' -r 15 -c:v libx264 -preset veryfast -bf 2 -c:a aac");
	return clip;
}

std::string webcamTakeCopiedIntoAVI(const TemporaryDirectory &directory) {
	std::string copy = directory.file("webcam.avi");
	makeClip(copy, "-i '" + sampleAsAWebcamSendsIt(directory) + "' -c copy");
	return copy;
}

// Records the input to the container (take.EXT in the directory), replays the
// recording, and compares the two runs frame for frame.
void expectReplayedAsItsTake(const TemporaryDirectory &directory, const std::string &input, const std::string &container, VoiceAgainstVideo voice) {
	std::string recording = directory.file("take" + container);
	std::string config = "-configFile='" + configWithTheLightFaceDetector(directory) + "' ";
	std::string takeEvents = directory.file("take.jsonl"), replayEvents = directory.file("replay.jsonl");
	RunResult take = kwimbly(config + "-inVideo='" + input + "' -outEventData='" + takeEvents + "' -outVideo='" + recording + "'");
	ASSERT_EQ(take.exitCode, 0) << KwimblyTest::logExcerpt(take.log);
	RunResult replay = kwimbly(config + "-inVideo='" + recording + "' -outEventData='" + replayEvents + "'");
	ASSERT_EQ(replay.exitCode, 0) << KwimblyTest::logExcerpt(replay.log);
	expectTrackedAsTheSourceWas(lines(readFile(takeEvents)), lines(readFile(replayEvents)), voice);
}

// An input made at test time, and the container its take is recorded to.
struct RecordingCase {
	const char *name;
	std::string (*makeInput)(const TemporaryDirectory &directory);
	const char *container;
};

// Each in a directory of its own, with the same voice in the replay.
void expectEachReplayedAsItsTake(const std::vector<RecordingCase> &cases) {
	for(const RecordingCase &c : cases) {
		SCOPED_TRACE(c.name);
		TemporaryDirectory directory;
		expectReplayedAsItsTake(directory, c.makeInput(directory), c.container, VoiceAgainstVideo::Same);
	}
}

// MJPEG with MP3, which AVI's writer stores a frame late but for the first.
std::string webcamTakeWithMP3InAVI(const TemporaryDirectory &directory) {
	std::string clip = directory.file("webcam-mp3.avi");
	makeClip(clip, "-t 3 -i '" + talkingFace() + "' -c:v mjpeg -q:v 5 -c:a libmp3lame -q:a 4");
	return clip;
}

} // namespace

// An AVI copy counts ticks of half a frame, each packet one tick long, and
// its header tells twice the frame rate. Recorded into a container that keeps
// presentation times, its frames are stored where the take showed them and
// for as long, and the recording tells the real frame rate (Matroska would
// make every frame as short as a tick): replayed, every frame has its take's
// start, picture and mouth.
TEST(AviRecording, ReplaysWithTheTakesFramesAndMouths) {
	Watchdog watchdog(1200);
	struct Case {
		const char *name;
		std::string (*makeInput)(const TemporaryDirectory &directory);
		const char *container;
		VoiceAgainstVideo voice;
	};
	const std::vector<Case> cases = {
		{"a phone clip copied into AVI, to Matroska", phoneClipCopiedIntoAVI, ".mkv", VoiceAgainstVideo::Same},
		{"a webcam take copied into AVI, to NUT", webcamTakeCopiedIntoAVI, ".nut", VoiceAgainstVideo::Same},
		// Its frames start where MP3's priming ends, 1105/16000 s.
		{"MJPEG and MP3 in AVI, to Matroska", webcamTakeWithMP3InAVI, ".mkv", VoiceAgainstVideo::SamplesApart},
	};
	for(const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TemporaryDirectory directory;
		expectReplayedAsItsTake(directory, c.makeInput(directory), c.container, c.voice);
		CommandResult rates = runCommand("ffprobe -v error -select_streams v:0 -show_entries stream=r_frame_rate,avg_frame_rate -of csv=p=0 '" + directory.file(std::string("take") + c.container) + "'");
		EXPECT_EQ(rates.out, "30/1,30/1\n") << "the real frame rate";
	}
}

// AAC whose first frame, the priming, does not end where the video starts,
// at the input's start, is refused a recording to AVI (see the refusals
// above), and replays with its take's frames and mouths from Matroska; AAC
// whose priming ends there replays so from AVI. NUT counts audio in samples
// and video in units of its frame rate, and cannot hold times before its
// start: a recording whose reordered frames start decoding before the first
// picture is moved later by a time both count exactly (its writer would
// round the move to each stream's own units, and the sound would land up to
// a sample late), and a replay times both streams from the start exactly.
// MPEG-TS, which has a stream type for H.264 and AAC, replays so too.
TEST(AacRecording, ReplaysWithTheTakesFramesAndMouths) {
	Watchdog watchdog(1200);
	expectEachReplayedAsItsTake({
		{"AAC that starts after the video", audioStartingAfterTheVideo, ".mkv"},
		{"AAC in an MP4 without an edit list", withoutAnEditList, ".mkv"},
		{"AAC in MPEG-TS", copiedIntoMpegTs, ".mkv"},
		{"a phone clip", phoneClip, ".avi"},
		{"the sample", sampleAsItIs, ".nut"},
		{"the sample to MPEG-TS", sampleAsItIs, ".ts"},
		{"a clip of 15 frames a second with B-frames", clipOf15FramesASecondWithBFrames, ".nut"},
	});
}

namespace {

// Three seconds of the sample with its voice in Opus, in MP4, as a phone or
// an editor exports it: encoded from the sample's 16 kHz, the track counts in
// 1/16000 s; encoded at 48 kHz, in 1/48000 s.
std::string opusMP4FromItsInputRate(const TemporaryDirectory &directory) {
	std::string clip = directory.file("opus16k.mp4");
	makeClip(clip, "-t 3 -i '" + talkingFace() + "' -c:v copy -c:a libopus");
	return clip;
}

std::string opusMP4At48kHz(const TemporaryDirectory &directory) {
	std::string clip = directory.file("opus48k.mp4");
	makeClip(clip, "-t 3 -i '" + talkingFace() + "' -c:v copy -c:a libopus -ar 48000");
	return clip;
}

// Its sound starts 8.5 ms after its pictures: the first packet at 2 ms, the
// 312 samples of pre-skip after it, which Matroska cannot count in its
// milliseconds.
std::string opusMP4WhoseSoundStartsBetweenMilliseconds(const TemporaryDirectory &directory) {
	std::string clip = directory.file("opus-late.mp4");
	makeClip(clip, "-t 3 -i '" + talkingFace() + "' -itsoffset 0.0085 -t 3 -i '" + talkingFace() + "' -map 0:v -map 1:a -c:v copy -c:a libopus -ar 48000");
	return clip;
}

} // namespace

// Opus's first packet starts before the input, with the encoder's pre-skip
// that the decoder leaves out. Matroska keeps it as its codec delay: stored
// from 0 on, it reads back before the start, where it was. MP4 keeps it in
// its edit list, whose start the replay's decoder counts at 48 kHz, as the
// take's does. Sound that starts between two of Matroska's milliseconds is
// timed from its packet and the samples left out, at 48 kHz. MPEG-TS tells
// no pre-skip: its first packet is played, pre-skip and all, from where it
// starts. Each recording replays with its take's frames and mouths.
TEST(OpusRecording, ReplaysWithTheTakesFramesAndMouths) {
	Watchdog watchdog(1200);
	expectEachReplayedAsItsTake({
		{"Opus from 16 kHz to Matroska", opusMP4FromItsInputRate, ".mkv"},
		{"Opus from 16 kHz to MP4", opusMP4FromItsInputRate, ".mp4"},
		{"Opus at 48 kHz to Matroska", opusMP4At48kHz, ".mkv"},
		{"Opus at 48 kHz to MP4", opusMP4At48kHz, ".mp4"},
		{"Opus at 48 kHz to MPEG-TS", opusMP4At48kHz, ".ts"},
		{"Opus whose sound starts 8.5 ms in to Matroska", opusMP4WhoseSoundStartsBetweenMilliseconds, ".mkv"},
	});
}

namespace {

// Runs a generated clip of the seconds given with a file size limit (in
// blocks of the shell's), which makes the event file's writes fail as a full
// disk would; the log goes through a pipe, which the limit does not reach.
// The event file is events.jsonl in the directory. Returns the log, which ends
// with the run's exit code.
std::string runOnAFullDisk(int blocks, int clipSeconds, const TemporaryDirectory &directory) {
	std::string clip = directory.file("short.mkv");
	makeClip(clip, "-f lavfi -i testsrc=duration=" + std::to_string(clipSeconds) + ":size=160x120:rate=25 -c:v ffv1");
	std::string logFile = directory.file("run.log");
	CommandResult run = runCommand("cd '" + KwimblyTest::sourceDir() + "' && (sh -c \"trap '' XFSZ; ulimit -f " + std::to_string(blocks) + "; exec '" + KwimblyTest::kwimblyBinary() + "' -headless -outLogColors=false -outLogFile=- -inVideo='" + clip + "' -outEventData='" + directory.file("events.jsonl") +
		"'\" 2>&1; echo \"exit code $?\") | cat > '" + logFile + "'");
	EXPECT_EQ(run.exitCode, 0) << run.err;
	return readFile(logFile);
}

} // namespace

// The run goes on to its end, but exits with 1, and the event file keeps
// whole lines only.
TEST(OutputE2E, EventLinesLostOnAFullDiskEndTheRunWithExitCodeOne) {
	Watchdog watchdog(600);
	TemporaryDirectory directory;
	std::string eventFile = directory.file("events.jsonl");
	std::string log = runOnAFullDisk(4, 4, directory);
	EXPECT_TRUE(contains(log, "exit code 1\n")) << KwimblyTest::logExcerpt(log);
	EXPECT_TRUE(contains(log, "to the event file \"" + eventFile + "\": File too large. No further frames are written to it."));
	EXPECT_TRUE(contains(log, "ERROR: Status: Output was lost: the run will end with exit code 1."));
	EXPECT_FALSE(contains(log, "EMERGENCY")) << "the run itself went on to its end";

	std::string text = readFile(eventFile);
	ASSERT_FALSE(text.empty());
	EXPECT_EQ(text.back(), '\n');
	std::vector<std::string> eventLines = lines(text);
	ASSERT_LT(eventLines.size(), 100u);
	for(size_t at = 0; at < eventLines.size(); at++) {
		ASSERT_TRUE(json::accept(eventLines[at])) << "line " << at + 1;
		EXPECT_EQ(json::parse(eventLines[at])["meta"]["frameNumber"], (int64_t)at + 1);
	}
	EXPECT_TRUE(contains(log, "ERROR: OutputDriver: " + std::to_string(100 - eventLines.size()) + " lines could not be written to the event file \"" + eventFile + "\"!"));
}

// Not even the first line fits: the run leaves no empty event file behind,
// which would only block its rerun.
TEST(OutputE2E, EventFileThatCouldNotTakeALineIsRemoved) {
	Watchdog watchdog(600);
	TemporaryDirectory directory;
	std::string eventFile = directory.file("events.jsonl");
	std::string log = runOnAFullDisk(0, 2, directory);
	EXPECT_TRUE(contains(log, "exit code 1\n")) << KwimblyTest::logExcerpt(log);
	EXPECT_TRUE(contains(log, "ERROR: OutputDriver: 50 lines could not be written to the event file \"" + eventFile + "\"!")) << log;
	EXPECT_TRUE(contains(log, "NOTICE: OutputDriver: Removed the event file " + eventFile + ": not a single line could be written to it.")) << log;
	struct stat info;
	EXPECT_NE(stat(eventFile.c_str(), &info), 0) << "the empty event file is left behind";
}

namespace {

// Runs the talking face with an event file and an output video, after the
// shell commands given (a file size limit), with its log through a pipe,
// which such a limit does not reach. Returns the log, which ends with the
// run's exit code.
std::string runTalkingFaceWithOutputs(const std::string &limit, const std::string &eventFile, const std::string &outVideo, const TemporaryDirectory &directory) {
	std::string logFile = directory.file("run.log");
	CommandResult run = runCommand("cd '" + KwimblyTest::sourceDir() + "' && (sh -c \"" + limit + " exec '" + KwimblyTest::kwimblyBinary() + "' -headless -outLogColors=false -outLogFile=- -inVideo='" + talkingFace() + "' -outEventData='" + eventFile + "' -outVideo='" + outVideo +
		"'\" 2>&1; echo \"exit code $?\") | cat > '" + logFile + "'");
	EXPECT_EQ(run.exitCode, 0) << run.err;
	return readFile(logFile);
}

// The event file holds whole lines only, one per frame in order from the
// first; returns how many.
size_t expectWholeLinesFromTheFirstFrame(const std::string &eventFile) {
	std::string text = readFile(eventFile);
	EXPECT_TRUE(text.empty() || text.back() == '\n') << "the event file ends with a whole line";
	std::vector<std::string> eventLines = lines(text);
	for(size_t at = 0; at < eventLines.size(); at++) {
		EXPECT_TRUE(json::accept(eventLines[at])) << "line " << at + 1;
		if(json::accept(eventLines[at])) {
			EXPECT_EQ(json::parse(eventLines[at])["meta"]["frameNumber"], (int64_t)at + 1);
		}
	}
	return eventLines.size();
}

long lostVideoPackets(const std::string &log) {
	std::smatch lost;
	std::regex line(R"(ERROR: FFmpegDriver: (\d+) packet\(s\) of the input could not be copied to the output video!)");
	return std::regex_search(log, lost, line) ? std::stol(lost[1]) : 0;
}

long countPackets(const std::string &path) {
	CommandResult probe = runCommand("ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 '" + path + "'");
	long packets = 0;
	for(const std::string &line : lines(probe.out)) {
		packets += std::atol(line.c_str());
	}
	return packets;
}

// A tmpfs of the given size at the path for the life of the object, where
// this process may mount one.
class SmallFileSystem {
public:
	SmallFileSystem(const std::string &path, const std::string &size) : path(path) {
		mounted = mount("tmpfs", path.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
		mountError = mounted ? 0 : errno;
	}
	~SmallFileSystem() {
		if(mounted) {
			umount2(path.c_str(), MNT_DETACH);
		}
	}
	bool isMounted() const { return mounted; }
	std::string whyNot() const { return strerror(mountError); }

private:
	std::string path;
	bool mounted = false;
	int mountError = 0;
};

// The output video goes to a disk of 200 KB; the event file stays on a
// disk with room.
class OutputVideoOnASmallDisk : public ::testing::Test {
protected:
	void SetUp() override {
		smallDisk = directory.file("small");
		ASSERT_EQ(mkdir(smallDisk.c_str(), 0700), 0);
		fileSystem.reset(new SmallFileSystem(smallDisk, "200k"));
		if(!fileSystem->isMounted()) {
			GTEST_SKIP() << "A 200 KB tmpfs cannot be mounted here (" << fileSystem->whyNot() << "), so a full disk for the output video is not tried.";
		}
	}

	TemporaryDirectory directory;
	std::string smallDisk;
	std::unique_ptr<SmallFileSystem> fileSystem;
};

} // namespace

// The output video fills its disk within seconds; the event file is on
// another disk. The video alone is lost from there on: the run goes on to
// its end, keeps the whole event file, says how many packets the video lost
// and exits with 1.
TEST_F(OutputVideoOnASmallDisk, FullDiskCostsTheVideoOnly) {
	Watchdog watchdog(900);
	std::string eventFile = directory.file("events.jsonl"), outVideo = smallDisk + "/take.mkv";
	std::string log = runTalkingFaceWithOutputs("", eventFile, outVideo, directory);

	EXPECT_TRUE(contains(log, "exit code 1\n")) << KwimblyTest::logExcerpt(log);
	EXPECT_TRUE(contains(log, "ERROR: FFmpegDriver: Could not write to the output video file " + outVideo + ": No space left on device. No further packets are written to it; the run goes on.")) << KwimblyTest::logExcerpt(log);
	EXPECT_TRUE(contains(log, "ERROR: Status: Output was lost: the run will end with exit code 1."));
	EXPECT_FALSE(contains(log, "EMERGENCY")) << "the run itself went on to its end";
	EXPECT_TRUE(contains(log, "NOTICE: Kwimbly: Goodbye!"));
	EXPECT_FALSE(contains(log, "could not be written to the event file"));
	EXPECT_EQ(expectWholeLinesFromTheFirstFrame(eventFile), (size_t)TALKING_FACE_FRAMES) << "the event file is whole";

	// The video keeps what it took before the disk was full; the packets
	// that never reached it are counted.
	long lost = lostVideoPackets(log);
	EXPECT_GT(lost, 0) << KwimblyTest::logExcerpt(log);
	CommandResult probe = runCommand("ffprobe -v quiet -select_streams v -count_frames -show_entries stream=nb_read_frames -of csv=p=0 '" + outVideo + "'");
	long framesKept = std::atol(probe.out.c_str());
	EXPECT_GT(framesKept, 0) << "what the video took is kept";
	EXPECT_LE(framesKept + lost, countPackets(talkingFace()));
}

// The file size limit makes both files' writes fail as a full disk does,
// where the default action of SIGXFSZ would end the process with nothing
// finished. The shell's blocks are kilobytes.
TEST(OutputE2E, FileSizeLimitLosesOutputAsAFullDiskDoes) {
	Watchdog watchdog(900);
	TemporaryDirectory directory;
	std::string eventFile = directory.file("events.jsonl"), outVideo = directory.file("take.mkv");
	std::string log = runTalkingFaceWithOutputs("ulimit -f 200;", eventFile, outVideo, directory);

	EXPECT_TRUE(contains(log, "exit code 1\n")) << KwimblyTest::logExcerpt(log);
	EXPECT_TRUE(contains(log, "ERROR: FFmpegDriver: Could not write to the output video file " + outVideo + ": File too large. No further packets are written to it; the run goes on.")) << KwimblyTest::logExcerpt(log);
	EXPECT_TRUE(contains(log, "to the event file \"" + eventFile + "\": File too large. No further frames are written to it."));
	EXPECT_TRUE(contains(log, "ERROR: Status: Output was lost: the run will end with exit code 1."));
	EXPECT_FALSE(contains(log, "EMERGENCY")) << "the run itself went on to its end";
	EXPECT_TRUE(contains(log, "NOTICE: Kwimbly: Goodbye!"));
	EXPECT_GT(lostVideoPackets(log), 0);

	size_t linesKept = expectWholeLinesFromTheFirstFrame(eventFile);
	EXPECT_GT(linesKept, 0u);
	EXPECT_LT(linesKept, (size_t)TALKING_FACE_FRAMES);
	EXPECT_TRUE(contains(log, "ERROR: OutputDriver: " + std::to_string(TALKING_FACE_FRAMES - linesKept) + " lines could not be written to the event file \"" + eventFile + "\"!")) << KwimblyTest::logExcerpt(log);
	struct stat info;
	ASSERT_EQ(stat(outVideo.c_str(), &info), 0) << "what the video took is kept";
	EXPECT_GT(info.st_size, 0);
	EXPECT_LE(info.st_size, 200 * 1024);
}

// The disk is full before the run begins. The video's packets go into a
// buffer first, so its writes fail only later, some of them at the end; a
// file that took not a byte is removed, so that it does not block a rerun.
TEST_F(OutputVideoOnASmallDisk, DiskFullFromTheStartLeavesNoVideoFile) {
	Watchdog watchdog(600);
	int filler = open((smallDisk + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
	ASSERT_GE(filler, 0);
	std::string block(4096, 'x');
	while(write(filler, block.data(), block.size()) > 0) {
	}
	close(filler);
	std::string clip = directory.file("short.mp4");
	makeClip(clip, "-f lavfi -i testsrc=duration=2:size=160x120:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100:duration=2 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest");
	std::string eventFile = directory.file("events.jsonl"), outVideo = smallDisk + "/take.mkv";
	RunResult run = kwimbly("-inVideo='" + clip + "' -outEventData='" + eventFile + "' -outVideo='" + outVideo + "'");

	EXPECT_EQ(run.exitCode, 1) << KwimblyTest::logExcerpt(run.log);
	EXPECT_TRUE(contains(run.log, "ERROR: Status: Output was lost: the run will end with exit code 1."));
	EXPECT_FALSE(contains(run.log, "EMERGENCY")) << "the run itself went on to its end";
	EXPECT_TRUE(contains(run.log, "NOTICE: FFmpegDriver: Removed the output video file " + outVideo + ": not a single byte could be written to it.")) << KwimblyTest::logExcerpt(run.log);
	struct stat info;
	EXPECT_NE(stat(outVideo.c_str(), &info), 0) << "the empty file would block a rerun";
	EXPECT_EQ(expectWholeLinesFromTheFirstFrame(eventFile), 50u) << "the event file is whole";
}
