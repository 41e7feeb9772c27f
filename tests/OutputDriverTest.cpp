/*
 * Tests OutputDriver, which builds each displayed frame's JSON from its meta, queued events,
 * controller input and registered data such as phonemes, serialises it compactly with sorted keys,
 * and writes it out in increasing frame order to an event file and to WebSocket clients. Most
 * tests drive a whole OutputPipeline from the test support: frames are inserted into the frame
 * server, shown as displayed, and finish() drains and stops every stage, after which the event
 * file in a temporary directory is read back line by line. A log capture lets tests check what was
 * logged. The static addTrackingData and serializeFrame are also tested directly with chosen poses
 * and markers.
 */
#include "FaceTracker.h"
#include "MarkerTracker.h"
#include "OutputDriver.h"
#include "OutputPipelineTestSupport.h"
#include "WebSocketTestClient.h"

#include <SDL2/SDL.h>
#include <csignal>
#include <cstdlib>
#include <sys/resource.h>
#include <gtest/gtest.h>
#include <string>
#include <thread>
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

// Frame 1 of a run with phonemes registered and no face: empty events, basis false, start 0.0,
// every mouth weight zero and no pose or trackers.
const std::string FIRST_FRAME_WITH_AUDIO = R"({"events":{},"meta":{"basis":false,"frameNumber":1,"startTime":0.0},"phonemes":{"AI":0.0,"E":0.0,"FV":0.0,"L":0.0,"MBP":0.0,"O":0.0,"U":0.0,"WQ":0.0,"etc":0.0}})";

// Builds a set pose from three angles; the expected JSON shows the same angles back, e.g. x -3.5,
// y 12.5, z 0.5, after their trip through a rotation matrix.
FacialPose poseOf(cv::Vec3d rotationDegrees, cv::Vec3d translation) {
	FacialPose pose;
	pose.rotationMatrix = Utilities::eulerAnglesToRotationMatrix(rotationDegrees, true);
	pose.translationVector = (cv::Mat_<double>(3, 1) << translation[0], translation[1], translation[2]);
	// The timestamp does not appear in the written frame.
	pose.timestamp = 0.0;
	pose.set = true;
	return pose;
}

MarkerPoint pointAt(double x, double y, double z) {
	MarkerPoint point;
	point.point3d = cv::Point3d(x, y, z);
	point.set = true;
	return point;
}

// Parses every line and returns the one whose meta.frameNumber matches, or an empty string when
// none does.
std::string lineOfFrame(const std::vector<std::string> &lines, int64_t frameNumber) {
	for(const std::string &line : lines) {
		if(json::parse(line)["meta"]["frameNumber"] == frameNumber) {
			return line;
		}
	}
	return "";
}

class OutputDriverTest : public ::testing::Test {
protected:
	// DEBUG4 keeps the debug messages the tests search for, such as the basis flag handling and
	// the blocked-frame notice.
	OutputDriverTest() : capture(LOG_SEVERITY_DEBUG4) {}

	// With phonemes false, frames carry no phonemes object at all, as the expected lines of the
	// controller tests show.
	OutputPipelineOptions withEventFile(bool phonemes = true) {
		OutputPipelineOptions options;
		options.outputFilename = directory.file("events.jsonl");
		options.phonemes = phonemes;
		return options;
	}

	std::vector<std::string> eventFileLines() {
		return fileLines(directory.file("events.jsonl"));
	}

	LogCapture capture;
	TemporaryDirectory directory;
};

} // namespace

// addTrackingData returns true only when the pose and every listed marker are set; anything unset
// is left out of the JSON, not written as null.
TEST(OutputFrameJSON, PoseAndMarkersAsTheyAreWritten) {
	struct Case {
		std::string name;
		bool poseSet;
		std::vector<std::pair<MarkerType, MarkerPoint>> markers;
		std::string expected;
		bool allSet;
	};
	FacialPose pose = poseOf(cv::Vec3d(-3.5, 12.5, 0.5), cv::Vec3d(-10.5, 20.0, -51.5));
	const std::string poseText = R"("pose":{"rotation":{"x":-3.5,"y":12.5,"z":0.5},"translation":{"x":-10.5,"y":20.0,"z":-51.5}})";
	// A default MarkerPoint is unset.
	MarkerPoint unset;
	const std::vector<Case> cases = {
		{"nothing set", false, {{EyebrowLeftInner, unset}, {Jaw, unset}}, "{}", false},
		{"pose without markers", true, {{EyebrowLeftInner, unset}, {Jaw, unset}}, "{" + poseText + "}", false},
		{"some markers", true, {{EyebrowLeftInner, pointAt(-31.5, 36.5, -6.0)}, {Jaw, unset}}, "{" + poseText + R"(,"trackers":{"EyebrowLeftInner":{"position":{"x":-31.5,"y":36.5,"z":-6.0}}}})", false},
		{"markers without pose", false, {{Jaw, pointAt(0.5, -88.0, -12.0)}}, R"({"trackers":{"Jaw":{"position":{"x":0.5,"y":-88.0,"z":-12.0}}}})", false},
		{"everything set", true, {{Jaw, pointAt(0.5, -88.0, -12.0)}, {EyebrowLeftInner, pointAt(-31.5, 36.5, -6.0)}},
			"{" + poseText + R"(,"trackers":{"EyebrowLeftInner":{"position":{"x":-31.5,"y":36.5,"z":-6.0}},"Jaw":{"position":{"x":0.5,"y":-88.0,"z":-12.0}}}})", true},
		{"an empty registry: the pose alone", true, {}, "{" + poseText + "}", true},
	};
	for(const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// Each case works on a copy of the pose, so the set flag of one case cannot reach the
		// next.
		FacialPose framePose = pose;
		framePose.set = c.poseSet;
		json frame = json::object();
		EXPECT_EQ(OutputDriver::addTrackingData(frame, framePose, c.markers), c.allSet);
		EXPECT_EQ(OutputDriver::serializeFrame(frame), c.expected);
	}
}

TEST(OutputFrameJSON, SerialisationIsCompactSortedAndASCII) {
	json frame = {{"z", -1.0}, {"a", {{"text", "caf\u00e9 \U0001F600"}, {"whole", 0.0}, {"nan", std::nan("")}, {"count", 52310u}}}};
	EXPECT_EQ(OutputDriver::serializeFrame(frame), R"({"a":{"count":52310,"nan":null,"text":"caf\u00e9 \ud83d\ude00","whole":0.0},"z":-1.0})");
	EXPECT_THROW(OutputDriver::serializeFrame(json("\xff")), json::type_error);
}

TEST_F(OutputDriverTest, FramesOfAnInputWithAudioBeforeAnyFace) {
	Watchdog watchdog(120);
	OutputPipeline pipeline(withEventFile());
	pipeline.insertRange(1, 3);
	// The file is read only after finish(), once the pipeline has drained and written every frame.
	ASSERT_TRUE(pipeline.finish());

	std::vector<std::string> lines = eventFileLines();
	ASSERT_EQ(lines.size(), 3u);
	EXPECT_EQ(lines[0], FIRST_FRAME_WITH_AUDIO);
	// Frames inserted by insertRange start 0.04 s apart, so frame 3 starts at 0.08.
	EXPECT_EQ(lines[2], R"({"events":{},"meta":{"basis":false,"frameNumber":3,"startTime":0.08},"phonemes":{"AI":0.0,"E":0.0,"FV":0.0,"L":0.0,"MBP":0.0,"O":0.0,"U":0.0,"WQ":0.0,"etc":0.0}})");
	// Every line, the last included, ends with a newline.
	EXPECT_EQ(KwimblyTest::readFile(directory.file("events.jsonl")).back(), '\n');
	std::string log = capture.contents();
	EXPECT_FALSE(contains(log, "ERROR: OutputDriver"));
	EXPECT_FALSE(contains(log, "ERROR: EventLogger"));
	EXPECT_FALSE(contains(log, "EMERGENCY"));
}

// The second example of the format: a joystick basis button pressed before
// frame 42 with raw events on. Pose and markers come from chosen values, as
// no face is in the grey frames; the z turn is one that survives the round
// trip through a rotation matrix exactly.
TEST_F(OutputDriverTest, FrameWithJoystickBasisPressPoseAndMarkers) {
	Watchdog watchdog(120);
	OutputPipeline pipeline(withEventFile());
	pipeline.insertRange(1, 40);
	// Frame 41 is displayed before the events are queued, so they join frame 42 and no earlier
	// one.
	ASSERT_TRUE(pipeline.insertDisplayed(41));
	// What the SDL driver delivers for the configured basis button.
	pipeline.outputDriver->queueBasisFlagEvent();
	// A press with heldSeconds of -1.0 is written with heldSeconds null.
	pipeline.outputDriver->queueJoystickButtonEvent(52310, 0, 3, true, -1.0);
	pipeline.insert(42, 1.4);
	ASSERT_TRUE(pipeline.finish());

	std::vector<std::string> lines = eventFileLines();
	ASSERT_EQ(lines.size(), 42u);
	json frame = json::parse(lineOfFrame(lines, 42));
	// The pose and markers are added to the parsed line afterwards, as the grey frames hold no
	// face.
	ASSERT_TRUE(OutputDriver::addTrackingData(frame, poseOf(cv::Vec3d(-3.5, 12.5, 0.5), cv::Vec3d(-10.5, 20.0, -51.5)), {{EyebrowLeftInner, pointAt(-31.5, 36.5, -6.0)}, {Jaw, pointAt(0.5, -88.0, -12.0)}}));
	// The controller list appears both at the top level and under events, and the basis flag sets
	// both events.basis and meta.basis.
	EXPECT_EQ(OutputDriver::serializeFrame(frame),
		R"({"controller":[{"actionType":"button","buttonIndex":3,"buttonPressed":true,"deviceId":0,"heldSeconds":null,"relativeTimestamp":52310}],"events":{"basis":true,"controller":[{"actionType":"button","buttonIndex":3,"buttonPressed":true,"deviceId":0,"heldSeconds":null,"relativeTimestamp":52310}]},"meta":{"basis":true,"frameNumber":42,"startTime":1.4},"phonemes":{"AI":0.0,"E":0.0,"FV":0.0,"L":0.0,"MBP":0.0,"O":0.0,"U":0.0,"WQ":0.0,"etc":0.0},"pose":{"rotation":{"x":-3.5,"y":12.5,"z":0.5},"translation":{"x":-10.5,"y":20.0,"z":-51.5}},"trackers":{"EyebrowLeftInner":{"position":{"x":-31.5,"y":36.5,"z":-6.0}},"Jaw":{"position":{"x":0.5,"y":-88.0,"z":-12.0}}}})");
	// The basis flag appears on frame 42 only.
	for(int64_t frameNumber = 1; frameNumber <= 41; frameNumber++) {
		EXPECT_FALSE(contains(lineOfFrame(lines, frameNumber), "basis\":true")) << frameNumber;
	}
	EXPECT_EQ(countOf(capture.contents(), "INFO: OutputDriver: Transmitting basis flag."), 1u);
}

// All four events queued between the displays of frames 1 and 2 land on frame 2 in the order
// queued, a release keeping its heldSeconds of 0.5; frame 3 gets none.
TEST_F(OutputDriverTest, ControllerEventsJoinTheNextDisplayedFrame) {
	Watchdog watchdog(120);
	OutputPipeline pipeline(withEventFile(false));
	ASSERT_TRUE(pipeline.insertDisplayed(1));
	pipeline.outputDriver->queueJoystickButtonEvent(52310, 0, 3, true, -1.0);
	pipeline.outputDriver->queueJoystickButtonEvent(52810, 0, 3, false, 0.5);
	pipeline.outputDriver->queueJoystickHatEvent(52900, 0, 0, 1, -1);
	pipeline.outputDriver->queueJoystickAxisEvent(52950, 1, 2, -0.25);
	ASSERT_TRUE(pipeline.insertDisplayed(2));
	pipeline.insertRange(3, 3);
	ASSERT_TRUE(pipeline.finish());

	std::vector<std::string> lines = eventFileLines();
	ASSERT_EQ(lines.size(), 3u);
	const std::string controller = R"([{"actionType":"button","buttonIndex":3,"buttonPressed":true,"deviceId":0,"heldSeconds":null,"relativeTimestamp":52310},{"actionType":"button","buttonIndex":3,"buttonPressed":false,"deviceId":0,"heldSeconds":0.5,"relativeTimestamp":52810},{"actionType":"hat","deviceId":0,"hatIndex":0,"hatX":1,"hatY":-1,"relativeTimestamp":52900},{"actionType":"axis","axisIndex":2,"axisValue":-0.25,"deviceId":1,"relativeTimestamp":52950}])";
	// With phonemes off, a frame without events is just its empty events object and meta.
	EXPECT_EQ(lines[0], R"({"events":{},"meta":{"basis":false,"frameNumber":1,"startTime":0.0}})");
	EXPECT_EQ(lines[1], R"({"controller":)" + controller + R"(,"events":{"controller":)" + controller + R"(},"meta":{"basis":false,"frameNumber":2,"startTime":0.04}})");
	EXPECT_EQ(lines[2], R"({"events":{},"meta":{"basis":false,"frameNumber":3,"startTime":0.08}})");
}

TEST_F(OutputDriverTest, ReturnKeyPressedThreeTimesMarksOneFrame) {
	Watchdog watchdog(120);
	OutputPipeline pipeline(withEventFile(false));
	ASSERT_TRUE(pipeline.insertDisplayed(1));
	// Three Return presses handled in one pass give a single basis flag on frame 2, with
	// events.basis true and no controller entry.
	for(int press = 0; press < 3; press++) {
		SDL_Event event;
		SDL_zero(event);
		event.type = SDL_KEYDOWN;
		event.key.state = SDL_PRESSED;
		event.key.keysym.sym = SDLK_RETURN;
		ASSERT_EQ(SDL_PushEvent(&event), 1) << SDL_GetError();
	}
	// Handles the pushed events here on the calling thread, so they are queued before frame 2 is
	// displayed.
	pipeline.sdlDriver->doHandleEvents();
	ASSERT_TRUE(pipeline.insertDisplayed(2));
	pipeline.insertRange(3, 3);
	ASSERT_TRUE(pipeline.finish());

	std::vector<std::string> lines = eventFileLines();
	ASSERT_EQ(lines.size(), 3u);
	EXPECT_EQ(lines[1], R"({"events":{"basis":true},"meta":{"basis":true,"frameNumber":2,"startTime":0.04}})");
	EXPECT_EQ(lines[2], R"({"events":{},"meta":{"basis":false,"frameNumber":3,"startTime":0.08}})");
	EXPECT_EQ(countOf(capture.contents(), "DEBUG1: OutputDriver: Got a Basis Flag event for Frame #2. Handling..."), 1u);
}

// Frames that the frame store moves on together reach display in no
// particular order. An event queued once a frame was displayed never joins
// an older frame that is displayed after it, but the next newer one.
TEST_F(OutputDriverTest, EventQueuedAfterADisplayedFrameSkipsOlderFramesDisplayedLater) {
	Watchdog watchdog(120);
	OutputPipeline pipeline(withEventFile(false));
	// A checkpoint held on FRAME_STATUS_MAPPING stops each frame until the test releases it, which
	// lets display() choose the order 1, 3, 2.
	const std::string held = "test.heldBeforeDisplay";
	pipeline.frameServer->registerFrameStatusCheckpoint(FRAME_STATUS_MAPPING, held);
	// Waits until the frame is mapped, releases its checkpoint and waits until it is displayed.
	auto display = [&](int64_t frameNumber) {
		ASSERT_TRUE(pipeline.waitForMapped(frameNumber));
		pipeline.frameServer->setWorkingFrameStatusCheckpoint(frameNumber, FRAME_STATUS_MAPPING, held);
		ASSERT_TRUE(pipeline.waitForDisplayed(frameNumber));
	};
	pipeline.insertRange(1, 3);
	display(1);
	display(3);
	// Queued after frame 3 was displayed, so the older frame 2 displayed next does not take them
	// and they wait for frame 4.
	pipeline.outputDriver->queueBasisFlagEvent();
	pipeline.outputDriver->queueJoystickButtonEvent(52310, 0, 3, true, -1.0);
	display(2);
	pipeline.insertRange(4, 4);
	display(4);
	ASSERT_TRUE(pipeline.finish());

	std::vector<std::string> lines = eventFileLines();
	ASSERT_EQ(lines.size(), 4u);
	EXPECT_EQ(lines[1], R"({"events":{},"meta":{"basis":false,"frameNumber":2,"startTime":0.04}})");
	const std::string press = R"([{"actionType":"button","buttonIndex":3,"buttonPressed":true,"deviceId":0,"heldSeconds":null,"relativeTimestamp":52310}])";
	EXPECT_EQ(lines[3], R"({"controller":)" + press + R"(,"events":{"basis":true,"controller":)" + press + R"(},"meta":{"basis":true,"frameNumber":4,"startTime":0.12}})");
}

TEST_F(OutputDriverTest, FramesGoOutInIncreasingOrderWithoutWaitingForGaps) {
	Watchdog watchdog(120);
	OutputPipeline pipeline(withEventFile(false));
	// Frames 3 and 4 are never inserted; 5 and 6 go out without waiting for them.
	for(int64_t frameNumber : {1, 2, 5, 6}) {
		pipeline.insert(frameNumber, (double)(frameNumber - 1) * 0.04);
	}
	ASSERT_TRUE(pipeline.finish());
	std::vector<std::string> lines = eventFileLines();
	ASSERT_EQ(lines.size(), 4u);
	std::vector<int64_t> numbers;
	for(const std::string &line : lines) {
		numbers.push_back(json::parse(line)["meta"]["frameNumber"].get<int64_t>());
	}
	EXPECT_EQ(numbers, (std::vector<int64_t>{1, 2, 5, 6}));
}

TEST_F(OutputDriverTest, FrameAwaitingItsDataHoldsBackLaterFrames) {
	Watchdog watchdog(120);
	OutputPipeline pipeline(withEventFile());
	// The hook returns false for frame 7 only, so that frame does not get its phonemes from the
	// pipeline and stays not ready.
	pipeline.setMappingHook([](FrameTimestamps frameTimestamps) { return frameTimestamps.frameNumber != 7; });
	pipeline.insertRange(1, 10);
	ASSERT_TRUE(pipeline.waitForMapped(10));
	ASSERT_TRUE(KwimblyTest::waitUntil([this]() { return contains(capture.contents(), "BLOCKED on frame 7 because it is not ready!"); }));
	// While frame 7 is blocked, frame 8 is not handled even though it is mapped.
	EXPECT_FALSE(contains(capture.contents(), "Output Worker Thread handling frame #8"));

	// Supplying frame 7's phonemes releases it, and all ten frames then go out in order.
	pipeline.outputDriver->insertFrameData("phonemes", OutputPipeline::zeroPhonemes(), 7);
	ASSERT_TRUE(pipeline.finish());
	std::vector<std::string> lines = eventFileLines();
	ASSERT_EQ(lines.size(), 10u);
	for(size_t at = 0; at < lines.size(); at++) {
		EXPECT_EQ(json::parse(lines[at])["meta"]["frameNumber"], (int64_t)at + 1);
	}
}

TEST_F(OutputDriverTest, FrameDataIsRefusedWhenItCannotBelong) {
	Watchdog watchdog(120);
	OutputPipeline pipeline(withEventFile());
	// Frame 1 waits for its phonemes; frame 2 gets them twice.
	pipeline.setMappingHook([&](FrameTimestamps frameTimestamps) {
		if(frameTimestamps.frameNumber == 2) {
			pipeline.outputDriver->insertFrameData("phonemes", OutputPipeline::zeroPhonemes(), 2);
		}
		return frameTimestamps.frameNumber != 1;
	});
	pipeline.insertRange(1, 2);
	ASSERT_TRUE(pipeline.waitForMapped(2));
	EXPECT_EQ(pipeline.hookError(), "Somebody is trying to insert frame data which was already inserted!");

	// Returns the message of the runtime_error thrown by insertFrameData, or "accepted".
	auto refusal = [&](std::string key, int64_t frameNumber) -> std::string {
		try {
			pipeline.outputDriver->insertFrameData(key, OutputPipeline::zeroPhonemes(), frameNumber);
		} catch(std::runtime_error &e) {
			return e.what();
		}
		return "accepted";
	};
	// A key registered now is not awaited by the frames already in the store.
	pipeline.outputDriver->registerFrameData("late");
	EXPECT_EQ(refusal("late", 1), "Somebody is trying to insert frame data which was not previously registered!");
	EXPECT_EQ(refusal("nobody", 1), "Somebody is trying to insert frame data which was not previously registered!");
	// Frame 1's phonemes are accepted, which lets it go out; once it has left the store, its
	// number no longer exists there, just as 99 never did.
	EXPECT_EQ(refusal("phonemes", 1), "accepted");
	ASSERT_TRUE(pipeline.waitForGone(1));
	EXPECT_EQ(refusal("phonemes", 1), "Somebody is trying to insert frame data into a frame number which does not exist!");
	EXPECT_EQ(refusal("phonemes", 99), "Somebody is trying to insert frame data into a frame number which does not exist!");
	ASSERT_TRUE(pipeline.finish());
	EXPECT_EQ(eventFileLines().size(), 2u);
}

TEST_F(OutputDriverTest, WebSocketClientsGetWhatTheEventFileGets) {
	Watchdog watchdog(120);
	OutputPipelineOptions options = withEventFile(false);
	options.websocketPort = KwimblyTest::freeTcpPort();
	options.websocketEnabled = true;
	OutputPipeline pipeline(options);
	// A client that connects before any frame has been sent receives "null" first.
	KwimblyTest::WebSocketTestClient early(options.websocketPort);
	std::string message;
	ASSERT_TRUE(early.readMessage(message));
	EXPECT_EQ(message, "null");

	pipeline.insertRange(1, 1);
	ASSERT_TRUE(pipeline.insertDisplayed(2));
	pipeline.outputDriver->queueBasisFlagEvent();
	ASSERT_TRUE(pipeline.insertDisplayed(3));
	pipeline.insertRange(4, 5);
	ASSERT_TRUE(pipeline.waitForGone(5));

	// A client that comes later starts with the basis frame as it was sent.
	KwimblyTest::WebSocketTestClient late(options.websocketPort);
	ASSERT_TRUE(late.readMessage(message));
	EXPECT_EQ(message, R"({"events":{"basis":true},"meta":{"basis":true,"frameNumber":3,"startTime":0.08}})");
	pipeline.insertRange(6, 6);

	std::vector<std::string> earlyMessages, lateMessages;
	// The early client receives frames 1 to 6; the late one only frame 6.
	for(int count = 0; count < 6; count++) {
		ASSERT_TRUE(early.readMessage(message));
		earlyMessages.push_back(message);
	}
	ASSERT_TRUE(late.readMessage(message));
	lateMessages.push_back(message);
	// The server closes each connection as the output driver goes, and waits
	// for the clients to answer.
	bool drained = false;
	// finish() runs on another thread, as the server waits for each client to answer its close
	// while the readers here see the connection end.
	std::thread finishing([&pipeline, &drained]() { drained = pipeline.finish(); });
	EXPECT_FALSE(early.readMessage(message));
	EXPECT_FALSE(late.readMessage(message));
	finishing.join();
	ASSERT_TRUE(drained);
	// 1001 is the WebSocket close code for going away.
	EXPECT_EQ(early.closeStatus(), 1001);

	std::vector<std::string> lines = eventFileLines();
	// What the early client got matches the event file line for line, byte for byte.
	EXPECT_EQ(earlyMessages, lines);
	EXPECT_EQ(lateMessages, std::vector<std::string>{lines.back()});
	EXPECT_FALSE(contains(capture.contents(), "Gave up on"));
}

TEST_F(OutputDriverTest, WithoutEventFileOrClientsFramesStillPassThrough) {
	Watchdog watchdog(120);
	// Default options give no event file and no WebSocket server, yet every frame is still
	// handled.
	OutputPipeline pipeline(OutputPipelineOptions{});
	pipeline.insertRange(1, 5);
	ASSERT_TRUE(pipeline.finish());
	EXPECT_EQ(countOf(capture.contents(), "Output Worker Thread handling frame #"), 5u);
}

TEST_F(OutputDriverTest, ExistingEventFileIsNeverOverwritten) {
	Watchdog watchdog(120);
	std::string existing = directory.file("existing.jsonl");
	KwimblyTest::writeFile(existing, "keep me\n");
	std::string dangling = directory.file("dangling.jsonl");
	// A symlink pointing at a file that does not exist; the check below shows it was not followed
	// to create that file.
	ASSERT_EQ(symlink(directory.file("nowhere").c_str(), dangling.c_str()), 0);
	// An existing file, a dangling symlink and a directory are each refused with the same message,
	// and the existing file keeps its contents.
	for(const std::string &path : {existing, dangling, directory.path()}) {
		SCOPED_TRACE(path);
		OutputPipelineOptions options;
		options.outputFilename = path;
		try {
			OutputPipeline pipeline(options);
			ADD_FAILURE() << "accepted";
		} catch(std::invalid_argument &e) {
			EXPECT_STREQ(e.what(), "Refusing to overwrite outEventData. Specified file already exists!");
		}
	}
	EXPECT_EQ(KwimblyTest::readFile(existing), "keep me\n");
	EXPECT_FALSE(Utilities::fileSystemEntryExists(directory.file("nowhere")));

	OutputPipelineOptions unwritable;
	unwritable.outputFilename = directory.file("missing-folder/events.jsonl");
	// A file in a folder that does not exist fails with its own message; the inner catch checks
	// the text and rethrows so that EXPECT_THROW checks the type.
	EXPECT_THROW(
		{
			try {
				OutputPipeline pipeline(unwritable);
			} catch(std::invalid_argument &e) {
				EXPECT_STREQ(e.what(), "could not open outputFile for writing");
				throw;
			}
		},
		std::invalid_argument);
}

// A file size limit makes the writes fail as a full disk would. The run goes
// on; the failure is logged once, the file keeps only whole lines (a replay
// of it must not stop at a cut one), every line missing from it is counted,
// and the run is marked as having lost output. It runs in a child process of
// its own, as the limit applies to the whole process.
TEST(OutputDriverEventFile, WriteFailureIsReportedAndKeepsOnlyWholeLines) {
	// The threadsafe style runs the child as a new run of the test binary up to this test, not as
	// a fork of a process that already has threads.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// The child's standard error must show the first failed write, naming its frame and "File too
	// large", and later the count of lines that were not written.
	EXPECT_EXIT(
		{
			signal(SIGXFSZ, SIG_IGN);
			// Its few lines stay far below the limit.
			FILE *log = tmpfile();
			Logger::setLoggingFilehandle(log);
			Logger::setColorizationMode(LOG_COLORIZATION_OFF);
			Logger::setVerbosityFilter(LOG_SEVERITY_ERROR);
			size_t wholeLines = 0;
			bool outputLost = false;
			{
				TemporaryDirectory directory;
				OutputPipelineOptions options;
				options.outputFilename = directory.file("events.jsonl");
				rlimit limit;
				limit.rlim_cur = limit.rlim_max = 10000;
				setrlimit(RLIMIT_FSIZE, &limit);
				OutputPipeline pipeline(options);
				pipeline.insertRange(1, 300);
				if(!pipeline.finish()) {
					// Exit codes tell failures apart: 2 when finish() fails, 3 for a line that is
					// unparseable, out of order or cut, 5 when the logged count is missing, and 4
					// when nothing or everything was written or the lost output was not marked.
					exit(2);
				}
				outputLost = pipeline.status.getOutputLost();
				std::string text = KwimblyTest::readFile(options.outputFilename);
				std::vector<std::string> lines = fileLines(options.outputFilename);
				for(size_t at = 0; at < lines.size(); at++) {
					// The line at index at must be frame at+1, so the file holds frames from 1
					// without gaps.
					if(!json::accept(lines[at]) || json::parse(lines[at])["meta"]["frameNumber"] != (int64_t)at + 1) {
						exit(3);
					}
				}
				if(!text.empty() && text.back() != '\n') {
					exit(3);
				}
				wholeLines = lines.size();
			}
			Logger::setLoggingFilehandle(stderr);
			std::string logged(ftell(log), '\0');
			rewind(log);
			fread(&logged[0], 1, logged.size(), log);
			fputs(logged.c_str(), stderr);
			if(!KwimblyTest::contains(logged, "ERROR: OutputDriver: " + std::to_string(300 - wholeLines) + " lines could not be written to the event file")) {
				// The logged count is 300 minus the whole lines kept, e.g. 40 whole lines give
				// "260 lines could not be written".
				exit(5);
			}
			exit(wholeLines > 0 && wholeLines < 300 && outputLost ? 0 : 4);
		},
		::testing::ExitedWithCode(0),
		"ERROR: OutputDriver: Could not write frame #[0-9]+ to the event file .*: File too large. No further frames are written to it\\."
		".*ERROR: OutputDriver: [0-9]+ lines could not be written to the event file");
}

// Each missing collaborator is refused with its own message, and setEventLogger refuses NULL as
// well.
TEST(OutputDriverConstruction, RefusesMissingCollaborators) {
	LogCapture capture;
	Status status(false);
	json config = KwimblyTest::outputPipelineConfig();
	FrameServer frameServer(config, &status, false);
	FFmpegDriver ffmpegDriver(&status, &frameServer, false, false);
	SDLDriver sdlDriver(config, &status, &frameServer, &ffmpegDriver, true, false);
	FaceDetector faceDetector(config, &status, &frameServer);
	FaceTracker faceTracker(config, &status, &sdlDriver, &frameServer, &faceDetector);
	struct Case {
		std::string expected;
		Status *status;
		FrameServer *frameServer;
		FaceTracker *faceTracker;
		SDLDriver *sdlDriver;
	};
	const std::vector<Case> cases = {
		{"status cannot be NULL", NULL, &frameServer, &faceTracker, &sdlDriver},
		{"frameServer cannot be NULL", &status, NULL, &faceTracker, &sdlDriver},
		{"faceTracker cannot be NULL", &status, &frameServer, NULL, &sdlDriver},
		{"sdlDriver cannot be NULL", &status, &frameServer, &faceTracker, NULL},
	};
	for(const Case &c : cases) {
		try {
			OutputDriver outputDriver(config, "", c.status, c.frameServer, c.faceTracker, c.sdlDriver);
			ADD_FAILURE() << "accepted";
		} catch(std::invalid_argument &e) {
			EXPECT_EQ(e.what(), c.expected);
		}
	}
	OutputDriver outputDriver(config, "", &status, &frameServer, &faceTracker, &sdlDriver);
	EXPECT_THROW(outputDriver.setEventLogger(NULL), std::invalid_argument);
	// The store calls every stage's drained listener: it stops before they go.
	frameServer.setDraining();
	EXPECT_TRUE(KwimblyTest::waitUntil([&]() { return frameServer.isDrained(); }));
	// With every stage drained, the frame server's herder is stopped before the components are
	// destroyed.
	frameServer.stopHerderNow();
}
