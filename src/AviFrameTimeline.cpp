#include "AviFrameTimeline.h"

#include <algorithm>
#include <cmath>

namespace Kwimbly {

namespace {

// The first three decoding times tell the step between frames, and whether
// the first packet was stored before its time.
const size_t DECODING_TIMESTAMPS_THAT_TELL_THE_START = 3;

} // namespace

int64_t AviShowTimes::getWrittenTimestamp(int64_t decodingTimestamp) const {
	return decodingTimestamp == firstDecodingTimestamp ? firstPacketTimestamp : decodingTimestamp;
}

double AviShowTimes::getShowTimeOfWrittenTimestamp(int64_t writtenTimestamp) const {
	return (double)writtenTimestamp * secondsPerTick - showEarlierBy;
}

double AviShowTimes::getShowTime(int64_t decodingTimestamp) const {
	return getShowTimeOfWrittenTimestamp(getWrittenTimestamp(decodingTimestamp));
}

AviFrameTimeline::AviFrameTimeline(bool holdFramesBack, int64_t frameStepTicks, AVRational timeBase, AviAudioPriming audioPriming) : holdFramesBack(holdFramesBack), indexedStepTicks(frameStepTicks), secondsPerTick(av_q2d(timeBase)), audioPriming(audioPriming) {}

void AviFrameTimeline::noteDecodingTimestamp(int64_t timestamp, int reorderDelay) {
	if(timestamp == AV_NOPTS_VALUE) {
		return;
	}
	this->reorderDelay = std::max(this->reorderDelay, reorderDelay);
	newestDecodingTimestamp = timestamp;
	newestDecodingTimestampTaken = false;
	if(firstDecodingTimestamps.size() < DECODING_TIMESTAMPS_THAT_TELL_THE_START) {
		firstDecodingTimestamps.push_back(timestamp);
		if(firstDecodingTimestamps.size() == DECODING_TIMESTAMPS_THAT_TELL_THE_START) {
			resolveStart();
		}
	}
}

std::vector<VideoFrame> AviFrameTimeline::place(VideoFrame frame) {
	std::optional<int64_t> decodingTimestamp;
	if(!newestDecodingTimestampTaken) {
		decodingTimestamp = newestDecodingTimestamp;
		newestDecodingTimestampTaken = true;
	}
	unplacedFrames.push_back({frame, decodingTimestamp});
	if(!showTimes.has_value()) {
		return {};
	}
	return placeUnplacedFrames();
}

std::vector<VideoFrame> AviFrameTimeline::finish() {
	if(!showTimes.has_value()) {
		resolveStart();
	}
	std::vector<VideoFrame> known = placeUnplacedFrames();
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

std::optional<AviShowTimes> AviFrameTimeline::getShowTimes() const {
	return showTimes;
}

// A gap after the first packet larger than the step between frames is where
// the writer stored its first packet before its time; it belongs one step
// before the second. The writer had then moved the video for the audio's
// priming: by the priming rounded up to whole ticks.
void AviFrameTimeline::resolveStart() {
	if(firstDecodingTimestamps.empty()) {
		firstDecodingTimestamps.push_back(0);
	}
	const std::vector<int64_t> &first = firstDecodingTimestamps;
	int64_t step = getStepTicks();
	bool storedEarly = first.size() >= 2 && first[1] - first[0] > step;
	double writerShift = reorderDelay * step * secondsPerTick;
	if(storedEarly && audioPriming.seconds > 0.0) {
		writerShift = std::ceil(audioPriming.seconds / secondsPerTick - 1e-6) * secondsPerTick;
	}
	double showEarlierBy = writerShift - audioPriming.seconds + audioPriming.skippedSeconds;
	showTimes = AviShowTimes{first[0], storedEarly ? first[1] - step : first[0], secondsPerTick, showEarlierBy, step * secondsPerTick};
	previousDuration = showTimes->frameInterval;
}

// The index's step where the file has one; else the packets' own after the
// first, which may be a gap. A stream's header can tell half the real frame
// rate, or its estimate be misled by the gap.
int64_t AviFrameTimeline::getStepTicks() const {
	if(indexedStepTicks > 0) {
		return indexedStepTicks;
	}
	const std::vector<int64_t> &first = firstDecodingTimestamps;
	if(first.size() >= 3 && first[2] > first[1]) {
		return first[2] - first[1];
	}
	if(first.size() == 2 && first[1] > first[0]) {
		return first[1] - first[0];
	}
	return 1;
}

std::vector<VideoFrame> AviFrameTimeline::placeUnplacedFrames() {
	std::vector<VideoFrame> known;
	for(UnplacedFrame &unplaced : unplacedFrames) {
		int64_t ticks;
		if(unplaced.decodingTimestamp.has_value()) {
			ticks = showTimes->getWrittenTimestamp(*unplaced.decodingTimestamp);
		} else {
			ticks = previousTicks.has_value() ? *previousTicks + getStepTicks() : showTimes->firstPacketTimestamp;
		}
		previousTicks = ticks;
		VideoFrame frame = unplaced.frame;
		FrameTimestamps &timestamps = frame.frameTimestamps;
		double duration = timestamps.estimatedEndTimestamp - timestamps.startTimestamp;
		timestamps.startTimestamp = showTimes->getShowTimeOfWrittenTimestamp(ticks);
		timestamps.estimatedEndTimestamp = timestamps.startTimestamp + duration;
		for(VideoFrame &placed : placeWithStart(frame)) {
			known.push_back(placed);
		}
	}
	unplacedFrames.clear();
	return known;
}

std::vector<VideoFrame> AviFrameTimeline::placeWithStart(VideoFrame frame) {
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
