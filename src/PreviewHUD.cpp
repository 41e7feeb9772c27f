/*
 * Reads the preview inset's geometry and the starting debug density from the Kwimbly/PreviewHUD
 * config section, and keeps a mutex-guarded list of renderer callbacks. Each preview frame goes to
 * every renderer in registration order, along with the frame number, the density Status holds at
 * that moment and the mirror flag. The inset rectangle is worked out again on every call from the
 * frame size and Status's current preview position, so it follows position changes made through
 * Status. The constructor also passes the mirror flag on to the FrameServer.
 */
#include "PreviewHUD.h"

#include <climits>
#include <cmath>
#include <stdexcept>

namespace Kwimbly {

namespace {

// Status clamps the density to the ones it has; what cannot be read as a
// whole number in the range of an int is a mistake. A missing or mistyped key
// fails with the JSON library's error.
int readInitialDensity(json &section) {
	double density = section["initialPreviewDisplayDensity"].get<double>();
	// Written as a negation so that NaN fails too, since every comparison with NaN is false; 2.5
	// fails the floor test, while 3.0 passes and is returned as 3.
	if(!(density >= INT_MIN && density <= INT_MAX && density == std::floor(density))) {
		throw std::invalid_argument(Utilities::settingMessage("/Kwimbly/PreviewHUD/initialPreviewDisplayDensity", "initialPreviewDisplayDensity must be a whole number from " + std::to_string(INT_MIN) + " to " + std::to_string(INT_MAX) + "; it is clamped to 0 to " + std::to_string(Status::MAX_PREVIEW_DEBUG_DENSITY) + "."));
	}
	return (int)density;
}

} // namespace

PreviewHUD::PreviewHUD(json config, Status *status, FrameServer *frameServer, bool mirrorMode) : status(status), frameServer(frameServer), mirrorMode(mirrorMode) {
	if(status == NULL) {
		throw std::invalid_argument("status cannot be NULL");
	}
	if(frameServer == NULL) {
		throw std::invalid_argument("frameServer cannot be NULL");
	}
	frameServer->setMirrorMode(mirrorMode);

	logger = new Logger("PreviewHUD");
	// Both start as NULL so the catch block can tell what was created before a failure; deleting a
	// NULL metrics object does nothing.
	metrics = NULL;
	myMutex = NULL;
	try {
		metrics = new Metrics(config, "PreviewHUD", true);
		myMutex = Utilities::createMutex();
		json &section = config["Kwimbly"]["PreviewHUD"];
		status->setPreviewDebugDensity(readInitialDensity(section));
		previewRatio = section["previewRatio"].get<double>();
		previewWidthPercentage = section["previewWidthPercentage"].get<double>();
		previewCenterHeightPercentage = section["previewCenterHeightPercentage"].get<double>();
	} catch(...) {
		if(myMutex != NULL) {
			SDL_DestroyMutex(myMutex);
		}
		delete metrics;
		delete logger;
		throw;
	}

	logger->debug1("PreviewHUD object constructed with Mirror Mode %s and ready to go.", mirrorMode ? "ENABLED" : "DISABLED");
}

PreviewHUD::~PreviewHUD() noexcept(false) {
	logger->debug1("PreviewHUD object destructing...");
	SDL_DestroyMutex(myMutex);
	delete metrics;
	delete logger;
}

void PreviewHUD::registerPreviewHUDRenderer(PreviewHUDRenderer renderer) {
	// The same mutex is held across the whole renderer loop in doRenderPreviewHUD, so the list
	// never changes while it is being walked.
	LOCK_MUTEX(myMutex);
	renderers.push_back(renderer);
	UNLOCK_MUTEX(myMutex);
}

void PreviewHUD::doRenderPreviewHUD(cv::Mat previewFrame, long frameNumber) {
	MetricsTick tick = metrics->startClock();
	{
		SCOPED_LOCK(guard, myMutex);
		// Read once per frame, so all renderers of one frame see the same density even if it
		// changes during the loop.
		int density = status->getPreviewDebugDensity();
		for(PreviewHUDRenderer &renderer : renderers) {
			// An OpenCV Mat copy is a new header over the same pixels, so each renderer draws into
			// the caller's image and later renderers see earlier drawing.
			renderer(cv::Mat(previewFrame), frameNumber, density, mirrorMode);
		}
	}
	// The clock is stopped after the lock is released, so the time measured includes any wait for
	// the mutex.
	metrics->endClock(tick, false);
}

void PreviewHUD::createPreviewHUDRectangle(cv::Size frameSize, cv::Rect2d *previewRect, cv::Point2d *previewCenter) {
	if(previewRect == NULL || previewCenter == NULL) {
		throw std::invalid_argument("previewRect and previewCenter cannot be NULL");
	}
	double frameWidth = (double)frameSize.width, frameHeight = (double)frameSize.height;
	// Height follows from the width, not from the frame height: a 1920-wide frame at 0.25 and
	// ratio 0.5625 gives a 480 by 270 inset.
	double width = frameWidth * previewWidthPercentage;
	double height = width * previewRatio;
	double x = 0.0, y = 0.0;
	// Top-left, and any position not listed, keeps the inset at the origin.
	switch(status->getPreviewPositionInFrame()) {
	case PREVIEW_POSITION_BOTTOM_LEFT:
		// With the 1080-high frame above, the bottom edge puts y at 1080 - 270 = 810.
		y = frameHeight - height;
		break;
	case PREVIEW_POSITION_BOTTOM_RIGHT:
		x = frameWidth - width;
		y = frameHeight - height;
		break;
	case PREVIEW_POSITION_TOP_RIGHT:
		x = frameWidth - width;
		break;
	}
	*previewRect = cv::Rect2d(x, y, width, height);
	// The point from Utilities::centerRect is raised (smaller y) by a share of the inset height:
	// 270 * 0.1 = 27 pixels for a share of 0.1.
	cv::Point2d center = Utilities::centerRect(*previewRect);
	*previewCenter = cv::Point2d(center.x, center.y - height * previewCenterHeightPercentage);
}

} // namespace Kwimbly
