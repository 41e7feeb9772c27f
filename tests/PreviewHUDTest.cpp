/*
 * Checks PreviewHUD against a real FrameServer built from the small configuration of hudConfig. It
 * covers where the inset rectangle lands for each preview position and size setting, and how
 * registered renderers share the caller's image and one density per pass. It also checks that
 * construction sets mirroring for frames inserted later and clamps the initial density, and that
 * null pointers, missing keys and bad densities are refused. The fixture owns a log capture, a
 * non-low-latency Status and the store; each test builds its own PreviewHUD on them, so density
 * and position persist in the shared Status.
 */
#include "FrameServer.h"
#include "PreviewHUD.h"
#include "Status.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Kwimbly;
using KwimblyTest::LogCapture;

namespace {

// Holds only the keys these tests use: the store's Offline detection settings, metrics timing and
// the four PreviewHUD keys. initialDensity defaults to 2, so most tests leave it alone.
json hudConfig(double widthPercentage, double ratio, double centerHeightPercentage, int initialDensity = 2) {
	return json{{"Kwimbly",
		{{"FrameServer", {{"Offline", {{"detectionBoundingBox", 0}, {"detectionScaleFactor", 0.5}}}}},
			{"Metrics", {{"averageOverSeconds", 1.0}, {"reportEverySeconds", 5.0}}},
			{"PreviewHUD", {{"initialPreviewDisplayDensity", initialDensity}, {"previewRatio", ratio}, {"previewWidthPercentage", widthPercentage}, {"previewCenterHeightPercentage", centerHeightPercentage}}}}}};
}

class PreviewHUDTest : public ::testing::Test {
protected:
	// DEBUG4 captures every level, so construction messages checked later are in
	// capture.contents().
	PreviewHUDTest() : capture(LOG_SEVERITY_DEBUG4), status(false) {
		frameServer.reset(new FrameServer(hudConfig(0.2, 1.25, 0.2), &status, false));
	}
	~PreviewHUDTest() override {
		// The store is set draining before the members are destroyed, the same step
		// OutputPipeline::finish takes before deleting stages.
		frameServer->setDraining();
	}

	LogCapture capture;
	Status status;
	std::unique_ptr<FrameServer> frameServer;
};

} // namespace

// Trace for bottom right: width 0.25 × 1280 = 320 and height 320 × ratio 1.0 = 320, so x = 1280 −
// 320 = 960 and y = 720 − 320 = 400. Taller than wide gives 0.2 × 640 = 128 by 128 × 1.25 = 160,
// at y = 480 − 160 = 320. With centerHeightPercentage 0.2, every expected centre sits mid-width
// and 0.3 of the height below the top, e.g. 400 + 0.3 × 320 = 496.
TEST_F(PreviewHUDTest, InsetRectangleFollowsPositionAndConfiguration) {
	struct Case {
		std::string name;
		int width, height;
		double widthPercentage, ratio, centerHeightPercentage;
		int position;
		bool mirror;
		cv::Rect2d rect;
		cv::Point2d center;
	};
	const std::vector<Case> cases = {
		{"bottom right", 1280, 720, 0.25, 1.0, 0.2, PREVIEW_POSITION_BOTTOM_RIGHT, false, {960, 400, 320, 320}, {1120, 496}},
		{"bottom left", 1280, 720, 0.25, 1.0, 0.2, PREVIEW_POSITION_BOTTOM_LEFT, false, {0, 400, 320, 320}, {160, 496}},
		{"top right", 1280, 720, 0.25, 1.0, 0.2, PREVIEW_POSITION_TOP_RIGHT, false, {960, 0, 320, 320}, {1120, 96}},
		{"mirroring does not move it", 1280, 720, 0.25, 1.0, 0.2, PREVIEW_POSITION_BOTTOM_RIGHT, true, {960, 400, 320, 320}, {1120, 496}},
		{"unknown position is top left", 1280, 720, 0.25, 1.0, 0.2, 3, false, {0, 0, 320, 320}, {160, 96}},
		{"taller than wide", 640, 480, 0.2, 1.25, 0.2, PREVIEW_POSITION_BOTTOM_LEFT, false, {0, 320, 128, 160}, {64, 368}},
		{"zero width sits on the edge", 1280, 720, 0.0, 1.0, 0.2, PREVIEW_POSITION_BOTTOM_RIGHT, false, {1280, 720, 0, 0}, {1280, 720}},
		{"wider than the frame is not clamped", 1280, 720, 1.5, 1.0, 0.2, PREVIEW_POSITION_TOP_RIGHT, false, {-640, 0, 1920, 1920}, {320, 576}},
	};
	for(const Case &c : cases) {
		SCOPED_TRACE(c.name);
		PreviewHUD hud(hudConfig(c.widthPercentage, c.ratio, c.centerHeightPercentage), &status, frameServer.get(), c.mirror);
		// The position is set after construction, so createPreviewHUDRectangle reads it from the
		// shared Status on each call. The cast admits the value 3, which is no named position.
		status.setPreviewPositionInFrame((PreviewPositionInFrame)c.position);
		cv::Rect2d rect;
		cv::Point2d center;
		hud.createPreviewHUDRectangle(cv::Size(c.width, c.height), &rect, &center);
		EXPECT_DOUBLE_EQ(rect.x, c.rect.x);
		EXPECT_DOUBLE_EQ(rect.y, c.rect.y);
		EXPECT_DOUBLE_EQ(rect.width, c.rect.width);
		EXPECT_DOUBLE_EQ(rect.height, c.rect.height);
		EXPECT_NEAR(center.x, c.center.x, 1e-9);
		EXPECT_NEAR(center.y, c.center.y, 1e-9);
	}
}

TEST_F(PreviewHUDTest, RenderersShareTheCallersPixelsAndOneDensity) {
	// Density 3 from the configuration and mirroring from the constructor are what every renderer
	// must be handed.
	PreviewHUD hud(hudConfig(0.2, 1.25, 0.2, 3), &status, frameServer.get(), true);
	struct Call {
		long frameNumber;
		int density;
		bool mirror;
	};
	std::vector<Call> calls;
	// Writes through its own cv::Mat copy, which shares the caller's buffer, so the later renderer
	// and the caller both see the pixel.
	hud.registerPreviewHUDRenderer([&](cv::Mat image, long frameNumber, int density, bool mirror) {
		calls.push_back({frameNumber, density, mirror});
		image.at<cv::Vec3b>(1, 2) = cv::Vec3b(10, 20, 30);
		// A change of density during a pass must not reach the later renderers.
		status.incrementPreviewDebugDensity();
	});
	hud.registerPreviewHUDRenderer([&](cv::Mat image, long frameNumber, int density, bool mirror) {
		calls.push_back({frameNumber, density, mirror});
		// Seeing the first renderer's write shows that renderers run in registration order on one
		// image.
		EXPECT_EQ(image.at<cv::Vec3b>(1, 2), cv::Vec3b(10, 20, 30));
		image.at<cv::Vec3b>(3, 4) = cv::Vec3b(40, 50, 60);
	});

	cv::Mat frame(6, 8, CV_8UC3, cv::Scalar::all(0));
	hud.doRenderPreviewHUD(frame, 42);

	ASSERT_EQ(calls.size(), 2u);
	for(const Call &call : calls) {
		EXPECT_EQ(call.frameNumber, 42);
		// Both renderers get 3 although the first raised the density in the Status, so the value
		// handed over is the one read before the pass.
		EXPECT_EQ(call.density, 3);
		EXPECT_TRUE(call.mirror);
	}
	EXPECT_EQ(frame.at<cv::Vec3b>(1, 2), cv::Vec3b(10, 20, 30));
	EXPECT_EQ(frame.at<cv::Vec3b>(3, 4), cv::Vec3b(40, 50, 60));
}

TEST_F(PreviewHUDTest, ConstructionSetsMirroringOfLaterFramesAndClampedDensity) {
	// The preview image is taken while the frame is being inserted, before
	// the Herder moves it on and releases its images.
	cv::Mat preview;
	FrameServer *store = frameServer.get();
	FrameStatusChangeEventCallback listener;
	listener.newStatus = FRAME_STATUS_NEW;
	listener.userdata = NULL;
	listener.callback = [&preview, store](void *, WorkingFrameStatus, FrameTimestamps timestamps) {
		// The listener fires inside insertNewFrame, since the preview is checked right after the
		// call without any wait. The clone keeps the pixels after the store lets go of its images.
		preview = store->getWorkingFrame(timestamps.frameNumber)->previewFrame.clone();
	};
	frameServer->onFrameStatusChangeEvent(listener);

	cv::Mat image(2, 3, CV_8UC3, cv::Scalar::all(0));
	image.at<cv::Vec3b>(0, 0) = cv::Vec3b(255, 255, 255);
	int64_t frameNumber = 0;
	for(bool mirror : {false, true}) {
		SCOPED_TRACE(mirror ? "mirrored" : "not mirrored");
		PreviewHUD hud(hudConfig(0.2, 1.25, 0.2, 9), &status, frameServer.get(), mirror);
		// The configured density of 9 is clamped to 5 and written into the shared Status by
		// construction itself.
		EXPECT_EQ(status.getPreviewDebugDensity(), 5);
		EXPECT_NE(capture.contents().find(std::string("PreviewHUD object constructed with Mirror Mode ") + (mirror ? "ENABLED" : "DISABLED") + " and ready to go."), std::string::npos);

		// Each pass inserts a new frame number, 1 and then 2, into the same store.
		VideoFrame videoFrame{true, {0.0, 0.04, ++frameNumber}, NULL, image};
		frameServer->insertNewFrame(&videoFrame);
		ASSERT_FALSE(preview.empty());
		// The 3-column image has its white pixel in column 0; mirrored, it must appear in column
		// 2, at the other edge.
		EXPECT_EQ(preview.at<cv::Vec3b>(0, mirror ? 2 : 0), cv::Vec3b(255, 255, 255));
	}
}

TEST_F(PreviewHUDTest, RefusesMissingPointersAndKeys) {
	json config = hudConfig(0.2, 1.25, 0.2);
	try {
		PreviewHUD hud(config, NULL, frameServer.get(), false);
		FAIL() << "no exception";
	} catch(const std::invalid_argument &e) {
		EXPECT_STREQ(e.what(), "status cannot be NULL");
	}
	try {
		PreviewHUD hud(config, &status, NULL, false);
		FAIL() << "no exception";
	} catch(const std::invalid_argument &e) {
		EXPECT_STREQ(e.what(), "frameServer cannot be NULL");
	}
	config["Kwimbly"]["PreviewHUD"].erase("previewCenterHeightPercentage");
	// A missing key surfaces as json's own type_error, not as invalid_argument.
	EXPECT_THROW(PreviewHUD(config, &status, frameServer.get(), false), json::type_error);
}

// A whole number in the range of an int is clamped to 0 to 5; anything else
// is a mistake, refused naming the key.
TEST_F(PreviewHUDTest, InitialDensityIsClampedUnlessItIsNoWholeNumber) {
	for(json density : {json(2.5), json(-0.5), json(1e300), json(3000000000LL), json(-3000000000LL)}) {
		json badDensity = hudConfig(0.2, 1.25, 0.2);
		badDensity["Kwimbly"]["PreviewHUD"]["initialPreviewDisplayDensity"] = density;
		try {
			PreviewHUD hud(badDensity, &status, frameServer.get(), false);
			ADD_FAILURE() << "accepted " << density.dump();
		} catch(const std::invalid_argument &e) {
			EXPECT_STREQ(e.what(), "(/Kwimbly/PreviewHUD/initialPreviewDisplayDensity) initialPreviewDisplayDensity must be a whole number from -2147483648 to 2147483647; it is clamped to 0 to 5.") << density.dump();
		}
	}
	json mistyped = hudConfig(0.2, 1.25, 0.2);
	// A string gives a json type_error, not the invalid_argument with the key path that unusable
	// numbers get.
	mistyped["Kwimbly"]["PreviewHUD"]["initialPreviewDisplayDensity"] = "2";
	EXPECT_THROW(PreviewHUD(mistyped, &status, frameServer.get(), false), json::type_error);
	// 3.0 counts as a whole number although it is stored as floating point. The int extremes are
	// accepted and then clamped to 5 and 0.
	const std::vector<std::pair<json, int>> clamped = {{0, 0}, {3.0, 3}, {5, 5}, {6, 5}, {2147483647, 5}, {-1, 0}, {-2147483648LL, 0}};
	for(const std::pair<json, int> &density : clamped) {
		json withDensity = hudConfig(0.2, 1.25, 0.2);
		withDensity["Kwimbly"]["PreviewHUD"]["initialPreviewDisplayDensity"] = density.first;
		PreviewHUD hud(withDensity, &status, frameServer.get(), false);
		EXPECT_EQ(status.getPreviewDebugDensity(), density.second) << density.first.dump();
	}
}
