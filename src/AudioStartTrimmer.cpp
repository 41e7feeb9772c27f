#include "AudioStartTrimmer.h"

extern "C" {
#include <libavutil/samplefmt.h>
}

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Kwimbly {

namespace {

// Audio that comes long before the video's first frame is not the video's:
// of the audio held for the video's start, only this much of the newest is
// kept.
const int64_t MAX_HELD_MICROSECONDS = 60 * 1000000LL;

int64_t getFrameMicroseconds(const AVFrame *frame) {
	return frame->sample_rate > 0 ? (int64_t)frame->nb_samples * 1000000LL / frame->sample_rate : 0;
}

} // namespace

AudioStartTrimmer::~AudioStartTrimmer() {
	for(HeldFrame &frame : held) {
		av_frame_free(&frame.frame);
	}
}

void AudioStartTrimmer::accept(AVFrame *frame, double timestamp, std::optional<double> videoStart, const FrameTaker &take) {
	if(!videoStart.has_value()) {
		hold(frame, timestamp);
		return;
	}
	release(*videoStart, take);
	trimAndTake(frame, timestamp, *videoStart, take);
}

void AudioStartTrimmer::release(double videoStart, const FrameTaker &take) {
	while(!held.empty()) {
		HeldFrame oldest = held.front();
		held.pop_front();
		heldMicroseconds -= getFrameMicroseconds(oldest.frame);
		try {
			trimAndTake(oldest.frame, oldest.timestamp, videoStart, take);
		} catch(...) {
			av_frame_free(&oldest.frame);
			throw;
		}
		av_frame_free(&oldest.frame);
	}
}

bool AudioStartTrimmer::getIsHolding() const {
	return !held.empty();
}

int64_t AudioStartTrimmer::countSamplesBefore(double videoStart, double timestamp, int sampleRate) {
	return std::max<int64_t>(0, std::llround((videoStart - timestamp) * sampleRate));
}

void AudioStartTrimmer::hold(AVFrame *frame, double timestamp) {
	AVFrame *reference = av_frame_clone(frame);
	if(reference == NULL) {
		throw std::runtime_error("failed holding an audio frame for the video's start");
	}
	held.push_back({reference, timestamp});
	heldMicroseconds += getFrameMicroseconds(reference);
	while(held.size() > 1 && heldMicroseconds - getFrameMicroseconds(held.front().frame) >= MAX_HELD_MICROSECONDS) {
		dropOldest();
	}
}

// The frame's sample pointers move past the samples left out: its buffers
// are its own references, freed as they were made.
void AudioStartTrimmer::trimAndTake(AVFrame *frame, double timestamp, double videoStart, const FrameTaker &take) {
	int64_t before = frame->sample_rate > 0 ? countSamplesBefore(videoStart, timestamp, frame->sample_rate) : 0;
	if(before > 0 && before >= frame->nb_samples) {
		return;
	}
	if(before > 0) {
		AVSampleFormat format = (AVSampleFormat)frame->format;
		int bytesPerSample = av_get_bytes_per_sample(format);
		bool planar = av_sample_fmt_is_planar(format);
		int planes = planar ? frame->ch_layout.nb_channels : 1;
		int64_t skippedBytes = before * bytesPerSample * (planar ? 1 : frame->ch_layout.nb_channels);
		// Frames of many channels list their planes in an array of their own.
		bool planesListedApart = frame->extended_data != frame->data;
		for(int plane = 0; plane < planes; plane++) {
			frame->extended_data[plane] += skippedBytes;
			if(planesListedApart && plane < AV_NUM_DATA_POINTERS) {
				frame->data[plane] += skippedBytes;
			}
		}
		frame->nb_samples -= (int)before;
		timestamp += (double)before / frame->sample_rate;
	}
	take(frame, timestamp);
}

void AudioStartTrimmer::dropOldest() {
	heldMicroseconds -= getFrameMicroseconds(held.front().frame);
	av_frame_free(&held.front().frame);
	held.pop_front();
}

} // namespace Kwimbly
