/*
 * Tests EventLogger inside the OutputPipeline test harness. It covers argument checks, registering
 * event types, merging several logEvent calls on one frame, placing recorded JSON lines onto
 * frames by time, mixing replayed with live controller and basis events, faulty lines stopping the
 * run, and FIFO sources that are slow, silent or cut off mid-line. The fixture captures the log
 * and gives each test a temporary directory. Its replaying() writes a recording and returns
 * options that point a pipeline at it. Tests feed frames with insert, insertRange or
 * insertDisplayed and call finish(), then inspect events.jsonl and the captured log text. Each
 * test arms a 120-second Watchdog so a hang fails instead of blocking.
 */
#include "EventLogger.h"
#include "OutputPipelineTestSupport.h"

#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace Kwimbly;
using KwimblyTest::contains;
using KwimblyTest::countOf;
using KwimblyTest::fileLines;
using KwimblyTest::LogCapture;
using KwimblyTest::OutputPipeline;
using KwimblyTest::OutputPipelineOptions;
using KwimblyTest::TemporaryDirectory;
using KwimblyTest::Watchdog;

namespace {

// A recorded line whose one controller event names where it came from.
std::string recordedLine(double startTime, const std::string &id) {
	// Only startTime decides where the line lands. The fixed frameNumber 1 and basis false are the
	// same in every line, and the id tells the lines apart in the output.
	json line = {{"meta", {{"basis", false}, {"frameNumber", 1}, {"startTime", startTime}}}, {"events", {{"controller", {{{"id", id}}}}}}};
	return line.dump();
}

// The ids of the replayed controller events that each output frame carries.
std::map<int64_t, std::vector<std::string>> replayedIds(const std::vector<std::string> &lines) {
	// Frames without controller events are absent from the map, not present with an empty list, so
	// expected maps name only the frames that received replayed lines.
	std::map<int64_t, std::vector<std::string>> ids;
	for(const std::string &line : lines) {
		json frame = json::parse(line);
		int64_t frameNumber = frame["meta"]["frameNumber"].get<int64_t>();
		for(json &event : frame["events"].value("controller", json::array())) {
			ids[frameNumber].push_back(event["id"].get<std::string>());
		}
	}
	return ids;
}

class EventLoggerTest : public ::testing::Test {
protected:
	// The capture is declared before the directory, so it exists before any pipeline a test builds
	// and collects its messages from the start.
	EventLoggerTest() : capture(LOG_SEVERITY_DEBUG4) {}

	// Passing finalNewLine false leaves the last line unterminated, to check that such a line is
	// still read.
	OutputPipelineOptions replaying(const std::vector<std::string> &recordedLines, double startSeconds = 0.0, bool finalNewLine = true) {
		std::string text;
		for(size_t at = 0; at < recordedLines.size(); at++) {
			text += recordedLines[at];
			if(at + 1 < recordedLines.size() || finalNewLine) {
				text += "\n";
			}
		}
		KwimblyTest::writeFile(directory.file("recorded.jsonl"), text);
		OutputPipelineOptions options;
		options.outputFilename = directory.file("events.jsonl");
		options.replayFilename = directory.file("recorded.jsonl");
		options.startSeconds = startSeconds;
		return options;
	}

	std::vector<std::string> outputLines() {
		return fileLines(directory.file("events.jsonl"));
	}

	LogCapture capture;
	TemporaryDirectory directory;
};

} // namespace

TEST_F(EventLoggerTest, ConstructionRefusesBadArguments) {
	Watchdog watchdog(120);
	OutputPipeline pipeline(OutputPipelineOptions{});
	struct Case {
		std::string name;
		double startSeconds;
		bool withStatus, withOutputDriver, withFrameServer;
		std::string replayFilename;
		std::string expected;
	};
	// NaN and infinity share one message, and a directory given as the replay file is refused like
	// a missing file.
	const std::vector<Case> cases = {
		{"negative start", -0.5, true, true, true, "", "you probably don't want your start seconds to be negative"},
		{"start not a number", std::nan(""), true, true, true, "", "start seconds must be a finite number"},
		{"infinite start", INFINITY, true, true, true, "", "start seconds must be a finite number"},
		{"no status", 0.0, false, true, true, "", "status cannot be NULL"},
		{"no output driver", 0.0, true, false, true, "", "outputDriver cannot be NULL"},
		{"no frame store", 0.0, true, true, false, "", "frameServer cannot be NULL"},
		{"missing replay file", 0.0, true, true, true, directory.file("missing.jsonl"), "could not open inEvents for reading"},
		{"replay file is a folder", 0.0, true, true, true, directory.path(), "could not open inEvents for reading"},
	};
	json config = KwimblyTest::outputPipelineConfig();
	for(const Case &c : cases) {
		SCOPED_TRACE(c.name);
		try {
			// A constructor that returns fails the case. Exceptions other than invalid_argument
			// escape and fail the whole test.
			EventLogger eventLogger(config, c.replayFilename, c.withStatus ? &pipeline.status : NULL, c.withOutputDriver ? pipeline.outputDriver.get() : NULL, c.withFrameServer ? pipeline.frameServer.get() : NULL, c.startSeconds);
			ADD_FAILURE() << "accepted";
		} catch(std::invalid_argument &e) {
			EXPECT_EQ(e.what(), c.expected);
		}
	}

	auto refusal = [&](EventLoggerEventType eventType) -> std::string {
		try {
			pipeline.eventLogger->registerEventType(eventType);
		} catch(std::invalid_argument &e) {
			return e.what();
		}
		return "accepted";
	};
	// "basis" is already registered, so a duplicate is refused. "Basis" differs only in case and
	// is accepted, which shows that names are compared case-sensitively.
	auto keep = [](std::string, json, json) { return true; };
	EXPECT_EQ(refusal(EventLoggerEventType{"basis", keep}), "Event Types must have UNIQUE names");
	EXPECT_EQ(refusal(EventLoggerEventType{"", keep}), "Event Type needs a name.");
	EXPECT_EQ(refusal(EventLoggerEventType{"Basis", keep}), "accepted");
}

TEST_F(EventLoggerTest, EventsOfOneFrameMergeOrAreRefused) {
	Watchdog watchdog(120);
	OutputPipelineOptions options;
	options.outputFilename = directory.file("events.jsonl");
	OutputPipeline pipeline(options);
	int replayCalls = 0;
	pipeline.eventLogger->registerEventType(EventLoggerEventType{"counter", [&](std::string, json, json) {
		replayCalls++;
		return false;
	}});

	// Errors are kept per frame number, and the hook still returns true, so one failing frame does
	// not stop the frames after it.
	std::map<int64_t, std::string> errors;
	pipeline.setMappingHook([&](FrameTimestamps frameTimestamps) {
		EventLogger *eventLogger = pipeline.eventLogger.get();
		try {
			switch(frameTimestamps.frameNumber) {
			case 1:
				// "pose" is an unregistered type. It produces one warning and leaves frame 1 with
				// empty events.
				eventLogger->logEvent("pose", 1, false, json::object(), frameTimestamps);
				break;
			case 2:
				// Two arrays for the same type on one frame are concatenated, giving ["a", "b"].
				eventLogger->logEvent("controller", json::array({"a"}), false, json::object(), frameTimestamps);
				eventLogger->logEvent("controller", json::array({"b"}), false, json::object(), frameTimestamps);
				break;
			case 3:
				// The Return key on a frame that replay already marked.
				eventLogger->logEvent("basis", true, false, json::object(), frameTimestamps);
				eventLogger->logEvent("basis", true, false, json::object(), frameTimestamps);
				break;
			case 4:
				// Only the second call, flagged true, reaches the callback. The third call's
				// different value cannot be merged, so it throws and the frame keeps counter 1.
				eventLogger->logEvent("counter", 1, false, json::object(), frameTimestamps);
				eventLogger->logEvent("counter", 1, true, json::object(), frameTimestamps);
				eventLogger->logEvent("counter", 2, false, json::object(), frameTimestamps);
				break;
			case 5:
				// These timestamps name frame 99 while the hook runs for frame 5, so the call is
				// refused and frame 5 is written with no events.
				eventLogger->logEvent("controller", json::array({"c"}), false, json::object(), FrameTimestamps{0.0, 0.04, 99});
				break;
			}
		} catch(std::exception &e) {
			errors[frameTimestamps.frameNumber] = e.what();
		}
		return true;
	});
	pipeline.insertRange(1, 5);
	ASSERT_TRUE(pipeline.finish());

	std::vector<std::string> lines = outputLines();
	ASSERT_EQ(lines.size(), 5u);
	std::vector<json> events;
	for(const std::string &line : lines) {
		events.push_back(json::parse(line)["events"]);
	}
	EXPECT_EQ(events[0], json::object());
	EXPECT_EQ(events[1], json({{"controller", {"a", "b"}}}));
	EXPECT_EQ(events[2], json({{"basis", true}}));
	EXPECT_EQ(events[3], json({{"counter", 1}}));
	EXPECT_EQ(errors[4], "trying to propagate logged event data multiple times for the same frame, but not in a supported manner");
	EXPECT_EQ(replayCalls, 1) << "only replayed events reach the callback";
	EXPECT_EQ(events[4], json::object());
	EXPECT_EQ(errors[5], "logEvent() called with bad frame number!");
	EXPECT_EQ(errors.size(), 2u);
	EXPECT_EQ(countOf(capture.contents(), "WARNING: EventLogger: Encountered unsupported event type [pose]! Are you using an old version of Kwimbly?"), 1u);
}

TEST_F(EventLoggerTest, RecordedLinesLandOnTheFrameWhoseMiddlePassesThem) {
	struct Case {
		std::string name;
		double startSeconds;
		std::vector<std::pair<int64_t, double>> frames;
		std::vector<std::string> recorded;
		std::map<int64_t, std::vector<std::string>> expected;
		std::string lateLine;
	};
	// Frames 1 to 15 at 25 per second: frame n starts at (n - 1) * 0.04.
	std::vector<std::pair<int64_t, double>> frames1to15;
	for(int64_t frameNumber = 1; frameNumber <= 15; frameNumber++) {
		frames1to15.push_back({frameNumber, (double)(frameNumber - 1) * 0.04});
	}
	// A line lands on the first frame whose middle lies past its time. Frame 13 runs from 0.48
	// with its middle at 0.50, so 0.49 lands there and 0.51 waits for frame 14. The start offset
	// is subtracted first, so 0.74 - 0.25 = 0.49 also lands on 13. In the late case, frame 1's
	// middle is 0.02, so 0.2 waits until frame 26 at 1.0 and is reported there. Of the backwards
	// lines, 0.2 is reported but 0.47, just before frame 13, is not.
	const std::vector<Case> cases = {
		{"before the middle, or held for the next frame", 0.0, frames1to15, {recordedLine(0.49, "at 0.49"), recordedLine(0.51, "at 0.51")}, {{13, {"at 0.49"}}, {14, {"at 0.51"}}}, ""},
		{"shifted by the start offset", 0.25, frames1to15, {recordedLine(0.74, "at 0.74")}, {{13, {"at 0.74"}}}, ""},
		{"late after dropped frames", 0.0, {{1, 0.0}, {26, 1.0}}, {recordedLine(0.2, "at 0.2")}, {{26, {"at 0.2"}}},
			"ERROR: EventLogger: EVENT REPLAY PACKET VERY LATE! Processing anyway... [packetTime: 0.200000, currentFrameStart: 1.000000, currentFrameEnd: 1.020000]"},
		{"before the start offset: the first frame, not late", 0.5, frames1to15, {recordedLine(0.1, "at -0.4"), recordedLine(0.52, "at 0.02")}, {{1, {"at -0.4"}}, {2, {"at 0.02"}}}, ""},
		{"a line whose time runs backwards is late on the frame it is reached at", 0.0, frames1to15, {recordedLine(0.49, "at 0.49"), recordedLine(0.2, "back to 0.2"), recordedLine(0.47, "back to 0.47"), recordedLine(0.51, "at 0.51")}, {{13, {"at 0.49", "back to 0.2", "back to 0.47"}}, {14, {"at 0.51"}}},
			"ERROR: EventLogger: EVENT REPLAY PACKET VERY LATE! Processing anyway... [packetTime: 0.200000, currentFrameStart: 0.480000, currentFrameEnd: 0.500000]"},
		{"lines without events are consumed, several lines on one frame",
			0.0,
			frames1to15,
			{R"({"meta":{"startTime":0.0},"events":{}})", R"({"meta":{"startTime":0.005}})", R"({"meta":{"startTime":0.006},"events":null})", recordedLine(0.01, "first"), recordedLine(0.015, "second")},
			{{1, {"first", "second"}}},
			""},
	};
	for(const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Watchdog watchdog(120);
		LogCapture caseCapture(LOG_SEVERITY_DEBUG4);
		TemporaryDirectory caseDirectory;
		std::string text;
		for(const std::string &line : c.recorded) {
			text += line + "\n";
		}
		KwimblyTest::writeFile(caseDirectory.file("recorded.jsonl"), text);
		OutputPipelineOptions options;
		options.outputFilename = caseDirectory.file("events.jsonl");
		options.replayFilename = caseDirectory.file("recorded.jsonl");
		options.startSeconds = c.startSeconds;
		{
			OutputPipeline pipeline(options);
			for(const std::pair<int64_t, double> &frame : c.frames) {
				pipeline.insert(frame.first, frame.second);
			}
			ASSERT_TRUE(pipeline.finish());
		}
		std::vector<std::string> lines = fileLines(options.outputFilename);
		EXPECT_EQ(lines.size(), c.frames.size());
		EXPECT_EQ(replayedIds(lines), c.expected);
		std::string log = caseCapture.contents();
		// Exactly one late message when the case expects one, and none otherwise.
		EXPECT_EQ(countOf(log, "VERY LATE"), c.lateLine.empty() ? 0u : 1u);
		if(!c.lateLine.empty()) {
			EXPECT_TRUE(contains(log, c.lateLine)) << log;
		}
		// "never came" belongs to the warning for a line still waiting when the run ends, which
		// must not appear when every line is placed.
		EXPECT_FALSE(contains(log, "never came")) << "every line was replayed";
	}
}

// A line whose time the input never reaches holds back itself and every line
// after it; the end of the run names it. That is no fault of the file.
TEST_F(EventLoggerTest, LineBeyondTheEndOfTheInputIsNamedWhenTheRunEnds) {
	Watchdog watchdog(120);
	// Frame 15 starts at 0.56, so 5.0 is never reached. "after it" at 0.1 stays unplayed too,
	// because lines are taken in file order.
	OutputPipelineOptions options = replaying({recordedLine(0.01, "first"), recordedLine(5.0, "beyond"), recordedLine(0.1, "after it")});
	{
		OutputPipeline pipeline(options);
		pipeline.insertRange(1, 15);
		ASSERT_TRUE(pipeline.finish());
		EXPECT_FALSE(pipeline.status.getInputRefused());
	}
	std::vector<std::string> lines = outputLines();
	EXPECT_EQ(lines.size(), 15u);
	EXPECT_EQ(replayedIds(lines), (std::map<int64_t, std::vector<std::string>>{{1, {"first"}}}));
	std::string log = capture.contents();
	EXPECT_EQ(countOf(log, "WARNING: EventLogger: Event replay ended with line 2 of \"" + options.replayFilename + "\" (meta.startTime 5.0) still waiting for a frame that never came: the lines from there on were not replayed.\n"), 1u) << log.substr(0, 3000);
	EXPECT_FALSE(contains(log, "VERY LATE"));
}

TEST_F(EventLoggerTest, ReplayedBasisAndControllerEventsWithLiveOnes) {
	Watchdog watchdog(120);
	// The recording has no final newline. The basis line at -0.5, before the input starts, goes
	// out at once as its own output line, which is why seven lines come from six frames.
	OutputPipeline pipeline(replaying(
		{
			R"({"events":{"basis":true},"meta":{"basis":true,"frameNumber":7,"startTime":-0.5}})",
			R"({"events":{"basis":false},"meta":{"basis":true,"frameNumber":8,"startTime":0.0}})",
			R"({"events":{"controller":{"not":"an array"}},"meta":{"basis":false,"frameNumber":9,"startTime":0.01}})",
			recordedLine(0.13, "replayed"),
			R"({"events":{"basis":true,"controller":[{"id":"replayed with basis"}]},"meta":{"basis":true,"frameNumber":1,"startTime":0.17}})",
		},
		0.0, false));
	pipeline.insertRange(1, 2);
	ASSERT_TRUE(pipeline.insertDisplayed(3));
	// A live hat event queued before frame 4 becomes the frame's top-level controller list. The
	// events object lists the replayed id first and the live hat after it.
	pipeline.outputDriver->queueJoystickHatEvent(900, 0, 0, 1, 0);
	ASSERT_TRUE(pipeline.insertDisplayed(4));
	// This live basis flag meets the replayed one on frame 5. The "Rebroadcasting" count of 2
	// covers that flag and the one before the start.
	pipeline.outputDriver->queueBasisFlagEvent();
	ASSERT_TRUE(pipeline.insertDisplayed(5));
	pipeline.insertRange(6, 6);
	ASSERT_TRUE(pipeline.finish());

	std::vector<std::string> lines = outputLines();
	ASSERT_EQ(lines.size(), 7u);
	// Recorded before the new input starts: sent at once, on its own.
	EXPECT_EQ(lines[0], R"({"events":{"basis":true},"meta":{"basis":true,"frameNumber":-1,"startTime":-1.0}})");
	EXPECT_EQ(lines[1], R"({"events":{},"meta":{"basis":false,"frameNumber":1,"startTime":0.0}})");
	const std::string hat = R"({"actionType":"hat","deviceId":0,"hatIndex":0,"hatX":1,"hatY":0,"relativeTimestamp":900})";
	json frame4 = json::parse(lines[4]);
	EXPECT_EQ(frame4["controller"].dump(), "[" + hat + "]") << "live events replace the replayed ones here";
	EXPECT_EQ(frame4["events"].dump(), R"({"controller":[{"id":"replayed"},)" + hat + "]}");
	// A replayed and a live basis flag on one frame are one flag.
	json frame5 = json::parse(lines[5]);
	EXPECT_EQ(frame5["meta"]["basis"], true);
	EXPECT_EQ(frame5["events"].dump(), R"({"basis":true,"controller":[{"id":"replayed with basis"}]})");
	EXPECT_EQ(frame5["controller"].dump(), R"([{"id":"replayed with basis"}])");

	std::string log = capture.contents();
	EXPECT_EQ(countOf(log, "ERROR: OutputDriver: Got an unsupported basis replay event!"), 1u);
	EXPECT_EQ(countOf(log, "ERROR: OutputDriver: Got an unsupported controller replay event!"), 1u);
	EXPECT_EQ(countOf(log, "INFO: OutputDriver: Received replayed Basis Flag event. Rebroadcasting..."), 2u);
	EXPECT_FALSE(contains(log, "All properties set."));
}

TEST_F(EventLoggerTest, FaultyLineStopsTheRunNamingIt) {
	struct Case {
		std::string name;
		std::string line;
		std::string error;
	};
	const std::string good = recordedLine(0.0, "good");
	const std::vector<Case> cases = {
		{"blank line", "", "parse error"},
		{"not JSON", "{\"meta\":", "parse error"},
		{"not an object", "[1,2]", "cannot use at() with array"},
		{"no start time", R"({"meta":{"frameNumber":1}})", "key 'startTime' not found"},
		{"start time not a number", R"({"meta":{"startTime":true}})", "meta.startTime is not a number"},
		{"events as a list", R"({"meta":{"startTime":0.0},"events":[1]})", "type must be object, but is array"},
		{"events as a number", R"({"meta":{"startTime":0.0},"events":3})", "type must be object, but is number"},
		{"nested too deep", std::string(300, '[') + std::string(300, ']'), "nested deeper than 256 levels"},
		{"longer than a line may be", "\"" + std::string(EventLogger::MAX_REPLAY_LINE_BYTES, 'x') + "\"", "the line is longer than 67108864 bytes"},
		{"basis before the start without meta.basis", R"({"events":{"basis":true},"meta":{"frameNumber":-1,"startTime":-1.0}})", "needs a boolean meta.basis"},
	};
	for(const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Watchdog watchdog(120);
		LogCapture caseCapture(LOG_SEVERITY_DEBUG4);
		TemporaryDirectory caseDirectory;
		// The faulty line sits between two good ones. The run stops at it, so only the first good
		// line is replayed.
		KwimblyTest::writeFile(caseDirectory.file("recorded.jsonl"), good + "\n" + c.line + "\n" + good + "\n");
		OutputPipelineOptions options;
		options.outputFilename = caseDirectory.file("events.jsonl");
		options.replayFilename = caseDirectory.file("recorded.jsonl");
		{
			OutputPipeline pipeline(options);
			pipeline.insertRange(1, 3);
			// finish() still succeeds, and the status reports refused input, not an emergency.
			EXPECT_TRUE(pipeline.finish()) << "the frames read go through";
			EXPECT_TRUE(pipeline.status.getInputRefused());
			EXPECT_FALSE(pipeline.status.getIsRunning());
			EXPECT_FALSE(pipeline.status.getEmergency());
		}
		// The line before the faulty one is applied, none after it.
		EXPECT_EQ(replayedIds(fileLines(options.outputFilename)), (std::map<int64_t, std::vector<std::string>>{{1, {"good"}}}));
		std::string log = caseCapture.contents();
		std::string stopped = "ERROR: EventLogger: Event replay stopped at line 2 of \"" + options.replayFilename + "\": ";
		size_t at = log.find(stopped);
		ASSERT_NE(at, std::string::npos) << log.substr(0, 2000);
		// Only the single log line that starts with the stop message must contain the expected
		// error text.
		EXPECT_TRUE(contains(log.substr(at, log.find('\n', at) - at), c.error)) << log.substr(at, 300);
		EXPECT_TRUE(contains(log, "ERROR: Status: Input was refused: the run stops and will end with exit code 1."));
		EXPECT_FALSE(contains(log, "EMERGENCY"));
	}
}

// The replay thread waits for a slow source (here a pipe that gets its lines
// late) without holding the lock that new frames need.
TEST_F(EventLoggerTest, SlowReplaySourceDoesNotHoldUpNewFrames) {
	Watchdog watchdog(120);
	std::string pipePath = directory.file("recorded.pipe");
	// mkfifo makes a named pipe, so the replay source delivers data only when the test writes it.
	ASSERT_EQ(mkfifo(pipePath.c_str(), 0600), 0);
	// Opened for reading and writing, so that neither end waits for the other.
	int writer = open(pipePath.c_str(), O_RDWR);
	ASSERT_GE(writer, 0);
	OutputPipelineOptions options;
	options.outputFilename = directory.file("events.jsonl");
	options.replayFilename = pipePath;
	OutputPipeline pipeline(options);

	pipeline.insertRange(1, 1);
	// Wait until replay has reached frame 1 and is blocked reading the empty pipe.
	ASSERT_TRUE(KwimblyTest::waitUntil([this]() { return contains(capture.contents(), "EVENT REPLAY: Playing up to frame #1"); }));
	// The replay thread now waits on the empty pipe; new frames must not.
	pipeline.insertRange(2, 20);
	std::string lines = recordedLine(0.01, "one") + "\n" + recordedLine(0.05, "two") + "\n";
	// The lines arrive only after frames 2 to 20 were inserted, yet they still land on frames 1
	// and 2 by their times.
	ASSERT_EQ(write(writer, lines.data(), lines.size()), (ssize_t)lines.size());
	// Closing the last writer gives the reader end-of-file, which lets replay finish.
	close(writer);
	ASSERT_TRUE(pipeline.finish());

	EXPECT_EQ(replayedIds(outputLines()), (std::map<int64_t, std::vector<std::string>>{{1, {"one"}}, {2, {"two"}}}));
	// The phrase checked belongs to a timeout message that must not appear when replay waits on
	// the pipe.
	EXPECT_FALSE(contains(capture.contents(), "timed out! No more retries"));
}

// A source that is held open but sends nothing keeps the replay waiting; an
// emergency stop must still let the program shut down (the watchdog fails a
// hang).
TEST_F(EventLoggerTest, EmergencyStopEndsTheWaitOnASilentReplaySource) {
	Watchdog watchdog(120);
	std::string pipePath = directory.file("silent.pipe");
	ASSERT_EQ(mkfifo(pipePath.c_str(), 0600), 0);
	int writer = open(pipePath.c_str(), O_RDWR);
	ASSERT_GE(writer, 0);
	OutputPipelineOptions options;
	options.replayFilename = pipePath;
	OutputPipeline pipeline(options);

	pipeline.insertRange(1, 3);
	ASSERT_TRUE(KwimblyTest::waitUntil([this]() { return contains(capture.contents(), "EVENT REPLAY: Playing up to frame #1"); }));
	pipeline.status.setEmergency();
	// After an emergency, finish() returns false. The silent source is not reported as a faulty
	// line.
	EXPECT_FALSE(pipeline.finish());
	EXPECT_FALSE(contains(capture.contents(), "Event replay stopped"));
	// The writer stays open until after finish(), so the source never reached end-of-file while
	// the run shut down.
	close(writer);
}

// A FIFO that no writer has opened yet does not hold up construction; a stop
// ends the wait on it while the writer is idle, and a line that the stop cut
// off is dropped rather than taken for a faulty one.
TEST_F(EventLoggerTest, StopEndsTheWaitOnASilentReplaySourceAndDropsACutLine) {
	Watchdog watchdog(120);
	std::string pipePath = directory.file("silent.pipe");
	ASSERT_EQ(mkfifo(pipePath.c_str(), 0600), 0);
	OutputPipelineOptions options;
	options.outputFilename = directory.file("events.jsonl");
	options.replayFilename = pipePath;
	OutputPipeline pipeline(options);

	// On a FIFO, a non-blocking write-only open fails when no reader has it open. Success here
	// therefore also shows that replay opened the pipe after construction returned.
	int writer = open(pipePath.c_str(), O_WRONLY | O_NONBLOCK);
	ASSERT_GE(writer, 0);
	// The second line is cut to 20 characters with no newline, so it can never be completed.
	std::string lines = recordedLine(0.01, "one") + "\n" + recordedLine(0.05, "two").substr(0, 20);
	ASSERT_EQ(write(writer, lines.data(), lines.size()), (ssize_t)lines.size());
	pipeline.insertRange(1, 3);
	ASSERT_TRUE(KwimblyTest::waitUntil([this]() { return contains(capture.contents(), "EVENT REPLAY: Playing up to frame #1"); }));
	// A normal stop, not an emergency, so finish() is expected to succeed.
	pipeline.status.setIsRunning(false);
	EXPECT_TRUE(pipeline.finish());
	close(writer);

	EXPECT_EQ(replayedIds(outputLines()), (std::map<int64_t, std::vector<std::string>>{{1, {"one"}}}));
	EXPECT_EQ(outputLines().size(), 3u);
	// The cut line is reported as a notice and dropped, and all three frames are still written.
	EXPECT_TRUE(contains(capture.contents(), "NOTICE: EventLogger: The run stopped while line 2 of \"" + pipePath + "\" was still incomplete; it is not replayed."));
	EXPECT_FALSE(contains(capture.contents(), "Event replay stopped"));
}
