#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstdint>

namespace Kwimbly {

// Where an input starts: where the earliest of its pictures and sound does.
// Opus starts with its encoder's pre-skip, which the decoder leaves out: the
// first sound after it is where the track starts. MP4's and Ogg's readers
// start the track there; Matroska's alone starts it where the pre-skip
// begins, so the same encode would be timed later in Matroska by the
// pre-skip, and a recording of an MP4's Opus into Matroska would replay later
// than its take. Such a track starts where its sound does here too.
class InputStart {
public:
	// In microseconds, as the input's opening found it; 0 where it found none.
	static int64_t findFromTheOpening(const AVFormatContext *formatContext);
	// How long after a packet's time of the stream its sound starts, in the
	// stream's time base, rounded as its reader rounds its times: Matroska's
	// Opus pre-skip, 0 for every other stream.
	static int64_t getSoundDelay(const AVFormatContext *formatContext, const AVStream *stream);
	// Whether the input's header told where every stream of pictures or sound
	// starts (MP4's and AVI's do, from their index), before any packet was
	// read: other inputs tell it only by their packets.
	static bool getIsToldByTheHeader(const AVFormatContext *formatContext);

private:
	static bool getIsPicturesOrSound(const AVStream *stream);
};

} // namespace Kwimbly
