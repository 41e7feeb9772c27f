#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <string>
#include <vector>

namespace Kwimbly {

// Asks the media library whether the container that a file name's extension
// chooses takes the streams a recording would copy: its codec table first
// (AVI's set-up checks none), then its own set-up, which refuses more than
// the table tells (MOV takes VP9 and Opus only as MP4). Nothing is written. What the library says during a
// trial is no error of the run: its log bridge lowers it to DEBUG1.
class ContainerTrial {
public:
	static bool getIsTakingStreams(const std::string &extension, const std::vector<const AVStream *> &streams);
	static bool getIsTrialLogObject(const void *object);
};

} // namespace Kwimbly
