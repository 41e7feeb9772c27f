#pragma once

#include "FrameServer.h"
#include "Logger.h"
#include "Metrics.h"
#include "Status.h"
#include "Utilities.h"

#include <SDL2/SDL.h>
#include <functional>
#include <list>
#include <opencv2/core.hpp>

namespace Kwimbly {

typedef std::function<void(cv::Mat previewFrame, long frameNumber, int previewDebugDensity, bool mirrorMode)> PreviewHUDRenderer;

// Registry of the overlay renderers of the preview image, and owner of the
// inset rectangle that overlays draw into.
class PreviewHUD {
public:
	PreviewHUD(json config, Status *status, FrameServer *frameServer, bool mirrorMode);
	~PreviewHUD() noexcept(false);
	void registerPreviewHUDRenderer(PreviewHUDRenderer renderer);
	void doRenderPreviewHUD(cv::Mat previewFrame, long frameNumber);
	void createPreviewHUDRectangle(cv::Size frameSize, cv::Rect2d *previewRect, cv::Point2d *previewCenter);

private:
	Status *status;
	FrameServer *frameServer;
	bool mirrorMode;
	Metrics *metrics;
	Logger *logger;
	SDL_mutex *myMutex;
	double previewRatio;
	double previewWidthPercentage;
	double previewCenterHeightPercentage;
	std::list<PreviewHUDRenderer> renderers;
};

} // namespace Kwimbly
