#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace Kwimbly {

// Cuts audio that arrives in frames of any size into pieces of a fixed number
// of samples, cut from the continuous stream: the same audio gives the same
// pieces however its container packed it. A piece's time is counted in
// samples from the time of the first frame of its run of continuous audio.
// A frame that does not start where the audio before it ended (a gap, or
// audio that goes back) starts a new run: no piece spans the jump.
class AudioPieceCutter {
public:
	// The samples are valid during the call only. A run's first piece is the
	// first of all, or the first after a jump.
	typedef std::function<void(const int16_t *samples, int count, double timestamp, bool startsRun)> PieceTaker;

	// A frame that starts within jumpToleranceSeconds of where the audio
	// before it ended continues that audio.
	AudioPieceCutter(int sampleRate, int pieceSamples, double jumpToleranceSeconds);

	// Hands each piece that the frame completes to take, oldest first; after
	// a jump, the piece begun before it goes first, short.
	void cut(const int16_t *samples, int count, double timestamp, const PieceTaker &take);
	// Hands over the piece begun, short: no audio follows it.
	void drain(const PieceTaker &take);
	// Where the audio cut so far ends, the piece begun included; minus
	// infinity before any.
	double getCutUntil() const;

private:
	double timeAfter(int64_t samples) const;
	void handOverPiece(const PieceTaker &take);

	int sampleRate;
	double jumpToleranceSeconds;
	std::vector<int16_t> piece;
	int pieceFill = 0;
	bool anchored = false;
	// The time of the run's first sample, and the samples cut since.
	double anchor = 0.0;
	int64_t samplesSinceAnchor = 0;
	bool pieceStartsRun = false;
};

} // namespace Kwimbly
