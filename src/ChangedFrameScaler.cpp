/*
 * Converts each incoming frame into a caller-given BGR image of a fixed size. scale checks the
 * frame, asks fitInto for the centred rectangle that keeps the frame's aspect ratio, and has the
 * scaler convert into a padded buffer. It then blacks out the target and copies the result into
 * that rectangle. The scaler context and the buffer persist across calls and are reused while the
 * size and format stay the same.
 */
#include "ChangedFrameScaler.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace Kwimbly {

ChangedFrameScaler::~ChangedFrameScaler() {
	sws_freeContext(scaler);
}

void ChangedFrameScaler::scale(const AVFrame *frame, cv::Mat target) {
	AVPixelFormat format = (AVPixelFormat)frame->format;
	if(frame->width <= 0 || frame->height <= 0 || av_pix_fmt_desc_get(format) == NULL || !sws_isSupportedInput(format)) {
		char message[256];
		snprintf(message, sizeof(message), "Unsupported video frame size or pixel format: <%dx%d> %s", frame->width, frame->height, av_get_pix_fmt_name(format) != NULL ? av_get_pix_fmt_name(format) : "unknown");
		throw std::runtime_error(message);
	}
	cv::Rect fit = fitInto(frame->width, frame->height, target.cols, target.rows);
	scaler = sws_getCachedContext(scaler, frame->width, frame->height, format, fit.width, fit.height, AV_PIX_FMT_BGR24, SWS_BICUBIC, NULL, NULL, NULL);
	if(scaler == NULL) {
		throw std::runtime_error("failed creating software scaling context");
	}
	int rowBytes = fit.width * 3;
	scaledImage.resize((size_t)rowBytes * (size_t)fit.height + (size_t)SCALER_OUTPUT_PADDING_PIXELS * 3);
	uint8_t *planes[4] = {scaledImage.data(), NULL, NULL, NULL};
	int strides[4] = {rowBytes, 0, 0, 0};
	sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, planes, strides);
	// Blacked out first, so the bars outside the fit never keep an earlier frame's pixels.
	target.setTo(cv::Scalar::all(0));
	cv::Mat(fit.height, fit.width, CV_8UC3, scaledImage.data(), (size_t)rowBytes).copyTo(target(fit));
}

cv::Rect ChangedFrameScaler::fitInto(int frameWidth, int frameHeight, int targetWidth, int targetHeight) {
	int64_t width = targetWidth, height = targetHeight;
	// Compared in whole numbers, so that equal ratios fill the target exactly.
	if((int64_t)frameWidth * targetHeight > (int64_t)frameHeight * targetWidth) {
		// Rounded to nearest: doubling both sides and adding frameWidth adds one half. A 1920x1080
		// frame in a 640x640 target gives 1384320 / 3840, a height of 360, placed at y 140.
		height = ((int64_t)frameHeight * targetWidth * 2 + frameWidth) / ((int64_t)frameWidth * 2);
	} else {
		width = ((int64_t)frameWidth * targetHeight * 2 + frameHeight) / ((int64_t)frameHeight * 2);
	}
	// Keeps at least one pixel on each side for extreme aspect ratios.
	width = std::clamp<int64_t>(width, 1, targetWidth);
	height = std::clamp<int64_t>(height, 1, targetHeight);
	return cv::Rect((int)((targetWidth - width) / 2), (int)((targetHeight - height) / 2), (int)width, (int)height);
}

} // namespace Kwimbly
