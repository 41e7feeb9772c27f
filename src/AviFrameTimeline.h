#pragma once

#include "FrameServer.h"

extern "C" {
#include <libavutil/avutil.h>
}

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace Kwimbly {

// What an AVI file's audio holds before its first real sample, in seconds:
// its encoder's priming. Where the program skips it (AAC, whose first frame
// it is), the whole input is timed that much earlier.
struct AviAudioPriming {
	double seconds = 0.0;
	double skippedSeconds = 0.0;
};

// Where the frames of an AVI's packets are shown, once the first packets
// have told it; for frames that come in decoding order.
struct AviShowTimes {
	// The first packet's decoding time as read, and as written.
	int64_t firstDecodingTimestamp;
	int64_t firstPacketTimestamp;
	double secondsPerTick;
	// How much earlier than their ticks say the frames are shown.
	double showEarlierBy;
	// The step between frames.
	double frameInterval;

	int64_t getWrittenTimestamp(int64_t decodingTimestamp) const;
	double getShowTimeOfWrittenTimestamp(int64_t writtenTimestamp) const;
	double getShowTime(int64_t decodingTimestamp) const;
};

// Places the video frames of an AVI file on the times a player shows them.
// AVI stores no presentation times: only each packet's place in decoding
// order, in ticks of the stream's time base, each packet one tick long, where
// copies count ticks of half a frame. A decoder that reorders frames
// (B-frames) gives each frame once it has taken the packets up to the one
// whose decoding time is that frame's presentation: a frame starts at the
// decoding time of the newest packet taken when it comes out, the frames it
// gives without a new packet (at the end) one frame after the other.
//
// AVI's writer starts every stream at 0. It moves the video later for the
// decoding times that come before its first picture (its reordering delay),
// or, where it is larger, for the audio's priming, which it then rounds up
// to whole ticks; and it stores its first packet at tick 0 whatever that
// packet's time, which leaves a gap before the second. The video is moved
// back by that, less the priming the audio keeps before its first real
// sample, so that the first picture comes with that sample, as encoders have
// them (a copy of a file whose times hold the priming, to the tick it rounds
// them to); where the priming is skipped (AAC), the whole input is timed that
// much earlier.
//
// Each frame lasts until the next one starts, the last as long as the one
// before it; offline a frame waits for the next one to tell its end. Live
// input holds nothing back once the start is known: each frame lasts as long
// as the one before it, the first the stream's frame interval.
class AviFrameTimeline {
public:
	// The step between frames in ticks, as the file's index tells it; 0
	// where there is none (a pipe): the first packets tell it then.
	AviFrameTimeline(bool holdFramesBack, int64_t frameStepTicks, AVRational timeBase, AviAudioPriming audioPriming);
	// Each packet that the decoder takes, in decoding order, and how many
	// frames the decoder holds back to reorder them.
	void noteDecodingTimestamp(int64_t timestamp, int reorderDelay);
	// Takes a frame the decoder gives and gives back those whose start and
	// end are known, oldest first.
	std::vector<VideoFrame> place(VideoFrame frame);
	// At the end of the input: the frames still held back.
	std::vector<VideoFrame> finish();
	// Unknown until the first packets have told the start.
	std::optional<AviShowTimes> getShowTimes() const;

private:
	struct UnplacedFrame {
		VideoFrame frame;
		// The decoding time it came out with; none for a frame given without
		// a new packet, which follows the frame before by one step.
		std::optional<int64_t> decodingTimestamp;
	};

	void resolveStart();
	int64_t getStepTicks() const;
	std::vector<VideoFrame> placeUnplacedFrames();
	std::vector<VideoFrame> placeWithStart(VideoFrame frame);
	void lastAsTheFrameBefore(VideoFrame *frame);

	bool holdFramesBack;
	int64_t indexedStepTicks;
	double secondsPerTick;
	AviAudioPriming audioPriming;
	// The first three decoding times, which tell the step and the gap after
	// the first packet.
	std::vector<int64_t> firstDecodingTimestamps;
	int reorderDelay = 0;
	int64_t newestDecodingTimestamp = AV_NOPTS_VALUE;
	bool newestDecodingTimestampTaken = true;
	std::optional<AviShowTimes> showTimes;
	std::deque<UnplacedFrame> unplacedFrames;
	std::optional<int64_t> previousTicks;
	std::optional<VideoFrame> heldFrame;
	std::optional<double> previousStart;
	std::optional<double> previousDuration;
};

} // namespace Kwimbly
