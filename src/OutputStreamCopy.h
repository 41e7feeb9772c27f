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
	// How much earlier the container's reader reads the stream's timestamps
	// than they were written, in the output stream's time base: the
	// recording stores them that much later.
	static int64_t getDelayTheReaderTakesOff(const AVOutputFormat *format, const AVStream *stream);

private:
	static unsigned int chooseCodecTag(const AVOutputFormat *format, const AVCodecParameters *parameters);
	static bool getIsCodecTagAccepted(const AVOutputFormat *format, const AVCodecParameters *parameters);
	static void copySideData(const AVStream *input, AVStream *output);
	static void copyTiming(const AVOutputFormat *format, const AVStream *input, AVStream *output);
	static int64_t getAacPriming(const AVCodecParameters *parameters, AVRational timeBase);
	static int64_t getMatroskaOpusCodecDelay(const AVStream *stream);
};

} // namespace Kwimbly
