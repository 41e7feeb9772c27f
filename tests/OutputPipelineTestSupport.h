#pragma once

#include "EventLogger.h"
#include "FFmpegDriver.h"
#include "FaceDetector.h"
#include "FaceTracker.h"
#include "FrameServer.h"
#include "FrameStoreTestSupport.h"
#include "OutputDriver.h"
#include "SDLDriver.h"
#include "Status.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace KwimblyTest {

// The installed configuration, with the light HOG face detector, one worker
// per stage and no joysticks, so that a test builds the real stages quickly.
inline Kwimbly::json outputPipelineConfig(int websocketPort = 8080, bool websocketEnabled = false) {
	Kwimbly::json config = Kwimbly::json::parse(readFile(sourceDir() + "/share/kwimbly/kwimbly-config.json"));
	Kwimbly::json &kwimbly = config["Kwimbly"];
	kwimbly["FaceDetector"]["dlibFaceDetector"] = "";
	kwimbly["FaceDetector"]["numWorkers"] = 1;
	kwimbly["FaceTracker"]["numWorkers"] = 1;
	kwimbly["Metrics"]["reportEverySeconds"] = 3600.0;
	kwimbly["SDLDriver"]["joystick"]["enabled"] = false;
	kwimbly["OutputDriver"]["websocketServerPort"] = websocketPort;
	kwimbly["OutputDriver"]["websocketServerEnabled"] = websocketEnabled;
	return config;
}

// A plain grey frame of 40 ms: no face is ever found in it.
inline Kwimbly::VideoFrame greyFrame(int64_t frameNumber, double startTimestamp, double duration = 0.04) {
	Kwimbly::VideoFrame frame;
	frame.valid = true;
	frame.frameTimestamps = Kwimbly::FrameTimestamps{startTimestamp, startTimestamp + duration, frameNumber};
	frame.frameBacking = NULL;
	frame.frameCV = cv::Mat(48, 64, CV_8UC3, cv::Scalar::all(128));
	return frame;
}

inline std::vector<std::string> fileLines(const std::string &path) {
	std::vector<std::string> lines;
	std::stringstream stream(readFile(path));
	for(std::string line; std::getline(stream, line);) {
		lines.push_back(line);
	}
	return lines;
}

struct OutputPipelineOptions {
	std::string outputFilename;
	std::string replayFilename;
	double startSeconds = 0.0;
	int websocketPort = 8080;
	bool websocketEnabled = false;
	// Stands in for the lip-sync stage: "phonemes" is registered and its
	// weights are inserted at FRAME_STATUS_MAPPING.
	bool phonemes = false;
};

// The frame store with the real face tracking, output and event stages on
// grey frames, as the main body builds them. A test hook runs for every frame
// at FRAME_STATUS_MAPPING, on the frame store's thread like a stage's listener.
class OutputPipeline {
public:
	explicit OutputPipeline(OutputPipelineOptions options) : options(options), status(false) {
		Kwimbly::json config = outputPipelineConfig(options.websocketPort, options.websocketEnabled);
		frameServer.reset(new Kwimbly::FrameServer(config, &status, false));
		ffmpegDriver.reset(new Kwimbly::FFmpegDriver(&status, frameServer.get(), false, false));
		sdlDriver.reset(new Kwimbly::SDLDriver(config, &status, frameServer.get(), ffmpegDriver.get(), false, false));
		faceDetector.reset(new Kwimbly::FaceDetector(config, &status, frameServer.get()));
		faceTracker.reset(new Kwimbly::FaceTracker(config, &status, sdlDriver.get(), frameServer.get(), faceDetector.get()));
		outputDriver.reset(new Kwimbly::OutputDriver(config, options.outputFilename, &status, frameServer.get(), faceTracker.get(), sdlDriver.get()));
		if(options.phonemes) {
			outputDriver->registerFrameData("phonemes");
		}
		eventLogger.reset(new Kwimbly::EventLogger(config, options.replayFilename, &status, outputDriver.get(), frameServer.get(), options.startSeconds));
		outputDriver->setEventLogger(eventLogger.get());

		listen(Kwimbly::FRAME_STATUS_MAPPING);
		listen(Kwimbly::FRAME_STATUS_PREVIEW_DISPLAY);
		listen(Kwimbly::FRAME_STATUS_GONE);
		outputDriver->createEventFile();
		SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
	}

	~OutputPipeline() {
		if(!finished) {
			finish();
		}
	}

	void insert(int64_t frameNumber, double startTimestamp, double duration = 0.04) {
		Kwimbly::VideoFrame frame = greyFrame(frameNumber, startTimestamp, duration);
		frameServer->insertNewFrame(&frame);
	}

	// Frames numbered first to last, 40 ms each from (number - 1) × 40 ms.
	void insertRange(int64_t first, int64_t last) {
		for(int64_t frameNumber = first; frameNumber <= last; frameNumber++) {
			insert(frameNumber, (double)(frameNumber - 1) * 0.04);
		}
	}

	// Runs at FRAME_STATUS_MAPPING before the phonemes are inserted; returning
	// false withholds them from that frame.
	void setMappingHook(std::function<bool(Kwimbly::FrameTimestamps)> hook) {
		std::lock_guard<std::mutex> lock(mutex);
		mappingHook = hook;
	}

	bool waitForDisplayed(int64_t frameNumber) {
		return waitUntil([this, frameNumber]() {
			std::lock_guard<std::mutex> lock(mutex);
			return displayed.count(frameNumber) > 0;
		});
	}

	// Inserts one frame and waits until it was displayed, so that live events
	// queued afterwards join a later frame.
	bool insertDisplayed(int64_t frameNumber) {
		insert(frameNumber, (double)(frameNumber - 1) * 0.04);
		return waitForDisplayed(frameNumber);
	}

	// Frames move on independently: the frame numbered last is not always
	// the last to reach a status.
	bool waitForGone(int64_t frameNumber) {
		return waitUntil([this, frameNumber]() {
			std::lock_guard<std::mutex> lock(mutex);
			return gone.count(frameNumber) > 0;
		});
	}

	bool waitForMapped(int64_t frameNumber) {
		return waitUntil([this, frameNumber]() {
			std::lock_guard<std::mutex> lock(mutex);
			return mapped.count(frameNumber) > 0;
		});
	}

	std::string hookError() {
		std::lock_guard<std::mutex> lock(mutex);
		return error;
	}

	// Drains the store and deletes the stages as the main body does; the
	// event file is complete afterwards. False when the store did not drain.
	bool finish() {
		finished = true;
		frameServer->setDraining();
		bool drained = waitUntil([this]() { return frameServer->isDrained() || status.getEmergency(); }, 60.0) && !status.getEmergency();
		frameServer->stopHerderNow();
		eventLogger.reset();
		outputDriver.reset();
		faceTracker.reset();
		faceDetector.reset();
		frameServer.reset();
		ffmpegDriver.reset();
		sdlDriver.reset();
		return drained;
	}

	static Kwimbly::json zeroPhonemes() {
		Kwimbly::json phonemes;
		for(const char *shape : {"AI", "E", "FV", "L", "MBP", "O", "U", "WQ", "etc"}) {
			phonemes[shape] = 0.0;
		}
		return phonemes;
	}

	OutputPipelineOptions options;
	Kwimbly::Status status;
	std::unique_ptr<Kwimbly::FrameServer> frameServer;
	std::unique_ptr<Kwimbly::FFmpegDriver> ffmpegDriver;
	std::unique_ptr<Kwimbly::SDLDriver> sdlDriver;
	std::unique_ptr<Kwimbly::FaceDetector> faceDetector;
	std::unique_ptr<Kwimbly::FaceTracker> faceTracker;
	std::unique_ptr<Kwimbly::OutputDriver> outputDriver;
	std::unique_ptr<Kwimbly::EventLogger> eventLogger;

private:
	void listen(Kwimbly::WorkingFrameStatus newStatus) {
		Kwimbly::FrameStatusChangeEventCallback listener;
		listener.newStatus = newStatus;
		listener.userdata = this;
		listener.callback = [](void *userdata, Kwimbly::WorkingFrameStatus status, Kwimbly::FrameTimestamps frameTimestamps) {
			OutputPipeline *self = (OutputPipeline *)userdata;
			if(status == Kwimbly::FRAME_STATUS_MAPPING) {
				self->handleMapping(frameTimestamps);
				return;
			}
			std::lock_guard<std::mutex> lock(self->mutex);
			(status == Kwimbly::FRAME_STATUS_GONE ? self->gone : self->displayed).insert(frameTimestamps.frameNumber);
		};
		frameServer->onFrameStatusChangeEvent(listener);
	}

	void handleMapping(Kwimbly::FrameTimestamps frameTimestamps) {
		std::function<bool(Kwimbly::FrameTimestamps)> hook;
		{
			std::lock_guard<std::mutex> lock(mutex);
			hook = mappingHook;
		}
		bool insertPhonemes = options.phonemes;
		try {
			if(hook && !hook(frameTimestamps)) {
				insertPhonemes = false;
			}
			if(insertPhonemes) {
				outputDriver->insertFrameData("phonemes", zeroPhonemes(), frameTimestamps.frameNumber);
			}
		} catch(std::exception &e) {
			std::lock_guard<std::mutex> lock(mutex);
			error += e.what();
		}
		std::lock_guard<std::mutex> lock(mutex);
		mapped.insert(frameTimestamps.frameNumber);
	}

	bool finished = false;
	std::mutex mutex;
	std::function<bool(Kwimbly::FrameTimestamps)> mappingHook;
	std::set<int64_t> mapped;
	std::set<int64_t> displayed;
	std::set<int64_t> gone;
	std::string error;
};

} // namespace KwimblyTest
