#pragma once

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/avutil.h>
}

#include <cstdint>

namespace Kwimbly {

// Times the audio packets of one input stream that the demuxer leaves
// without a timestamp or a duration. MPEG-TS stamps only the first audio
// frame of each of its PES packets, and while the stream's parameters are
// unknown (a short probe leaves them to the decoder) the demuxer gives the
// frames no duration either. Such a packet starts where the one before it
// ended and lasts as long as its samples. Times are counted in samples from
// the last timestamp the input gave, so that they stay exact in any time
// base.
class AudioPacketClock {
public:
	// For a container whose audio is one run of samples from its first packet
	// on, whose other timestamps its reader may get wrong: AVI's reader counts
	// a packet larger than the header's block size (the largest frame the
	// codec allows, which some encoders exceed) as two frames.
	void timeEveryPacketBySamples();
	// Before the packet is decoded, so that its decoded frames carry the time.
	void stampBeforeDecoding(AVPacket *packet);
	// After it is decoded, when the decoder knows how many samples it holds
	// (0 when it cannot tell) and at which rate.
	void noteDecodedSamples(AVPacket *packet, int samples, int sampleRate, AVRational timeBase);

private:
	void loseTrack();

	// The time counted from, in the stream's time base (the last one the
	// input gave, or where the sample rate changed), and the samples from
	// there to the end of the newest packet.
	int64_t anchor = AV_NOPTS_VALUE;
	int anchorSampleRate = 0;
	int64_t samplesSinceAnchor = 0;
	// Where the newest packet ended; unknown while anchor is.
	int64_t nextTimestamp = AV_NOPTS_VALUE;
	bool stamped = false;
	bool everyPacketBySamples = false;
};

} // namespace Kwimbly
