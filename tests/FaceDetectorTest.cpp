/*
 * Tests the face detector through its static box choice, its constructor checks, a full pipeline
 * run and a lookup of a frame that was never seen. The first test calls chooseFacialDetectionBox
 * directly with hand-made corner lists, so no frames or threads are involved. The other tests
 * build real components from faceTrackingConfig, which share a FrameServer. Those tests shut the
 * server down afterwards by draining it and then stopping its herder, in that order.
 */
#include "FaceTrackingTestSupport.h"
#include "FrameStoreTestSupport.h"

#include <gtest/gtest.h>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>

using namespace Kwimbly;
using KwimblyTest::faceTrackingConfig;
using KwimblyTest::FaceTrackingComponents;

namespace {

// Compares each of the four fields within 1e-9 and labels any failure with the case name, so one
// bad case in a table can be told apart from the others.
void expectRect(const cv::Rect2d &actual, const cv::Rect2d &expected, const std::string &what) {
	EXPECT_NEAR(actual.x, expected.x, 1e-9) << what;
	EXPECT_NEAR(actual.y, expected.y, 1e-9) << what;
	EXPECT_NEAR(actual.width, expected.width, 1e-9) << what;
	EXPECT_NEAR(actual.height, expected.height, 1e-9) << what;
}

} // namespace

TEST(FaceDetectorTest, ChoosesTheLargestCandidateAdjustedClippedAndScaledToTheFrame) {
	struct Case {
		std::string name;
		std::vector<FaceBoxCorners> candidates;
		double adjustment, detectionScale;
		bool present;
		cv::Rect2d box, boxNormalSize;
	};
	// Candidates are clipped to this 320x240 frame. For example, the box from 280,200 to 340,260
	// keeps only 40x40 of its 60x60.
	cv::Size image(320, 240);
	std::vector<Case> cases = {
		{"no candidate", {}, 1.0, 0.5, false, {0, 0, 0, 0}, {0, 0, 0, 0}},
		{"kept as detected, width without the +1", {{100, 50, 180, 130}}, 1.0, 0.5, true, {100, 50, 80, 80}, {200, 100, 160, 160}},
		{"largest wins", {{0, 0, 9, 9}, {100, 50, 180, 130}, {10, 10, 29, 29}}, 1.0, 1.0, true, {100, 50, 80, 80}, {100, 50, 80, 80}},
		{"first of equal areas wins", {{10, 10, 29, 29}, {200, 100, 219, 119}}, 1.0, 1.0, true, {10, 10, 19, 19}, {10, 10, 19, 19}},
		{"grown by half about the centre", {{100, 50, 180, 130}}, 1.5, 1.0, true, {80, 30, 120, 120}, {80, 30, 120, 120}},
		{"partly outside is clipped", {{280, 200, 340, 260}}, 1.0, 1.0, true, {280, 200, 40, 40}, {280, 200, 40, 40}},
		{"wholly outside is empty but present", {{400, 300, 440, 340}}, 1.0, 1.0, true, {0, 0, 0, 0}, {0, 0, 0, 0}},
		{"adjustment 0 is empty", {{100, 50, 180, 130}}, 0.0, 1.0, true, {0, 0, 0, 0}, {0, 0, 0, 0}},
		{"inverted candidate has no area", {{50, 50, 40, 40}}, 1.0, 1.0, true, {0, 0, 0, 0}, {0, 0, 0, 0}},
	};
	for(const Case &c : cases) {
		FacialDetectionBox result = FaceDetector::chooseFacialDetectionBox(c.candidates, image, c.adjustment, c.detectionScale);
		EXPECT_EQ(result.present, c.present) << c.name;
		// The result is marked set even when there is no candidate, so set means the detector has
		// decided, and present means a face was found.
		EXPECT_TRUE(result.set) << c.name;
		expectRect(result.box, c.box, c.name);
		expectRect(result.boxNormalSize, c.boxNormalSize, c.name);
	}
}

TEST(FaceDetectorTest, RefusesBadConfigurationAndMissingComponents) {
	Status status(false);
	json config = faceTrackingConfig();
	FrameServer frameServer(config, &status, false);
	struct Case {
		std::string key;
		json value;
		std::string message;
	};
	// Each case breaks one key in an otherwise valid config and expects the exact exception text.
	std::vector<Case> cases = {
		{"resultGoodForSeconds", -0.01, "resultGoodForSeconds cannot be less than zero."},
		{"faceBoxSizeAdjustment", -1.0, "faceBoxSizeAdjustment cannot be less than zero."},
		{"dlibFaceDetector", "no-such-model.dat", "(/Kwimbly/FaceDetector/dlibFaceDetector) File or directory does not exist: \"no-such-model.dat\""},
		{"numWorkers", -1, "(/Kwimbly/FaceDetector/numWorkers) numWorkers is nonsense."},
	};
	for(const Case &c : cases) {
		json broken = config;
		broken["Kwimbly"]["FaceDetector"][c.key] = c.value;
		try {
			FaceDetector detector(broken, &status, &frameServer);
			ADD_FAILURE() << c.key << " was accepted";
		} catch(std::exception &e) {
			EXPECT_EQ(std::string(e.what()), c.message) << c.key;
		}
	}
	// A missing key or a wrongly typed value is not checked by the detector itself; it shows up as
	// a json::exception from the lookup.
	json missing = config;
	missing["Kwimbly"]["FaceDetector"].erase("resultGoodForSeconds");
	EXPECT_THROW(FaceDetector(missing, &status, &frameServer), json::exception);
	json mistyped = config;
	mistyped["Kwimbly"]["FaceDetector"]["useHOGDetectorFirst"] = "yes";
	EXPECT_THROW(FaceDetector(mistyped, &status, &frameServer), json::exception);
	EXPECT_THROW(FaceDetector(config, NULL, &frameServer), std::invalid_argument);
	EXPECT_THROW(FaceDetector(config, &status, NULL), std::invalid_argument);
	// The server is drained before its herder is stopped, so the test leaves no worker running.
	frameServer.setDraining();
	frameServer.stopHerderNow();
}

// Frames too small to hold a face run through every choice of detectors
// without a face, in order, each given the result of a detection (dlib
// itself fails on images a few pixels across). A configuration written
// before the HOG detector could run first keeps the CNN alone.
TEST(FaceDetectorTest, FramesWithoutAFaceAreAssignedNoFaceAndRunThrough) {
	struct Case {
		std::string method;
		std::function<void(json &)> configure;
	};
	std::vector<Case> cases = {
		{"HOG, then DNN", [](json &) {}},
		{"DNN", [](json &section) { section.erase("useHOGDetectorFirst"); }},
		{"HOG", [](json &section) { section["dlibFaceDetector"] = ""; }},
	};
	for(const Case &c : cases) {
		const std::string &method = c.method;
		// Stops the test if the run hangs, since a blocked pipeline would otherwise never return.
		KwimblyTest::Watchdog watchdog(120);
		KwimblyTest::LogCapture log;
		json config = faceTrackingConfig();
		// Detection images of 10x6 pixels.
		config["Kwimbly"]["FrameServer"]["Offline"] = {{"detectionBoundingBox", 0}, {"detectionScaleFactor", 0.5}};
		// Only the FaceDetector section is changed: erasing useHOGDetectorFirst falls back to the
		// CNN alone, and an empty dlibFaceDetector path leaves HOG only.
		c.configure(config["Kwimbly"]["FaceDetector"]);
		FaceTrackingComponents components(config);

		// The listener can be called from pipeline threads, so the mutex guards both maps.
		std::mutex recordsMutex;
		std::map<int64_t, FacialDetectionBox> boxes;
		std::map<int64_t, FacialPose> poses;
		FrameStatusChangeEventCallback listener;
		// Results are read at the time each frame reaches the mapping status, after detection and
		// tracking have had their turn.
		listener.newStatus = FRAME_STATUS_MAPPING;
		listener.userdata = NULL;
		listener.callback = [&](void *, WorkingFrameStatus, FrameTimestamps timestamps) {
			std::lock_guard<std::mutex> lock(recordsMutex);
			boxes[timestamps.frameNumber] = components.faceDetector->getFacialDetectionBox(timestamps.frameNumber);
			poses[timestamps.frameNumber] = components.faceTracker->getFacialPose(timestamps.frameNumber);
		};
		components.frameServer->onFrameStatusChangeEvent(listener);

		const int frames = 12;
		for(int64_t n = 1; n <= frames; n++) {
			// Frames of 20x12 pixels; numbering starts at 1 to match the "frame #1" log line
			// checked below.
			VideoFrame frame = KwimblyTest::videoFrame(n, 20, 12);
			components.frameServer->insertNewFrame(&frame);
		}
		components.drain();
		// The wait is bounded at 60 so that a pipeline which never drains fails the assertion
		// instead of hanging.
		ASSERT_TRUE(KwimblyTest::waitUntil([&]() { return components.frameServer->isDrained(); }, 60));
		components.frameServer->stopHerderNow();

		std::string text = log.contents();
		EXPECT_EQ(KwimblyTest::countOf(text, "FaceDetector object constructed with Face Detection Method: " + method + "\n"), 1u) << text;
		ASSERT_EQ(boxes.size(), (size_t)frames) << method;
		for(auto &entry : boxes) {
			EXPECT_TRUE(entry.second.set) << method << " frame " << entry.first;
			EXPECT_FALSE(entry.second.present) << method << " frame " << entry.first;
			// A frame may carry the result of an earlier frame, but never one from a later frame.
			EXPECT_LE(entry.second.frameTimestamps.frameNumber, entry.first) << "results only move forward";
			EXPECT_FALSE(poses[entry.first].set) << method << " frame " << entry.first;
		}
		// Losing the face is logged once per run, not once per faceless frame.
		EXPECT_EQ(KwimblyTest::countOf(text, "Lost face completely! Will keep searching..."), 1u) << method;
		EXPECT_NE(text.find("Uh-oh! We are blocked on a Face Detection Task for frame #1."), std::string::npos) << method;
		EXPECT_EQ(text.find("EMERGENCY"), std::string::npos) << method;
	}
}

TEST(FaceDetectorTest, UnknownFrameHasTheEmptyRecordAndDrawsNothing) {
	FaceTrackingComponents components(faceTrackingConfig());
	// Frame 42 was never inserted, so the lookup returns a default record with neither flag set
	// and a zero-area box.
	FacialDetectionBox box = components.faceDetector->getFacialDetectionBox(42);
	EXPECT_FALSE(box.set);
	EXPECT_FALSE(box.present);
	EXPECT_EQ(box.boxNormalSize.area(), 0.0);
	cv::Mat preview = cv::Mat::zeros(48, 64, CV_8UC3);
	components.faceDetector->renderPreviewHUD(preview, 42, 5, false);
	// reshape(1) views the three channels as one, because countNonZero only accepts single-channel
	// images; zero means the HUD drew nothing.
	EXPECT_EQ(cv::countNonZero(preview.reshape(1)), 0);
}
