#pragma once

#include "FaceMapper.h"
#include "FrameServer.h"
#include "FrameStoreTestSupport.h"
#include "MarkerTracker.h"
#include "PreviewHUD.h"
#include "Status.h"
#include "TestSupport.h"

#include <cstddef>
#include <memory>

namespace KwimblyTest {

inline Kwimbly::json markerTrackerSettings(double overSeconds = 1.0, double exponent = 1.0, double low = 0.01, double high = 10.0, double resetAfter = 0.5) {
	return Kwimbly::json{{"pointSmoothingOverSeconds", overSeconds}, {"pointSmoothingExponent", exponent}, {"pointMotionLowRejectionThreshold", low}, {"pointMotionHighRejectionThreshold", high}, {"markerRejectionResetAfterSeconds", resetAfter}};
}

inline Kwimbly::json faceMapperConfig(Kwimbly::json markerSettings = markerTrackerSettings()) {
	Kwimbly::json config = frameStoreConfig();
	config["Kwimbly"]["PreviewHUD"] = {{"initialPreviewDisplayDensity", 1}, {"previewRatio", 1.25}, {"previewWidthPercentage", 0.2}, {"previewCenterHeightPercentage", 0.2}};
	config["Kwimbly"]["MarkerTracker"] = markerSettings;
	return config;
}

// Stands for a face tracker that these tests never reach: they hand the
// trackers their landmarks, poses and timestamps themselves.
inline Kwimbly::FaceTracker *faceTrackerStandIn() {
	alignas(std::max_align_t) static unsigned char bytes[16];
	return reinterpret_cast<Kwimbly::FaceTracker *>(bytes);
}

// A face mapper with its 17 trackers on a frame store of its own.
struct FaceMapperHarness {
	explicit FaceMapperHarness(Kwimbly::json config = faceMapperConfig()) : capture(Kwimbly::LOG_SEVERITY_DEBUG4), status(false) {
		frameServer.reset(new Kwimbly::FrameServer(config, &status, false));
		previewHUD.reset(new Kwimbly::PreviewHUD(config, &status, frameServer.get(), false));
		faceMapper.reset(new Kwimbly::FaceMapper(config, &status, frameServer.get(), faceTrackerStandIn(), previewHUD.get()));
	}
	~FaceMapperHarness() {
		// Drained first, so that the mapper's pool ends the way it does at
		// shutdown; the Herder tells every pool before it stops.
		frameServer->setDraining();
		frameServer->stopHerderNow();
		faceMapper.reset();
		previewHUD.reset();
		frameServer.reset();
	}
	Kwimbly::MarkerTracker *tracker(Kwimbly::MarkerTypeEnum type) {
		return Kwimbly::MarkerTracker::getMarkerTrackerForType(Kwimbly::MarkerType(type));
	}
	std::string log() const { return capture.contents(); }

	LogCapture capture;
	Kwimbly::Status status;
	std::unique_ptr<Kwimbly::FrameServer> frameServer;
	std::unique_ptr<Kwimbly::PreviewHUD> previewHUD;
	std::unique_ptr<Kwimbly::FaceMapper> faceMapper;
};

} // namespace KwimblyTest
