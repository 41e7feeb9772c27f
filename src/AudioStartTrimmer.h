#pragma once

extern "C" {
#include <libavutil/frame.h>
}

#include <cstdint>
#include <functional>
#include <list>
#include <optional>

namespace Kwimbly {

// Leaves out the decoded audio before where the video starts, at the input's
// own sample rate, before any of it is resampled. MPEG-TS and Matroska play
// AAC's priming before the video where MP4 hides it with an edit list: the
// same voice starts a fraction of a resampled sample apart, and the
// recogniser would hear it otherwise. Cut at the input's rate, the same
// samples reach the resampler in every container. Audio that comes before
// the video's start is known waits for it.
class AudioStartTrimmer {
public:
	typedef std::function<void(AVFrame *frame, double timestamp)> FrameTaker;

	AudioStartTrimmer() = default;
	AudioStartTrimmer(const AudioStartTrimmer &) = delete;
	AudioStartTrimmer &operator=(const AudioStartTrimmer &) = delete;
	~AudioStartTrimmer();

	// Hands the frame (its samples before the video's start left out) to
	// take, after the frames held before it; or holds a reference to it until
	// the video's start is known. A frame wholly before the start is left out.
	void accept(AVFrame *frame, double timestamp, std::optional<double> videoStart, const FrameTaker &take);
	// Hands over the frames held, once the video's start is known.
	void release(double videoStart, const FrameTaker &take);
	bool getIsHolding() const;

	// How many of a frame's first samples lie before the video's start, to
	// the nearest sample.
	static int64_t countSamplesBefore(double videoStart, double timestamp, int sampleRate);

private:
	struct HeldFrame {
		AVFrame *frame;
		double timestamp;
	};

	void hold(AVFrame *frame, double timestamp);
	void trimAndTake(AVFrame *frame, double timestamp, double videoStart, const FrameTaker &take);
	void dropOldest();

	std::list<HeldFrame> held;
	int64_t heldMicroseconds = 0;
};

} // namespace Kwimbly
