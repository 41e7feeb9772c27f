#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <string>
#include <vector>

namespace Kwimbly {

// Asks the media library whether a container takes the streams a recording
// would copy, set up as the recording sets them up: its codec table first
// (AVI's set-up checks none), then its own set-up, which refuses more than
// the table tells (MOV takes VP9 and Opus only as MP4), then its header
// (AVI's writer checks the streams only there). A header whose writer logs an
// error is refused too: AVI's writes raw pictures of a pixel format it cannot
// tell, and says the file will be unreadable. The set-up and the header are
// tried only once every stream's parameters are known (the set-up refuses an
// audio stream without its sample rate): a live input may tell some only
// with its first packets, and its recording's header is written then. What a
// writer checks only in the packets is checked on the stream's parameters.
// MPEG-TS's writer takes every codec, and stores one it has no stream type
// for as opaque data: what its reader gives back is read back. Nothing is
// written.
class ContainerTrial {
public:
	ContainerTrial(const AVOutputFormat *format, const std::vector<const AVStream *> &streams);
	bool getIsTaken() const;
	// Why not, when it is known: in the library's words, or in this
	// program's where the library says nothing.
	const std::string &getReason() const;

private:
	bool getIsSetUpTakingStreams(AVFormatContext *context, const std::vector<const AVStream *> &streams);
	bool getIsEveryPacketTaken(const AVFormatContext *context);
	bool getIsAnyCodecOutOfTable(const AVFormatContext *context);
	bool getIsAnyStreamReadBackAsData(const AVOutputFormat *format, const std::vector<const AVStream *> &streams);
	static bool getIsEveryParameterKnown(const AVOutputFormat *format, const std::vector<const AVStream *> &streams);

	bool taken = false;
	std::string reason;
};

} // namespace Kwimbly
