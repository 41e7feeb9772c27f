#include "AviFrameTimeline.h"

#include <algorithm>

namespace Kwimbly {

AviFrameTimeline::AviFrameTimeline(bool holdFramesBack, double frameInterval) : holdFramesBack(holdFramesBack) {
	if(frameInterval > 0.0) {
		previousDuration = frameInterval;
	}
}

void AviFrameTimeline::noteDecodingTimestamp(int64_t timestamp, int framesHeldByTheDecoder) {
	decodingTimestamps.push_back(timestamp);
	while(decodingTimestamps.size() > (size_t)std::max(framesHeldByTheDecoder, 0) + 1) {
		decodingTimestamps.pop_front();
	}
}

int64_t AviFrameTimeline::takeNextFrameTimestamp() {
	if(decodingTimestamps.empty()) {
		return AV_NOPTS_VALUE;
	}
	int64_t timestamp = decodingTimestamps.front();
	decodingTimestamps.pop_front();
	return timestamp;
}

std::vector<VideoFrame> AviFrameTimeline::place(VideoFrame frame) {
	std::vector<VideoFrame> known;
	if(!holdFramesBack) {
		lastAsTheFrameBefore(&frame);
		known.push_back(frame);
		return known;
	}
	if(heldFrame.has_value()) {
		FrameTimestamps &held = heldFrame->frameTimestamps;
		double next = frame.frameTimestamps.startTimestamp;
		if(next > held.startTimestamp) {
			held.estimatedEndTimestamp = next;
		}
		previousDuration = held.estimatedEndTimestamp - held.startTimestamp;
		known.push_back(*heldFrame);
	}
	heldFrame = frame;
	return known;
}

std::vector<VideoFrame> AviFrameTimeline::finish() {
	std::vector<VideoFrame> known;
	if(heldFrame.has_value()) {
		FrameTimestamps &held = heldFrame->frameTimestamps;
		if(previousDuration.has_value()) {
			held.estimatedEndTimestamp = held.startTimestamp + *previousDuration;
		}
		known.push_back(*heldFrame);
		heldFrame.reset();
	}
	return known;
}

void AviFrameTimeline::lastAsTheFrameBefore(VideoFrame *frame) {
	FrameTimestamps &timestamps = frame->frameTimestamps;
	if(previousStart.has_value() && timestamps.startTimestamp > *previousStart) {
		previousDuration = timestamps.startTimestamp - *previousStart;
	}
	previousStart = timestamps.startTimestamp;
	if(previousDuration.has_value()) {
		timestamps.estimatedEndTimestamp = timestamps.startTimestamp + *previousDuration;
	}
}

} // namespace Kwimbly
