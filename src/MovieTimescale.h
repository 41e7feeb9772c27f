#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

namespace Kwimbly {

// MP4 and MOV count their edit lists, the wait before a track that starts
// after another among them, in the movie's time scale: its writer's is
// 1/1000 s unless told otherwise. A video that starts 6.5 ms after its sound
// (MPEG-TS with Opus, whose first packet holds the encoder's pre-skip) would
// read back starting 6 ms after it, and be tracked against the sound half a
// millisecond off. A scale that counts every track's units counts it exactly.
class MovieTimescale {
public:
	// For a context of the QuickTime family whose output is initialised, so
	// that its writer has chosen each track's units; before the movie's header
	// is written.
	static void countEveryTrackExactly(AVFormatContext *context);
};

} // namespace Kwimbly
