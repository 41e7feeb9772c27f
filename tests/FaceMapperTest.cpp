/*
 * Checks that FaceMapper's constructor rejects each null collaborator with its own message, and
 * that its preview overlay draws what the density and mirror flag ask for. The overlay fixture
 * asks the PreviewHUD for the mini-map's rectangle and centre in a 640x480 frame. It then gives
 * three marker trackers a 2D and a 3D point for frame 1 and renders frame 1 onto black. Expected
 * mini-map pixels are head coordinates times (mini-map width / 200), offset by the centre, with x
 * negated when mirrored.
 */
#include "FaceMapper.h"
#include "FaceMapperTestSupport.h"
#include "MarkerTracker.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Kwimbly;
using namespace KwimblyTest;

namespace {

const double THIRTIETH = 0.03333333333333333;

TEST(FaceMapperConstruction, RefusesEachMissingComponentInTurn) {
	LogCapture capture;
	json config = faceMapperConfig();
	Status status(false);
	FrameServer frameServer(config, &status, false);
	PreviewHUD previewHUD(config, &status, &frameServer, false);
	struct NullCase {
		Status *status;
		FrameServer *frameServer;
		FaceTracker *faceTracker;
		PreviewHUD *previewHUD;
		const char *message;
	};
	// Each case fills every pointer checked before the one left NULL, so the message caught also
	// shows the order in which the constructor checks its arguments.
	const std::vector<NullCase> cases = {
		{NULL, NULL, NULL, NULL, "status cannot be NULL"},
		{&status, NULL, NULL, NULL, "frameServer cannot be NULL"},
		{&status, &frameServer, NULL, NULL, "faceTracker cannot be NULL"},
		{&status, &frameServer, faceTrackerStandIn(), NULL, "previewHUD cannot be NULL"},
	};
	for(const NullCase &nullCase : cases) {
		try {
			FaceMapper faceMapper(config, nullCase.status, nullCase.frameServer, nullCase.faceTracker, nullCase.previewHUD);
			ADD_FAILURE() << "built without " << nullCase.message;
		} catch(std::invalid_argument &e) {
			EXPECT_STREQ(e.what(), nullCase.message);
		}
	}
	// A failed construction must leave no MarkerTracker registered.
	EXPECT_TRUE(MarkerTracker::getMarkerTrackers().empty());
	// Drained before the Herder stops, in the same order the harness uses.
	frameServer.setDraining();
	frameServer.stopHerderNow();
}

class FaceMapperOverlay : public ::testing::Test {
protected:
	void SetUp() override {
		// Fills miniMap and center for a 640x480 frame; every expected mini-map pixel below
		// derives from them.
		harness.previewHUD->createPreviewHUDRectangle(cv::Size(640, 480), &miniMap, &center);
		// Pixels per head unit: 200 units span the mini-map's width, so a width of 128 gives 0.64.
		scale = miniMap.width / 200.0;
		place(EyelidLeftTop, cv::Point2d(600.0, 20.0), cv::Point3d(10.0, -20.0, 3.0));
		place(EyelidRightTop, cv::Point2d(560.0, 20.0), cv::Point3d(-10.0, -20.0, 3.0));
		place(Jaw, cv::Point2d(580.0, 80.0), cv::Point3d(0.0, 20.0, -5.0));
	}

	void place(MarkerTypeEnum type, cv::Point2d point, cv::Point3d point3d) {
		MarkerPoint markerPoint;
		markerPoint.point = point;
		markerPoint.point3d = point3d;
		markerPoint.set = true;
		// Filtered as frame 1, the frame that render() asks the mapper to draw.
		harness.tracker(type)->filterMarkerPoint(1, markerPoint, FrameTimestamps{0.0, THIRTIETH, 1});
	}

	cv::Mat render(int density, bool mirror) {
		cv::Mat image(480, 640, CV_8UC3, cv::Scalar::all(0));
		harness.faceMapper->renderPreviewHUD(image, 1, density, mirror);
		return image;
	}

	// Where the mini-map shows a head point.
	cv::Point miniMapPixel(double x, double y, bool mirror) {
		// With scale 0.5 and centre (500, 300), head point (10, -20) lands at (505, 290), or at
		// (495, 290) when mirrored.
		return cv::Point(cvRound(scale * x * (mirror ? -1.0 : 1.0) + center.x), cvRound(scale * y + center.y));
	}

	FaceMapperHarness harness;
	cv::Rect2d miniMap;
	cv::Point2d center;
	double scale;
};

const cv::Vec3b WHITE(255, 255, 255), BLUE(255, 0, 0), RED(0, 0, 255), BACKGROUND(20, 20, 20), GRID(75, 75, 75);

// Anti-aliased lines one pixel thick fall a little short of their colour.
::testing::AssertionResult drawnIn(const cv::Mat &image, cv::Point at, cv::Vec3b colour) {
	cv::Vec3b pixel = image.at<cv::Vec3b>(at);
	for(int channel = 0; channel < 3; channel++) {
		// Allows 6 levels per channel, enough for the short fall of an anti-aliased line.
		if(std::abs((int)pixel[channel] - (int)colour[channel]) > 6) {
			return ::testing::AssertionFailure() << at << " is " << pixel << ", not " << colour;
		}
	}
	return ::testing::AssertionSuccess();
}

TEST_F(FaceMapperOverlay, DensityZeroDrawsNothing) {
	EXPECT_EQ(cv::countNonZero(render(0, false).reshape(1)), 0);
}

TEST_F(FaceMapperOverlay, MiddleDensitiesShowTheFaceCrossesAndAWhiteMiniMap) {
	for(int density = 1; density <= 4; density++) {
		SCOPED_TRACE(density);
		cv::Mat image = render(density, false);
		// Face crosses sit at the markers' 2D points: orange for the left top eyelid, green for
		// the jaw.
		EXPECT_EQ(image.at<cv::Vec3b>(20, 600), cv::Vec3b(0, 127, 255));
		EXPECT_EQ(image.at<cv::Vec3b>(80, 580), cv::Vec3b(0, 255, 0));
		for(const cv::Point &marker : {miniMapPixel(10.0, -20.0, false), miniMapPixel(-10.0, -20.0, false), miniMapPixel(0.0, 20.0, false)}) {
			EXPECT_TRUE(drawnIn(image, marker, WHITE));
		}
		// No grid: a pixel on a would-be grid line keeps the background.
		EXPECT_EQ(image.at<cv::Vec3b>(cvRound(miniMap.y) + 7, (int)miniMap.x + 15), BACKGROUND);
		EXPECT_EQ(image.at<cv::Vec3b>(cvRound(miniMap.y + miniMap.height) - 3, cvRound(miniMap.x) + 3), BACKGROUND);
	}
}

TEST_F(FaceMapperOverlay, HighestDensityAddsTheGridAndTellsTheSidesApart) {
	cv::Mat image = render(5, false);
	EXPECT_TRUE(drawnIn(image, miniMapPixel(10.0, -20.0, false), BLUE));
	EXPECT_TRUE(drawnIn(image, miniMapPixel(-10.0, -20.0, false), RED));
	EXPECT_TRUE(drawnIn(image, miniMapPixel(0.0, 20.0, false), WHITE));
	int left = (int)miniMap.x, top = (int)miniMap.y;
	EXPECT_TRUE(drawnIn(image, cv::Point(left + 15, top + 7), GRID));
	EXPECT_TRUE(drawnIn(image, cv::Point(left + 7, top + 15), GRID));
	// Seven pixels in on both axes falls between grid lines, so it stays background.
	EXPECT_EQ(image.at<cv::Vec3b>(top + 7, left + 7), BACKGROUND);
}

TEST_F(FaceMapperOverlay, MirroringFlipsTheMiniMapAboutItsCentre) {
	cv::Mat image = render(5, true);
	cv::Point leftEyelid = miniMapPixel(10.0, -20.0, true);
	// Mirroring negates head x, so a marker 10 units right of the centre is drawn 10 units left of
	// it.
	EXPECT_EQ(leftEyelid.x, cvRound(center.x - 10.0 * miniMap.width / 200.0));
	EXPECT_TRUE(drawnIn(image, leftEyelid, BLUE));
	EXPECT_TRUE(drawnIn(image, miniMapPixel(-10.0, -20.0, true), RED));
	// The face crosses are mirrored across the whole frame.
	EXPECT_EQ(image.at<cv::Vec3b>(20, 640 - 600), cv::Vec3b(0, 127, 255));
}

} // namespace
