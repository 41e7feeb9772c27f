#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

#include <string>
#include <vector>

namespace Kwimbly {

// MPEG-TS tells each stream's codec by a stream type in its program table.
// Its writer takes every codec, and stores one it has no stream type for
// (VP8, VP9, AV1, MJPEG, FFV1, PCM and FLAC among them) as opaque data,
// which its reader gives back as data: a recording would hold neither those
// pictures nor that sound. The program table that the writer writes for the
// streams is read back as its reader reads it, in memory.
class TransportStreamReadBack {
public:
	static bool getIsTransportStream(const AVOutputFormat *format);
	// The codecs, by name, of the streams that would read back as data.
	static std::vector<std::string> findCodecsReadBackAsData(const std::vector<const AVStream *> &streams);

private:
	static std::vector<uint8_t> writeProgramTable(const std::vector<const AVStream *> &streams);
	static void setUpStream(AVFormatContext *context, const AVStream *input);
	static std::vector<AVMediaType> readStreamTypesBack(std::vector<uint8_t> &written);
};

} // namespace Kwimbly
