#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstdint>
#include <list>
#include <optional>
#include <vector>

namespace Kwimbly {

// A live input is probed briefly, often by a single packet: the probe then
// tells that packet's time as the start of every stream (Matroska, FLV,
// MPEG-TS) or no start at all (Matroska, NUT). Read whole, the same bytes
// start where the earliest of their pictures and sound does, and MPEG-TS
// sends a stretch of sound only after the pictures it goes with. So the
// first packets read are held, undecoded, until every stream of pictures or
// sound has given one with a time, and the input starts where the earliest
// of them does. A stream that has given none once the others have been read
// two seconds on (containers interleave their streams by well under that),
// or once the input ends, starts later than the others anyway.
class InputStartGate {
public:
	explicit InputStartGate(const AVFormatContext *formatContext);
	~InputStartGate();
	InputStartGate(const InputStartGate &) = delete;
	InputStartGate &operator=(const InputStartGate &) = delete;

	// Takes over a packet read while the start is not known.
	void hold(AVPacket *packet);
	// The input ended, or its reading stopped, before every stream told its
	// start.
	void finish();
	bool getIsStartKnown() const;
	// In microseconds, once known; none where no packet told a time.
	std::optional<int64_t> getStart() const;
	// The packets held, oldest first; NULL when none is left.
	AVPacket *takeHeldPacket();

private:
	struct AwaitedStream {
		int index;
		AVRational timeBase;
		int64_t soundDelay;
		bool told;
	};

	void noteTime(const AVPacket *packet);

	std::vector<AwaitedStream> streams;
	std::list<AVPacket *> held;
	std::optional<int64_t> earliest;
	int64_t latest = INT64_MIN;
	bool known = false;
};

} // namespace Kwimbly
