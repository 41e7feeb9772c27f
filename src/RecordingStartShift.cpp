/*
 * Holds a recording's packets back until the first video packet shows how far before zero its
 * decoding starts, then moves every stream later by that same time, rounded up to a step that
 * every stream's time base counts exactly. The calls go in a fixed order: prepare once with the
 * output time bases, then accept for each batch of packets, then finish at the end. Packets that
 * are waiting belong to this object until they are returned.
 */
#include "RecordingStartShift.h"

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/mathematics.h>
}

#include <cstdint>
#include <numeric>

namespace Kwimbly {

namespace {

// More than a container interleaves its streams by: a video stream whose
// first packet comes later than this is not waited for.
const size_t MAX_WAITING_PACKETS = 1000;

} // namespace

// Only packets still waiting are freed here; those already returned by accept or finish belong to
// the caller.
RecordingStartShift::~RecordingStartShift() {
	for(AVPacket *packet : waiting) {
		av_packet_free(&packet);
	}
}

void RecordingStartShift::prepare(const std::vector<AVRational> &streamTimeBases, int videoIndex) {
	// With an empty list the loop body never runs, so front() is never called; alike stays true
	// and prepare returns.
	bool alike = true;
	for(const AVRational &timeBase : streamTimeBases) {
		alike = alike && av_cmp_q(timeBase, streamTimeBases.front()) == 0;
	}
	// Returning early leaves prepared false, so accept hands every packet through unchanged,
	// including when no common step exists.
	if(alike || videoIndex < 0 || videoIndex >= (int)streamTimeBases.size() || getCommonStep(streamTimeBases).num == 0) {
		return;
	}
	prepared = true;
	timeBases = streamTimeBases;
	videoStreamIndex = videoIndex;
	// All shifts stay zero until a decision, so packets released without one keep their
	// timestamps.
	shifts.assign(timeBases.size(), 0);
}

std::vector<AVPacket *> RecordingStartShift::accept(const std::vector<AVPacket *> &packets) {
	if(!prepared) {
		return packets;
	}
	std::vector<AVPacket *> ready;
	for(AVPacket *packet : packets) {
		// Queued before the decision so that the video packet is shifted along with the packets
		// that came ahead of it, and order is kept.
		waiting.push_back(packet);
		if(!decided && packet->stream_index == videoStreamIndex) {
			decideShift(packet);
		}
		// After more than MAX_WAITING_PACKETS without a video packet, the zero shifts stand and
		// the queue is released.
		decided = decided || waiting.size() > MAX_WAITING_PACKETS;
		if(decided) {
			// Once decided, each packet is queued and released at once, so the queue never holds
			// more than one packet between calls.
			for(AVPacket *waited : waiting) {
				shift(waited);
				ready.push_back(waited);
			}
			waiting.clear();
		}
	}
	return ready;
}

std::vector<AVPacket *> RecordingStartShift::finish() {
	std::vector<AVPacket *> ready;
	// Only an undecided state can leave packets waiting, and the shifts are all zero then, so none
	// of these needs moving.
	ready.swap(waiting);
	decided = true;
	return ready;
}

AVRational RecordingStartShift::getCommonStep(const std::vector<AVRational> &timeBases) {
	// Starting at 1 for the lcm and 0 for the gcd lets the first time base set both. For
	// 1001/30000 and 1/48000 this gives lcm(1001, 1) = 1001 and gcd(30000, 48000) = 6000, so
	// 1001/6000 s, which is 5 video units and 8008 samples.
	int64_t numerator = 1, denominator = 0;
	for(AVRational timeBase : timeBases) {
		// Reduced first so that 2/60 counts as 1/30; an unreduced base would give a longer step
		// than needed.
		av_reduce(&timeBase.num, &timeBase.den, timeBase.num, timeBase.den, INT32_MAX);
		numerator = std::lcm(numerator, (int64_t)timeBase.num);
		denominator = std::gcd(denominator, (int64_t)timeBase.den);
	}
	// A zero denominator (no time bases), a step of a second or more, or a numerator too large for
	// an int all give 0/1.
	if(denominator <= 0 || numerator >= denominator || numerator > INT32_MAX) {
		return AVRational{0, 1};
	}
	return AVRational{(int)numerator, (int)denominator};
}

void RecordingStartShift::decideShift(const AVPacket *firstVideoPacket) {
	decided = true;
	// Decoding time is preferred, since the decoding start comes before the first picture; pts is
	// used only when there is no dts.
	int64_t earliest = firstVideoPacket->dts != AV_NOPTS_VALUE ? firstVideoPacket->dts : firstVideoPacket->pts;
	if(earliest == AV_NOPTS_VALUE || earliest >= 0) {
		return;
	}
	AVRational videoTimeBase = timeBases[videoStreamIndex];
	// A whole number of units of every stream.
	int64_t step = av_rescale_q(1, getCommonStep(timeBases), videoTimeBase);
	// Rounds up, so the first packet lands at zero or later: an earliest of -12 with a step of 5
	// gives 3 steps, which is 15 units.
	int64_t steps = (-earliest + step - 1) / step;
	for(size_t i = 0; i < timeBases.size(); i++) {
		// 15 units of 1001/30000 s is 1001/2000 s, exactly 24024 samples at 48 kHz, so the audio
		// moves by exactly the same time.
		shifts[i] = av_rescale_q(steps * step, videoTimeBase, timeBases[i]);
	}
}

void RecordingStartShift::shift(AVPacket *packet) const {
	// Packets whose stream index is outside the prepared time bases are left unmoved.
	if(packet->stream_index < 0 || packet->stream_index >= (int)shifts.size()) {
		return;
	}
	int64_t by = shifts[packet->stream_index];
	if(packet->pts != AV_NOPTS_VALUE) {
		packet->pts += by;
	}
	if(packet->dts != AV_NOPTS_VALUE) {
		packet->dts += by;
	}
}

} // namespace Kwimbly
