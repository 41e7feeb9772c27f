#pragma once

#include "FaceDetector.h"
#include "FaceTracker.h"
#include "FrameServer.h"
#include "Status.h"
#include "TestSupport.h"
#include "Utilities.h"

#include <fstream>
#include <memory>
#include <string>

namespace KwimblyTest {

// The installed configuration with one worker per pool and quiet metrics,
// run from the source tree so that the file search finds the models.
inline Kwimbly::json faceTrackingConfig() {
	std::ifstream stream(sourceDir() + "/share/kwimbly/kwimbly-config.json");
	Kwimbly::json config = Kwimbly::json::parse(stream);
	config["Kwimbly"]["Metrics"]["reportEverySeconds"] = 3600.0;
	config["Kwimbly"]["FaceDetector"]["dlibFaceDetector"] = sourceDir() + "/share/kwimbly/mmod_human_face_detector.dat";
	for(const char *section : {"FaceDetector", "FaceTracker"}) {
		config["Kwimbly"][section]["numWorkers"] = 1;
	}
	return config;
}

// The tracker keeps the pointer but makes no call on it.
inline Kwimbly::SDLDriver *unusedSDLDriver() {
	static char placeholder;
	return reinterpret_cast<Kwimbly::SDLDriver *>(&placeholder);
}

// A frame store, a face detector and a face tracker, destroyed in the
// program's shutdown order.
struct FaceTrackingComponents {
	explicit FaceTrackingComponents(Kwimbly::json config, bool lowLatency = false) {
		status.reset(new Kwimbly::Status(lowLatency));
		frameServer.reset(new Kwimbly::FrameServer(config, status.get(), lowLatency));
		faceDetector.reset(new Kwimbly::FaceDetector(config, status.get(), frameServer.get()));
		faceTracker.reset(new Kwimbly::FaceTracker(config, status.get(), unusedSDLDriver(), frameServer.get(), faceDetector.get()));
	}
	~FaceTrackingComponents() {
		// An empty store drains at once; the Herder then ends every pool.
		drain();
		frameServer->stopHerderNow();
		faceTracker.reset();
		faceDetector.reset();
		frameServer.reset();
		status.reset();
	}
	void drain() {
		if(!draining) {
			draining = true;
			frameServer->setDraining();
		}
	}
	bool draining = false;
	std::unique_ptr<Kwimbly::Status> status;
	std::unique_ptr<Kwimbly::FrameServer> frameServer;
	std::unique_ptr<Kwimbly::FaceDetector> faceDetector;
	std::unique_ptr<Kwimbly::FaceTracker> faceTracker;
};

} // namespace KwimblyTest
