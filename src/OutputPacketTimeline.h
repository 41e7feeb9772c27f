#pragma once

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/avutil.h>
}

#include <cstdint>
#include <list>
#include <vector>

namespace Kwimbly {

// Puts the packets of one output stream into decoding order, their
// timestamps in the output stream's time base. A demuxer leaves the decoding
// timestamp unset where it cannot know it yet: the first packets of a stream
// with reordered frames in a container that stores presentation times only
// (Matroska among them), or a stream joined midway. Such a packet waits for
// the next packet whose decoding timestamp is known and is placed before it,
// so that it is kept rather than taken for a packet out of order.
// Decoding timestamps must increase, strictly unless the container holds
// packets that share one (Matroska keeps milliseconds: a packet of a single
// audio sample, as joined takes have at each join, shares its millisecond
// with the next).
class OutputPacketTimeline {
public:
	struct Result {
		// In decoding order; the caller owns them.
		std::vector<AVPacket *> ready;
		// Packets that could not be placed; they are freed.
		uint64_t lost = 0;
		// Packets left out because they start before the output's start;
		// they are freed.
		uint64_t leftOut = 0;
	};

	OutputPacketTimeline() = default;
	~OutputPacketTimeline();
	OutputPacketTimeline(const OutputPacketTimeline &) = delete;
	OutputPacketTimeline &operator=(const OutputPacketTimeline &) = delete;

	// For a container that holds packets with equal decoding timestamps.
	void allowEqualDecodingTimestamps();
	// For a stream whose packets may start before the output's start (0) in
	// a container that cannot hold such times: it would move every stream
	// later by the earliest, and the recording would no longer keep the
	// input's timeline. Audio before the start is an encoder's priming, which
	// the decoder skips, and with camera footage the beginning of a packet
	// that straddles the start; a copy can cut neither. Packets from the
	// earliest time given on are kept: 0, or earlier where they are stored as
	// much later (storeLaterBy), as AVI keeps AAC's priming frame.
	void leaveOutPacketsBefore(int64_t earliest);
	// For a container whose reader takes a delay off every timestamp of the
	// stream (Matroska stores an Opus stream's codec delay, and its demuxer
	// moves the packets earlier by it): the packets are stored that much
	// later, so that they read back at the times they were given.
	void storeLaterBy(int64_t readerDelay);
	// Takes the packet over.
	Result accept(AVPacket *packet);
	// Places the packets still waiting after the last one placed: the input
	// ended before it told their decoding timestamps.
	Result flush();

private:
	void placeWaitingBefore(int64_t nextDTS, Result *result);
	void placeWaitingAfterPrevious(Result *result);
	void release(AVPacket *packet, Result *result);
	int64_t stepOf(const AVPacket *packet) const;

	std::list<AVPacket *> waiting;
	bool equalDecodingTimestampsAllowed = false;
	bool packetsBeforeTheStartLeftOut = false;
	int64_t earliestKept = 0;
	int64_t storedDelay = 0;
	int64_t previousDTS = AV_NOPTS_VALUE;
	// The duration of the newest packet placed that told one.
	int64_t knownDuration = 0;
};

} // namespace Kwimbly
