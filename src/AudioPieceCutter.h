#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace Kwimbly {

// Cuts audio that arrives in frames of any size into pieces of a fixed number
// of samples, on a grid of pieces counted from an origin (where the video
// starts): the same audio at the same times gives the same pieces however its
// container packed it and wherever its first sample falls. Audio before the
// origin is left out. A run of continuous audio starts on the grid, with
// silence before its first sample from the start of its piece. A piece's
// time is counted in samples from the start of its run. A frame that does
// not start where the audio before it ended (a gap, or audio that goes back)
// starts a new run: no piece spans the jump. Audio that comes before the
// origin is known waits for it.
class AudioPieceCutter {
public:
	// The samples are valid during the call only. A run's first piece is the
	// first of all, or the first after a jump.
	typedef std::function<void(const int16_t *samples, int count, double timestamp, bool startsRun)> PieceTaker;

	// A frame that starts within jumpToleranceSeconds of where the audio
	// before it ended continues that audio.
	AudioPieceCutter(int sampleRate, int pieceSamples, double jumpToleranceSeconds);

	// Only the first origin counts; the audio held for it is cut at once.
	void setGridOrigin(double origin, const PieceTaker &take);
	bool getHasGridOrigin() const;
	// Hands each piece that the frame completes to take, oldest first; after
	// a jump, the piece begun before it goes first, short.
	void cut(const int16_t *samples, int count, double timestamp, const PieceTaker &take);
	// Hands over the piece begun, short: no audio follows it. Audio held for
	// want of an origin is cut, and then drained, once the origin is set.
	void drain(const PieceTaker &take);
	// Whether audio waits for the origin.
	bool getIsHoldingAudio() const;
	// Where the audio cut so far ends, the piece begun included; minus
	// infinity before any.
	double getCutUntil() const;

private:
	struct HeldFrame {
		std::vector<int16_t> samples;
		double timestamp;
	};

	void cutOnGrid(const int16_t *samples, int count, double timestamp, const PieceTaker &take);
	void append(const int16_t *samples, int count, const PieceTaker &take);
	void holdUntilOrigin(const int16_t *samples, int count, double timestamp);
	double timeAfter(int64_t samples) const;
	void handOverPiece(const PieceTaker &take);

	int sampleRate;
	double jumpToleranceSeconds;
	std::vector<int16_t> piece;
	int pieceFill = 0;
	std::optional<double> origin;
	std::vector<HeldFrame> held;
	int64_t heldSamples = 0;
	bool drainHeld = false;
	bool anchored = false;
	// The time of the run's first sample (on the grid), and the samples cut since.
	double anchor = 0.0;
	int64_t samplesSinceAnchor = 0;
	bool pieceStartsRun = false;
};

} // namespace Kwimbly
