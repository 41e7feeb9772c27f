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

// Places the video frames of an AVI file on the times a player shows them.
// AVI stores no presentation times: only each packet's place in decoding
// order, in ticks of the stream's time base. Where frames are reordered
// (B-frames) the decoder gives them without a time, and each packet says it
// lasts one tick, where copies count ticks of half a frame. The frames the
// decoder gives are shown in its order at the packets' decoding times in
// theirs, and each lasts until the next one starts. The last lasts as long as
// the one before it, and where no other frame tells a duration, a frame lasts
// the stream's frame interval.
class AviFrameTimeline {
public:
	// Offline a frame is held back until the next one tells its end. Live
	// input holds nothing back: each frame lasts as long as the one before it.
	// The frame interval in seconds; 0 where the stream tells none.
	AviFrameTimeline(bool holdFramesBack, double frameInterval);
	// Each packet that the decoder takes, in decoding order, and how many
	// frames the decoder holds back to reorder them. A packet whose frame the
	// decoder never gives (one it cannot decode, a stream's frames before its
	// first key frame) leaves its time to be passed over: only as many as the
	// decoder holds, and the newest packet's, can still come.
	void noteDecodingTimestamp(int64_t timestamp, int framesHeldByTheDecoder);
	// Where the next frame the decoder gives starts, in the stream's time
	// base; AV_NOPTS_VALUE when no packet taken tells it.
	int64_t takeNextFrameTimestamp();
	// Takes a frame whose start is resolved, and gives back those whose end
	// is known, oldest first.
	std::vector<VideoFrame> place(VideoFrame frame);
	// At the end of the input: the frame still held back.
	std::vector<VideoFrame> finish();

private:
	void lastAsTheFrameBefore(VideoFrame *frame);

	bool holdFramesBack;
	std::deque<int64_t> decodingTimestamps;
	std::optional<VideoFrame> heldFrame;
	std::optional<double> previousStart;
	std::optional<double> previousDuration;
};

} // namespace Kwimbly
