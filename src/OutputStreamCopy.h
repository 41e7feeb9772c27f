#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace Kwimbly {

// Sets up a recording's stream as a copy of an input stream for the
// container a format writes: its parameters, a codec tag that the container
// reads back as the input's pictures or sound, its side data and its timing.
// The recording and the trials of containers set their streams up alike.
class OutputStreamCopy {
public:
	static void setUp(const AVOutputFormat *format, const AVStream *input, AVStream *output);
	// Whether a container that writes each stream's parameter sets into its
	// header waits for the first packets to find them (a live input's
	// Annex B H.264, say): the extract_extradata filter takes them from there.
	static bool getIsExtradataAwaited(const AVOutputFormat *format, const AVCodecParameters *parameters);
	static bool getIsAvi(const AVOutputFormat *format);
	// Once the audio's frame size is known.
	static void countAviAudioInFrames(const AVOutputFormat *format, AVCodecParameters *parameters);

private:
	static unsigned int chooseCodecTag(const AVOutputFormat *format, const AVCodecParameters *parameters);
	static bool getIsCodecTagAccepted(const AVOutputFormat *format, const AVCodecParameters *parameters);
	static void copySideData(const AVStream *input, AVStream *output);
	static void copyTiming(const AVOutputFormat *format, const AVStream *input, AVStream *output);
};

} // namespace Kwimbly
