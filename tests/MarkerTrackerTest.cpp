/*
 * Exercises MarkerTracker through a FaceMapperHarness that builds one tracker per marker type and
 * captures the log. The tests cover the global registry of live trackers, construction checks on
 * settings, 2D placement as a landmark mean, and 3D placement by meeting a camera ray with the
 * facial plane. They also cover the per-frame filter that rejects, smooths, holds and unsets
 * points, the lifetime of per-frame records, and the HUD overlay. Each test builds its own
 * harness, and the registry tests rely on every tracker leaving the registry when the harness is
 * destroyed.
 */
#include "FaceMapperTestSupport.h"
#include "FaceTracker.h"
#include "MarkerTracker.h"
#include "Utilities.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Kwimbly;
using namespace KwimblyTest;

namespace {

// One frame's duration at 30 frames per second, used as the end-minus-start span of most test
// frames.
const double THIRTIETH = 0.03333333333333333;
const double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();
const double INFINITE = std::numeric_limits<double>::infinity();

// Registration order: the order in which the face mapper builds its trackers.
const std::vector<MarkerTypeEnum> REGISTRATION_ORDER = {EyelidLeftTop, EyelidRightTop, EyelidLeftBottom, EyelidRightBottom, EyebrowLeftInner, EyebrowRightInner, EyebrowLeftMiddle, EyebrowRightMiddle, EyebrowLeftOuter, EyebrowRightOuter, Jaw, LipsLeftCorner, LipsRightCorner, LipsLeftTop, LipsRightTop, LipsLeftBottom, LipsRightBottom};

// Reads the registry in its stored order, so comparing with REGISTRATION_ORDER checks both
// membership and order.
std::vector<MarkerTypeEnum> registeredTypes() {
	std::vector<MarkerTypeEnum> types;
	for(MarkerTracker *tracker : MarkerTracker::getMarkerTrackers()) {
		types.push_back(tracker->getMarkerType().type);
	}
	return types;
}

// ---------------------------------------------------------------------------
// The registry

TEST(MarkerRegistry, ListsTheFaceMappersTrackersInConstructionOrderWhileTheyLive) {
	// The registry is global, so this holds only if every earlier test's harness has already been
	// destroyed.
	EXPECT_TRUE(MarkerTracker::getMarkerTrackers().empty());
	{
		FaceMapperHarness harness;
		EXPECT_EQ(registeredTypes(), REGISTRATION_ORDER);
		for(MarkerTypeEnum type : REGISTRATION_ORDER) {
			MarkerTracker *tracker = MarkerTracker::getMarkerTrackerForType(MarkerType(type));
			ASSERT_NE(tracker, nullptr) << MarkerType(type).toString();
			EXPECT_EQ(tracker->getMarkerType().type, type);
		}
		EXPECT_EQ(MarkerTracker::getMarkerTrackerForType(MarkerType(NoMarkerAssigned)), nullptr);

		// A second tracker for a type already held must throw, and it must not leave a half-built
		// entry behind; the registry check after the catch confirms that.
		try {
			MarkerTracker second(faceMapperConfig(), MarkerType(Jaw), harness.faceMapper.get());
			FAIL() << "a second Jaw tracker was built";
		} catch(std::invalid_argument &e) {
			EXPECT_STREQ(e.what(), "MarkerType collision trying to construct MarkerTracker");
		}
		EXPECT_EQ(registeredTypes(), REGISTRATION_ORDER);
		// Construction of the first Jaw tracker is logged at DEBUG1, which the harness log
		// captures.
		EXPECT_NE(harness.log().find("DEBUG1: MarkerTracker<Jaw>: MarkerTracker object constructed and ready to go!"), std::string::npos);
	}
	// Leaving the scope destroys the harness and its trackers, which must empty the registry.
	EXPECT_TRUE(MarkerTracker::getMarkerTrackers().empty());

	// Every type is free again once its tracker is gone.
	FaceMapperHarness again;
	EXPECT_EQ(registeredTypes(), REGISTRATION_ORDER);
}

TEST(MarkerRegistry, ATrackerThatFailsToConstructLeavesNoEntry) {
	try {
		// The marker type is checked before the face mapper, because the NULL mapper here never
		// gets reported.
		MarkerTracker noMarker(faceMapperConfig(), MarkerType(), NULL);
		FAIL() << "a tracker without a marker type was built";
	} catch(std::invalid_argument &e) {
		EXPECT_STREQ(e.what(), "MarkerTracker class cannot be assigned NoMarkerAssigned");
	}
	try {
		MarkerTracker noMapper(faceMapperConfig(), MarkerType(Jaw), NULL);
		FAIL() << "a tracker without a face mapper was built";
	} catch(std::invalid_argument &e) {
		EXPECT_STREQ(e.what(), "faceMapper cannot be NULL");
	}
	EXPECT_TRUE(MarkerTracker::getMarkerTrackers().empty());

	// A bad setting fails the first tracker the face mapper builds; the
	// settings are read in table order, so the first bad one is reported.
	struct SettingCase {
		const char *key;
		double value;
		const char *message;
	};
	const std::vector<SettingCase> cases = {
		{"pointSmoothingOverSeconds", 0.0, "pointSmoothingOverSeconds cannot be less than or equal to zero"},
		{"pointSmoothingExponent", -1.0, "pointSmoothingExponent cannot be less than or equal to zero"},
		{"pointMotionLowRejectionThreshold", 0.0, "pointMotionLowRejectionThreshold cannot be less than or equal to zero"},
		{"pointMotionHighRejectionThreshold", -0.5, "pointMotionHighRejectionThreshold cannot be less than or equal to zero"},
		{"markerRejectionResetAfterSeconds", 0.0, "markerRejectionResetAfterSeconds cannot be less than or equal to zero"},
	};
	// Every case also sets markerRejectionResetAfterSeconds to -1, so the expected message proves
	// that the key under test is checked before that one. For the last key, the value 0.0
	// overwrites the -1.
	for(const SettingCase &setting : cases) {
		SCOPED_TRACE(setting.key);
		json settings = markerTrackerSettings();
		// The last key is bad too, unless it is the one under test.
		settings["markerRejectionResetAfterSeconds"] = -1.0;
		settings[setting.key] = setting.value;
		try {
			FaceMapperHarness harness(faceMapperConfig(settings));
			FAIL() << "the face mapper was built";
		} catch(std::invalid_argument &e) {
			EXPECT_STREQ(e.what(), setting.message);
		}
		EXPECT_TRUE(MarkerTracker::getMarkerTrackers().empty());
	}

	// A missing key and a string where a number is expected both surface as json::type_error
	// rather than invalid_argument.
	json missing = markerTrackerSettings();
	missing.erase("pointMotionLowRejectionThreshold");
	EXPECT_THROW(FaceMapperHarness harness(faceMapperConfig(missing)), json::type_error);
	json mistyped = markerTrackerSettings();
	mistyped["pointSmoothingExponent"] = "2";
	EXPECT_THROW(FaceMapperHarness harness(faceMapperConfig(mistyped)), json::type_error);
	EXPECT_TRUE(MarkerTracker::getMarkerTrackers().empty());

	// After all those failures, a harness built from good settings still registers every type.
	FaceMapperHarness working;
	EXPECT_EQ(registeredTypes(), REGISTRATION_ORDER);
}

// ---------------------------------------------------------------------------
// Placement

TEST(MarkerPlacement, EachMarkerIsTheMeanOfItsLandmarks) {
	// Landmark k at (k, k * k): the mean of x and of y pins down which
	// landmarks were taken, and how often each.
	FacialFeatures features;
	// For example, landmarks 43 and 44 average to (43.5, (1849 + 1936) / 2 = 1892.5), the
	// EyelidLeftTop expectation. Landmarks 7, 8 and 9 average to (8, 194 / 3), the Jaw
	// expectation.
	for(int k = 0; k < 68; k++) {
		features.features.push_back(cv::Point2d(k, k * k));
	}
	features.set = true;
	struct MeanCase {
		MarkerTypeEnum type;
		double x, y;
	};
	const std::vector<MeanCase> cases = {
		{EyelidLeftTop, 43.5, 1892.5}, {EyelidLeftBottom, 46.5, 2162.5}, {EyelidRightTop, 37.5, 1406.5}, {EyelidRightBottom, 40.5, 1640.5},
		{EyebrowLeftInner, 22.5, 506.5}, {EyebrowLeftMiddle, 24.0, 576.5}, {EyebrowLeftOuter, 25.5, 650.5},
		{EyebrowRightInner, 20.5, 420.5}, {EyebrowRightMiddle, 19.0, 361.5}, {EyebrowRightOuter, 17.5, 306.5},
		{LipsLeftCorner, 59.0, 3506.0}, {LipsLeftTop, 52.5, 2756.5}, {LipsLeftBottom, 55.5, 3080.5},
		{LipsRightCorner, 54.0, 2952.0}, {LipsRightTop, 49.5, 2450.5}, {LipsRightBottom, 58.5, 3422.5},
		{Jaw, 8.0, 194.0 / 3.0},
	};
	FaceMapperHarness harness;
	for(const MeanCase &mean : cases) {
		SCOPED_TRACE(MarkerType(mean.type).toString());
		MarkerPoint candidate;
		harness.tracker(mean.type)->placeMarkerPoint2d(candidate, features);
		EXPECT_TRUE(candidate.set);
		EXPECT_DOUBLE_EQ(candidate.point.x, mean.x);
		EXPECT_DOUBLE_EQ(candidate.point.y, mean.y);
	}

	// With features unset, placement must leave the candidate untouched: unset and at the origin.
	features.set = false;
	MarkerPoint untouched;
	harness.tracker(Jaw)->placeMarkerPoint2d(untouched, features);
	EXPECT_FALSE(untouched.set);
	EXPECT_EQ(untouched.point, cv::Point2d(0.0, 0.0));
}

struct PoseCase {
	const char *name;
	cv::Matx33d rotation;
	cv::Vec3d translation;
	double depth;
	cv::Point2d imagePoint;
	cv::Point3d expected;
};

// The camera of a 640 x 480 frame, and the facial plane at the given depth
// of the head model, placed the way the face tracker places it.
void placeIn3d(MarkerTracker *tracker, const PoseCase &pose, MarkerPoint &candidate) {
	FacialCameraModel camera;
	camera.cameraMatrix = Utilities::generateCameraMatrix(640.0, cv::Point2d(320.0, 240.0));
	camera.distortionCoefficients = cv::Mat::zeros(4, 1, CV_64F);
	camera.set = true;
	FacialPose facialPose;
	facialPose.rotationMatrixInternal = cv::Mat(pose.rotation);
	facialPose.translationVectorInternal = cv::Mat(pose.translation);
	facialPose.set = true;
	FacialPlane plane;
	// The head pose maps head coordinates to camera coordinates as rotation * p + translation.
	plane.planePoint = pose.rotation * cv::Vec3d(0.0, 0.0, pose.depth) + pose.translation;
	plane.planeNormal = pose.rotation * cv::Vec3d(0.0, 0.0, -1.0);
	candidate.point = pose.imagePoint;
	candidate.set = true;
	tracker->placeMarkerPoint3d(candidate, facialPose, camera, plane);
}

TEST(MarkerPlacement, TheCameraRayMeetsTheFacialPlaneInHeadCoordinates) {
	const cv::Matx33d identity = cv::Matx33d::eye();
	// A quarter turn about the camera's axis: head x points down the image.
	const cv::Matx33d quarterTurn(0.0, -1.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0);
	// Off centre: (384, 208) with focal 640 and centre (320, 240) gives the ray (0.1, -0.05, 1).
	// This meets z = 520 at (52, -26, 520), and subtracting the translation gives (52, -26, 20).
	// Turned case: the plane point is (10, 0, 370), the centre ray meets it at (0, 0, 370), and
	// the transposed rotation applied to (-10, 0, -30) gives (0, 10, -30).
	const std::vector<PoseCase> cases = {
		{"centre of the image", identity, cv::Vec3d(0.0, 0.0, 500.0), 20.0, cv::Point2d(320.0, 240.0), cv::Point3d(0.0, 0.0, 20.0)},
		{"off centre", identity, cv::Vec3d(0.0, 0.0, 500.0), 20.0, cv::Point2d(384.0, 208.0), cv::Point3d(52.0, -26.0, 20.0)},
		{"turned and shifted head", quarterTurn, cv::Vec3d(10.0, 0.0, 400.0), -30.0, cv::Point2d(320.0, 240.0), cv::Point3d(0.0, 10.0, -30.0)},
	};
	FaceMapperHarness harness;
	for(const PoseCase &pose : cases) {
		SCOPED_TRACE(pose.name);
		MarkerPoint candidate;
		placeIn3d(harness.tracker(LipsLeftTop), pose, candidate);
		EXPECT_TRUE(candidate.set);
		// 3D placement must keep the 2D point unchanged and only add point3d.
		EXPECT_EQ(candidate.point, pose.imagePoint);
		EXPECT_NEAR(candidate.point3d.x, pose.expected.x, 1e-9);
		EXPECT_NEAR(candidate.point3d.y, pose.expected.y, 1e-9);
		EXPECT_NEAR(candidate.point3d.z, pose.expected.z, 1e-9);
	}
	// The off-centre result is logged at DEBUG4 with three decimals.
	EXPECT_NE(harness.log().find("DEBUG4: MarkerTracker<LipsLeftTop>: Recovered approximate 3D position: <52.000, -26.000, 20.000>"), std::string::npos);
}

TEST(MarkerPlacement, ARayAlongTheFacialPlaneKeepsTheMarkerAtTheOrigin) {
	FaceMapperHarness harness;
	// A head turned sideways: the plane contains the ray through the image centre.
	const cv::Matx33d sideways(0.0, 0.0, 1.0, 0.0, 1.0, 0.0, -1.0, 0.0, 0.0);
	PoseCase pose = {"sideways", sideways, cv::Vec3d(0.0, 0.0, 500.0), 20.0, cv::Point2d(320.0, 240.0), cv::Point3d()};
	MarkerPoint candidate;
	placeIn3d(harness.tracker(Jaw), pose, candidate);
	EXPECT_TRUE(candidate.set);
	// On failure, point3d keeps its default origin while set stays true from the 2D step.
	EXPECT_EQ(candidate.point3d, cv::Point3d(0.0, 0.0, 0.0));
	EXPECT_NE(harness.log().find("ERROR: MarkerTracker<Jaw>: Failed 3d ray/plane intersection with face plane! No update to 3d marker point."), std::string::npos);
}

// ---------------------------------------------------------------------------
// Rejection, smoothing and holding

struct FilterStep {
	// Each step feeds one candidate whose 3D x is the only coordinate that varies, so the filter's
	// output can be read from x alone.
	int64_t frameNumber;
	double start;
	double duration;
	double x;
	// What the frame's record must hold: unset, or the position and the
	// frame whose 2D point and timestamps it carries.
	bool set;
	// fromFrame is 0 when set is false, and it is then ignored.
	double expectedX;
	int64_t fromFrame;
};

struct FilterCase {
	const char *name;
	json settings;
	std::vector<FilterStep> steps;
	std::vector<std::string> logLines;
};

TEST(MarkerFiltering, RejectsSmoothsAndHoldsAsTheSettingsSay) {
	// Case 1: 0.25 * 0 + 0.75 * 4 = 3, then 0.25 * 4 + 0.75 * 8 = 7. Case 2: frame 2 holds frame
	// 1's point, and frame 3's 1.0 is the mean of the raw 0.75 and 1.25. Case 4: the log's 0.38 is
	// the 0.375 seconds since frame 1's point at 10.0, which exceeds the 0.25-second reset.
	const std::vector<FilterCase> cases = {
		{"power-curve weights over the window", markerTrackerSettings(1.0, 2.0, 0.01, 10.0, 0.5),
			{{1, 9.5, THIRTIETH, 0.0, true, 0.0, 1},
				// Weights 0.25 and 0.75.
				{2, 10.0, THIRTIETH, 4.0, true, 3.0, 2},
				// The entry at 9.5 has left the window.
				{3, 10.5, THIRTIETH, 8.0, true, 7.0, 3}},
			{}},
		{"a small change holds the last point, whose raw position still counts", markerTrackerSettings(1.0, 1.0, 0.5, 100.0, 0.5),
			{{1, 10.0, THIRTIETH, 0.0, true, 0.0, 1},
				{2, 10.5, THIRTIETH, 0.75, true, 0.0, 1},
				{3, 11.0, THIRTIETH, 1.25, true, 1.0, 3}},
			{}},
		{"rejections unset the marker after the reset time; the buffer outlives it", markerTrackerSettings(1.0, 1.0, 0.001, 0.5, 0.25),
			{{1, 10.0, THIRTIETH, 0.0, true, 0.0, 1},
				{2, 10.125, THIRTIETH, 5.0, true, 0.0, 1},
				{3, 10.25, THIRTIETH, 5.0, false, 0.0, 0},
				{4, 10.375, THIRTIETH, 5.0, true, 1.875, 4}},
			{"INFO: MarkerTracker<Jaw>: Dropping marker position due to high motion (5.00)!",
				"NOTICE: MarkerTracker<Jaw>: Marker position has come back bad consistantly for 0.25 seconds! Unsetting the marker completely."}},
		{"held frames do not renew the last point, so one jump after a long hold unsets", markerTrackerSettings(1.0, 1.0, 1.0, 2.0, 0.25),
			{{1, 10.0, THIRTIETH, 0.0, true, 0.0, 1},
				{2, 10.125, THIRTIETH, 0.25, true, 0.0, 1},
				{3, 10.25, THIRTIETH, 0.25, true, 0.0, 1},
				{4, 10.375, THIRTIETH, 5.0, false, 0.0, 0}},
			{"Marker position has come back bad consistantly for 0.38 seconds!"}},
		{"a frame without duration rejects any motion and holds nothing", markerTrackerSettings(1.0, 1.0, 0.01, 10.0, 5.0),
			{{1, 1.0, THIRTIETH, 0.0, true, 0.0, 1},
				{2, 2.0, 0.0, 0.001, true, 0.0, 1},
				{3, 3.0, 0.0, 0.0, true, 0.0, 3}},
			{"Dropping marker position due to high motion (0.00)!"}},
		{"a jump of exactly the high threshold passes", markerTrackerSettings(1.0, 1.0, 0.01, 0.5, 5.0),
			{{1, -0.5, THIRTIETH, 0.0, true, 0.0, 1},
				{2, 0.0, THIRTIETH, 0.5, true, 0.25, 2}},
			{}},
		{"a jump just above the high threshold is rejected", markerTrackerSettings(1.0, 1.0, 0.01, 0.5, 5.0),
			{{1, -0.5, THIRTIETH, 0.0, true, 0.0, 1},
				{2, 0.0, THIRTIETH, std::nextafter(0.5, 1.0), true, 0.0, 1}},
			{"Dropping marker position due to high motion (0.50)!"}},
		{"non-finite positions are rejected and never reach the average", markerTrackerSettings(1.0, 1.0, 0.01, 10.0, 0.5),
			{{1, 10.0, THIRTIETH, NOT_A_NUMBER, false, 0.0, 0},
				{2, 10.125, THIRTIETH, 2.0, true, 2.0, 2},
				{3, 10.25, THIRTIETH, NOT_A_NUMBER, true, 2.0, 2},
				{4, 10.375, THIRTIETH, INFINITE, true, 2.0, 2},
				{5, 10.5, THIRTIETH, 3.0, true, 2.375, 5}},
			{"INFO: MarkerTracker<Jaw>: Dropping marker position that is not finite!"}},
		{"frames out of order are named but still filtered", markerTrackerSettings(1.0, 1.0, 0.01, 10.0, 0.5),
			{{5, 10.0, THIRTIETH, 0.0, true, 0.0, 5},
				{4, 10.5, THIRTIETH, 1.0, true, 0.5, 4}},
			{"CRITICAL: MarkerTracker<Jaw>: MarkerTracker is being fed frames out of order! This will wreak havoc with smoothing code."}},
	};

	// Each case gets a fresh harness with its own settings, so no filter state carries over
	// between cases.
	for(const FilterCase &filterCase : cases) {
		SCOPED_TRACE(filterCase.name);
		FaceMapperHarness harness(faceMapperConfig(filterCase.settings));
		MarkerTracker *tracker = harness.tracker(Jaw);
		std::map<int64_t, FrameTimestamps> timestamps;
		for(const FilterStep &step : filterCase.steps) {
			SCOPED_TRACE("frame " + std::to_string(step.frameNumber));
			FrameTimestamps frame = {step.start, step.start + step.duration, step.frameNumber};
			timestamps[step.frameNumber] = frame;
			tracker->handleFrameNew(step.frameNumber);
			MarkerPoint candidate;
			// The 2D point encodes its frame number as (n, 10n), so a held record can be traced to
			// the frame whose point it carries.
			candidate.point = cv::Point2d((double)step.frameNumber, 10.0 * step.frameNumber);
			candidate.point3d = cv::Point3d(step.x, 0.0, 0.0);
			candidate.set = true;
			// The candidate is filtered under the same frame number that handleFrameNew just
			// opened.
			tracker->filterMarkerPoint(step.frameNumber, candidate, frame);

			MarkerPoint record = tracker->getMarkerPoint(step.frameNumber);
			// ASSERT stops the case at the first wrong set flag, since the later steps depend on
			// the earlier ones.
			ASSERT_EQ(record.set, step.set);
			if(!step.set) {
				continue;
			}
			// A held record must copy all of the source frame's timestamps, not only its position.
			const FrameTimestamps &from = timestamps[step.fromFrame];
			EXPECT_DOUBLE_EQ(record.point3d.x, step.expectedX);
			EXPECT_EQ(record.point3d.y, 0.0);
			EXPECT_EQ(record.point3d.z, 0.0);
			EXPECT_EQ(record.point, cv::Point2d((double)step.fromFrame, 10.0 * step.fromFrame));
			EXPECT_EQ(record.timestamps.frameNumber, from.frameNumber);
			EXPECT_EQ(record.timestamps.startTimestamp, from.startTimestamp);
			EXPECT_EQ(record.timestamps.estimatedEndTimestamp, from.estimatedEndTimestamp);
		}
		std::string log = harness.log();
		for(const std::string &line : filterCase.logLines) {
			// Log lines are matched as substrings, so a case may give only the part it cares
			// about, such as the logged motion value.
			EXPECT_NE(log.find(line), std::string::npos) << line;
		}
	}
}

TEST(MarkerFiltering, AnUnsetCandidateIsStoredAndLeavesTheFilterAlone) {
	// The high threshold here is 0.5 and the reset is 0.25 seconds.
	FaceMapperHarness harness(faceMapperConfig(markerTrackerSettings(1.0, 1.0, 0.01, 0.5, 0.25)));
	MarkerTracker *tracker = harness.tracker(EyelidLeftTop);
	MarkerPoint accepted;
	accepted.point3d = cv::Point3d(1.0, 2.0, 3.0);
	accepted.set = true;
	// Frame 1 is filtered without handleFrameNew, and the record is still created.
	tracker->filterMarkerPoint(1, accepted, FrameTimestamps{10.0, 10.0 + THIRTIETH, 1});

	// Long without landmarks: neither a rejection nor a reset.
	tracker->filterMarkerPoint(2, MarkerPoint(), FrameTimestamps{12.0, 12.0 + THIRTIETH, 2});
	EXPECT_FALSE(tracker->getMarkerPoint(2).set);

	MarkerPoint near = accepted;
	near.point3d = cv::Point3d(1.25, 2.0, 3.0);
	// The move of 0.25 stays under the high threshold. Frame 1's entry at 10.0 is more than a
	// second older than 12.5, so 1.25 is reported alone and not averaged.
	tracker->filterMarkerPoint(3, near, FrameTimestamps{12.5, 12.5 + THIRTIETH, 3});
	MarkerPoint record = tracker->getMarkerPoint(3);
	ASSERT_TRUE(record.set);
	EXPECT_EQ(record.timestamps.frameNumber, 3);
	EXPECT_DOUBLE_EQ(record.point3d.x, 1.25);
	// No rejection message may appear at all, which confirms that the unset candidate did not go
	// through the rejection path.
	EXPECT_EQ(harness.log().find("Dropping marker position"), std::string::npos);
}

TEST(MarkerFiltering, RecordsLiveFromNewToGone) {
	FaceMapperHarness harness;
	MarkerTracker *tracker = harness.tracker(LipsRightBottom);
	// Asking for a frame that was never opened returns an unset point rather than failing.
	EXPECT_FALSE(tracker->getMarkerPoint(7).set);
	tracker->handleFrameNew(7);
	EXPECT_FALSE(tracker->getMarkerPoint(7).set);
	MarkerPoint candidate;
	candidate.point = cv::Point2d(3.0, 4.0);
	candidate.set = true;
	// This candidate has only a 2D point; its point3d stays at the origin.
	tracker->filterMarkerPoint(7, candidate, FrameTimestamps{1.0, 1.0 + THIRTIETH, 7});
	EXPECT_TRUE(tracker->getMarkerPoint(7).set);
	// handleFrameGone discards the record, so later lookups see an unset point again.
	tracker->handleFrameGone(7);
	EXPECT_FALSE(tracker->getMarkerPoint(7).set);
}

// ---------------------------------------------------------------------------
// Overlay

TEST(MarkerOverlay, DrawsASetMarkerInItsColourWhereverDensityAllows) {
	FaceMapperHarness harness;
	MarkerTracker *jaw = harness.tracker(Jaw);
	MarkerTracker *lips = harness.tracker(LipsLeftBottom);
	MarkerPoint point;
	point.point = cv::Point2d(100.0, 50.0);
	point.set = true;
	// Both trackers are fed frame 1 without handleFrameNew. Only the lips tracker opens frame 2,
	// and it gets no point there.
	jaw->filterMarkerPoint(1, point, FrameTimestamps{0.0, THIRTIETH, 1});
	point.point = cv::Point2d(300.0, 200.0);
	lips->filterMarkerPoint(1, point, FrameTimestamps{0.0, THIRTIETH, 1});
	lips->handleFrameNew(2);

	struct OverlayCase {
		int density;
		bool mirror;
		int jawX;
		int lipsX;
	};
	// Density 0 must draw nothing. Mirroring reflects x across the 640-pixel width: 640 - 100 =
	// 540 and 640 - 300 = 340. The -1 entries mark the case where nothing is drawn.
	for(const OverlayCase &overlay : std::vector<OverlayCase>{{0, false, -1, -1}, {1, false, 100, 300}, {5, false, 100, 300}, {3, true, 540, 340}}) {
		SCOPED_TRACE("density " + std::to_string(overlay.density) + (overlay.mirror ? ", mirrored" : ""));
		cv::Mat image(480, 640, CV_8UC3, cv::Scalar::all(0));
		jaw->renderPreviewHUD(image, 1, overlay.density, overlay.mirror);
		lips->renderPreviewHUD(image, 1, overlay.density, overlay.mirror);
		// Frame 2 has a record but no point, so drawing it must add nothing.
		lips->renderPreviewHUD(image, 2, overlay.density, overlay.mirror);
		if(overlay.jawX < 0) {
			EXPECT_EQ(cv::countNonZero(image.reshape(1)), 0);
			continue;
		}
		// Pixels are BGR: Jaw is drawn in pure green and LipsLeftBottom in (127, 127, 255). Each
		// cross reaches at least 8 pixels from its centre.
		EXPECT_EQ(image.at<cv::Vec3b>(50, overlay.jawX), cv::Vec3b(0, 255, 0));
		EXPECT_EQ(image.at<cv::Vec3b>(50 - 8, overlay.jawX), cv::Vec3b(0, 255, 0));
		EXPECT_EQ(image.at<cv::Vec3b>(200, overlay.lipsX), cv::Vec3b(127, 127, 255));
		EXPECT_EQ(image.at<cv::Vec3b>(200, overlay.lipsX + 8), cv::Vec3b(127, 127, 255));
		// Nothing but the two crosses, and nothing for the frame without a point.
		cv::Mat drawn;
		cv::cvtColor(image, drawn, cv::COLOR_BGR2GRAY);
		// A 25 x 25 box around each centre is cleared. Any remaining nonzero pixel means something
		// was drawn outside the two crosses.
		cv::Rect jawArea(overlay.jawX - 12, 50 - 12, 25, 25), lipsArea(overlay.lipsX - 12, 200 - 12, 25, 25);
		drawn(jawArea).setTo(0);
		drawn(lipsArea).setTo(0);
		EXPECT_EQ(cv::countNonZero(drawn), 0);
	}
}

} // namespace
