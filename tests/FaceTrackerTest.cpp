/*
 * Tests a face tracker's configuration checks, its handling of landmark points, the pose filter it
 * runs between frames, its camera model, its depth slices and the life of its per-frame records.
 * The free helpers turn rotation vectors into matrices and read 3x1 results. The
 * FaceTrackerWithComponents fixture relaxes the filter rules in SetUp so that each case can turn
 * on only the rules it tests. start() must run after any config edits and before tracker() or
 * syntheticHead() are used, because it rebuilds the components and the camera model.
 * syntheticHead() projects the installed head model with the tracker's own camera. poseAt() then
 * passes that record through the pose step and the plane-normal step as a new frame.
 */
#include "FaceTrackingTestSupport.h"
#include "FrameStoreTestSupport.h"

#include <dlib/image_processing/shape_predictor.h>

#include <gtest/gtest.h>
#include <cmath>
#include <functional>
#include <opencv2/calib3d.hpp>
#include <regex>
#include <stdexcept>

using namespace Kwimbly;
using KwimblyTest::faceTrackingConfig;
using KwimblyTest::FaceTrackingComponents;

namespace {

// Returns what() of any std::exception the action throws, or a fixed marker when nothing is
// thrown. EXPECT_EQ can then compare messages directly, and a missing throw shows up as a readable
// mismatch. An exception that does not derive from std::exception is not caught here.
std::string thrownMessage(const std::function<void()> &action) {
	try {
		action();
	} catch(std::exception &e) {
		return e.what();
	}
	return "(nothing thrown)";
}

// Turns an axis-times-angle rotation vector, in radians, into a 3x3 rotation matrix.
cv::Mat rodrigues(cv::Vec3d rotationVector) {
	cv::Mat matrix;
	cv::Rodrigues(rotationVector, matrix);
	return matrix;
}

// Requires a CV_64F matrix with at least three elements and reads the first three as x, y, z.
cv::Vec3d column(const cv::Mat &vector) {
	return cv::Vec3d(vector.at<double>(0), vector.at<double>(1), vector.at<double>(2));
}

// Converts degrees to radians: 180 gives pi.
double degrees(double value) {
	return value * CV_PI / 180.0;
}

// Where a head-model point lies in the camera under a rotation and translation.
cv::Vec3d placed(const cv::Mat &rotation, const cv::Mat &translation, cv::Vec3d point) {
	// Computes R·p + t. For example, the identity rotation with t = (0, 0, 500) places the point
	// (0, 110, 10) at (0, 110, 510).
	return column(rotation * cv::Mat(point) + translation);
}

} // namespace

TEST(FaceTrackerTest, RefusesNonPositiveSettingsMissingModelsAndMissingComponents) {
	json config = faceTrackingConfig();
	Status status(false);
	FrameServer frameServer(config, &status, false);
	SDLDriver *sdlDriver = KwimblyTest::unusedSDLDriver();
	// Not constructed: the tracker only keeps the pointer until it runs.
	FaceDetector *faceDetector = reinterpret_cast<FaceDetector *>(sdlDriver);
	// Nine keys, each tried at zero and at -1, give eighteen constructions. The expected message
	// is built from the key name, so the check covers each key's own test and not only the first
	// one to fail.
	for(const char *key : {"poseSmoothingOverSeconds", "poseSmoothingExponent", "poseRotationLowRejectionThreshold", "poseTranslationLowRejectionThreshold", "poseRotationLowRejectionThresholdInternal", "poseTranslationLowRejectionThresholdInternal", "poseRotationHighRejectionThreshold", "poseTranslationHighRejectionThreshold", "poseRejectionResetAfterSeconds"}) {
		for(double value : {0.0, -1.0}) {
			// Each case starts from a fresh copy, so only one key is broken at a time.
			json broken = config;
			broken["Kwimbly"]["FaceTracker"][key] = value;
			EXPECT_EQ(thrownMessage([&]() { FaceTracker tracker(broken, &status, sdlDriver, &frameServer, faceDetector); }), std::string(key) + " cannot be less than or equal to zero.");
		}
	}
	json missingModel = config;
	// The message is prefixed with the JSON pointer of the offending key.
	missingModel["Kwimbly"]["FaceTracker"]["dlibFaceLandmarks"] = "no-such-landmarks.dat";
	EXPECT_EQ(thrownMessage([&]() { FaceTracker tracker(missingModel, &status, sdlDriver, &frameServer, faceDetector); }), "(/Kwimbly/FaceTracker/dlibFaceLandmarks) File or directory does not exist: \"no-such-landmarks.dat\"");
	json badVertex = config;
	// A two-element array is refused with the same message that a missing key produces below.
	badVertex["Kwimbly"]["FaceTracker"]["solvePnPVertices"]["vertexMenton"] = json::array({0, 1});
	EXPECT_EQ(thrownMessage([&]() { FaceTracker tracker(badVertex, &status, sdlDriver, &frameServer, faceDetector); }), "(/Kwimbly/FaceTracker/solvePnPVertices/vertexMenton) jsonArray must be an array with three numbers");
	json missingVertex = config;
	missingVertex["Kwimbly"]["FaceTracker"]["solvePnPVertices"].erase("vertexNoseTip");
	EXPECT_EQ(thrownMessage([&]() { FaceTracker tracker(missingVertex, &status, sdlDriver, &frameServer, faceDetector); }), "(/Kwimbly/FaceTracker/solvePnPVertices/vertexNoseTip) jsonArray must be an array with three numbers");

	// The pose solver needs the vertices to span a plane at least; coordinates
	// of absurd size overflow its arithmetic.
	const std::string degenerate = "(/Kwimbly/FaceTracker/solvePnPVertices) The vertices all lie on one line (or in one point); the head pose cannot be solved from them.";
	// The bound is inclusive: the kilometre case below uses exactly 1e6 and passes.
	const std::string outOfRange = "(/Kwimbly/FaceTracker/solvePnPVertices/vertexNoseTip) Vertex coordinates must be finite numbers of at most 1000000 millimetres either way.";
	struct VertexCase {
		std::string name;
		std::function<json(int index, json vertex)> vertex;
		std::string error;
	};
	// Each case maps the vertex index and its current value to a new value for all eight vertices,
	// in the order of the loop below. Index 5 is vertexNoseTip, which is why the out-of-range
	// message names it. In "on one line", index 0 gives (0, -20, 30) and index 1 gives (10, -15,
	// 28), both on the same line. "Two points" alternates between the origin and (10, 20, 30).
	// Flattening every z to zero is accepted, because a plane is enough.
	const std::vector<VertexCase> vertexCases = {
		{"all in one point", [](int, json) { return json{5, 5, 5}; }, degenerate},
		{"on one line", [](int i, json) { return json{10 * i, 5 * i - 20, 30 - 2 * i}; }, degenerate},
		{"two points", [](int i, json) { return i % 2 ? json{0, 0, 0} : json{10, 20, 30}; }, degenerate},
		{"a coordinate of 1e300", [](int i, json vertex) { return i == 5 ? json{0, 1e300, 0} : vertex; }, outOfRange},
		{"an infinite coordinate", [](int i, json vertex) { return i == 5 ? json{0, 0, INFINITY} : vertex; }, outOfRange},
		{"all in one plane", [](int, json vertex) { return json{vertex[0], vertex[1], 0}; }, ""},
		{"a coordinate of a kilometre", [](int i, json vertex) { return i == 5 ? json{0, 1e6, 0} : vertex; }, ""},
	};
	// Without a later key, vertices that pass stop construction right after
	// their check, before any worker starts.
	const std::string passed = "[json.exception.type_error.302] (/Kwimbly/FaceTracker/depthSlices/H) type must be number, but is null";
	for(const VertexCase &c : vertexCases) {
		json edited = config;
		// The slice is removed so that vertices which pass end construction at a known point
		// instead of starting workers.
		edited["Kwimbly"]["FaceTracker"]["depthSlices"].erase("H");
		int index = 0;
		for(const char *key : {"vertexNoseSellion", "vertexEyeRightOuterCorner", "vertexEyeLeftOuterCorner", "vertexRightEar", "vertexLeftEar", "vertexNoseTip", "vertexStommion", "vertexMenton"}) {
			json &vertex = edited["Kwimbly"]["FaceTracker"]["solvePnPVertices"][key];
			// The assignment writes through the reference into edited, and index advances once per
			// vertex.
			vertex = c.vertex(index++, vertex);
		}
		// The case name is streamed so that a failure says which vertex set went wrong.
		EXPECT_EQ(thrownMessage([&]() { FaceTracker tracker(edited, &status, sdlDriver, &frameServer, faceDetector); }), c.error.empty() ? passed : c.error) << c.name;
	}
	json missingSlice = config;
	missingSlice["Kwimbly"]["FaceTracker"]["depthSlices"].erase("H");
	// The same missing slice also fails on the unedited vertices; only the exception type is
	// checked here.
	EXPECT_THROW(FaceTracker(missingSlice, &status, sdlDriver, &frameServer, faceDetector), json::exception);

	// Each pointer argument is checked separately, with a message naming it.
	EXPECT_EQ(thrownMessage([&]() { FaceTracker tracker(config, NULL, sdlDriver, &frameServer, faceDetector); }), "status cannot be NULL");
	EXPECT_EQ(thrownMessage([&]() { FaceTracker tracker(config, &status, NULL, &frameServer, faceDetector); }), "sdlDriver cannot be NULL");
	EXPECT_EQ(thrownMessage([&]() { FaceTracker tracker(config, &status, sdlDriver, NULL, faceDetector); }), "frameServer cannot be NULL");
	EXPECT_EQ(thrownMessage([&]() { FaceTracker tracker(config, &status, sdlDriver, &frameServer, NULL); }), "faceDetector cannot be NULL");
	// Both tests that build their own FrameServer call these two, in this order, before it leaves
	// scope.
	frameServer.setDraining();
	frameServer.stopHerderNow();
}

// The stommion reads parts 62 and 66: another landmark layout would be read
// out of bounds. The model is read at construction, before any worker starts.
TEST(FaceTrackerTest, RefusesALandmarkModelWithoutSixtyEightParts) {
	KwimblyTest::Watchdog watchdog(60);
	KwimblyTest::TemporaryDirectory directory;
	std::string model = directory.file("no-parts.dat");
	// A default-constructed predictor is serialized, so the file exists and loads but reports 0
	// parts.
	dlib::shape_predictor withoutParts;
	dlib::serialize(model) << withoutParts;
	json config = faceTrackingConfig();
	config["Kwimbly"]["FaceTracker"]["dlibFaceLandmarks"] = model;
	Status status(false);
	FrameServer frameServer(config, &status, false);
	// Capture at DEBUG1 so that any worker start message would be logged; the check below relies
	// on that.
	KwimblyTest::LogCapture log(LOG_SEVERITY_DEBUG1);
	// Not constructed: the tracker only keeps the pointer until it runs.
	FaceDetector *faceDetector = reinterpret_cast<FaceDetector *>(KwimblyTest::unusedSDLDriver());
	EXPECT_EQ(thrownMessage([&]() { FaceTracker tracker(config, &status, KwimblyTest::unusedSDLDriver(), &frameServer, faceDetector); }), "(/Kwimbly/FaceTracker/dlibFaceLandmarks) The landmark model \"" + model + "\" predicts 0 parts; the tracker needs the 68-point layout.");
	EXPECT_FALSE(KwimblyTest::contains(log.contents(), "FaceTracker.Predictor")) << "no worker started";
	frameServer.setDraining();
	frameServer.stopHerderNow();
}

// Gives each case a tracker built from its own edited config, with the pose filter loosened so
// that only the rules under test act.
class FaceTrackerWithComponents : public ::testing::Test {
protected:
	void SetUp() override {
		config = faceTrackingConfig();
		json &tracker = config["Kwimbly"]["FaceTracker"];
		// Each case turns on the filter rules it is about.
		tracker["poseSmoothingOverSeconds"] = 1e-6;
		tracker["poseSmoothingExponent"] = 1.0;
		// Near-zero dead bands let any change through, both for the published pose and for the
		// internal pose.
		for(const char *key : {"poseRotationLowRejectionThreshold", "poseTranslationLowRejectionThreshold", "poseRotationLowRejectionThresholdInternal", "poseTranslationLowRejectionThresholdInternal"}) {
			tracker[key] = 1e-9;
		}
		// High-rejection limits this large drop no frame for moving too fast.
		tracker["poseRotationHighRejectionThreshold"] = 1000.0;
		tracker["poseTranslationHighRejectionThreshold"] = 1000.0;
		tracker["poseRejectionResetAfterSeconds"] = 1.0;
	}
	// Replaces any earlier components, so a case can edit config and call start() again. The
	// camera model is built from a 640x480 frame here.
	void start() {
		components.reset(new FaceTrackingComponents(config));
		tracker()->initializeFacialCameraModel(cv::Mat(480, 640, CV_8UC3));
	}
	// Dereferences components, so start() must have run first.
	FaceTracker *tracker() { return components->faceTracker.get(); }

	// The eight point pairs of the installed head model, in the order the
	// landmark stage appends them, with the given image points.
	FaceTrackerWorkingFrame headWithImagePoints(std::vector<cv::Point2d> imagePoints) {
		json &vertices = config["Kwimbly"]["FaceTracker"]["solvePnPVertices"];
		// Frame number 0, the given image points, no model points yet, features unset,
		// solvePnPPointsSet true and an unset pose.
		FaceTrackerWorkingFrame record{0, imagePoints, {}, FacialFeatures{{}, false}, true, FacialPose{cv::Mat(), cv::Mat(), cv::Mat(), cv::Mat(), cv::Vec3d(0, 0, 0), 0.0, false}};
		// This order must match the order in which storeFacialFeatures appends pairs, which is
		// checked in the landmark test below.
		for(const char *name : {"vertexRightEar", "vertexMenton", "vertexLeftEar", "vertexNoseSellion", "vertexNoseTip", "vertexEyeRightOuterCorner", "vertexEyeLeftOuterCorner", "vertexStommion"}) {
			record.solvePnPModelPoints.push_back(Utilities::point3dFromJSONArray(vertices[name]));
		}
		return record;
	}

	// A synthetic head seen by the tracker's camera (640x480 unless a case
	// builds another), turned by the solver's rotation vector and moved by a
	// translation.
	FaceTrackerWorkingFrame syntheticHead(cv::Vec3d rotationVector, cv::Vec3d translation) {
		// The image points start empty and projectPoints fills them with the tracker's own camera,
		// so the solver sees noise-free points for the exact pose.
		FaceTrackerWorkingFrame record = headWithImagePoints({});
		FacialCameraModel camera = tracker()->getFacialCameraModel();
		cv::projectPoints(record.solvePnPModelPoints, rotationVector, translation, camera.cameraMatrix, camera.distortionCoefficients, record.solvePnPImagePoints);
		return record;
	}

	// Runs one frame through the pose filter and the plane normal.
	FacialPose poseAt(double startSeconds, FaceTrackerWorkingFrame record, double frameSeconds = 1.0 / 30.0) {
		// The frame spans startSeconds to startSeconds + frameSeconds, and the frame duration
		// scales the speed limit. Each call takes the next frame number, so every call is a new
		// frame to the tracker.
		WorkingFrame workingFrame;
		workingFrame.frameTimestamps = FrameTimestamps{startSeconds, startSeconds + frameSeconds, ++frameNumber};
		record.frameNumber = frameNumber;
		// The pose is computed before the plane normal, which is taken from it.
		tracker()->calculateFacialPose(&workingFrame, &record);
		tracker()->calculateFacialPlaneNormal(&workingFrame, &record);
		return record.facialPose;
	}

	// A head with zero rotation, moved only by the translation.
	FacialPose frontalPoseAt(double startSeconds, cv::Vec3d translation) {
		return poseAt(startSeconds, syntheticHead(cv::Vec3d(0, 0, 0), translation));
	}

	json config;
	std::unique_ptr<FaceTrackingComponents> components;
	// Keeps counting across start() calls; each rebuilt tracker just sees larger frame numbers.
	int64_t frameNumber = 0;
};

TEST_F(FaceTrackerWithComponents, LandmarksAreInFullFramePixelsWithEightPointPairsAndTheStommion) {
	start();
	std::vector<cv::Point2l> parts(68);
	for(int i = 0; i < 68; i++) {
		// Part i is at (100 + i, 40 + 2i), so every expected point can be traced back to its part
		// index.
		parts[i] = cv::Point2l(100 + i, 40 + 2 * i);
	}
	// Parts 62 and 66 are moved aside so that the stommion's point is visibly derived from them: x
	// is 30, shared by both, and the y expected below, 62, lies between 60 and 66.
	parts[62] = cv::Point2l(30, 60);
	parts[66] = cv::Point2l(30, 66);
	FaceTrackerWorkingFrame record{7, {}, {}, FacialFeatures{{}, false}, false, FacialPose()};
	// A scale of 1.0 means the parts are already in full-frame pixels.
	tracker()->storeFacialFeatures(parts, 1.0, &record);
	ASSERT_TRUE(record.solvePnPPointsSet);
	ASSERT_TRUE(record.facialFeatures.set);
	ASSERT_EQ(record.facialFeatures.features.size(), 68u);
	ASSERT_EQ(record.solvePnPImagePoints.size(), 8u);
	json &vertices = config["Kwimbly"]["FaceTracker"]["solvePnPVertices"];
	// These are the part indices behind the first seven pairs. For example, part 27, the sellion,
	// gives (127, 94).
	int landmarks[] = {0, 8, 16, 27, 30, 36, 45};
	const char *names[] = {"vertexRightEar", "vertexMenton", "vertexLeftEar", "vertexNoseSellion", "vertexNoseTip", "vertexEyeRightOuterCorner", "vertexEyeLeftOuterCorner", "vertexStommion"};
	for(int i = 0; i < 8; i++) {
		EXPECT_EQ(record.solvePnPModelPoints[i], Utilities::point3dFromJSONArray(vertices[names[i]])) << names[i];
		if(i < 7) {
			EXPECT_EQ(record.solvePnPImagePoints[i], cv::Point2d(100 + landmarks[i], 40 + 2 * landmarks[i])) << names[i];
		}
	}
	EXPECT_EQ(record.solvePnPImagePoints[7], cv::Point2d(30, 62));

	// Predicted on the half-sized detection image.
	tracker()->storeFacialFeatures(parts, 0.5, &record);
	EXPECT_EQ(record.facialFeatures.features[0], cv::Point2d(200, 80));
	EXPECT_EQ(record.solvePnPImagePoints.size(), 8u) << "a second prediction replaces the first";

	// A part that is not present ends the landmarks there.
	parts[20] = cv::Point2l(0x7FFFFFFF, 0x7FFFFFFF);
	FaceTrackerWorkingFrame partial{8, {}, {}, FacialFeatures{{}, false}, false, FacialPose()};
	tracker()->storeFacialFeatures(parts, 1.0, &partial);
	EXPECT_FALSE(partial.solvePnPPointsSet);
	EXPECT_FALSE(partial.facialFeatures.set);
	EXPECT_EQ(partial.solvePnPImagePoints.size(), 3u);
	// Parts 0 to 19 are stored and part 21 is left at zero. Only the pairs taken from parts 0, 8
	// and 16 come before the gap, so 3 image points remain and neither flag is set.
	EXPECT_EQ(partial.facialFeatures.features[19], cv::Point2d(119, 78));
	EXPECT_EQ(partial.facialFeatures.features[21], cv::Point2d(0, 0));

	// All four corners are rounded down here: the right side 10.9 + 100.5 = 111.4 gives 111, and
	// the bottom side 20.2 + 50.5 = 70.7 gives 70.
	FaceBoxCorners corners = FaceTracker::landmarkSearchRectangle(cv::Rect2d(10.9, 20.2, 100.5, 50.5));
	EXPECT_EQ(corners.left, 10);
	EXPECT_EQ(corners.top, 20);
	EXPECT_EQ(corners.right, 111);
	EXPECT_EQ(corners.bottom, 70);
}

// Landmarks are found again in a box placed on the ones found before: as
// wide as they are, as tall as they are, and raised by 7% of that height.
TEST(FaceTrackerTest, SecondLandmarkSearchBoxSitsOnTheFirstLandmarks) {
	// The other parts sit at (150, 100), inside the extremes set below.
	std::vector<cv::Point2l> face(68, cv::Point2l(150, 100));
	face[0] = cv::Point2l(100, 60);
	face[8] = cv::Point2l(152, 150);
	face[16] = cv::Point2l(200, 62);
	// The extremes are x 100 to 200 (parts 0 and 16) and y 50 to 150 (parts 19 and 8), giving a
	// 100 by 100 box. Raising it by 7 gives top 43 and bottom 143.
	face[19] = cv::Point2l(120, 50);
	std::vector<cv::Point2l> missingPart = face;
	missingPart[30] = cv::Point2l(0x7FFFFFFF, 0x7FFFFFFF);
	struct Case {
		const char *name;
		std::vector<cv::Point2l> parts;
		bool refined;
		FaceBoxCorners expected;
	};
	std::vector<Case> cases = {
		{"a face", face, true, {100, 43, 200, 143}},
		{"a missing part", missingPart, false, {}},
		{"parts on one spot", std::vector<cv::Point2l>(68, cv::Point2l(10, 10)), false, {}},
		{"no parts", {}, false, {}},
	};
	for(const Case &c : cases) {
		// Preset to -1 so that a refined result visibly overwrites all four corners; the corners
		// are only compared when the call reports success.
		FaceBoxCorners corners{-1, -1, -1, -1};
		ASSERT_EQ(FaceTracker::refinedLandmarkSearchRectangle(c.parts, &corners), c.refined) << c.name;
		if(c.refined) {
			EXPECT_EQ(corners.left, c.expected.left) << c.name;
			EXPECT_EQ(corners.top, c.expected.top) << c.name;
			EXPECT_EQ(corners.right, c.expected.right) << c.name;
			EXPECT_EQ(corners.bottom, c.expected.bottom) << c.name;
		}
	}
}

// Landmarks are searched for again while the box they ask for moves by more
// than 2% of its height.
TEST(FaceTrackerTest, LandmarkSearchSettlesWhenTheBoxMovesByLittle) {
	const FaceBoxCorners searched{100, 100, 200, 200};
	struct Case {
		const char *name;
		FaceBoxCorners next;
		bool settled;
	};
	// With a height of 100, 2% is 2 pixels, and the limit is inclusive: every side moving by 2
	// settles, while the top moving by 3 does not.
	std::vector<Case> cases = {
		{"the same box", {100, 100, 200, 200}, true},
		{"every side 2 pixels", {98, 102, 202, 198}, true},
		{"the top 3 pixels", {100, 97, 200, 200}, false},
		{"a tenth lower", {100, 110, 200, 210}, false},
	};
	for(const Case &c : cases) {
		EXPECT_EQ(FaceTracker::landmarkSearchSettled(searched, c.next), c.settled) << c.name;
	}
}

// The published rotation negates the x and y parts of the solver's rotation vector, so (0.1, 0.2,
// 0.3) becomes (-0.1, -0.2, 0.3). Both translations and the internal rotation are the solver's
// own.
TEST_F(FaceTrackerWithComponents, PublishedRotationMirrorsTheXAndYTurnsWhileTheInternalOnePlacesTheHead) {
	start();
	FacialPose pose = poseAt(1.0, syntheticHead(cv::Vec3d(0.1, 0.2, 0.3), cv::Vec3d(10, -20, 600)));
	ASSERT_TRUE(pose.set);
	EXPECT_LT(cv::norm(pose.rotationMatrix, rodrigues(cv::Vec3d(-0.1, -0.2, 0.3))), 1e-6);
	EXPECT_LT(cv::norm(column(pose.translationVector) - cv::Vec3d(10, -20, 600)), 1e-4);
	EXPECT_LT(cv::norm(pose.rotationMatrixInternal, rodrigues(cv::Vec3d(0.1, 0.2, 0.3))), 1e-6);
	EXPECT_LT(cv::norm(column(pose.translationVectorInternal) - cv::Vec3d(10, -20, 600)), 1e-4);
}

// A point fixed on the head stays where the head puts it when the head only
// pitches or yaws; the published (mirrored) rotation would move it by many
// millimetres.
TEST_F(FaceTrackerWithComponents, InternalPosePlacesAFixedHeadPointWhereTheHeadIs) {
	struct Case {
		const char *name;
		cv::Vec3d rotationVector;
	};
	std::vector<Case> cases = {
		{"pitch 10", {degrees(10), 0, 0}}, {"pitch 20", {degrees(20), 0, 0}}, {"yaw 10", {0, degrees(10), 0}}, {"yaw 20", {0, degrees(20), 0}}, {"roll 20", {0, 0, degrees(20)}},
	};
	// The point lies 110 mm along the head's y axis and 10 mm along its z axis, far enough out
	// that small rotation errors show.
	cv::Vec3d headPoint(0, 110, 10);
	for(const Case &c : cases) {
		// Each case restarts the tracker, so no earlier pose is smoothed into it.
		start();
		cv::Mat translation = (cv::Mat_<double>(3, 1) << 0, 0, 500);
		FacialPose pose = poseAt(1.0, syntheticHead(c.rotationVector, cv::Vec3d(0, 0, 500)));
		ASSERT_TRUE(pose.set) << c.name;
		cv::Vec3d truth = placed(rodrigues(c.rotationVector), translation, headPoint);
		EXPECT_LT(cv::norm(placed(pose.rotationMatrixInternal, pose.translationVectorInternal, headPoint) - truth), 0.01) << c.name;
		// A pure roll has no x or y part to negate, so both rotations agree and the gap check is
		// skipped.
		if(std::string(c.name).find("roll") == std::string::npos) {
			EXPECT_GT(cv::norm(placed(pose.rotationMatrix, pose.translationVector, headPoint) - truth), 3.0) << c.name << ": the case shows the difference";
		}
		// The plane normal is the face's own direction, towards the camera.
		cv::Vec3d facing = column(-rodrigues(c.rotationVector).col(2));
		EXPECT_LT(cv::norm(pose.facialPlaneNormal - facing), 1e-6) << c.name;
	}
}

TEST_F(FaceTrackerWithComponents, FacialPlanesSitAtTheDepthOfTheirMarkerKind) {
	// Slice A is the only one that differs from its position in the list, so the Jaw depth of 20
	// can be told apart from the others.
	config["Kwimbly"]["FaceTracker"]["depthSlices"] = {{"A", 20}, {"B", 2}, {"C", 3}, {"D", 4}, {"E", 5}, {"F", 6}, {"G", 7}, {"H", 8}};
	start();
	FacialPose pose = frontalPoseAt(1.0, cv::Vec3d(0, 0, 500));
	ASSERT_TRUE(pose.set);
	// The internal pose is overwritten with an exact value, so the plane checks do not depend on
	// the solver's small residuals.
	pose.rotationMatrixInternal = cv::Mat::eye(3, 3, CV_64F);
	pose.translationVectorInternal = (cv::Mat_<double>(3, 1) << 0, 0, 500);
	FacialPlane plane = FaceTracker::facialPlaneAtDepth(pose, tracker()->depthSliceForMarkerType(MarkerType(Jaw)));
	// The plane point is the head origin moved along the head's z axis by the slice depth: 500 +
	// 20 = 520.
	EXPECT_LT(cv::norm(plane.planePoint - cv::Vec3d(0, 0, 520)), 1e-9);
	EXPECT_LT(cv::norm(plane.planeNormal - cv::Vec3d(0, 0, -1)), 1e-6);

	// The mapping read from the values: eyelids use G (7), inner, middle and outer brows use E, F
	// and H (5, 6, 8), lip corners D (4), top lips C (3), bottom lips B (2) and the jaw A (20).
	std::vector<std::pair<MarkerTypeEnum, double>> slices = {
		{EyelidLeftTop, 7}, {EyelidLeftBottom, 7}, {EyelidRightTop, 7}, {EyelidRightBottom, 7}, {EyebrowLeftInner, 5}, {EyebrowRightInner, 5}, {EyebrowLeftMiddle, 6}, {EyebrowRightMiddle, 6}, {EyebrowLeftOuter, 8}, {EyebrowRightOuter, 8}, {LipsLeftCorner, 4}, {LipsRightCorner, 4}, {LipsLeftTop, 3}, {LipsRightTop, 3}, {LipsLeftBottom, 2}, {LipsRightBottom, 2}, {Jaw, 20},
	};
	for(const auto &slice : slices) {
		EXPECT_EQ(tracker()->depthSliceForMarkerType(MarkerType(slice.first)), slice.second) << MarkerType(slice.first).toString();
	}
	// These raw values have no slice, and each one throws.
	for(int value : {17, 18, -1}) {
		EXPECT_EQ(thrownMessage([&]() { tracker()->depthSliceForMarkerType(MarkerType((MarkerTypeEnum)value)); }), "Unsupported MarkerType!") << value;
	}
}

TEST_F(FaceTrackerWithComponents, CameraModelIsThePinholeOfTheFrameSize) {
	start();
	struct Case {
		int width, height;
		double cx, cy;
	};
	// The focal length is the width for both axes and the centre is half of each side, rounded
	// down: 1279 gives 639 and 481 gives 240. The comparison is exact, so any other rounding
	// fails.
	for(const Case &c : std::vector<Case>{{1280, 720, 640, 360}, {1279, 719, 639, 359}, {641, 481, 320, 240}}) {
		tracker()->initializeFacialCameraModel(cv::Mat(c.height, c.width, CV_8UC3));
		FacialCameraModel model = tracker()->getFacialCameraModel();
		ASSERT_TRUE(model.set);
		cv::Mat expected = (cv::Mat_<double>(3, 3) << c.width, 0, c.cx, 0, c.width, c.cy, 0, 0, 1);
		EXPECT_EQ(cv::norm(model.cameraMatrix, expected), 0.0) << c.width << "x" << c.height;
		EXPECT_EQ(cv::countNonZero(model.distortionCoefficients), 0);
		EXPECT_EQ(model.distortionCoefficients.rows, 4);
	}
}

TEST_F(FaceTrackerWithComponents, FastMovesAreHeldUntilTheResetTimeThenThePoseIsUnset) {
	// At the default 1/30 s frame, a move of more than 20 mm between frames is rejected.
	config["Kwimbly"]["FaceTracker"]["poseTranslationHighRejectionThreshold"] = 20.0;
	start();
	KwimblyTest::LogCapture log;
	FacialPose first = frontalPoseAt(5.0, cv::Vec3d(0, 0, 500));
	ASSERT_TRUE(first.set);
	EXPECT_TRUE(frontalPoseAt(5.0 + 1.0 / 30.0, cv::Vec3d(0, 0, 519.9)).set) << "19.9 at 30 frames per second passes";

	// 540.5 - 519.9 = 20.6 exceeds 20, as the logged motion shows. The last accepted pose is
	// republished with its own timestamp. The gap of 0.47 s is below the one-second reset, so the
	// pose stays set.
	FacialPose held = frontalPoseAt(5.5, cv::Vec3d(0, 0, 540.5));
	EXPECT_TRUE(held.set);
	EXPECT_DOUBLE_EQ(held.timestamp, 5.0 + 1.0 / 30.0) << "the last accepted pose is published";
	EXPECT_NEAR(held.translationVector.at<double>(2), 519.9, 1e-3);
	EXPECT_NE(log.contents().find("Dropping facial pose due to high rotation (0.00) or high motion (20.60)!"), std::string::npos) << log.contents();

	// 6.1 - (5.0 + 1/30) ≈ 1.07 s of bad poses passes the one-second reset, so this frame unsets
	// the pose instead of holding it.
	FacialPose unset = frontalPoseAt(6.1, cv::Vec3d(0, 0, 600));
	EXPECT_FALSE(unset.set);
	EXPECT_NE(log.contents().find("Facial pose has come back bad consistantly for 1.07 seconds! Unsetting the face pose completely."), std::string::npos);

	// With the pose unset, the next pose is taken however far it moved.
	FacialPose accepted = frontalPoseAt(6.2, cv::Vec3d(0, 0, 700));
	EXPECT_TRUE(accepted.set);
	EXPECT_NEAR(accepted.translationVector.at<double>(2), 700, 1e-3);

	// At 15 frames per second the limit doubles.
	EXPECT_TRUE(poseAt(6.3, syntheticHead(cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 735)), 1.0 / 15.0).set);
	EXPECT_DOUBLE_EQ(poseAt(6.4, syntheticHead(cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 780)), 1.0 / 15.0).timestamp, 6.3);
}

TEST_F(FaceTrackerWithComponents, PosesOutsideTheBoundsAreRejected) {
	json &tracker = config["Kwimbly"]["FaceTracker"];
	tracker["poseTranslationMaxZ"] = 1000.0;
	tracker["poseRotationPlusMinusY"] = 45.0;
	start();
	KwimblyTest::LogCapture log;
	// 995 is inside the maximum z of 1000. The jumps between these frames stay below the fixture's
	// 1000 mm speed limit, so only the bounds act.
	EXPECT_TRUE(frontalPoseAt(1.0, cv::Vec3d(0, 0, 995)).set);
	FacialPose tooFar = frontalPoseAt(1.1, cv::Vec3d(0, 0, 1005));
	EXPECT_DOUBLE_EQ(tooFar.timestamp, 1.0);
	EXPECT_TRUE(std::regex_search(log.contents(), std::regex("Dropping facial pose due to out of bounds translation: <-?0\\.00, -?0\\.00, 1005\\.00>"))) << log.contents();
	// A yaw of 44 degrees is within the plus-or-minus 45 bound and gives its own timestamp. At 46
	// degrees the 1.2 s pose is held.
	EXPECT_DOUBLE_EQ(poseAt(1.2, syntheticHead(cv::Vec3d(0, degrees(44), 0), cv::Vec3d(0, 0, 600))).timestamp, 1.2);
	EXPECT_DOUBLE_EQ(poseAt(1.3, syntheticHead(cv::Vec3d(0, degrees(46), 0), cv::Vec3d(0, 0, 600))).timestamp, 1.2);
	EXPECT_NE(log.contents().find("Dropping facial pose due to out of bounds angle: <"), std::string::npos);

	// Bounds that no translation fits reject every pose, the first included.
	tracker["poseTranslationMinX"] = 10.0;
	tracker["poseTranslationMaxX"] = -10.0;
	start();
	// With no accepted pose to hold, the rejected first pose leaves the pose unset.
	EXPECT_FALSE(frontalPoseAt(1.0, cv::Vec3d(0, 0, 600)).set);
}

TEST_F(FaceTrackerWithComponents, FrameWithoutPointsUnsetsThePoseAndTheNextIsTakenWhereverItIs) {
	config["Kwimbly"]["FaceTracker"]["poseTranslationHighRejectionThreshold"] = 5.0;
	start();
	ASSERT_TRUE(frontalPoseAt(1.0, cv::Vec3d(0, 0, 500)).set);
	FaceTrackerWorkingFrame noFace = syntheticHead(cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 500));
	// A record without points unsets the pose and clears the reference for the speed limit.
	noFace.solvePnPPointsSet = false;
	EXPECT_FALSE(poseAt(1.1, noFace).set);
	// 100 mm away is far beyond the 5 mm limit, but it is taken because there is no prior pose.
	FacialPose far = frontalPoseAt(1.2, cv::Vec3d(100, 0, 500));
	EXPECT_TRUE(far.set);
	EXPECT_NEAR(far.translationVector.at<double>(0), 100, 1e-3);
}

TEST_F(FaceTrackerWithComponents, SmoothingWeighsPosesByTheRiseOfThePowerCurve) {
	struct Case {
		double exponent, expectedZ;
	};
	// The expected values fit a weight of 0.5^e for the 9.5 s pose and 1 - 0.5^e for the 10.0 s
	// pose. For exponent 2 this gives 0.25·500 + 0.75·520 = 515; for exponent 1 the two weigh
	// equally, giving 510.
	for(const Case &c : std::vector<Case>{{1.0, 510.0}, {2.0, 515.0}, {0.5, 500.0 + 20.0 * (1.0 - std::sqrt(0.5))}}) {
		config["Kwimbly"]["FaceTracker"]["poseSmoothingOverSeconds"] = 1.0;
		config["Kwimbly"]["FaceTracker"]["poseSmoothingExponent"] = c.exponent;
		start();
		FacialPose only = frontalPoseAt(9.0, cv::Vec3d(0, 0, 480));
		EXPECT_NEAR(only.translationVector.at<double>(2), 480.0, 1e-3) << "a single pose is published unsmoothed";
		// At 9.5 s the 9.0 s pose is still in the window; its smoothed result is not checked.
		frontalPoseAt(9.5, cv::Vec3d(0, 0, 500));
		// The pose of 9.0 s has left the window (9.0 <= 10.0 - 1.0).
		FacialPose smoothed = frontalPoseAt(10.0, cv::Vec3d(0, 0, 520));
		EXPECT_NEAR(smoothed.translationVector.at<double>(2), c.expectedZ, 1e-3) << "exponent " << c.exponent;
		// The internal translation is smoothed with the same weights.
		EXPECT_NEAR(smoothed.translationVectorInternal.at<double>(2), c.expectedZ, 1e-3) << "exponent " << c.exponent;
	}
}

TEST_F(FaceTrackerWithComponents, DeadBandHoldsSmallChangesOfEachMatrixByItself) {
	// The published and internal translations get separate dead bands, 0.5 and 0.3. The internal
	// rotation keeps the fixture's near-zero band.
	config["Kwimbly"]["FaceTracker"]["poseTranslationLowRejectionThreshold"] = 0.5;
	config["Kwimbly"]["FaceTracker"]["poseTranslationLowRejectionThresholdInternal"] = 0.3;
	config["Kwimbly"]["FaceTracker"]["poseRotationLowRejectionThreshold"] = 1.0;
	start();
	frontalPoseAt(1.0, cv::Vec3d(0, 0, 500));
	// A 0.4 mm move falls inside 0.5 but outside 0.3, and the 0.5 degree roll falls inside the
	// rotation band of 1.0. The four parts therefore split: both published ones are held and both
	// internal ones move.
	FacialPose moved = poseAt(1.0 + 1.0 / 30.0, syntheticHead(cv::Vec3d(0, 0, degrees(0.5)), cv::Vec3d(0, 0, 500.4)));
	ASSERT_TRUE(moved.set);
	EXPECT_NEAR(moved.translationVector.at<double>(2), 500.0, 1e-3) << "published translation held";
	EXPECT_NEAR(moved.translationVectorInternal.at<double>(2), 500.4, 1e-3) << "internal translation moves";
	EXPECT_LT(cv::norm(moved.rotationMatrix, cv::Mat::eye(3, 3, CV_64F)), 1e-6) << "published rotation held";
	EXPECT_LT(cv::norm(moved.rotationMatrixInternal, rodrigues(cv::Vec3d(0, 0, degrees(0.5)))), 1e-6) << "internal rotation moves";
	EXPECT_DOUBLE_EQ(moved.timestamp, 1.0 + 1.0 / 30.0) << "the pose time advances even when held";
}

// A broad face close to a 1280x720 camera, mouth open: the solver's own first
// estimate puts the head upside down behind the camera, and the bounds would
// drop every frame. Image points in pair order: right ear, menton, left ear,
// sellion, nose tip, right eye outer corner, left eye outer corner, stommion.
TEST_F(FaceTrackerWithComponents, ACloseBroadFaceIsPosedInFrontOfTheCameraAndUpright) {
	// Pairs are in the order of headWithImagePoints.
	const std::vector<cv::Point2d> closeUp = {{397, 251}, {596, 639}, {868, 263}, {600, 262}, {589, 382}, {475, 260}, {746, 270}, {591.667, 486}};
	struct Case {
		const char *name;
		bool afterAGoodPose;
	};
	for(const Case &c : std::vector<Case>{{"first face of the run", false}, {"after a pose near it", true}}) {
		start();
		// Replaces the 640x480 model that start() built, so the points are read with a 1280x720
		// camera.
		tracker()->initializeFacialCameraModel(cv::Mat(720, 1280, CV_8UC3));
		KwimblyTest::LogCapture log;
		if(c.afterAGoodPose) {
			// A prior pose about 2 cm away, close enough that the speed limit does not decide the
			// case.
			ASSERT_TRUE(poseAt(1.0, syntheticHead(cv::Vec3d(0.15, 0.1, 0.0), cv::Vec3d(-5, -30, 380))).set) << c.name;
		}
		FacialPose pose = poseAt(2.0, headWithImagePoints(closeUp));
		ASSERT_TRUE(pose.set) << c.name << "\n" << log.contents();
		EXPECT_DOUBLE_EQ(pose.timestamp, 2.0) << c.name << ": the frame's own pose, not a held one";
		EXPECT_EQ(log.contents().find("Dropping facial pose"), std::string::npos) << c.name;
		for(const cv::Mat &matrix : {pose.translationVector, pose.rotationMatrix, pose.translationVectorInternal, pose.rotationMatrixInternal}) {
			// checkRange fails on any NaN or infinite element.
			EXPECT_TRUE(cv::checkRange(matrix)) << c.name;
		}
		// About 36 cm in front of the camera, facing it nearly square on.
		cv::Vec3d t = column(pose.translationVector);
		EXPECT_NEAR(t[0], -11.0, 3.0) << c.name;
		EXPECT_NEAR(t[1], -34.9, 3.0) << c.name;
		EXPECT_NEAR(t[2], 361.4, 10.0) << c.name;
		cv::Vec3d angles = Utilities::rotationMatrixToEulerAngles(pose.rotationMatrix, true, true);
		for(int axis = 0; axis < 3; axis++) {
			EXPECT_LT(std::fabs(angles[axis]), 20.0) << c.name << ": axis " << axis;
		}
		EXPECT_LT(pose.facialPlaneNormal[2], -0.9) << c.name << ": the face looks at the camera";
	}
}

// A head held still, its landmarks jittering by a fraction of a pixel as a
// real predictor's do: the smoothed rotation changes by less than the dead
// band, so the published rotation stays put, and every published rotation is
// a rotation.
TEST_F(FaceTrackerWithComponents, DeadBandHoldsTheRotationOfAStillHead) {
	// Restores the installed FaceTracker settings over the fixture's loosened ones, so the real
	// dead band and smoothing are in force.
	json installed = KwimblyTest::faceTrackingConfig();
	config["Kwimbly"]["FaceTracker"] = installed["Kwimbly"]["FaceTracker"];
	start();
	const cv::Vec3d rotationVector(degrees(8), degrees(-12), degrees(3));
	// The truth is the mirrored rotation, with x and y negated, because the published rotation is
	// the one compared.
	cv::Mat truth = rodrigues(cv::Vec3d(-rotationVector[0], -rotationVector[1], rotationVector[2]));
	// A fixed seed makes the ±0.3 pixel jitter the same on every run.
	cv::RNG random(17);
	const int frames = 90;
	int held = 0;
	FacialPose previous;
	for(int i = 0; i < frames; i++) {
		FaceTrackerWorkingFrame record = syntheticHead(rotationVector, cv::Vec3d(15, -25, 550));
		for(cv::Point2d &point : record.solvePnPImagePoints) {
			point += cv::Point2d(random.uniform(-0.3, 0.3), random.uniform(-0.3, 0.3));
		}
		FacialPose pose = poseAt(10.0 + i / 30.0, record);
		ASSERT_TRUE(pose.set) << "frame " << i;
		for(const cv::Mat &rotation : {pose.rotationMatrix, pose.rotationMatrixInternal}) {
			EXPECT_LT(cv::norm(rotation.t() * rotation, cv::Mat::eye(3, 3, CV_64F)), 1e-9) << "frame " << i;
			EXPECT_NEAR(cv::determinant(rotation), 1.0, 1e-9) << "frame " << i;
		}
		EXPECT_LT(Utilities::rotationMatrixAngleDifference(pose.rotationMatrix, truth), 1.0) << "frame " << i;
		// A held rotation is bitwise equal to the previous one, so the comparison uses exact zero.
		if(i > 0 && cv::norm(pose.rotationMatrix, previous.rotationMatrix) == 0.0) {
			held++;
		}
		previous = pose;
	}
	// Integer arithmetic makes this 89·2/3 = 59, so more than 59 of the 89 frame pairs must be
	// held.
	EXPECT_GT(held, (frames - 1) * 2 / 3) << "frame pairs whose published rotation was held";
}

// A frame whose time lies before an older pose in the window gives a
// negative base to the weight curve; the weight must not turn the pose into
// NaN.
TEST_F(FaceTrackerWithComponents, TimestampsGoingBackwardsNeverPublishANonFinitePose) {
	config["Kwimbly"]["FaceTracker"]["poseSmoothingOverSeconds"] = 1.0;
	// Exponent 0.5 makes std::pow of a negative base return NaN. Exponent 1 would give a finite
	// negative weight instead.
	config["Kwimbly"]["FaceTracker"]["poseSmoothingExponent"] = 0.5;
	// A ten-second reset keeps the rejection below from unsetting the pose, so the held one is
	// published.
	config["Kwimbly"]["FaceTracker"]["poseRejectionResetAfterSeconds"] = 10.0;
	start();
	KwimblyTest::LogCapture log;
	frontalPoseAt(10.0, cv::Vec3d(0, 0, 500));
	// The backwards frame itself is accepted and becomes the last accepted pose.
	FacialPose earlier = frontalPoseAt(8.0, cv::Vec3d(0, 0, 500));
	ASSERT_TRUE(earlier.set);
	FacialPose pose = frontalPoseAt(10.5, cv::Vec3d(0, 0, 500));
	EXPECT_TRUE(pose.set);
	EXPECT_DOUBLE_EQ(pose.timestamp, 8.0) << "rejected: the last accepted pose is held";
	for(const cv::Mat &matrix : {pose.translationVector, pose.rotationMatrix, pose.translationVectorInternal, pose.rotationMatrixInternal}) {
		EXPECT_TRUE(cv::checkRange(matrix));
	}
	EXPECT_NE(log.contents().find("Dropping facial pose due to smoothing weights that are not finite numbers!"), std::string::npos);
	EXPECT_TRUE(frontalPoseAt(12.0, cv::Vec3d(0, 0, 500)).set) << "the filter goes on afterwards";
}

TEST_F(FaceTrackerWithComponents, RecordsLiveFromNewUntilGoneAndUnknownFramesAreRefused) {
	start();
	FaceTracker *faceTracker = tracker();
	// Before FRAME_STATUS_NEW, frame 3 has no record, and each accessor refuses it with a message
	// naming itself.
	EXPECT_EQ(thrownMessage([&]() { faceTracker->getFacialPose(-1); }), "FaceTracker::getFacialPose() passed invalid frame number");
	EXPECT_EQ(thrownMessage([&]() { faceTracker->getFacialFeatures(3); }), "FaceTracker::getFacialFeatures() passed invalid frame number");
	EXPECT_EQ(thrownMessage([&]() { faceTracker->getCalculatedFacialPlaneForWorkingFacialPose(3, MarkerType(Jaw)); }), "FaceTracker::getCalculatedFacialPlaneForWorkingFacialPose() passed invalid frame number");
	cv::Mat preview = cv::Mat::zeros(48, 64, CV_8UC3);
	EXPECT_EQ(thrownMessage([&]() { faceTracker->renderPreviewHUD(preview, 3, 5, false); }), "FaceTracker::renderPreviewHUD() passed invalid frame number");

	FrameTimestamps timestamps{0.1, 0.2, 3};
	// A static handler that takes the tracker as its first argument. NEW creates an empty record
	// for the frame.
	FaceTracker::handleFrameStatusChange(faceTracker, FRAME_STATUS_NEW, timestamps);
	EXPECT_FALSE(faceTracker->getFacialFeatures(3).set);
	EXPECT_TRUE(faceTracker->getFacialFeatures(3).features.empty());
	EXPECT_FALSE(faceTracker->getFacialPose(3).set);
	EXPECT_EQ(thrownMessage([&]() { faceTracker->getCalculatedFacialPlaneForWorkingFacialPose(3, MarkerType(NoMarkerAssigned)); }), "Can't do FaceTracker::getCalculatedFacialPlaneForWorkingFacialPose() when no working FacialPose is set.");
	faceTracker->renderPreviewHUD(preview, 3, 5, false);
	// reshape(1) views the three-channel image as one channel, which countNonZero requires.
	EXPECT_EQ(cv::countNonZero(preview.reshape(1)), 0) << "nothing to draw without landmarks or a pose";
	EXPECT_EQ(thrownMessage([&]() { FaceTracker::handleFrameStatusChange(faceTracker, FRAME_STATUS_OUTPUT, timestamps); }), "Handler passed unsupported frame status change event!");
	// GONE removes the record, so frame 3 is refused again.
	FaceTracker::handleFrameStatusChange(faceTracker, FRAME_STATUS_GONE, timestamps);
	EXPECT_EQ(thrownMessage([&]() { faceTracker->getFacialPose(3); }), "FaceTracker::getFacialPose() passed invalid frame number");
}
