/*
 * Times an audio stream's packets in two calls per packet, in order: stampBeforeDecoding gives an
 * untimed packet (or, after timeEveryPacketBySamples, any packet) the end of the one before, and
 * noteDecodedSamples, once its samples are known, fills its duration and moves that end on.
 */
#include "AudioPacketClock.h"

extern "C" {
#include <libavutil/mathematics.h>
}

namespace Kwimbly {

void AudioPacketClock::timeEveryPacketBySamples() {
	everyPacketBySamples = true;
}

void AudioPacketClock::stampBeforeDecoding(AVPacket *packet) {
	bool untimed = packet->pts == AV_NOPTS_VALUE && packet->dts == AV_NOPTS_VALUE;
	stamped = (untimed || everyPacketBySamples) && nextTimestamp != AV_NOPTS_VALUE;
	if(stamped) {
		packet->pts = nextTimestamp;
		packet->dts = nextTimestamp;
	}
}

void AudioPacketClock::noteDecodedSamples(AVPacket *packet, int samples, int sampleRate, AVRational timeBase) {
	if(samples <= 0 || sampleRate <= 0) {
		loseTrack();
		return;
	}
	AVRational sampleTime = {1, sampleRate};
	if(packet->duration <= 0) {
		packet->duration = av_rescale_q(samples, sampleTime, timeBase);
	}
	int64_t timestamp = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
	if(timestamp == AV_NOPTS_VALUE) {
		loseTrack();
		return;
	}
	// A time the input gave, or a new rate, restarts the count; rescaling the whole count keeps
	// rounding from adding up: 3072 samples at 48 kHz are 5760 ticks of 1/90000.
	if(!stamped || sampleRate != anchorSampleRate) {
		anchor = timestamp;
		anchorSampleRate = sampleRate;
		samplesSinceAnchor = 0;
	}
	samplesSinceAnchor += samples;
	nextTimestamp = anchor + av_rescale_q(samplesSinceAnchor, sampleTime, timeBase);
}

// The packet after this one cannot be placed: it waits for the input to give
// a time again.
void AudioPacketClock::loseTrack() {
	anchor = AV_NOPTS_VALUE;
	nextTimestamp = AV_NOPTS_VALUE;
}

} // namespace Kwimbly
