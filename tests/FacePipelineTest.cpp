#include "FFmpegDriver.h"
#include "FaceTrackingTestSupport.h"
#include "FrameStoreTestSupport.h"
#include "GroundTruthTestSupport.h"

#include <gtest/gtest.h>
#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <opencv2/imgproc.hpp>

using namespace Kwimbly;
using KwimblyTest::agreement;
using KwimblyTest::Agreement;
using KwimblyTest::describe;
using KwimblyTest::faceTrackingConfig;
using KwimblyTest::FaceTrackingComponents;
using KwimblyTest::sidecar;

namespace {

struct FrameResult {
	FacialDetectionBox box;
	FacialFeatures features;
	FacialPose pose;
	bool jawPlaneSet = false;
	FacialPlane jawPlane;
};

// The log lines that tell why a run stopped early.
std::string alarmingLines(const std::string &log) {
	std::string lines;
	std::istringstream stream(log);
	for(std::string line; std::getline(stream, line);) {
		if(line.find("EMERGENCY") != std::string::npos || line.find("CRITICAL") != std::string::npos) {
			lines += line + "\n";
		}
	}
	return lines;
}

struct PipelineRun {
	std::map<int64_t, FrameResult> frames;
	// Overlays of one frame with a pose, drawn on black, by density.
	std::map<int, cv::Mat> overlays;
	cv::Mat mirroredOverlay;
	FacialCameraModel cameraModel;
	std::string log;
};

const int64_t OVERLAY_FRAME = 100;

cv::Mat renderOverlay(FaceTrackingComponents &components, int64_t frameNumber, int density, bool mirror) {
	cv::Mat image = cv::Mat::zeros(480, 640, CV_8UC3);
	components.faceDetector->renderPreviewHUD(image, frameNumber, density, mirror);
	components.faceTracker->renderPreviewHUD(image, frameNumber, density, mirror);
	return image;
}

// Runs the clip through the media input, the frame store, the face detector
// and the face tracker as the program does, and keeps what the trackers
// report for each frame before it leaves the tracking stage's successor.
PipelineRun runPipeline(const std::string &clip, json config) {
	KwimblyTest::Watchdog watchdog(900);
	KwimblyTest::LogCapture log(LOG_SEVERITY_INFO);
	PipelineRun run;
	FaceTrackingComponents components(config);
	std::mutex resultsMutex;
	FrameStatusChangeEventCallback listener;
	listener.newStatus = FRAME_STATUS_MAPPING;
	listener.userdata = NULL;
	listener.callback = [&](void *, WorkingFrameStatus, FrameTimestamps timestamps) {
		int64_t n = timestamps.frameNumber;
		FrameResult result;
		result.box = components.faceDetector->getFacialDetectionBox(n);
		result.features = components.faceTracker->getFacialFeatures(n);
		result.pose = components.faceTracker->getFacialPose(n);
		if(result.pose.set) {
			result.jawPlane = components.faceTracker->getCalculatedFacialPlaneForWorkingFacialPose(n, MarkerType(Jaw));
			result.jawPlaneSet = true;
		}
		std::lock_guard<std::mutex> lock(resultsMutex);
		run.frames[n] = result;
		if(n == OVERLAY_FRAME) {
			for(int density : {0, 1, 3, 4, 5}) {
				run.overlays[density] = renderOverlay(components, n, density, false);
			}
			run.mirroredOverlay = renderOverlay(components, n, 5, true);
		}
	};
	components.frameServer->onFrameStatusChangeEvent(listener);

	{
		FFmpegDriver driver(components.status.get(), components.frameServer.get(), false, false);
		driver.openInputMedia(clip, AVMEDIA_TYPE_VIDEO, "", "", "", "", "", "", false);
		driver.rollWorkerThreads();
		for(;;) {
			VideoFrame frame;
			bool demuxerRunning = driver.pollForNextVideoFrame(&frame);
			if(frame.valid) {
				components.frameServer->insertNewFrame(&frame);
				driver.releaseVideoFrame(frame);
			} else if(!demuxerRunning) {
				break;
			} else {
				SDL_Delay(1);
			}
		}
		components.drain();
		EXPECT_TRUE(KwimblyTest::waitUntil([&]() { return components.frameServer->isDrained() || components.status->getEmergency(); }, 600));
		components.frameServer->stopHerderNow();
		driver.stopAudioCallbacksNow();
	}
	run.cameraModel = components.faceTracker->getFacialCameraModel();
	run.log = log.contents();
	return run;
}

cv::Vec3d publishedAngles(const FacialPose &pose) {
	return Utilities::rotationMatrixToEulerAngles(pose.rotationMatrix, true, true);
}

// Anti-aliased lines on black are the colour scaled down, give or take.
size_t pixelsOfColor(const cv::Mat &image, cv::Vec3b color) {
	size_t count = 0;
	for(auto pixel = image.begin<cv::Vec3b>(); pixel != image.end<cv::Vec3b>(); ++pixel) {
		double strength = std::max({(*pixel)[0], (*pixel)[1], (*pixel)[2]}) / 255.0;
		bool matches = strength > 0.35;
		for(int channel = 0; channel < 3; channel++) {
			matches = matches && std::fabs((*pixel)[channel] - strength * color[channel]) <= 40.0;
		}
		count += matches;
	}
	return count;
}

// Every frame waits for the detection of its own image, so that what the
// trackers see does not depend on how fast the machine is.
json pipelineConfig() {
	json config = faceTrackingConfig();
	config["Kwimbly"]["FaceDetector"]["resultGoodForSeconds"] = 0.0;
	return config;
}

} // namespace

void expectAFaceLandmarksAndAPoseInEveryFrame(const PipelineRun &run) {
	ASSERT_EQ(run.frames.size(), 270u);
	EXPECT_EQ(run.log.find("Lost face completely!"), std::string::npos);
	json truth = sidecar("talking_face.mp4")["ground_truth_per_frame"];
	for(const auto &entry : run.frames) {
		const FrameResult &frame = entry.second;
		ASSERT_TRUE(frame.box.present) << "frame " << entry.first;
		ASSERT_TRUE(frame.features.set) << "frame " << entry.first;
		ASSERT_EQ(frame.features.features.size(), 68u);
		ASSERT_TRUE(frame.pose.set) << "frame " << entry.first;
		// The face box holds the face the sidecar places in that frame.
		double centerX = truth["face_center_px"][entry.first - 1][0], centerY = truth["face_center_px"][entry.first - 1][1];
		EXPECT_TRUE(frame.box.boxNormalSize.contains(cv::Point2d(centerX, centerY))) << "frame " << entry.first;
	}
	EXPECT_TRUE(run.cameraModel.set);
	EXPECT_EQ(run.cameraModel.cameraMatrix.at<double>(0, 0), 640.0);
	EXPECT_EQ(run.cameraModel.cameraMatrix.at<double>(0, 2), 320.0);
	EXPECT_EQ(run.cameraModel.cameraMatrix.at<double>(1, 2), 240.0);
}

void expectThePoseToFollowTheRollZoomAndPan(const PipelineRun &run) {
	ASSERT_EQ(run.frames.size(), 270u);
	json truth = sidecar("talking_face.mp4")["ground_truth_per_frame"];
	std::vector<double> roll, rollTruth, depth, inverseFaceSize, imageX, imageY, centerX, centerY;
	for(const auto &entry : run.frames) {
		size_t i = (size_t)entry.first - 1;
		const FacialPose &pose = entry.second.pose;
		ASSERT_TRUE(pose.set);
		roll.push_back(publishedAngles(pose)[2]);
		rollTruth.push_back(truth["roll_deg_clockwise"][i].get<double>());
		double x = pose.translationVector.at<double>(0), y = pose.translationVector.at<double>(1), z = pose.translationVector.at<double>(2);
		depth.push_back(z);
		inverseFaceSize.push_back(1.0 / truth["face_size_px"][i].get<double>());
		// Where the head model's origin lies in the image.
		imageX.push_back(640.0 * x / z + 320.0);
		imageY.push_back(640.0 * y / z + 240.0);
		centerX.push_back(truth["face_center_px"][i][0].get<double>());
		centerY.push_back(truth["face_center_px"][i][1].get<double>());
	}
	Agreement rollAgreement = agreement(roll, rollTruth);
	Agreement depthAgreement = agreement(depth, inverseFaceSize);
	Agreement panX = agreement(imageX, centerX), panY = agreement(imageY, centerY);
	std::cout << describe("roll (degrees)", rollAgreement) << "\n"
			  << describe("depth vs 1/face size", depthAgreement) << "\n"
			  << describe("pan x (pixels)", panX) << "\n"
			  << describe("pan y (pixels)", panY) << "\n";
	// The roll swings by about 2 degrees either way.
	EXPECT_GT(rollAgreement.correlation, 0.8);
	EXPECT_LT(rollAgreement.meanError, 0.6);
	EXPECT_LT(rollAgreement.maxError, 2.5);
	EXPECT_GT(depthAgreement.correlation, 0.95);
	EXPECT_GT(panX.correlation, 0.9);
	EXPECT_GT(panY.correlation, 0.9);
	EXPECT_LT(panX.meanError, 5.0);
	EXPECT_LT(panY.meanError, 5.0);
}

// The clip turns a photo: the published yaw (y) follows the turn to the
// viewer's right, the published pitch (x) is the turn down with its sign
// mirrored. A flat photo has no depth between nose and ears, so a head model
// with depth sees only part of the turn: the figures are correlations.
TEST(FacePipeline, YawAndPitchFollowTheTurnsOfTheClip) {
	PipelineRun run = runPipeline(KwimblyTest::sharedMediaDir() + "/yawpitch_astronaut.mp4", pipelineConfig());
	EXPECT_EQ(alarmingLines(run.log), "");
	ASSERT_EQ(run.frames.size(), 240u);
	json truth = sidecar("yawpitch_astronaut.mp4")["ground_truth_per_frame"];
	std::vector<double> yaw, yawTruth, pitch, pitchTruth;
	for(const auto &entry : run.frames) {
		size_t i = (size_t)entry.first - 1;
		ASSERT_TRUE(entry.second.box.present) << "frame " << entry.first;
		ASSERT_TRUE(entry.second.pose.set) << "frame " << entry.first;
		cv::Vec3d angles = publishedAngles(entry.second.pose);
		if(i < 120) {
			yaw.push_back(angles[1]);
			yawTruth.push_back(truth["yaw_deg"][i].get<double>());
		} else {
			pitch.push_back(-angles[0]);
			pitchTruth.push_back(truth["pitch_deg"][i].get<double>());
		}
	}
	Agreement yawAgreement = agreement(yaw, yawTruth), pitchAgreement = agreement(pitch, pitchTruth);
	std::cout << describe("yaw (degrees)", yawAgreement) << "\n" << describe("pitch (degrees, published x mirrored)", pitchAgreement) << "\n";
	EXPECT_GT(yawAgreement.correlation, 0.9);
	EXPECT_GT(pitchAgreement.correlation, 0.5);
}

void expectFacialPlanesThroughTheHeadAtTheirDepth(const PipelineRun &run) {
	json config = faceTrackingConfig();
	double jawDepth = config["Kwimbly"]["FaceTracker"]["depthSlices"]["A"];
	for(const auto &entry : run.frames) {
		const FrameResult &frame = entry.second;
		ASSERT_TRUE(frame.jawPlaneSet);
		cv::Mat internal = frame.pose.rotationMatrixInternal;
		cv::Mat expectedPoint = internal * (cv::Mat_<double>(3, 1) << 0, 0, jawDepth) + frame.pose.translationVectorInternal;
		EXPECT_LT(cv::norm(cv::Vec3d(expectedPoint) - frame.jawPlane.planePoint), 1e-9);
		cv::Mat expectedNormal = -internal.col(2);
		EXPECT_LT(cv::norm(cv::Vec3d(expectedNormal) - frame.jawPlane.planeNormal), 1e-9);
		// The face looks at the camera: the normal points back towards it.
		EXPECT_LT(frame.jawPlane.planeNormal[2], -0.9);
	}
}

void expectOverlaysToGrowWithDensityAndFollowTheMirror(const PipelineRun &run) {
	ASSERT_EQ(run.overlays.size(), 5u);
	const cv::Vec3b cyan(255, 255, 0), red(0, 0, 255), pink(147, 20, 255), white(255, 255, 255);
	EXPECT_EQ(cv::countNonZero(run.overlays.at(0).reshape(1)), 0) << "density 0 draws nothing";
	EXPECT_EQ(pixelsOfColor(run.overlays.at(1), cyan), 0u) << "the face box starts at density 2";
	EXPECT_GT(pixelsOfColor(run.overlays.at(1), red), 0u) << "head axes from density 1";
	EXPECT_GT(pixelsOfColor(run.overlays.at(3), cyan), 0u);
	EXPECT_EQ(pixelsOfColor(run.overlays.at(3), pink), 0u) << "landmarks start at density 4";
	EXPECT_GT(pixelsOfColor(run.overlays.at(4), pink), 0u);
	EXPECT_EQ(pixelsOfColor(run.overlays.at(4), white), 0u) << "grids start at density 5";
	EXPECT_GT(pixelsOfColor(run.overlays.at(5), white), 0u);

	// Mirroring flips the drawing about the vertical centre line, give or
	// take the rounding of each coordinate.
	// Flipping puts column x at width - 1 - x, the mirror at width - x.
	cv::Mat flipped, shifted = cv::Mat::zeros(480, 640, CV_8UC3);
	cv::flip(run.overlays.at(5), flipped, 1);
	flipped(cv::Rect(0, 0, 639, 480)).copyTo(shifted(cv::Rect(1, 0, 639, 480)));
	cv::Mat difference;
	cv::absdiff(shifted, run.mirroredOverlay, difference);
	cv::Mat changed;
	cv::cvtColor(difference, changed, cv::COLOR_BGR2GRAY);
	double drawn = cv::countNonZero(run.mirroredOverlay.reshape(1));
	EXPECT_GT(drawn, 0.0);
	EXPECT_LT(cv::countNonZero(changed > 64), 0.5 * drawn / 3.0);
}

TEST(FacePipeline, TalkingFaceIsTrackedInEveryFrameAndFollowsTheClipsMotion) {
	PipelineRun run = runPipeline(KwimblyTest::sharedMediaDir() + "/talking_face.mp4", pipelineConfig());
	EXPECT_EQ(alarmingLines(run.log), "");
	ASSERT_EQ(run.frames.size(), 270u);
	expectAFaceLandmarksAndAPoseInEveryFrame(run);
	expectThePoseToFollowTheRollZoomAndPan(run);
	expectFacialPlanesThroughTheHeadAtTheirDepth(run);
	expectOverlaysToGrowWithDensityAndFollowTheMirror(run);
}
