#include "FFmpegDriver.h"
#include "FaceDetector.h"
#include "FaceMapper.h"
#include "FaceMapperTestSupport.h"
#include "FaceTracker.h"
#include "FrameServer.h"
#include "MarkerTracker.h"
#include "PreviewHUD.h"
#include "SDLDriver.h"
#include "Status.h"
#include "TestSupport.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

using namespace Kwimbly;
using namespace KwimblyTest;

namespace {

// The configuration the program ships, with its reports kept out of the log,
// its face detector model found in the source tree, and one worker per stage
// so that tests running side by side leave each other some processor.
json shippedConfig() {
	std::ifstream file(sourceDir() + "/share/kwimbly/kwimbly-config.json");
	json config = json::parse(file);
	json &detectorModel = config["Kwimbly"]["FaceDetector"]["dlibFaceDetector"];
	detectorModel = sourceDir() + "/share/kwimbly/" + detectorModel.get<std::string>();
	config["Kwimbly"]["FaceDetector"]["numWorkers"] = 1;
	config["Kwimbly"]["FaceTracker"]["numWorkers"] = 1;
	config["Kwimbly"]["Metrics"]["reportEverySeconds"] = 3600.0;
	return config;
}

// Every frame's marker points, read where the output reads them.
struct MarkerRecord {
	FrameTimestamps timestamps;
	std::map<MarkerTypeEnum, MarkerPoint> points;
	bool allSet() const {
		return points.size() == 17 && std::all_of(points.begin(), points.end(), [](const auto &entry) { return entry.second.set; });
	}
};

// The tracking stages as the program builds them, on one frame store and in
// the program's order, so that their listeners run in the program's order.
class TrackingChain {
public:
	explicit TrackingChain(json config) : status(false) {
		frameServer.reset(new FrameServer(config, &status, false));
		previewHUD.reset(new PreviewHUD(config, &status, frameServer.get(), false));
		ffmpegDriver.reset(new FFmpegDriver(&status, frameServer.get(), false, false));
		sdlDriver.reset(new SDLDriver(config, &status, frameServer.get(), ffmpegDriver.get(), true, false));
		faceDetector.reset(new FaceDetector(config, &status, frameServer.get()));
		faceTracker.reset(new FaceTracker(config, &status, sdlDriver.get(), frameServer.get(), faceDetector.get()));
		faceMapper.reset(new FaceMapper(config, &status, frameServer.get(), faceTracker.get(), previewHUD.get()));
		listen(FRAME_STATUS_TRACKING);
		listen(FRAME_STATUS_MAPPING);
		listen(FRAME_STATUS_OUTPUT);
		listen(FRAME_STATUS_GONE);
	}

	// Deleted in the program's shutdown order, once the store has drained.
	~TrackingChain() {
		drain();
		faceMapper.reset();
		faceTracker.reset();
		faceDetector.reset();
		previewHUD.reset();
		frameServer.reset();
		ffmpegDriver.reset();
		sdlDriver.reset();
	}

	// Lets every frame in the store run to its end, then stops the Herder.
	void drain() {
		if(drained) {
			return;
		}
		drained = true;
		frameServer->setDraining();
		if(!status.getEmergency()) {
			waitUntil([this]() { return frameServer->isDrained(); }, 300.0);
		}
		frameServer->stopHerderNow();
	}

	void insert(VideoFrame frame) {
		frameServer->insertNewFrame(&frame);
	}

	// Decodes the clip the way the capture thread does and feeds its first
	// frames in; the run stops after that many.
	int feedClip(const std::string &path, int maxFrames) {
		ffmpegDriver->openInputMedia(path, AVMEDIA_TYPE_VIDEO, "", "", "", "", "", "", false);
		ffmpegDriver->rollWorkerThreads();
		int frames = 0;
		for(;;) {
			VideoFrame frame;
			bool demuxing = ffmpegDriver->pollForNextVideoFrame(&frame);
			if(frame.valid) {
				if(frames < maxFrames) {
					frameServer->insertNewFrame(&frame);
					frames++;
				}
				ffmpegDriver->releaseVideoFrame(frame);
				if(frames == maxFrames) {
					status.setIsRunning(false);
				}
			} else if(!demuxing) {
				return frames;
			} else {
				SDL_Delay(1);
			}
		}
	}

	bool reached(int64_t frameNumber, WorkingFrameStatus status) {
		std::lock_guard<std::mutex> lock(mutex);
		return arrivals[status].count(frameNumber) > 0;
	}

	std::map<int64_t, MarkerRecord> markerRecords() {
		std::lock_guard<std::mutex> lock(mutex);
		return records;
	}

	Status status;
	std::unique_ptr<FrameServer> frameServer;
	std::unique_ptr<PreviewHUD> previewHUD;
	std::unique_ptr<FFmpegDriver> ffmpegDriver;
	std::unique_ptr<SDLDriver> sdlDriver;
	std::unique_ptr<FaceDetector> faceDetector;
	std::unique_ptr<FaceTracker> faceTracker;
	std::unique_ptr<FaceMapper> faceMapper;

private:
	void listen(WorkingFrameStatus listenedStatus) {
		FrameStatusChangeEventCallback listener;
		listener.newStatus = listenedStatus;
		listener.userdata = this;
		listener.callback = [](void *userdata, WorkingFrameStatus newStatus, FrameTimestamps timestamps) {
			TrackingChain *self = (TrackingChain *)userdata;
			MarkerRecord record;
			if(newStatus == FRAME_STATUS_OUTPUT) {
				record.timestamps = timestamps;
				for(MarkerTracker *tracker : MarkerTracker::getMarkerTrackers()) {
					record.points[tracker->getMarkerType().type] = tracker->getMarkerPoint(timestamps.frameNumber);
				}
			}
			std::lock_guard<std::mutex> lock(self->mutex);
			self->arrivals[newStatus].insert(timestamps.frameNumber);
			if(newStatus == FRAME_STATUS_OUTPUT) {
				self->records[timestamps.frameNumber] = record;
			}
		};
		frameServer->onFrameStatusChangeEvent(listener);
	}

	bool drained = false;
	std::mutex mutex;
	std::map<WorkingFrameStatus, std::set<int64_t>> arrivals;
	std::map<int64_t, MarkerRecord> records;
};

// ---------------------------------------------------------------------------
// Frame order

TEST(FaceMappingOrder, AReadyFrameWaitsBehindAnOlderOneThatIsNot) {
	Watchdog watchdog(300.0);
	LogCapture capture(LOG_SEVERITY_DEBUG4);
	{
		TrackingChain chain(shippedConfig());
		// Holds frames at the tracking stage until the test lets them go.
		chain.frameServer->registerFrameStatusCheckpoint(FRAME_STATUS_TRACKING, "test.hold");
		chain.insert(videoFrame(1, 160, 120));
		chain.insert(videoFrame(2, 160, 120));
		ASSERT_TRUE(waitUntil([&]() { return chain.reached(1, FRAME_STATUS_TRACKING) && chain.reached(2, FRAME_STATUS_TRACKING); }, 120.0));

		chain.frameServer->setWorkingFrameStatusCheckpoint(2, FRAME_STATUS_TRACKING, "test.hold");
		ASSERT_TRUE(waitUntil([&]() { return chain.reached(2, FRAME_STATUS_MAPPING); }, 120.0));
		// Give the mapper's worker every chance to take frame 2 too early.
		SDL_Delay(300);
		EXPECT_FALSE(chain.reached(2, FRAME_STATUS_OUTPUT));
		EXPECT_EQ(capture.contents().find("FaceMapper: Thread #1 handling frame #2"), std::string::npos);

		chain.frameServer->setWorkingFrameStatusCheckpoint(1, FRAME_STATUS_TRACKING, "test.hold");
		ASSERT_TRUE(waitUntil([&]() { return chain.reached(1, FRAME_STATUS_OUTPUT) && chain.reached(2, FRAME_STATUS_OUTPUT); }, 120.0));
		std::string log = capture.contents();
		size_t first = log.find("FaceMapper: Thread #1 handling frame #1"), second = log.find("FaceMapper: Thread #1 handling frame #2");
		ASSERT_NE(first, std::string::npos);
		ASSERT_NE(second, std::string::npos);
		EXPECT_LT(first, second);
		// No face in noise: every marker is unset, and nothing failed.
		for(const auto &record : chain.markerRecords()) {
			for(const auto &point : record.second.points) {
				EXPECT_FALSE(point.second.set);
			}
		}
		EXPECT_FALSE(chain.status.getEmergency());
	}
	EXPECT_EQ(capture.contents().find("Frames are still pending!"), std::string::npos);
}

TEST(FaceMappingOrder, AFrameBehindTheLastHandledOneStopsTheRun) {
	Watchdog watchdog(300.0);
	LogCapture capture(LOG_SEVERITY_DEBUG4);
	{
		TrackingChain chain(shippedConfig());
		chain.insert(videoFrame(1, 160, 120));
		chain.insert(videoFrame(2, 160, 120));
		// Both gone, so that nothing of the real frame 1 is left to clash with.
		ASSERT_TRUE(waitUntil([&]() { return chain.reached(1, FRAME_STATUS_GONE) && chain.reached(2, FRAME_STATUS_GONE); }, 120.0));

		// Frame 1 once more, as if the store had handed it over again.
		FrameTimestamps stale = {0.0, 0.03333333333333333, 1};
		FaceMapper::handleFrameStatusChange(chain.faceMapper.get(), FRAME_STATUS_NEW, stale);
		FaceMapper::handleFrameStatusChange(chain.faceMapper.get(), FRAME_STATUS_MAPPING, stale);
		EXPECT_TRUE(waitUntil([&]() { return chain.status.getEmergency(); }, 60.0));
		EXPECT_THROW(FaceMapper::handleFrameStatusChange(chain.faceMapper.get(), FRAME_STATUS_DETECTION, stale), std::logic_error);
	}
	std::string log = capture.contents();
	EXPECT_NE(log.find("EMERGENCY: WorkerPool<FaceMapper>: Uncaught exception in worker thread: FaceMapper handling frames out of order!"), std::string::npos);
	EXPECT_NE(log.find("ERROR: FaceMapper: Frames are still pending! Woe is me!"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Real video

const int TURNING_FRAMES = 120;

// The yaw-and-pitch clip shows a photo as a rigid plane, so each of its
// frames maps photo pixels to frame pixels by a known homography.
std::vector<cv::Matx33d> photoToFrameHomographies() {
	std::ifstream file(sharedMediaDir() + "/yawpitch_astronaut.mp4.json");
	json facts = json::parse(file);
	std::vector<cv::Matx33d> homographies;
	for(const json &frame : facts["per_frame"]) {
		std::vector<double> h = frame["H_src_to_out"].get<std::vector<double>>();
		homographies.push_back(cv::Matx33d(h.data()));
	}
	return homographies;
}

cv::Point2d apply(const cv::Matx33d &homography, cv::Point2d point) {
	cv::Vec3d mapped = homography * cv::Vec3d(point.x, point.y, 1.0);
	return cv::Point2d(mapped[0] / mapped[2], mapped[1] / mapped[2]);
}

double depthSliceOf(const json &config, MarkerTypeEnum type) {
	const json &slices = config["Kwimbly"]["FaceTracker"]["depthSlices"];
	switch(type) {
	case EyelidLeftTop:
	case EyelidLeftBottom:
	case EyelidRightTop:
	case EyelidRightBottom:
		return slices["G"].get<double>();
	case EyebrowLeftInner:
	case EyebrowRightInner:
		return slices["E"].get<double>();
	case EyebrowLeftMiddle:
	case EyebrowRightMiddle:
		return slices["F"].get<double>();
	case EyebrowLeftOuter:
	case EyebrowRightOuter:
		return slices["H"].get<double>();
	case LipsLeftCorner:
	case LipsRightCorner:
		return slices["D"].get<double>();
	case LipsLeftTop:
	case LipsRightTop:
		return slices["C"].get<double>();
	case LipsLeftBottom:
	case LipsRightBottom:
		return slices["B"].get<double>();
	default:
		return slices["A"].get<double>();
	}
}

struct Spread {
	cv::Point3d mean;
	cv::Point3d deviation;
};

Spread spreadOf(const std::vector<cv::Point3d> &points) {
	Spread spread = {cv::Point3d(0, 0, 0), cv::Point3d(0, 0, 0)};
	for(const cv::Point3d &point : points) {
		spread.mean += point * (1.0 / points.size());
	}
	for(const cv::Point3d &point : points) {
		cv::Point3d offset = point - spread.mean;
		spread.deviation += cv::Point3d(offset.x * offset.x, offset.y * offset.y, offset.z * offset.z) * (1.0 / points.size());
	}
	spread.deviation = cv::Point3d(std::sqrt(spread.deviation.x), std::sqrt(spread.deviation.y), std::sqrt(spread.deviation.z));
	return spread;
}

TEST(FaceMappingOnRealVideo, MarkersSitOnTheTurningFaceAndStayPutInHeadCoordinates) {
	Watchdog watchdog(1500.0);
	LogCapture capture(LOG_SEVERITY_INFO);
	json config = shippedConfig();
	std::map<int64_t, MarkerRecord> records;
	{
		TrackingChain chain(config);
		EXPECT_EQ(chain.feedClip(sharedMediaDir() + "/yawpitch_astronaut.mp4", TURNING_FRAMES), TURNING_FRAMES);
		chain.drain();
		records = chain.markerRecords();
		EXPECT_FALSE(chain.status.getEmergency());
	}
	ASSERT_EQ(records.size(), (size_t)TURNING_FRAMES);
	int complete = 0;
	for(const auto &record : records) {
		complete += record.second.allSet() ? 1 : 0;
	}
	EXPECT_GE(complete, TURNING_FRAMES * 95 / 100);

	std::map<MarkerTypeEnum, std::vector<cv::Point3d>> positions;
	for(const auto &record : records) {
		for(const auto &marker : record.second.points) {
			if(marker.second.set) {
				positions[marker.first].push_back(marker.second.point3d);
			}
		}
	}
	// Head coordinates: x toward the performer's left, y down the face, and
	// each marker on the facial plane of its kind, at that plane's depth.
	std::map<MarkerTypeEnum, Spread> spreads;
	for(const auto &marker : positions) {
		SCOPED_TRACE(MarkerType(marker.first).toString());
		Spread spread = spreadOf(marker.second);
		spreads[marker.first] = spread;
		EXPECT_NEAR(spread.mean.z, depthSliceOf(config, marker.first), 0.05);
		EXPECT_LT(spread.deviation.z, 0.05);
		// A rigid face keeps its markers put while it turns by up to 20 degrees;
		// the eyebrows' landmarks wander the most.
		bool eyebrow = std::string(MarkerType(marker.first).toString()).find("Eyebrow") == 0;
		EXPECT_LT(spread.deviation.x, eyebrow ? 6.0 : 3.0);
		EXPECT_LT(spread.deviation.y, eyebrow ? 6.0 : 3.0);
	}
	ASSERT_EQ(spreads.size(), 17u);
	const std::vector<std::pair<MarkerTypeEnum, MarkerTypeEnum>> sides = {{EyelidLeftTop, EyelidRightTop}, {EyelidLeftBottom, EyelidRightBottom}, {EyebrowLeftInner, EyebrowRightInner}, {EyebrowLeftMiddle, EyebrowRightMiddle}, {EyebrowLeftOuter, EyebrowRightOuter}, {LipsLeftCorner, LipsRightCorner}, {LipsLeftTop, LipsRightTop}, {LipsLeftBottom, LipsRightBottom}};
	for(const auto &pair : sides) {
		SCOPED_TRACE(MarkerType(pair.first).toString());
		EXPECT_GT(spreads[pair.first].mean.x, 10.0);
		EXPECT_LT(spreads[pair.second].mean.x, -10.0);
		EXPECT_NEAR(spreads[pair.first].mean.x, -spreads[pair.second].mean.x, 5.0);
		EXPECT_NEAR(spreads[pair.first].mean.y, spreads[pair.second].mean.y, 5.0);
	}
	EXPECT_NEAR(spreads[Jaw].mean.x, 0.0, 10.0);
	const std::vector<MarkerTypeEnum> downTheFace = {EyebrowLeftMiddle, EyelidLeftTop, EyelidLeftBottom, LipsLeftTop, LipsLeftBottom, Jaw};
	for(size_t i = 1; i < downTheFace.size(); i++) {
		EXPECT_LT(spreads[downTheFace[i - 1]].mean.y, spreads[downTheFace[i]].mean.y) << MarkerType(downTheFace[i]).toString();
	}

	// In the image, each marker follows the photo pixels it sits on: mapped
	// back onto the photo, its points gather around one spot. (The jaw's
	// landmarks on the chin's outline slide along it as the head turns.)
	std::vector<cv::Matx33d> homographies = photoToFrameHomographies();
	for(MarkerTypeEnum type : {EyelidLeftTop, EyelidRightBottom, LipsLeftTop, LipsRightCorner}) {
		SCOPED_TRACE(MarkerType(type).toString());
		// A held frame shows the point of the frame it holds, so only frames
		// that carry their own point count.
		std::vector<std::pair<int64_t, cv::Point2d>> ownPoints;
		cv::Point2d photoPoint(0.0, 0.0);
		for(const auto &record : records) {
			const MarkerPoint &marker = record.second.points.at(type);
			if(marker.set && marker.timestamps.frameNumber == record.first) {
				ownPoints.push_back({record.first, marker.point});
			}
		}
		// Steady landmarks let the markers' dead band hold most frames, so only
		// a few carry their own point; five already place the spot.
		ASSERT_GE(ownPoints.size(), 5u);
		for(const auto &own : ownPoints) {
			photoPoint += apply(homographies[own.first - 1].inv(), own.second) * (1.0 / ownPoints.size());
		}
		double total = 0.0, worst = 0.0;
		for(const auto &own : ownPoints) {
			double error = cv::norm(apply(homographies[own.first - 1], photoPoint) - own.second);
			total += error;
			worst = std::max(worst, error);
		}
		EXPECT_LT(total / ownPoints.size(), 6.0);
		EXPECT_LT(worst, 15.0);
	}
	EXPECT_EQ(capture.contents().find("Frames are still pending!"), std::string::npos);
}

} // namespace
