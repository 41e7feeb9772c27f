#include "AviPacketRetimer.h"

#include <cmath>

namespace Kwimbly {

AviPacketRetimer::AviPacketRetimer(AVRational outputTimeBase) : outputTimeBase(outputTimeBase) {}

AviPacketRetimer::~AviPacketRetimer() {
	for(AVPacket *packet : waiting) {
		av_packet_free(&packet);
	}
}

std::vector<AVPacket *> AviPacketRetimer::accept(AVPacket *packet, const std::optional<AviShowTimes> &showTimes) {
	waiting.push_back(packet);
	return release(false, showTimes);
}

std::vector<AVPacket *> AviPacketRetimer::flush(const std::optional<AviShowTimes> &showTimes) {
	return release(true, showTimes);
}

// Each packet but the newest has a successor that tells its end; at the end
// of the input the newest lasts as long as the one before it, or, alone, the
// frame interval.
std::vector<AVPacket *> AviPacketRetimer::release(bool all, const std::optional<AviShowTimes> &showTimes) {
	std::vector<AVPacket *> ready;
	if(!showTimes.has_value()) {
		return ready;
	}
	while(waiting.size() > 1 || (all && !waiting.empty())) {
		AVPacket *packet = waiting.front();
		waiting.pop_front();
		int64_t start = toOutputTicks(showTimes->getShowTime(packet->dts));
		if(!waiting.empty()) {
			previousDuration = toOutputTicks(showTimes->getShowTime(waiting.front()->dts)) - start;
		} else if(previousDuration <= 0) {
			previousDuration = toOutputTicks(showTimes->frameInterval);
		}
		packet->pts = start;
		packet->dts = start;
		packet->duration = previousDuration;
		ready.push_back(packet);
	}
	return ready;
}

int64_t AviPacketRetimer::toOutputTicks(double seconds) const {
	return std::llround(seconds / av_q2d(outputTimeBase));
}

} // namespace Kwimbly
