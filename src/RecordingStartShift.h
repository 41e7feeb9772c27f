#pragma once

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/rational.h>
}

#include <cstdint>
#include <vector>

namespace Kwimbly {

// Moves a recording later, where its container cannot hold times before its
// start, by a time that every stream's units count exactly. A stream with
// reordered frames starts decoding before the first picture; a container's
// writer would move every stream later by that much itself, rounded up to
// each stream's own units: NUT counts audio in samples and video in units of
// its frame rate, so that the sound would land up to a sample after where
// the take heard it, and a replay would give other mouths. Packets wait
// until the first video packet tells how far.
class RecordingStartShift {
public:
	RecordingStartShift() = default;
	RecordingStartShift(const RecordingStartShift &) = delete;
	RecordingStartShift &operator=(const RecordingStartShift &) = delete;
	~RecordingStartShift();

	// With each output stream's time base, by stream index; unless this is
	// called, packets go through as they are. Time bases that are all alike
	// the writer moves exactly itself.
	void prepare(const std::vector<AVRational> &timeBases, int videoStreamIndex);
	// Takes the packets (timestamps in their stream's time base, in decoding
	// order per stream); returns those that may go to the writer, moved.
	std::vector<AVPacket *> accept(const std::vector<AVPacket *> &packets);
	// Returns the packets still waiting: no video packet came.
	std::vector<AVPacket *> finish();

	// The shortest time that every one of the time bases counts exactly;
	// 0 where there is none under a second.
	static AVRational getCommonStep(const std::vector<AVRational> &timeBases);

private:
	void decideShift(const AVPacket *firstVideoPacket);
	void shift(AVPacket *packet) const;

	bool prepared = false;
	bool decided = false;
	std::vector<AVRational> timeBases;
	int videoStreamIndex = -1;
	// By stream index, in that stream's units.
	std::vector<int64_t> shifts;
	std::vector<AVPacket *> waiting;
};

} // namespace Kwimbly
