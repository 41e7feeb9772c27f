#pragma once

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

namespace Kwimbly {

// The scaler's vector code converts whole groups of pixels and writes past
// the end of a row whose width is not a multiple of the group (up to 15
// pixels measured). Rows lie back to back, so only the last row's excess
// leaves the image; a margin of this many pixels after it takes that excess,
// with room for wider vector units.
const int SCALER_OUTPUT_PADDING_PIXELS = 64;

// A video input may change its frame size or pixel format mid-stream: a
// capture device that renegotiates, a stream that switches quality. The run
// is set up for the frame size it began with (its frame buffers, the preview
// window, the camera model, whose focal length is the frame's width), so a
// frame of another size is scaled to that size as a whole, its aspect ratio
// kept; black bars fill what it leaves free. Between sizes of one aspect
// ratio a camera keeps its field of view, and the face keeps its place and
// its size in the frame.
class ChangedFrameScaler {
public:
	ChangedFrameScaler() = default;
	~ChangedFrameScaler();
	ChangedFrameScaler(const ChangedFrameScaler &) = delete;
	ChangedFrameScaler &operator=(const ChangedFrameScaler &) = delete;

	// The target is an 8-bit BGR image of the run's frame size.
	void scale(const AVFrame *frame, cv::Mat target);

	// The part of a target of the given size that a frame of the given size
	// fills, centred.
	static cv::Rect fitInto(int frameWidth, int frameHeight, int targetWidth, int targetHeight);

private:
	SwsContext *scaler = NULL;
	std::vector<uint8_t> scaledImage;
};

} // namespace Kwimbly
