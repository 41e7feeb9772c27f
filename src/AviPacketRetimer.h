#pragma once

#include "AviFrameTimeline.h"

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/rational.h>
}

#include <deque>
#include <optional>
#include <vector>

namespace Kwimbly {

// Stores the video packets of an AVI input, in a recording into a container
// that keeps presentation times, where the take showed their frames: at the
// times the input's frame timeline gives their decoding times, each lasting
// until the next one starts, the last as long as the one before it. Copied
// as they are, they would replay at AVI's ticks, one tick long each: half a
// frame in copies. Only for frames that come in decoding order; AVI stores no
// presentation for reordered ones.
class AviPacketRetimer {
public:
	explicit AviPacketRetimer(AVRational outputTimeBase);
	~AviPacketRetimer();
	AviPacketRetimer(const AviPacketRetimer &) = delete;
	AviPacketRetimer &operator=(const AviPacketRetimer &) = delete;

	// Takes the packet over, with its timestamps as read. Gives back, oldest
	// first, the packets whose start and end are known, in the output time
	// base; a packet waits for the next one, and for the show times, which
	// the first packets tell.
	std::vector<AVPacket *> accept(AVPacket *packet, const std::optional<AviShowTimes> &showTimes);
	// At the end of the input: the packets still waiting.
	std::vector<AVPacket *> flush(const std::optional<AviShowTimes> &showTimes);

private:
	std::vector<AVPacket *> release(bool all, const std::optional<AviShowTimes> &showTimes);
	int64_t toOutputTicks(double seconds) const;

	AVRational outputTimeBase;
	std::deque<AVPacket *> waiting;
	int64_t previousDuration = 0;
};

} // namespace Kwimbly
