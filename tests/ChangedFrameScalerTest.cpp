/*
 * Tests three things in ChangedFrameScaler: how it fits a frame's rectangle into a target, how it
 * scales a flat grey 4:2:0 frame into a three-channel matrix that was already painted, and how it
 * refuses a pixel format. The fit cases check the arithmetic directly. The picture test builds its
 * frame with greyFrame and then measures the bars and the picture apart, using a mask.
 */
#include "ChangedFrameScaler.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using Kwimbly::ChangedFrameScaler;

namespace {

struct FitCase {
	const char *name;
	int frameWidth, frameHeight, targetWidth, targetHeight;
	cv::Rect expected;
};

// A grey frame in planar 4:2:0: every luma sample at the given level, no colour.
AVFrame *greyFrame(int width, int height, uint8_t luma) {
	AVFrame *frame = av_frame_alloc();
	frame->width = width;
	frame->height = height;
	frame->format = AV_PIX_FMT_YUV420P;
	if(av_frame_get_buffer(frame, 0) < 0) {
		av_frame_free(&frame);
		return NULL;
	}
	// Filled row by row because linesize may be wider than width.
	for(int row = 0; row < height; row++) {
		memset(frame->data[0] + row * frame->linesize[0], luma, width);
	}
	for(int plane = 1; plane <= 2; plane++) {
		// Chroma planes are half size rounded up, so odd sizes still cover every pixel. 128 is the
		// midpoint of 8-bit chroma.
		for(int row = 0; row < (height + 1) / 2; row++) {
			memset(frame->data[plane] + row * frame->linesize[plane], 128, (width + 1) / 2);
		}
	}
	return frame;
}

} // namespace

// Traced by scale: 1280x720 into 640x480 is bound by width (x0.5), giving 360 rows and (480-360)/2
// = 60 above. 300x200 scales by 640/300, so its 426.67 rows round to 427 and the offset
// (480-427)/2 truncates to 26. 10000x2 would be 0.128 rows, kept at 1, with offset 239.
TEST(ChangedFrameScaler, FitsTheFrameIntoTheTargetKeepingItsAspectRatio) {
	std::vector<FitCase> cases = {
		{"smaller, same ratio: the whole target", 320, 240, 640, 480, {0, 0, 640, 480}},
		{"larger, same ratio", 1280, 960, 640, 480, {0, 0, 640, 480}},
		{"wider: bars above and below", 1280, 720, 640, 480, {0, 60, 640, 360}},
		{"taller: bars left and right", 480, 640, 640, 480, {140, 0, 360, 480}},
		{"ratio that does not divide evenly: rounded", 300, 200, 640, 480, {0, 26, 640, 427}},
		{"extreme ratio: never less than a pixel", 10000, 2, 640, 480, {0, 239, 640, 1}},
	};
	for(const FitCase &c : cases) {
		EXPECT_EQ(ChangedFrameScaler::fitInto(c.frameWidth, c.frameHeight, c.targetWidth, c.targetHeight), c.expected) << c.name;
	}
}

// Frame buffers are reused, so the bars are painted black over whatever the
// buffer held before.
TEST(ChangedFrameScaler, WiderFrameFillsTheMiddleBetweenBlackBars) {
	AVFrame *frame = greyFrame(320, 180, 235);
	ASSERT_NE(frame, nullptr);
	// A non-black fill, so any bar pixel the scaler left unpainted would raise the masked mean.
	cv::Mat target(480, 640, CV_8UC3, cv::Scalar(10, 200, 30));
	ChangedFrameScaler scaler;
	scaler.scale(frame, target);
	av_frame_free(&frame);

	cv::Rect picture(0, 60, 640, 360);
	// The mask is 255 on the bars and 0 on the picture, so the masked statistics below see only
	// bar pixels.
	cv::Mat bars = cv::Mat::ones(target.size(), CV_8U) * 255;
	bars(picture).setTo(0);
	cv::Scalar mean, deviation;
	cv::meanStdDev(target, mean, deviation, bars);
	// Pixels are unsigned, so a mean of zero means every bar pixel is zero.
	EXPECT_EQ(mean, cv::Scalar(0, 0, 0, 0)) << "the bars are black";
	cv::meanStdDev(target(picture), mean, deviation);
	for(int channel = 0; channel < 3; channel++) {
		// Luma 235 is white in limited-range video, so a full-range conversion should land near
		// 255.
		EXPECT_NEAR(mean[channel], 255.0, 5.0) << "the picture is white, channel " << channel;
		EXPECT_LT(deviation[channel], 1.0) << "channel " << channel;
	}
}

TEST(ChangedFrameScaler, RefusesAPixelFormatItCannotScale) {
	AVFrame *frame = greyFrame(64, 48, 100);
	ASSERT_NE(frame, nullptr);
	// The buffers were allocated while the format was still valid, so av_frame_free below releases
	// them even though scale threw.
	frame->format = AV_PIX_FMT_NONE;
	cv::Mat target(48, 64, CV_8UC3);
	ChangedFrameScaler scaler;
	EXPECT_THROW(scaler.scale(frame, target), std::runtime_error);
	av_frame_free(&frame);
}
