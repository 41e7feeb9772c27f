#include "OutputPacketTimeline.h"

#include <algorithm>

namespace Kwimbly {

namespace {

// More than any video codec keeps frames waiting for reordering; a stream
// that gives no decoding timestamp for longer gives none at all.
const size_t MAX_WAITING_PACKETS = 32;

} // namespace

OutputPacketTimeline::~OutputPacketTimeline() {
	for(AVPacket *packet : waiting) {
		av_packet_free(&packet);
	}
}

void OutputPacketTimeline::allowEqualDecodingTimestamps() {
	equalDecodingTimestampsAllowed = true;
}

void OutputPacketTimeline::leaveOutPacketsBefore(int64_t earliest) {
	packetsBeforeTheStartLeftOut = true;
	earliestKept = earliest;
}

void OutputPacketTimeline::storeLaterBy(int64_t readerDelay) {
	storedDelay = readerDelay;
}

OutputPacketTimeline::Result OutputPacketTimeline::accept(AVPacket *packet) {
	Result result;
	if(packetsBeforeTheStartLeftOut && packet->pts != AV_NOPTS_VALUE && packet->pts < earliestKept) {
		result.leftOut++;
		av_packet_free(&packet);
		return result;
	}
	if(packet->dts != AV_NOPTS_VALUE) {
		placeWaitingBefore(packet->dts, &result);
		if(packet->pts == AV_NOPTS_VALUE) {
			packet->pts = packet->dts;
		}
		release(packet, &result);
	} else if(packet->pts != AV_NOPTS_VALUE) {
		waiting.push_back(packet);
		if(waiting.size() > MAX_WAITING_PACKETS) {
			placeWaitingAfterPrevious(&result);
		}
	} else {
		// Raw streams carry no timestamps at all: each packet follows the
		// previous one by its duration.
		placeWaitingAfterPrevious(&result);
		packet->dts = previousDTS == AV_NOPTS_VALUE ? 0 : previousDTS + stepOf(packet);
		packet->pts = packet->dts;
		release(packet, &result);
	}
	return result;
}

OutputPacketTimeline::Result OutputPacketTimeline::flush() {
	Result result;
	placeWaitingAfterPrevious(&result);
	return result;
}

// Backwards from the known timestamp, each packet its duration before the
// next and never after its own presentation; closer together where the
// packet placed before them leaves less room.
void OutputPacketTimeline::placeWaitingBefore(int64_t nextDTS, Result *result) {
	if(waiting.empty()) {
		return;
	}
	auto assign = [&](int64_t commonStep) {
		int64_t next = nextDTS;
		for(auto it = waiting.rbegin(); it != waiting.rend(); ++it) {
			(*it)->dts = std::min(next - (commonStep > 0 ? commonStep : stepOf(*it)), (*it)->pts);
			next = (*it)->dts;
		}
	};
	assign(0);
	if(previousDTS != AV_NOPTS_VALUE && waiting.front()->dts <= previousDTS) {
		assign((nextDTS - previousDTS) / (int64_t)(waiting.size() + 1));
	}
	for(AVPacket *packet : waiting) {
		release(packet, result);
	}
	waiting.clear();
}

// Each packet follows the one before by its duration, never after its own
// presentation; the first of a stream starts early enough for all of them.
void OutputPacketTimeline::placeWaitingAfterPrevious(Result *result) {
	if(waiting.empty()) {
		return;
	}
	int64_t previous = previousDTS;
	if(previous == AV_NOPTS_VALUE) {
		int64_t earliest = waiting.front()->pts;
		for(AVPacket *packet : waiting) {
			earliest = std::min(earliest, packet->pts);
		}
		previous = earliest - (int64_t)waiting.size() * stepOf(waiting.front());
	}
	for(AVPacket *packet : waiting) {
		packet->dts = std::min(previous + stepOf(packet), packet->pts);
		release(packet, result);
		if(previousDTS != AV_NOPTS_VALUE) {
			previous = previousDTS;
		}
	}
	waiting.clear();
}

// A packet that tells no duration lasts as long as the last one that did:
// the frames of a stream are alike.
int64_t OutputPacketTimeline::stepOf(const AVPacket *packet) const {
	if(packet->duration > 0) {
		return packet->duration;
	}
	return knownDuration > 0 ? knownDuration : 1;
}

// A packet goes out when its decoding timestamp increases and its
// presentation does not come before its decoding. The order is kept in the
// packets' own times; only what goes out is moved by the reader's delay.
void OutputPacketTimeline::release(AVPacket *packet, Result *result) {
	bool inOrder = previousDTS == AV_NOPTS_VALUE || packet->dts > previousDTS || (equalDecodingTimestampsAllowed && packet->dts == previousDTS);
	if(inOrder && packet->pts >= packet->dts) {
		previousDTS = packet->dts;
		if(packet->duration > 0) {
			knownDuration = packet->duration;
		}
		packet->pts += storedDelay;
		packet->dts += storedDelay;
		result->ready.push_back(packet);
	} else {
		result->lost++;
		av_packet_free(&packet);
	}
}

} // namespace Kwimbly
