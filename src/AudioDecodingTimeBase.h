#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

namespace Kwimbly {

// An audio decoder that leaves samples out at the start (Opus's pre-skip,
// counted at 48 kHz) moves the time of the sound after them on by that many
// samples, rounded to the time base its packets' times are given in: in
// Matroska's milliseconds, sound that starts 8.5 ms in would start at 9 ms.
// Given its packets' times in a base that counts both the stream's units and
// those samples exactly, it times that sound where it is.
class AudioDecodingTimeBase {
public:
	// The stream's own base, but for Opus: 1/48000 s for MP4's 1/48000 and
	// Matroska's 1/1000, 1/720000 s for MPEG-TS's 1/90000.
	static AVRational choose(const AVStream *stream);
};

} // namespace Kwimbly
