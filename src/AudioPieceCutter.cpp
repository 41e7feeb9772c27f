/*
 * Until setGridOrigin is called, cut only holds frames; after it, cutOnGrid either appends a frame
 * that continues the run or starts a new run on the grid, padded with silence. append fills the
 * piece, and handOverPiece gives it to the taker, timed from the run's anchor.
 */
#include "AudioPieceCutter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace Kwimbly {

namespace {

// Audio that comes long before the video's first frame is not the video's:
// of the audio held for the origin, only this much of the newest is kept.
const double MAX_HELD_SECONDS = 60.0;

} // namespace

AudioPieceCutter::AudioPieceCutter(int sampleRate, int pieceSamples, double jumpToleranceSeconds) : sampleRate(sampleRate), jumpToleranceSeconds(jumpToleranceSeconds) {
	if(sampleRate <= 0 || pieceSamples <= 0) {
		throw std::invalid_argument("an audio piece needs a sample rate and samples");
	}
	piece.resize(pieceSamples);
}

void AudioPieceCutter::setGridOrigin(double gridOrigin, const PieceTaker &take) {
	if(origin.has_value()) {
		// A later origin would move the grid under pieces already handed over.
		return;
	}
	origin = gridOrigin;
	for(const HeldFrame &frame : held) {
		cutOnGrid(frame.samples.data(), (int)frame.samples.size(), frame.timestamp, take);
	}
	held.clear();
	heldSamples = 0;
	// A drain asked for before the origin is done here, after the held audio is cut.
	if(drainHeld) {
		drain(take);
	}
}

bool AudioPieceCutter::getHasGridOrigin() const {
	return origin.has_value();
}

void AudioPieceCutter::cut(const int16_t *samples, int count, double timestamp, const PieceTaker &take) {
	// The resampler may give no samples for a frame, whose time then tells
	// nothing about where the audio goes on.
	if(count <= 0) {
		return;
	}
	if(!origin.has_value()) {
		holdUntilOrigin(samples, count, timestamp);
		return;
	}
	cutOnGrid(samples, count, timestamp, take);
}

void AudioPieceCutter::holdUntilOrigin(const int16_t *samples, int count, double timestamp) {
	held.push_back({std::vector<int16_t>(samples, samples + count), timestamp});
	heldSamples += count;
	// At least one frame stays; at 16000 Hz the newer frames must still hold 960000 samples for
	// the oldest to go.
	while(held.size() > 1 && heldSamples - (int64_t)held.front().samples.size() >= MAX_HELD_SECONDS * sampleRate) {
		heldSamples -= held.front().samples.size();
		held.erase(held.begin());
	}
}

void AudioPieceCutter::cutOnGrid(const int16_t *samples, int count, double timestamp, const PieceTaker &take) {
	// Before any run, getCutUntil is minus infinity, so the first frame never counts as
	// continuing.
	if(anchored && std::fabs(timestamp - getCutUntil()) <= jumpToleranceSeconds) {
		append(samples, count, take);
		return;
	}
	// The short piece goes out before the jump, so no piece spans it.
	if(pieceFill > 0) {
		handOverPiece(take);
	}
	anchored = false;
	int64_t firstSample = std::llround((timestamp - *origin) * sampleRate);
	// A frame 10 ms before the origin at 16000 Hz gives -160: its first 160 samples are left out.
	if(firstSample < 0) {
		int64_t before = std::min<int64_t>(-firstSample, count);
		samples += before;
		count -= (int)before;
		firstSample = 0;
		if(count == 0) {
			return;
		}
	}
	// firstSample is never negative here, so this rounds down to a piece boundary: with pieces of
	// 160, 250 gives 160, and 90 samples of silence come first.
	int64_t runStart = firstSample / (int64_t)piece.size() * (int64_t)piece.size();
	anchored = true;
	anchor = *origin + (double)runStart / sampleRate;
	samplesSinceAnchor = 0;
	pieceStartsRun = true;
	std::vector<int16_t> silence(firstSample - runStart, 0);
	append(silence.data(), (int)silence.size(), take);
	append(samples, count, take);
}

void AudioPieceCutter::append(const int16_t *samples, int count, const PieceTaker &take) {
	while(count > 0) {
		int taken = std::min(count, (int)piece.size() - pieceFill);
		memcpy(piece.data() + pieceFill, samples, taken * sizeof(int16_t));
		pieceFill += taken;
		samplesSinceAnchor += taken;
		samples += taken;
		count -= taken;
		if(pieceFill == (int)piece.size()) {
			handOverPiece(take);
		}
	}
}

void AudioPieceCutter::drain(const PieceTaker &take) {
	if(!origin.has_value()) {
		drainHeld = true;
		return;
	}
	if(pieceFill > 0) {
		handOverPiece(take);
	}
}

bool AudioPieceCutter::getIsHoldingAudio() const {
	return !held.empty();
}

double AudioPieceCutter::getCutUntil() const {
	return anchored ? timeAfter(samplesSinceAnchor) : -std::numeric_limits<double>::infinity();
}

double AudioPieceCutter::timeAfter(int64_t samples) const {
	return anchor + (double)samples / sampleRate;
}

void AudioPieceCutter::handOverPiece(const PieceTaker &take) {
	int count = pieceFill;
	bool startsRun = pieceStartsRun;
	pieceFill = 0;
	pieceStartsRun = false;
	// The piece's time is that of its first sample, counted back from the end of the run cut so
	// far.
	take(piece.data(), count, timeAfter(samplesSinceAnchor - count), startsRun);
}

} // namespace Kwimbly
